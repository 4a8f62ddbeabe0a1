/*
 * Implements the shell backend in memory, so that an application runs with no real windows, menus
 * or dialogs, while a driver plays the user and the page. State holds the records under one mutex;
 * changes that something may wait for also signal its condition variable. Application calls change
 * the records or add to them, and driver calls read them or raise events on the application's
 * sinks. Those events go through on_main, which runs them on the thread that called init, and the
 * sinks are called with the mutex free. AppThread builds and runs an application on its own thread
 * and reports progress through futures.
 */
#include "shell/headless.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace shell::headless {

namespace {

// Stops an exception from a callback at this point, so that a throwing job can't end the loop that
// runs it. An empty std::function counts too: calling it throws bad_function_call, which is
// dropped here.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// page_events recognises an event by this exact text and strips it by length, so it has to match
// what the application evaluates, character for character. A mismatch raises no error; the events
// are just not listed.
constexpr std::string_view kDispatchPrefix = "window.__TAMO__&&window.__TAMO__.__dispatch(";

}  // namespace

namespace detail {

// One eval() call. The entry stays in its window's list after it is answered or the window is
// destroyed, so an index given to answer_script keeps its meaning.
struct Script {
  EvaluatedScript info;
  std::function<void(std::expected<base::json, Error>)> on_result;
};

// Shared by the State list and the Native handle. Records are not taken out of the list, so the
// state and scripts of a destroyed window can still be read.
struct HWindow {
  WindowState state;
  WebViewSink* sink = nullptr;  // null once destroyed
  std::vector<Script> scripts;
};

struct Dialog {
  MessageDialog dialog;
  std::function<void(DialogAnswer)> done;
};

// All fields are guarded by mu, which is not recursive: code that holds it must not call a Backend
// or Native method that locks it again.
struct State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Jobs for the main thread, oldest first. They are taken by run(), by run_alert() while an alert
  // is up, or by run_pending() when no loop runs.
  std::deque<std::function<void()>> queue;
  bool initialized = false;
  bool running = false;  // run() is inside its loop
  bool ready = false;    // on_ready has been called
  // Set by quit() and close() and not cleared again, so a quit that comes before run() keeps its
  // loop from taking a single job.
  bool quit = false;
  bool closed = false;
  std::thread::id main_thread;
  AppSink* sink = nullptr;

  bool fail_init = false;
  bool fail_menu = false;
  bool fail_window = false;

  std::optional<Menu> menu;
  std::size_t menus_installed = 0;
  std::vector<std::shared_ptr<HWindow>> windows;
  std::map<std::uint64_t, Dialog> dialogs;
  // Ids start at 1 and are not reused, so a late answer to an old dialog can't hit a newer one.
  std::uint64_t next_dialog = 1;
  std::optional<Alert> alert;
  std::optional<int> alert_answer;
  std::size_t app_shows = 0;
  std::size_t app_hides = 0;
  std::map<std::string, StatusItem> status_items;
  std::size_t status_item_sets = 0;
  bool fail_status_item = false;
  bool fail_status_icon = false;
  std::vector<AboutInfo> abouts;

  // The caller must hold mu. Searches from the newest window back, because a label can be used
  // again once its window is destroyed; destroyed ones are skipped.
  std::shared_ptr<HWindow> find(const std::string& label) const {
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      if ((*it)->state.label == label && !(*it)->state.destroyed) return *it;
    }
    return nullptr;
  }
  // Until init() has recorded a thread, any thread counts as the main one, so driver calls then
  // run inline and don't wait for a loop. The caller must hold mu.
  bool on_main_thread() const { return !initialized || std::this_thread::get_id() == main_thread; }
};

// The handle the application works through. A window counts as live until destroy() is called;
// from then on the methods that can return an error answer "destroyed".
class Native final : public NativeWindow {
 public:
  Native(std::shared_ptr<State> st, std::shared_ptr<HWindow> w) : st_(std::move(st)), w_(std::move(w)) {}

