// The meeting book: one folder per meeting under <app data>/meetings, named by the
// meeting's local id in lower case, holding "meeting.json" (the record in its pretty
// form), "transkript.json" (the local transcript) and "transkript-tamo.json" (the
// server's transcript). The record with its strict reader, its writer and its
// equality; the Store that loads, saves and lists records and transcripts; and the
// record's lifecycle moves (go, detour, note_echo).
//
// The Store holds no cache and no lock: writers that load, change and save a record
// hold the meeting service's store lock around the whole sequence.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/meeting/transkript.hpp"
#include "base/json.hpp"
#include "recorder_core/source.hpp"

namespace tamo_app_lib::store {

// Where a meeting stands; the order is the declaration order.
enum class State : std::uint8_t {
  Draft,
  Recording,
  Processing,
  Ready,
  AwaitingSend,
  Syncing,
  Synced,
  NeedsConsent,
  Error,
};
enum class LocalTranscript : std::uint8_t { None, Draft, Final };
enum class TamoTranscript : std::uint8_t { None, Accepted, Server, NotExpected };

std::string_view word(State s);
std::string_view word(LocalTranscript t);
std::string_view word(TamoTranscript t);
std::optional<State> parse_state(std::string_view w);

struct Teilnehmer {
  std::string type;
  std::string id;
  std::string name;
  std::optional<std::string> email;
  friend bool operator==(const Teilnehmer&, const Teilnehmer&) = default;
};

struct Sprecher {
  std::string type;
  std::optional<std::string> id;
  std::string name;
  friend bool operator==(const Sprecher&, const Sprecher&) = default;
};

struct SourceApp {
  std::string app;
  std::string bundle_id;
  friend bool operator==(const SourceApp&, const SourceApp&) = default;
};

struct Consent {
  std::string confirmed_at;
  std::optional<std::string> by;
  bool renewed = false;
  friend bool operator==(const Consent&, const Consent&) = default;
};

struct Note {
  double t = 0.0;
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};

// The meeting as the web application's server knows it.
struct TamoInfo {
  std::optional<std::string> meeting_id;
  bool started = false;
  bool client_transcript = false;
  std::optional<std::string> status;
  TamoTranscript transcript = TamoTranscript::None;
  bool audio_done = false;
  std::vector<std::string> dirty;  // fields changed here, not yet sent
  bool create_unclear = false;
  std::uint32_t failures = 0;
  std::uint64_t next_try_ms = 0;
  std::uint64_t polled_ms = 0;
  friend bool operator==(const TamoInfo&, const TamoInfo&) = default;
};

struct Retention {
  std::uint32_t days = 0;
  std::optional<std::string> synced_at;
  std::optional<std::string> audio_deleted_at;
  friend bool operator==(const Retention&, const Retention&) = default;
};

struct Meeting {
  std::uint32_t schema = 1;
  std::string local_id;
  TamoInfo tamo;
  std::string titel;
  std::string termin_start;
  std::optional<std::string> termin_ende;
  bool termin_aus_kalender = false;
  std::vector<Teilnehmer> teilnehmer;
  std::vector<std::string> freie_namen;
  std::map<std::string, Sprecher> sprecher;  // by speaker label, byte order
  bool sprecher_fertig = false;
  std::optional<SourceApp> source_app;
  recorder_core::Source source;
  recorder_core::Tracks tracks = recorder_core::Tracks::Mono;
  recorder_core::Quality quality = recorder_core::Quality::Voice;
  std::string sprache;
  std::optional<Consent> consent;
  std::vector<Note> notes;
  std::vector<double> marks;
  State state = State::Draft;
  std::optional<State> state_before;
  std::optional<std::string> error;
  Retention retention;
  std::optional<std::string> recording;
  double dauer = 0.0;
  LocalTranscript transcript = LocalTranscript::None;
  std::optional<std::string> echo;  // "yes", "no" or "unknown"
  std::optional<std::string> projekt_id;
  std::optional<std::string> kunde_id;
  std::string created_at;
  std::string updated_at;
  std::uint64_t rev = 0;

  // Every value takes part; numbers compare numerically.
  friend bool operator==(const Meeting&, const Meeting&) = default;

  // The allowed forward moves (draft > recording > processing > ready > awaiting_send
  // or syncing > synced). An allowed move sets the state, clears stateBefore and
  // error, sets updatedAt, and the retention's syncedAt on reaching synced when it is
  // empty. False (nothing changed) for every other pair.
  bool go(State to, std::uint64_t now_ms);
  // Moves the meeting aside to needs_consent or error, remembering the state before
  // the first detour. A draft or recording meeting is left as it is.
  void detour(State to, std::optional<std::string> message, std::uint64_t now_ms);
  // Raises the echo note ("no" < "unknown" < "yes") from the output's echo risk (true,
  // false or anything else); true when the note changed.
  bool note_echo(const base::json& echo_risk);
};

// The record of a JSON value by the reading rules (strict types, required keys, null
// only where a value may be absent); nothing on any fault.
std::optional<Meeting> from_json(const base::json& v);
// The text of "meeting.json": keys in declared order, two blanks per level, no final
// line break.
std::string to_text(const Meeting& m);

// JSON values of parts of a record, as in the file (absent optional values are null).
base::json to_json(const Teilnehmer& t);
base::json to_json(const std::vector<Teilnehmer>& list);
base::json to_json(const Sprecher& s);
base::json to_json(const std::map<std::string, Sprecher>& map);
base::json to_json(const SourceApp& a);

enum class StoreError : std::uint8_t { NotFound = 0, Invalid = 1, NewerSchema = 2, Storage = 3 };
// "not_found", "invalid", "newer_schema", "storage".
std::string_view word(StoreError e);

// The atomic replace of the meeting book: base::write_atomic.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

struct Store {
  std::filesystem::path root;

  // root/<lower(id)>/meeting.json. A record whose own localId, lower-cased, is not
  // the folder's name is refused (Storage): its saves would land in another folder.
  std::expected<Meeting, StoreError> load(std::string_view id) const;
  std::expected<void, StoreError> save(const Meeting& m) const;
  // Every readable meeting, newest terminStart first (ties keep directory order).
  std::vector<Meeting> list() const;

  std::expected<std::filesystem::path, StoreError> transcript_path(std::string_view id, bool tamo) const;
  std::expected<transkript::TranskriptDatei, StoreError> load_transcript(std::string_view id, bool tamo) const;
  // The meeting's folder must exist already (NotFound otherwise; nothing is created).
  std::expected<void, StoreError> save_transcript(std::string_view id, bool tamo,
                                                  const transkript::TranskriptDatei& t) const;
};

}  // namespace tamo_app_lib::store
