// Windows of the GTK backend: a GtkWindow holding the menu bar and a WebKitWebView with
// its own user-content manager, the bridge's relay in an isolated script world, the
// navigation policy, load reports and script evaluation.
#include <cstring>
#include <new>
#include <utility>

#include "shell/bridge.hpp"
#include "state.hpp"

namespace shell::gtk {

namespace {

// Builds a window around a web view and carries signals between GTK, WebKit and the core's
// WebViewSink. make_window() fills a ViewRecord, connects the handlers with a bare pointer to it
// and gives the record to a GtkNativeWindow, whose destroy() disconnects them before the widgets
// go. Sink calls run inside guarded(), so exceptions do not reach C code. Since the sink may
// destroy the window during a call, `alive` tells the policy handler and deferred loads whether
// the record remains. The record also links handlers: `in_policy` makes navigate() wait, and
// `load_failed` holds back a Finished report.
const std::string kWorld(bridge::kWorldName);
const std::string kHandler(bridge::kMessageHandler);

// GLib and WebKit getters answer null for a missing text, which std::string must not be built
// from.
std::string str(const char* s) { return s ? s : ""; }

// ---- navigation policy -------------------------------------------------------------------

void apply(WebKitPolicyDecision* decision, PolicyDecision d) {
  // One answer is given for each decision; the enum's three values map to use, download and
  // ignore.
  switch (d) {
    case PolicyDecision::Allow:
      webkit_policy_decision_use(decision);
      break;
    case PolicyDecision::Download:
      webkit_policy_decision_download(decision);
      break;
    case PolicyDecision::Cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  // Cancel is the starting value, so a sink that throws leaves the navigation refused.
  PolicyDecision d = PolicyDecision::Cancel;
  // A copy of the shared flag, because the sink may destroy the window and with it the record that
  // `v` points to.
  auto alive = v->alive;
  // A counter and not a flag, so that an inner decision ending does not clear the mark of an outer
  // one. While it is above zero, navigate() puts its load off.
  ++v->in_policy;
  guarded([&] {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = a ? webkit_navigation_action_get_request(a) : nullptr;
        NavigationAction action;
        action.url = str(req ? webkit_uri_request_get_uri(req) : nullptr);
        action.user_gesture = a && webkit_navigation_action_is_user_gesture(a);
        // WebKitGTK does not say whether an action targets the main frame or a
        // sub-frame; the response decision below does.
        action.target = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationTarget::NewWindow
                                                                              : NavigationTarget::UnknownFrame;
        d = v->sink->navigation_action(action);
        // A new window would be a related view sharing this window's content manager
        // and so its bridge: it is never created, whatever the answer.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) d = PolicyDecision::Cancel;
        break;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* resp = webkit_response_policy_decision_get_response(rd);
        WebKitURIRequest* req = webkit_response_policy_decision_get_request(rd);
        NavigationResponse r;
        r.url = str(resp ? webkit_uri_response_get_uri(resp) : nullptr);
        // The request's address stands in when the response is absent or carries none.
        if (r.url.empty() && req) r.url = str(webkit_uri_request_get_uri(req));
        r.main_frame = webkit_response_policy_decision_is_main_frame_main_resource(rd);
        r.mime_type = str(resp ? webkit_uri_response_get_mime_type(resp) : nullptr);
        // Status 0 means there was no response object to ask.
        r.status = resp ? static_cast<int>(webkit_uri_response_get_status_code(resp)) : 0;
        r.can_show = webkit_response_policy_decision_is_mime_type_supported(rd);
        d = v->sink->navigation_response(r);
        break;
      }
      default:
        d = PolicyDecision::Cancel;
        break;
    }
  });
  // The record is touched again only if the window survived the sink's call. The decision object
  // is not part of the record and is answered either way.
  if (*alive) --v->in_policy;
  apply(decision, d);
  // TRUE tells WebKit that the decision has been dealt with, so its default handler does not
  // answer it again.
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  guarded([&] {
    // The sink hears the requested address, or an empty string without a request, together with
    // default window features; what it answers has no effect on the null result.
    WebKitURIRequest* req = a ? webkit_navigation_action_get_request(a) : nullptr;
    (void)v->sink->new_window(str(req ? webkit_uri_request_get_uri(req) : nullptr), WindowFeatures{});
  });
  // Popups are related views sharing the opener's content manager: never created.
  return nullptr;
}

// ---- loads ------------------------------------------------------------------------

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  guarded([&] {
    // The address is copied before the sink is called, as WebKit owns the string and may replace
    // it when the sink starts another load.
    std::string url = str(webkit_web_view_get_uri(view));
    if (ev == WEBKIT_LOAD_STARTED) {
      // The mark belongs to one load, so each start clears it. A failing load runs Started,
      // load_failed, then WebKit's finish, which is not passed on; the next load can report
      // Finished again.
      v->load_failed = false;
      v->sink->page_load(PageLoadEvent::Started, url);
    } else if (ev == WEBKIT_LOAD_FINISHED) {
      // WebKit also reports the end of a failed load; that one has no Finished.
      if (!v->load_failed) v->sink->page_load(PageLoadEvent::Finished, url);
    }
  });
}