  std::expected<void, Error> show() override { return set("show", [](WindowState& s) { s.visible = true; }); }
  std::expected<void, Error> hide() override {
    return set("hide", [](WindowState& s) {
      s.visible = false;
      s.focused = false;
    });
  }
  std::expected<void, Error> minimize() override { return set("minimize", [](WindowState& s) { s.minimized = true; }); }
  std::expected<void, Error> unminimize() override {
    return set("unminimize", [](WindowState& s) { s.minimized = false; });
  }
  std::expected<void, Error> focus() override {
    std::lock_guard lk(st_->mu);
    if (w_->state.destroyed) return std::unexpected(Error{"destroyed"});
    // Focus is exclusive across windows, so the flag is cleared everywhere before it is set here.
    // No focus_changed is raised on this path; Backend::set_focus is the one that tells the sink.
    for (auto& o : st_->windows) o->state.focused = false;
    w_->state.focused = true;
    w_->state.requests.push_back("focus");
    st_->cv.notify_all();
    return {};
  }
  std::expected<void, Error> set_title(const std::string& title) override {
    return set("title " + title, [&](WindowState& s) { s.title = title; });
  }
  std::expected<std::string, Error> url() override {
    std::lock_guard lk(st_->mu);
    if (w_->state.destroyed) return std::unexpected(Error{"destroyed"});
    return w_->state.url;
  }
  bool is_visible() override {
    std::lock_guard lk(st_->mu);
    return w_->state.visible;
  }
  bool is_minimized() override {
    std::lock_guard lk(st_->mu);
    return w_->state.minimized;
  }
  bool is_focused() override {
    std::lock_guard lk(st_->mu);
    return w_->state.focused && !w_->state.destroyed;
  }
  std::expected<void, Error> eval(const std::string& script,
                                  std::function<void(std::expected<base::json, Error>)> on_result) override {
    std::lock_guard lk(st_->mu);
    if (w_->state.destroyed) return std::unexpected(Error{"destroyed"});
    Script s;
    s.info.script = script;
    s.info.wants_result = static_cast<bool>(on_result);
    s.on_result = std::move(on_result);
    w_->scripts.push_back(std::move(s));
    st_->cv.notify_all();
    return {};
  }
  std::expected<void, Error> navigate(const std::string& url) override {
    return set("navigate " + url, [&](WindowState& s) { s.url = url; });
  }
  std::expected<void, Error> set_capsule(const Capsule& capsule) override {
    std::lock_guard lk(st_->mu);
    if (w_->state.destroyed) return std::unexpected(Error{"destroyed"});
    if (!w_->state.header_bar) return std::unexpected(Error{"this window has no header bar"});
    w_->state.capsule = capsule;
    st_->cv.notify_all();
    return {};
  }
  std::expected<void, Error> show_popover(const Popover& popover) override {
    std::lock_guard lk(st_->mu);
    if (w_->state.destroyed) return std::unexpected(Error{"destroyed"});
    if (!w_->state.header_bar || !w_->state.capsule || !w_->state.capsule->visible) {
      return std::unexpected(Error{"no capsule to show the popover at"});
    }
    // Counts openings, not updates: two calls in a row give 1, while show, close, show gives 2.
    if (!w_->state.popover) ++w_->state.popovers_opened;
    w_->state.popover = popover;
    st_->cv.notify_all();
    return {};
  }
  void close_popover() override {
    std::lock_guard lk(st_->mu);
    w_->state.popover.reset();
    st_->cv.notify_all();
  }
  bool popover_shown() override {
    std::lock_guard lk(st_->mu);
    return w_->state.popover.has_value();
  }
  void destroy() override {
    // A gone window answers no script: the callbacks still waiting are released (outside
    // the lock), as they may hold handles of the application.
    std::vector<std::function<void(std::expected<base::json, Error>)>> unanswered;
    // The lock is taken after unanswered is declared, so it is released first on the way out, and
    // the callbacks are destroyed with the mutex free. Swapping the two declarations would run
    // their destructors under the lock.
    std::lock_guard lk(st_->mu);
    w_->state.destroyed = true;
    w_->state.visible = false;
    w_->state.focused = false;
    w_->state.requests.push_back("destroy");
    w_->sink = nullptr;
    for (auto& s : w_->scripts) {
      if (s.on_result) unanswered.push_back(std::move(s.on_result));
      s.on_result = nullptr;
    }
    st_->cv.notify_all();
  }

