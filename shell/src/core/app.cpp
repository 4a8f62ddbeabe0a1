/*
 * Runs an application from build to exit on one main thread, between a native backend and the
 * program's handlers, plugins and pages. build wires up an AppCore, App::run drives the backend's
 * loop, and AppHandle is the front that checks its arguments and then calls the core directly or
 * posts to it. Backend callbacks enter through the AppCore methods and fan out to the registered
 * handlers. Lists shared between threads have their own mutexes and are copied before calling out.
 * Once loop_ended is set, posts fail, and teardown releases what the core holds.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "core.hpp"
#include "shell/bridge.hpp"

namespace shell {

using detail::AppCore;
using detail::guarded;
using detail::WindowRecord;

namespace {

// A handle without an application returns a reference to this object; being a function static, it
// outlives every such reference.
const Config& empty_config() {
  static const Config c;
  return c;
}
const PackageInfo& empty_package() {
  static const PackageInfo p;
  return p;
}

// Calls each of `handlers`, guarded, from a copy taken under `mu` (a handler may add
// another).
template <class Handler, class... Args>
void call_handlers(std::mutex& mu, const std::vector<Handler>& handlers, const Args&... args) {
  // The copy also means that a handler added during this round is first called in the next one.
  std::vector<Handler> hs;
  {
    std::lock_guard lk(mu);
    hs = handlers;
  }
  for (auto& fn : hs) guarded([&] { fn(args...); });
}

}  // namespace

// ---- AppCore ------------------------------------------------------------------------

namespace detail {

std::shared_ptr<WindowRecord> AppCore::find_window(std::string_view label) const {
  std::lock_guard lk(windows_mu);
  for (const auto& w : windows) {
    // Returns a shared pointer, so the record stays alive for the caller even if the window is
    // removed from the list right after the lock is released.
    if (w->label == label) return w;
  }
  return nullptr;
}

std::expected<void, Error> AppCore::post(std::function<void()> fn) {
  auto wrapped = [fn = std::move(fn)]() mutable { guarded(fn); };
  // On the main thread the function runs before post returns, not at a later turn of the loop. The
  // lock is dropped first, so that fn may itself post or ask to exit.
  if (is_main()) {
    {
      std::lock_guard lk(post_mu);
      if (loop_ended) return std::unexpected(Error{"the event loop has ended"});
    }
    wrapped();
    return {};
  }
  // The lock is held across the backend's post, so the loop cannot be marked as ended between the
  // check and the hand-over. Success means the function was queued, not that it has run.
  std::lock_guard lk(post_mu);
  if (loop_ended) return std::unexpected(Error{"the event loop has ended"});
  if (!backend->post(std::move(wrapped))) return std::unexpected(Error{"the event loop has ended"});
  return {};
}

void AppCore::dispatch_run_event(const RunEvent& ev) {
  AppHandle h = handle();
  // The program's own handler sees the event before the plugins, which follow in registration
  // order; the shell's event facility is the first of them.
  if (run_handler) guarded([&] { run_handler(h, ev); });
  for (auto& p : plugins) {
    if (p.on_run_event) guarded([&] { p.on_run_event(h, ev); });
  }
}

void AppCore::request_exit(std::optional<int> code) {
  if (!running) {
    // Before the loop runs (or after it ended) there is nothing to ask: remember the code.
    if (!exit_code) exit_code = code.value_or(0);
    backend->quit();
    return;
  }
  // The event gets a copy of req, but both point to the same prevented flag, so a handler's veto
  // can be read here after the dispatch.
  ExitRequested req;
  req.code = code;
  dispatch_run_event(RunEvent{req});
  if (*req.prevented) {
    // A vetoed restart must not linger: if the flag stayed set, the next ordinary exit would start
    // the program again.
    restart = false;
    return;
  }
  // No code means the user quit, as request_quit passes it; the process then ends with 0.
  exit_code = code.value_or(0);
  backend->quit();
}

void AppCore::request_quit(QuitSource source) {
  // The guard has the first word, and a guard that throws counts as Cancel, so the application
  // keeps running. If it answers otherwise, request_exit still lets the ExitRequested handlers
  // object.
  if (terminate_guard) {
    TerminateReply r = TerminateReply::Now;
    try {
      r = terminate_guard(source);
    } catch (...) {
      r = TerminateReply::Cancel;
    }
    if (r == TerminateReply::Cancel) return;
  }
  request_exit(std::nullopt);
}

void AppCore::dispatch_window_event(WindowRecord& rec, const WindowEvent& ev) {
  // Handlers run in registration order on the same event object; for CloseRequested they therefore
  // share one prevented flag.
  Window w = rec.handle();
  for (auto& h : window_handlers) guarded([&] { h(w, ev); });
}

void AppCore::destroy_window(const std::shared_ptr<WindowRecord>& rec) {
  // An empty native marks a window already destroyed or not yet fully created, so a second call
  // does nothing and Destroyed is sent once.
  if (!rec || !rec->native) return;
  // The native window leaves the record before anything else happens. If destroy() leads back into
  // this function, the check above ends that inner call.
  auto native = std::move(rec->native);
  {
    std::lock_guard lk(windows_mu);
    std::erase(windows, rec);
  }
  guarded([&] { native->destroy(); });
  native.reset();
  rec->subscriptions.clear();
  // By now the label is free and the window can no longer be looked up; handlers get a handle that
  // still carries its label.
  dispatch_window_event(*rec, Destroyed{});
}

void AppCore::deliver_event(const std::string& event, const std::string& payload_text, const base::json& payload,
                            std::optional<std::string> only_window) {
  // Listeners inside the program hear broadcasts only. An event for one window goes to that page
  // alone, which is why emit_to passes no payload text.
  if (!only_window) {
    std::vector<std::function<void(const std::string&)>> fns;
    {
      std::lock_guard lk(listen_mu);
      for (auto& [id, l] : listeners) {
        if (l.first == event) fns.push_back(l.second);
      }
    }
    // The callbacks run without the lock, so a listener may call listen or unlisten. One removed
    // during this round is still called if it was already copied.
    for (auto& f : fns) guarded([&] { f(payload_text); });
  }
  std::vector<std::shared_ptr<WindowRecord>> ws;
  {
    std::lock_guard lk(windows_mu);
    ws = windows;
  }
  for (auto& w : ws) {
    if (only_window && w->label != *only_window) continue;
    auto it = w->subscriptions.find(event);
    // Pages without a subscription to this event cost no script. The native check covers a window
    // still being created or destroyed by an earlier callback.
    if (it == w->subscriptions.end() || it->second.empty() || !w->native) continue;
    std::vector<std::uint64_t> ids(it->second.begin(), it->second.end());
    guarded([&] { (void)w->native->eval(bridge::dispatch_script(event, ids, payload), nullptr); });
  }
}

void AppCore::teardown() {
  {
    // Set before anything is released, so that other threads' posts fail from here on and reach no
    // backend that is closing.
    std::lock_guard lk(post_mu);
    loop_ended = true;
  }
  // The status items go with the application (and their files with them).
  if (is_main()) {
    // The set is emptied before the loop, so removing an item cannot disturb the iteration.
    for (const auto& id : std::exchange(status_items, {})) {
      guarded([&] {
        if (backend->has_status_item(id)) (void)backend->remove_status_item(id);
      });
    }
  }
  guarded([&] { backend->close(); });
  std::vector<std::shared_ptr<WindowRecord>> ws;
  {
    std::lock_guard lk(windows_mu);
    // The list is taken over under the lock and the windows are destroyed outside it. Unlike
    // destroy_window, this sends no Destroyed event.
    ws.swap(windows);
  }
  for (auto& w : ws) {
    if (w->native) {
      auto n = std::move(w->native);
      guarded([&] { n->destroy(); });
    }
    w->subscriptions.clear();
  }
  // Null when build failed before it created the runtime.
  if (runtime) runtime->shutdown();
  // The handlers, listeners and plugin hooks may hold handles of this application (the
  // quit guard, a deep-link listener): dropping them here breaks those cycles, so an
  // application that has ended is freed once the last handle outside it goes.
  std::map<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> ls;
  {
    std::lock_guard lk(listen_mu);
    ls.swap(listeners);
  }
  // The swapped-out containers are freed when this function returns, with no lock held. A captured
  // object whose destructor calls back, for example into unlisten, therefore does not deadlock.
  std::vector<Plugin> ps;
  ps.swap(plugins);
  std::vector<MenuEventHandler> mh;
  mh.swap(menu_handlers);
  std::vector<std::function<void()>> oh;
  {
    std::lock_guard lk(menu_mu);
    oh.swap(menu_open_handlers);
  }
  std::vector<WindowEventHandler> wh;
  wh.swap(window_handlers);
  SetupRoutine su = std::move(setup);
  RunEventHandler rh = std::move(run_handler);
  auto tg = std::move(terminate_guard);
}

void AppCore::menu_item(std::string_view id) {
  guarded([&] {
    AppHandle h = handle();
    // The id is copied into the event, so handlers do not depend on the backend's text staying
    // alive.
    MenuEvent ev{std::string(id)};
    for (auto& m : menu_handlers) guarded([&] { m(h, ev); });
  });
}

void AppCore::menu_will_open() {
  guarded([&] { call_handlers(menu_mu, menu_open_handlers); });
}

void AppCore::standard_item(StandardItem item) {
  guarded([&] { standard_item_now(item); });
}

void AppCore::standard_item_now(StandardItem item) {
  switch (item) {
    case StandardItem::Quit:
      request_quit();
      break;
    case StandardItem::Hide:
      guarded([&] { (void)backend->hide_application(); });
      break;
    case StandardItem::ShowAll:
      guarded([&] { (void)backend->show_application(); });
      break;
    case StandardItem::About:
      guarded([&] {
        std::string title;
        {
          std::lock_guard lk(menu_mu);
          if (menu) {
            // Walks the menu depth first, submenus included, and keeps the first non-empty text of
            // an About item. Without one the title stays empty. The walk is a std::function
            // because it has to call itself.
            const std::function<void(const std::vector<MenuItem>&)> walk = [&](const std::vector<MenuItem>& items) {
              for (const auto& it : items) {
                if (it.kind == MenuItem::Kind::Standard && it.standard == StandardItem::About && title.empty()) {
                  title = it.text;
                }
                walk(it.children);
              }
            };
            walk(menu->items);
          }
        }
        // The lock is released before this call, so a panel that calls back into the menu code
        // does not block on it.
        backend->show_about(AboutInfo{title, config.product_name, config.version});
      });
      break;
    // Other standard items need nothing from the core and are ignored.
    default:
      break;
  }
}

void AppCore::became_active() {
  guarded([&] { call_handlers(menu_mu, active_handlers); });
}

void AppCore::popover_action(std::string_view action, bool checked) {
  guarded([&] { call_handlers(menu_mu, popover_handlers, std::string(action), checked); });
}

void AppCore::quit_requested() { guarded([&] { request_quit(); }); }

void AppCore::reopen(bool has_visible_windows) {
  guarded([&] { dispatch_run_event(RunEvent{Reopen{has_visible_windows}}); });
}

AssetResponse AppCore::asset(std::string_view url) {
  // No exception may pass into the backend's request handling; the page gets a 500 response
  // instead.
  try {
    return serve_asset(assets, url);
  } catch (...) {
    return AssetResponse{500, "text/plain; charset=utf-8", "error"};
  }
}

}  // namespace detail

// ---- AppHandle -------------------------------------------------------------------------

const Config& AppHandle::config() const { return core_ ? core_->config : empty_config(); }
const PackageInfo& AppHandle::package_info() const { return core_ ? core_->package : empty_package(); }

bool AppHandle::is_main_thread() const { return core_ && core_->is_main(); }

std::expected<void, Error> AppHandle::run_on_main_thread(std::function<void()> fn) const {
  if (!core_) return std::unexpected(Error{"no application"});
  return core_->post(std::move(fn));
}

bool AppHandle::loop_ended() const {
  // A handle without an application counts as ended, so callers that test this refuse work in both
  // cases.
  if (!core_) return true;
  std::lock_guard lk(core_->post_mu);
  return core_->loop_ended;
}

// Needs a handle whose application already has its runtime. build creates it after the backend and
// before the menu and the plugins, so their setup code can use it.
Runtime& AppHandle::runtime() const { return *core_->runtime; }

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  if (!core_ || !value) return false;
  std::lock_guard lk(core_->state_mu);
  // One value per type, and the first stays: a second call with the same type changes nothing and
  // returns false.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  if (!core_) return nullptr;
  std::lock_guard lk(core_->state_mu);
  auto it = core_->states.find(type);
  // The returned pointer shares ownership, so the value can be used after the lock is gone.
  return it == core_->states.end() ? nullptr : it->second;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_) return std::nullopt;
  auto rec = core_->find_window(label);
  if (!rec) return std::nullopt;
  return rec->handle();
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  if (!core_) return out;
  std::lock_guard lk(core_->windows_mu);
  for (auto& w : core_->windows) out.push_back(w->handle());
  return out;
}

std::expected<Window, Error> AppHandle::create_window(WindowOptions options) const {
  if (!core_) return std::unexpected(Error{"no application"});
  if (!core_->is_main()) return std::unexpected(Error{"windows are created on the main thread"});
  if (loop_ended()) return std::unexpected(Error{"the event loop has ended"});
  if (!valid_label(options.label)) return std::unexpected(Error{"invalid window label \"" + options.label + "\""});
  // The check and the insertion below take the lock separately. No other creation can slip in
  // between, since windows are created on the main thread alone.
  if (core_->find_window(options.label)) {
    return std::unexpected(Error{"a window labelled \"" + options.label + "\" already exists"});
  }
  NativeWindowOptions n;
  n.label = options.label;
  n.url = content_url(options.content);
  n.title = options.title;
  n.user_agent = options.user_agent;
  n.inner_size = options.inner_size;
  n.min_inner_size = options.min_inner_size;
  n.center = options.center;
  n.visible = options.visible;
  n.header_bar = options.header_bar;
  // The page API goes in first and the plugins' scripts follow in registration order, so a plugin
  // script can rely on what comes before it.
  if (core_->config.global_api) n.main_world_scripts.push_back(bridge::page_api_script());
  for (const auto& p : core_->plugins) {
    for (const auto& s : p.page_scripts) n.main_world_scripts.push_back(s);
  }
  n.relay_script = bridge::relay_script();

  auto rec = std::make_shared<WindowRecord>();
  rec->core = core_;
  rec->label = options.label;
  // The options are moved only now, after everything the native window needs has been copied out
  // of them.
  rec->options = std::move(options);
  rec->delegate = detail::shell_delegate(rec);
  {
    std::lock_guard lk(core_->windows_mu);
    // The record is listed before the native window exists, so a callback during creation can find
    // it by label. Until native is set, code that reaches the record has to treat it as a window
    // without a native part.
    core_->windows.push_back(rec);
  }
  std::expected<std::unique_ptr<NativeWindow>, Error> native = std::unexpected(Error{"window backend failed"});
  try {
    native = core_->backend->create_window(n, *rec);
  } catch (const std::exception& e) {
    native = std::unexpected(Error{e.what()});
  } catch (...) {
  }
  if (!native || !*native) {
    // Takes the record out again, which frees the label for another attempt.
    std::lock_guard lk(core_->windows_mu);
    std::erase(core_->windows, rec);
    // A backend can also report success with a null pointer; that case has no error of its own and
    // gets the general message.
    return std::unexpected(native ? Error{"window backend failed"} : native.error());
  }
  rec->native = std::move(*native);
  return rec->handle();
}

std::expected<void, Error> AppHandle::set_menu(Menu m) const {
  if (!core_) return std::unexpected(Error{"no application"});
  if (!core_->is_main()) return std::unexpected(Error{"the menu is set on the main thread"});
  if (auto v = menu::validate(m); !v) return v;
  std::expected<void, Error> r = std::unexpected(Error{"menu backend failed"});
  try {
    r = core_->backend->set_menu(m);
  } catch (...) {
  }
  // The stored menu changes only after the backend has accepted the new one, so menu() keeps
  // returning the last menu that was installed.
  if (!r) return r;
  std::lock_guard lk(core_->menu_mu);
  core_->menu = std::move(m);
  return {};
}

std::optional<Menu> AppHandle::menu() const {
  if (!core_) return std::nullopt;
  std::lock_guard lk(core_->menu_mu);
  return core_->menu;
}

void AppHandle::on_menu_will_open(std::function<void()> fn) const {
  if (!core_ || !fn || loop_ended()) return;  // an ended application keeps no handlers
  std::lock_guard lk(core_->menu_mu);
  core_->menu_open_handlers.push_back(std::move(fn));
}

namespace {
// The pointer is borrowed from the record and holds only until the window is destroyed. The
// callers are on the main thread and use it at once. Null means an unknown label or a window whose
// creation is not finished.
NativeWindow* native_of(detail::AppCore& core, std::string_view label) {
  auto rec = core.find_window(label);
  return rec && rec->native ? rec->native.get() : nullptr;
}
}  // namespace

std::expected<void, Error> AppHandle::set_capsule(std::string_view window, const Capsule& capsule) const {
  if (!core_ || !core_->is_main()) return std::unexpected(Error{"the capsule is set on the main thread"});
  NativeWindow* n = native_of(*core_, window);
  if (!n) return std::unexpected(Error{"no window " + std::string(window)});
  return n->set_capsule(capsule);
}

std::expected<void, Error> AppHandle::show_popover(std::string_view window, const Popover& popover) const {
  if (!core_ || !core_->is_main()) return std::unexpected(Error{"the popover is shown on the main thread"});
  NativeWindow* n = native_of(*core_, window);
  if (!n) return std::unexpected(Error{"no window " + std::string(window)});
  return n->show_popover(popover);
}

void AppHandle::close_popover(std::string_view window) const {
  if (!core_ || !core_->is_main()) return;
  if (NativeWindow* n = native_of(*core_, window)) n->close_popover();
}

bool AppHandle::popover_shown(std::string_view window) const {
  if (!core_ || !core_->is_main()) return false;
  NativeWindow* n = native_of(*core_, window);
  return n && n->popover_shown();
}

double AppHandle::label_height(const std::string& text, bool bold, double size, double width) const {
  if (!core_) return 0;
  return core_->backend->label_height(text, bold, size, width);
}

double AppHandle::button_width(const std::string& text) const {
  if (!core_) return 0;
  return core_->backend->button_width(text);
}

void AppHandle::on_popover_action(std::function<void(const std::string&, bool)> fn) const {
  if (!core_ || !fn || loop_ended()) return;
  std::lock_guard lk(core_->menu_mu);
  core_->popover_handlers.push_back(std::move(fn));
}

void AppHandle::on_became_active(std::function<void()> fn) const {
  if (!core_ || !fn || loop_ended()) return;
  std::lock_guard lk(core_->menu_mu);
  core_->active_handlers.push_back(std::move(fn));
}

std::expected<void, Error> AppHandle::set_status_item(const StatusItem& item) const {
  if (!core_ || !core_->is_main()) return std::unexpected(Error{"status items are set on the main thread"});
  if (item.id.empty()) return std::unexpected(Error{"a status item needs an id"});
  // Clickable and check items are told apart by id when they are chosen, so an empty one is
  // refused before the backend sees the menu.
  for (const auto& it : item.menu.items) {
    if ((it.kind == MenuItem::Kind::Item || it.kind == MenuItem::Kind::Check) && it.id.empty()) {
      return std::unexpected(Error{"a status menu item has no id"});
    }
  }
  try {
    auto r = core_->backend->set_status_item(item);
    // Asks the backend instead of trusting r: an update that failed may leave the earlier item in
    // place, and teardown must still know of it.
    if (core_->backend->has_status_item(item.id)) core_->status_items.insert(item.id);
    return r;
  } catch (...) {
    return std::unexpected(Error{"the status item backend failed"});
  }
}

std::expected<void, Error> AppHandle::remove_status_item(const std::string& id) const {
  if (!core_ || !core_->is_main()) return std::unexpected(Error{"status items are removed on the main thread"});
  try {
    // Forgotten before the backend is asked, so the id is gone from the set even when the removal
    // fails.
    core_->status_items.erase(id);
    return core_->backend->remove_status_item(id);
  } catch (...) {
    return std::unexpected(Error{"the status item backend failed"});
  }
}

bool AppHandle::has_status_item(const std::string& id) const {
  if (!core_ || !core_->is_main()) return false;
  try {
    return core_->backend->has_status_item(id);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> AppHandle::focused_window() const {
  if (!core_ || !core_->is_main() || loop_ended()) return std::nullopt;
  std::vector<std::shared_ptr<detail::WindowRecord>> ws;
  {
    std::lock_guard lk(core_->windows_mu);
    ws = core_->windows;
  }
  for (const auto& w : ws) {
    // A window whose query throws is treated as not focused, and the search goes on with the next
    // one.
    try {
      if (w->native && w->native->is_focused()) return w->label;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::expected<void, Error> AppHandle::show() const {
  if (!core_) return std::unexpected(Error{"no application"});
  // The posted function holds its own reference to the core, so the application stays alive until
  // it has run, even if this handle is gone.
  auto c = core_;
  return c->post([c] { (void)c->backend->show_application(); });
}

std::expected<void, Error> AppHandle::hide() const {
  if (!core_) return std::unexpected(Error{"no application"});
  auto c = core_;
  return c->post([c] { (void)c->backend->hide_application(); });
}

std::expected<int, Error> AppHandle::run_alert(const Alert& alert) const {
  if (!core_) return std::unexpected(Error{"no application"});
  if (!core_->is_main()) return std::unexpected(Error{"alerts run on the main thread"});
  if (alert.buttons.empty()) return std::unexpected(Error{"an alert needs a button"});
  try {
    return core_->backend->run_alert(alert);
  } catch (...) {
    return std::unexpected(Error{"the alert failed"});
  }
}

bool AppHandle::set_terminate_guard(std::function<TerminateReply()> guard) const {
  // Tested before wrapping: the lambda below is never empty, so the other overload could not
  // notice a missing guard.
  if (!guard) return false;
  return set_terminate_guard([g = std::move(guard)](QuitSource) { return g(); });
}

bool AppHandle::set_terminate_guard(std::function<TerminateReply(QuitSource)> guard) const {
  // There is one guard per application and the first one stays; a later call returns false and
  // leaves it in place.
  if (!core_ || !core_->is_main() || !guard || core_->terminate_guard) return false;
  core_->terminate_guard = std::move(guard);
  return true;
}

bool AppHandle::has_terminate_guard() const { return core_ && core_->terminate_guard != nullptr; }

std::expected<void, Error> AppHandle::emit(std::string event, const base::json& payload) const {
  if (!core_) return std::unexpected(Error{"no application"});
  if (!bridge::valid_event_name(event)) return std::unexpected(Error{"invalid event name \"" + event + "\""});
  auto c = core_;
  // The payload is turned into text once, on the calling thread. Listeners in the program receive
  // this text, while the pages get the JSON value through their dispatch script.
  std::string text = base::dump(payload);
  return c->post([c, event = std::move(event), text = std::move(text), payload] {
    c->deliver_event(event, text, payload, std::nullopt);
  });
}

std::expected<void, Error> AppHandle::emit_to(std::string_view window_label, std::string event,
                                              const base::json& payload) const {
  if (!core_) return std::unexpected(Error{"no application"});
  if (!bridge::valid_event_name(event)) return std::unexpected(Error{"invalid event name \"" + event + "\""});
  auto c = core_;
  return c->post([c, event = std::move(event), payload, label = std::string(window_label)] {
    // A label that no window has is not an error: the post succeeds and the event reaches nobody.
    c->deliver_event(event, {}, payload, label);
  });
}

ListenerId AppHandle::listen(std::string event, std::function<void(const std::string&)> fn) const {
  // 0 is returned when nothing was registered.
  if (!core_ || !fn) return 0;
  std::lock_guard lk(core_->listen_mu);
  ListenerId id = core_->next_listener++;
  core_->listeners.emplace(id, std::pair{std::move(event), std::move(fn)});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  if (!core_) return;
  std::lock_guard lk(core_->listen_mu);
  core_->listeners.erase(id);
}

std::expected<void, Error> AppHandle::message_dialog(MessageDialog dialog,
                                                    std::function<void(DialogAnswer)> done) const {
  if (!core_) return std::unexpected(Error{"no application"});
  auto c = core_;
  return c->post([c, dialog = std::move(dialog), done = std::move(done)]() mutable {
    std::function<void(DialogAnswer)> cb;
    // The answer comes back through guarded as well, since the backend calls it later, outside the
    // posted function's own guard. Without done, the backend receives an empty callback.
    if (done) cb = [done](DialogAnswer a) { guarded([&] { done(a); }); };
    c->backend->message_dialog(dialog, std::move(cb));
  });
}

const std::vector<std::string>& AppHandle::args() const {
  static const std::vector<std::string> none;
  return core_ ? core_->args : none;
}

const std::string& AppHandle::cwd() const {
  static const std::string none;
  return core_ ? core_->cwd : none;
}

std::expected<std::filesystem::path, Error> AppHandle::app_data_dir() const {
  return data_dir_for(config().identifier);
}

void AppHandle::exit(int code) const {
  if (!core_) return;
  auto c = core_;
  (void)c->post([c, code] { c->request_exit(code); });
}

void AppHandle::restart() const {
  if (!core_) return;
  auto c = core_;
  (void)c->post([c] {
    // Set before the request, because request_exit clears it again when a handler prevents the
    // exit; App::run copies what remains into its result.
    c->restart = true;
    c->request_exit(0);
  });
}

void AppHandle::restart_into(std::string executable) const {
  if (!core_) return;
  auto c = core_;
  (void)c->post([c, executable = std::move(executable)] {
    // Stored for run_and_exit, which starts this path in place of the running binary.
    c->restart_executable = executable;
    c->restart = true;
    c->request_exit(0);
  });
}

void AppHandle::request_quit() const {
  if (!core_) return;
  auto c = core_;
  (void)c->post([c] { c->request_quit(); });
}

// ---- build and run ----------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() {
  // Covers an App that was built but never run. After a move core_ is null and there is nothing to
  // do; after run the teardown has already taken place.
  if (core_ && !core_->ended()) core_->teardown();
}

AppHandle App::handle() const { return AppHandle(core_); }

std::expected<App, Error> build(Builder builder, Context context, std::shared_ptr<Backend> backend) {
  if (!backend) return std::unexpected(Error{"no backend"});
  auto core = std::make_shared<AppCore>();
  core->config = std::move(context.config);
  core->package = std::move(context.package);
  core->default_window_icon = std::move(context.default_window_icon);
  core->authority = std::move(context.authority);
  core->assets = std::move(context.assets);
  core->backend = std::move(backend);
  // The thread that calls build becomes the main thread, and every later is_main check compares
  // with it. App::run therefore belongs on the same thread.
  core->main_thread = std::this_thread::get_id();
  core->args = builder.args ? std::move(*builder.args) : process_args();
  if (builder.cwd) {
    core->cwd = *builder.cwd;
  } else {
    std::error_code ec;
    core->cwd = std::filesystem::current_path(ec).string();
  }
  // Every failure from here on goes through teardown, which closes the backend and drops handlers
  // that may hold handles of this application. Returning the error alone would leave such cycles
  // alive.
  auto fail = [&](Error e) -> std::expected<App, Error> {
    core->teardown();
    return std::unexpected(std::move(e));
  };

  // The application-data directory holds tokens and recordings: one left open to
  // others (by an older version, or a tool) is made private before anything uses it.
  if (auto data = data_dir_for(core->config.identifier)) (void)base::narrow_to_private(*data);

  // 1. Event loop and runtime, on this thread.
  StartOptions start;
  start.identifier = core->config.identifier;
  start.web_languages = std::move(builder.web_languages);
  std::expected<void, Error> init = std::unexpected(Error{"backend failed"});
  try {
    // The core itself is handed over as the receiver of the backend's callbacks.
    init = core->backend->init(*core, start);
  } catch (...) {
  }
  if (!init) return fail(Error{"cannot create the event loop: " + init.error().message});
  auto rt = Runtime::create();
  if (!rt) return fail(rt.error());
  core->runtime = std::move(*rt);

  // 2. The shell's own facilities.
  core->plugins.push_back(detail::event_facility());
  for (auto& p : builder.plugins) {
    // Compares with the shell's own facility as well as the earlier plugins, so a name can be
    // taken once. Names also select the configuration section, which must be unambiguous.
    for (const auto& q : core->plugins) {
      if (q.name == p.name) return fail(Error{"plugin \"" + p.name + "\" is registered twice"});
    }
    core->plugins.push_back(std::move(p));
  }
  core->menu_handlers = std::move(builder.menu_event_handlers);
  core->window_handlers = std::move(builder.window_event_handlers);
  // Only stored here; App::run calls it once the loop has started.
  core->setup = std::move(builder.setup);

  AppHandle h = core->handle();
  // 3. The application menu, before any plugin is set up.
  if (builder.menu) {
    std::expected<Menu, Error> m = std::unexpected(Error{"the menu builder failed"});
    try {
      m = builder.menu(h);
    } catch (const std::exception& e) {
      m = std::unexpected(Error{std::string("the menu builder failed: ") + e.what()});
    } catch (...) {
    }
    if (!m) return fail(Error{"the menu could not be built: " + m.error().message});
    // set_menu also validates, so a menu with a structural error stops the build here.
    if (auto s = h.set_menu(std::move(*m)); !s) {
      return fail(Error{"the menu could not be installed: " + s.error().message});
    }
  }

  // 4. The plugins' setup hooks, in registration order.
  for (std::size_t i = 1; i < core->plugins.size(); ++i) {
    auto& p = core->plugins[i];
    if (!p.setup) continue;
    // A plugin without a section in the configuration gets a JSON null, not an empty object.
    base::json cfg = nullptr;
    if (core->config.plugins.is_object() && core->config.plugins.contains(p.name)) cfg = core->config.plugins[p.name];
    std::expected<void, Error> r = std::unexpected(Error{"setup failed"});
    try {
      r = p.setup(h, cfg);
    } catch (const std::exception& e) {
      r = std::unexpected(Error{e.what()});
    } catch (...) {
    }
    // The first failure ends the build; plugins after it are not set up.
    if (!r) return fail(Error{"plugin \"" + p.name + "\" failed to set up: " + r.error().message});
  }
  return App(core);
}

RunResult App::run(RunEventHandler handler) {
  // An App that was moved from has no core and reports a fatal exit without a restart.
  if (!core_) return {kFatalExitCode, false};
  auto core = core_;
  core->run_handler = std::move(handler);
  bool setup_failed = false;
  auto term = detail::TermSignal::start(core);
  try {
    core->backend->run([core, &setup_failed] {
      // Set before the setup routine, so an exit asked for during setup goes through the
      // ExitRequested handlers like any other.
      core->running = true;
      if (core->setup) {
        AppHandle h = core->handle();
        std::expected<void, Error> r = std::unexpected(Error{"setup failed"});
        try {
          r = core->setup(h);
        } catch (const std::exception& e) {
          r = std::unexpected(Error{e.what()});
        } catch (...) {
        }
        if (!r) {
          std::fprintf(stderr, "Failed to setup app: %s\n", r.error().message.c_str());
          std::fflush(stderr);
          setup_failed = true;
          core->exit_code = kFatalExitCode;
          // Cleared before quitting, so that a further exit request asks no handlers and keeps the
          // fatal code. Neither Ready nor Exit is sent after a failed setup.
          core->running = false;
          core->backend->quit();
          return;
        }
      }
      core->dispatch_run_event(RunEvent{Ready{}});
    });
  } catch (...) {
  }
  {
    std::lock_guard lk(core->post_mu);
    // Marked before Exit is sent: handlers of that event can still read state, but their posts and
    // new windows are refused.
    core->loop_ended = true;
  }
  term.reset();
  if (!setup_failed) core->dispatch_run_event(RunEvent{Exit{}});
  core->running = false;
  core->teardown();
  // Without a stored code, as when the loop ends by itself, the result is 0.
  return RunResult{core->exit_code.value_or(0), core->restart.load(), core->restart_executable};
}

void run_and_exit(App app, RunEventHandler handler) {
  RunResult r = app.run(std::move(handler));
  // Neither execv nor _Exit writes out stdio buffers, so pending output would be lost without
  // this.
  std::fflush(nullptr);
  if (r.restart) {
    std::vector<std::string> args = process_args();
    std::vector<char*> argv;
    // argv points into the strings of args, which therefore must stay unchanged until execv. The
    // list ends with a null pointer, as execv requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On Linux, /proc/self/exe names the running binary, whatever the working directory or
    // argv[0].
    const std::string program = r.restart_executable.empty() ? "/proc/self/exe" : r.restart_executable;
    // execv returns only if it failed; the process then ends below with the normal code.
    if (!args.empty()) ::execv(program.c_str(), argv.data());
  }
  // Ends the process without running static destructors or atexit handlers.
  std::_Exit(r.code);
}

}  // namespace shell
