// The local notification centre: the user's authorization and local notifications that are
// delivered at once. On Linux the desktop notification service.
#pragma once

#include <functional>
#include <string>

namespace platform::notify {

// With the values the system reports.
enum class Authorization {
  not_determined = 0,
  denied = 1,
  authorized = 2,
  provisional = 3,
  ephemeral = 4,
};

struct LocalNotification {
  std::string id;  // a later notification with the same id replaces it
  std::string title;
  std::string body;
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
  // Delivers a notification at once, without sound and without user info.
  virtual void post(const LocalNotification& n) = 0;
};

// Whether the authorization lets a notification be shown (authorized or provisional).
bool may_post(Authorization a);

}  // namespace platform::notify
