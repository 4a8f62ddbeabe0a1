/*
 * Decides what happens to each navigation and response of the web view: pass it to the delegate
 * that was there before, cancel it, open it outside or load it in the main view. The free
 * functions turn a URL and its target into a Step without side effects, and TamoFrameGuard carries
 * the Step out around the wrapped delegate. Failed loads go to that delegate first and may then
 * lead to the offline page. Installation needs the main thread and a window that already has a
 * delegate.
 */
#include "app/frame_guard.hpp"

#include <cstdio>

#include "navigation/asset_origin.hpp"
#include "navigation/page.hpp"
#include "shell/app.hpp"
#include "navigation/rules.hpp"

namespace tamo_app_lib::frame_guard {

namespace nav = tamo_navigation;

namespace {

Step main_frame_step(std::string_view url) {
  switch (nav::main_frame_action(url)) {
    case nav::MainFrameAction::Allow:
      return Step::PassOn;
    case nav::MainFrameAction::OpenExternal:
      return Step::CancelOpenExternal;
    case nav::MainFrameAction::Cancel:
      return Step::Cancel;
  }
  // Reached only by a value outside the enumerators; like the other fallbacks here, it ends in
  // Cancel.
  return Step::Cancel;
}

// A true result from sub_frame_action means cancel. A frame's load has just two outcomes here, so
// it neither opens anything outside nor moves the main view.
Step sub_frame_step(std::string_view url) { return nav::sub_frame_action(url) ? Step::Cancel : Step::PassOn; }

void say(const char* line) {
  std::fputs(line, stderr);
  std::fputs("\n", stderr);
}

}  // namespace

Step action_step(const shell::NavigationAction& action) {
  // Downloads are never decided here.
  if (action.is_download) return Step::PassOn;
  const std::string& url = action.url;
  switch (action.target) {
    case shell::NavigationTarget::MainFrame:
      return main_frame_step(url);
    case shell::NavigationTarget::SubFrame:
      return sub_frame_step(url);
    case shell::NavigationTarget::NewWindow:
      // None of these cases yields PassOn, so apart from downloads the wrapped delegate is not
      // asked about new windows.
      switch (nav::new_window_action(url)) {
        case nav::NewWindowAction::OpenExternal:
          return Step::CancelOpenExternal;
        case nav::NewWindowAction::LoadInMainView:
          return Step::CancelLoadInMain;
        case nav::NewWindowAction::Cancel:
          return Step::Cancel;
      }
      return Step::Cancel;
    case shell::NavigationTarget::UnknownFrame:
      // Either frame: what one of the two rules lets load goes on (the response stage
      // applies the rule of the frame it turns out to be). Anything else is cancelled
      // before it is requested; a link elsewhere that the user followed opens outside,
      // while a frame's own load elsewhere (no user gesture) opens nothing.
      if (nav::main_frame_action(url) == nav::MainFrameAction::Allow || nav::is_frame_allowed(url))
        return Step::PassOn;
      if (nav::is_external_scheme(url) && action.user_gesture) return Step::CancelOpenExternal;
      return Step::Cancel;
  }
  return Step::Cancel;
}

Step response_step(const shell::NavigationResponse& response) {
  // A response the engine cannot show becomes a download, which is not decided here.
  if (!response.can_show) return Step::PassOn;
  return response.main_frame ? main_frame_step(response.url) : sub_frame_step(response.url);
}

// Gives the offline page's address only for a network failure that was not cancelled and whose URL
// may load in the main frame. A failure that names no URL is judged by current_url instead. The
// failed URL is handed on to offline_page_url together with the asset origin.
std::optional<std::string> offline_target(const shell::LoadFailure& failure, std::string_view current_url) {
  if (failure.domain != shell::LoadErrorDomain::Network || failure.cancelled) return std::nullopt;
  const std::string_view failed = failure.failing_url.empty() ? current_url : std::string_view(failure.failing_url);
  if (!nav::is_main_frame_allowed(failed)) return std::nullopt;
  return nav::offline_page_url(nav::ASSET_ORIGIN, failed);
}

TamoFrameGuard::TamoFrameGuard(std::shared_ptr<shell::NavigationDelegate> wrapped, OpenExternally open_externally)
    : wrapped_(std::move(wrapped)), open_externally_(std::move(open_externally)) {}

// Calls pass_on only when wrapped_ is set, which is why the callers' lambdas can dereference it
// unchecked. Without a wrapped delegate, PassOn turns into Cancel.
shell::PolicyDecision TamoFrameGuard::carry_out(Step step, shell::Window& window, const std::string& url,
                                                const std::function<shell::PolicyDecision()>& pass_on) {
  switch (step) {
    case Step::PassOn:
      return wrapped_ ? pass_on() : shell::PolicyDecision::Cancel;
    case Step::Cancel:
      return shell::PolicyDecision::Cancel;
    case Step::CancelOpenExternal:
      // A throwing opener is swallowed here; the navigation is cancelled whether or not the link
      // could be opened.
      try {
        if (open_externally_) open_externally_(url);
      } catch (...) {
      }
      return shell::PolicyDecision::Cancel;
    case Step::CancelLoadInMain:
      // Comes back here as a main-frame navigation.
      (void)window.navigate(url);
      return shell::PolicyDecision::Cancel;
  }
  return shell::PolicyDecision::Cancel;
}

shell::PolicyDecision TamoFrameGuard::decide_navigation(shell::Window& window, const shell::NavigationAction& action) {
  try {
    return carry_out(action_step(action), window, action.url,
                     [&] { return wrapped_->decide_navigation(window, action); });
  } catch (...) {
    // An exception from the rules or from the wrapped delegate cancels, so a load that could not
    // be judged does not go ahead.
    return shell::PolicyDecision::Cancel;
  }
}

shell::PolicyDecision TamoFrameGuard::decide_response(shell::Window& window,
                                                      const shell::NavigationResponse& response) {
  try {
    return carry_out(response_step(response), window, response.url,
                     [&] { return wrapped_->decide_response(window, response); });
  } catch (...) {
    return shell::PolicyDecision::Cancel;
  }
}

void TamoFrameGuard::load_failed(shell::Window& window, const shell::LoadFailure& failure) {
  // Two separate try blocks: an exception from the wrapped delegate must not keep the offline page
  // from being shown.
  try {
    if (wrapped_) wrapped_->load_failed(window, failure);
  } catch (...) {
  }
  try {
    show_offline_if_needed(window, failure);
  } catch (...) {
  }
}

void show_offline_if_needed(const shell::Window& window, const shell::LoadFailure& failure) {
  std::string current;
  // The window is asked for its URL only when the failure carries none. If that fails too, current
  // stays empty and offline_target judges the empty string.
  if (failure.failing_url.empty()) {
    if (auto u = window.url()) current = std::move(*u);
  }
  if (auto target = offline_target(failure, current)) (void)window.navigate(std::move(*target));
}

void install(const shell::Window& window, OpenExternally open_externally) {
  const shell::AppHandle app = window.app();
  if (!app.valid() || !app.is_main_thread()) {
    say("[tamo] guard: not on the main thread, not installed");
    return;
  }
  // The existing delegate is required because the guard hands it each PassOn; around a null one,
  // carry_out would cancel every load that the rules permit.
  auto wrapped = window.navigation_delegate();
  if (!wrapped) {
    say("[tamo] guard: WebView has no navigation delegate, not installed");
    return;
  }
  (void)window.set_navigation_delegate(std::make_shared<TamoFrameGuard>(std::move(wrapped), std::move(open_externally)));
}

}  // namespace tamo_app_lib::frame_guard
