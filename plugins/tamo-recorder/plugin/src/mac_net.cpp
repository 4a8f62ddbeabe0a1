/*
 * Turns network path reports into "net" events for the recorder of the current application and
 * remembers the latest one. The monitor is started by the first start call only; later calls just
 * replay the remembered event, so a newly set up application learns the state without waiting for
 * a change. The mutex covers the shared fields and is released before the recorder is called.
 */
#include "tamo_recorder/mac_net.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

#include "tamo_recorder/recorder.hpp"

namespace mac_net {

namespace {

struct Net {
  std::mutex mu;
  std::shared_ptr<platform::netmon::Monitor> monitor;
  bool started = false;
  std::optional<base::json> last;
};

// Kept for the life of the process: the monitor's thread may report until it ends.
Net& net() {
  static Net* n = new Net;
  return *n;
}

void deliver(const base::json& ev) {
  auto app = tamo_recorder::current_app();
  if (!app) return;
  try {
    tamo_recorder::on_engine_event(*app, ev);
  } catch (...) {
    std::fputs("[tamo] network monitor: the recorder failed on a report\n", stderr);
  }
}

}  // namespace

// An expensive path is online but not wifi; an offline one is neither.
base::json event(const platform::netmon::Path& path) {
  return base::json{{"type", "net"}, {"online", path.online}, {"wifi", path.online && !path.expensive}};
}

void install(std::shared_ptr<platform::netmon::Monitor> monitor) {
  std::lock_guard lock(net().mu);
  // After start has run, a new monitor is ignored, so install must come first.
  if (!net().started) net().monitor = std::move(monitor);
}

void start(const shell::AppHandle& app) {
  std::shared_ptr<platform::netmon::Monitor> to_start;
  std::optional<base::json> last;
  {
    std::lock_guard lock(net().mu);
    if (!net().started) {
      net().started = true;
      to_start = net().monitor;
    }
    last = net().last;
  }
  if (last) tamo_recorder::on_engine_event(app, *last);
  if (!to_start) return;
  (void)to_start->start([](const platform::netmon::Path& path) {
    const base::json ev = event(path);
    {
      std::lock_guard lock(net().mu);
      net().last = ev;
    }
    deliver(ev);
  });
}

}  // namespace mac_net
