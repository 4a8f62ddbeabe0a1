// The notification side of the push plugin: permission, local notifications, taps, the
// badge with its update mark, the notification settings, and the hand-over of a device
// token to a waiting "register". On Linux it stands on platform::notify (the desktop
// notification service) and platform::desktop (the launcher entry badge).
//
// Threads: taps arrive on the notification service's thread and go on to the tap hook,
// which posts to the main thread. The badge is shown only on the main thread: set off it,
// the value is stored and shows at the next show_badge() there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dock.hpp"
#include "notify/notify.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace tamo_push::macos {

// How long the commands wait, each measured from its own start.
struct Waits {
  std::chrono::milliseconds status_permission = std::chrono::seconds(10);
  std::chrono::milliseconds register_permission = std::chrono::seconds(120);
  std::chrono::milliseconds token = std::chrono::seconds(15);
};

// What the plugin takes from the operating system; `main` installs the real backends
// before the application is built, tests the simulated ones.
struct Platform {
  std::shared_ptr<platform::notify::Notifications> notifications;  // none: nothing posted, "notDetermined"
  std::shared_ptr<platform::desktop::Dock> dock;                   // none: the badge is kept, not shown
  // The application bundle ("<dir>/Tamo.app"); none: found from the executable's path.
  std::optional<std::filesystem::path> bundle;
  std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  Waits waits;
};

void install_platform(Platform p);
// The installed bundle (an empty one before install_platform).
std::shared_ptr<const Platform> platform();

// The badge count and the update mark.
inline std::atomic<std::uint32_t> BADGE{0};
inline std::atomic<bool> UPDATE_MARK{false};

// A device token (lower-case hexadecimal) or an error text.
using TokenResult = std::expected<std::string, std::string>;
// The sender of the one "register" that waits for a token.
struct Pending {
  std::mutex mu;
  std::optional<shell::oneshot::Sender<TokenResult>> sender;
};
inline Pending PENDING;
// Hands a token result to the waiting "register", if any; dropped otherwise.
void finish(TokenResult result);

// The bundle with the built-in identifier: always true here.
bool is_bundled();
// The folder of the application bundle: the executable is <bundle>/Contents/MacOS/tamo.
std::optional<std::filesystem::path> bundle_path();
// "production" or "sandbox" from <bundle>/Contents/embedded.provisionprofile; none
// when the file is missing (no such file ships on Linux).
std::optional<std::string> environment();

// Start-up: keeps the application handle for main-thread checks; when permission is
// given, installs the tap handler.
void setup(const shell::AppHandle& app);
// Installs the tap handler on the notification service (once set up).
void set_center_delegate();
// The user answered a notification: the target, or target "#" action for an action
// other than the default (an empty id or one beginning "com.apple.").
void did_receive(const std::string& url, const std::string& action);

// "granted", "denied" or "notDetermined", sent once.
void query_permission(shell::oneshot::Sender<std::string> sender);
// Whether notifications are allowed, sent once.
void request_authorization(shell::oneshot::Sender<bool> sender);

// A notification delivered at once, its tap opening `url`; `done(posted)` once.
void post_local(const std::string& id, const std::string& title, const std::string& body, const std::string& url,
                std::function<void(bool)> done);
void post_local_actions(const std::string& id, const std::string& title, const std::string& body,
                        const std::string& url, const std::vector<platform::notify::Action>& actions,
                        std::function<void(bool)> done);

void set_badge(std::uint32_t count);
void set_update_mark(bool flag);
// The label for the count and the mark: the digits, "•", or none.
std::optional<std::string> badge_label(std::uint32_t count, bool mark);
void show_badge();

// The notification settings of `bundle_id`: "unavailable" for an unusable identifier
// and, with no per-application notification settings on Linux, for every other one.
std::expected<void, std::string> open_settings(const std::string& bundle_id);

}  // namespace tamo_push::macos
