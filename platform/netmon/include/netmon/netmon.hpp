// The network path: whether the machine is online and whether the network it uses is
// expensive (metered), watched for changes.
//
// Threads: start() returns at once; the monitor reports the path at start and on every
// change on a thread of its own (the Linux backend's "tamo-netmon"), one report at a
// time. The monitor keeps running until it is destroyed; its destructor stops and joins
// that thread, so `on_path` is never called afterwards.
#pragma once

#include <functional>

namespace platform::netmon {

struct Path {
  bool online = true;      // a usable default route exists
  bool expensive = false;  // the network in use is metered
  friend bool operator==(const Path&, const Path&) = default;
};

class Monitor {
 public:
  virtual ~Monitor();
  // Starts watching; false when the monitor cannot run (no report will come). Called once.
  virtual bool start(std::function<void(const Path& path)> on_path) = 0;
};

}  // namespace platform::netmon
