// The local notification centre: the user's authorization, local notifications that are
// delivered at once, and the user's answers to them (taps). On Linux the desktop
// notification service.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::notify {

// With the values the system reports.
enum class Authorization {
  not_determined = 0,
  denied = 1,
  authorized = 2,
  provisional = 3,
  ephemeral = 4,
};

// A button on a notification: its identifier (reported back on a tap) and its title.
struct Action {
  std::string id;
  std::string title;
};

struct LocalNotification {
  std::string id;  // a later notification with the same id replaces it
  std::string title;
  std::string body;
  // What a tap opens (kept with the notification as its "url"); empty: a tap reports nothing.
  std::string target;
  std::vector<Action> actions;  // in the order they are shown
};

// The user answered a notification: its target and the chosen action's id, empty for a
// click on the notification itself (the default action).
struct Tap {
  std::string target;
  std::string action;
};

class Notifications {
 public:
  virtual ~Notifications();
  // Whether the application has an identity the notification centre knows it by; without
  // one nothing may be asked or posted. On Linux the desktop notification service takes
  // notifications from any client under the name it gives, so this is always true there.
  virtual bool has_app_identity();
  // The current authorization, handed to `done` on a thread of the notification centre.
  virtual void get_authorization(std::function<void(Authorization)> done) = 0;
  // Asks the user to allow notifications; `done` gets whether they were allowed.
  virtual void request_authorization(std::function<void(bool granted)> done) = 0;
  // Delivers a notification at once, without sound.
  virtual void post(const LocalNotification& n) = 0;
  // Who hears taps on notifications that carry a target: called on a thread of the
  // notification centre. An empty function stops the reports. The default ignores taps.
  virtual void set_tap_handler(std::function<void(const Tap&)> on_tap);
};

// Whether the authorization lets a notification be shown (authorized or provisional).
bool may_post(Authorization a);

}  // namespace platform::notify
