/*
 * Checks the mapping from Linux clients to bundle identifiers, and the tables behind it. The first
 * tests go through bundle_id_for and cover hits, precedence between the three fields, and misses.
 * The last one walks the raw rows, so it also covers entries that no lookup case names.
 */
#include "audio/bundle_ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform::audio {
namespace {

// The client's members are application id, binary and display name, in that order. An empty one is
// skipped by the lookup.
struct Case {
  LinuxApp app;
  std::optional<std::string_view> want;
};

TEST(BundleIds, MapsClientsByAppIdBinaryAndName) {
  // One row has a binary and a name that map to different identifiers: the binary's
  // com.microsoft.teams has to win over the name's com.microsoft.teams2.
  const Case cases[] = {
      {{"us.zoom.Zoom", "", ""}, "us.zoom.xos"},
      {{"", "zoom", ""}, "us.zoom.xos"},
      {{"", "/opt/zoom/zoom", ""}, "us.zoom.xos"},
      {{"", "", "ZOOM VoiceEngine"}, "us.zoom.xos"},
      {{"", "", "zoom voiceengine"}, "us.zoom.xos"},
      {{"com.github.IsmaelMartinez.teams_for_linux", "", ""}, "com.microsoft.teams2"},
      {{"", "teams-for-linux", ""}, "com.microsoft.teams2"},
      {{"", "teams", "Microsoft Teams"}, "com.microsoft.teams"},
      {{"", "", "Microsoft Teams"}, "com.microsoft.teams2"},
      {{"", "CiscoCollabHost", ""}, "Cisco-Systems.Spark"},
      {{"com.slack.Slack", "", ""}, "com.tinyspeck.slackmacgap"},
      {{"", "slack", ""}, "com.tinyspeck.slackmacgap"},
      {{"", "chrome", "Google Chrome"}, "com.google.Chrome"},
      {{"", "google-chrome-stable", ""}, "com.google.Chrome"},
      {{"", "msedge", ""}, "com.microsoft.edgemac"},
      {{"", "firefox-esr", ""}, "org.mozilla.firefox"},
      {{"org.mozilla.firefox", "", ""}, "org.mozilla.firefox"},
      {{"", "", "Firefox"}, "org.mozilla.firefox"},
      {{"", "brave", ""}, "com.brave.Browser"},
      {{"com.brave.Browser", "", ""}, "com.brave.Browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app.app_id) + "|" + std::string(c.app.binary) + "|" + std::string(c.app.name));
    EXPECT_EQ(bundle_id_for(c.app), c.want);
  }
}

// The filled fields of a client point to different applications, so the result shows which table
// answered.
TEST(BundleIds, AppIdWinsOverBinaryAndBinaryOverName) {
  // A Flatpak'd Firefox whose binary inside the sandbox is named like another client.
  EXPECT_EQ(bundle_id_for({"org.mozilla.firefox", "chrome", "Slack"}), "org.mozilla.firefox");
  EXPECT_EQ(bundle_id_for({"", "slack", "Firefox"}), "com.tinyspeck.slackmacgap");
  // An unknown application id falls through to the binary.
  EXPECT_EQ(bundle_id_for({"org.example.Player", "zoom", ""}), "us.zoom.xos");
}

TEST(BundleIds, UnknownOrPartialNamesDoNotMatch) {
  // The directory row becomes an empty binary once everything up to the last slash is cut, and an
  // empty key matches no row.
  const LinuxApp misses[] = {
      {"", "", ""},
      {"", "vlc", "VLC media player"},
      {"", "zoomer", ""},           // longer than a key
      {"", "zoo", ""},              // shorter than a key
      {"", "chromium", "Chromium"}, // not one of the known applications
      {"", "/usr/bin/", ""},        // a directory without a binary
      {"us.zoom", "", ""},          // a bundle identifier is not a sandbox application id
  };
  for (const auto& app : misses) EXPECT_EQ(bundle_id_for(app), std::nullopt) << app.binary << app.name;
}

TEST(BundleIds, TablesNameOnlyKnownMeetingApplicationsAndBrowsers) {
  // The set also holds identifiers that no row uses. The check runs only from row to set, so an
  // unused entry here does not fail.
  const std::set<std::string_view> known = {
      "com.microsoft.teams2", "com.microsoft.teams",   "us.zoom.xos",
      "com.webex.meetingmanager", "Cisco-Systems.Spark", "com.cisco.webexmeetingsapp",
      "com.tinyspeck.slackmacgap", "com.apple.FaceTime", "com.google.Chrome",
      "com.apple.Safari", "com.microsoft.edgemac", "company.thebrowser.Browser",
      "org.mozilla.firefox", "com.brave.Browser"};
  for (auto rows : {app_id_rows(), binary_rows(), name_rows()}) {
    ASSERT_FALSE(rows.empty());
    // Started afresh for each table, because the same key may stand in two tables, as
    // teams-for-linux does.
    std::set<std::string> keys;
    for (const auto& r : rows) {
      EXPECT_TRUE(known.contains(r.bundle_id)) << r.bundle_id;
      std::string lower;
      // The lookup ignores ASCII case and takes the first hit, so a key that differs from an
      // earlier one only in case could not be reached.
      for (char ch : r.key) lower += char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      EXPECT_TRUE(keys.insert(lower).second) << "duplicate key " << r.key;
    }
  }
}

}  // namespace
}  // namespace platform::audio
