// The headless backend: windows and web views without a display, driven by tests.
//
// The event loop is a queue run by App::run on the main thread. Every driver call below
// may be made from any thread: it is carried out on the main thread (at once when the
// caller is the main thread, otherwise posted, and the call waits for it), so tests
// await conditions instead of sleeping. While a modal alert is open, the main thread
// runs the alert's loop and driver calls are still carried out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"

namespace shell::headless {

namespace detail {
struct State;
}

// What a test can see of a headless window.
struct WindowState {
  std::string label;
  std::string title;
  std::string url;
  std::optional<std::string> user_agent;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  bool centered = false;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool destroyed = false;
  std::vector<std::string> main_world_scripts;
  std::string relay_script;
  bool header_bar = false;
  std::optional<Capsule> capsule;  // the last one set
  std::optional<Popover> popover;  // while shown: its content
  std::size_t popovers_opened = 0;
  // Requests in the order they reached the window: "show", "hide", "unminimize",
  // "minimize", "focus", "title <text>", "navigate <url>", "destroy". A navigate request
  // only sets the URL: no policy decision and no load events follow by themselves (tests
  // send those with navigation_action, start_load and finish_load).
  std::vector<std::string> requests;
};

struct EvaluatedScript {
  std::string script;
  bool wants_result = false;
  bool answered = false;
};

struct PendingDialog {
  MessageDialog dialog;
  std::uint64_t id = 0;
};

class Backend final : public shell::Backend {
 public:
  Backend();
  ~Backend() override;

  // ---- shell::Backend
  std::expected<void, Error> init(AppSink& sink, const StartOptions& options) override;
  bool post(std::function<void()> fn) override;
  void run(std::function<void()> on_ready) override;
  void quit() override;
  void close() override;
  std::expected<std::unique_ptr<NativeWindow>, Error> create_window(const NativeWindowOptions& options,
                                                                    WebViewSink& sink) override;
  std::expected<void, Error> set_menu(const Menu& menu) override;
  std::expected<void, Error> show_application() override;
  std::expected<void, Error> hide_application() override;
  void message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) override;
  int run_alert(const Alert& alert) override;

  std::expected<void, Error> set_status_item(const StatusItem& item) override;
  std::expected<void, Error> remove_status_item(const std::string& id) override;
  bool has_status_item(const std::string& id) override;
  void show_about(const AboutInfo& info) override;

  // ---- fault switches (set before the build)
  void fail_status_item(bool on);   // set_status_item() fails
  // A new image cannot be written: a new item fails; an existing one keeps the image it
  // shows, takes the rest and the call fails (as the GTK backend's does).
  void fail_status_icon(bool on);
  void fail_init(bool on);          // init() fails
  void fail_set_menu(bool on);      // set_menu() fails
  void fail_create_window(bool on); // create_window() fails

