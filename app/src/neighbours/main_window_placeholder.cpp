// Stand-in for window "main" until its own module lands: the window with its options and
// its four handlers, without the frame guard around the web view.
#include "app/nav.hpp"
#include "app/neighbours/main_window.hpp"
#include "app/neighbours/tabs.hpp"
#include "app/platform.hpp"
#include "navigation/page.hpp"
#include "navigation/rules.hpp"

namespace tamo_app_lib::main_window {

namespace nav = tamo_navigation;

// All handlers are in place before create_window, so the first page load already passes through
// them. Each that needs the application holds its own copy of the handle. Fails when there is no
// user agent for the platform or when the window cannot be created.
std::expected<void, shell::Error> open(const shell::AppHandle& app, const std::string& start_page) {
  const auto agent = nav::user_agent_for(platform::PLATFORM, nav::VERSION);
  if (!agent) return std::unexpected(shell::Error("known platform and version"));
  shell::WindowOptions o;
  o.label = std::string(MAIN_WINDOW);
  o.content = shell::WindowContent::app(start_page);
  o.title = "Tamo";
  o.user_agent = *agent;
  o.inner_size = shell::Size{1280, 860};
  o.min_inner_size = shell::Size{900, 600};
  o.center = true;
  // The result tells whether the web view may load the link. A link handed to open_external is
  // refused here, and so is one whose check throws.
  o.on_navigation = [app](const std::string& link) {
    try {
      if (nav::should_open_external(link)) {
        open_external(app, link);
        return false;
      }
      return nav::should_load_in_webview(link);
    } catch (...) {
      return false;
    }
  };
  o.on_page_load = [app](shell::Window&, const std::string& link, shell::PageLoadEvent ev) {
    try {
      if (ev != shell::PageLoadEvent::Finished) return;
      tabs::refresh(app);
      // The local start page finishes loading too, but must not count as the application, or a
      // pending target would be used up too early.
      if (on_app_host(link)) tamo_loaded(app, link);
    } catch (...) {
    }
  };
  o.on_download = [](shell::Window&, shell::DownloadEvent&) { return true; };
  o.on_new_window = [app](const std::string& link, const shell::WindowFeatures&) {
    try {
      switch (nav::new_window_action(link)) {
        case nav::NewWindowAction::OpenExternal:
          open_external(app, link);
          break;
        case nav::NewWindowAction::LoadInMainView:
          // Looked up at call time, since the window does not exist yet when this handler is made.
          if (auto w = app.get_window(MAIN_WINDOW)) (void)w->navigate(link);
          break;
        case nav::NewWindowAction::Cancel:
          break;
      }
    } catch (...) {
    }
    // Refused in each case: the link has already been dealt with above, and no second window is
    // opened.
    return shell::NewWindowResponse::Deny;
  };
  auto built = app.create_window(std::move(o));
  if (!built) return std::unexpected(built.error());
  return {};
}

}  // namespace tamo_app_lib::main_window