LoadFailure failure_of(WebKitLoadEvent ev, const char* uri, GError* error) {
  LoadFailure f;
  f.failing_url = str(uri);
  // Provisional means that the load failed before it was committed, that is, while the previous
  // page was still in place.
  f.provisional = ev == WEBKIT_LOAD_STARTED || ev == WEBKIT_LOAD_REDIRECTED;
  // Without an error object the code and description keep their defaults, and the address and the
  // provisional mark are still reported.
  if (!error) {
    f.domain = LoadErrorDomain::Other;
    return f;
  }
  f.code = error->code;
  f.description = str(error->message);
  const GQuark d = error->domain;
  // The name is needed for libsoup's error domains, which are matched by the prefix "soup" and not
  // by a constant. It can be null, hence the test before the comparison.
  const char* name = g_quark_to_string(d);
  if (d == WEBKIT_POLICY_ERROR) {
    f.domain = LoadErrorDomain::Policy;
  } else if (d == WEBKIT_NETWORK_ERROR) {
    f.domain = LoadErrorDomain::Network;
    // WebKit and GIO each have a cancel code of their own. Codes are meaningful only within their
    // domain, so each is compared after its domain has been matched.
    f.cancelled = error->code == WEBKIT_NETWORK_ERROR_CANCELLED;
  } else if (d == G_IO_ERROR || d == G_RESOLVER_ERROR || d == G_TLS_ERROR ||
             (name && std::strncmp(name, "soup", 4) == 0)) {
    f.domain = LoadErrorDomain::Network;
    f.cancelled = d == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED;
  } else {
    f.domain = LoadErrorDomain::Other;
  }
  return f;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent ev, gchar* uri, GError* error, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  // Set before the sink is called, because the sink may destroy the record, and because WebKit's
  // finish event for this load comes later and reads the mark.
  v->load_failed = true;
  guarded([&] { v->sink->load_failed(failure_of(ev, uri, error)); });
  // No engine error page: the program decides what a failed load shows.
  return TRUE;
}

// ---- the bridge -------------------------------------------------------------------

// One pending reply of the relay; answered once. An unanswered reply gets an error so
// the page's promise settles.
struct ReplyBox {
  // The box owns one reference to the reply and one to the script context; its destructor gives
  // back both.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool answered = false;