 private:
  // Common path for simple changes: check, change, log, wake. A request is logged only if it was
  // accepted, so set_title("Hi") adds "title Hi" on a live window and nothing on a destroyed one.
  template <class F>
  std::expected<void, Error> set(std::string request, F&& f) {
    std::lock_guard lk(st_->mu);
    if (w_->state.destroyed) return std::unexpected(Error{"destroyed"});
    f(w_->state);
    w_->state.requests.push_back(std::move(request));
    st_->cv.notify_all();
    return {};
  }
  std::shared_ptr<State> st_;
  std::shared_ptr<HWindow> w_;
};

}  // namespace detail

using detail::State;

Backend::Backend() : st_(std::make_shared<State>()) {}
Backend::~Backend() = default;

std::shared_ptr<Backend> make_backend() { return std::make_shared<Backend>(); }

// ---- shell::Backend -------------------------------------------------------------------------

std::expected<void, Error> Backend::init(AppSink& sink, const StartOptions&) {
  std::lock_guard lk(st_->mu);
  if (st_->fail_init) return std::unexpected(Error{"the headless loop was told to fail"});
  st_->initialized = true;
  // The calling thread becomes the main thread, so init() and run() belong on the same one. From
  // here on, driver calls from other threads are queued and wait.
  st_->main_thread = std::this_thread::get_id();
  // Only the address is kept, so the sink has to outlive the event calls made through to_app.
  st_->sink = &sink;
  return {};
}

// Returns false only after close(). After a mere quit() the job is still accepted, but run() won't
// take it.
bool Backend::post(std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return false;
  st_->queue.push_back(std::move(fn));
  st_->cv.notify_all();
  return true;
}

void Backend::run(std::function<void()> on_ready) {
  {
    std::lock_guard lk(st_->mu);
    st_->running = true;
  }
  // Called without the lock, since on_ready may post work or create windows. Jobs it posts wait in
  // the queue until the loop below starts, and ready is set only after it returns.
  guarded(on_ready);
  std::unique_lock lk(st_->mu);
  st_->ready = true;
  st_->cv.notify_all();
  while (!st_->quit) {
    st_->cv.wait(lk, [&] { return st_->quit || !st_->queue.empty(); });
    // Quitting beats waiting work: if the first of three jobs calls quit(), the other two are not
    // run and stay in the queue.
    if (st_->quit) break;
    auto fn = std::move(st_->queue.front());
    st_->queue.pop_front();
    lk.unlock();
    guarded(fn);
    // Destroys the job's captures before the mutex is taken again, as their destructors may call
    // back into the backend.
    fn = nullptr;
    lk.lock();
  }
  st_->running = false;
  st_->cv.notify_all();
}

void Backend::quit() {
  std::lock_guard lk(st_->mu);
  st_->quit = true;
  st_->cv.notify_all();
}

// Final, unlike quit(): later posts are refused, queued jobs are dropped without running, open
// dialogs vanish without an answer, and an alert that is up ends.
void Backend::close() {
  std::deque<std::function<void()>> dropped;
  std::map<std::uint64_t, detail::Dialog> dialogs;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->quit = true;
    // Swapped into locals that outlive the inner scope, so the dropped jobs and dialog callbacks
    // are destroyed after the mutex is released.
    dropped.swap(st_->queue);
    dialogs.swap(st_->dialogs);
    st_->cv.notify_all();
  }
}

std::expected<std::unique_ptr<NativeWindow>, Error> Backend::create_window(const NativeWindowOptions& o,
                                                                           WebViewSink& sink) {
  std::lock_guard lk(st_->mu);
  if (st_->fail_window) return std::unexpected(Error{"the headless window was told to fail"});
  auto w = std::make_shared<detail::HWindow>();
  // Kept by address and cleared in destroy(), so the sink has to stay alive until then.
  w->sink = &sink;
  w->state.label = o.label;
  w->state.title = o.title;
  w->state.url = o.url;
  w->state.user_agent = o.user_agent;
  w->state.inner_size = o.inner_size;
  w->state.min_inner_size = o.min_inner_size;
  w->state.centered = o.center;
  w->state.visible = o.visible;
  w->state.main_world_scripts = o.main_world_scripts;
  w->state.relay_script = o.relay_script;
  w->state.header_bar = o.header_bar;
  st_->windows.push_back(w);
  st_->cv.notify_all();
  return std::make_unique<detail::Native>(st_, w);
}

