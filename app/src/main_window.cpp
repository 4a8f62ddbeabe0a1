/*
 * Describes the main window and opens it with its navigation hooks in place. The hooks send links
 * to the web view, to the outside or nowhere, and a finished page load refreshes the tabs. Once
 * the window exists, open puts the frame guard around its delegate, so that step has to follow
 * creation.
 */
#include "app/main_window.hpp"

#include "app/frame_guard.hpp"
#include "app/nav.hpp"
#include "app/services.hpp"
#include "app/platform.hpp"
#include "navigation/page.hpp"
#include "navigation/rules.hpp"

namespace tamo_app_lib::main_window {

namespace nav = tamo_navigation;

// Fails only when no user agent can be formed for the platform and version. The hooks capture app
// by value because they outlive this call.
std::expected<shell::WindowOptions, shell::Error> options(const shell::AppHandle& app, const std::string& start_page) {
  const auto agent = nav::user_agent_for(platform::PLATFORM, nav::VERSION);
  if (!agent) return std::unexpected(shell::Error("known platform and version"));
  shell::WindowOptions o;
  o.label = std::string(MAIN_WINDOW);
  o.content = shell::WindowContent::app(start_page);
  o.title = std::string(TITLE);
  o.user_agent = *agent;
  o.inner_size = INNER_SIZE;
  o.min_inner_size = MIN_INNER_SIZE;
  o.center = true;
  o.header_bar = true;  // holds the update capsule
  // True lets the link load. An external link is opened outside and refused here, and an exception
  // refuses it as well.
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
      // Runs after every finished load, whatever the page; tamo_loaded follows only for links on
      // the app host.
      if (const auto& refresh = services().tabs_refresh) refresh(app);
      if (on_app_host(link)) tamo_loaded(app, link);
    } catch (...) {
    }
  };
  // Every download is allowed where the web view proposes to put it.
  o.on_download = [](shell::Window&, shell::DownloadEvent&) { return true; };
  o.on_new_window = [app](const std::string& link, const shell::WindowFeatures&) {
    try {
      switch (nav::new_window_action(link)) {
        case nav::NewWindowAction::OpenExternal:
          open_external(app, link);
          break;
        case nav::NewWindowAction::LoadInMainView:
          if (auto w = app.get_window(MAIN_WINDOW)) (void)w->navigate(link);
          break;
        case nav::NewWindowAction::Cancel:
          break;
      }
    } catch (...) {
    }
    // Denied in every case, so no second window appears: the link has by now been opened outside,
    // loaded in the main window or dropped.
    return shell::NewWindowResponse::Deny;
  };
  return o;
}

std::expected<void, shell::Error> open(const shell::AppHandle& app, const std::string& start_page) {
  auto o = options(app, start_page);
  if (!o) return std::unexpected(o.error());
  auto window = app.create_window(std::move(*o));
  if (!window) return std::unexpected(window.error());
  if (!window->valid()) return std::unexpected(shell::Error("window \"main\" has no web view"));
  shell::AppHandle handle = app;
  frame_guard::install(*window, [handle](const std::string& link) { open_external(handle, link); });
  return {};
}

}  // namespace tamo_app_lib::main_window
