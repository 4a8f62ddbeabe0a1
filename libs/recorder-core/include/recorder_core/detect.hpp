// Meeting-application detection: turns a once-a-second sample of the applications that
// capture from a physical microphone into "a call has started" (held for 12 s) and
// "the call has ended" (unseen for 15 s). No clock and no input or output: the caller
// passes the sample and the time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace recorder_core::detect {

// One known meeting application; a row is identified by its bundle identifier.
struct KnownApp {
  std::string_view name;
  std::string_view bundle_id;
  bool browser;
};

inline constexpr std::array<KnownApp, 14> KNOWN_APPS{{
    {"Microsoft Teams", "com.microsoft.teams2", false},
    {"Microsoft Teams", "com.microsoft.teams", false},
    {"Zoom", "us.zoom.xos", false},
    {"Webex", "com.webex.meetingmanager", false},
    {"Webex", "Cisco-Systems.Spark", false},
    {"Webex", "com.cisco.webexmeetingsapp", false},
    {"Slack", "com.tinyspeck.slackmacgap", false},
    {"FaceTime", "com.apple.FaceTime", false},
    {"Google Chrome", "com.google.Chrome", true},
    {"Safari", "com.apple.Safari", true},
    {"Microsoft Edge", "com.microsoft.edgemac", true},
    {"Arc", "company.thebrowser.Browser", true},
    {"Firefox", "org.mozilla.firefox", true},
    {"Brave", "com.brave.Browser", true},
}};

// An application starts after it has been seen this long...
inline constexpr uint64_t START_AFTER_MS = 12'000;
// ...and ends (and is forgotten) after it has been unseen this long.
inline constexpr uint64_t END_AFTER_MS = 15'000;

// The first row, in table order, whose identifier (with its aliases) matches the given
// bundle identifier; nullptr when none does. Points into KNOWN_APPS.
const KnownApp* known_app(std::string_view bundle_id);

// A known application that has been among the microphone users.
struct Seen {
  const KnownApp* app = nullptr;
  uint64_t first_ms = 0;
  uint64_t last_ms = 0;
};

struct Started {
  bool browser = false;
  uint64_t since = 0;  // first-seen time
  std::string name;
  std::string bundle_id;
  friend bool operator==(const Started&, const Started&) = default;
};

struct Ended {
  uint64_t at = 0;
  std::string bundle_id;
  friend bool operator==(const Ended&, const Ended&) = default;
};

using DetectEvent = std::variant<Started, Ended>;

struct Detector {
  std::vector<Seen> seen;     // in order of first appearance, at most one per row
  std::optional<Seen> active;  // at most one application is active

  // Takes one sample: none, one Started, one Ended, or an Ended followed by a Started.
  std::vector<DetectEvent> tick(std::span<const std::string> bundle_ids, uint64_t now);
  // Forgets everything; one Ended when an application was active.
  std::vector<DetectEvent> reset(uint64_t now);
};

}  // namespace recorder_core::detect