std::expected<void, Error> Backend::set_menu(const Menu& m) {
  std::lock_guard lk(st_->mu);
  if (st_->fail_menu) return std::unexpected(Error{"the headless menu was told to fail"});
  st_->menu = m;
  ++st_->menus_installed;
  return {};
}

std::expected<void, Error> Backend::show_application() {
  std::lock_guard lk(st_->mu);
  ++st_->app_shows;
  return {};
}

std::expected<void, Error> Backend::hide_application() {
  std::lock_guard lk(st_->mu);
  ++st_->app_hides;
  return {};
}

// Returns at once. The callback is held until answer_dialog runs it on the main thread, or is
// dropped uncalled by close().
void Backend::message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) {
  std::lock_guard lk(st_->mu);
  st_->dialogs.emplace(st_->next_dialog++, detail::Dialog{dialog, std::move(done)});
  st_->cv.notify_all();
}

// Blocks the calling thread until answer_alert or close(), running queued jobs in between. The
// quit flag is not looked at here: a quit() during an alert takes effect once the alert is over
// and run() gets control back.
int Backend::run_alert(const Alert& alert) {
  std::unique_lock lk(st_->mu);
  st_->alert = alert;
  st_->alert_answer.reset();
  st_->cv.notify_all();
  // The alert's own loop: the main thread keeps carrying out posted work meanwhile.
  while (!st_->alert_answer && !st_->closed) {
    st_->cv.wait(lk, [&] { return st_->alert_answer || st_->closed || !st_->queue.empty(); });
    // An answer wins over queued jobs; those left are taken by the outer loop later.
    if (st_->alert_answer || st_->closed) break;
    auto fn = std::move(st_->queue.front());
    st_->queue.pop_front();
    lk.unlock();
    guarded(fn);
    fn = nullptr;
    lk.lock();
  }
  // Without an answer, which here means close() ended the wait, the result is kAlertDismissed.
  int answer = st_->alert_answer.value_or(kAlertDismissed);
  st_->alert.reset();
  st_->alert_answer.reset();
  st_->cv.notify_all();
  return answer;
}

// ---- fault switches and loop control ----------------------------------------------------------

void Backend::fail_init(bool on) {
  // The fault switches stay on until called with false; one failure does not use them up.
  std::lock_guard lk(st_->mu);
  st_->fail_init = on;
}
void Backend::fail_set_menu(bool on) {
  std::lock_guard lk(st_->mu);
  st_->fail_menu = on;
}
void Backend::fail_create_window(bool on) {
  std::lock_guard lk(st_->mu);
  st_->fail_window = on;
}
void Backend::fail_status_item(bool on) {
  std::lock_guard lk(st_->mu);
  st_->fail_status_item = on;
}
void Backend::fail_status_icon(bool on) {
  std::lock_guard lk(st_->mu);
  st_->fail_status_icon = on;
}

std::expected<void, Error> Backend::set_status_item(const StatusItem& item) {
  std::lock_guard lk(st_->mu);
  if (st_->fail_status_item) return std::unexpected(Error{"the headless status item was told to fail"});
  const auto it = st_->status_items.find(item.id);
  // The icon fault applies only when the image would change. With the switch on, a new title with
  // the same rgba succeeds, a different rgba on an existing item fails but keeps the other
  // changes, and a new item fails with nothing stored.
  const bool icon_fails = st_->fail_status_icon && (it == st_->status_items.end() || it->second.icon.rgba != item.icon.rgba);
  if (icon_fails && it == st_->status_items.end()) {
    return std::unexpected(Error{"the headless status icon was told to fail"});
  }
  StatusItem kept = item;
  if (icon_fails) kept.icon = it->second.icon;  // an existing item keeps the image it shows
  st_->status_items[item.id] = std::move(kept);
  // Also counts the call whose icon was refused, because the rest of the item was stored.
  ++st_->status_item_sets;
  st_->cv.notify_all();
  if (icon_fails) return std::unexpected(Error{"the headless status icon was told to fail"});
  return {};
}

std::expected<void, Error> Backend::remove_status_item(const std::string& id) {
  std::lock_guard lk(st_->mu);
  if (st_->status_items.erase(id) == 0) return std::unexpected(Error{"no status item " + id});
  st_->cv.notify_all();
  return {};
}

bool Backend::has_status_item(const std::string& id) {
  std::lock_guard lk(st_->mu);
  return st_->status_items.count(id) > 0;
}

