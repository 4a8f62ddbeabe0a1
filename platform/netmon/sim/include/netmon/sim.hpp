// The simulated network path for tests: the test sets the path; each change is
// reported on the thread that made it.
#pragma once

#include <mutex>
#include <optional>

#include "netmon/netmon.hpp"

namespace platform::netmon::sim {

class SimMonitor final : public Monitor {
 public:
  explicit SimMonitor(Path initial = {}) : path_(initial) {}
  bool start(std::function<void(const Path& path)> on_path) override;
  // A new path; reported when it differs from the last one and the monitor runs.
  void set(Path path);
  // Makes start() fail, as a monitor that cannot be created.
  void refuse_start(bool refuse);
  bool started() const;

 private:
  mutable std::mutex mu_;
  Path path_;
  std::function<void(const Path&)> on_path_;
  bool refuse_ = false;
};

}  // namespace platform::netmon::sim
