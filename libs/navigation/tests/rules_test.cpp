#include "navigation/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_hosts.hpp"

namespace tn = tamo_navigation;
using tn::MainFrameAction;
using tn::NewWindowAction;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct BoolCase {
  std::string input;
  bool expected;
};

TEST(AppPath, Table) {
  const std::vector<BoolCase> cases = {
      // shape
      {"/", true},
      {"/?x=1", true},
      {"", false},
      {"meetings", false},
      {"//x", false},
      {"/a\\b", false},
      {"/a b", true},
      {"/\xC3\xA4", true},  // ä
      {"/a\tb", false},
      {"/a\nb", false},
      {"/a\xC2\x85", false},  // NEL, a C1 control
      {"/\xFF", false},       // not UTF-8
      // percent escapes, over the whole text
      {"/x?a=%", false},
      {"/x?a=%41", true},
      {"/x#%zz", false},
      {"/%C3%A4", true},
      {"/%C3%28", false},
      {"/%2Fx", false},
      {"/%2F", false},
      {"/%5C", false},
      {"/x%5cy", false},
      {"/a%00", false},
      {"/a%0A", false},
      {"/x?a=%5C", true},  // only the path part is decoded for the shape test
      // dot segments, also escaped
      {"/a/./b", false},
      {"/a/../b", false},
      {"/%2e%2e/b", false},
      {"/.%2E/b", false},
      {"/a/%2E", false},
      {"/a%2F..%2Fb", false},
      {"/..", false},
      {"/.", false},
      {"/a//b", true},
      {"/a%2F%2Fb", true},
      {"/a/.b", true},
      {"/x/..a", true},
      {"/a%2Fb", true},
      {"/x?a=../..", true},
      // reserved first segments
      {"/api", false},
      {"/api/", false},
      {"/API/x", false},
      {"/Api?x=1", false},
      {"/api#x", false},
      {"/sso", false},
      {"/auth/x", false},
      {"/AUTH", false},
      {"/%61pi", false},
      {"/_next/x", false},
      {"/%5Fx", false},
      {"/apis", true},
      {"/authx", true},
      {"/x/api", true},
      {"/x/_y", true},
      {"/%20api", true},
      {"/meetings?schnellaufnahme=1", true},
      {"/einstellungen#app", true},
      // the path part ends at the first raw "?" or "#"
      {"/x#a?b", true},
      {"/a%3Fb", true},
      {"/api%3Fx", true},  // one segment "api?x"
  };
  for (const auto& c : cases) EXPECT_EQ(tn::is_app_path(c.input), c.expected) << c.input;
}

TEST(AppPath, LengthCountsCharactersNotBytes) {
  EXPECT_TRUE(tn::is_app_path("/" + std::string(511, 'a')));
  EXPECT_FALSE(tn::is_app_path("/" + std::string(512, 'a')));
  // 511 two-byte characters: 1023 bytes but 512 characters.
  EXPECT_TRUE(tn::is_app_path("/" + repeat("\xC3\xA4", 511)));
  EXPECT_FALSE(tn::is_app_path("/" + repeat("\xC3\xA4", 512)));
  // The query and fragment count too.
  EXPECT_FALSE(tn::is_app_path("/x?" + std::string(510, 'a')));
}

