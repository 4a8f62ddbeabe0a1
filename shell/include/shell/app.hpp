// The application: the builder with its plugins and handlers, the build and run
// orders, the application handle, run events and the built-in context.
//
// Build order (build()): the backend creates the event loop and the runtime is created
// on the calling thread, which becomes the main thread; the shell's own facilities are
// set up (the event facility); the menu builder is called once and its menu installed;
// then the plugins' setup hooks run in registration order. Any failure stops the build
// there and build() returns it: no later hook runs.
//
// Run order (run()): the event loop runs; when it is ready the setup routine is called
// once, then the run-event handler receives Ready; later run events, menu events and
// window events go to their handlers while the loop turns. While it turns, SIGTERM is a
// quit request of QuitSource::Signal (for the first application running in the process).
// When the loop ends the Exit event is handed over, resources are released (the status
// items still shown are removed), and run() returns the exit code (0 on a normal quit)
// and whether a restart was requested.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/desktop.hpp"
#include "shell/dialog.hpp"
#include "shell/error.hpp"
#include "shell/menu.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

namespace shell {

class Backend;
class App;

// ---- the built-in context -------------------------------------------------------

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release, without "-"
  std::string build;  // build metadata, without "+"
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]" (no leading zeros, non-empty identifiers).
std::expected<SemVer, Error> parse_semver(std::string_view text);
// Semantic-version order (build metadata ignored): <0, 0, >0.
int compare_semver(const SemVer& a, const SemVer& b);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name ("tamo-app")
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the app-data folder and the single-instance socket
  bool global_api = false;  // pages get window.__TAMO__
  base::json plugins = base::json::object();  // plugin settings by plugin name
};

// The one value the build consumes.
struct Context {
  Config config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;
  std::shared_ptr<acl::Authority> authority;  // none: every page call is refused
  AssetResolver assets;                        // none: every asset is "not found"
};

// Runs `routine` on a one-off thread named "tamo-context" with an 8 MiB stack and waits
// for it. Errors: the thread cannot be started ("unable to create thread with 8MiB
// stack: <system error>"), or the routine failed (threw); in that case the thread has
// written its own report to standard error already.
std::expected<Context, Error> create_context(std::function<Context()> routine);

// The shell's fatal start-up end: writes "<message>: <detail>" (or the message alone) and
// a line feed to standard error and ends the process with exit code 101.
[[noreturn]] void fatal_exit(std::string_view message, std::string_view detail = {});
inline constexpr int kFatalExitCode = 101;

// ---- events -----------------------------------------------------------------------

struct MenuEvent {
  std::string id;
};

struct Ready {};
// Asked to exit with a code (none: the user or the system asked). prevent_exit() keeps
// the loop running.
struct ExitRequested {
  std::optional<int> code;
  std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
  void prevent_exit() const { *prevented = true; }
};
// The user asked to reopen the running application.
struct Reopen {
  bool has_visible_windows = false;
};
struct Exit {};

struct RunEvent {
  std::variant<Ready, ExitRequested, Reopen, Exit> kind;
};

// The answer of a terminate guard to a quit request.
enum class TerminateReply : std::uint8_t { Cancel = 0, Now = 1 };
// Where a quit request came from: the user (the standard Quit item and the like; the guard
// may ask them), or the session ending the process (SIGTERM while the loop runs: nobody
// can be asked, and the guard decides alone).
enum class QuitSource : std::uint8_t { User, Signal };

// ---- the application handle ----------------------------------------------------------

using ListenerId = std::uint64_t;

// A cheap handle to the running application; copy it freely and send it to other
// threads. It keeps the application's shared parts alive while it exists.
class AppHandle {
 public:
  AppHandle() = default;
  bool valid() const { return static_cast<bool>(core_); }

  const Config& config() const;
  const PackageInfo& package_info() const;

