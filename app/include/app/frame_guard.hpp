// The frame guard: a navigation delegate put in front of the shell's own delegate of
// window "main". It decides every navigation by the URL rules (main frame, sub-frames,
// new windows; on the response stage again with the engine's main-frame flag, since
// navigation actions of this engine do not tell their frame) and replaces a failed load
// of the web application with the local offline page. It never allows a navigation
// itself: what it lets through goes to the delegate it wraps, unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/window.hpp"

namespace tamo_app_lib::frame_guard {

// Takes a URL to hand to the system's default handler.
using OpenExternally = std::function<void(const std::string& url)>;

// What the guard does with one decision.
enum class Step : std::uint8_t {
  PassOn,             // the wrapped delegate decides
  Cancel,             // cancelled
  CancelOpenExternal, // cancelled, and the URL goes to the system's handler
  CancelLoadInMain,   // cancelled, and the main view loads the URL instead
};

Step action_step(const shell::NavigationAction& action);
Step response_step(const shell::NavigationResponse& response);

// The offline page to load after a failed load, or nothing when the failure is not a
// network failure of a web-application page. `current_url` stands in for a failure
// that does not name its URL.
std::optional<std::string> offline_target(const shell::LoadFailure& failure, std::string_view current_url);

class TamoFrameGuard final : public shell::NavigationDelegate {
 public:
  TamoFrameGuard(std::shared_ptr<shell::NavigationDelegate> wrapped, OpenExternally open_externally);
  shell::PolicyDecision decide_navigation(shell::Window& window, const shell::NavigationAction& action) override;
  shell::PolicyDecision decide_response(shell::Window& window, const shell::NavigationResponse& response) override;
  void load_failed(shell::Window& window, const shell::LoadFailure& failure) override;

  const std::shared_ptr<shell::NavigationDelegate>& wrapped() const { return wrapped_; }

 private:
  shell::PolicyDecision carry_out(Step step, shell::Window& window, const std::string& url,
                                  const std::function<shell::PolicyDecision()>& pass_on);
  const std::shared_ptr<shell::NavigationDelegate> wrapped_;
  const OpenExternally open_externally_;
};

// Loads the offline page in the window when the failure calls for it.
void show_offline_if_needed(const shell::Window& window, const shell::LoadFailure& failure);

// Puts a guard in front of the window's navigation delegate. Main thread only; off it,
// or on a window without a delegate, it writes one line to standard error and leaves
// the window as it was.
void install(const shell::Window& window, OpenExternally open_externally);

}  // namespace tamo_app_lib::frame_guard
