/*
 * Keeps the notification centre's state in memory under m_ and answers from it. Both authorization
 * questions pass through complete(), which runs the answer on the caller's thread or queues it for
 * run_pending(). Completions and tap handlers are called with m_ released, so they may call back
 * into the object.
 */
#include "notify/sim.hpp"

namespace platform::notify::sim {

void SimNotifications::complete(std::function<void()> f) {
  {
    std::lock_guard l(m_);
    if (deferred_) {
      pending_.push_back(std::move(f));
      return;
    }
  }
  // Must run outside the lock: the completions take m_ themselves, and std::mutex is not
  // recursive.
  f();
}

void SimNotifications::get_authorization(std::function<void(Authorization)> done) {
  // Reads auth_ when run, so a deferred answer reflects changes made meanwhile; the object must
  // still exist then.
  complete([this, done = std::move(done)] {
    Authorization a;
    {
      std::lock_guard l(m_);
      a = auth_;
    }
    done(a);
  });
}

void SimNotifications::request_authorization(std::function<void(bool granted)> done) {
  {
    std::lock_guard l(m_);
    ++requests_;
  }
  complete([this, done = std::move(done)] {
    bool granted;
    {
      std::lock_guard l(m_);
      // Only an undecided user is asked; a decision stands.
      if (auth_ == Authorization::not_determined)
        auth_ = answer_ ? Authorization::authorized : Authorization::denied;
      // With answer_ false the first request turns not_determined into denied; a later one with
      // answer_ true still reports false.
      granted = may_post(auth_);
    }
    done(granted);
  });
}

void SimNotifications::post(const LocalNotification& n) {
  std::lock_guard l(m_);
  // Recorded whatever the authorization, which is stored alongside.
  posted_.push_back(Posted{n, auth_});
}

void SimNotifications::set_tap_handler(std::function<void(const Tap&)> on_tap) {
  std::lock_guard l(m_);
  on_tap_ = std::move(on_tap);
}

bool SimNotifications::tap(const Tap& t) {
  std::function<void(const Tap&)> f;
  {
    std::lock_guard l(m_);
    f = on_tap_;
  }
  if (!f) return false;
  f(t);
  return true;
}

bool SimNotifications::has_tap_handler() const {
  std::lock_guard l(m_);
  return static_cast<bool>(on_tap_);
}

bool SimNotifications::has_app_identity() {
  std::lock_guard l(m_);
  return identity_;
}

void SimNotifications::set_app_identity(bool on) {
  std::lock_guard l(m_);
  identity_ = on;
}

void SimNotifications::set_authorization(Authorization a) {
  std::lock_guard l(m_);
  auth_ = a;
}

void SimNotifications::set_request_answer(bool granted) {
  std::lock_guard l(m_);
  answer_ = granted;
}

void SimNotifications::set_deferred(bool on) {
  std::lock_guard l(m_);
  deferred_ = on;
}

size_t SimNotifications::run_pending() {
  size_t n = 0;
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard l(m_);
      if (pending_.empty()) return n;
      // Taken out one at a time, so completions that f queues run in this same call and are
      // counted.
      f = std::move(pending_.front());
      pending_.pop_front();
    }
    f();
    ++n;
  }
}

std::vector<Posted> SimNotifications::posted() const {
  std::lock_guard l(m_);
  return posted_;
}

uint64_t SimNotifications::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

}  // namespace platform::notify::sim
