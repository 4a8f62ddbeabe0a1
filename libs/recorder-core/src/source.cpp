/*
 * Converts recording choices between JSON and typed values, and decides whether an application's
 * bundle identifier belongs to a chosen list. There are two ways in: Source::parse checks every
 * identifier and reports bad input as Invalid, while the read_ functions check only the shape of
 * the JSON. The templates hold the logic once for both JSON types, and the overloads at the end
 * pick the type. For matching, with_aliases widens a list by helper identifiers, and
 * bundle_matches tests one bundle against a list.
 */
#include "recorder_core/source.hpp"

#include <array>

#include "base/text.hpp"

namespace recorder_core::source {

namespace {

constexpr std::size_t kMaxBundleIdBytes = 155;
constexpr std::size_t kMaxAppsIds = 16;

struct Alias {
  std::string_view id;
  std::string_view alias;
};

// Applications whose audio or microphone work is done by a helper process with
// another bundle identifier.
constexpr std::array<Alias, 3> kAliases{{
    {"us.zoom.xos", "us.zoom"},
    {"com.apple.FaceTime", "com.apple.avconferenced"},
    {"org.mozilla.firefox", "org.mozilla.plugincontainer"},
}};

// Changes ASCII letters only and ignores the locale, so comparisons give the same result on every
// system.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool contains_ci(const std::vector<std::string>& list, std::string_view id) {
  for (const auto& s : list)
    if (iequals(s, id)) return true;
  return false;
}

template <typename J>
std::optional<Source> read_source_as(const J& v) {
  // Tests the shape alone: an empty list, a repeated identifier or one that is_bundle_id refuses
  // comes through here, though Source::parse would reject or drop it.
  if (!v.is_object()) return std::nullopt;
  auto kind = v.find("kind");
  if (kind == v.end() || !kind->is_string()) return std::nullopt;
  const auto& k = kind->template get_ref<const std::string&>();
  if (k == "all") return Source::all();
  if (k == "room") return Source::room();
  if (k != "apps") return std::nullopt;
  auto ids = v.find("bundleIds");
  if (ids == v.end() || !ids->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(ids->size());
  for (const auto& e : *ids) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.template get<std::string>());
  }
  return Source::apps(std::move(out));
}

template <typename J>
std::optional<std::optional<Source>> read_optional_source_as(const J& v) {
  // The two layers of optional mean different things. JSON null gives a filled outer value with an
  // empty inner one, no source chosen; an empty outer value means the JSON was malformed.
  if (v.is_null()) return std::optional<Source>{};
  auto s = read_source_as(v);
  if (!s) return std::nullopt;
  return std::optional<Source>{std::move(*s)};
}

template <typename J>
std::optional<Tracks> read_tracks_as(const J& v) {
  if (!v.is_string()) return std::nullopt;
  return tracks_from_word(v.template get_ref<const std::string&>());
}

template <typename J>
std::optional<Quality> read_quality_as(const J& v) {
  if (!v.is_string()) return std::nullopt;
  return quality_from_word(v.template get_ref<const std::string&>());
}

template <typename J>
J to_json_as(const Source& s) {
  J out = J::object();
  out["kind"] = std::string(word(s.kind));
  // The list is written for Apps alone, where read_source_as insists on it, so what is written
  // here can be read back. The ordered JSON type keeps insertion order, so kind comes first there.
  if (s.kind == Kind::Apps) {
    J ids = J::array();
    for (const auto& id : s.bundle_ids) ids.push_back(id);
    out["bundleIds"] = std::move(ids);
  }
  return out;
}

}  // namespace

std::expected<std::optional<Source>, Invalid> Source::parse(const base::json* value) {
  // A missing value and JSON null both count as a valid "no choice", not as an error.
  if (value == nullptr || value->is_null()) return std::optional<Source>{};
  if (!value->is_object()) return std::unexpected(Invalid{});
  auto kind = value->find("kind");
  if (kind == value->end() || !kind->is_string()) return std::unexpected(Invalid{});
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "all") return std::optional<Source>{Source::all()};
  if (k == "room") return std::optional<Source>{Source::room()};
  if (k != "apps") return std::unexpected(Invalid{});

  auto ids = value->find("bundleIds");
  if (ids == value->end() || !ids->is_array()) return std::unexpected(Invalid{});
  std::vector<std::string> kept;
  // Every element is checked, duplicates included, before any is dropped.
  for (const auto& e : *ids) {
    if (!e.is_string()) return std::unexpected(Invalid{});
    const auto& id = e.get_ref<const std::string&>();
    if (!is_bundle_id(id)) return std::unexpected(Invalid{});
    // Repeats that differ only in case are dropped, and the first spelling is the one kept.
    if (!contains_ci(kept, id)) kept.push_back(id);
  }
  // The limit counts what is left after repeats are dropped: 17 entries of which two are equal
  // apart from case leave 16 and pass. An empty array is refused, since an apps source must name
  // at least one.
  if (kept.empty() || kept.size() > kMaxAppsIds) return std::unexpected(Invalid{});
  return std::optional<Source>{Source::apps(std::move(kept))};
}