void Backend::show_about(const AboutInfo& info) {
  std::lock_guard lk(st_->mu);
  st_->abouts.push_back(info);
}

std::optional<StatusItem> Backend::status_item(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  const auto it = st_->status_items.find(id);
  if (it == st_->status_items.end()) return std::nullopt;
  return it->second;
}

std::size_t Backend::status_item_sets() const {
  std::lock_guard lk(st_->mu);
  return st_->status_item_sets;
}

std::vector<AboutInfo> Backend::abouts() const {
  std::lock_guard lk(st_->mu);
  return st_->abouts;
}

// Reaches the application through the AppSink, not a window's sink, so no label is needed and no
// check is made that a popover is open.
void Backend::click_popover(const std::string& action, bool checked) {
  to_app([&](AppSink& s) { s.popover_action(action, checked); });
}

void Backend::dismiss_popover(const std::string& label) {
  on_main([&] {
    std::lock_guard lk(st_->mu);
    if (auto w = st_->find(label)) w->state.popover.reset();
  });
}

void Backend::become_active() {
  to_app([&](AppSink& s) { s.became_active(); });
}

// Runs the queued jobs on the calling thread and returns how many ran, including those that threw.
// Returns 0 while run() is in its loop, which then owns the queue.
std::size_t Backend::run_pending() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lk(st_->mu);
    if (st_->running) return 0;
    // Takes the batch in one go, so jobs posted by these jobs wait for the next call: with three
    // queued and the first posting another, this returns 3 and leaves one.
    now.swap(st_->queue);
  }
  std::size_t n = 0;
  for (auto& fn : now) {
    guarded(fn);
    ++n;
  }
  return n;
}

// close() also ends the wait, but the result is true only if on_ready has finished. ready is not
// reset, so it stays true after the loop has ended.
bool Backend::wait_until_running(std::chrono::milliseconds timeout) {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->ready || st_->closed; }) && st_->ready;
}

