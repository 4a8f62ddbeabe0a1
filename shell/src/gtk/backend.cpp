// The GTK backend: event loop and main-thread posting, the shared web context with the
// asset scheme and downloads, dialogs and application-level show and hide.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "state.hpp"
#include "web_start.hpp"

namespace shell::gtk {

// ---- main-thread posting ------------------------------------------------------------

struct Posted {
  Backend::State* st = nullptr;
  std::function<void()> fn;
  GSource* source = nullptr;
};

namespace {

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  {
    std::lock_guard lk(p->st->post_mu);
    p->st->pending.erase(p);
  }
  auto fn = std::move(p->fn);
  guarded([&] {
    if (fn) fn();
  });
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  delete p;
}

// ---- the asset scheme -------------------------------------------------------------------

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* st = static_cast<Backend::State*>(data);
  AssetResponse r;
  r.status = 404;
  r.mime_type = "text/plain; charset=utf-8";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  guarded([&] {
    if (st->sink && uri) r = st->sink->asset(uri);
  });
  if (r.status != 200) {
    r.body = "not found";
    r.mime_type = "text/plain; charset=utf-8";
  }
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(resp, r.mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- downloads ----------------------------------------------------------------------

// A download runs on in the web context after the backend that started it has gone (the
// application ended): its record holds the backend's state weakly and reports to nobody
// then.
struct DownloadRecord {
  std::weak_ptr<Backend::State> st;
  std::string label;
  std::string url;
  bool failed = false;
  bool refused = false;
};

std::string download_url(WebKitDownload* d) {
  WebKitURIRequest* req = webkit_download_get_request(d);
  const char* u = req ? webkit_uri_request_get_uri(req) : nullptr;
  return u ? u : "";
}

std::string downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir) return dir;
  return std::string(g_get_home_dir()) + "/Downloads";
}

gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer data) {
  auto* rec = static_cast<DownloadRecord*>(data);
  bool allow = false;
  guarded([&] {
    auto st = rec->st.lock();
    ViewRecord* v = st ? st->find(rec->label) : nullptr;
    if (!v || !v->sink) return;
    std::string name = suggested && *suggested ? suggested : "download";
    // Only a file name; a suggestion never picks the folder.
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "download";
    DownloadEvent ev;
    ev.kind = DownloadEvent::Kind::Requested;
    ev.url = rec->url;
    ev.destination = downloads_dir() + "/" + name;
    allow = v->sink->download(ev);
    if (allow && !ev.destination.empty()) {
      std::string folder = ev.destination.substr(0, ev.destination.find_last_of('/'));
      if (!folder.empty()) g_mkdir_with_parents(folder.c_str(), 0700);
      gchar* uri = g_filename_to_uri(ev.destination.c_str(), nullptr, nullptr);
      if (uri) {
        webkit_download_set_destination(d, uri);
        g_free(uri);
      } else {
        allow = false;
      }
    } else {
      allow = false;
    }
  });
  if (!allow) {
    rec->refused = true;
    webkit_download_cancel(d);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadRecord*>(data)->failed = true; }

void on_download_finished(WebKitDownload* d, gpointer data) {
  auto* rec = static_cast<DownloadRecord*>(data);
  if (rec->refused) return;
  guarded([&] {
    auto st = rec->st.lock();
    ViewRecord* v = st ? st->find(rec->label) : nullptr;
    if (!v || !v->sink) return;
    DownloadEvent ev;
    ev.kind = DownloadEvent::Kind::Finished;
    ev.url = rec->url;
    ev.success = !rec->failed;
    if (const char* dest = webkit_download_get_destination(d)) {
      if (gchar* path = g_filename_from_uri(dest, nullptr, nullptr)) {
        ev.final_path = path;
        g_free(path);
      }
    }
    (void)v->sink->download(ev);
  });
}

void free_download_record(gpointer data, GClosure*) { delete static_cast<DownloadRecord*>(data); }

void on_download_started(WebKitWebContext*, WebKitDownload* d, gpointer data) {
  auto* st = static_cast<Backend::State*>(data);
  ViewRecord* v = st->find(webkit_download_get_web_view(d));
  if (!v) {
    webkit_download_cancel(d);
    return;
  }
  DownloadRecord* rec = nullptr;
  guarded([&] { rec = new DownloadRecord{st->weak_from_this(), v->label, download_url(d)}; });
  if (!rec) {
    webkit_download_cancel(d);
    return;
  }
  g_signal_connect_data(d, "decide-destination", G_CALLBACK(on_decide_destination), rec, nullptr, GConnectFlags(0));
  g_signal_connect_data(d, "failed", G_CALLBACK(on_download_failed), rec, nullptr, GConnectFlags(0));
  // The record goes with the last handler.
  g_signal_connect_data(d, "finished", G_CALLBACK(on_download_finished), rec, free_download_record, GConnectFlags(0));
}

std::expected<void, Error> apply_tls(WebKitWebContext* ctx, const std::string& host, const std::string& pem) {
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(pem.c_str(), &err);
  if (!cert) {
    Error e{std::string("cannot read certificate: ") + (err ? err->message : pem)};
    if (err) g_error_free(err);
    return std::unexpected(e);
  }
  webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host.c_str());
  g_object_unref(cert);
  return {};
}

