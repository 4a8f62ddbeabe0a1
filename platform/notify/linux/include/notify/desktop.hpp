// The Linux notification centre: the freedesktop notification service on the session
// bus (org.freedesktop.Notifications).
//
// The service asks the user nothing: the application counts as authorized while a
// service answers GetServerInformation, and as not determined when none does; asking
// for permission answers whether one is there. Notifications go out under the
// application name "Tamo" with the hint desktop-entry "tamo"; one with a target gets the
// "default" action (a click on its body, reported as an empty action id) and one action
// per button; a later notification with the same id replaces the earlier one. Each
// notification's target is kept until the service reports it closed.
//
// Every bus call and every answer runs on the backend's own thread ("tamo-notify"),
// which also calls the completions and the tap handler; the destructor ends and joins it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "notify/notify.hpp"

namespace platform::notify {

struct DesktopOptions {
  std::optional<std::string> bus_address;  // none: the session bus
  std::string app_name = "Tamo";
  std::string desktop_entry = "tamo";
  std::chrono::milliseconds call_timeout = std::chrono::seconds(5);
};

class DesktopNotifications final : public Notifications {
 public:
  explicit DesktopNotifications(DesktopOptions options = {});
  ~DesktopNotifications() override;
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  bool has_app_identity() override;
  void get_authorization(std::function<void(Authorization)> done) override;
  void request_authorization(std::function<void(bool granted)> done) override;
  void post(const LocalNotification& n) override;
  void set_tap_handler(std::function<void(const Tap&)> on_tap) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::notify
