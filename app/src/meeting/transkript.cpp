/*
 * Converts transcripts between the stored file, the server's answer and the upload body. read is
 * strict, so one malformed segment or word rejects the whole file, while from_tamo skips
 * incomplete segments. normalisieren brings the content into one form, with trimmed texts, valid
 * speaker labels, limited times and sorted segments. from_tamo runs it itself; read does not, and
 * upload_body does not check for it, so a loaded transcript has to be normalised before it is
 * uploaded.
 */
#include "app/meeting/transkript.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "meeting/unicode.hpp"

namespace tamo_app_lib::transkript {

namespace {

using base::json;

// ---- reading ---------------------------------------------------------------------------

// A record's members by name, from either an object or an array of values in member
// order. Unknown members of an object are skipped; an array longer than the member list
// fails.
struct Members {
  // Borrowed: the JSON value must outlive this view and the pointers that get returns.
  const json* v = nullptr;
  std::vector<std::string_view> names;

  // Null pointer means absent; a JSON null comes back as a real pointer, and the readers decide
  // whether it is allowed.
  const json* get(std::string_view name) const {
    if (v->is_object()) {
      auto it = v->find(std::string(name));
      return it == v->end() ? nullptr : &*it;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      // In the array form the place in names is the index. A short array is fine: members past its
      // end are absent.
      if (names[i] == name) return i < v->size() ? &(*v)[i] : nullptr;
    }
    return nullptr;
  }
};

std::optional<Members> members(const json& v, std::vector<std::string_view> names) {
  if (v.is_object()) return Members{&v, std::move(names)};
  if (v.is_array() && v.size() <= names.size()) return Members{&v, std::move(names)};
  return std::nullopt;
}

bool read_float(const json* v, double& out) {
  // Integers are accepted as well. Range and sign are left to normalisieren.
  if (!v || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}
// Missing or null: none; a number: it; anything else fails.
bool read_opt_float(const json* v, std::optional<double>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}
bool read_text(const json* v, std::string& out) {
  // Unlike read_opt_text, this fails on an absent or null member.
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool read_opt_text(const json* v, std::optional<std::string>& out) {
  // out is left untouched here, so the caller must pass in an empty optional.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<Wort> read_wort(const json& v) {
  // The order of this list defines the array form and must not change: ["ja", 1.5, 2.0] gives
  // word, start and end and leaves the rest empty. Only word is required.
  const auto m = members(v, {"word", "start", "end", "score", "speaker", "erkannt"});
  if (!m) return std::nullopt;
  Wort w;
  if (!read_text(m->get("word"), w.word) || !read_opt_float(m->get("start"), w.start) ||
      !read_opt_float(m->get("end"), w.end) || !read_opt_float(m->get("score"), w.score) ||
      !read_opt_text(m->get("speaker"), w.speaker) || !read_opt_text(m->get("erkannt"), w.erkannt)) {
    return std::nullopt;
  }
  return w;
}

std::optional<Segment> read_segment(const json& v) {
  const auto m = members(v, {"start", "end", "speaker", "text", "words"});
  if (!m) return std::nullopt;
  Segment s;
  if (!read_float(m->get("start"), s.start) || !read_float(m->get("end"), s.end) ||
      !read_text(m->get("speaker"), s.speaker) || !read_text(m->get("text"), s.text)) {
    return std::nullopt;
  }
  const json* words = m->get("words");
  // Absent or null words leave s.words unset, which differs from an empty array: that gives a list
  // without entries.
  if (words && !words->is_null()) {
    if (!words->is_array()) return std::nullopt;
    std::vector<Wort> list;
    for (const auto& e : *words) {
      auto w = read_wort(e);
      if (!w) return std::nullopt;
      list.push_back(std::move(*w));
    }
    s.words = std::move(list);
  }
  return s;
}

std::optional<TranskriptDatei> read_datei(const json& v) {
  const auto m = members(v, {"version", "sprache", "dauer", "sprecher", "segmente", "wellenform"});
  if (!m) return std::nullopt;
  TranskriptDatei t;
  const json* version = m->get("version");
  if (!version || !base::is_integer(*version)) return std::nullopt;
  // The sign is tested before the value is read as unsigned.
  if (version->is_number_integer() && version->get<std::int64_t>() < 0) return std::nullopt;
  // Guards the narrowing below, where 4294967296 would turn into 0. Whether the version is
  // supported is decided in normalisieren.
  if (version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  t.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  if (!read_opt_text(m->get("sprache"), t.sprache) || !read_float(m->get("dauer"), t.dauer)) return std::nullopt;
  const json* sprecher = m->get("sprecher");
  if (!sprecher || !sprecher->is_array()) return std::nullopt;
  for (const auto& e : *sprecher) {
    if (!e.is_string()) return std::nullopt;
    t.sprecher.push_back(e.get<std::string>());
  }
  const json* segmente = m->get("segmente");
  if (!segmente || !segmente->is_array()) return std::nullopt;
  for (const auto& e : *segmente) {
    auto s = read_segment(e);
    if (!s) return std::nullopt;
    t.segmente.push_back(std::move(*s));
  }
  const json* wellenform = m->get("wellenform");
  // The only list that may be absent; when present it must be an array, so null fails.
  if (wellenform) {
    if (!wellenform->is_array()) return std::nullopt;
    for (const auto& e : *wellenform) {
      if (!e.is_number()) return std::nullopt;
      t.wellenform.push_back(e.get<double>());
    }
  }
  return t;
}

// ---- writing ---------------------------------------------------------------------------

base::ordered_json wort_value(const Wort& w) {
  // Empty optionals are left out and read back as empty. The ordered type keeps the members in the
  // sequence written here.
  base::ordered_json o = base::ordered_json::object();
  o["word"] = w.word;
  if (w.start) o["start"] = *w.start;
  if (w.end) o["end"] = *w.end;
  if (w.score) o["score"] = *w.score;
  if (w.speaker) o["speaker"] = *w.speaker;
  if (w.erkannt) o["erkannt"] = *w.erkannt;
  return o;
}

base::ordered_json segment_value(const Segment& s) {
  base::ordered_json o = base::ordered_json::object();
  o["start"] = s.start;
  o["end"] = s.end;
  o["speaker"] = s.speaker;
  o["text"] = s.text;
  // An empty list is still written, so it stays distinct from no word list at all.
  if (s.words) {
    base::ordered_json list = base::ordered_json::array();
    for (const auto& w : *s.words) list.push_back(wort_value(w));
    o["words"] = std::move(list);
  }
  return o;
}

// NaN fails the first test; negative zero passes the second.
bool finite_not_negative(double v) { return std::isfinite(v) && !(v < 0.0); }

}  // namespace

bool is_speaker_label(std::string_view label) {
  constexpr std::string_view kPrefix = "SPEAKER_";
  // The prefix has 8 characters, so two or three digits must follow: SPEAKER_00 and SPEAKER_123
  // pass, SPEAKER_7 does not.
  if (label.size() != 10 && label.size() != 11) return false;
  if (label.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : label.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<TranskriptDatei> read(std::string_view bytes) {
  const auto v = base::parse_strict(bytes);
  if (!v) return std::nullopt;
  // Checks shape and types only; a file that reads well can still be refused by normalisieren.
  return read_datei(*v);
}

std::string write(const TranskriptDatei& t) {
  base::ordered_json o = base::ordered_json::object();
  o["version"] = t.version;
  // The language is written as null when unset, unlike the optional members of a word, which are
  // left out.
  o["sprache"] = t.sprache ? base::ordered_json(*t.sprache) : base::ordered_json(nullptr);
  o["dauer"] = t.dauer;
  o["sprecher"] = t.sprecher;
  base::ordered_json segs = base::ordered_json::array();
  for (const auto& s : t.segmente) segs.push_back(segment_value(s));
  o["segmente"] = std::move(segs);
  o["wellenform"] = t.wellenform;
  return base::dump(o);
}

bool TranskriptDatei::normalisieren() {
  if (version != 1) return false;
  if (!finite_not_negative(dauer)) return false;
  // All segments are checked before the first is changed, so a false result leaves the transcript
  // as it was. The loop below moves segments out and could not be undone.
  for (const auto& s : segmente) {
    if (!finite_not_negative(s.start) || !finite_not_negative(s.end)) return false;
  }

  std::vector<Segment> kept;
  kept.reserve(segmente.size());
  for (auto& s : segmente) {
    const std::string_view trimmed = meeting_text::trim_white(s.text);
    if (trimmed.empty()) continue;
    // trimmed points into s.text, so a separate string is built before the text is overwritten.
    s.text = std::string(trimmed);
    // Segments with an unusable label all fall to the same speaker.
    if (!is_speaker_label(s.speaker)) s.speaker = "SPEAKER_00";
    // A length of 0 counts as unknown and limits nothing. With a length of 60, a segment from 58
    // to 63 ends at 60, and one from 65 to 70 becomes 60 to 60.
    if (dauer > 0.0) {
      s.start = std::min(s.start, dauer);
      s.end = std::min(s.end, dauer);
    }
    // Runs after the limiting and keeps end from lying before start: 5 to 3 becomes 5 to 5.
    s.end = std::max(s.end, s.start);
    if (s.words) {
      std::vector<Wort> words;
      words.reserve(s.words->size());
      for (auto& w : *s.words) {
        // Blank words are dropped; the others keep their surrounding spaces.
        if (meeting_text::trim_white(w.word).empty()) continue;
        // Word times are optional, so a bad one is cleared here, while a bad segment time refuses
        // the whole transcript. A time past a known length is pulled back to it.
        for (std::optional<double>* t : {&w.start, &w.end}) {
          if (*t && !finite_not_negative(**t)) t->reset();
          if (*t && dauer > 0.0 && **t > dauer) *t = dauer;
        }
        if (w.score && !std::isfinite(*w.score)) w.score.reset();
        if (w.speaker && !is_speaker_label(*w.speaker)) w.speaker.reset();
        words.push_back(std::move(w));
      }
      s.words = std::move(words);
    }
    kept.push_back(std::move(s));
  }
  // Stable, so segments with the same start keep their order.
  std::stable_sort(kept.begin(), kept.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  segmente = std::move(kept);
  // The speaker list is rebuilt from the kept segments and replaces the one that was read. The set
  // removes duplicates and sorts by text; labels found only on words are not listed.
  std::set<std::string> speakers;
  for (const auto& s : segmente) speakers.insert(s.speaker);
  sprecher.assign(speakers.begin(), speakers.end());
  return true;
}

std::optional<TranskriptDatei> TranskriptDatei::from_tamo(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  // Only an explicit false means "not ready"; without the member the segments decide.
  if (auto it = answer.find("bereit"); it != answer.end() && it->is_boolean() && !it->get<bool>()) {
    return std::nullopt;
  }
  auto segs = answer.find("segmente");
  if (segs == answer.end() || !segs->is_array()) return std::nullopt;
  TranskriptDatei t;
  t.version = 1;
  for (const auto& e : *segs) {
    // An unusable entry is skipped and the rest is kept. Words in the answer are not taken over,
    // so these segments have no word list.
    if (!e.is_object()) continue;
    auto start = e.find("start");
    auto end = e.find("end");
    auto speaker = e.find("speaker");
    auto text = e.find("text");
    if (start == e.end() || !start->is_number() || end == e.end() || !end->is_number() || speaker == e.end() ||
        !speaker->is_string() || text == e.end() || !text->is_string()) {
      continue;
    }
    Segment s;
    s.start = start->get<double>();
    s.end = end->get<double>();
    s.speaker = speaker->get<std::string>();
    s.text = text->get<std::string>();
    t.segmente.push_back(std::move(s));
  }
  if (auto it = answer.find("sprache"); it != answer.end() && it->is_string()) t.sprache = it->get<std::string>();
  // A negative length becomes 0, which normalisieren accepts and treats as unknown.
  if (auto it = answer.find("dauer"); it != answer.end() && it->is_number()) t.dauer = std::max(0.0, it->get<double>());
  if (auto it = answer.find("wellenform"); it != answer.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_number()) t.wellenform.push_back(e.get<double>());
    }
  }
  // A negative segment time passes the type tests above but fails here and rejects the whole
  // answer.
  if (!t.normalisieren()) return std::nullopt;
  return t;
}

std::expected<json, UploadRefusal> TranskriptDatei::upload_body() const {
  // Tested first, so an oversized transcript is refused before the body is built.
  if (segmente.size() > MAX_UPLOAD_SEGMENTS) return std::unexpected(UploadRefusal::TooManySegments);
  json body = json::object();
  // Fixed, and equal to the only version normalisieren lets through.
  body["version"] = 1;
  json segs = json::array();
  for (const auto& s : segmente) {
    json o = json::object();
    o["start"] = s.start;
    o["end"] = s.end;
    o["speaker"] = s.speaker;
    o["text"] = s.text;
    if (s.words) {
      json words = json::array();
      for (const auto& w : *s.words) {
        json wo = json::object();
        wo["word"] = w.word;
        if (w.start) wo["start"] = *w.start;
        if (w.end) wo["end"] = *w.end;
        // Score and erkannt are not sent; they stay in the local file.
        if (w.speaker) wo["speaker"] = *w.speaker;
        words.push_back(std::move(wo));
      }
      o["words"] = std::move(words);
    }
    segs.push_back(std::move(o));
  }
  body["segmente"] = std::move(segs);
  // An empty language or "auto" names no language, so the member is left out.
  if (sprache && !sprache->empty() && *sprache != "auto") body["sprache"] = *sprache;
  // The limit applies to the serialised text in bytes, so the body has to be dumped once to
  // measure it.
  if (base::dump(body).size() > MAX_UPLOAD_BYTES) return std::unexpected(UploadRefusal::TooLarge);
  return body;
}

}  // namespace tamo_app_lib::transkript