// ---- dialogs ------------------------------------------------------------------------

GtkMessageType message_type(DialogKind k) {
  switch (k) {
    case DialogKind::Info:
      return GTK_MESSAGE_INFO;
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

GtkMessageType alert_type(AlertStyle s) {
  switch (s) {
    case AlertStyle::Informational:
      return GTK_MESSAGE_INFO;
    case AlertStyle::Warning:
      return GTK_MESSAGE_WARNING;
    case AlertStyle::Critical:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_WARNING;
}

GtkWidget* new_message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& primary,
                              const std::string& secondary, const std::vector<std::string>& buttons) {
  GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                          primary.c_str());
  if (!secondary.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", secondary.c_str());
  }
  int i = 0;
  for (const auto& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dlg), b.c_str(), i++);
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dlg), 0);
  return dlg;
}

}  // namespace

struct DialogRecord {
  Backend::State* st = nullptr;
  GtkWidget* dialog = nullptr;
  std::string text;
  std::function<void(DialogAnswer)> done;
};

namespace {

void finish_dialog(DialogRecord* rec, DialogAnswer answer) {
  auto& ds = rec->st->dialogs;
  ds.erase(std::remove(ds.begin(), ds.end(), rec), ds.end());
  auto done = std::move(rec->done);
  GtkWidget* dlg = rec->dialog;
  g_signal_handlers_disconnect_by_data(dlg, rec);
  delete rec;
  gtk_widget_destroy(dlg);
  guarded([&] {
    if (done) done(answer);
  });
}

void on_dialog_response(GtkDialog*, gint response, gpointer data) {
  auto* rec = static_cast<DialogRecord*>(data);
  DialogAnswer a;
  if (response >= 0) {
    a.button = static_cast<std::size_t>(response);
  } else {
    a.dismissed = true;
  }
  finish_dialog(rec, a);
}

}  // namespace

GtkWindow* Backend::State::dialog_parent() const {
  GtkWindow* first = nullptr;
  for (auto* v : views) {
    if (!gtk_widget_get_visible(v->window)) continue;
    if (gtk_window_is_active(GTK_WINDOW(v->window))) return GTK_WINDOW(v->window);
    if (!first) first = GTK_WINDOW(v->window);
  }
  return first;
}

// ---- the backend --------------------------------------------------------------------

Backend::Backend(Options options) : st_(std::make_shared<State>()) { st_->options = std::move(options); }

namespace {

void release(Backend::State& st) {
  destroy_status_items(st);
  if (st.loop) g_main_loop_unref(st.loop);
  st.loop = nullptr;
  if (st.context) {
    g_signal_handlers_disconnect_by_data(st.context, &st);
    g_object_unref(st.context);
  }
  st.context = nullptr;
}

gboolean release_later(gpointer data) {
  guarded([&] { release(**static_cast<std::shared_ptr<Backend::State>*>(data)); });
  return G_SOURCE_REMOVE;
}
void free_later(gpointer data) { delete static_cast<std::shared_ptr<Backend::State>*>(data); }

}  // namespace

Backend::~Backend() {
  // WebKit frees its web context only on the main thread. A backend that goes on another
  // thread (the last handle of its application was dropped there) leaves its state to the
  // main context: the main thread frees it when it next turns a loop, or the process ends
  // first.
  if (st_->context && std::this_thread::get_id() != st_->main_thread) {
    g_idle_add_full(G_PRIORITY_DEFAULT, release_later, new std::shared_ptr<State>(st_), free_later);
    return;
  }
  release(*st_);
}