  void answer(const std::string& text) {
    if (answered) return;
    // Marked before the reply is sent, so a second call returns early and the destructor adds no
    // error.
    answered = true;
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  ~ReplyBox() {
    if (!answered) webkit_script_message_reply_return_error_message(reply, "no reply");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void release_reply_box(ReplyBox* box) {
  // The last copy of a reply callback may go away on any thread; the reply is released
  // on the main thread.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // Deleting the box here runs its destructor, which sends the "no reply" error if no answer
        // was given. GLib calls this at once when the caller owns the main context, otherwise from
        // a later turn of the loop.
        delete static_cast<ReplyBox*>(p);
        return G_SOURCE_REMOVE;
      },
      box, nullptr);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  // A string passes as its plain text and any other value as JSON: "ping" arrives as ping without
  // quotes, and an object {a: 1} as {"a":1}. Both calls return memory that is freed below.
  gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  // References are taken because the answer may come long after this handler has returned. The
  // non-throwing new keeps a failed allocation from unwinding into WebKit.
  auto* box = new (std::nothrow) ReplyBox{webkit_script_message_reply_ref(reply),
                                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), false};
  if (!box) {
    g_free(raw);
    webkit_script_message_reply_return_error_message(reply, "no reply");
    webkit_script_message_reply_unref(reply);
    return TRUE;
  }
  guarded([&] {
    // From here the shared pointer owns the box. If the sink throws or drops the callback
    // unanswered, the last copy goes and the page's promise is rejected.
    std::shared_ptr<ReplyBox> shared(box, release_reply_box);
    std::string text = str(raw);
    // The sink may keep and copy the callback. The copies share one box, so the first answer
    // counts and later ones are ignored.
    v->sink->page_message(text, [shared](std::string reply_text) {
      guarded([&] { shared->answer(reply_text); });
    });
  });
  g_free(raw);
  // TRUE tells WebKit that the reply is handled here, possibly later.
  return TRUE;
}

// ---- window signals ---------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  close_window_request(*static_cast<ViewRecord*>(data));
  // TRUE stops GTK from destroying the window by itself; the request has gone to the sink, and the
  // widgets go in destroy().
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  guarded([&] { v->sink->focus_changed(true); });
  focus_noted(*v->st, true);
  // FALSE lets GTK's own handler run as well, which moves the keyboard focus inside the window.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  guarded([&] { v->sink->focus_changed(false); });
  focus_noted(*v->st, false);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  // GTK sends this event for changes of size too, and no earlier position is compared, so the sink
  // can hear the same position more than once.
  guarded([&] { v->sink->moved(ev->x, ev->y); });
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  // The event carries the whole state and not just the change, so all three flags are written
  // anew. This also corrects what minimize() and unminimize() assumed in advance.
  v->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  v->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  v->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle* a, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  // GTK allocates again without a change of size, and those calls are dropped. The remembered size
  // starts at -1 by -1, so the first allocation is reported.
  if (a->width == v->last_width && a->height == v->last_height) return;
  // Stored before the sink is told, since the sink may cause another allocation or destroy the
  // record.
  v->last_width = a->width;
  v->last_height = a->height;
  guarded([&] { v->sink->resized(Size{double(a->width), double(a->height)}); });
}

// ---- evaluation ---------------------------------------------------------------------

struct EvalCall {
  // May be empty when the caller wants no result; on_eval() tests it before the call.
  std::function<void(std::expected<base::json, Error>)> done;
};

void on_eval(GObject* src, GAsyncResult* res, gpointer data) {
  // Takes back the object that eval() allocated, so it is freed on whichever path this function
  // ends. No ViewRecord is used here, so a result can still be delivered after the window has been
  // destroyed.
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
  gchar* text = nullptr;
  // Undefined and null have no text made for them and end as JSON null, the value `result` starts
  // with.
  if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) text = jsc_value_to_json(value, 0);
  guarded([&] {
    std::expected<base::json, Error> result = base::json(nullptr);
    if (!value) {
      result = std::unexpected(Error{err ? str(err->message) : std::string("evaluation failed")});
    } else if (text) {
      // Text that cannot be parsed leaves the result at null and is not reported as an error.
      if (auto j = base::parse(text)) result = std::move(*j);
    }
    if (call->done) call->done(std::move(result));
  });
  g_free(text);
  if (value) g_object_unref(value);
  if (err) g_error_free(err);
}

struct DeferredLoad {
  // The flag outlives the record, and `view` is a bare pointer that may be used only while the
  // flag reads true.
  std::shared_ptr<bool> alive;
  WebKitWebView* view = nullptr;
  std::string url;
};

