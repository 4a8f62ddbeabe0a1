/*
 * Keeps meeting records and transcripts as JSON files, one folder per meeting, and holds the rules
 * by which a meeting changes state. Loading parses the file, looks at its schema and passes the
 * members through small readers; a single bad member rejects the whole record. Saving builds the
 * JSON with its keys in a fixed order and hands the finished text to an atomic write. The store
 * takes no lock of its own, so callers that load, change and save a record must keep others from
 * doing the same in between.
 */
#include "app/meeting/store.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>

#include "app/meeting/zeit.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "recorder_core/check.hpp"

namespace tamo_app_lib::store {

namespace {

using base::json;
using base::ordered_json;
namespace source = recorder_core::source;

// Failed reads in a row after which a folder being listed is read no further.
constexpr int kListReadTries = 8;

// The position is the enum's number: word turns a State into an index and from_words turns the
// index back. The order here must follow the enum's, and a new state needs its word at the same
// place. The same holds for the two tables below.
constexpr std::string_view kStateWords[] = {"draft",  "recording", "processing",    "ready", "awaiting_send",
                                             "syncing", "synced",   "needs_consent", "error"};
constexpr std::string_view kLocalWords[] = {"none", "draft", "final"};
constexpr std::string_view kTamoWords[] = {"none", "accepted", "server", "not_expected"};

template <class E, std::size_t N>
std::optional<E> from_words(const std::string_view (&words)[N], std::string_view w) {
  // N is taken from the array's type, so the loop fits each table. The comparison is exact,
  // including upper and lower case.
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == w) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- the reader ------------------------------------------------------------------------
//
// Each reader takes the member (nullptr when missing) and the target. Required members
// fail when missing; defaulted members keep their default when missing; a present null
// is taken only where the value may be absent.

const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  // A pointer keeps a missing member apart from one that is present as null, which some readers
  // treat differently. It points into o and must not outlive it.
  return it == o.end() ? nullptr : &*it;
}

bool req_text(const json* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool opt_text(const json* v, std::optional<std::string>& out) {
  // Leaves out untouched, which means absent as long as the caller passes a fresh record.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool def_bool(const json* v, bool& out) {
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
template <class U>
bool whole(const json* v, U& out) {
  // A whole number without fraction or exponent, not negative.
  if (!v || !v->is_number_integer()) return false;
  // The parser stores non-negative numbers as unsigned, but a value built in code may be signed
  // and still zero or more, so the sign is tested instead of the type alone.
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return false;
  const auto n = v->get<std::uint64_t>();
  // Tested before the cast: for a 32-bit target 4294967296 is refused, where the cast would make
  // it 0.
  if (n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}
template <class U>
bool req_whole(const json* v, U& out) {
  return v && whole(v, out);
}
template <class U>
bool def_whole(const json* v, U& out) {
  return !v || whole(v, out);
}
bool req_double(const json* v, double& out) {
  // is_number covers whole numbers too, so 12 reads as 12.0.
  if (!v || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}
bool def_double(const json* v, double& out) { return !v || req_double(v, out); }

template <class T, class F>
bool def_list(const json* v, std::vector<T>& out, F read_one) {
  // Elements are added as they are read. After a failure out holds those before the bad one, so
  // callers must discard the record, as read_tamo and from_json do.
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    auto r = read_one(e);
    if (!r) return false;
    out.push_back(std::move(*r));
  }
  return true;
}

template <class E, std::size_t N>
bool enum_value(const json* v, const std::string_view (&words)[N], E& out) {
  // A missing member fails here too. Callers with an optional member test for its presence first.
  if (!v || !v->is_string()) return false;
  auto e = from_words<E>(words, v->get<std::string>());
  if (!e) return false;
  out = *e;
  return true;
}

// Returns an optional instead of filling a target, because def_list expects its element readers in
// that form.
std::optional<std::string> read_string(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<double> read_number(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<Teilnehmer> read_teilnehmer(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Teilnehmer t;
  if (!req_text(member(v, "type"), t.type) || !req_text(member(v, "id"), t.id) ||
      !req_text(member(v, "name"), t.name) || !opt_text(member(v, "email"), t.email)) {
    return std::nullopt;
  }
  return t;
}

// A Sprecher may come without an id, whereas a Teilnehmer needs one.
std::optional<Sprecher> read_sprecher(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Sprecher s;
  if (!req_text(member(v, "type"), s.type) || !opt_text(member(v, "id"), s.id) ||
      !req_text(member(v, "name"), s.name)) {
    return std::nullopt;
  }
  return s;
}

std::optional<SourceApp> read_source_app(const json& v) {
  if (!v.is_object()) return std::nullopt;
  SourceApp a;
  if (!req_text(member(v, "app"), a.app) || !req_text(member(v, "bundleId"), a.bundle_id)) return std::nullopt;
  return a;
}

// confirmedAt is required, but only checked to be text, not to be a time.
std::optional<Consent> read_consent(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Consent c;
  if (!req_text(member(v, "confirmedAt"), c.confirmed_at) || !opt_text(member(v, "by"), c.by) ||
      !def_bool(member(v, "renewed"), c.renewed)) {
    return std::nullopt;
  }
  return c;
}

std::optional<Note> read_note(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Note n;
  if (!req_double(member(v, "t"), n.t) || !req_text(member(v, "text"), n.text)) return std::nullopt;
  return n;
}

// No member is required, so an empty object reads as a default TamoInfo. A member of the wrong
// type rejects the whole object, and with it the meeting.
std::optional<TamoInfo> read_tamo(const json& v) {
  if (!v.is_object()) return std::nullopt;
  TamoInfo t;
  if (!opt_text(member(v, "meetingId"), t.meeting_id) || !def_bool(member(v, "started"), t.started) ||
      !def_bool(member(v, "clientTranscript"), t.client_transcript) || !opt_text(member(v, "status"), t.status) ||
      !def_bool(member(v, "audioDone"), t.audio_done) || !def_list(member(v, "dirty"), t.dirty, read_string) ||
      !def_bool(member(v, "createUnclear"), t.create_unclear) || !def_whole(member(v, "failures"), t.failures) ||
      !def_whole(member(v, "nextTryMs"), t.next_try_ms) || !def_whole(member(v, "polledMs"), t.polled_ms)) {
    return std::nullopt;
  }
  // Missing keeps the default, while a present null fails, because enum_value wants a string.
  if (const json* tr = member(v, "transcript"); tr && !enum_value(tr, kTamoWords, t.transcript)) return std::nullopt;
  return t;
}

std::optional<Retention> read_retention(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Retention r;
  if (!req_whole(member(v, "days"), r.days) || !opt_text(member(v, "syncedAt"), r.synced_at) ||
      !opt_text(member(v, "audioDeletedAt"), r.audio_deleted_at)) {
    return std::nullopt;
  }
  return r;
}

// An optional sub-record: missing or null is absent, anything else must read.
template <class T, class F>
bool opt_record(const json* v, std::optional<T>& out, F read_one) {
  if (!v || v->is_null()) return true;
  auto r = read_one(*v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

// ---- the writer ------------------------------------------------------------------------

// Doubles are written in their shortest form; a value that JSON cannot carry is
// written as the nearest finite one, so what is written always reads back.
ordered_json number(double v) {
  // JSON has no NaN or infinity. The library would write them as null, and req_double would then
  // refuse the record on the next load.
  if (std::isnan(v)) return 0.0;
  if (std::isinf(v)) return v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return v;
}
// Absent text is written as null instead of being left out, and opt_text reads that back as
// absent.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// ordered_json keeps the order of insertion, so the order of the assignments in these overloads is
// the order in the file.
ordered_json value(const Teilnehmer& t) {
  ordered_json o = ordered_json::object();
  o["type"] = t.type;
  o["id"] = t.id;
  o["name"] = t.name;
  o["email"] = opt(t.email);
  return o;
}
ordered_json value(const Sprecher& s) {
  ordered_json o = ordered_json::object();
  o["type"] = s.type;
  o["id"] = opt(s.id);
  o["name"] = s.name;
  return o;
}
ordered_json value(const SourceApp& a) {
  ordered_json o = ordered_json::object();
  o["app"] = a.app;
  o["bundleId"] = a.bundle_id;
  return o;
}

// Counterpart of from_json: every key written here is read there under the same name, so a new
// field needs a line in both. Keys that from_json does not know are lost when a record is loaded
// and saved again.
ordered_json record_value(const Meeting& m) {
  ordered_json o = ordered_json::object();
  o["schema"] = m.schema;
  o["localId"] = m.local_id;
  ordered_json t = ordered_json::object();
  t["meetingId"] = opt(m.tamo.meeting_id);
  t["started"] = m.tamo.started;
  t["clientTranscript"] = m.tamo.client_transcript;
  t["status"] = opt(m.tamo.status);
  t["transcript"] = word(m.tamo.transcript);
  t["audioDone"] = m.tamo.audio_done;
  t["dirty"] = m.tamo.dirty;
  t["createUnclear"] = m.tamo.create_unclear;
  t["failures"] = m.tamo.failures;
  t["nextTryMs"] = m.tamo.next_try_ms;
  t["polledMs"] = m.tamo.polled_ms;
  o["tamo"] = std::move(t);
  o["titel"] = m.titel;
  o["terminStart"] = m.termin_start;
  o["terminEnde"] = opt(m.termin_ende);
  // Left out when false; on reading, the missing member leaves the field at its default.
  if (m.termin_aus_kalender) o["terminAusKalender"] = true;
  ordered_json teilnehmer = ordered_json::array();
  for (const auto& p : m.teilnehmer) teilnehmer.push_back(value(p));
  o["teilnehmer"] = std::move(teilnehmer);
  // An empty list is left out, and def_list adds nothing for a missing member.
  if (!m.freie_namen.empty()) o["freieNamen"] = m.freie_namen;
  ordered_json sprecher = ordered_json::object();
  for (const auto& [label, s] : m.sprecher) sprecher[label] = value(s);
  o["sprecher"] = std::move(sprecher);
  o["sprecherFertig"] = m.sprecher_fertig;
  o["sourceApp"] = m.source_app ? value(*m.source_app) : ordered_json(nullptr);
  o["source"] = source::to_ordered_json(m.source);
  o["tracks"] = source::word(m.tracks);
  o["quality"] = source::word(m.quality);
  o["sprache"] = m.sprache;
  if (m.consent) {
    ordered_json c = ordered_json::object();
    c["confirmedAt"] = m.consent->confirmed_at;
    c["by"] = opt(m.consent->by);
    c["renewed"] = m.consent->renewed;
    o["consent"] = std::move(c);
  } else {
    o["consent"] = nullptr;
  }
  ordered_json notes = ordered_json::array();
  for (const auto& n : m.notes) {
    ordered_json no = ordered_json::object();
    no["t"] = number(n.t);
    no["text"] = n.text;
    notes.push_back(std::move(no));
  }
  o["notes"] = std::move(notes);
  ordered_json marks = ordered_json::array();
  for (double v : m.marks) marks.push_back(number(v));
  o["marks"] = std::move(marks);
  o["state"] = word(m.state);
  o["stateBefore"] = m.state_before ? ordered_json(word(*m.state_before)) : ordered_json(nullptr);
  o["error"] = opt(m.error);
  ordered_json r = ordered_json::object();
  r["days"] = m.retention.days;
  r["syncedAt"] = opt(m.retention.synced_at);
  r["audioDeletedAt"] = opt(m.retention.audio_deleted_at);
  o["retention"] = std::move(r);
  o["recording"] = opt(m.recording);
  o["dauer"] = number(m.dauer);
  o["transcript"] = word(m.transcript);
  // Stays out of the file until note_echo has set a first value.
  if (m.echo) o["echo"] = *m.echo;
  o["projektId"] = opt(m.projekt_id);
  o["kundeId"] = opt(m.kunde_id);
  o["createdAt"] = m.created_at;
  o["updatedAt"] = m.updated_at;
  o["rev"] = m.rev;
  return o;
}

// Gives note_echo an order in which a value may only rise. Besides no, any unexpected text ranks 0
// as well and can be replaced by unknown or yes.
int echo_rank(std::string_view w) {
  if (w == "yes") return 2;
  if (w == "unknown") return 1;
  return 0;
}

// Lower case makes both spellings of an id lead to one folder. The id becomes part of a path here,
// so callers check it with is_guid first.
std::filesystem::path folder(const std::filesystem::path& root, std::string_view id) {
  return root / base::ascii_lower(id);
}

}  // namespace

// The index is not checked, so the value must be one of the enum's own.
std::string_view word(State s) { return kStateWords[static_cast<std::size_t>(s)]; }
std::string_view word(LocalTranscript t) { return kLocalWords[static_cast<std::size_t>(t)]; }
std::string_view word(TamoTranscript t) { return kTamoWords[static_cast<std::size_t>(t)]; }
std::optional<State> parse_state(std::string_view w) { return from_words<State>(kStateWords, w); }

std::string_view word(StoreError e) {
  switch (e) {
    case StoreError::NotFound: return "not_found";
    case StoreError::Invalid: return "invalid";
    case StoreError::NewerSchema: return "newer_schema";
    case StoreError::Storage: return "storage";
  }
  // Reached only by a value outside the four cases. Without a default in the switch, a compiler
  // can warn when a new error has no case.
  return "storage";
}

// Gives a complete record or nothing. The chain of tests ends at the first failure and the partly
// filled m is dropped with it. The schema number is read but not judged here; load does that
// beforehand.
std::optional<Meeting> from_json(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Meeting m;
  const json* tamo = member(v, "tamo");
  // A missing tamo keeps the defaults, but a null one rejects the record, since read_tamo wants an
  // object.
  if (tamo) {
    auto t = read_tamo(*tamo);
    if (!t) return std::nullopt;
    m.tamo = std::move(*t);
  }
  if (!req_whole(member(v, "schema"), m.schema) || !req_text(member(v, "localId"), m.local_id) ||
      !req_text(member(v, "titel"), m.titel) || !req_text(member(v, "terminStart"), m.termin_start) ||
      !opt_text(member(v, "terminEnde"), m.termin_ende) ||
      !def_bool(member(v, "terminAusKalender"), m.termin_aus_kalender) ||
      !def_list(member(v, "teilnehmer"), m.teilnehmer, read_teilnehmer) ||
      !def_list(member(v, "freieNamen"), m.freie_namen, read_string) ||
      !def_bool(member(v, "sprecherFertig"), m.sprecher_fertig) ||
      !opt_record(member(v, "sourceApp"), m.source_app, read_source_app) ||
      !req_text(member(v, "sprache"), m.sprache) || !opt_record(member(v, "consent"), m.consent, read_consent) ||
      !def_list(member(v, "notes"), m.notes, read_note) || !def_list(member(v, "marks"), m.marks, read_number) ||
      !enum_value(member(v, "state"), kStateWords, m.state) || !opt_text(member(v, "error"), m.error) ||
      !opt_text(member(v, "recording"), m.recording) || !def_double(member(v, "dauer"), m.dauer) ||
      !opt_text(member(v, "echo"), m.echo) || !opt_text(member(v, "projektId"), m.projekt_id) ||
      !opt_text(member(v, "kundeId"), m.kunde_id) || !req_text(member(v, "createdAt"), m.created_at) ||
      !req_text(member(v, "updatedAt"), m.updated_at) || !def_whole(member(v, "rev"), m.rev)) {
    return std::nullopt;
  }
  if (const json* s = member(v, "sprecher")) {
    if (!s->is_object()) return std::nullopt;
    for (auto it = s->begin(); it != s->end(); ++it) {
      auto sp = read_sprecher(it.value());
      if (!sp) return std::nullopt;
      m.sprecher.emplace(it.key(), std::move(*sp));
    }
  }
  const json* src = member(v, "source");
  // source, tracks, quality and retention have no default here: a record that lacks one of them is
  // rejected.
  if (!src) return std::nullopt;
  auto s = source::read_source(*src);
  if (!s) return std::nullopt;
  m.source = std::move(*s);
  const json* tracks = member(v, "tracks");
  const json* quality = member(v, "quality");
  if (!tracks || !quality) return std::nullopt;
  auto tr = source::read_tracks(*tracks);
  auto q = source::read_quality(*quality);
  if (!tr || !q) return std::nullopt;
  m.tracks = *tr;
  m.quality = *q;
  // record_value writes null when there is no earlier state, so null means absent here.
  if (const json* sb = member(v, "stateBefore"); sb && !sb->is_null()) {
    State before{};
    if (!enum_value(sb, kStateWords, before)) return std::nullopt;
    m.state_before = before;
  }
  const json* retention = member(v, "retention");
  if (!retention) return std::nullopt;
  auto r = read_retention(*retention);
  if (!r) return std::nullopt;
  m.retention = std::move(*r);
  // Null is refused here, unlike for stateBefore, because record_value writes a word for the
  // transcript in every case.
  if (const json* lt = member(v, "transcript"); lt && !enum_value(lt, kLocalWords, m.transcript)) return std::nullopt;
  return m;
}

std::string to_text(const Meeting& m) {
  // Indents by two spaces and keeps non-ASCII text as it is. Invalid UTF-8 is written as the
  // replacement character; with the library's default handling dump would throw and the meeting
  // could not be saved.
  return record_value(m).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Built from the same value function as the file, so the keys are named in one place.
json to_json(const Teilnehmer& t) { return json(value(t)); }
json to_json(const std::vector<Teilnehmer>& list) {
  json a = json::array();
  for (const auto& t : list) a.push_back(to_json(t));
  return a;
}
json to_json(const Sprecher& s) { return json(value(s)); }
json to_json(const std::map<std::string, Sprecher>& map) {
  json o = json::object();
  for (const auto& [label, s] : map) o[label] = to_json(s);
  return o;
}
json to_json(const SourceApp& a) { return json(value(a)); }

// Moves the meeting one step along draft, recording, processing, ready, awaiting_send, syncing,
// synced; from ready it may go straight to syncing. Any other move returns false and changes
// nothing. No step leads out of needs_consent or error, so state has to be set back by other means
// first. Saving is left to the caller.
bool Meeting::go(State to, std::uint64_t now_ms) {
  const bool allowed = (state == State::Draft && to == State::Recording) ||
                       (state == State::Recording && to == State::Processing) ||
                       (state == State::Processing && to == State::Ready) ||
                       (state == State::Ready && (to == State::AwaitingSend || to == State::Syncing)) ||
                       (state == State::AwaitingSend && to == State::Syncing) ||
                       (state == State::Syncing && to == State::Synced);
  if (!allowed) return false;
  state = to;
  state_before.reset();
  error.reset();
  updated_at = zeit::iso(now_ms);
  // A time that is already there is kept, so synced_at names the first arrival in synced.
  if (to == State::Synced && !retention.synced_at) retention.synced_at = updated_at;
  return true;
}

// Takes the meeting off the path of go and remembers where it stood. A draft or a running
// recording is left as it is, and the caller gets no sign of that.
void Meeting::detour(State to, std::optional<std::string> message, std::uint64_t now_ms) {
  if (state == State::Draft || state == State::Recording) return;
  // Going from one detour to the next keeps the step on the path: ready, then needs_consent, then
  // error still leaves ready in state_before. Without the test it would hold needs_consent.
  if (state != State::NeedsConsent && state != State::Error) state_before = state;
  state = to;
  // A message is kept only for error. Any other target, or an error without a message, clears the
  // old text.
  if (to == State::Error && message) error = std::move(message);
  else error.reset();
  updated_at = zeit::iso(now_ms);
}

// Takes a value only when it ranks above the stored one, and returns whether it did. The reports
// no, unknown, no, yes return true, true, false, true and end at yes. What is not a boolean, null
// included, counts as unknown.
bool Meeting::note_echo(const json& echo_risk) {
  const std::string next = echo_risk.is_boolean() ? (echo_risk.get<bool>() ? "yes" : "no") : "unknown";
  if (echo && echo_rank(next) <= echo_rank(*echo)) return false;
  echo = next;
  return true;
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return base::write_atomic(path, bytes);
}

// A file that cannot be read gives NotFound whatever the cause; content that is there but unusable
// gives Storage or NewerSchema.
std::expected<Meeting, StoreError> Store::load(std::string_view id) const {
  if (!recorder_core::check::is_guid(id)) return std::unexpected(StoreError::Invalid);
  const auto bytes = base::read_file(folder(root, id) / "meeting.json");
  if (!bytes) return std::unexpected(StoreError::NotFound);
  const auto v = base::parse(*bytes);
  if (!v) return std::unexpected(StoreError::Storage);
  // Judged before from_json, so that a newer record is reported as such even when its members no
  // longer fit. The sign test comes before the unsigned read: -1 would otherwise turn into
  // 18446744073709551615 and pass for a newer schema.
  if (auto it = v->find("schema"); it != v->end() && it->is_number_integer() &&
      (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) && it->get<std::uint64_t>() > 1) {
    return std::unexpected(StoreError::NewerSchema);
  }
  auto m = from_json(*v);
  if (!m) return std::unexpected(StoreError::Storage);
  // A record that names another folder than its own is not this folder's meeting.
  if (base::ascii_lower(m->local_id) != base::ascii_lower(id)) return std::unexpected(StoreError::Storage);
  // A record with schema 0 gets through the test above and is raised here, so its next save writes
  // 1.
  m->schema = 1;
  return std::move(*m);
}

// Creates the meeting's folder when it is missing. rev and updated_at are written as they come, so
// the caller sets them beforehand.
std::expected<void, StoreError> Store::save(const Meeting& m) const {
  if (!recorder_core::check::is_guid(m.local_id)) return std::unexpected(StoreError::Invalid);
  const auto dir = folder(root, m.local_id);
  if (!base::ensure_private_dir(dir)) return std::unexpected(StoreError::Storage);
  std::string text;
  try {
    text = to_text(m);
  } catch (...) {
    // An exception while the text is built, such as one for lack of memory, becomes an error
    // value, and the file on disk has not been touched yet.
    return std::unexpected(StoreError::Storage);
  }
  if (!write_atomic(dir / "meeting.json", text)) return std::unexpected(StoreError::Storage);
  return {};
}

// Returns the meetings that load accepts, latest termin_start first. Other entries and unusable
// records are passed over without a sign, and a root that cannot be opened gives an empty list.
std::vector<Meeting> Store::list() const {
  std::vector<Meeting> out;
  // The deleter closes the folder on every way out, also when load throws, and is not called for a
  // null pointer.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), &::closedir);
  if (!dir) return out;
  // A read that fails is passed over and the folder read on; one whose reads keep
  // failing is read no further.
  int failed = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // left alone at the end, so it must be zero before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno == 0 || ++failed >= kListReadTries) break;
      continue;
    }
    // Counts failures in a row: seven, then a success, then seven more do not end the listing, but
    // an eighth in a row does.
    failed = 0;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // The folder's name serves as the id, and load turns away names that are not a guid. The name
    // is copied, because the next readdir may overwrite the entry.
    auto m = load(base::lossy_utf8(std::string(name)));
    if (m) out.push_back(std::move(*m));
  }
  // Compares the starts as text, which matches the order in time only while they share one format
  // and time zone. Meetings with equal starts keep the order in which the folder gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Meeting& a, const Meeting& b) { return a.termin_start > b.termin_start; });
  return out;
}

// Builds the path without looking whether the file exists. The flag picks one of two files, so
// both transcripts of a meeting can lie side by side.
std::expected<std::filesystem::path, StoreError> Store::transcript_path(std::string_view id, bool tamo) const {
  if (!recorder_core::check::is_guid(id)) return std::unexpected(StoreError::Invalid);
  return folder(root, id) / (tamo ? "transkript-tamo.json" : "transkript.json");
}

std::expected<transkript::TranskriptDatei, StoreError> Store::load_transcript(std::string_view id, bool tamo) const {
  auto path = transcript_path(id, tamo);
  if (!path) return std::unexpected(path.error());
  const auto bytes = base::read_file(*path);
  if (!bytes) return std::unexpected(StoreError::NotFound);
  auto t = transkript::read(*bytes);
  if (!t) return std::unexpected(StoreError::Storage);
  return std::move(*t);
}

std::expected<void, StoreError> Store::save_transcript(std::string_view id, bool tamo,
                                                       const transkript::TranskriptDatei& t) const {
  auto path = transcript_path(id, tamo);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Unlike save, this does not create the folder, so a transcript that arrives after its meeting
  // was removed leaves no folder without a record behind. With ec a failed test returns false
  // instead of throwing and is reported as NotFound.
  if (!std::filesystem::is_directory(path->parent_path(), ec)) return std::unexpected(StoreError::NotFound);
  std::string text;
  try {
    text = transkript::write(t);
  } catch (...) {
    return std::unexpected(StoreError::Storage);
  }
  if (!write_atomic(*path, text)) return std::unexpected(StoreError::Storage);
  return {};
}

}  // namespace tamo_app_lib::store
