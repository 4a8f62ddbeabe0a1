// Windows with their web view: the builder options, the cheap window handle, window
// events, and the web view's navigation policy with the delegate that the program can
// wrap (the frame guard interposes there).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "shell/error.hpp"

namespace shell {

class AppHandle;
class Window;

namespace detail {
struct AppCore;
struct WindowRecord;
}  // namespace detail

// The shell's embedded-asset origin (custom scheme, secure; no http form).
inline constexpr std::string_view kAssetScheme = "tamo";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "tamo://localhost";

// ---- navigation policy -------------------------------------------------------------

// Which frame a navigation action targets. WebKitGTK does not tell the frame of a
// navigation action (UnknownFrame); its response decisions carry the main-frame flag.
enum class NavigationTarget : std::uint8_t { MainFrame, SubFrame, NewWindow, UnknownFrame };

struct NavigationAction {
  std::string url;  // the request's URL, full text ("" when it has none)
  NavigationTarget target = NavigationTarget::MainFrame;
  bool is_download = false;  // the engine would download instead of display
  bool user_gesture = false;
};

struct NavigationResponse {
  std::string url;
  bool main_frame = true;  // the response is the main frame's main resource
  std::string mime_type;
  int status = 0;
  bool can_show = true;  // the engine can display the MIME type
};

enum class PolicyDecision : std::uint8_t { Allow, Cancel, Download };

enum class LoadErrorDomain : std::uint8_t {
  Network,  // URL loading: no network, host not found, refused, time-out, TLS and the like
  Policy,   // a policy decision stopped the load
  Other,
};

struct LoadFailure {
  std::string failing_url;  // may be empty when the engine does not tell it
  LoadErrorDomain domain = LoadErrorDomain::Network;
  int code = 0;             // the engine's own code
  bool cancelled = false;   // the load was cancelled (for instance replaced by another)
  bool provisional = true;  // failed before anything was committed
  std::string description;
};

// The web view's navigation delegate. The shell installs its own for every window; it
// applies the window's navigation, download and new-window handlers. The program may
// put its own delegate in front (Window::set_navigation_delegate) and pass on what it
// does not decide to the one it wrapped. Called on the main thread; a delegate that
// throws is answered with Cancel.
class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  virtual PolicyDecision decide_navigation(Window& window, const NavigationAction& action) = 0;
  virtual PolicyDecision decide_response(Window& window, const NavigationResponse& response) = 0;
  virtual void load_failed(Window& window, const LoadFailure& failure) = 0;
};

// ---- window builder options -------------------------------------------------------

// What a window shows first: a path of the embedded assets ("index.html?to=%2Fx",
// served from tamo://localhost/) or an outside URL.
struct WindowContent {
  enum class Kind : std::uint8_t { App, External };
  Kind kind = Kind::App;
  std::string value;

  static WindowContent app(std::string path) { return {Kind::App, std::move(path)}; }
  static WindowContent external(std::string url) { return {Kind::External, std::move(url)}; }
};

// The URL a content value loads: App paths become tamo://localhost/<path>.
std::string content_url(const WindowContent& c);

struct Size {
  double width = 0;
  double height = 0;
};

enum class PageLoadEvent : std::uint8_t { Started, Finished };

struct DownloadEvent {
  enum class Kind : std::uint8_t { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  std::string destination;               // Requested: proposed, may be changed
  std::optional<std::string> final_path; // Finished
  bool success = false;                  // Finished
};

struct WindowFeatures {
  std::optional<Size> size;
  std::optional<Size> position;
};

enum class NewWindowResponse : std::uint8_t { Allow, Deny };

// Navigation handler: URL -> allow. Asked for main-frame (and unknown-frame)
// navigations by the shell's delegate.
using NavigationHandler = std::function<bool(const std::string& url)>;
using PageLoadHandler = std::function<void(Window& window, const std::string& url, PageLoadEvent ev)>;
using DownloadHandler = std::function<bool(Window& window, DownloadEvent& ev)>;
using NewWindowHandler =
    std::function<NewWindowResponse(const std::string& url, const WindowFeatures& features)>;

struct WindowOptions {
  std::string label;  // [A-Za-z0-9-/:_]+, unique
  WindowContent content;
  std::string title;
  std::optional<std::string> user_agent;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  bool center = false;
  bool visible = true;
  // A header bar as the title bar, made before the window is realized; it holds the
  // capsule (see desktop.hpp). The web view keeps the inner size.
  bool header_bar = false;
  NavigationHandler on_navigation;  // none: every navigation allowed
  PageLoadHandler on_page_load;
  DownloadHandler on_download;      // none: downloads allowed
  NewWindowHandler on_new_window;   // none: Deny
};

// Checks a label: non-empty, only ASCII letters, digits and "-", "/", ":", "_".
bool valid_label(std::string_view label);

// ---- window events ----------------------------------------------------------------

// The user (or Window::close) asked to close the window. prevent_close() keeps it.
struct CloseRequested {
  std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
  void prevent_close() const { *prevented = true; }
};
struct Focused {
  bool focused = false;
};
struct Resized {
  Size size;
};
struct Moved {
  double x = 0;
  double y = 0;
};
struct Destroyed {};

using WindowEvent = std::variant<CloseRequested, Focused, Resized, Moved, Destroyed>;

// ---- the window handle --------------------------------------------------------------

// A cheap handle to a window and its web view; copy it freely and send it to other
// threads. Requests made off the main thread are posted to it and carried out in the
// order they were made; they then report only whether the post succeeded. Requests on
// a window that is gone, or after the event loop has ended, fail.
class Window {
 public:
  Window() = default;
  const std::string& label() const { return label_; }
  AppHandle app() const;
  bool valid() const;  // the window still exists

  std::expected<void, Error> show() const;
  std::expected<void, Error> hide() const;
  std::expected<void, Error> unminimize() const;
  std::expected<void, Error> minimize() const;
  std::expected<void, Error> set_focus() const;
  std::expected<void, Error> set_title(std::string title) const;
  // Asks to close: window-event handlers see CloseRequested and may prevent it.
  std::expected<void, Error> close() const;
  // Destroys the window without asking.
  std::expected<void, Error> destroy() const;

  // The web view's current URL. Off the main thread this waits for the main thread.
  std::expected<std::string, Error> url() const;
  std::expected<bool, Error> is_visible() const;
  std::expected<bool, Error> is_minimized() const;

  // Evaluates a script in the page's main world. With a callback, it is called once on
  // the main thread with the script's JSON result or an error.
  std::expected<void, Error> eval(
      std::string script,
      std::function<void(std::expected<base::json, Error>)> on_result = nullptr) const;
  // Loads a URL in the web view (through the navigation policy like any navigation).
  std::expected<void, Error> navigate(std::string url) const;

  // The current navigation delegate (the shell's, unless replaced). Main thread.
  std::shared_ptr<NavigationDelegate> navigation_delegate() const;
  // Replaces the navigation delegate. Main thread only; false elsewhere or when the
  // window is gone.
  bool set_navigation_delegate(std::shared_ptr<NavigationDelegate> delegate) const;

  // Emits an event to this window's page only (when it listens).
  std::expected<void, Error> emit(std::string event, const base::json& payload) const;

 private:
  friend struct detail::AppCore;
  friend struct detail::WindowRecord;
  friend class AppHandle;
  Window(std::weak_ptr<detail::AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::weak_ptr<detail::AppCore> core_;
  std::string label_;
};

}  // namespace shell
