// The per-recording manifest: the durable record of a recording's state, sections,
// chunks, marks and upload bookkeeping, its compact JSON file "manifest.json", and the
// pure operations that change or summarise it. Nothing here reads or writes a file,
// takes a lock or looks at the clock; callers pass the current time as `now`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "recorder_core/source.hpp"

namespace recorder_core::manifest {

// The file name of a recording's manifest inside its folder.
inline constexpr std::string_view FILE_NAME = "manifest.json";

// Lifecycle state, stored as its lower-case word.
enum class State : std::uint8_t {
  Recording = 0,
  Paused = 1,
  Interrupted = 2,
  Stopped = 3,
  Uploading = 4,
  Done = 5,
  Error = 6,
};

// "recording", "paused", "interrupted", "stopped", "uploading", "done", "error".
std::string_view state_word(State s);
// The state for one of the seven words, exactly and in lower case; nothing otherwise.
std::optional<State> parse_state(std::string_view word);

// One chunk file of a section, "s{segment}-{index}.aac".
struct Chunk {
  std::uint32_t index = 0;
  std::uint64_t bytes = 0;
  double seconds = 0.0;   // ADTS frames x 1024 / sample rate
  bool uploaded = false;  // the recording service holds it
};

// One stretch of continuous capture.
struct Section {
  std::uint32_t segment = 0;
  std::vector<Chunk> chunks;  // in index order, 0, 1, 2 ... without gaps
  bool closed = false;        // no further chunk is expected
};

// What changes a manifest's state (see Manifest::apply).
enum class ManifestEvent : std::uint8_t {
  Pause = 0,
  Resume = 1,
  Interrupt = 2,
  Continue = 3,
  Stop = 4,
  StorageFailed = 5,
  UploadStarted = 6,
  Done = 7,
  UploadFailed = 8,
};

// Why an operation refused. A refusal never changes the manifest.
enum class ManifestError : std::uint8_t {
  WrongState = 0,  // apply, mark
  BadChunk = 1,    // add_chunk
};

// A chunk file found on disk when a recording folder is scanned; the input of recover.
struct DiskChunk {
  std::uint64_t bytes = 0;
  double seconds = 0.0;
  std::uint32_t segment = 0;
  std::uint32_t index = 0;
  std::uint32_t rate = 0;      // sample rate of the file's ADTS frames
  std::uint8_t channels = 0;   // their channel count
};

// The input in use by the live recording, for the page entry.
struct InputInfo {
  std::optional<std::string> name;
  bool fallback = false;
};

// A chunk part: (segment, index).
using Part = std::pair<std::uint32_t, std::uint32_t>;

struct Manifest {
  std::uint32_t version = 1;
  std::string meeting_id;  // lower-case GUID; names the folder
  source::Quality quality = source::Quality::Voice;
  bool wifi_only = false;
  bool system_audio = false;
  State state = State::Recording;
  std::vector<Section> sections;
  std::vector<double> marks;
  std::optional<std::uint64_t> token_expires_ms;
  std::optional<std::string> error;  // "storage" or "upload"
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::optional<std::uint64_t> done_ms;
  std::optional<std::string> input_id;
  source::Tracks tracks = source::Tracks::Mono;
  std::uint8_t channels = 1;
  std::optional<source::Source> source;
  bool local = false;
  std::optional<std::string> remote_id;
  bool keep_audio = false;

  // A new recording: state "recording", one open section 0 without chunks, version 1,
  // created and updated at `now`, every optional field empty.
  static Manifest create(std::string meeting_id, source::Quality quality, bool wifi_only,
                         bool system_audio, std::uint64_t now);

  // Applies a recording or upload event by the state table; WrongState when the event
  // does not apply to the current state.
  std::expected<void, ManifestError> apply(ManifestEvent event, std::uint64_t now);

  // Appends the next chunk of the last section. Re-reporting a stored chunk with the
  // same size succeeds without change; everything else out of order is BadChunk.
  std::expected<void, ManifestError> add_chunk(std::uint32_t segment, std::uint32_t index,
                                               std::uint64_t bytes, std::uint64_t now,
                                               double seconds);

  // Stores a time mark (rounded to one decimal place) while recording or paused.
  std::expected<double, ManifestError> mark(std::uint64_t now, double seconds);

  // Sum of the seconds of all chunks.
  double seconds() const;
  std::uint64_t pending_chunks() const;
  std::uint64_t uploaded_chunks() const;

  // Repairs what a crash can leave behind: adopts the chunk files of the last segment
  // that continue its list, and turns a "recording" or "paused" manifest into
  // "interrupted". True when the manifest changed (the caller then saves it).
  bool recover(const std::vector<DiskChunk>& disk, std::uint64_t now);

  // The JSON object that describes the recording to the page and the meeting service
  // (keys sorted). The live values belong to the recording that is currently live;
  // for every other one pass nothing, nothing, 0.0, 0.0, nothing.
  base::json state_entry(std::optional<std::string_view> waiting,
                         std::optional<std::string_view> system_audio_word,
                         double live_seconds, double level,
                         const std::optional<InputInfo>& input) const;
};

// --- the file ---

// The manifest as its file's object, keys in their declared order.
base::ordered_json to_value(const Manifest& m);
// The compact JSON text of "manifest.json".
std::string serialize(const Manifest& m);
// Reads the bytes of a "manifest.json"; nothing when the file is unreadable.
std::optional<Manifest> parse(std::string_view bytes);

// --- ids that become paths and URL segments ---
//
// The reader takes "meetingId" and "remoteId" as any string. Before one of them names
// a folder or goes into a URL, the caller asks these helpers, which answer only GUIDs.

// The meeting id, unchanged, when it has the GUID shape and so is a safe name for the
// recording's folder; nothing otherwise.
std::optional<std::string> folder_id(const Manifest& m);

// True when the manifest may live in the folder of that name: the name is a GUID and
// the manifest's meeting id is exactly that name. A loader refuses a file that fails.
bool matches_folder(const Manifest& m, std::string_view folder_name);

// The id in the recording service's and public API's paths: "remoteId" when present,
// else "meetingId", checked as a GUID and in lower case; nothing when the id in force
// is not a GUID (a malformed "remoteId" does not fall back to the meeting id).
std::optional<std::string> upload_id(const Manifest& m);

// --- chunk file names ---

// The largest segment or index a chunk file name carries (nine digits): a name with a
// larger number does not parse, so the chunk writer writes none.
inline constexpr std::uint32_t MAX_NAME_NUMBER = 999'999'999;

// "s{segment}-{index}.aac".
std::string chunk_file_name(std::uint32_t segment, std::uint32_t index);
// (segment, index) of a chunk file name, or nothing.
std::optional<Part> parse_chunk_file_name(std::string_view name);

}  // namespace recorder_core::manifest
