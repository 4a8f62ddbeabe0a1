// Meeting-application detection: once a second the applications that use a microphone
// are fed to the detector while detection is on (the setting "detect" and the meeting
// feature); switching it off ends an active detection once. The detector's events go
// to the meeting service's listeners as "meeting.detected" and "meeting.detect_ended".
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/json.hpp"
#include "recorder_core/detect.hpp"

namespace tamo_app_lib::service {
class Service;
}

namespace tamo_app_lib::detect {

// {"app", "bundleId", "ev": "meeting.detected", "kind", "since"} or
// {"at", "bundleId", "ev": "meeting.detect_ended"}.
base::json event_json(const recorder_core::detect::DetectEvent& event);

// The detection thread's state.
struct Watch {
  recorder_core::detect::Detector detector;
  bool ticking = false;  // the detector was fed in the previous second
};

// One second's work at `now` (after the sleep): the events, already emitted.
std::vector<base::json> step(Watch& watch, service::Service& service, std::uint64_t now);

// The thread's body: sleep 1 s on the service's clock, step, until `stop` is set.
void run(service::Service& service, const std::atomic<bool>& stop);

}  // namespace tamo_app_lib::detect
