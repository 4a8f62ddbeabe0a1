/*
 * Builds the texts the web view receives: scripts, the offline address and the user agent. The
 * scripts and the offline target accept only what is_app_path allows, and the path is then encoded
 * for its destination, as a JSON string inside a script or percent-encoded inside a query. Nothing
 * is run or loaded here.
 */
#include "navigation/page.hpp"

#include <array>
#include <utility>

#include "navigation/rules.hpp"
#include "text_util.hpp"
#include "url/url.hpp"

namespace tamo_navigation {

namespace {

constexpr std::string_view kMacBase =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kUserAgentBases = {{
    {"ios",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) Mobile/15E148"},
    {"macos", kMacBase},
    {"ipados", kMacBase},
    {"android",
     "Mozilla/5.0 (Linux; Android 14; K) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/130.0.0.0 Mobile Safari/537.36"},
    {"windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)"},
}};

bool is_version_text(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> bridge_script(std::string_view path) {
  if (!is_app_path(path)) return std::nullopt;
  // The first look happens at once, then up to 30 more follow at 100 ms intervals, which makes the
  // 3 s; only then is location.href set.
  return "(function (p) { var n = 0; (function go() { if (typeof window.__tamoNavigate === "
         "'function') window.__tamoNavigate(p); else if (n++ < 30) setTimeout(go, 100); else "
         "location.href = p; })(); })(" +
         detail::json_string(path) + ")";
}

std::optional<std::string> start_target_script(std::string_view path) {
  if (!is_app_path(path)) return std::nullopt;
  return "window.__tamoTo=" + detail::json_string(path) + ";";
}

std::string offline_page_url(std::string_view base, std::string_view failed) {
  std::string out = std::string(base) + "/index.html?offline=1";
  if (!is_main_frame_allowed(failed)) return out;
  const auto u = url::parse(failed);
  if (!u) return out;
  std::string target = u->pathname();
  if (u->query) target += "?" + *u->query;
  // The target may hold its own "?" and "&", so it must be encoded to remain one "to" value. For
  // "/notizen?x=1" the query goes along, while a fragment is dropped.
  if (target != "/" && is_app_path(target)) out += "&to=" + detail::encode_all_but_alnum(target);
  return out;
}

std::optional<std::string> user_agent_for(std::string_view platform, std::string_view version) {
  for (const auto& [word, base] : kUserAgentBases) {
    if (word != platform) continue;
    // The version is checked because it is pasted into the header text unescaped; a space or
    // parenthesis would change its structure.
    if (!is_version_text(version)) return std::nullopt;
    return std::string(base) + " RevuRiz/" + std::string(version) + " (" + std::string(word) + ")";
  }
  return std::nullopt;
}

}  // namespace tamo_navigation