// Runs fn on the main thread and returns when it is done. The caller must not hold mu. On the main
// thread fn runs inline, as waiting there for its own queue would never end; from another thread,
// something has to be taking jobs from the queue.
void Backend::on_main(const std::function<void()>& fn) const {
  bool inline_here;
  {
    std::lock_guard lk(st_->mu);
    inline_here = st_->on_main_thread();
  }
  if (inline_here) {
    guarded(fn);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  {
    std::lock_guard lk(st_->mu);
    // After close() nothing is queued and fn is not run, so callers set a default result before
    // the call.
    if (st_->closed) return;
    st_->queue.push_back([fn, done] {
      // guarded keeps a throwing fn from skipping set_value, which would leave the calling thread
      // waiting.
      guarded(fn);
      done->set_value();
    });
    st_->cv.notify_all();
  }
  try {
    fut.get();
  } catch (...) {
  }
}

// ---- windows and pages -------------------------------------------------------------------------

std::optional<WindowState> Backend::window(const std::string& label) const {
  std::lock_guard lk(st_->mu);
  // Destroyed windows are included, unlike in State::find, so a closed window can still be
  // inspected. If the label was used twice, the newer record is returned.
  for (auto it = st_->windows.rbegin(); it != st_->windows.rend(); ++it) {
    if ((*it)->state.label == label) return (*it)->state;
  }
  return std::nullopt;
}

std::vector<std::string> Backend::window_labels() const {
  std::lock_guard lk(st_->mu);
  std::vector<std::string> out;
  for (auto& w : st_->windows) {
    if (!w->state.destroyed) out.push_back(w->state.label);
  }
  return out;
}

namespace {
// The live sink of a window, read under the lock; called without it.
WebViewSink* sink_of(State& st, const std::string& label) {
  // Callers are already inside on_main. The lock ends with this function, because a sink handler
  // may call Native methods that take it again.
  std::lock_guard lk(st.mu);
  auto w = st.find(label);
  return w ? w->sink : nullptr;
}
}  // namespace

void Backend::to_app(const std::function<void(AppSink&)>& fn) const {
  on_main([&] {
    if (st_->sink) fn(*st_->sink);
  });
}

void Backend::to_window(const std::string& label, const std::function<void(WebViewSink&)>& fn) const {
  // With no live window under the label, fn is not called and there is no error; wrappers that
  // return a value then give their default.
  on_main([&] {
    if (auto* s = sink_of(*st_, label)) fn(*s);
  });
}

void Backend::set_url(const std::string& label, const std::string& url) {
  on_main([&] {
    std::lock_guard lk(st_->mu);
    if (auto w = st_->find(label)) w->state.url = url;
  });
}

// The URL is stored before the event is raised, so a handler that asks the window for its url()
// already gets the new one.
void Backend::start_load(const std::string& label, const std::string& url) {
  on_main([&] {
    {
      std::lock_guard lk(st_->mu);
      if (auto w = st_->find(label)) w->state.url = url;
    }
    if (auto* s = sink_of(*st_, label)) s->page_load(PageLoadEvent::Started, url);
  });
}

void Backend::finish_load(const std::string& label) {
  on_main([&] {
    std::string url;
    {
      std::lock_guard lk(st_->mu);
      // Reports the URL the window has now, not the one start_load was given, so a navigate() or
      // set_url() in between shows up in the Finished event.
      if (auto w = st_->find(label)) url = w->state.url;
    }
    if (auto* s = sink_of(*st_, label)) s->page_load(PageLoadEvent::Finished, url);
  });
}

void Backend::fail_load(const std::string& label, const LoadFailure& failure) {
  to_window(label, [&](WebViewSink& s) { s.load_failed(failure); });
}

PolicyDecision Backend::navigation_action(const std::string& label, const NavigationAction& action) {
  // Cancel stands if the label is unknown, the handler throws or the backend is closed to the
  // calling thread. Writing to a local by reference works because on_main waits for the handler.
  PolicyDecision d = PolicyDecision::Cancel;
  to_window(label, [&](WebViewSink& s) { d = s.navigation_action(action); });
  return d;
}

PolicyDecision Backend::navigation_response(const std::string& label, const NavigationResponse& response) {
  PolicyDecision d = PolicyDecision::Cancel;
  to_window(label, [&](WebViewSink& s) { d = s.navigation_response(response); });
  return d;
}

NewWindowResponse Backend::request_new_window(const std::string& label, const std::string& url,
                                              const WindowFeatures& features) {
  NewWindowResponse r = NewWindowResponse::Deny;
  to_window(label, [&](WebViewSink& s) { r = s.new_window(url, features); });
  return r;
}

bool Backend::download(const std::string& label, DownloadEvent& ev) {
  bool ok = false;
  to_window(label, [&](WebViewSink& s) { ok = s.download(ev); });
  return ok;
}

std::future<std::string> Backend::page_message(const std::string& label, const std::string& message) {
  // Shared, because the reply may come long after this function has returned. If the reply
  // callback is dropped uncalled, the future ends with a broken_promise error.
  auto p = std::make_shared<std::promise<std::string>>();
  auto fut = p->get_future();
  on_main([&] {
    auto* s = sink_of(*st_, label);
    if (!s) {
      p->set_value(bridge::reply_text({false, "no such window"}));
      return;
    }
    s->page_message(message, [p](std::string reply) {
      // A second reply makes set_value throw; the first one stands and the later one is ignored.
      try {
        p->set_value(std::move(reply));
      } catch (...) {
      }
    });
  });
  return fut;
}

std::future<bridge::Reply> Backend::page_call(const std::string& label, const std::string& cmd,
                                              const base::json& args, const std::string& frame_url,
                                              bool top_frame) {
  // The message is sent right away; only reading the reply is deferred, to the thread that calls
  // get(). Until then wait_for on the returned future reports deferred, not ready, so it can't be
  // used to poll.
  auto text = page_message(label, bridge::relay_message(cmd, args, frame_url, top_frame));
  return std::async(std::launch::deferred, [text = std::move(text)]() mutable {
    auto r = bridge::parse_reply(text.get());
    if (!r) return bridge::Reply{false, "invalid reply"};
    return *r;
  });
}

std::vector<EvaluatedScript> Backend::scripts(const std::string& label) const {
  std::lock_guard lk(st_->mu);
  std::vector<EvaluatedScript> out;
  for (auto it = st_->windows.rbegin(); it != st_->windows.rend(); ++it) {
    // Only the newest window with the label is listed, destroyed or not; scripts of earlier
    // windows with that label are not mixed in.
    if ((*it)->state.label != label) continue;
    for (auto& s : (*it)->scripts) out.push_back(s.info);
    break;
  }
  return out;
}

// count is the total since the window was created, not the number of new scripts: with two already
// evaluated, waiting for 2 returns at once and waiting for one more means passing 3.
bool Backend::wait_for_scripts(const std::string& label, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] {
    for (auto it = st_->windows.rbegin(); it != st_->windows.rend(); ++it) {
      if ((*it)->state.label == label) return (*it)->scripts.size() >= count;
    }
    return false;
  });
}

