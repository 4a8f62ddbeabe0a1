#include "navigation/page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "navigation/asset_origin.hpp"
#include "navigation/entries.hpp"
#include "test_hosts.hpp"

namespace tn = tamo_navigation;

namespace {

constexpr const char* kBridgeHead =
    "(function (p) { var n = 0; (function go() { if (typeof window.__tamoNavigate === 'function') "
    "window.__tamoNavigate(p); else if (n++ < 30) setTimeout(go, 100); else location.href = p; "
    "})(); })(";

TEST(BridgeScript, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/notizen", std::string(kBridgeHead) + "\"/notizen\")"},
      {"/a\"b", std::string(kBridgeHead) + "\"/a\\\"b\")"},
      {"/\xC3\xA4", std::string(kBridgeHead) + "\"/\xC3\xA4\")"},
      {"/x?a=1#f", std::string(kBridgeHead) + "\"/x?a=1#f\")"},
      {"/api/x", std::nullopt},
      {"notizen", std::nullopt},
      {"//evil.example/", std::nullopt},
      {"/" + std::string(512, 'a'), std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::bridge_script(in), out) << in;
}

TEST(StartTargetScript, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/meetings?id=3", "window.__tamoTo=\"/meetings?id=3\";"},
      {"/a\"b", "window.__tamoTo=\"/a\\\"b\";"},
      {"/\xC3\xA4", "window.__tamoTo=\"/\xC3\xA4\";"},
      {"/api", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::start_target_script(in), out) << in;
}

TEST(OfflinePageUrl, Table) {
  const std::string off = std::string(tn::ASSET_ORIGIN) + "/index.html?offline=1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://app.tamo.example/meetings?id=3#x", off + "&to=%2Fmeetings%3Fid%3D3"},
      {"https://app.tamo.example/", off},
      {"https://app.tamo.example/?x=1", off + "&to=%2F%3Fx%3D1"},
      {"https://app.tamo.example/meetings?", off + "&to=%2Fmeetings%3F"},
      {"https://app.tamo.example/a-b.c", off + "&to=%2Fa%2Db%2Ec"},
      {"https://app.tamo.example/a_b~c", off + "&to=%2Fa%5Fb%7Ec"},
      {"https://app.tamo.example/%C3%A4", off + "&to=%2F%25C3%25A4"},
      {"https://app.tamo.example:443/x", off + "&to=%2Fx"},
      {"https://other.example/meetings", off},
      {"https://app.tamo.example:8443/meetings", off},
      {"https://app.tamo.example/api/x", off},
      {"https://app.tamo.example/%2e%2e/api/x", off},
      {"https://u@app.tamo.example/meetings", off},
      {"http://app.tamo.example/meetings", off},
      {"https://app.tamo.example/x\n", off},
      {"not a url", off},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::offline_page_url(tn::ASSET_ORIGIN, in), out) << in;
}

TEST(UserAgent, Table) {
  const std::string mac =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"macos", "2.1.0", mac + " RevuRiz/2.1.0 (macos)"},
      {"ipados", "2.1.0", mac + " RevuRiz/2.1.0 (ipados)"},
      {"macos", "2.1.0+build.7", mac + " RevuRiz/2.1.0+build.7 (macos)"},
      {"macos", "2.1.0-rc.1", mac + " RevuRiz/2.1.0-rc.1 (macos)"},
      {"ios", "1",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Mobile/15E148 RevuRiz/1 (ios)"},
      {"android", "1",
       "Mozilla/5.0 (Linux; Android 14; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
       "Mobile Safari/537.36 RevuRiz/1 (android)"},
      {"windows", "1",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) RevuRiz/1 "
       "(windows)"},
      {"linux", "2.1.0", std::nullopt},
      {"MACOS", "2.1.0", std::nullopt},
      {"", "2.1.0", std::nullopt},
      {"macos", "", std::nullopt},
      {"macos", "2.1 0", std::nullopt},
      {"macos", "2.1/0", std::nullopt},
      {"macos", "2.1.0)", std::nullopt},
      {"macos", "2.1.0\n", std::nullopt},
  };
  for (const auto& [platform, version, out] : cases)
    EXPECT_EQ(tn::user_agent_for(platform, version), out) << platform << " " << version;
  // What the window uses.
  EXPECT_EQ(tn::user_agent_for("macos", tn::VERSION), mac + " RevuRiz/2.1.0 (macos)");
}

TEST(Entries, EntryPath) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"start", "/"},
      {"notizen", "/notizen"},
      {"meetings", "/meetings"},
      {"neue-aufnahme", "/meetings?schnellaufnahme=1"},
      {"einstellungen", "/einstellungen#app"},
      {"meine-aufgaben", "/aufgaben"},
      {"tamo-einstellungen", "/einstellungen"},
      {"Start", std::nullopt},
      {"neue_aufnahme", std::nullopt},
      {"start ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::entries::entry_path(in), out) << in;
}

TEST(Entries, IsGerman) {
  EXPECT_TRUE(tn::entries::is_german(std::nullopt));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},   {"d", false},    {"en", false}, {"en-DE", false}, {"fr-de", false},
      {"de", true},  {"DE", true},    {"dE", true},  {"de-CH", true},  {"deu", true},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::entries::is_german(in), out) << in;
}

}  // namespace
