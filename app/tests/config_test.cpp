// The built-in configuration and context.
#include <gtest/gtest.h>

#include <set>

#include "app/config.hpp"
#include "app/assets.hpp"
#include "app/platform.hpp"
#include "base/config.hpp"
#include "base/text.hpp"
#include "navigation/page.hpp"
#include "shell/plugins/updater.hpp"

namespace cfg = tamo_app_lib::config;

// Checks the built-in values handed to the shell at start: the configuration with its plugin
// sections, the package information, the window icon and the context that joins them with the
// assets and the command authority. The tests ask the configuration functions afresh and share no
// state. The application version is written out in several of them, so a new release has to change
// them together, while the navigation version is separate.
TEST(Config, IdentityAndSettings) {
  const shell::Config c = cfg::configuration();
  EXPECT_EQ(c.product_name, "Tamo");
  EXPECT_EQ(c.version, "2.5.2");
  EXPECT_EQ(c.identifier, base::endpoints().app_identifier);
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_TRUE(c.global_api);
  ASSERT_TRUE(c.plugins.is_object());
  // Exactly the two plugin sections.
  EXPECT_EQ(c.plugins.size(), 2u);
  // The braces build {"desktop":{"schemes":["revuriz"]}}. The whole section is compared, so an
  // additional key fails too.
  EXPECT_EQ(c.plugins.at("deep-link"), (base::json{{"desktop", {{"schemes", {"revuriz"}}}}}));
}

TEST(Config, UpdaterSectionIsExactlyEndpointAndKey) {
  const base::json up = cfg::configuration().plugins.at("updater");
  ASSERT_TRUE(up.is_object());
  std::set<std::string> keys;
  // Collecting the keys in a set makes the comparison independent of their order and lets an extra
  // key fail.
  for (auto it = up.begin(); it != up.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"endpoints", "pubkey"}));
  ASSERT_EQ(up.at("endpoints").size(), 1u);
  EXPECT_EQ(up.at("endpoints")[0], "https://" + base::endpoints().update_host + "/downloads/tamo/latest.json");
  // The shell's updater accepts the section (https only, nothing insecure).
  auto parsed = shell::updater::parse_settings(up);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_FALSE(parsed->insecure_transport);
  // The parsed list must agree with update_endpoint(), so the section and the function cannot
  // drift apart.
  EXPECT_EQ(parsed->endpoints, std::vector<std::string>{cfg::update_endpoint()});
}

TEST(Config, PublicKeyIsAMinisignKeyInItsTwoLineForm) {
  const std::string key = cfg::configuration().plugins.at("updater").at("pubkey");
  // The key is base64 twice over: the outer layer wraps the whole two-line text, whose second line
  // is base64 again. 152 characters stand for at most 152 / 4 * 3 = 114 bytes.
  EXPECT_EQ(key.size(), 152u);
  const auto text = base::base64_decode(key);
  ASSERT_TRUE(text);
  const auto nl = text->find('\n');
  // Fatal, because npos + 1 wraps to 0 and the comment line would then be taken for the key.
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(text->rfind("untrusted comment:", 0), 0u);
  std::string line = text->substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto raw = base::base64_decode(line);
  ASSERT_TRUE(raw);
  // "Ed", an 8-byte key id and the 32-byte Ed25519 key.
  EXPECT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
}

TEST(Config, PackageInformation) {
  auto p = cfg::package_info();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Tamo");
  EXPECT_EQ(p->version.major, 2u);
  EXPECT_EQ(p->version.minor, 5u);
  EXPECT_EQ(p->version.patch, 2u);
  // A pre-release part would rank this version below the plain 2.5.2.
  EXPECT_TRUE(p->version.pre.empty());
  EXPECT_TRUE(p->version.build.empty());
  EXPECT_EQ(p->authors, "");
  EXPECT_FALSE(p->description.empty());
  EXPECT_EQ(p->description.find('\n'), std::string::npos);
  EXPECT_EQ(p->crate_name, "tamo-app");
}

TEST(Config, TwoVersionTextsStaySeparate) {
  EXPECT_EQ(cfg::app_version(), "2.5.2");
  EXPECT_EQ(tamo_navigation::VERSION, "2.1.0");
  const auto agent = tamo_navigation::user_agent_for(tamo_app_lib::platform::PLATFORM, tamo_navigation::VERSION);
  ASSERT_TRUE(agent);
  EXPECT_NE(agent->find(" RevuRiz/2.1.0 (macos)"), std::string::npos);
  // A feed offering the same or an older version is not newer.
  auto current = shell::parse_semver("2.5.2");
  ASSERT_TRUE(current);
  // Equal versions compare as 0, hence "less or equal". 1.9.9 is older because the major number
  // decides first, and a beta ranks below its release.
  for (const char* v : {"2.5.2", "2.5.1", "1.9.9", "2.5.2-beta.1"}) {
    auto other = shell::parse_semver(v);
    ASSERT_TRUE(other) << v;
    EXPECT_LE(shell::compare_semver(*other, *current), 0) << v;
  }
  auto newer = shell::parse_semver("2.5.3");
  ASSERT_TRUE(newer);
  EXPECT_GT(shell::compare_semver(*newer, *current), 0);
}

TEST(Config, DefaultWindowIcon) {
  const shell::Icon icon = cfg::default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // Fatal, because px indexes the buffer unchecked: 32 * 32 pixels of 4 bytes are 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rows follow each other from the top, four bytes to a pixel with alpha last. px(5, 16) starts
  // at byte (16 * 32 + 5) * 4 = 2068.
  auto px = [&](int x, int y) { return &icon.rgba[(static_cast<std::size_t>(y) * 32 + x) * 4]; };
  // Transparent margin and corners.
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(31, 31)[3], 0);
  EXPECT_EQ(px(3, 3)[3], 0);
  // Navy body.
  const auto* body = px(5, 16);
  EXPECT_EQ(body[0], 17);
  EXPECT_EQ(body[1], 24);
  EXPECT_EQ(body[2], 40);
  EXPECT_EQ(body[3], 255);
  // A light mark in the middle.
  const auto* mark = px(15, 15);
  EXPECT_GT(mark[0], 200);
  EXPECT_EQ(mark[3], 255);
}

TEST(Config, ContextRoutineHoldsEverything) {
  auto ctx = cfg::context_routine(tamo_app_lib::assets::resolver());
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->config.product_name, "Tamo");
  EXPECT_EQ(ctx->package.crate_name, "tamo-app");
  ASSERT_TRUE(ctx->default_window_icon);
  ASSERT_TRUE(ctx->authority);
  // The same totals as in the capability tests, here read from the authority the context carries.
  EXPECT_EQ(ctx->authority->catalogue.size(), 20u);
  EXPECT_EQ(ctx->authority->access.allowed_commands.size(), 30u);
  ASSERT_TRUE(ctx->assets);
  EXPECT_TRUE(ctx->assets("/index.html"));
  EXPECT_TRUE(ctx->assets("/app-icon.svg"));
  EXPECT_FALSE(ctx->assets("/other.html"));
}

TEST(Config, ApplicationDataDirectoryFollowsTheIdentifier) {
  // Made-up identifiers keep the test away from the application's own directory.
  auto a = shell::data_dir_for("example.tamo.one");
  auto b = shell::data_dir_for("example.tamo.two");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->filename(), "example.tamo.one");
}