// ---- the native window -------------------------------------------------------------

class GtkNativeWindow final : public NativeWindow {
 public:
  // The wrapper owns the record, and a null `v_` means that the window has been destroyed. Methods
  // that can fail then return the error from gone(), the queries answer false, and close_popover()
  // does nothing. The backend state is held by reference and must outlive the wrapper.
  GtkNativeWindow(Backend::State& st, std::unique_ptr<ViewRecord> v) : st_(st), v_(std::move(v)) {}
  ~GtkNativeWindow() override { destroy(); }

  std::expected<void, Error> show() override {
    if (!v_) return gone();
    gtk_widget_show(v_->window);
    return {};
  }
  std::expected<void, Error> hide() override {
    if (!v_) return gone();
    gtk_widget_hide(v_->window);
    return {};
  }
  std::expected<void, Error> minimize() override {
    if (!v_) return gone();
    gtk_window_iconify(GTK_WINDOW(v_->window));
    // Set at once, so is_minimized() agrees with the request before the window manager's state
    // event arrives.
    v_->minimized = true;
    return {};
  }
  std::expected<void, Error> unminimize() override {
    if (!v_) return gone();
    gtk_window_deiconify(GTK_WINDOW(v_->window));
    v_->minimized = false;
    return {};
  }
  std::expected<void, Error> focus() override {
    if (!v_) return gone();
    gtk_window_present(GTK_WINDOW(v_->window));
    // Raising the window does not choose the widget inside it; this sends the keys to the page.
    gtk_widget_grab_focus(GTK_WIDGET(v_->view));
    return {};
  }
  std::expected<void, Error> set_title(const std::string& title) override {
    if (!v_) return gone();
    gtk_window_set_title(GTK_WINDOW(v_->window), title.c_str());
    // A header bar shows a title of its own, so it has to follow the window's title, which task
    // lists use.
    if (v_->header) gtk_header_bar_set_title(GTK_HEADER_BAR(v_->header), title.c_str());
    return {};
  }
  std::expected<void, Error> set_capsule(const Capsule& c) override {
    if (!v_) return gone();
    // The qualified name is needed: inside the class, the plain name finds this member and hides
    // the free function.
    return gtk::set_capsule(*v_, c);
  }
  std::expected<void, Error> show_popover(const Popover& p) override {
    if (!v_) return gone();
    return gtk::show_popover(*v_, p);
  }
  void close_popover() override {
    if (v_) gtk::close_popover(*v_);
  }
  bool popover_shown() override { return v_ && v_->popover; }
  std::expected<std::string, Error> url() override {
    if (!v_) return std::unexpected(Error{"the window is gone"});
    // Before a page has an address WebKit returns null, which becomes an empty string and not an
    // error.
    return str(webkit_web_view_get_uri(v_->view));
  }
  // This is GTK's show and hide flag, so a minimized window still counts as visible.
  bool is_visible() override { return v_ && gtk_widget_get_visible(v_->window); }
  bool is_minimized() override { return v_ && v_->minimized; }
  bool is_focused() override { return v_ && gtk_window_is_active(GTK_WINDOW(v_->window)); }

  std::expected<void, Error> eval(const std::string& script,
                                  std::function<void(std::expected<base::json, Error>)> on_result) override {
    if (!v_) return gone();
    // The length is passed, so the script may contain null bytes. A null world name means the
    // page's own script world, not the isolated one the relay uses. on_eval() frees the EvalCall.
    webkit_web_view_evaluate_javascript(v_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_eval, new EvalCall{std::move(on_result)});
    return {};
  }