// Returns true once the callback has been handed the result, even if it throws. False means no
// live window, an index out of range, a script that wanted no result, or one already answered.
bool Backend::answer_script(const std::string& label, std::size_t index, std::expected<base::json, Error> result) {
  bool ok = false;
  on_main([&] {
    std::function<void(std::expected<base::json, Error>)> cb;
    {
      std::lock_guard lk(st_->mu);
      auto w = st_->find(label);
      if (!w || index >= w->scripts.size()) return;
      auto& s = w->scripts[index];
      if (!s.on_result || s.info.answered) return;
      s.info.answered = true;
      // Moved out under the lock and called after it is released, so the callback can evaluate
      // further scripts.
      cb = std::move(s.on_result);
    }
    ok = true;
    guarded([&] { cb(std::move(result)); });
  });
  return ok;
}

// Recovers the events sent to a page from its recorded scripts, in the order they were evaluated.
// Scripts that are not dispatch calls, or whose argument is not a JSON object, are skipped.
std::vector<Backend::PageEvent> Backend::page_events(const std::string& label) const {
  std::vector<PageEvent> out;
  for (const auto& s : scripts(label)) {
    std::string_view t = s.script;
    if (t.substr(0, kDispatchPrefix.size()) != kDispatchPrefix || t.empty() || t.back() != ')') continue;
    // Cuts off the prefix and the closing parenthesis, hence the extra 1: a script of prefix +
    // {"event":"x"} + ) leaves {"event":"x"} to parse.
    auto j = base::parse(t.substr(kDispatchPrefix.size(), t.size() - kDispatchPrefix.size() - 1));
    if (!j || !j->is_object()) continue;
    PageEvent e;
    e.event = j->value("event", "");
    for (auto& id : (*j)["ids"]) e.ids.push_back(id.get<std::uint64_t>());
    e.payload = (*j)["payload"];
    out.push_back(std::move(e));
  }
  return out;
}

// ---- window, menu and run events ------------------------------------------------------------------

bool Backend::close_button(const std::string& label) {
  bool closed = false;
  // Only asks the sink and returns its answer; the window goes away when the application calls
  // destroy() on it.
  to_window(label, [&](WebViewSink& s) { closed = s.close_requested(); });
  return closed;
}

void Backend::set_focus(const std::string& label, bool focused) {
  on_main([&] {
    {
      std::lock_guard lk(st_->mu);
      auto w = st_->find(label);
      // One window holds the focus: gaining it takes the flag from the others.
      if (w && focused) {
        for (auto& o : st_->windows) o->state.focused = false;
      }
      if (w) w->state.focused = focused;
    }
    // Called after the flags are updated and the lock is released, so a handler that asks
    // is_focused() gets the new value.
    if (auto* s = sink_of(*st_, label)) s->focus_changed(focused);
  });
}

void Backend::activate_menu(const std::string& id) {
  to_app([&](AppSink& s) { s.menu_item(id); });
}

void Backend::open_menu() {
  to_app([&](AppSink& s) { s.menu_will_open(); });
}

void Backend::activate_standard(StandardItem item) {
  to_app([&](AppSink& s) { s.standard_item(item); });
}

void Backend::request_quit() {
  to_app([&](AppSink& s) { s.quit_requested(); });
}

void Backend::reopen(bool has_visible_windows) {
  to_app([&](AppSink& s) { s.reopen(has_visible_windows); });
}

AssetResponse Backend::fetch_asset(const std::string& url) {
  AssetResponse r;
  // With no sink set, or a handler that throws, the default-constructed response is returned.
  to_app([&](AppSink& s) { r = s.asset(url); });
  return r;
}

// ---- menus and dialogs -------------------------------------------------------------------------------

std::optional<Menu> Backend::menu() const {
  std::lock_guard lk(st_->mu);
  return st_->menu;
}