  // ---- main thread and event loop
  bool is_main_thread() const;
  // On the main thread: runs `fn` at once. Elsewhere: queues it to the event loop.
  // Fails once the event loop has ended (and for a handle without application).
  std::expected<void, Error> run_on_main_thread(std::function<void()> fn) const;
  bool loop_ended() const;

  Runtime& runtime() const;

  // ---- managed state: one value per type, the first registration wins.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  // ---- windows
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Builds a window and its web view. Main thread only.
  std::expected<Window, Error> create_window(WindowOptions options) const;

  // ---- menus, dialogs, application (main thread unless noted)
  std::expected<void, Error> set_menu(Menu menu) const;
  std::optional<Menu> menu() const;  // any thread
  // Calls `fn` on the main thread each time the user is about to open a menu of the menu
  // bar, before it shows (a handler may still change the menu). Any thread; handlers
  // stay for the application's lifetime.
  void on_menu_will_open(std::function<void()> fn) const;
  // The label of the window that has the keyboard focus, if any. Main thread; none
  // elsewhere.
  std::optional<std::string> focused_window() const;
  std::expected<void, Error> show() const;  // undo an application-level hide
  std::expected<void, Error> hide() const;
  // A modal alert; the main thread runs the alert's loop until it is answered. Returns
  // kAlertFirstButton + index, or kAlertDismissed. Main thread only.
  std::expected<int, Error> run_alert(const Alert& alert) const;
  // Installs the answer to quit requests (the standard Quit item, SIGTERM and the like)
  // when none is installed yet; an installed one is never replaced. Main thread. The
  // guard without a parameter answers requests of every source alike.
  bool set_terminate_guard(std::function<TerminateReply(QuitSource)> guard) const;
  bool set_terminate_guard(std::function<TerminateReply()> guard) const;
  bool has_terminate_guard() const;

  // ---- a window's title-bar capsule and its popover (main thread; errors when the window
  // is missing or has no header bar)
  std::expected<void, Error> set_capsule(std::string_view window, const Capsule& capsule) const;
  std::expected<void, Error> show_popover(std::string_view window, const Popover& popover) const;
  void close_popover(std::string_view window) const;
  bool popover_shown(std::string_view window) const;
  // The fitting height of a wrapping label `width` points wide, as the toolkit lays it out.
  double label_height(const std::string& text, bool bold, double size, double width) const;
  // The natural width of a push button with this label, as the toolkit lays it out.
  double button_width(const std::string& text) const;
  // Handlers of popover clicks (action, a checkbox's new state) and of the application
  // becoming active; on the main thread. Any thread; they stay for the application's life.
  void on_popover_action(std::function<void(const std::string& action, bool checked)> fn) const;
  void on_became_active(std::function<void()> fn) const;

  // ---- status items (main thread). For an existing item an error may be partial: an
  // image that cannot be shown leaves the one shown, and the rest is applied all the same.
  std::expected<void, Error> set_status_item(const StatusItem& item) const;
  std::expected<void, Error> remove_status_item(const std::string& id) const;
  bool has_status_item(const std::string& id) const;

  // ---- events: to native listeners (on the main thread) and to pages that listen.
  // Any thread. Payloads are JSON; native listeners receive the payload's JSON text.
  std::expected<void, Error> emit(std::string event, const base::json& payload) const;
  std::expected<void, Error> emit_to(std::string_view window_label, std::string event,
                                     const base::json& payload) const;
  ListenerId listen(std::string event, std::function<void(const std::string& payload)> fn) const;
  void unlisten(ListenerId id) const;