  std::expected<void, Error> navigate(const std::string& url) override {
    if (!v_) return gone();
    if (v_->in_policy > 0) {
      // Inside a policy decision the engine has not taken the answer yet; the new load
      // starts once it has.
      auto* d = new DeferredLoad{v_->alive, v_->view, url};
      // The destroy notifier frees the DeferredLoad when the source is removed, whether or not the
      // callback ran.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto* d = static_cast<DeferredLoad*>(p);
            // The window may have been destroyed between the request and this turn of the loop;
            // the load is then dropped.
            if (*d->alive) webkit_web_view_load_uri(d->view, d->url.c_str());
            return G_SOURCE_REMOVE;
          },
          d, [](gpointer p) { delete static_cast<DeferredLoad*>(p); });
      return {};
    }
    webkit_web_view_load_uri(v_->view, url.c_str());
    return {};
  }

  void destroy() override {
    if (!v_) return;
    // Taking the record out first makes a nested or second call, such as the destructor's, return
    // at once. The record itself lives until the end of this function, as the steps below need it.
    std::unique_ptr<ViewRecord> v = std::move(v_);
    *v->alive = false;
    auto& views = st_.views;
    std::erase(views, v.get());
    std::erase(st_.hidden_by_app, v->window);
    // The handlers hold a bare pointer to the record, so they are disconnected before the steps
    // that can raise signals: stopping the load and destroying the widgets.
    g_signal_handlers_disconnect_by_data(v->window, v.get());
    g_signal_handlers_disconnect_by_data(v->view, v.get());
    g_signal_handlers_disconnect_by_data(v->ucm, v.get());
    // Undone only if make_window() registered the handler, and with the same name and world.
    if (v->bridge) webkit_user_content_manager_unregister_script_message_handler_in_world(v->ucm, kHandler.c_str(), kWorld.c_str());
    webkit_web_view_stop_loading(v->view);
    gtk::close_popover(*v);
    // Destroying the window takes its child widgets along. The view and the content manager stay
    // valid up to the unrefs below, because the record holds references of its own.
    gtk_widget_destroy(v->window);
    if (v->accel) g_object_unref(v->accel);
    g_object_unref(v->view);
    g_object_unref(v->ucm);
  }

 private:
  static std::unexpected<Error> gone() { return std::unexpected(Error{"the window is gone"}); }
  Backend::State& st_;
  std::unique_ptr<ViewRecord> v_;
};

