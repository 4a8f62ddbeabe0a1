#include "recorder_core/manifest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "recorder_core/check.hpp"

namespace recorder_core::manifest {

namespace {

constexpr std::string_view STATE_WORDS[] = {
    "recording", "paused", "interrupted", "stopped", "uploading", "done", "error",
};

// A double that can be written to and read back from the file. JSON has no NaN or
// infinity (they would be written as null and make the file unreadable), so such a
// value is stored as 0.
double storable(double v) { return std::isfinite(v) ? v : 0.0; }

// Rounds to one decimal place with halves away from zero; a value too large for the
// scaling keeps its (already whole) value.
double round_tenth(double v) {
  double r = base::round1(v);
  return std::isfinite(r) ? r : v;
}

// --- reading helpers over a parsed object ---

const base::json* member(const base::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

template <typename T>
bool read_uint(const base::json& v, T& out) {
  if (!v.is_number_unsigned()) return false;  // also refuses fractions, exponents, negatives
  const auto x = v.get<std::uint64_t>();
  if (x > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(x);
  return true;
}

bool read_double(const base::json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool read_bool(const base::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_string(const base::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A key that may be missing or null (both absent).
template <typename T, typename F>
bool read_nullable(const base::json& obj, const char* key, std::optional<T>& out, F read) {
  const base::json* v = member(obj, key);
  if (v == nullptr || v->is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(*v, value)) return false;
  out = std::move(value);
  return true;
}

// A key that may be missing (keeps the default) but not null.
template <typename T, typename F>
bool read_defaulted(const base::json& obj, const char* key, T& out, F read) {
  const base::json* v = member(obj, key);
  if (v == nullptr) return true;
  return read(*v, out);
}

template <typename T, typename F>
bool read_required(const base::json& obj, const char* key, T& out, F read) {
  const base::json* v = member(obj, key);
  return v != nullptr && read(*v, out);
}

bool read_chunk(const base::json& v, Chunk& c) {
  if (!v.is_object()) return false;
  return read_required(v, "index", c.index, read_uint<std::uint32_t>) &&
         read_required(v, "bytes", c.bytes, read_uint<std::uint64_t>) &&
         read_required(v, "seconds", c.seconds, read_double) &&
         read_defaulted(v, "uploaded", c.uploaded, read_bool);
}

bool read_chunks(const base::json& v, std::vector<Chunk>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    Chunk c;
    if (!read_chunk(e, c)) return false;
    out.push_back(c);
  }
  return true;
}

bool read_section(const base::json& v, Section& s) {
  if (!v.is_object()) return false;
  return read_required(v, "segment", s.segment, read_uint<std::uint32_t>) &&
         read_required(v, "chunks", s.chunks, read_chunks) &&
         read_required(v, "closed", s.closed, read_bool);
}

bool read_sections(const base::json& v, std::vector<Section>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    Section s;
    if (!read_section(e, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

bool read_marks(const base::json& v, std::vector<double>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    double d = 0.0;
    if (!read_double(e, d)) return false;
    out.push_back(d);
  }
  return true;
}

bool read_state(const base::json& v, State& out) {
  if (!v.is_string()) return false;
  auto s = parse_state(v.get_ref<const std::string&>());
  if (!s) return false;
  out = *s;
  return true;
}

bool read_quality(const base::json& v, source::Quality& out) {
  auto q = source::read_quality(v);
  if (!q) return false;
  out = *q;
  return true;
}

bool read_tracks(const base::json& v, source::Tracks& out) {
  auto t = source::read_tracks(v);
  if (!t) return false;
  out = *t;
  return true;
}

bool read_source(const base::json& v, source::Source& out) {
  auto s = source::read_source(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// --- writing helpers ---

base::ordered_json chunk_value(const Chunk& c) {
  base::ordered_json o = base::ordered_json::object();
  o["index"] = c.index;
  o["bytes"] = c.bytes;
  o["seconds"] = storable(c.seconds);
  o["uploaded"] = c.uploaded;
  return o;
}

base::ordered_json section_value(const Section& s) {
  base::ordered_json chunks = base::ordered_json::array();
  for (const auto& c : s.chunks) chunks.push_back(chunk_value(c));
  base::ordered_json o = base::ordered_json::object();
  o["segment"] = s.segment;
  o["chunks"] = std::move(chunks);
  o["closed"] = s.closed;
  return o;
}

template <typename T>
base::ordered_json or_null(const std::optional<T>& v) {
  return v ? base::ordered_json(*v) : base::ordered_json(nullptr);
}

// A piece of a chunk file name: 1 to 9 ASCII digits, no leading zero unless it is "0".
std::optional<std::uint32_t> name_number(std::string_view p) {
  if (p.empty() || p.size() > 9) return std::nullopt;  // MAX_NAME_NUMBER has nine
  if (p.size() > 1 && p[0] == '0') return std::nullopt;
  std::uint32_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string_view state_word(State s) {
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(STATE_WORDS) ? STATE_WORDS[i] : std::string_view{};
}

std::optional<State> parse_state(std::string_view word) {
  for (std::size_t i = 0; i < std::size(STATE_WORDS); ++i) {
    if (STATE_WORDS[i] == word) return static_cast<State>(i);
  }
  return std::nullopt;
}

// --- record ---

Manifest Manifest::create(std::string meeting_id, source::Quality quality, bool wifi_only,
                          bool system_audio, std::uint64_t now) {
  Manifest m;
  m.version = 1;
  m.meeting_id = std::move(meeting_id);
  m.quality = quality;
  m.wifi_only = wifi_only;
  m.system_audio = system_audio;
  m.state = State::Recording;
  m.sections.push_back(Section{0, {}, false});
  m.created_ms = now;
  m.updated_ms = now;
  return m;
}

std::expected<void, ManifestError> Manifest::apply(ManifestEvent event, std::uint64_t now) {
  const auto refuse = std::unexpected(ManifestError::WrongState);
  auto close = [this] {
    if (!sections.empty()) sections.back().closed = true;
  };
  const bool live = state == State::Recording || state == State::Paused;

  switch (event) {
    case ManifestEvent::Pause:
      if (state != State::Recording) return refuse;
      state = State::Paused;
      break;
    case ManifestEvent::Resume:
      if (state != State::Paused) return refuse;
      state = State::Recording;
      break;
    case ManifestEvent::Interrupt:
      if (!live) return refuse;
      close();
      state = State::Interrupted;
      break;
    case ManifestEvent::Continue: {
      if (state != State::Interrupted) return refuse;
      std::uint32_t next = 1;
      if (!sections.empty()) {
        // A wrapped segment number would reuse the chunk file names of section 0.
        if (sections.back().segment == std::numeric_limits<std::uint32_t>::max()) return refuse;
        next = sections.back().segment + 1;
      }
      close();
      sections.push_back(Section{next, {}, false});
      state = State::Recording;
      break;
    }
    case ManifestEvent::Stop:
      if (!live && state != State::Interrupted) return refuse;
      close();
      state = State::Stopped;
      break;
    case ManifestEvent::StorageFailed:
      if (!live) return refuse;
      close();
      error = "storage";
      state = State::Stopped;
      break;
    case ManifestEvent::UploadStarted:
      if (state != State::Stopped) return refuse;
      state = State::Uploading;
      break;
    case ManifestEvent::Done:
      if (state != State::Stopped && state != State::Uploading) return refuse;
      done_ms = now;
      state = State::Done;
      break;
    case ManifestEvent::UploadFailed:
      if (state == State::Done || state == State::Error) return refuse;
      close();
      error = "upload";
      state = State::Error;
      break;
    default:
      return refuse;
  }
  updated_ms = now;
  return {};
}

std::expected<void, ManifestError> Manifest::add_chunk(std::uint32_t segment, std::uint32_t index,
                                                       std::uint64_t bytes, std::uint64_t now,
                                                       double secs) {
  const auto bad = std::unexpected(ManifestError::BadChunk);
  if (sections.empty()) return bad;
  Section& last = sections.back();
  if (segment != last.segment) return bad;
  const std::size_t count = last.chunks.size();
  if (index < count) {
    if (last.chunks[index].bytes == bytes) return {};
    return bad;
  }
  if (index > count) return bad;
  if (last.closed && state != State::Interrupted && state != State::Stopped) return bad;
  last.chunks.push_back(Chunk{index, bytes, storable(secs), false});
  updated_ms = now;
  return {};
}

std::expected<double, ManifestError> Manifest::mark(std::uint64_t now, double secs) {
  if (state != State::Recording && state != State::Paused) {
    return std::unexpected(ManifestError::WrongState);
  }
  // Negative, NaN and infinite positions count as 0: only finite numbers can be stored.
  const double s = (std::isfinite(secs) && secs >= 0.0) ? secs : 0.0;
  const double v = round_tenth(s);
  marks.push_back(v);
  updated_ms = now;
  return v;
}

double Manifest::seconds() const {
  double sum = 0.0;
  for (const auto& s : sections) {
    for (const auto& c : s.chunks) sum += c.seconds;
  }
  return sum;
}

std::uint64_t Manifest::pending_chunks() const {
  std::uint64_t n = 0;
  for (const auto& s : sections) {
    for (const auto& c : s.chunks) n += c.uploaded ? 0 : 1;
  }
  return n;
}

std::uint64_t Manifest::uploaded_chunks() const {
  std::uint64_t n = 0;
  for (const auto& s : sections) {
    for (const auto& c : s.chunks) n += c.uploaded ? 1 : 0;
  }
  return n;
}

bool Manifest::recover(const std::vector<DiskChunk>& disk, std::uint64_t now) {
  const std::uint32_t segment = sections.empty() ? 0 : sections.back().segment;
  std::vector<DiskChunk> candidates;
  for (const auto& d : disk) {
    if (d.segment == segment) candidates.push_back(d);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DiskChunk& a, const DiskChunk& b) { return a.index < b.index; });

  bool appended = false;
  if (!sections.empty()) {
    Section& last = sections.back();
    std::size_t next = last.chunks.size();
    const std::uint32_t rate = source::sample_rate(quality);
    const std::uint8_t chans = source::channels(tracks);
    for (const auto& d : candidates) {
      if (d.index == next && d.bytes > 0 && d.rate == rate && d.channels == chans) {
        last.chunks.push_back(Chunk{d.index, d.bytes, storable(d.seconds), false});
        ++next;
        appended = true;
      }
    }
  }

  if (state == State::Recording || state == State::Paused) {
    if (!sections.empty()) sections.back().closed = true;
    state = State::Interrupted;
    updated_ms = now;
    return true;
  }
  if (appended) {
    updated_ms = now;
    return true;
  }
  return false;
}

base::json Manifest::state_entry(std::optional<std::string_view> waiting,
                                 std::optional<std::string_view> system_audio_word,
                                 double live_seconds, double level,
                                 const std::optional<InputInfo>& input) const {
  const bool live = state == State::Recording || state == State::Paused;

  // An infinite level is limited like any other; only NaN has no place in 0..1.
  double lvl = 0.0;
  if (state == State::Recording && !std::isnan(level)) {
    lvl = base::round2(std::clamp(level, 0.0, 1.0));
  }
  double extra = 0.0;
  if (live && std::isfinite(live_seconds) && live_seconds > 0.0) extra = live_seconds;

  base::json marks_value = base::json::array();
  for (double m : marks) marks_value.push_back(storable(m));

  base::json e = base::json::object();
  e["error"] = error ? base::json(*error) : base::json(nullptr);
  e["inputFallback"] = live && input ? input->fallback : false;
  e["inputName"] = live && input && input->name ? base::json(*input->name) : base::json(nullptr);
  e["level"] = lvl;
  e["marks"] = std::move(marks_value);
  e["meetingId"] = meeting_id;
  e["pendingChunks"] = pending_chunks();
  e["seconds"] = storable(round_tenth(extra + seconds()));
  e["segment"] = sections.empty() ? 0u : sections.back().segment;
  e["state"] = std::string(state_word(state));
  e["systemAudio"] = state == State::Recording && system_audio_word && system_audio
                         ? base::json(std::string(*system_audio_word))
                         : base::json(nullptr);
  e["uploadedChunks"] = uploaded_chunks();
  e["waitingFor"] = waiting ? base::json(std::string(*waiting)) : base::json(nullptr);
  return e;
}

// --- file ---

base::ordered_json to_value(const Manifest& m) {
  base::ordered_json sections = base::ordered_json::array();
  for (const auto& s : m.sections) sections.push_back(section_value(s));
  base::ordered_json marks = base::ordered_json::array();
  for (double v : m.marks) marks.push_back(storable(v));

  base::ordered_json o = base::ordered_json::object();
  o["version"] = m.version;
  o["meetingId"] = m.meeting_id;
  o["quality"] = std::string(source::word(m.quality));
  o["wifiOnly"] = m.wifi_only;
  o["systemAudio"] = m.system_audio;
  o["state"] = std::string(state_word(m.state));
  o["sections"] = std::move(sections);
  o["marks"] = std::move(marks);
  o["tokenExpiresMs"] = or_null(m.token_expires_ms);
  o["error"] = or_null(m.error);
  o["createdMs"] = m.created_ms;
  o["updatedMs"] = m.updated_ms;
  o["doneMs"] = or_null(m.done_ms);
  if (m.input_id) o["inputId"] = *m.input_id;
  if (m.tracks != source::Tracks::Mono) o["tracks"] = std::string(source::word(m.tracks));
  if (m.channels != 1) o["channels"] = m.channels;
  if (m.source) o["source"] = source::to_ordered_json(*m.source);
  if (m.local) o["local"] = true;
  if (m.remote_id) o["remoteId"] = *m.remote_id;
  if (m.keep_audio) o["keepAudio"] = true;
  return o;
}

std::string serialize(const Manifest& m) { return base::dump(to_value(m)); }

std::optional<Manifest> parse(std::string_view bytes) {
  // One JSON value with nothing but white space after it, no key twice at any level.
  auto doc = base::parse_strict(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const base::json& o = *doc;

  Manifest m;
  const bool ok =
      read_required(o, "version", m.version, read_uint<std::uint32_t>) &&
      read_required(o, "meetingId", m.meeting_id, read_string) &&
      read_required(o, "quality", m.quality, read_quality) &&
      read_required(o, "wifiOnly", m.wifi_only, read_bool) &&
      read_required(o, "systemAudio", m.system_audio, read_bool) &&
      read_required(o, "state", m.state, read_state) &&
      read_required(o, "sections", m.sections, read_sections) &&
      read_required(o, "marks", m.marks, read_marks) &&
      read_nullable(o, "tokenExpiresMs", m.token_expires_ms, read_uint<std::uint64_t>) &&
      read_nullable(o, "error", m.error, read_string) &&
      read_required(o, "createdMs", m.created_ms, read_uint<std::uint64_t>) &&
      read_required(o, "updatedMs", m.updated_ms, read_uint<std::uint64_t>) &&
      read_nullable(o, "doneMs", m.done_ms, read_uint<std::uint64_t>) &&
      read_nullable(o, "inputId", m.input_id, read_string) &&
      read_defaulted(o, "tracks", m.tracks, read_tracks) &&
      read_defaulted(o, "channels", m.channels, read_uint<std::uint8_t>) &&
      read_nullable(o, "source", m.source, read_source) &&
      read_defaulted(o, "local", m.local, read_bool) &&
      read_nullable(o, "remoteId", m.remote_id, read_string) &&
      read_defaulted(o, "keepAudio", m.keep_audio, read_bool);
  if (!ok) return std::nullopt;
  return m;
}

// --- ids ---

std::optional<std::string> folder_id(const Manifest& m) {
  if (!check::is_guid(m.meeting_id)) return std::nullopt;
  return m.meeting_id;
}

bool matches_folder(const Manifest& m, std::string_view folder_name) {
  return check::is_guid(folder_name) && m.meeting_id == folder_name;
}

std::optional<std::string> upload_id(const Manifest& m) {
  return check::meeting_id(m.remote_id ? *m.remote_id : m.meeting_id);
}

// --- chunk file names ---

std::string chunk_file_name(std::uint32_t segment, std::uint32_t index) {
  return "s" + std::to_string(segment) + "-" + std::to_string(index) + ".aac";
}

std::optional<Part> parse_chunk_file_name(std::string_view name) {
  constexpr std::string_view ext = ".aac";
  if (name.size() < 5 || name.front() != 's' || !name.ends_with(ext)) return std::nullopt;
  const std::string_view middle = name.substr(1, name.size() - 1 - ext.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto segment = name_number(middle.substr(0, dash));
  auto index = name_number(middle.substr(dash + 1));
  if (!segment || !index) return std::nullopt;
  return Part{*segment, *index};
}

}  // namespace recorder_core::manifest
