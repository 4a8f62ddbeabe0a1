/*
 * Keeps one path under a mutex and hands it to a single callback, at start and on each change; the
 * callback runs with the lock held, so it must not call the monitor.
 */
#include "netmon/sim.hpp"

namespace platform::netmon::sim {

bool SimMonitor::start(std::function<void(const Path& path)> on_path) {
  std::lock_guard lock(mu_);
  if (refuse_ || on_path_ || !on_path) return false;
  on_path_ = std::move(on_path);
  on_path_(path_);
  return true;
}

void SimMonitor::set(Path path) {
  std::lock_guard lock(mu_);
  if (path == path_) return;
  path_ = path;
  if (on_path_) on_path_(path_);
}

void SimMonitor::refuse_start(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

bool SimMonitor::started() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(on_path_);
}

}  // namespace platform::netmon::sim
