/*
 * Assembles what the shell needs to start: configuration, package data, icon and access authority.
 * context_routine calls the other functions and hands over a complete context or the first error.
 * Hosts, identifier and update key are read from the endpoints at the time of the call, so these
 * have to be set before.
 */
#include "app/config.hpp"

#include "app/capability.hpp"
#include "base/config.hpp"
#include "navigation/deep_link.hpp"
#include "tamo/build_config.hpp"

namespace tamo_app_lib::config {

std::string_view app_version() { return tamo::build::kAppVersion; }

std::string update_endpoint() {
  return "https://" + base::endpoints().update_host + std::string(UPDATE_FEED_PATH);
}

shell::Config configuration() {
  shell::Config c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = std::string(app_version());
  c.identifier = base::endpoints().app_identifier;
  c.global_api = true;
  base::json plugins = base::json::object();
  plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(tamo_navigation::DEEP_LINK_SCHEME)}}}}};
  plugins["updater"] = {{"endpoints", {update_endpoint()}}, {"pubkey", base::endpoints().update_pubkey}};
  c.plugins = std::move(plugins);
  return c;
}

// configuration passes the same version on as plain text; here it must parse, so a malformed build
// version stops the start with an error.
std::expected<shell::PackageInfo, shell::Error> package_info() {
  auto version = shell::parse_semver(app_version());
  if (!version) return std::unexpected(version.error());
  shell::PackageInfo p;
  p.name = std::string(PRODUCT_NAME);
  p.version = std::move(*version);
  p.authors = "";
  p.description = "Hosts the Tamo web application in a native window and records meetings";
  p.crate_name = std::string(PACKAGE_NAME);
  return p;
}

shell::Icon default_window_icon() {
  constexpr std::uint32_t N = 32;
  constexpr int margin = 2;
  constexpr int radius = 7;
  shell::Icon icon;
  icon.width = N;
  icon.height = N;
  // All zero means transparent, which is how the pixels outside the rounded square stay.
  icon.rgba.assign(N * N * 4, 0);
  auto inside_square = [&](int x, int y) {
    // With N = 32 the square spans 2 to 29 on both axes.
    const int lo = margin, hi = static_cast<int>(N) - 1 - margin;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    // Rounded corners: distance from the nearest corner circle's centre.
    const int cx = x < lo + radius ? lo + radius : (x > hi - radius ? hi - radius : x);
    const int cy = y < lo + radius ? lo + radius : (y > hi - radius ? hi - radius : y);
    const int dx = x - cx, dy = y - cy;
    // Away from the corners the centre equals the pixel on at least one axis, so the distance is
    // at most 7 and the pixel is kept. Near the top left the centre is (9, 9): pixel (4, 4) gives
    // 25 + 25 = 50, above 49, and is cut, while (5, 4) gives 41 and stays.
    return dx * dx + dy * dy <= radius * radius;
  };
  // The mark: a light "T".
  auto in_mark = [](int x, int y) {
    // Bar (9 to 22) and stem (14 to 17) share the middle 15.5, which is also the icon's.
    const bool bar = y >= 9 && y <= 12 && x >= 9 && x <= 22;
    const bool stem = y >= 12 && y <= 23 && x >= 14 && x <= 17;
    return bar || stem;
  };
  for (int y = 0; y < static_cast<int>(N); ++y) {
    for (int x = 0; x < static_cast<int>(N); ++x) {
      if (!inside_square(x, y)) continue;
      // Rows follow one another with four bytes per pixel: x = 1, y = 2 starts at (2 * 32 + 1) * 4
      // = 260.
      auto* px = &icon.rgba[(static_cast<std::size_t>(y) * N + static_cast<std::size_t>(x)) * 4];
      if (in_mark(x, y)) {
        px[0] = 236, px[1] = 240, px[2] = 245;
      } else {
        px[0] = 17, px[1] = 24, px[2] = 40;
      }
      px[3] = 255;
    }
  }
  return icon;
}

std::expected<shell::Context, shell::Error> context_routine(shell::AssetResolver assets) {
  shell::Context ctx;
  ctx.config = configuration();
  auto package = package_info();
  if (!package) return std::unexpected(package.error());
  auto auth = capability::authority();
  // The version and the authority are the two steps that report errors; both are checked before
  // their results are moved into the context.
  if (!auth) return std::unexpected(auth.error());
  ctx.assets = std::move(assets);
  ctx.default_window_icon = default_window_icon();
  ctx.package = std::move(*package);
  ctx.authority = std::move(*auth);
  return ctx;
}

}  // namespace tamo_app_lib::config
