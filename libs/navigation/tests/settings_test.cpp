/*
 * Checks the in-memory rules for settings and start pages, mostly as tables of input and expected
 * result. Settings can arrive in two ways: from_json is lenient and falls back to defaults, while
 * apply_patch is strict and answers with an error kind. The remaining functions deal with pages:
 * remember_path reduces a full URL to a path worth keeping, remember_ok judges such a path, and
 * start_page_or_last combines the chosen page with the remembered one into the address to open. No
 * test here touches the disk or depends on another.
 */
#include "navigation/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "test_hosts.hpp"

namespace st = tamo_navigation::settings;
using base::json;
using st::PatchError;
using st::Quality;
using st::Settings;

namespace {

// The tables pass only well-formed JSON, so their rows test the meaning of values; syntax errors
// are covered by the read_settings tests.
json J(const char* text) { return json::parse(text); }

// The two flags are wifi first, then system audio, and the compiler would not notice a swap. The
// order differs from the JSON text, where systemAudio sorts before wifiOnly.
Settings make(std::optional<std::string> start, Quality q, bool wifi, bool sys) {
  Settings s;
  s.start_path = std::move(start);
  s.quality = q;
  s.wifi_only = wifi;
  s.system_audio = sys;
  return s;
}

TEST(SettingsFromJson, Table) {
  const Settings defaults;
  // A value of the wrong type or outside the permitted set gives that field its default and raises
  // no error. Types are not converted: "true" and 1 do not count as true. Unknown keys are skipped
  // and their neighbours still read, as the "theme" row shows, whereas apply_patch refuses them.
  const std::vector<std::pair<std::string, Settings>> cases = {
      {R"({"startPath":"/notizen","recorder":{"quality":"high"}})",
       make("/notizen", Quality::High, false, false)},
      {R"({"startPath":"/api/x"})", defaults},
      {R"({"startPath":5})", defaults},
      {R"({"startPath":"notizen"})", defaults},
      {R"({"startPath":"/"})", make("/", Quality::Voice, false, false)},
      {R"({"recorder":{"quality":"HIGH"}})", defaults},
      {R"({"recorder":{"quality":1}})", defaults},
      {R"({"recorder":{"quality":"voice","wifiOnly":true,"systemAudio":true}})",
       make(std::nullopt, Quality::Voice, true, true)},
      {R"({"recorder":{"wifiOnly":"true","systemAudio":1}})", defaults},
      {R"({"recorder":true})", defaults},
      {R"({"theme":"dark","recorder":{"extra":1,"wifiOnly":true}})",
       make(std::nullopt, Quality::Voice, true, false)},
      {R"([1,2])", defaults},
      {R"(null)", defaults},
      {R"("text")", defaults},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Settings::from_json(J(in.c_str())), out) << in;
}

TEST(SettingsToJson, CompactSortedForm) {
  // An absent start path is written as null instead of being left out, so the full set of keys is
  // present even for defaults.
  EXPECT_EQ(base::dump(Settings{}.to_json()),
            R"({"recorder":{"quality":"voice","systemAudio":false,"wifiOnly":false},"startPath":null})");
  EXPECT_EQ(base::dump(make("/notizen", Quality::High, true, false).to_json()),
            R"({"recorder":{"quality":"high","systemAudio":false,"wifiOnly":true},"startPath":"/notizen"})");
  // What to_json writes must be readable by from_json without loss, including a start path that
  // carries a query.
  for (const auto& s : {Settings{}, make("/a?b=1", Quality::High, true, true)})
    EXPECT_EQ(Settings::from_json(s.to_json()), s);
}

TEST(SettingsApplyPatch, Table) {
  // Start path, quality and wifiOnly differ from the defaults, so a patch that reset untouched
  // fields would show up in the results.
  const Settings current = make("/notizen", Quality::High, true, false);
  using R = std::expected<Settings, PatchError>;
  // A null startPath clears the page, while false or a number is a wrong type. InvalidValue means
  // the right type with unacceptable content. For the order rule, take wifiOnly 1 with quality
  // "x": "quality" sorts first, so the answer is InvalidValue although wifiOnly has a wrong type.
  // Likewise "recorder" comes before "zzz", but "aaa" before "recorder".
  const std::vector<std::pair<std::string, R>> cases = {
      {R"([])", std::unexpected(PatchError::NotAnObject)},
      {R"("x")", std::unexpected(PatchError::NotAnObject)},
      {R"(null)", std::unexpected(PatchError::NotAnObject)},
      {R"({})", current},
      {R"({"recorder":{}})", current},
      {R"({"startPath":null})", make(std::nullopt, Quality::High, true, false)},
      {R"({"startPath":"/"})", make("/", Quality::High, true, false)},
      {R"({"startPath":"/meetings?id=3"})", make("/meetings?id=3", Quality::High, true, false)},
      {R"({"startPath":"/api"})", std::unexpected(PatchError::InvalidValue)},
      {R"({"startPath":"//evil.example"})", std::unexpected(PatchError::InvalidValue)},
      {R"({"startPath":5})", std::unexpected(PatchError::WrongType)},
      {R"({"startPath":false})", std::unexpected(PatchError::WrongType)},
      {R"({"recorder":{"quality":"medium"}})", std::unexpected(PatchError::InvalidValue)},
      {R"({"recorder":{"quality":"HIGH"}})", std::unexpected(PatchError::InvalidValue)},
      {R"({"recorder":{"quality":2}})", std::unexpected(PatchError::WrongType)},
      {R"({"recorder":{"quality":"voice"}})", make("/notizen", Quality::Voice, true, false)},
      {R"({"recorder":{"wifiOnly":"true"}})", std::unexpected(PatchError::WrongType)},
      {R"({"recorder":{"systemAudio":null}})", std::unexpected(PatchError::WrongType)},
      {R"({"recorder":{"foo":1}})", std::unexpected(PatchError::UnknownKey)},
      {R"({"recorder":5})", std::unexpected(PatchError::WrongType)},
      {R"({"theme":"dark"})", std::unexpected(PatchError::UnknownKey)},
      // keys are visited in byte-wise order; the first failing one decides
      {R"({"zzz":1,"recorder":5})", std::unexpected(PatchError::WrongType)},
      {R"({"recorder":5,"aaa":1})", std::unexpected(PatchError::UnknownKey)},
      {R"({"recorder":{"wifiOnly":1,"quality":"x"}})", std::unexpected(PatchError::InvalidValue)},
      {R"({"Recorder":{}})", std::unexpected(PatchError::UnknownKey)},
      // nothing of a refused patch is applied
      {R"({"recorder":{"systemAudio":true},"startPath":"/api"})",
       std::unexpected(PatchError::InvalidValue)},
      {R"({"recorder":{"systemAudio":true}})", make("/notizen", Quality::High, true, true)},
      {R"({"recorder":{"systemAudio":true,"wifiOnly":false},"startPath":"/aufgaben"})",
       make("/aufgaben", Quality::High, false, true)},
  };
  // The result is a separate value; current is const and serves each row unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(Settings::apply_patch(current, J(in.c_str())), out) << in;
  // Fixes the numbers behind the names, so reordering the enumerators or inserting one between
  // them fails here.
  EXPECT_EQ(static_cast<int>(PatchError::NotAnObject), 0);
  EXPECT_EQ(static_cast<int>(PatchError::UnknownKey), 1);
  EXPECT_EQ(static_cast<int>(PatchError::WrongType), 2);
  EXPECT_EQ(static_cast<int>(PatchError::InvalidValue), 3);
}

TEST(StartPage, Table) {
  // The whole path becomes one query value, so its own "/", "?", "=" and "#" must be escaped or
  // they would be read as part of the outer address. Even "-" is escaped, as %2D. Encoding works
  // on UTF-8 bytes: the two bytes C3 A4 become %C3%A4. The root, a refused path and no path at all
  // give the bare page.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/meetings?id=3", "index.html?to=%2Fmeetings%3Fid%3D3"},
      {"/a-b", "index.html?to=%2Fa%2Db"},
      {"/einstellungen#app", "index.html?to=%2Feinstellungen%23app"},
      {"/\xC3\xA4", "index.html?to=%2F%C3%A4"},
      {"/", "index.html"},
      {"/api/x", "index.html"},
      {"notizen", "index.html"},
      {std::nullopt, "index.html"},
  };
  for (const auto& [in, out] : cases) {
    std::optional<std::string_view> p;
    // The view points into the table's string, which outlives the call.
    if (in) p = *in;
    EXPECT_EQ(st::start_page(p), out) << in.value_or("(none)");
  }
}

TEST(RememberOk, Table) {
  // Only the first segment is compared with the sign-in and sign-out names, as a whole and without
  // regard to case. So "/LOGOUT/x" is refused, but "/login-hilfe" and "/x/login" pass. The root,
  // queries, fragments and ".." segments are refused too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/notizen", true},     {"/meetings/abc", true}, {"/login-hilfe", true},
      {"/x/login", true},     {"/", false},            {"/notizen?x=1", false},
      {"/notizen#a", false},  {"/Login", false},       {"/LOGOUT/x", false},
      {"/anmelden", false},   {"/abmelden/x", false},  {"/login", false},
      {"", false},            {"notizen", false},      {"/api/x", false},
      {"/a/../b", false},     {"/%6Cogin", true},      // taken as written
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(st::remember_ok(in), out) << in;
}

TEST(RememberPath, Table) {
  // Scheme, host and port must all match. Port 443 is the default for https and counts as the same
  // origin, 8443 does not, and a trailing dot makes a different host. Query and fragment are
  // dropped before the path is judged: "/notizen?x=1#a" yields "/notizen", though remember_ok
  // would refuse the longer text. Escapes such as %20 stay as written.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://app.tamo.example/notizen?x=1#a", "/notizen"},
      {"https://app.tamo.example:443/notizen", "/notizen"},
      {"https://app.tamo.example/meetings/abc", "/meetings/abc"},
      {"https://app.tamo.example/a%20b", "/a%20b"},
      {"https://app.tamo.example/anmelden", std::nullopt},
      {"https://app.tamo.example/", std::nullopt},
      {"https://app.tamo.example/api/me", std::nullopt},
      {"https://app.tamo.example:8443/notizen", std::nullopt},
      {"https://other.example/notizen", std::nullopt},
      {"https://app.tamo.example./notizen", std::nullopt},
      {"http://app.tamo.example/notizen", std::nullopt},
      {"tamo://localhost/index.html", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(st::remember_path(in), out) << in;
}

TEST(StartPageOrLast, Table) {
  // start is the page chosen in the settings, last the remembered one; either may be absent.
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> last;
    std::string expected;
  };
  // A usable start page other than "/" wins. Otherwise the remembered page gets its turn, so both
  // "/" and the refused "/api" lead to "/notizen". The remembered page is held to the stricter
  // rule of remember_ok: "/notizen?x=1" is dropped, although start_page accepts a query in a
  // chosen page.
  const std::vector<Case> cases = {
      {"/einstellungen", "/notizen", "index.html?to=%2Feinstellungen"},
      {"/", "/notizen", "index.html?to=%2Fnotizen"},
      {std::nullopt, "/notizen", "index.html?to=%2Fnotizen"},
      {std::nullopt, "/login", "index.html"},
      {std::nullopt, "", "index.html"},
      {std::nullopt, "notizen", "index.html"},
      {std::nullopt, "/notizen?x=1", "index.html"},
      {"/api", "/notizen", "index.html?to=%2Fnotizen"},
      {std::nullopt, std::nullopt, "index.html"},
      {"/", std::nullopt, "index.html"},
  };
  for (const auto& c : cases) {
    // Left empty for an absent value, so that absence and an empty string reach the function as
    // different inputs.
    std::optional<std::string_view> s, l;
    if (c.start) s = *c.start;
    if (c.last) l = *c.last;
    EXPECT_EQ(st::start_page_or_last(s, l), c.expected)
        << c.start.value_or("(none)") << " " << c.last.value_or("(none)");
  }
}

}  // namespace