std::expected<void, Error> Backend::init(AppSink& sink, const StartOptions& start) {
  if (st_->inited) return std::unexpected(Error{"the backend is initialised already"});
  if (!g_get_prgname() && !st_->options.program_name.empty()) g_set_prgname(st_->options.program_name.c_str());
  // A sandbox that cannot start would end the program at its first page: refused here,
  // with the reason, also in a dialog where there is a display to show one.
  if (auto sandbox = check_sandbox(st_->options.sandbox_launcher); !sandbox) {
    if (gtk_init_check(nullptr, nullptr)) show_start_failure(sandbox.error().message);
    return sandbox;
  }
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{"cannot open the display"});
  st_->sink = &sink;
  st_->main_thread = std::this_thread::get_id();
  st_->loop = g_main_loop_new(nullptr, FALSE);

  WebKitWebsiteDataManager* data = website_data_manager(start.identifier);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  st_->context = ctx;
  // Before any web view exists: the sandbox applies to every web process it starts, and
  // the languages to every page.
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  apply_web_languages(ctx, start.web_languages);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  webkit_web_context_register_uri_scheme(ctx, std::string(kAssetScheme).c_str(), serve_scheme, st_.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kAssetScheme).c_str());
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), st_.get());
  for (const auto& [host, pem] : st_->tls_allowed) {
    if (auto r = apply_tls(ctx, host, pem); !r) return r;
  }
  st_->inited = true;
  return {};
}

bool Backend::post(std::function<void()> fn) {
  std::lock_guard lk(st_->post_mu);
  if (st_->closed) return false;
  auto* p = new Posted{st_.get(), std::move(fn), nullptr};
  GSource* src = g_idle_source_new();
  // Default priority keeps posts in order with each other and ahead of redraws.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_posted, p, free_posted);
  p->source = src;
  st_->pending.insert(p);
  g_source_attach(src, nullptr);
  g_source_unref(src);
  return true;
}

namespace {
struct ReadyCall {
  std::function<void()> fn;
};
gboolean run_ready(gpointer data) {
  auto* r = static_cast<ReadyCall*>(data);
  guarded([&] {
    if (r->fn) r->fn();
  });
  return G_SOURCE_REMOVE;
}
void free_ready(gpointer data) { delete static_cast<ReadyCall*>(data); }
}  // namespace

void Backend::run(std::function<void()> on_ready) {
  if (!st_->inited) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_ready, new ReadyCall{std::move(on_ready)}, free_ready);
  if (st_->quit_early) {
    st_->quit_early = false;
    return;
  }
  g_main_loop_run(st_->loop);
}

void Backend::quit() {
  if (st_->loop && g_main_loop_is_running(st_->loop)) {
    g_main_loop_quit(st_->loop);
  } else {
    st_->quit_early = true;
  }
}

void Backend::close() {
  std::vector<Posted*> drop;
  {
    std::lock_guard lk(st_->post_mu);
    st_->closed = true;
    drop.assign(st_->pending.begin(), st_->pending.end());
    st_->pending.clear();
  }
  // Destroying a source frees its closure without running it.
  for (auto* p : drop) g_source_destroy(p->source);
  auto dialogs = st_->dialogs;
  for (auto* d : dialogs) finish_dialog(d, DialogAnswer{true, 0});
}

std::expected<std::unique_ptr<NativeWindow>, Error> Backend::create_window(const NativeWindowOptions& options,
                                                                          WebViewSink& sink) {
  if (!st_->inited) return std::unexpected(Error{"the backend is not initialised"});
  return make_window(*st_, options, sink);
}

std::expected<void, Error> Backend::set_menu(const Menu& menu) {
  std::optional<Menu> installed = std::move(st_->menu);
  st_->menu = menu;
  for (auto* v : st_->views) {
    if (!installed || !update_menubar(*v, *installed, menu)) install_menubar(*v, st_->menu);
  }
  return {};
}

std::expected<void, Error> Backend::show_application() {
  auto hidden = std::move(st_->hidden_by_app);
  st_->hidden_by_app.clear();
  for (auto* w : hidden) {
    for (auto* v : st_->views) {
      if (v->window == w) gtk_widget_show(w);
    }
  }
  if (GtkWindow* p = st_->dialog_parent()) gtk_window_present(p);
  return {};
}

std::expected<void, Error> Backend::hide_application() {
  for (auto* v : st_->views) {
    if (gtk_widget_get_visible(v->window)) {
      st_->hidden_by_app.push_back(v->window);
      gtk_widget_hide(v->window);
    }
  }
  return {};
}

