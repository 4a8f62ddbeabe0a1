// What a recording captures (Source), its track layout (Tracks) and its encoding
// quality (Quality), with their JSON forms, the strict reader for sources that arrive
// from outside, the bundle-identifier rule and bundle-identifier matching.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace recorder_core {

namespace source {

// The failure of the strict reader: the caller answers its own error word.
struct Invalid {
  friend bool operator==(Invalid, Invalid) = default;
};

enum class Kind : uint8_t {
  All,   // the microphone and the sound of all other programs
  Apps,  // the microphone and the sound of the listed applications only
  Room,  // the microphone only
};

struct Source {
  Kind kind = Kind::All;
  // Only for Kind::Apps: the bundle identifiers, in order.
  std::vector<std::string> bundle_ids;

  static Source all() { return {Kind::All, {}}; }
  static Source room() { return {Kind::Room, {}}; }
  static Source apps(std::vector<std::string> ids) { return {Kind::Apps, std::move(ids)}; }

  // The strict reader for a source from the page or the engine's start arguments.
  // nullptr (absent) or JSON null: no source; a malformed value: Invalid.
  static std::expected<std::optional<Source>, Invalid> parse(const base::json* value);
  static std::expected<std::optional<Source>, Invalid> parse(const std::optional<base::json>& value);

  friend bool operator==(const Source&, const Source&) = default;
};

enum class Tracks : uint8_t { Mono, Stereo };
enum class Quality : uint8_t { Voice, High };

// "all", "apps", "room".
std::string_view word(Kind kind);
// "mono", "stereo".
std::string_view word(Tracks tracks);
// "voice", "high".
std::string_view word(Quality quality);

// Exactly one of the lower-case words, else nothing.
std::optional<Tracks> tracks_from_word(std::string_view w);
std::optional<Quality> quality_from_word(std::string_view w);

// 1 for mono, 2 for stereo.
uint8_t channels(Tracks tracks);
// 16000 Hz for voice, 48000 Hz for high.
uint32_t sample_rate(Quality quality);
// voice 32000/48000 bit/s, high 96000/128000 bit/s (mono/stereo).
uint32_t bit_rate(Quality quality, Tracks tracks);

// 1 to 155 bytes of ASCII letters, digits, ".", "-", "_"; neither first nor last byte ".".
bool is_bundle_id(std::string_view id);

// The list without case-insensitive duplicates, each known alias right after the first
// identifier that brings it in.
std::vector<std::string> with_aliases(std::span<const std::string> ids);

// True when an identifier of the list equals the bundle identifier or is a dotted
// prefix of it, ASCII case ignored.
bool bundle_matches(std::string_view bundle, std::span<const std::string> ids);

// JSON writing. The object form puts "kind" first; the sorted form (base::json) orders
// keys by byte as every value the program builds does.
base::ordered_json to_ordered_json(const Source& s);
base::json to_json(const Source& s);
// An absent source is JSON null.
base::ordered_json to_ordered_json(const std::optional<Source>& s);
base::json to_json(const std::optional<Source>& s);
base::json to_json(Tracks t);
base::json to_json(Quality q);

// Structural reading of stored records (manifests, meeting records). Unlike
// Source::parse these do not check identifiers or remove duplicates. Nothing means the
// enclosing record fails to read.
std::optional<Source> read_source(const base::json& v);
std::optional<Source> read_source(const base::ordered_json& v);
// JSON null reads as no source (the outer optional holds an empty optional).
std::optional<std::optional<Source>> read_optional_source(const base::json& v);
std::optional<std::optional<Source>> read_optional_source(const base::ordered_json& v);
std::optional<Tracks> read_tracks(const base::json& v);
std::optional<Tracks> read_tracks(const base::ordered_json& v);
std::optional<Quality> read_quality(const base::json& v);
std::optional<Quality> read_quality(const base::ordered_json& v);

}  // namespace source

using source::Quality;
using source::Source;
using source::Tracks;

}  // namespace recorder_core