  // Shows a message dialog through the backend; `done` (may be empty) gets the answer on
  // the main thread. Any thread. (The dialogs plugin's message() is the usual way.)
  std::expected<void, Error> message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> done) const;

  // ---- the process: its command line (argv[0] first) and working directory at start.
  const std::vector<std::string>& args() const;
  const std::string& cwd() const;

  // ---- paths: $XDG_DATA_HOME/<identifier>, falling back to ~/.local/share/<identifier>.
  std::expected<std::filesystem::path, Error> app_data_dir() const;

  // ---- ending: request the loop to end (the run-event handler sees ExitRequested with
  // the code and may prevent it). restart() also asks run() to start the program anew.
  void exit(int code) const;
  void restart() const;
  // As restart(), but the program started anew is `executable` (an installed update's
  // program, which replaced the running one's tree).
  void restart_into(std::string executable) const;
  // As the standard Quit item: asks the terminate guard, then requests the exit.
  void request_quit() const;

 private:
  friend class App;
  friend class Window;
  friend struct detail::AppCore;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

// ---- the builder and the built application -------------------------------------------

using MenuBuilder = std::function<std::expected<Menu, Error>(AppHandle& app)>;
using MenuEventHandler = std::function<void(AppHandle& app, const MenuEvent& event)>;
using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event)>;
using RunEventHandler = std::function<void(AppHandle& app, const RunEvent& event)>;
using SetupRoutine = std::function<std::expected<void, Error>(AppHandle& app)>;

struct Builder {
  std::vector<Plugin> plugins;  // setup hooks run in this order
  MenuBuilder menu;             // none: no application menu
  std::vector<MenuEventHandler> menu_event_handlers;
  std::vector<WindowEventHandler> window_event_handlers;
  SetupRoutine setup;
  // The process's command-line arguments (argv[0] first). None: read from the process.
  std::optional<std::vector<std::string>> args;
  // The working directory; none: the process's.
  std::optional<std::string> cwd;
  // The languages the web views tell pages (navigator.languages, Accept-Language), most
  // preferred first; empty: the web engine's own choice.
  std::vector<std::string> web_languages;

  Builder& plugin(Plugin p) {
    plugins.push_back(std::move(p));
    return *this;
  }
  Builder& set_menu(MenuBuilder m) {
    menu = std::move(m);
    return *this;
  }
  Builder& on_menu_event(MenuEventHandler h) {
    menu_event_handlers.push_back(std::move(h));
    return *this;
  }
  Builder& on_window_event(WindowEventHandler h) {
    window_event_handlers.push_back(std::move(h));
    return *this;
  }
  Builder& set_setup(SetupRoutine s) {
    setup = std::move(s);
    return *this;
  }
};

struct RunResult {
  int code = 0;
  bool restart = false;
  std::string restart_executable;  // empty: the running program
};

// The built application; owns the event loop. Move-only; run() once.
class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();
  AppHandle handle() const;
  // Runs the event loop on the main thread until it ends (see the top of this file).
  // When the setup routine fails, writes "Failed to setup app: <error>" to standard
  // error, ends the loop and returns kFatalExitCode.
  RunResult run(RunEventHandler handler = nullptr);

 private:
  friend std::expected<App, Error> build(Builder builder, Context context,
                                         std::shared_ptr<Backend> backend);
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

// Builds the application on the calling thread (it becomes the main thread).
std::expected<App, Error> build(Builder builder, Context context, std::shared_ptr<Backend> backend);

// The app-data directory of an identifier: $XDG_DATA_HOME/<identifier> when that
// variable is an absolute path, else $HOME/.local/share/<identifier> (HOME from the
// password database when unset). Error for an empty identifier or no home folder.
std::expected<std::filesystem::path, Error> data_dir_for(std::string_view identifier);
// The cache directory of an identifier: $XDG_CACHE_HOME/<identifier>, else
// $HOME/.cache/<identifier>; errors as data_dir_for.
std::expected<std::filesystem::path, Error> cache_dir_for(std::string_view identifier);

// The process's command line (from /proc/self/cmdline), argv[0] first.
std::vector<std::string> process_args();

// Runs the application and ends the process with its exit code; with a restart
// requested, the program (or the one restart_into() named) is executed anew with the
// same arguments first.
[[noreturn]] void run_and_exit(App app, RunEventHandler handler);

}  // namespace shell