std::size_t Backend::menus_installed() const {
  std::lock_guard lk(st_->mu);
  return st_->menus_installed;
}

std::vector<PendingDialog> Backend::dialogs() const {
  std::lock_guard lk(st_->mu);
  std::vector<PendingDialog> out;
  // The map is ordered by id, so the oldest open dialog comes first.
  for (auto& [id, d] : st_->dialogs) out.push_back(PendingDialog{d.dialog, id});
  return out;
}

bool Backend::wait_for_dialog(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return !st_->dialogs.empty(); });
}

// The entry is erased before its callback runs, so a second answer to the same id returns false,
// and the callback may open another dialog.
bool Backend::answer_dialog(std::uint64_t id, DialogAnswer answer) {
  bool ok = false;
  on_main([&] {
    std::function<void(DialogAnswer)> done;
    {
      std::lock_guard lk(st_->mu);
      auto it = st_->dialogs.find(id);
      if (it == st_->dialogs.end()) return;
      done = std::move(it->second.done);
      st_->dialogs.erase(it);
    }
    ok = true;
    if (done) guarded([&] { done(answer); });
  });
  return ok;
}

std::optional<Alert> Backend::alert() const {
  std::lock_guard lk(st_->mu);
  return st_->alert;
}

bool Backend::wait_for_alert(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->alert.has_value(); });
}

bool Backend::answer_alert(int response) {
  std::lock_guard lk(st_->mu);
  // Refuses a second answer until run_alert has taken the first, so the first one is not
  // overwritten. No trip through on_main is needed, since this only stores the value and wakes the
  // waiting loop.
  if (!st_->alert || st_->alert_answer) return false;
  st_->alert_answer = response;
  st_->cv.notify_all();
  return true;
}

std::size_t Backend::application_shows() const {
  std::lock_guard lk(st_->mu);
  return st_->app_shows;
}

std::size_t Backend::application_hides() const {
  std::lock_guard lk(st_->mu);
  return st_->app_hides;
}

// ---- AppThread -----------------------------------------------------------------------------------------

AppThread::AppThread(std::function<Builder()> make, Context context, RunEventHandler handler,
                     std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)),
      built_f_(built_p_.get_future().share()),
      handle_f_(handle_p_.get_future().share()),
      result_f_(result_p_.get_future().share()) {
  // The thread uses this object's promises through this, so the object must not go away before the
  // thread ends; the destructor joins it. build() and run() both happen here, which makes this the
  // application's main thread.
  thread_ = std::thread([this, make = std::move(make), context = std::move(context),
                         handler = std::move(handler)]() mutable {
    set_thread_name("tamo-test-main");
    Builder b;
    try {
      b = make();
    } catch (...) {
    }
    auto app = build(std::move(b), std::move(context), backend_);
    if (!app) {
      // A failed build still fulfils all three promises; otherwise handle(), built() or
      // wait_for_exit() would block for good.
      handle_p_.set_value(AppHandle());
      built_p_.set_value(std::unexpected(app.error()));
      result_p_.set_value(RunResult{kFatalExitCode, false});
      return;
    }
    // Set before run() is entered, so other threads can use the handle while the application runs.
    handle_p_.set_value(app->handle());
    built_p_.set_value({});
    result_p_.set_value(app->run(std::move(handler)));
  });
}

AppThread::~AppThread() {
  if (thread_.joinable()) {
    // A zero timeout only polls. If the application is still going, this waits for the build to
    // finish, asks for exit with code 0 and then joins, so destruction takes as long as the
    // shutdown does.
    if (result_f_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      AppHandle h = handle_f_.get();
      if (h.valid()) h.exit(0);
    }
    thread_.join();
  }
}

const std::expected<void, Error>& AppThread::built() {
  // Blocks until the build has succeeded or failed, then keeps a copy in the object so that the
  // returned reference lives as long as it does.
  if (!built_) built_ = built_f_.get();
  return *built_;
}

AppHandle AppThread::handle() { return handle_f_.get(); }

// The future is shared, so the result can be fetched more than once, also after a successful
// wait_for_exit_for.
RunResult AppThread::wait_for_exit() { return result_f_.get(); }

std::optional<RunResult> AppThread::wait_for_exit_for(std::chrono::milliseconds timeout) {
  if (result_f_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return result_f_.get();
}

}  // namespace shell::headless
