/*
 * Converts the settings to and from JSON and chooses the window's start address. Reading stored
 * JSON is forgiving and falls back to defaults key by key, while a patch is strict and applied
 * whole or not at all. Start and last paths are tested again whenever an address is built, so a
 * stale or edited value leads to the plain start page instead of an unwanted one.
 */
#include "navigation/settings.hpp"

#include "base/text.hpp"
#include "navigation/rules.hpp"
#include "text_util.hpp"
#include "url/url.hpp"

namespace tamo_navigation::settings {

namespace {

const base::json* member(const base::json& v, const char* key) {
  // Any non-object simply has no members, which lets from_json look inside "recorder" without
  // testing its type first.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string_view quality_word(Quality q) { return q == Quality::High ? "high" : "voice"; }

// Changes the record as it goes, so on an error earlier keys may already be set; the caller must
// pass a copy that it discards on failure.
std::expected<void, PatchError> patch_recorder(Settings& s, const base::json& rec) {
  if (!rec.is_object()) return std::unexpected(PatchError::WrongType);
  for (const auto& [key, value] : rec.items()) {
    if (key == "quality") {
      if (!value.is_string()) return std::unexpected(PatchError::WrongType);
      const auto& word = value.get_ref<const std::string&>();
      if (word == "voice") {
        s.quality = Quality::Voice;
      } else if (word == "high") {
        s.quality = Quality::High;
      } else {
        return std::unexpected(PatchError::InvalidValue);
      }
    } else if (key == "systemAudio") {
      if (!value.is_boolean()) return std::unexpected(PatchError::WrongType);
      s.system_audio = value.get<bool>();
    } else if (key == "wifiOnly") {
      if (!value.is_boolean()) return std::unexpected(PatchError::WrongType);
      s.wifi_only = value.get<bool>();
    } else {
      return std::unexpected(PatchError::UnknownKey);
    }
  }
  return {};
}

}  // namespace

Settings Settings::from_json(const base::json& v) {
  Settings s;
  if (const auto* p = member(v, "startPath"); p && p->is_string()) {
    const auto& text = p->get_ref<const std::string&>();
    // A stored path that is not an app path is dropped, and the remaining keys are still read.
    if (is_app_path(text)) s.start_path = text;
  }
  if (const auto* rec = member(v, "recorder")) {
    if (const auto* q = member(*rec, "quality"); q && q->is_string() && *q == "high")
      s.quality = Quality::High;
    if (const auto* w = member(*rec, "wifiOnly"); w && w->is_boolean()) s.wifi_only = w->get<bool>();
    if (const auto* a = member(*rec, "systemAudio"); a && a->is_boolean())
      s.system_audio = a->get<bool>();
  }
  return s;
}

base::json Settings::to_json() const {
  base::json rec = base::json::object();
  rec["quality"] = std::string(quality_word(quality));
  rec["systemAudio"] = system_audio;
  rec["wifiOnly"] = wifi_only;
  base::json out = base::json::object();
  out["recorder"] = std::move(rec);
  // An unset path is written as null, which from_json reads back as unset and apply_patch takes as
  // the request to clear it.
  out["startPath"] = start_path ? base::json(*start_path) : base::json(nullptr);
  return out;
}

std::expected<Settings, PatchError> Settings::apply_patch(const Settings& current,
                                                          const base::json& patch) {
  if (!patch.is_object()) return std::unexpected(PatchError::NotAnObject);
  // All changes go to this copy, so current stays untouched and a refused patch leaves no trace.
  // Keys missing from the patch keep their current values.
  Settings s = current;
  // The object keeps its keys in byte-wise order, so the first failing key decides.
  for (const auto& [key, value] : patch.items()) {
    if (key == "startPath") {
      if (value.is_null()) {
        s.start_path.reset();
      } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!is_app_path(text)) return std::unexpected(PatchError::InvalidValue);
        s.start_path = text;
      } else {
        return std::unexpected(PatchError::WrongType);
      }
    } else if (key == "recorder") {
      // "recorder" sorts before "startPath", so with both invalid the error comes from the
      // recorder part, whatever order the sender wrote them in.
      if (auto r = patch_recorder(s, value); !r) return std::unexpected(r.error());
    } else {
      return std::unexpected(PatchError::UnknownKey);
    }
  }
  return s;
}

std::string start_page(std::optional<std::string_view> path) {
  if (path && *path != "/" && is_app_path(*path))
    return "index.html?to=" + detail::encode_all_but_alnum(*path);
  return "index.html";
}

bool remember_ok(std::string_view p) {
  // This check also guarantees the leading "/", so substr(1) below is valid.
  if (p == "/" || !is_app_path(p)) return false;
  if (p.find_first_of("#?") != std::string_view::npos) return false;
  const std::string_view rest = p.substr(1);
  // Only the whole first segment counts, in any case: "/Login/x" is refused, "/login-hilfe" may be
  // remembered.
  const std::string first = base::ascii_lower(rest.substr(0, rest.find('/')));
  return first != "anmelden" && first != "abmelden" && first != "login" && first != "logout";
}

std::optional<std::string> remember_path(std::string_view text) {
  const auto u = url::parse(text);
  if (!u || u->scheme != "https" || !u->host || *u->host != detail::app_host() || u->port)
    return std::nullopt;
  // pathname() leaves out query and fragment, so a page at "/notizen?x=1#y" is remembered as
  // "/notizen" rather than refused by remember_ok.
  std::string path = u->pathname();
  if (!remember_ok(path)) return std::nullopt;
  return path;
}

std::string start_page_or_last(std::optional<std::string_view> start,
                               std::optional<std::string_view> last) {
  // A start path of "/" counts as unset and lets the last page win; with start "/" and last
  // "/notizen" the window opens on "/notizen".
  if (start && *start != "/" && is_app_path(*start)) return start_page(start);
  // The path from load_last_path is unchecked, so the rules for remembering are applied again
  // here.
  if (last && remember_ok(*last)) return start_page(last);
  return start_page(std::nullopt);
}

}  // namespace tamo_navigation::settings
