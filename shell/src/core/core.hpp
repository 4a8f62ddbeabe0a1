// The core's private parts: the application record behind every handle, and the
// window record behind every window handle.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeindex>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace shell::detail {

// Runs `f`, swallowing anything it throws: the core calls the application's handlers
// and the backend through it, so that no exception crosses into the event loop.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

struct AppCore;

struct WindowRecord final : WebViewSink, std::enable_shared_from_this<WindowRecord> {
  std::weak_ptr<AppCore> core;
  std::string label;
  WindowOptions options;
  std::unique_ptr<NativeWindow> native;  // null once destroyed
  std::shared_ptr<NavigationDelegate> delegate;
  // The page's listening: event name -> handler ids. Main thread only.
  std::map<std::string, std::set<std::uint64_t>> subscriptions;

  Window handle() const;
  // The record behind a handle (null when the window is gone).
  static std::shared_ptr<WindowRecord> of(const Window& w);

  PolicyDecision navigation_action(const NavigationAction& action) override;
  PolicyDecision navigation_response(const NavigationResponse& response) override;
  void load_failed(const LoadFailure& failure) override;
  void page_load(PageLoadEvent event, const std::string& url) override;
  bool download(DownloadEvent& ev) override;
  NewWindowResponse new_window(const std::string& url, const WindowFeatures& features) override;
  bool close_requested() override;
  void focus_changed(bool focused) override;
  void resized(Size size) override;
  void moved(double x, double y) override;
  void page_message(std::string_view message, std::function<void(std::string reply)> reply) override;
};

struct AppCore final : AppSink, std::enable_shared_from_this<AppCore> {
  Config config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;
  std::shared_ptr<acl::Authority> authority;
  AssetResolver assets;

  std::shared_ptr<Backend> backend;
  std::shared_ptr<Runtime> runtime;
  std::thread::id main_thread;

  std::mutex post_mu;
  bool loop_ended = false;

  std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<void>> states;

  mutable std::mutex windows_mu;
  std::vector<std::shared_ptr<WindowRecord>> windows;

  mutable std::mutex menu_mu;
  std::optional<Menu> menu;
  std::vector<std::function<void()>> menu_open_handlers;  // under menu_mu
  std::vector<std::function<void(const std::string&, bool)>> popover_handlers;  // under menu_mu
  std::vector<std::function<void()>> active_handlers;                            // under menu_mu

  std::vector<Plugin> plugins;  // the shell's facilities first, then the builder's
  std::vector<MenuEventHandler> menu_handlers;
  std::vector<WindowEventHandler> window_handlers;
  SetupRoutine setup;
  RunEventHandler run_handler;
  std::function<TerminateReply(QuitSource)> terminate_guard;  // main thread
  std::set<std::string> status_items;  // the ids shown, main thread

  std::mutex listen_mu;
  ListenerId next_listener = 1;
  std::map<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> listeners;

  // main thread
  bool running = false;
  std::optional<int> exit_code;
  std::atomic<bool> restart{false};
  std::string restart_executable;  // main thread

  std::vector<std::string> args;
  std::string cwd;

  bool is_main() const { return std::this_thread::get_id() == main_thread; }
  bool ended() {
    std::lock_guard lk(post_mu);
    return loop_ended;
  }
  AppHandle handle() { return AppHandle(shared_from_this()); }
  std::shared_ptr<WindowRecord> find_window(std::string_view label) const;

  std::expected<void, Error> post(std::function<void()> fn);
  void request_exit(std::optional<int> code);  // main thread
  void request_quit(QuitSource source = QuitSource::User);  // main thread
  void dispatch_run_event(const RunEvent& ev);  // main thread
  void dispatch_window_event(WindowRecord& rec, const WindowEvent& ev);
  void destroy_window(const std::shared_ptr<WindowRecord>& rec);  // main thread
  void deliver_event(const std::string& event, const std::string& payload_text, const base::json& payload,
                     std::optional<std::string> only_window);  // main thread
  void teardown();  // after the loop (or a failed build)

  // AppSink
  void menu_item(std::string_view id) override;
  void menu_will_open() override;
  void standard_item(StandardItem item) override;
  void standard_item_now(StandardItem item);
  void quit_requested() override;
  void reopen(bool has_visible_windows) override;
  void became_active() override;
  void popover_action(std::string_view action, bool checked) override;
  AssetResponse asset(std::string_view url) override;
};

// SIGTERM while an application's loop runs: a quit request of QuitSource::Signal posted to
// that application. One application of the process holds it at a time; start() answers
// none for the others. Its thread ("tamo-sigterm") ends, and the previous disposition of
// the signal comes back, when the value goes.
class TermSignal {
 public:
  static std::unique_ptr<TermSignal> start(std::weak_ptr<AppCore> core);
  ~TermSignal();
  TermSignal(const TermSignal&) = delete;
  TermSignal& operator=(const TermSignal&) = delete;

 private:
  TermSignal() = default;
  std::thread thread_;
  int stop_[2] = {-1, -1};
};

// The shell's own event facility (plugin "event").
Plugin event_facility();

// Handles one relay message of a window (main thread).
void handle_page_message(AppCore& core, WindowRecord& rec, std::string_view message,
                         std::function<void(std::string)> reply);

// The shell's own delegate: applies the window's handlers.
std::shared_ptr<NavigationDelegate> shell_delegate(std::weak_ptr<WindowRecord> rec);

}  // namespace shell::detail