std::expected<std::optional<Source>, Invalid> Source::parse(const std::optional<base::json>& value) {
  // Both arms have pointer type, so this calls the pointer overload above and not itself.
  return parse(value ? &*value : nullptr);
}

std::string_view word(Kind kind) {
  switch (kind) {
    case Kind::All:
      return "all";
    case Kind::Apps:
      return "apps";
    case Kind::Room:
      return "room";
  }
  // Reached only by a value outside the three enumerators; it falls back to the word for All.
  return "all";
}

std::string_view word(Tracks tracks) { return tracks == Tracks::Stereo ? "stereo" : "mono"; }

std::string_view word(Quality quality) { return quality == Quality::High ? "high" : "voice"; }

// Matching is exact and case-sensitive. The words must stay the same as those word() returns, or
// values written by to_json no longer read back.
std::optional<Tracks> tracks_from_word(std::string_view w) {
  if (w == "mono") return Tracks::Mono;
  if (w == "stereo") return Tracks::Stereo;
  return std::nullopt;
}

std::optional<Quality> quality_from_word(std::string_view w) {
  if (w == "voice") return Quality::Voice;
  if (w == "high") return Quality::High;
  return std::nullopt;
}

uint8_t channels(Tracks tracks) { return tracks == Tracks::Stereo ? 2 : 1; }

uint32_t sample_rate(Quality quality) { return quality == Quality::High ? 48000 : 16000; }

uint32_t bit_rate(Quality quality, Tracks tracks) {
  const bool stereo = tracks == Tracks::Stereo;
  if (quality == Quality::High) return stereo ? 128000 : 96000;
  return stereo ? 48000 : 32000;
}

bool is_bundle_id(std::string_view id) {
  // The empty test has to come first, because front() and back() below are undefined on an empty
  // view. 155 bytes pass, 156 do not.
  if (id.empty() || id.size() > kMaxBundleIdBytes) return false;
  if (id.front() == '.' || id.back() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> with_aliases(std::span<const std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (!contains_ci(out, id)) out.push_back(id);
    // An identifier is followed directly by its alias, so a list holding "us.zoom.xos" becomes
    // "us.zoom.xos", "us.zoom". An added alias is not looked up in the table again.
    for (const auto& row : kAliases) {
      if (iequals(row.id, id) && !contains_ci(out, row.alias)) out.emplace_back(row.alias);
    }
  }
  return out;
}

bool bundle_matches(std::string_view bundle, std::span<const std::string> ids) {
  const std::string b = base::ascii_lower(bundle);
  for (const auto& raw : ids) {
    const std::string id = base::ascii_lower(raw);
    if (id == b) return true;
    // An identifier also covers everything below it, but only at a dot: "us.zoom" matches
    // "us.zoom.helper" and not "us.zoomer". The length test must stay first, as it keeps
    // b[id.size()] within the string. An empty list matches nothing.
    if (id.size() < b.size() && b.compare(0, id.size(), id) == 0 && b[id.size()] == '.')
      return true;
  }
  return false;
}

base::ordered_json to_ordered_json(const Source& s) { return to_json_as<base::ordered_json>(s); }
base::json to_json(const Source& s) { return to_json_as<base::json>(s); }

base::ordered_json to_ordered_json(const std::optional<Source>& s) {
  // An absent source is written as JSON null, which read_optional_source takes back as no choice.
  return s ? to_ordered_json(*s) : base::ordered_json(nullptr);
}
base::json to_json(const std::optional<Source>& s) { return s ? to_json(*s) : base::json(nullptr); }

base::json to_json(Tracks t) { return std::string(word(t)); }
base::json to_json(Quality q) { return std::string(word(q)); }

std::optional<Source> read_source(const base::json& v) { return read_source_as(v); }
std::optional<Source> read_source(const base::ordered_json& v) { return read_source_as(v); }
std::optional<std::optional<Source>> read_optional_source(const base::json& v) {
  return read_optional_source_as(v);
}
std::optional<std::optional<Source>> read_optional_source(const base::ordered_json& v) {
  return read_optional_source_as(v);
}
std::optional<Tracks> read_tracks(const base::json& v) { return read_tracks_as(v); }
std::optional<Tracks> read_tracks(const base::ordered_json& v) { return read_tracks_as(v); }
std::optional<Quality> read_quality(const base::json& v) { return read_quality_as(v); }
std::optional<Quality> read_quality(const base::ordered_json& v) { return read_quality_as(v); }

}  // namespace recorder_core::source
