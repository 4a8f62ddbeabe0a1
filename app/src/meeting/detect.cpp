/*
 * Turns the list of microphone users into events for meetings that begin and end, about once a
 * second. run owns the Watch and hands it to step, which feeds the detector while detection is
 * wanted, then sends what comes out through event_json to the listeners.
 */
#include "app/meeting/detect.hpp"

#include <chrono>

#include "app/meeting/service.hpp"
#include "app/meeting/zeit.hpp"

namespace tamo_app_lib::detect {

namespace rd = recorder_core::detect;

base::json event_json(const rd::DetectEvent& event) {
  base::json o = base::json::object();
  if (const auto* s = std::get_if<rd::Started>(&event)) {
    o["app"] = s->name;
    o["bundleId"] = s->bundle_id;
    o["ev"] = "meeting.detected";
    o["kind"] = s->browser ? "browser" : "meeting";
    o["since"] = zeit::iso(s->since);
  } else {
    const auto& e = std::get<rd::Ended>(event);
    o["at"] = zeit::iso(e.at);
    o["bundleId"] = e.bundle_id;
    o["ev"] = "meeting.detect_ended";
  }
  return o;
}

std::vector<base::json> step(Watch& watch, service::Service& service, std::uint64_t now) {
  const bool detect = service.settings().detect;
  std::vector<rd::DetectEvent> events;
  if (detect && service.enabled()) {
    const auto users = service.engine().mic_users();
    events = watch.detector.tick(users, now);
    watch.ticking = true;
  } else if (watch.ticking) {
    // Happens once after detection is switched off: the reset may yield closing events, and
    // clearing ticking keeps the following rounds idle.
    events = watch.detector.reset(now);
    watch.ticking = false;
  }
  std::vector<base::json> out;
  for (const auto& e : events) {
    out.push_back(event_json(e));
    service::emit(out.back());
  }
  return out;
}

void run(service::Service& service, const std::atomic<bool>& stop) {
  Watch watch;
  while (!stop.load()) {
    service.clock().sleep_for(std::chrono::seconds(1));
    // Tested again because stop may have been set during the sleep.
    if (stop.load()) break;
    try {
      (void)step(watch, service, service.clock().now_ms());
    } catch (...) {
      // A failing second leaves the detector as it was; the next second tries again.
    }
  }
}

}  // namespace tamo_app_lib::detect