void Backend::message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) {
  if (!st_->inited) {
    guarded([&] {
      if (done) done(DialogAnswer{true, 0});
    });
    return;
  }
  std::vector<std::string> buttons = dialog.buttons;
  if (buttons.empty()) buttons.push_back("OK");
  const bool titled = !dialog.title.empty();
  std::string primary = titled ? dialog.title : dialog.message;
  std::string secondary = titled ? dialog.message : std::string();
  GtkWidget* dlg = new_message_dialog(st_->dialog_parent(), message_type(dialog.kind), primary, secondary, buttons);
  if (titled) gtk_window_set_title(GTK_WINDOW(dlg), dialog.title.c_str());
  auto* rec = new DialogRecord{st_.get(), dlg, primary, std::move(done)};
  st_->dialogs.push_back(rec);
  g_signal_connect(dlg, "response", G_CALLBACK(on_dialog_response), rec);
  gtk_widget_show_all(dlg);
}

int Backend::run_alert(const Alert& alert) {
  if (!st_->inited || alert.buttons.empty()) return kAlertDismissed;
  GtkWidget* dlg =
      new_message_dialog(st_->dialog_parent(), alert_type(alert.style), alert.message, alert.informative, alert.buttons);
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
  GtkWidget* outer = st_->alert;
  st_->alert = dlg;
  gint response = gtk_dialog_run(GTK_DIALOG(dlg));
  st_->alert = outer;
  gtk_widget_destroy(dlg);
  if (response >= 0 && static_cast<std::size_t>(response) < alert.buttons.size()) return kAlertFirstButton + response;
  return kAlertDismissed;
}

std::expected<void, Error> Backend::allow_tls_certificate(const std::string& host, const std::string& pem_path) {
  if (st_->context) return apply_tls(st_->context, host, pem_path);
  st_->tls_allowed.emplace_back(host, pem_path);
  return {};
}

namespace {
struct SnapshotCall {
  std::string path;
  std::function<void(std::expected<void, Error>)> done;
};

void on_snapshot(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
  guarded([&] {
    std::expected<void, Error> result;
    if (!surface) {
      result = std::unexpected(Error{std::string("snapshot failed: ") + (err ? err->message : "no image")});
    } else {
      cairo_status_t s = cairo_surface_write_to_png(surface, call->path.c_str());
      if (s != CAIRO_STATUS_SUCCESS) {
        result = std::unexpected(Error{std::string("cannot write PNG: ") + cairo_status_to_string(s)});
      }
    }
    if (call->done) call->done(result);
  });
  if (surface) cairo_surface_destroy(surface);
  if (err) g_error_free(err);
}
}  // namespace

void Backend::snapshot_png(std::string_view label, std::string path,
                           std::function<void(std::expected<void, Error>)> done) {
  ViewRecord* v = st_->find(label);
  if (!v) {
    guarded([&] {
      if (done) done(std::unexpected(Error{"no such window"}));
    });
    return;
  }
  webkit_web_view_get_snapshot(v->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new SnapshotCall{std::move(path), std::move(done)});
}

void* Backend::native_web_view(std::string_view label) const {
  ViewRecord* v = st_->find(label);
  return v ? v->view : nullptr;
}

void* Backend::native_window(std::string_view label) const {
  ViewRecord* v = st_->find(label);
  return v ? v->window : nullptr;
}

std::vector<std::string> Backend::open_dialogs() const {
  std::vector<std::string> out;
  for (auto* d : st_->dialogs) out.push_back(d->text);
  if (st_->alert) {
    gchar* text = nullptr;
    g_object_get(st_->alert, "text", &text, nullptr);
    out.push_back(text ? text : "");
    g_free(text);
  }
  return out;
}

bool Backend::answer_dialog(std::optional<std::size_t> button) {
  gint response = button ? static_cast<gint>(*button) : GTK_RESPONSE_DELETE_EVENT;
  if (st_->alert) {
    gtk_dialog_response(GTK_DIALOG(st_->alert), response);
    return true;
  }
  if (st_->dialogs.empty()) return false;
  gtk_dialog_response(GTK_DIALOG(st_->dialogs.back()->dialog), response);
  return true;
}

bool Backend::activate_menu_item(std::string_view label, std::string_view id) {
  ViewRecord* v = st_->find(label);
  return v && activate_item(*v, id, std::nullopt);
}

bool Backend::activate_standard_item(std::string_view label, StandardItem item) {
  ViewRecord* v = st_->find(label);
  return v && activate_item(*v, {}, item);
}

bool Backend::menu_item_shown(std::string_view label, std::string_view id) const {
  ViewRecord* v = st_->find(label);
  return v && item_shown(*v, id);
}

std::shared_ptr<Backend> make_backend(Options options) { return std::make_shared<Backend>(std::move(options)); }

}  // namespace shell::gtk