  // ---- loop control
  // Runs what is queued now, on the calling thread, when no loop runs (single-threaded
  // tests that build on their own thread and never call run()). Returns the count run.
  std::size_t run_pending();
  // Waits until the loop has started (on_ready has been called) or ended.
  bool wait_until_running(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // ---- windows
  std::optional<WindowState> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;  // existing windows, creation order

  // ---- pages: as the engine would report them
  // Sets the page's URL without any event (a same-document navigation).
  void set_url(const std::string& label, const std::string& url);
  // A load: Started with the URL, then (finish_load) Finished. start_load also ends the
  // page's listening (a new document).
  void start_load(const std::string& label, const std::string& url);
  void finish_load(const std::string& label);
  void fail_load(const std::string& label, const LoadFailure& failure);
  PolicyDecision navigation_action(const std::string& label, const NavigationAction& action);
  PolicyDecision navigation_response(const std::string& label, const NavigationResponse& response);
  NewWindowResponse request_new_window(const std::string& label, const std::string& url,
                                       const WindowFeatures& features = {});
  bool download(const std::string& label, DownloadEvent& ev);

  // A page call from a frame, exactly as the relay would post it; the future gets the
  // reply (it may arrive later, from a command task).
  std::future<bridge::Reply> page_call(const std::string& label, const std::string& cmd,
                                       const base::json& args, const std::string& frame_url,
                                       bool top_frame = true);
  // A raw relay message text.
  std::future<std::string> page_message(const std::string& label, const std::string& message);

  // Scripts evaluated in the page's main world, in order.
  std::vector<EvaluatedScript> scripts(const std::string& label) const;
  // Waits until at least `count` scripts have been evaluated in the window.
  bool wait_for_scripts(const std::string& label, std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Answers a script evaluated with a result callback (by its index in scripts()).
  bool answer_script(const std::string& label, std::size_t index, std::expected<base::json, Error> result);
  // The events dispatched to the page: parsed from its dispatch scripts.
  struct PageEvent {
    std::string event;
    std::vector<std::uint64_t> ids;
    base::json payload;
  };
  std::vector<PageEvent> page_events(const std::string& label) const;

  // ---- window, menu and run events
  // The close button; true when the window was destroyed.
  bool close_button(const std::string& label);
  // The window gains or loses the keyboard focus; gaining it takes the focus flag from
  // every other window (without a notice to them).
  void set_focus(const std::string& label, bool focused);
  // The user is about to open a menu of the menu bar: the menu-will-open handlers run.
  void open_menu();
  void activate_menu(const std::string& id);
  void activate_standard(StandardItem item);
  void request_quit();
  void reopen(bool has_visible_windows);
  // A request of the asset scheme.
  AssetResponse fetch_asset(const std::string& url);

  // ---- desktop pieces
  // A status item as last set (none when absent), and how often each was set.
  std::optional<StatusItem> status_item(const std::string& id) const;
  std::size_t status_item_sets() const;
  // A click on a popover element with that action (a checkbox: its new state).
  void click_popover(const std::string& action, bool checked = false);
  // A click outside a transient popover: it closes.
  void dismiss_popover(const std::string& label);
  // One of the application's windows got the focus while none had it.
  void become_active();
  std::vector<AboutInfo> abouts() const;

  // ---- menus and dialogs
  std::optional<Menu> menu() const;  // the installed application menu, hidden flags included
  std::size_t menus_installed() const;
  std::vector<PendingDialog> dialogs() const;  // message dialogs not answered yet
  bool wait_for_dialog(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool answer_dialog(std::uint64_t id, DialogAnswer answer);
  // The open modal alert, if one is open.
  std::optional<Alert> alert() const;
  bool wait_for_alert(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool answer_alert(int response);
  std::size_t application_shows() const;
  std::size_t application_hides() const;

 private:
  // Carries `fn` out on the main thread and waits (inline on the main thread).
  void on_main(const std::function<void()>& fn) const;
  // Likewise with the application's sink; nothing happens while none is attached.
  void to_app(const std::function<void(AppSink&)>& fn) const;
  // Likewise with the live sink of the window `label`; nothing happens without one.
  void to_window(const std::string& label, const std::function<void(WebViewSink&)>& fn) const;
  std::shared_ptr<detail::State> st_;
};

std::shared_ptr<Backend> make_backend();

// Runs an application on a thread of its own that becomes its main thread: builds it
// with `make` (called on that thread), runs it, and keeps the result. The destructor asks
// the application to exit and joins the thread.
class AppThread {
 public:
  AppThread(std::function<Builder()> make, Context context, RunEventHandler handler = nullptr,
            std::shared_ptr<Backend> backend = make_backend());
  ~AppThread();
  AppThread(const AppThread&) = delete;
  AppThread& operator=(const AppThread&) = delete;

  // The build's outcome (waits for it).
  const std::expected<void, Error>& built();
  AppHandle handle();
  Backend& backend() { return *backend_; }
  // Waits for run() to return.
  RunResult wait_for_exit();
  std::optional<RunResult> wait_for_exit_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<Backend> backend_;
  std::promise<std::expected<void, Error>> built_p_;
  std::shared_future<std::expected<void, Error>> built_f_;
  std::optional<std::expected<void, Error>> built_;
  std::promise<AppHandle> handle_p_;
  std::shared_future<AppHandle> handle_f_;
  std::promise<RunResult> result_p_;
  std::shared_future<RunResult> result_f_;
  std::thread thread_;
};

}  // namespace shell::headless