TEST(ShapeOk, Table) {
  const std::vector<BoolCase> cases = {
      {"/", true}, {"/a", true}, {"", false}, {"a", false}, {"//", false},
      {"/\\", false}, {"/a\x7F", false}, {"/a b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tn::shape_ok(c.input), c.expected) << c.input;
}

TEST(StrictPercentDecode, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"a%41", "aA"},
      {"%2b", "+"},
      {"a+b", "a+b"},
      {"%C3%A4", "\xC3\xA4"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%4G", std::nullopt},
      {"%%41", std::nullopt},
      {"%C3", std::nullopt},
      {"%FF", std::nullopt},
      {"%ED%A0%80", std::nullopt},  // a surrogate
      {"\xFF", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::strict_percent_decode(in), out) << in;
}

// What a browser's URL parser makes of tricky inputs decides the host.
TEST(PlainHttpsHost, Table) {
  const std::optional<std::string> app = nav_test::APP;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://app.tamo.example/", app},
      {"https://app.tamo.example", app},
      {"https://app.tamo.example:443/x", app},
      {"https://app.tamo.example:0443/x", app},
      {"https://app.tamo.example:/x", app},
      {"https://app.tamo.example:8443/", std::nullopt},
      {"https://app.tamo.example:80/", std::nullopt},
      {"https://u@app.tamo.example/", std::nullopt},
      {"https://u:p@app.tamo.example/", std::nullopt},
      {"https://:p@app.tamo.example/", std::nullopt},
      {"https://@app.tamo.example/", app},  // empty user info is no user info
      {"http://app.tamo.example/", std::nullopt},
      {"wss://app.tamo.example/", std::nullopt},
      {"https://app.tamo.example\t/", std::nullopt},
      {"https://app.tamo.example/\n", std::nullopt},
      {"https://app.\rtamo.example/", std::nullopt},
      {"https://app.tamo.example/\xC2\x85", std::nullopt},
      {"HTTPS://APP.TAMO.EXAMPLE/X", app},
      {"https://app.tamo.example./", "app.tamo.example."},
      {"https://app%2Etamo%2Eexample/", app},
      {"https://app.tamo.example%2Fevil.example/", std::nullopt},
      {"https://evil.example\\@app.tamo.example/", "evil.example"},
      {"https://app.tamo.example\\evil.example/", app},
      {"https://evil.example#@app.tamo.example", "evil.example"},
      {"https://evil.example?@app.tamo.example", "evil.example"},
      {"https://app.tamo.example@evil.example/", std::nullopt},
      {"https://app.tamo.example:443@evil.example/", std::nullopt},
      {"https:app.tamo.example/x", app},
      {"https:\\\\app.tamo.example\\x", app},
      {"https:///app.tamo.example/", app},
      {"  https://app.tamo.example/  ", app},
      {"https://\xEF\xBD\x81pp.tamo.example/", app},  // full-width "a" maps to "a"
      {"https://app.tamo.example.evil.example/", "app.tamo.example.evil.example"},
      {"https://[::1]/", "[::1]"},
      {"https://0x7f.1/", "127.0.0.1"},
      {"https://app.tamo.example:99999/", std::nullopt},
      {"not a url", std::nullopt},
      {"/notizen", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::plain_https_host(in), out) << in;
}

TEST(MainFrameAllowed, OnlyTheAppHost) {
  const std::vector<BoolCase> cases = {
      {"https://app.tamo.example/notizen", true},
      {"https://APP.tamo.example:443/", true},
      {"https://app.tamo.example./", false},
      {"https://x.app.tamo.example/", false},
      {"https://tamo.example/", false},
      {"https://app.tamo.example.evil.example/", false},
      {"https://evil.example/https://app.tamo.example/", false},
      {"https://evil.example\\@app.tamo.example/", false},
      {"blob:https://app.tamo.example/uuid", false},
      {"tamo://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tn::is_main_frame_allowed(c.input), c.expected) << c.input;
    EXPECT_EQ(tn::is_allowed_push_url(c.input), c.expected) << c.input;
  }
}

TEST(HostsComeFromTheEndpointsInForce, Swapped) {
  base::Endpoints saved = base::endpoints();
  base::Endpoints other = saved;
  other.app_host = "other.tamo.example";
  base::set_endpoints_for_tests(other);
  EXPECT_TRUE(tn::is_main_frame_allowed("https://other.tamo.example/"));
  EXPECT_FALSE(tn::is_main_frame_allowed("https://app.tamo.example/"));
  base::set_endpoints_for_tests(saved);
  EXPECT_TRUE(tn::is_main_frame_allowed("https://app.tamo.example/"));
}

TEST(LocalAppUrl, Table) {
  const std::vector<BoolCase> cases = {
      {"tamo://localhost/index.html", true},
      {"tamo://localhost", true},
      {"tamo://localhost/index.html?offline=1#x", true},
      {"TAMO://localhost/", true},
      {"tamo://LOCALHOST/", false},  // the host of this scheme is not lower-cased
      {"tamo://localhost:80/", false},
      {"tamo://u@localhost/", false},
      {"tamo://:p@localhost/", false},
      {"tamo://evil\\@localhost/", false},
      {"tamo://localhost\\@evil.example/", false},
      {"tamo://localhost./", false},
      {"tamo://localhost.evil.example/", false},
      {"tamo://localhost%2E/", false},
      {"tamo://localhost\t/", false},
      {"tamo:localhost", false},
      {"tamo:///localhost", false},
      {"tamox://localhost/", false},
      {"tamo://evil.example/", false},
      // the shell serves no http or https form of the asset origin
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tn::is_local_app_url(c.input), c.expected) << c.input;
}

TEST(ExternalScheme, Table) {
  const std::vector<BoolCase> cases = {
      {"mailto:a@b.example", true},  {"MAILTO:a@b.example", true},
      {"tel:+4930123", true},        {"http://x.example/", true},
      {"HTTP://x.example/", true},   {"https://x.example/", true},
      {"javascript:alert(1)", false}, {"file:///etc/passwd", false},
      {"data:text/html,x", false},   {"ftp://x.example/", false},
      {"sms:123", false},            {"mailto:\ta@b.example", false},
      {"not a url", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tn::is_external_scheme(c.input), c.expected) << c.input;
}

TEST(FrameAllowed, Table) {
  const std::vector<BoolCase> cases = {
      {"about:srcdoc", true},
      {"about:blank", true},
      {"about:blank#x", true},
      {"about:blank#", true},
      {"about:blank?x", false},
      {"about:blank#\n", false},
      {"about:srcdoc#x", false},
      {"ABOUT:BLANK", false},
      {"blob:https://app.tamo.example/3f2a-77b1", true},
      {"blob:https://app.tamo.example/", true},
      {"blob:https://app.tamo.example/a/b", false},
      {"blob:https://app.tamo.example/a@b", false},
      {"blob:https://app.tamo.example/a\\b", false},
      {"blob:https://app.tamo.example/x\t", false},
      {"blob:https://app.tamo.example:443/x", false},
      {"blob:https://app.tamo.example.evil.example/x", false},
      {"blob:https://evil.example/x", false},
      {"blob:http://app.tamo.example/x", false},
      {"BLOB:https://app.tamo.example/x", false},
      {"https://app.tamo.example/embed", true},
      {"https://video.tamo.example/embed/1", true},
      {"https://video-nocookie.tamo.example/embed/1", true},
      {"https://player.tamo.example/v/1", true},
      {"https://docs-viewer.tamo.example/d", true},
      {"https://drive-viewer.tamo.example/d", true},
      {"https://challenge.tamo.example/c", true},
      {"https://VIDEO.TAMO.EXAMPLE/", true},
      {"https://x.video.tamo.example/", false},
      {"https://video.tamo.example./", false},
      {"http://video.tamo.example/", false},
      {"https://video.tamo.example:8443/", false},
      {"https://u@video.tamo.example/", false},
      {"https://evil.example/", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"tamo://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tn::is_frame_allowed(c.input), c.expected) << c.input;
    EXPECT_EQ(tn::sub_frame_action(c.input), !c.expected) << c.input;
  }
}

TEST(MainFrameAction, Table) {
  const std::vector<std::pair<std::string, MainFrameAction>> cases = {
      {"https://app.tamo.example/notizen", MainFrameAction::Allow},
      {"tamo://localhost/index.html?to=%2Fx", MainFrameAction::Allow},
      {"https://evil.example/", MainFrameAction::OpenExternal},
      {"https://app.tamo.example:8443/", MainFrameAction::OpenExternal},
      {"http://app.tamo.example/", MainFrameAction::OpenExternal},
      {"https://video.tamo.example/embed/1", MainFrameAction::OpenExternal},
      {"mailto:a@b.example", MainFrameAction::OpenExternal},
      {"tel:+4930123", MainFrameAction::OpenExternal},
      {"http://localhost/index.html", MainFrameAction::OpenExternal},
      {"javascript:alert(1)", MainFrameAction::Cancel},
      {"file:///etc/passwd", MainFrameAction::Cancel},
      {"data:text/html,x", MainFrameAction::Cancel},
      {"about:blank", MainFrameAction::Cancel},
      {"blob:https://app.tamo.example/uuid", MainFrameAction::Cancel},
      {"https://app.tamo.example\t/", MainFrameAction::Cancel},
      {"", MainFrameAction::Cancel},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::main_frame_action(in), out) << in;
  EXPECT_EQ(static_cast<int>(MainFrameAction::Allow), 0);
  EXPECT_EQ(static_cast<int>(MainFrameAction::OpenExternal), 1);
  EXPECT_EQ(static_cast<int>(MainFrameAction::Cancel), 2);
}

TEST(NewWindowAction, Table) {
  const std::vector<std::pair<std::string, NewWindowAction>> cases = {
      {"https://app.tamo.example/notizen", NewWindowAction::LoadInMainView},
      {"tamo://localhost/index.html", NewWindowAction::Cancel},
      {"https://evil.example/", NewWindowAction::OpenExternal},
      {"mailto:a@b.example", NewWindowAction::OpenExternal},
      {"javascript:alert(1)", NewWindowAction::Cancel},
      {"about:blank", NewWindowAction::Cancel},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::new_window_action(in), out) << in;
  EXPECT_EQ(static_cast<int>(NewWindowAction::OpenExternal), 0);
  EXPECT_EQ(static_cast<int>(NewWindowAction::LoadInMainView), 1);
  EXPECT_EQ(static_cast<int>(NewWindowAction::Cancel), 2);
}

TEST(OpenExternalAndLoadInWebview, Table) {
  struct Case {
    std::string url;
    bool open_external;
    bool load;
  };
  const std::vector<Case> cases = {
      {"https://video.tamo.example/embed/1", false, true},
      {"https://evil.example/", true, false},
      {"javascript:alert(1)", false, false},
      {"https://app.tamo.example/notizen", false, true},
      {"tamo://localhost/index.html", false, true},
      {"mailto:a@b.example", true, false},
      {"about:blank", false, true},
      {"file:///etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tn::should_open_external(c.url), c.open_external) << c.url;
    EXPECT_EQ(tn::should_load_in_webview(c.url), c.load) << c.url;
  }
}

TEST(LoadedIsPath, Table) {
  struct Case {
    std::string loaded;
    std::string path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"https://app.tamo.example/meetings?x=1", "/meetings?x=1", true},
      {"https://app.tamo.example/meetings?x=1", "/meetings?x=1#top", true},
      {"https://app.tamo.example/meetings?x=1", "/meetings", false},
      {"https://app.tamo.example/meetings?", "/meetings?", true},
      {"https://app.tamo.example/meetings?", "/meetings", false},
      {"https://app.tamo.example/meetings#frag", "/meetings", true},
      {"https://app.tamo.example/a%20b", "/a%20b", true},
      {"https://app.tamo.example/a%20b", "/a b", false},
      {"https://app.tamo.example/", "/", true},
      {"https://other.example/meetings", "/meetings", false},
      {"http://app.tamo.example/meetings", "/meetings", false},
      {"tamo://localhost/meetings", "/meetings", false},
      {"not a url", "/meetings", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tn::loaded_is_path(c.loaded, c.path), c.expected) << c.loaded << " " << c.path;
}

TEST(PushTarget, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/notizen#a", "/notizen#a"},
      {"/meetings?id=3", "/meetings?id=3"},
      {"https://app.tamo.example/meetings?id=3#x", "/meetings?id=3"},
      {"https://app.tamo.example/", "/"},
      {"https://app.tamo.example/meetings?", "/meetings?"},
      {"https://app.tamo.example/a b", "/a%20b"},
      {"https://other.example/x", std::nullopt},
      {"https://app.tamo.example/api/x", std::nullopt},
      {"https://app.tamo.example/%2e%2e/api/x", std::nullopt},  // the parser resolves the dots
      {"https://app.tamo.example/x/%2E./api", std::nullopt},
      {"https://app.tamo.example\\api", std::nullopt},
      {"https://app.tamo.example:8443/x", std::nullopt},
      {"https://u@app.tamo.example/x", std::nullopt},
      {"http://app.tamo.example/x", std::nullopt},
      {"//evil.example/x", std::nullopt},
      {"/api/x", std::nullopt},
      {"notizen", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::push_target(in), out) << in;
}

}  // namespace
