/*
 * Maps a Linux client to a bundle identifier through three constant tables, tried in the order
 * application id, binary, display name. The first table with a hit decides, and later fields are
 * then not looked at. The row accessors return spans over the same tables that the lookup reads.
 */
#include "audio/bundle_ids.hpp"

#include <array>

namespace platform::audio {

namespace {

constexpr std::string_view teams = "com.microsoft.teams2";
constexpr std::string_view teams_classic = "com.microsoft.teams";
constexpr std::string_view zoom = "us.zoom.xos";
constexpr std::string_view webex = "Cisco-Systems.Spark";
constexpr std::string_view slack = "com.tinyspeck.slackmacgap";
constexpr std::string_view chrome = "com.google.Chrome";
constexpr std::string_view edge = "com.microsoft.edgemac";
constexpr std::string_view firefox = "org.mozilla.firefox";
constexpr std::string_view brave = "com.brave.Browser";

// The size is written by hand: more rows than stated do not compile, while fewer leave
// value-initialized rows at the end.
constexpr std::array<BundleIdRow, 7> kAppIds{{
    {"com.github.IsmaelMartinez.teams_for_linux", teams},
    {"us.zoom.Zoom", zoom},
    {"com.slack.Slack", slack},
    {"com.google.Chrome", chrome},
    {"com.microsoft.Edge", edge},
    {"org.mozilla.firefox", firefox},
    {"com.brave.Browser", brave},
}};

constexpr std::array<BundleIdRow, 18> kBinaries{{
    {"teams-for-linux", teams},
    {"teams", teams_classic},
    {"zoom", zoom},
    {"zoom.real", zoom},
    {"ZoomLauncher", zoom},
    {"CiscoCollabHost", webex},
    {"webex", webex},
    {"slack", slack},
    {"chrome", chrome},
    {"google-chrome", chrome},
    {"google-chrome-stable", chrome},
    {"msedge", edge},
    {"microsoft-edge", edge},
    {"microsoft-edge-stable", edge},
    {"firefox", firefox},
    {"firefox-esr", firefox},
    {"firefox-bin", firefox},
    {"brave", brave},
}};

constexpr std::array<BundleIdRow, 11> kNames{{
    {"Microsoft Teams", teams},
    {"teams-for-linux", teams},
    {"ZOOM VoiceEngine", zoom},
    {"Zoom", zoom},
    {"Webex", webex},
    {"Slack", slack},
    {"Google Chrome", chrome},
    {"Microsoft Edge", edge},
    {"Firefox", firefox},
    {"Brave", brave},
    {"Brave Browser", brave},
}};

// Folds only A to Z, whatever the locale, so "ABC" equals "abc" while other bytes must be
// identical.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> lookup(std::span<const BundleIdRow> rows, std::string_view key) {
  // A client that lacks this field falls through to the next table.
  if (key.empty()) return std::nullopt;
  for (const auto& r : rows)
    if (iequal(r.key, key)) return r.bundle_id;
  return std::nullopt;
}

}  // namespace

std::span<const BundleIdRow> app_id_rows() { return kAppIds; }
std::span<const BundleIdRow> binary_rows() { return kBinaries; }
std::span<const BundleIdRow> name_rows() { return kNames; }

std::optional<std::string_view> bundle_id_for(const LinuxApp& app) {
  if (auto b = lookup(kAppIds, app.app_id)) return b;
  std::string_view binary = app.binary;
  // The path /usr/bin/app is cut to app. A path that ends in a slash leaves an empty name, which
  // lookup rejects.
  if (auto slash = binary.rfind('/'); slash != std::string_view::npos) binary.remove_prefix(slash + 1);
  if (auto b = lookup(kBinaries, binary)) return b;
  return lookup(kNames, app.name);
}

}  // namespace platform::audio
