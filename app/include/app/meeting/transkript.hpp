// A meeting's transcript ("transkript.json", and "transkript-tamo.json" as fetched from
// the server): the record, its strict reader and compact writer, the tidying that every
// transcript passes before it is stored or sent, the conversion of the server's answer,
// and the body of the transcript upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tamo_app_lib::transkript {

inline constexpr std::size_t MAX_UPLOAD_SEGMENTS = 20'000;
inline constexpr std::size_t MAX_UPLOAD_BYTES = 20 * 1024 * 1024;

struct Wort {
  std::string word;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<double> score;
  std::optional<std::string> speaker;
  std::optional<std::string> erkannt;
  friend bool operator==(const Wort&, const Wort&) = default;
};

struct Segment {
  double start = 0.0;
  double end = 0.0;
  std::string speaker;
  std::string text;
  std::optional<std::vector<Wort>> words;
  friend bool operator==(const Segment&, const Segment&) = default;
};

enum class UploadRefusal : std::uint8_t { TooManySegments, TooLarge };

struct TranskriptDatei {
  std::uint32_t version = 1;
  std::optional<std::string> sprache;
  double dauer = 0.0;
  std::vector<std::string> sprecher;
  std::vector<Segment> segmente;
  std::vector<double> wellenform;

  // Checks the transcript (version 1; durations and segment times finite and not
  // negative) and tidies it: empty segments dropped, texts trimmed, unusable speaker
  // labels replaced, times clamped to the duration, words cleaned, segments sorted by
  // start, the speaker list rebuilt. False, and nothing changed, when refused.
  bool normalisieren();

  // The server's transcript answer as a normalised record; nothing when it is not
  // ready or not usable.
  static std::optional<TranskriptDatei> from_tamo(const base::json& answer);

  // The upload body {"segmente", "sprache"?, "version": 1}, or why it is refused.
  std::expected<base::json, UploadRefusal> upload_body() const;

  friend bool operator==(const TranskriptDatei&, const TranskriptDatei&) = default;
};

// "SPEAKER_" followed by two or three ASCII digits.
bool is_speaker_label(std::string_view label);

// Reads a transcript file's bytes; nothing on any fault.
std::optional<TranskriptDatei> read(std::string_view bytes);
// The compact JSON text of a transcript file.
std::string write(const TranskriptDatei& t);

}  // namespace tamo_app_lib::transkript