// A null `world` puts the script among the page's own scripts; a name puts it in an isolated world
// that page scripts cannot reach into. Either way it runs at document start, before the page's
// scripts. The content manager keeps its own reference, so the local one is released.
void add_script(WebKitUserContentManager* ucm, const std::string& source, WebKitUserContentInjectedFrames frames,
                const char* world) {
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

// The caller receives a reference and has to release it once the view has the settings.
WebKitSettings* new_settings(const NativeWindowOptions& o) {
  WebKitSettings* s = webkit_settings_new();
  if (o.user_agent) webkit_settings_set_user_agent(s, o.user_agent->c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
  // Nothing reaches the network before a navigation has been decided.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_settings_set_enable_dns_prefetching(s, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // Link hints resolve and connect to hosts that no navigation decision has seen (a
  // link to an outside host was resolved as it was clicked, before the policy hook
  // cancelled it): off.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // The features are looked up by identifier at run time, so a name that this WebKit does not list
  // is passed over without an error.
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    if (id && (std::strcmp(id, "LinkDNSPrefetch") == 0 || std::strcmp(id, "LinkPreconnect") == 0 ||
               std::strcmp(id, "LinkPreconnectEarlyHints") == 0 || std::strcmp(id, "LinkPrefetch") == 0)) {
      webkit_settings_set_feature_enabled(s, f, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  return s;
}

}  // namespace

void close_window_request(ViewRecord& v) {
  // The core may destroy the window (and this record) inside the call.
  auto* sink = v.sink;
  guarded([&] { (void)sink->close_requested(); });
}

// `st` and `sink` are kept by address and must outlive the window. The content manager is prepared
// first, then the view, the widgets and the signals; the load comes last, so that its first events
// already find the handlers connected.
std::expected<std::unique_ptr<NativeWindow>, Error> make_window(Backend::State& st, const NativeWindowOptions& o,
                                                                WebViewSink& sink) {
  auto v = std::make_unique<ViewRecord>();
  v->st = &st;
  v->sink = &sink;
  v->label = o.label;

  v->ucm = webkit_user_content_manager_new();
  // An empty relay script means a window without a bridge: no handler is registered and no message
  // signal is connected.
  if (!o.relay_script.empty()) {
    add_script(v->ucm, o.relay_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, kWorld.c_str());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(v->ucm, kHandler.c_str(),
                                                                                kWorld.c_str())) {
      // At this point the content manager is the only native object made, so it is all that has to
      // be released.
      g_object_unref(v->ucm);
      return std::unexpected(Error{"cannot register the bridge's message handler"});
    }
    v->bridge = true;
  }
  // These run in the page's own world and in the top frame only, unlike the relay, which goes into
  // all frames.
  for (const auto& s : o.main_world_scripts) add_script(v->ucm, s, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);

  WebKitSettings* settings = new_settings(o);
  // The context and the content manager can be given only at construction, hence g_object_new()
  // with properties.
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st.context, "user-content-manager",
                                         v->ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget has a floating reference that its container would take over. Sinking it makes it
  // the record's own, which destroy() releases.
  g_object_ref_sink(v->view);

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(v->window), o.title.c_str());
  // The header bar is the title bar from the start, before the window is realized.
  if (o.header_bar) build_header_bar(*v, o.title);
  v->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(v->window), v->box);
  install_menubar(*v, st.menu);
  gtk_box_pack_end(GTK_BOX(v->box), GTK_WIDGET(v->view), TRUE, TRUE, 0);
  // Shows the contents but not the window, whose visibility depends on `o.visible` further down.
  gtk_widget_show_all(v->box);

  if (o.min_inner_size) {
    // The minimum is set on the view, so the menu bar and the header bar come on top of it.
    gtk_widget_set_size_request(GTK_WIDGET(v->view), int(o.min_inner_size->width), int(o.min_inner_size->height));
  }
  if (o.inner_size) {
    int bar = 0;
    if (v->menubar) gtk_widget_get_preferred_height(v->menubar, nullptr, &bar);
    // The default size covers the menu bar too, so its natural height is added: for a page of 800
    // by 600 and a bar of 25 the window asks for 800 by 625.
    gtk_window_set_default_size(GTK_WINDOW(v->window), int(o.inner_size->width), int(o.inner_size->height) + bar);
  }
  if (o.center) gtk_window_set_position(GTK_WINDOW(v->window), GTK_WIN_POS_CENTER);

  // This pointer stays valid when the unique_ptr is moved into the wrapper, because the record
  // itself does not move.
  ViewRecord* r = v.get();
  g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete), r);
  g_signal_connect(v->window, "focus-in-event", G_CALLBACK(on_focus_in), r);
  g_signal_connect(v->window, "focus-out-event", G_CALLBACK(on_focus_out), r);
  g_signal_connect(v->window, "configure-event", G_CALLBACK(on_configure), r);
  g_signal_connect(v->window, "window-state-event", G_CALLBACK(on_window_state), r);
  g_signal_connect(v->view, "size-allocate", G_CALLBACK(on_size_allocate), r);
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(on_decide_policy), r);
  g_signal_connect(v->view, "create", G_CALLBACK(on_create), r);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load_changed), r);
  g_signal_connect(v->view, "load-failed", G_CALLBACK(on_load_failed), r);
  if (!o.relay_script.empty()) {
    // The part after "::" is the signal's detail, which limits the callback to messages for this
    // one handler name.
    std::string sig = "script-message-with-reply-received::" + kHandler;
    g_signal_connect(v->ucm, sig.c_str(), G_CALLBACK(on_script_message), r);
  }

  // The list holds a pointer that does not own the record; destroy() takes it out again.
  st.views.push_back(r);
  if (o.visible) gtk_widget_show(v->window);
  webkit_web_view_load_uri(v->view, o.url.c_str());
  return std::unique_ptr<NativeWindow>(new GtkNativeWindow(st, std::move(v)));
}

}  // namespace shell::gtk
