// Simulated notification centre: records every posted notification. Answers are handed
// over at once on the calling thread, or, when deferred, only when the test runs them.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "notify/notify.hpp"

namespace platform::notify::sim {

struct Posted {
  LocalNotification notification;
  Authorization authorization;  // the authorization when it was posted
};

class SimNotifications final : public Notifications {
 public:
  void get_authorization(std::function<void(Authorization)> done) override;
  void request_authorization(std::function<void(bool granted)> done) override;
  void post(const LocalNotification& n) override;
  bool has_app_identity() override;
  void set_tap_handler(std::function<void(const Tap&)> on_tap) override;

  void set_authorization(Authorization a);
  // Whether the application has an identity (the default is to have one).
  void set_app_identity(bool on);
  // The user's answer to a request (the default is to allow).
  void set_request_answer(bool granted);
  // Deferred: completions wait until run_pending().
  void set_deferred(bool on);
  // Runs the waiting completions in order; returns how many ran.
  size_t run_pending();

  // The user answers a notification, as the centre would report it: false when no
  // handler listens.
  bool tap(const Tap& t);
  bool has_tap_handler() const;

  std::vector<Posted> posted() const;
  uint64_t requests() const;

 private:
  void complete(std::function<void()> f);

  mutable std::mutex m_;
  Authorization auth_ = Authorization::not_determined;
  bool answer_ = true;
  bool identity_ = true;
  bool deferred_ = false;
  uint64_t requests_ = 0;
  std::deque<std::function<void()>> pending_;
  std::function<void(const Tap&)> on_tap_;
  std::vector<Posted> posted_;
};

}  // namespace platform::notify::sim
