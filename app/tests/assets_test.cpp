// The embedded start page and icon: stored compressed, served decoded, with the start
// page's origin constant following the web application's host in force.
#include <gtest/gtest.h>

#include <string>

#include "app/assets.hpp"
#include "base/config.hpp"
#include "shell/assets.hpp"
#include "tamo/build_config.hpp"

namespace {

using tamo_app_lib::assets::brotli_decode;
using tamo_app_lib::assets::compressed;
using tamo_app_lib::assets::load;
using tamo_app_lib::assets::resolver;

// The size comparison shows that the stored form really is compressed. What load() gives is only
// checked for being non-empty, since the start page has its origin filled in and need not equal
// the decoded bytes.
TEST(Assets, BothAssetsAreStoredCompressedAndServedDecoded) {
  for (const char* path : {"/index.html", "/app-icon.svg"}) {
    SCOPED_TRACE(path);
    const auto stored = compressed(path);
    ASSERT_TRUE(stored);
    const auto decoded = brotli_decode(*stored);
    ASSERT_TRUE(decoded);
    EXPECT_LT(stored->size(), decoded->size());
    const auto asset = load(path);
    ASSERT_TRUE(asset);
    EXPECT_FALSE(asset->bytes.empty());
  }
  EXPECT_EQ(load("/index.html")->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(load("/app-icon.svg")->mime_type, "image/svg+xml");
}

// A path must match exactly: case counts, the leading slash is required, and "/x/../index.html" is
// not resolved to the page.
TEST(Assets, UnknownPathsAndDamagedStreamsGiveNothing) {
  for (const char* path : {"/", "", "/index.htm", "/INDEX.HTML", "/app-icon.png", "index.html", "/x/../index.html"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(compressed(path));
    EXPECT_FALSE(load(path));
  }
  // A copy of the stored bytes, so that it can be cut in half and extended below.
  const std::string stored(*compressed("/index.html"));
  EXPECT_FALSE(brotli_decode(stored.substr(0, stored.size() / 2)));  // cut short
  EXPECT_FALSE(brotli_decode(stored + "extra"));                      // trailing bytes
  EXPECT_FALSE(brotli_decode("not brotli at all"));
}

TEST(Assets, StartPageCarriesItsTextsAndConstants) {
  const std::string page = load("/index.html")->bytes;
  for (const char* want : {
           "<html lang=\"de\">", "<meta charset=\"utf-8\">", "<title>Tamo</title>",
           "content=\"#f6f7f9\" media=\"(prefers-color-scheme: light)\"",
           "content=\"#0f1320\" media=\"(prefers-color-scheme: dark)\"",
           "<img class=\"icon\" src=\"app-icon.svg\" alt=\"\" width=\"72\" height=\"72\">",
           "<section id=\"loading\" aria-live=\"polite\">", "<section id=\"offline\" aria-live=\"polite\" hidden>",
           "<button id=\"retry\" type=\"button\" data-t=\"retry\">Erneut versuchen</button>",
           "Tamo wird geladen \xE2\x80\xA6", "Keine Verbindung zum Tamo",
           "Pr\xC3\xBC" "fe deine Internetverbindung und versuche es erneut.",
           "'Loading Tamo \\u2026'", "'Can\\u2019t reach Tamo'", "'Check your internet connection and try again.'",
           "'Try again'", "var MAX_APP_PATH = 512;", "var PING_TIMEOUT_MS = 8000;",
           "var STUCK_TIMEOUT_MS = HAS_GUARD ? 0 : 60000;",
           "/RevuRiz\\/\\S+ \\((?:ios|ipados|macos)\\)/", "--accent: #1f4fd8;", "--accent: #6d93ff;",
           "animation: spin 0.9s linear infinite;", "animation-duration: 2.5s;"}) {
    // Printing the text names the missing entry, and the loop goes on to report the others.
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // The page needs nothing from the network.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);
}

TEST(Assets, IconIsTheSquareWordmark) {
  const std::string svg = load("/app-icon.svg")->bytes;
  EXPECT_NE(svg.find("viewBox=\"0 0 1024 1024\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#111828\""), std::string::npos);
  // The inner drawing is scaled evenly: 818.7 / 289.7 and 488.9 / 173 are both about 2.826, so
  // changing one side alone would alter the proportions of its box.
  EXPECT_NE(svg.find("x=\"79.7\" y=\"265.7\" width=\"818.7\" height=\"488.9\" viewBox=\"0 0 289.7 173\""),
            std::string::npos);
  EXPECT_NE(svg.find("stroke-width=\"5\""), std::string::npos);
}

// Runs last in this program: it replaces the endpoints for the rest of the process.
TEST(Assets, ZZStartPageHandsOverToTheOriginInForce) {
  // Has to be checked before the endpoints are replaced below, while the host of the build is
  // still in force.
  const std::string build_origin = "var TAMO_ORIGIN = 'https://" + std::string(tamo::build::kAppHost) + "';";
  EXPECT_NE(load("/index.html")->bytes.find(build_origin), std::string::npos);

  // Starts from the endpoints of the build, so the host is the one value that differs.
  auto e = base::build_endpoints();
  e.app_host = "127.0.0.1";
  base::set_endpoints_for_tests(e);
  const std::string page = load("/index.html")->bytes;
  EXPECT_NE(page.find("var TAMO_ORIGIN = 'https://127.0.0.1';"), std::string::npos);
  // The second load() must show the new host and no trace of the old one, which proves that the
  // constant is filled in on each load and not kept from the first.
  EXPECT_EQ(page.find(build_origin), std::string::npos);
  // The shell serves the same through the resolver.
  const auto served = shell::serve_asset(resolver(), "tamo://localhost/index.html?offline=1&to=%2Fx");
  EXPECT_EQ(served.status, 200);
  // The query does not take part in the lookup, so the address with offline and to gives the same
  // body as the plain path.
  EXPECT_EQ(served.body, page);
  EXPECT_EQ(shell::serve_asset(resolver(), "tamo://localhost/app-icon.svg").status, 200);
  EXPECT_EQ(shell::serve_asset(resolver(), "tamo://localhost/nothing.js").status, 404);
}

}  // namespace
