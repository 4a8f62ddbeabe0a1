/*
 * Decides which paths and URLs belong to the web application and what happens to each navigation.
 * Paths go through is_app_path, which judges both the raw and the decoded text; URLs go through a
 * parser and are compared by scheme, host, port and user info. The frame and window decisions are
 * built from these predicates, so a change to plain_https_host reaches main frames, sub-frames,
 * new windows and push targets alike. The results depend only on the argument and the configured
 * endpoints.
 */
#include "navigation/rules.hpp"

#include <algorithm>
#include <array>

#include "base/config.hpp"
#include "base/text.hpp"
#include "navigation/asset_origin.hpp"
#include "text_util.hpp"
#include "url/url.hpp"

namespace tamo_navigation {

using detail::app_host;

namespace {

constexpr std::size_t kMaxAppPathChars = 512;

// The parsed URL, or nothing when the text holds a control character (which the
// parser would silently strip) or does not parse.
std::optional<url::Url> parse_clean(std::string_view text) {
  if (base::has_control_char(text)) return std::nullopt;
  return url::parse(text);
}

// The serialised path followed by "?" and the query when there is one (also an empty one).
std::string path_and_query(const url::Url& u) {
  std::string out = u.pathname();
  if (u.query) {
    out += '?';
    out += *u.query;
  }
  return out;
}

// The whole host must be equal, so a subdomain of the application's host does not count; a missing
// host gives false.
bool is_app_host(const std::optional<std::string>& host) { return host && *host == app_host(); }

}  // namespace

bool shape_ok(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  if (s.size() >= 2 && s[1] == '/') return false;
  if (s.find('\\') != std::string_view::npos) return false;
  return !base::has_control_char(s);
}

std::optional<std::string> strict_percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the "%": in "%41" the last index is 2 and passes, while "%4"
    // stops here.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = base::hex_value(s[i + 1]);
    const int lo = base::hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the finished text, since one character may be spread over several escapes, as in
  // "%C3%A4".
  if (!base::utf8_valid(out)) return std::nullopt;
  return out;
}

bool is_app_path(std::string_view p) {
  if (base::utf8_length(p) > kMaxAppPathChars) return false;
  if (!shape_ok(p)) return false;
  // Covers the query and fragment too, so a broken escape after "?" refuses the whole path.
  if (!strict_percent_decode(p)) return false;
  const std::string_view path_part = p.substr(0, p.find_first_of("?#"));
  const auto decoded = strict_percent_decode(path_part);
  // The shape is tested again after decoding, because escapes can hide what the raw text did not
  // show: "/%2Fx" becomes "//x" and is refused here.
  if (!decoded || !shape_ok(*decoded)) return false;

  // Segments are split from the decoded path, so "/a/%2e%2e/b" is caught as "..". A path of just
  // "/" gives one empty segment, which is allowed.
  const std::string_view rest = std::string_view(*decoded).substr(1);
  std::optional<std::string_view> first;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view seg =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (!first) first = seg;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Compared in lower case, so "/API/x" is refused like "/api/x"; "/apis" passes because the whole
  // segment must match.
  const std::string head = base::ascii_lower(*first);
  if (head == "api" || head == "sso" || head == "auth") return false;
  return head.empty() || head.front() != '_';
}

std::optional<std::string> plain_https_host(std::string_view text) {
  const auto u = parse_clean(text);
  if (!u) return std::nullopt;
  // The parser leaves the port empty for the scheme's default, so ":443" passes and ":8443" does
  // not.
  if (u->scheme != "https" || u->port || !u->username.empty() || !u->password.empty())
    return std::nullopt;
  return u->host;
}

bool is_main_frame_allowed(std::string_view text) { return is_app_host(plain_https_host(text)); }

bool is_allowed_push_url(std::string_view text) { return is_main_frame_allowed(text); }

bool is_local_app_url(std::string_view text) {
  const auto u = parse_clean(text);
  if (!u) return false;
  if (u->port || !u->username.empty() || !u->password.empty()) return false;
  return u->scheme == ASSET_SCHEME && u->host && *u->host == ASSET_HOST;
}

bool is_external_scheme(std::string_view text) {
  const auto u = parse_clean(text);
  if (!u) return false;
  return u->scheme == "tel" || u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto";
}

bool is_frame_allowed(std::string_view text) {
  if (text == "about:srcdoc" || text == "about:blank") return true;
  if (text.starts_with("about:blank#") && !base::has_control_char(text)) return true;

  // The slash closing the prefix stops a longer host that merely begins with the application's
  // host. What follows must be a bare identifier, without a further path or an "@".
  const std::string blob_prefix = "blob:https://" + app_host() + "/";
  if (text.starts_with(blob_prefix) && !base::has_control_char(text)) {
    const std::string_view rest = text.substr(blob_prefix.size());
    if (rest.find_first_of("/@\\") == std::string_view::npos) return true;
  }

  const auto host = plain_https_host(text);
  if (!host) return false;
  if (*host == app_host()) return true;
  const auto& embeds = base::endpoints().embed_hosts;
  return std::find(embeds.begin(), embeds.end(), *host) != embeds.end();
}

bool sub_frame_action(std::string_view text) { return !is_frame_allowed(text); }

MainFrameAction main_frame_action(std::string_view text) {
  // The order matters: an https URL on the application's host also counts as an external scheme,
  // so testing that first would send the application's own pages to the system.
  if (is_main_frame_allowed(text)) return MainFrameAction::Allow;
  if (is_local_app_url(text)) return MainFrameAction::Allow;
  if (is_external_scheme(text)) return MainFrameAction::OpenExternal;
  return MainFrameAction::Cancel;
}

NewWindowAction new_window_action(std::string_view text) {
  switch (main_frame_action(text)) {
    case MainFrameAction::Allow:
      // A page of the local assets never opens in a new window.
      return is_main_frame_allowed(text) ? NewWindowAction::LoadInMainView : NewWindowAction::Cancel;
    case MainFrameAction::OpenExternal:
      return NewWindowAction::OpenExternal;
    case MainFrameAction::Cancel:
      break;
  }
  return NewWindowAction::Cancel;
}

bool should_open_external(std::string_view text) {
  return !is_frame_allowed(text) && !is_local_app_url(text) && is_external_scheme(text);
}

bool should_load_in_webview(std::string_view text) {
  return is_local_app_url(text) || is_frame_allowed(text);
}

bool loaded_is_path(std::string_view loaded, std::string_view path) {
  const auto u = url::parse(loaded);
  if (!u || u->scheme != "https" || !is_app_host(u->host)) return false;
  // Only the fragment of the wanted path is cut; the query must match exactly, so a loaded
  // "/meetings" does not show "/meetings?schnellaufnahme=1".
  return path_and_query(*u) == path.substr(0, path.find('#'));
}

std::optional<std::string> push_target(std::string_view target) {
  if (target.starts_with('/')) {
    if (is_app_path(target)) return std::string(target);
    return std::nullopt;
  }
  if (!is_main_frame_allowed(target)) return std::nullopt;
  const auto u = url::parse(target);
  if (!u) return std::nullopt;
  // A URL target loses its fragment here, whereas a target given as an app path is returned
  // unchanged.
  std::string p = path_and_query(*u);
  if (!is_app_path(p)) return std::nullopt;
  return p;
}

}  // namespace tamo_navigation
