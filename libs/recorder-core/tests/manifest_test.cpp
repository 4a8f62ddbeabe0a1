/*
 * Pins the recording manifest from end to end: its JSON text, its state machine, the rules for
 * adding chunks and marks, recovery from files on disk, the entry shown to the page, and the names
 * and ids used for paths. Small builders make a manifest in a wanted state, and each test then
 * drives one operation and looks at both the result and the fields it must leave alone. The
 * serialized text doubles as a snapshot: a refused operation has to leave it identical, the update
 * time included. The file tests start from one complete text and change it piece by piece. Times
 * are passed in as plain numbers, so no test depends on a clock.
 */
#include "recorder_core/manifest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace rc = recorder_core;
using rc::manifest::Chunk;
using rc::manifest::DiskChunk;
using rc::manifest::InputInfo;
using rc::manifest::Manifest;
using rc::manifest::ManifestError;
using rc::manifest::ManifestEvent;
using rc::manifest::Part;
using rc::manifest::Section;
using rc::manifest::State;
using rc::source::Quality;
using rc::source::Source;
using rc::source::Tracks;

namespace {

// Written in lower case on purpose: the id helpers return lower case, and folder matching compares
// with exactly this form.
constexpr const char* ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The creation time for most tests. Operations are given T0 plus a small offset, so an updated_ms
// that moved can be told from one that did not.
constexpr std::uint64_t T0 = 1700000000000ULL;

// Starts in Recording with one open, empty section 0, and with both created_ms and updated_ms at
// T0.
Manifest fresh(Quality q = Quality::Voice, bool system_audio = true) {
  return Manifest::create(ID, q, false, system_audio, T0);
}

// Sets the state directly instead of going through apply, so nothing else follows the change:
// section 0 stays open and no error or done time is set, even for Stopped, Error or Done. Tests
// that need a closed section close it themselves.
Manifest in_state(State s) {
  Manifest m = fresh();
  m.state = s;
  return m;
}

// A manifest whose last section 0 holds chunks 0..n-1 of 1000 + i bytes, 2.5 s each.
Manifest with_chunks(std::uint32_t n, State s = State::Recording) {
  Manifest m = in_state(s);
  for (std::uint32_t i = 0; i < n; ++i) {
    // The size differs per chunk (1000, 1001, 1002 and so on), so a test can tell which chunk it
    // is looking at and whether its values were overwritten by those of a file on disk.
    m.sections.back().chunks.push_back(Chunk{i, 1000u + i, 2.5, false});
  }
  return m;
}

// Changes the first match only, so a pattern must be long enough to hit the intended place. A
// pattern that is not found fails the test; otherwise the text would go on unchanged and the case
// would no longer check what its name says.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// A complete file holding every key, in its written form.
const std::string FULL =
    std::string(R"({"version":1,"meetingId":")") + ID +
    R"(","quality":"high","wifiOnly":true,"systemAudio":true,"state":"stopped",)"
    R"("sections":[{"segment":0,"chunks":[{"index":0,"bytes":4096,"seconds":10.0,"uploaded":true},)"
    R"({"index":1,"bytes":2048,"seconds":0.1,"uploaded":false}],"closed":true},)"
    R"({"segment":1,"chunks":[],"closed":true}],)"
    R"("marks":[0.0,12.3],"tokenExpiresMs":1800000000000,"error":"storage",)"
    R"("createdMs":1700000000000,"updatedMs":1700000009999,"doneMs":null,)"
    R"("inputId":"BuiltIn\"Mic\\\n é","tracks":"stereo","channels":2,)"
    R"("source":{"kind":"apps","bundleIds":["us.zoom.xos","com.microsoft.teams2"]},)"
    R"("local":true,"remoteId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","keepAudio":true})";

}  // namespace

// --- the file ---

TEST(ManifestFile, NewMonoRecordingIsWrittenWithThirteenKeys) {
  const Manifest m = fresh();
  // Two kinds of empty field show here. The token expiry, error and done time are written as null,
  // while the input id, source, remote id, tracks, channels and the two flags are left out when
  // they hold their defaults. That gives thirteen keys.
  EXPECT_EQ(rc::manifest::serialize(m),
            std::string(R"({"version":1,"meetingId":")") + ID +
                R"(","quality":"voice","wifiOnly":false,"systemAudio":true,"state":"recording",)"
                R"("sections":[{"segment":0,"chunks":[],"closed":false}],"marks":[],)"
                R"("tokenExpiresMs":null,"error":null,"createdMs":1700000000000,)"
                R"("updatedMs":1700000000000,"doneMs":null})");
}

// Two fields that differ from the mono defaults add exactly two keys, placed after doneMs.
TEST(ManifestFile, NewStereoRecordingWritesTracksAndChannels) {
  Manifest m = Manifest::create(ID, Quality::High, true, false, T0);
  m.tracks = Tracks::Stereo;
  m.channels = 2;
  EXPECT_EQ(rc::manifest::serialize(m),
            std::string(R"({"version":1,"meetingId":")") + ID +
                R"(","quality":"high","wifiOnly":true,"systemAudio":false,"state":"recording",)"
                R"("sections":[{"segment":0,"chunks":[],"closed":false}],"marks":[],)"
                R"("tokenExpiresMs":null,"error":null,"createdMs":1700000000000,)"
                R"("updatedMs":1700000000000,"doneMs":null,"tracks":"stereo","channels":2})");
}

TEST(ManifestFile, EveryKeyIsWrittenInDeclaredOrderAndReadsBack) {
  Manifest m = Manifest::create(ID, Quality::High, true, true, T0);
  m.state = State::Stopped;
  // The sections cover an uploaded chunk, one that is not uploaded, and a closed section without
  // any chunks, which has to be kept as an empty array.
  m.sections = {Section{0, {Chunk{0, 4096, 10.0, true}, Chunk{1, 2048, 0.1, false}}, true},
                Section{1, {}, true}};
  m.marks = {0.0, 12.3};
  m.token_expires_ms = 1800000000000ULL;
  m.error = "storage";
  m.updated_ms = 1700000009999ULL;
  // Holds a quote, a backslash, a line break and a two-byte letter; the first three need an escape
  // in JSON and the last is written as it is.
  m.input_id = "BuiltIn\"Mic\\\n é";
  m.tracks = Tracks::Stereo;
  m.channels = 2;
  m.source = Source::apps({"us.zoom.xos", "com.microsoft.teams2"});
  m.local = true;
  m.remote_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  m.keep_audio = true;

  const std::string text = rc::manifest::serialize(m);
  // Compares the whole text, so the order of the keys counts as part of the format and not just
  // their values.
  EXPECT_EQ(text, FULL);

  auto back = rc::manifest::parse(text);
  ASSERT_TRUE(back.has_value());
  // Writing the parsed manifest again catches a field that the reader drops, because the second
  // text would then differ from the first. The checks below name single fields to make such a
  // failure easier to place.
  EXPECT_EQ(rc::manifest::serialize(*back), FULL);
  EXPECT_EQ(back->input_id, m.input_id);
  EXPECT_EQ(back->source, m.source);
  EXPECT_EQ(back->remote_id, m.remote_id);
  EXPECT_EQ(back->token_expires_ms, m.token_expires_ms);
  EXPECT_EQ(back->sections.size(), 2u);
  EXPECT_TRUE(back->sections[0].chunks[0].uploaded);
}

TEST(ManifestFile, WhiteSpaceAroundAndInsideIsAccepted) {
  // Puts spaces, a tab and line breaks around tokens and around the whole object. The serialized
  // form below is compact again, so white space is accepted on reading but not kept.
  std::string spaced = "\n  " + replace(FULL, R"("version":1,)", "\"version\" : 1 ,\n\t") + " \r\n";
  auto m = rc::manifest::parse(spaced);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(rc::manifest::serialize(*m), FULL);
}

TEST(ManifestFile, MissingOptionalKeysReadAsDefaults) {
  // Leaves out every key that has a default, including tokenExpiresMs, error and doneMs, which the
  // writer puts out even when they are empty.
  const std::string text =
      std::string(R"({"version":1,"meetingId":")") + ID +
      R"(","quality":"voice","wifiOnly":false,"systemAudio":false,"state":"paused",)"
      R"("sections":[{"segment":0,"chunks":[],"closed":false}],"marks":[],)"
      R"("createdMs":5,"updatedMs":6})";
  auto m = rc::manifest::parse(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->state, State::Paused);
  EXPECT_EQ(m->tracks, Tracks::Mono);
  EXPECT_EQ(m->channels, 1);
  EXPECT_FALSE(m->source.has_value());
  EXPECT_FALSE(m->local);
  EXPECT_FALSE(m->remote_id.has_value());
  EXPECT_FALSE(m->keep_audio);
  EXPECT_FALSE(m->input_id.has_value());
  EXPECT_FALSE(m->token_expires_ms.has_value());
  EXPECT_FALSE(m->error.has_value());
  EXPECT_FALSE(m->done_ms.has_value());
  // The next save writes the always-present keys as null.
  EXPECT_EQ(rc::manifest::serialize(*m),
            std::string(R"({"version":1,"meetingId":")") + ID +
                R"(","quality":"voice","wifiOnly":false,"systemAudio":false,"state":"paused",)"
                R"("sections":[{"segment":0,"chunks":[],"closed":false}],"marks":[],)"
                R"("tokenExpiresMs":null,"error":null,"createdMs":5,"updatedMs":6,"doneMs":null})");
}

TEST(ManifestFile, NullOptionalKeysReadAsAbsent) {
  auto full = rc::manifest::parse(FULL);
  ASSERT_TRUE(full.has_value());
  // Goes through the ordered JSON value, so single keys can be set to null without editing text,
  // and the key order stays that of the writer.
  base::ordered_json o = rc::manifest::to_value(*full);
  // These six keys accept null as "no value". Other keys do not: null for tracks, marks, local or
  // uploaded makes the file unreadable, as the table of unreadable files shows.
  for (const char* key : {"tokenExpiresMs", "error", "doneMs", "inputId", "source", "remoteId"}) {
    o[key] = nullptr;
  }
  auto m = rc::manifest::parse(base::dump(o));
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->token_expires_ms.has_value());
  EXPECT_FALSE(m->error.has_value());
  EXPECT_FALSE(m->done_ms.has_value());
  EXPECT_FALSE(m->input_id.has_value());
  EXPECT_FALSE(m->source.has_value());
  EXPECT_FALSE(m->remote_id.has_value());
  // The flags and layout next to them are unaffected.
  EXPECT_EQ(m->tracks, Tracks::Stereo);
  EXPECT_TRUE(m->local);
  const std::string text = rc::manifest::serialize(*m);
  // The three keys that were null on reading are gone from the saved text, because the writer
  // leaves them out when empty; the other three come back as null.
  EXPECT_EQ(text.find("inputId"), std::string::npos);
  EXPECT_EQ(text.find("source"), std::string::npos);
  EXPECT_EQ(text.find("remoteId"), std::string::npos);
  EXPECT_NE(text.find(R"("tokenExpiresMs":null,"error":null,)"), std::string::npos);
}

TEST(ManifestFile, UnknownKeysAreSkippedAndDroppedOnSave) {
  // Adds a key the reader does not know at each level: the top object, a section and a chunk. The
  // nested value has to be skipped as a whole.
  std::string text = replace(FULL, R"({"version":1,)", R"({"extra":{"a":[1,2]},"version":1,)");
  text = replace(text, R"("closed":true},{"segment":1)", R"("closed":true,"x":null},{"segment":1)");
  text = replace(text, R"("uploaded":true})", R"("uploaded":true,"crc":"ab"})");
  // Keys are compared with their case, so "Version" is an unknown key here. It neither clashes
  // with "version" as a duplicate nor fails for holding a string.
  text = replace(text, R"("keepAudio":true})", R"("keepAudio":true,"Version":"two"})");
  auto m = rc::manifest::parse(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(rc::manifest::serialize(*m), FULL);
}

TEST(ManifestFile, OtherVersionsReadAndAreKept) {
  // The version number is data and not a gate: 2 is read, kept and written back, so saving does
  // not turn the file into version 1. The upper limit is that of an unsigned 32-bit number, and
  // 4294967296 is refused in the table of unreadable files.
  auto m = rc::manifest::parse(replace(FULL, R"("version":1,)", R"("version":2,)"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 2u);
  EXPECT_EQ(rc::manifest::serialize(*m), replace(FULL, R"("version":1,)", R"("version":2,)"));
  auto big = rc::manifest::parse(replace(FULL, R"("version":1,)", R"("version":4294967295,)"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->version, 4294967295u);
}

TEST(ManifestFile, ChunkWithoutUploadedAndIntegerSeconds) {
  // Drops the uploaded flag and writes the seconds without a fraction. The flag then reads as
  // false, and the integer 10 is accepted for a floating-point field but saved as 10.0.
  const std::string text = replace(FULL, R"("seconds":10.0,"uploaded":true})", R"("seconds":10})");
  auto m = rc::manifest::parse(text);
  ASSERT_TRUE(m.has_value());
  const Chunk& c = m->sections[0].chunks[0];
  EXPECT_FALSE(c.uploaded);
  EXPECT_EQ(c.seconds, 10.0);
  EXPECT_EQ(rc::manifest::serialize(*m),
            replace(FULL, R"("seconds":10.0,"uploaded":true})", R"("seconds":10.0,"uploaded":false})"));
}

TEST(ManifestFile, DoublesAreWrittenShortestAndReadBackExactly) {
  Manifest m = fresh();
  // One third has no finite binary or decimal form, so it shows whether the text carries enough
  // digits: 0.3333333333333333 is the shortest one that reads back as the same double. A whole
  // number such as 5.0 keeps its ".0".
  const double third = 1.0 / 3.0;
  m.sections.back().chunks.push_back(Chunk{0, 1, third, false});
  m.sections.back().chunks.push_back(Chunk{1, 1, 0.064, false});
  m.marks = {5.0, 0.1};
  const std::string text = rc::manifest::serialize(m);
  EXPECT_NE(text.find(R"("seconds":0.3333333333333333,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("seconds":0.064,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("marks":[5.0,0.1])"), std::string::npos) << text;
  auto back = rc::manifest::parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sections[0].chunks[0].seconds, third);
  EXPECT_EQ(back->marks, m.marks);
}

TEST(ManifestFile, LargeIntegersRoundTrip) {
  Manifest m = fresh();
  // The largest 64-bit unsigned value; a reader that went through a double would round it, since a
  // double holds integers exactly only up to 2^53.
  m.created_ms = std::numeric_limits<std::uint64_t>::max();
  // Zero is a real value and differs from an absent one: it must be written as 0 and not as null.
  m.token_expires_ms = 0;
  m.sections.back().segment = 4294967295u;
  m.sections.back().chunks.push_back(Chunk{0, std::numeric_limits<std::uint64_t>::max(), 1.0, true});
  // 255 is the largest channel count the reader accepts; 256 is refused in the table of unreadable
  // files.
  m.channels = 255;
  const std::string text = rc::manifest::serialize(m);
  EXPECT_NE(text.find(R"("createdMs":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(text.find(R"("tokenExpiresMs":0,)"), std::string::npos);
  auto back = rc::manifest::parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(rc::manifest::serialize(*back), text);
}

TEST(ManifestFile, StringsEscapeOnlyQuoteBackslashAndControls) {
  Manifest m = fresh();
  m.input_id = std::string("a\"b\\c/d\x01\x1f\x7f\t") + "ü\u2028€";
  const std::string text = rc::manifest::serialize(m);
  EXPECT_NE(text.find(std::string(R"("inputId":"a\"b\\c/d\u0001\u001f)") + "\x7f" + R"(\t)" +
                      "ü\u2028€\""),
            std::string::npos)
      << text;
  auto back = rc::manifest::parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->input_id, m.input_id);
}

// One text the reader must refuse, with a name that is printed when it is accepted by mistake.
struct BadFile {
  const char* name;
  std::string text;
};

TEST(ManifestFile, UnreadableFiles) {
  // Nearly every case makes one small change to FULL, which other tests prove readable, so that
  // change is the reason for the refusal. Since replace hits the first match, "index":1 and
  // "bytes":2048 touch the second chunk of section 0, while "segment":1 and the empty "chunks"
  // touch section 1. Where an edit would break the JSON syntax as well, an extra key such as "x"
  // keeps the text well formed, so that the type check and not the JSON parser has to object.
  const std::vector<BadFile> cases = {
      {"empty", ""},
      {"not json", "manifest"},
      {"array", "[" + FULL + "]"},
      {"string", R"("recording")"},
      {"trailing garbage", FULL + "x"},
      {"second value", FULL + "{}"},
      {"truncated", FULL.substr(0, FULL.size() - 1)},
      {"duplicate top-level key", replace(FULL, R"("marks":[0.0,12.3],)", R"("marks":[0.0,12.3],"marks":[],)")},
      {"duplicate key in section", replace(FULL, R"("closed":true},{"segment":1)", R"("closed":true,"closed":true},{"segment":1)")},
      {"duplicate key in chunk", replace(FULL, R"("bytes":4096,)", R"("bytes":4096,"bytes":4096,)")},
      {"duplicate unknown key", replace(FULL, R"({"version":1,)", R"({"x":1,"x":1,"version":1,)")},
      {"state capitalised", replace(FULL, R"("state":"stopped")", R"("state":"Stopped")")},
      {"state unknown word", replace(FULL, R"("state":"stopped")", R"("state":"active")")},
      {"state not a string", replace(FULL, R"("state":"stopped")", R"("state":3)")},
      {"quality capitalised", replace(FULL, R"("quality":"high")", R"("quality":"High")")},
      {"tracks capitalised", replace(FULL, R"("tracks":"stereo")", R"("tracks":"Stereo")")},
      {"tracks null", replace(FULL, R"("tracks":"stereo")", R"("tracks":null)")},
      {"key with other case", replace(FULL, R"("meetingId")", R"("meetingID")")},
      {"version fraction", replace(FULL, R"("version":1,)", R"("version":1.0,)")},
      {"version exponent", replace(FULL, R"("version":1,)", R"("version":1e0,)")},
      {"version negative", replace(FULL, R"("version":1,)", R"("version":-1,)")},
      {"version too large", replace(FULL, R"("version":1,)", R"("version":4294967296,)")},
      {"createdMs fraction", replace(FULL, R"("createdMs":1700000000000)", R"("createdMs":1700000000000.5)")},
      {"createdMs beyond 64 bits", replace(FULL, R"("createdMs":1700000000000)", R"("createdMs":18446744073709551616)")},
      {"updatedMs string", replace(FULL, R"("updatedMs":1700000009999)", R"("updatedMs":"1700000009999")")},
      {"tokenExpiresMs fraction", replace(FULL, R"("tokenExpiresMs":1800000000000)", R"("tokenExpiresMs":1.8e12)")},
      {"doneMs negative", replace(FULL, R"("doneMs":null)", R"("doneMs":-5)")},
      {"channels 256", replace(FULL, R"("channels":2)", R"("channels":256)")},
      {"channels fraction", replace(FULL, R"("channels":2)", R"("channels":2.0)")},
      {"segment fraction", replace(FULL, R"("segment":1,)", R"("segment":1.5,)")},
      {"segment too large", replace(FULL, R"("segment":1,)", R"("segment":4294967296,)")},
      {"index negative", replace(FULL, R"("index":1,)", R"("index":-1,)")},
      {"bytes fraction", replace(FULL, R"("bytes":2048,)", R"("bytes":2048.0,)")},
      {"seconds string", replace(FULL, R"("seconds":0.1,)", R"("seconds":"0.1",)")},
      {"seconds null", replace(FULL, R"("seconds":0.1,)", R"("seconds":null,)")},
      {"chunk without bytes", replace(FULL, R"("bytes":2048,)", "")},
      {"chunk without index", replace(FULL, R"("index":1,)", "")},
      {"chunk without seconds", replace(FULL, R"(,"seconds":0.1)", "")},
      {"chunk not an object", replace(FULL, R"({"index":1,"bytes":2048,"seconds":0.1,"uploaded":false})", "[]")},
      {"uploaded null", replace(FULL, R"("uploaded":false)", R"("uploaded":null)")},
      {"section without closed", replace(FULL, R"(,"closed":true}])", "}]")},
      {"section without chunks", replace(FULL, R"("chunks":[],)", "")},
      {"section chunks not an array", replace(FULL, R"("chunks":[],)", R"("chunks":{},)")},
      {"sections not an array", replace(FULL, R"("sections":[)", R"("sections":7,"x":[)")},
      {"marks with a string", replace(FULL, R"("marks":[0.0,12.3])", R"("marks":[0.0,"12.3"])")},
      {"marks null", replace(FULL, R"("marks":[0.0,12.3])", R"("marks":null)")},
      {"wifiOnly as number", replace(FULL, R"("wifiOnly":true)", R"("wifiOnly":1)")},
      {"local null", replace(FULL, R"("local":true)", R"("local":null)")},
      {"keepAudio string", replace(FULL, R"("keepAudio":true)", R"("keepAudio":"true")")},
      {"error number", replace(FULL, R"("error":"storage")", R"("error":5)")},
      {"meetingId number", replace(FULL, std::string(R"("meetingId":")") + ID + "\"", R"("meetingId":5)")},
      {"remoteId number", replace(FULL, R"("remoteId":"6f9619ff-8b86-d011-b42d-00c04fc964ff")", R"("remoteId":5)")},
      {"source kind unknown", replace(FULL, R"("kind":"apps")", R"("kind":"APPS")")},
      {"source not an object", replace(FULL, R"("source":{"kind":"apps","bundleIds":["us.zoom.xos","com.microsoft.teams2"]})", R"("source":"all")")},
      {"source apps without ids", replace(FULL, R"(,"bundleIds":["us.zoom.xos","com.microsoft.teams2"])", "")},
      {"invalid utf-8", replace(FULL, "é", "\xff")},
  };
  // Each refusal is a plain empty result, so a caller learns that a file is unreadable through
  // has_value and not through an exception.
  for (const auto& c : cases) {
    EXPECT_FALSE(rc::manifest::parse(c.text).has_value()) << c.name;
  }
}

TEST(ManifestFile, EachRequiredKeyIsNeeded) {
  const Manifest m = fresh();
  // Proves that the untouched text is readable first; without this, the refusals in the loop could
  // have another cause than the missing key.
  ASSERT_TRUE(rc::manifest::parse(rc::manifest::serialize(m)).has_value());
  for (const char* key : {"version", "meetingId", "quality", "wifiOnly", "systemAudio", "state",
                          "sections", "marks", "createdMs", "updatedMs"}) {
    base::ordered_json o = rc::manifest::to_value(m);
    // erase returns how many members it removed, so 1 confirms that the writer really put the key
    // out and that the loop is not removing something that was never there.
    ASSERT_EQ(o.erase(key), 1u) << key;
    EXPECT_FALSE(rc::manifest::parse(base::dump(o)).has_value()) << key;
  }
}

TEST(ManifestFile, SourceKindsAndEmptyAppList) {
  // Only the apps kind carries bundleIds, and it does so even when the list is empty. The key has
  // to be there because an apps source without it is refused on reading.
  for (const auto& [src, form] : std::vector<std::pair<Source, std::string>>{
           {Source::all(), R"("source":{"kind":"all"})"},
           {Source::room(), R"("source":{"kind":"room"})"},
           {Source::apps({}), R"("source":{"kind":"apps","bundleIds":[]})"},
       }) {
    Manifest m = fresh();
    m.source = src;
    const std::string text = rc::manifest::serialize(m);
    // The closing brace added to the pattern checks two things: no further key follows inside the
    // source object's text, and source is the last key of the manifest while the later optional
    // fields hold their defaults.
    EXPECT_NE(text.find(form + "}"), std::string::npos) << text;
    auto back = rc::manifest::parse(text);
    ASSERT_TRUE(back.has_value()) << form;
    EXPECT_EQ(back->source, src);
  }
}

TEST(ManifestFile, StateWords) {
  // Checks each word in both directions and then inside a whole file, so the table used for
  // writing and the one used for reading cannot drift apart.
  const std::vector<std::pair<State, const char*>> words = {
      {State::Recording, "recording"}, {State::Paused, "paused"},   {State::Interrupted, "interrupted"},
      {State::Stopped, "stopped"},     {State::Uploading, "uploading"}, {State::Done, "done"},
      {State::Error, "error"}};
  for (const auto& [s, w] : words) {
    EXPECT_EQ(rc::manifest::state_word(s), w);
    EXPECT_EQ(rc::manifest::parse_state(w), s);
    Manifest m = in_state(s);
    auto back = rc::manifest::parse(rc::manifest::serialize(m));
    ASSERT_TRUE(back.has_value()) << w;
    EXPECT_EQ(back->state, s);
  }
  // Words match exactly. Neither another case nor an empty string falls back to some default
  // state.
  EXPECT_FALSE(rc::manifest::parse_state("Done").has_value());
  EXPECT_FALSE(rc::manifest::parse_state("").has_value());
}

// --- creation and the state machine ---

TEST(ManifestCreate, NewRecording) {
  // A small time makes it plain that the value passed in is stored as it is, both as the creation
  // and as the first update time.
  const Manifest m = Manifest::create(ID, Quality::High, true, false, 42);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.meeting_id, ID);
  EXPECT_EQ(m.quality, Quality::High);
  EXPECT_TRUE(m.wifi_only);
  EXPECT_FALSE(m.system_audio);
  EXPECT_EQ(m.state, State::Recording);
  // The assertion guards the indexed reads that follow, which would go out of range on an empty
  // list.
  ASSERT_EQ(m.sections.size(), 1u);
  EXPECT_EQ(m.sections[0].segment, 0u);
  EXPECT_TRUE(m.sections[0].chunks.empty());
  EXPECT_FALSE(m.sections[0].closed);
  EXPECT_TRUE(m.marks.empty());
  EXPECT_EQ(m.created_ms, 42u);
  EXPECT_EQ(m.updated_ms, 42u);
  EXPECT_EQ(m.tracks, Tracks::Mono);
  EXPECT_EQ(m.channels, 1);
}

namespace {

// One row of the transition table. For a refused event only the first three fields matter, because
// the loop then compares the whole manifest with its earlier text; closes and error describe
// section 0 and the error word after an accepted event.
struct Cell {
  ManifestEvent event;
  State from;
  std::optional<State> to;  // nothing: refused
  bool closes;
  const char* error;        // error word afterwards, nullptr: unchanged (none)
};

}  // namespace

TEST(ManifestApply, EveryEventInEveryState) {
  using E = ManifestEvent;
  using S = State;
  const std::optional<S> no;
  // clang-format off
  const std::vector<Cell> table = {
      {E::Pause, S::Recording, S::Paused, false, nullptr},
      {E::Pause, S::Paused, no, false, nullptr},
      {E::Pause, S::Interrupted, no, false, nullptr},
      {E::Pause, S::Stopped, no, false, nullptr},
      {E::Pause, S::Uploading, no, false, nullptr},
      {E::Pause, S::Done, no, false, nullptr},
      {E::Pause, S::Error, no, false, nullptr},

      {E::Resume, S::Recording, no, false, nullptr},
      {E::Resume, S::Paused, S::Recording, false, nullptr},
      {E::Resume, S::Interrupted, no, false, nullptr},
      {E::Resume, S::Stopped, no, false, nullptr},
      {E::Resume, S::Uploading, no, false, nullptr},
      {E::Resume, S::Done, no, false, nullptr},
      {E::Resume, S::Error, no, false, nullptr},

      {E::Interrupt, S::Recording, S::Interrupted, true, nullptr},
      {E::Interrupt, S::Paused, S::Interrupted, true, nullptr},
      {E::Interrupt, S::Interrupted, no, false, nullptr},
      {E::Interrupt, S::Stopped, no, false, nullptr},
      {E::Interrupt, S::Uploading, no, false, nullptr},
      {E::Interrupt, S::Done, no, false, nullptr},
      {E::Interrupt, S::Error, no, false, nullptr},

      {E::Continue, S::Recording, no, false, nullptr},
      {E::Continue, S::Paused, no, false, nullptr},
      {E::Continue, S::Interrupted, S::Recording, true, nullptr},
      {E::Continue, S::Stopped, no, false, nullptr},
      {E::Continue, S::Uploading, no, false, nullptr},
      {E::Continue, S::Done, no, false, nullptr},
      {E::Continue, S::Error, no, false, nullptr},

      {E::Stop, S::Recording, S::Stopped, true, nullptr},
      {E::Stop, S::Paused, S::Stopped, true, nullptr},
      {E::Stop, S::Interrupted, S::Stopped, true, nullptr},
      {E::Stop, S::Stopped, no, false, nullptr},
      {E::Stop, S::Uploading, no, false, nullptr},
      {E::Stop, S::Done, no, false, nullptr},
      {E::Stop, S::Error, no, false, nullptr},

      {E::StorageFailed, S::Recording, S::Stopped, true, "storage"},
      {E::StorageFailed, S::Paused, S::Stopped, true, "storage"},
      {E::StorageFailed, S::Interrupted, no, false, nullptr},
      {E::StorageFailed, S::Stopped, no, false, nullptr},
      {E::StorageFailed, S::Uploading, no, false, nullptr},
      {E::StorageFailed, S::Done, no, false, nullptr},
      {E::StorageFailed, S::Error, no, false, nullptr},

      {E::UploadStarted, S::Recording, no, false, nullptr},
      {E::UploadStarted, S::Paused, no, false, nullptr},
      {E::UploadStarted, S::Interrupted, no, false, nullptr},
      {E::UploadStarted, S::Stopped, S::Uploading, false, nullptr},
      {E::UploadStarted, S::Uploading, no, false, nullptr},
      {E::UploadStarted, S::Done, no, false, nullptr},
      {E::UploadStarted, S::Error, no, false, nullptr},

      {E::Done, S::Recording, no, false, nullptr},
      {E::Done, S::Paused, no, false, nullptr},
      {E::Done, S::Interrupted, no, false, nullptr},
      {E::Done, S::Stopped, S::Done, false, nullptr},
      {E::Done, S::Uploading, S::Done, false, nullptr},
      {E::Done, S::Done, no, false, nullptr},
      {E::Done, S::Error, no, false, nullptr},

      {E::UploadFailed, S::Recording, S::Error, true, "upload"},
      {E::UploadFailed, S::Paused, S::Error, true, "upload"},
      {E::UploadFailed, S::Interrupted, S::Error, true, "upload"},
      {E::UploadFailed, S::Stopped, S::Error, true, "upload"},
      {E::UploadFailed, S::Uploading, S::Error, true, "upload"},
      {E::UploadFailed, S::Done, no, false, nullptr},
      {E::UploadFailed, S::Error, no, false, nullptr},
  };
  // clang-format on
  ASSERT_EQ(table.size(), 63u);

  // The table has 9 events times 7 states, 63 rows, so every pair is decided explicitly. A new
  // state or event needs its rows added here and the asserted size raised with them.
  for (const auto& c : table) {
    const std::string label = std::to_string(static_cast<int>(c.event)) + " in " +
                              std::string(rc::manifest::state_word(c.from));
    // Section 0 starts open in every state, so a row with closes set to false proves that the
    // event itself leaves the section alone, as with UploadStarted on a Stopped manifest.
    Manifest m = with_chunks(2, c.from);
    const std::string before = rc::manifest::serialize(m);
    auto r = m.apply(c.event, T0 + 500);
    if (!c.to) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error(), ManifestError::WrongState) << label;
      // A refused event must change nothing at all. Comparing the text also covers updated_ms,
      // which would otherwise make a refusal look like a change worth saving.
      EXPECT_EQ(rc::manifest::serialize(m), before) << label;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << label;
    EXPECT_EQ(m.state, *c.to) << label;
    EXPECT_EQ(m.updated_ms, T0 + 500) << label;
    // Continue closes section 0 as well, although Interrupt normally did so before. Here the
    // section is still open because the state was set directly.
    EXPECT_EQ(m.sections[0].closed, c.closes) << label;
    if (c.error) {
      EXPECT_EQ(m.error, std::optional<std::string>(c.error)) << label;
    } else {
      EXPECT_FALSE(m.error.has_value()) << label;
    }
    // Continue is the one event that changes the number of sections: it appends an open, empty one
    // numbered after the last, here 0 + 1 = 1.
    if (c.event == E::Continue) {
      ASSERT_EQ(m.sections.size(), 2u) << label;
      EXPECT_EQ(m.sections[1].segment, 1u);
      EXPECT_FALSE(m.sections[1].closed);
      EXPECT_TRUE(m.sections[1].chunks.empty());
    } else {
      EXPECT_EQ(m.sections.size(), 1u) << label;
    }
    // Only Done sets the done time; a failed or merely started upload leaves it empty.
    EXPECT_EQ(m.done_ms.has_value(), c.event == E::Done) << label;
    if (c.event == E::Done) {
      EXPECT_EQ(m.done_ms, T0 + 500);
    }
    // The event moves the state only, so the chunks recorded so far must all survive it, even when
    // it ends in Error.
    EXPECT_EQ(m.sections[0].chunks.size(), 2u) << label;
  }
}

TEST(ManifestApply, NewManifestAcceptsAndRefuses) {
  // Each event gets its own fresh manifest, because an accepted one would change the state that
  // the next event starts from.
  for (auto e : {ManifestEvent::Pause, ManifestEvent::Interrupt, ManifestEvent::Stop,
                 ManifestEvent::StorageFailed, ManifestEvent::UploadFailed}) {
    Manifest m = fresh();
    EXPECT_TRUE(m.apply(e, T0 + 1).has_value()) << static_cast<int>(e);
  }
  for (auto e : {ManifestEvent::Resume, ManifestEvent::Continue, ManifestEvent::UploadStarted,
                 ManifestEvent::Done}) {
    Manifest m = fresh();
    EXPECT_FALSE(m.apply(e, T0 + 1).has_value()) << static_cast<int>(e);
    // After a refusal the time is still that of the creation, not the T0 + 1 that was passed in.
    EXPECT_EQ(m.updated_ms, T0);
  }
}

// Runs two rounds of interruption through apply, so each step starts from what the one before left
// behind. The segment numbers grow 0, 1, 2, and only the newest section is open at the end.
TEST(ManifestApply, InterruptThenContinueAddsTheNextSection) {
  Manifest m = fresh();
  ASSERT_TRUE(m.apply(ManifestEvent::Interrupt, 1).has_value());
  ASSERT_TRUE(m.apply(ManifestEvent::Continue, 2).has_value());
  ASSERT_EQ(m.sections.size(), 2u);
  ASSERT_TRUE(m.apply(ManifestEvent::Interrupt, 3).has_value());
  EXPECT_TRUE(m.sections[1].closed);
  ASSERT_TRUE(m.apply(ManifestEvent::Continue, 4).has_value());
  ASSERT_EQ(m.sections.size(), 3u);
  EXPECT_TRUE(m.sections[0].closed);
  EXPECT_TRUE(m.sections[1].closed);
  EXPECT_EQ(m.sections[2].segment, 2u);
  EXPECT_FALSE(m.sections[2].closed);
  EXPECT_EQ(m.state, State::Recording);
  EXPECT_EQ(m.updated_ms, 4u);
}

TEST(ManifestApply, ContinueWithoutSectionsStartsAtSegmentOne) {
  Manifest m = in_state(State::Interrupted);
  // With no section to count from, the new one gets number 1 and not 0, as if a section 0 had come
  // before it.
  m.sections.clear();
  ASSERT_TRUE(m.apply(ManifestEvent::Continue, 9).has_value());
  ASSERT_EQ(m.sections.size(), 1u);
  EXPECT_EQ(m.sections[0].segment, 1u);
  EXPECT_FALSE(m.sections[0].closed);
}

TEST(ManifestApply, EventsWithoutSectionsStillApply) {
  Manifest m = fresh();
  // Closing the last section must be skipped when there is none, and the state still has to move
  // on: Recording to Interrupted, to Stopped, to Error.
  m.sections.clear();
  EXPECT_TRUE(m.apply(ManifestEvent::Interrupt, 1).has_value());
  EXPECT_TRUE(m.sections.empty());
  EXPECT_TRUE(m.apply(ManifestEvent::Stop, 2).has_value());
  EXPECT_TRUE(m.apply(ManifestEvent::UploadFailed, 3).has_value());
  EXPECT_EQ(m.state, State::Error);
}

TEST(ManifestApply, ContinueRefusedWhenTheSegmentNumberWouldWrap) {
  Manifest m = in_state(State::Interrupted);
  // The next number would be 4294967295 + 1, which wraps to 0 in 32 bits and would repeat the
  // number of an earlier section. The refusal has to come before anything changes: section 0 is
  // open here and must not be closed on the way.
  m.sections.back().segment = std::numeric_limits<std::uint32_t>::max();
  const std::string before = rc::manifest::serialize(m);
  auto r = m.apply(ManifestEvent::Continue, T0 + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ManifestError::WrongState);
  EXPECT_EQ(rc::manifest::serialize(m), before);
}

// An error word stays until another event sets one. A recording stopped by full storage can
// therefore be uploaded and reach Done while still showing "storage"; a failed upload replaces the
// word with "upload".
TEST(ManifestApply, StorageErrorSurvivesTheUploadAndUploadErrorReplacesIt) {
  Manifest m = fresh();
  ASSERT_TRUE(m.apply(ManifestEvent::StorageFailed, 1).has_value());
  EXPECT_EQ(m.state, State::Stopped);
  EXPECT_EQ(m.error, "storage");
  ASSERT_TRUE(m.apply(ManifestEvent::UploadStarted, 2).has_value());
  ASSERT_TRUE(m.apply(ManifestEvent::Done, 3).has_value());
  EXPECT_EQ(m.state, State::Done);
  EXPECT_EQ(m.error, "storage");
  EXPECT_EQ(m.done_ms, 3u);

  // A second manifest is needed because Done accepts no further event, so UploadFailed must come
  // straight after the storage failure.
  Manifest n = fresh();
  ASSERT_TRUE(n.apply(ManifestEvent::StorageFailed, 1).has_value());
  ASSERT_TRUE(n.apply(ManifestEvent::UploadFailed, 2).has_value());
  EXPECT_EQ(n.error, "upload");
  EXPECT_FALSE(n.done_ms.has_value());
}

TEST(ManifestApply, UnknownEventByteIsRefused) {
  Manifest m = fresh();
  // A value outside the named events must end in a refusal with the state unchanged, and must not
  // fall through to some transition.
  EXPECT_FALSE(m.apply(static_cast<ManifestEvent>(9), 1).has_value());
  EXPECT_EQ(m.state, State::Recording);
}

// --- chunks ---

namespace {

// One call to add_chunk, whether it is accepted, and the number of chunks in the last section
// afterwards. An accepted call need not add anything, which is why ok and chunks_after are
// separate.
struct AddCase {
  const char* name;
  std::uint32_t segment;
  std::uint32_t index;
  std::uint64_t bytes;
  bool ok;
  std::size_t chunks_after;
};

}  // namespace

TEST(ManifestAddChunk, Rules) {
  // The last section (segment 1) holds indexes 0..2 of 1000, 1001, 1002 bytes.
  const std::vector<AddCase> cases = {
      {"next index appends", 1, 3, 500, true, 4},
      {"gap refused", 1, 5, 500, false, 3},
      {"one past next refused", 1, 4, 500, false, 3},
      {"same chunk again", 1, 1, 1001, true, 3},
      {"same index other size", 1, 1, 999, false, 3},
      {"first chunk again", 1, 0, 1000, true, 3},
      {"earlier section", 0, 0, 1000, false, 3},
      {"later section", 2, 0, 500, false, 3},
  };
  // Each case starts from the same rebuilt manifest. The index has to equal the number of chunks
  // present to append, here 3; a lower one is accepted only as a repeat with the same size.
  for (const auto& c : cases) {
    Manifest m = fresh();
    // Section 0 holds a chunk with index 0 and 1000 bytes, exactly what the "earlier section" case
    // passes. It is refused all the same, so even a repeat is recognised in the last section only.
    m.sections = {Section{0, {Chunk{0, 1000, 2.5, true}}, true}, Section{1, {}, false}};
    for (std::uint32_t i = 0; i < 3; ++i) m.sections[1].chunks.push_back(Chunk{i, 1000u + i, 2.5, false});
    const std::string before = rc::manifest::serialize(m);
    // The length of 1.25 s differs from the stored 2.5 s. A repeated chunk is still accepted, so
    // only index and byte count decide, and the stored length stays.
    auto r = m.add_chunk(c.segment, c.index, c.bytes, T0 + 7, 1.25);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), ManifestError::BadChunk) << c.name;
    }
    EXPECT_EQ(m.sections[1].chunks.size(), c.chunks_after) << c.name;
    if (c.chunks_after == 4) {
      const Chunk& added = m.sections[1].chunks[3];
      EXPECT_EQ(added.index, 3u);
      EXPECT_EQ(added.bytes, 500u);
      EXPECT_EQ(added.seconds, 1.25);
      EXPECT_FALSE(added.uploaded);
      EXPECT_EQ(m.updated_ms, T0 + 7);
    } else {
      // Holds for refused calls and for accepted repeats alike: a chunk reported twice is neither
      // counted twice nor moves updated_ms.
      EXPECT_EQ(rc::manifest::serialize(m), before) << c.name;
    }
  }
}

TEST(ManifestAddChunk, NoSectionIsRefused) {
  Manifest m = fresh();
  // Without a section there is nowhere to put the chunk, so even segment 0 with index 0 is
  // refused.
  m.sections.clear();
  EXPECT_FALSE(m.add_chunk(0, 0, 10, 1, 1.0).has_value());
}

TEST(ManifestAddChunk, ClosedLastSectionByState) {
  // Once the last section is closed, only Interrupted and Stopped still take a chunk. These are
  // the states that Interrupt and Stop lead to, both of which close the section, so a last chunk
  // can arrive after them.
  const std::vector<std::pair<State, bool>> cases = {
      {State::Recording, false}, {State::Paused, false},   {State::Interrupted, true},
      {State::Stopped, true},    {State::Uploading, false}, {State::Done, false},
      {State::Error, false}};
  for (const auto& [s, ok] : cases) {
    Manifest m = with_chunks(2, s);
    // Closed by hand, so that the closed flag and the state can be combined freely, including
    // pairs that apply would not produce, such as Recording with a closed last section.
    m.sections.back().closed = true;
    EXPECT_EQ(m.add_chunk(0, 2, 77, T0 + 1, 1.0).has_value(), ok) << rc::manifest::state_word(s);
    EXPECT_EQ(m.sections.back().chunks.size(), ok ? 3u : 2u);
    // An open last section takes the next chunk in every state.
    Manifest open = with_chunks(2, s);
    // This shows that the closed flag is what makes the state matter: with the flag off, even Done
    // and Error accept index 2 after chunks 0 and 1.
    EXPECT_TRUE(open.add_chunk(0, 2, 77, T0 + 1, 1.0).has_value()) << rc::manifest::state_word(s);
  }
}

TEST(ManifestAddChunk, NonFiniteSecondsAreStoredAsZeroSoTheFileStaysReadable) {
  Manifest m = fresh();
  // JSON has no notation for NaN or infinity, and the reader demands a number for seconds. Storing
  // 0 keeps the chunk itself, with its index and size, and loses only its length.
  ASSERT_TRUE(m.add_chunk(0, 0, 10, 1, std::nan("")).has_value());
  ASSERT_TRUE(m.add_chunk(0, 1, 10, 1, std::numeric_limits<double>::infinity()).has_value());
  EXPECT_EQ(m.sections[0].chunks[0].seconds, 0.0);
  EXPECT_EQ(m.sections[0].chunks[1].seconds, 0.0);
  auto back = rc::manifest::parse(rc::manifest::serialize(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sections[0].chunks.size(), 2u);
}

TEST(ManifestCounts, SecondsPendingAndUploaded) {
  Manifest m = fresh();
  // Has an uploaded chunk, pending chunks in two sections and an empty section between them, so
  // the sums must run over all sections: 1.5 + 2.25 + 0.25 = 4.0 seconds, two pending and one
  // uploaded.
  m.sections = {Section{0, {Chunk{0, 1, 1.5, true}, Chunk{1, 1, 2.25, false}}, true},
                Section{1, {}, true},
                Section{2, {Chunk{0, 1, 0.25, false}}, false}};
  EXPECT_DOUBLE_EQ(m.seconds(), 4.0);
  EXPECT_EQ(m.pending_chunks(), 2u);
  EXPECT_EQ(m.uploaded_chunks(), 1u);
  Manifest empty = fresh();
  // Without sections the sums are zero and nothing reads a last section that is not there.
  empty.sections.clear();
  EXPECT_EQ(empty.seconds(), 0.0);
  EXPECT_EQ(empty.pending_chunks(), 0u);
}

// --- marks ---

TEST(ManifestMark, RoundsAndStores) {
  // Marks are kept in tenths of a second, with halves going up: 12.349 gives 12.3, 12.35 gives
  // 12.4 and 0.05 gives 0.1. Negative and non-finite values all become 0 and are still stored, not
  // refused.
  const std::vector<std::pair<double, double>> cases = {
      {12.349, 12.3}, {12.35, 12.4}, {-3.0, 0.0}, {0.05, 0.1}, {0.0, 0.0}, {3600.0, 3600.0},
      {std::nan(""), 0.0}, {std::numeric_limits<double>::infinity(), 0.0},
      {-std::numeric_limits<double>::infinity(), 0.0}};
  for (const auto& [in, out] : cases) {
    Manifest m = fresh();
    auto r = m.mark(T0 + 3, in);
    ASSERT_TRUE(r.has_value()) << in;
    // mark returns the value it stored and not the one passed in, so a caller can show the same
    // number that the file holds.
    EXPECT_EQ(*r, out) << in;
    ASSERT_EQ(m.marks.size(), 1u);
    EXPECT_EQ(m.marks[0], out);
    EXPECT_EQ(m.updated_ms, T0 + 3);
    // Whatever was passed, the file stays readable.
    EXPECT_TRUE(rc::manifest::parse(rc::manifest::serialize(m)).has_value()) << in;
  }
}

TEST(ManifestMark, OnlyWhileRecordingOrPaused) {
  for (State s : {State::Recording, State::Paused, State::Interrupted, State::Stopped,
                  State::Uploading, State::Done, State::Error}) {
    Manifest m = in_state(s);
    auto r = m.mark(T0 + 1, 5.0);
    // These are the two states in which a recording is under way. In the other five the call
    // changes neither the list nor the time.
    const bool ok = s == State::Recording || s == State::Paused;
    EXPECT_EQ(r.has_value(), ok) << rc::manifest::state_word(s);
    if (!r) {
      EXPECT_EQ(r.error(), ManifestError::WrongState);
    }
    EXPECT_EQ(m.marks.size(), ok ? 1u : 0u);
    EXPECT_EQ(m.updated_ms, ok ? T0 + 1 : T0);
  }
}

TEST(ManifestMark, MarksKeepTheirOrder) {
  Manifest m = fresh();
  // The second mark lies earlier in the recording than the first. The list keeps the order of the
  // calls and is not sorted, so a reader must not assume rising values.
  ASSERT_TRUE(m.mark(1, 30.0).has_value());
  ASSERT_TRUE(m.mark(2, 10.0).has_value());
  EXPECT_EQ(m.marks, (std::vector<double>{30.0, 10.0}));
}

// --- recovery ---

namespace {

// Describes one chunk file as found on disk. The defaults fit a mono voice recording, 16000 Hz and
// one channel, so a test names only what it wants to be unfit. The arguments come in another order
// than the fields of DiskChunk, which begins with the size and the length.
DiskChunk disk(std::uint32_t segment, std::uint32_t index, std::uint64_t bytes = 4000,
               std::uint32_t rate = 16000, std::uint8_t channels = 1) {
  return DiskChunk{bytes, 2.048, segment, index, rate, channels};
}

// Reduces a section to its chunk indexes, so one comparison shows which files were adopted and in
// what order.
std::vector<std::uint32_t> indexes(const Section& s) {
  std::vector<std::uint32_t> out;
  for (const auto& c : s.chunks) out.push_back(c.index);
  return out;
}

}  // namespace

TEST(ManifestRecover, AdoptsFilesOfARunningRecordingAndInterruptsIt) {
  Manifest m = with_chunks(2, State::Recording);
  // Deliberately out of order, because recovery must not rely on the order in which files are
  // listed. Indexes 0 and 1 are already in the manifest; 2, 3 and 4 are new.
  std::vector<DiskChunk> files = {disk(0, 4), disk(0, 0), disk(0, 2), disk(0, 1), disk(0, 3)};
  EXPECT_TRUE(m.recover(files, T0 + 10));
  EXPECT_EQ(indexes(m.sections[0]), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.sections[0].closed);
  // A manifest still marked Recording is treated as cut off, so its section is closed and the
  // recording can go on through Continue.
  EXPECT_EQ(m.state, State::Interrupted);
  EXPECT_EQ(m.updated_ms, T0 + 10);
  // Chunk 2 came from disk, so it takes the size and length of the file and starts as not
  // uploaded. Chunk 1 was listed before and keeps 1001 bytes, although the file on disk reports
  // 4000.
  const Chunk& c = m.sections[0].chunks[2];
  EXPECT_EQ(c.bytes, 4000u);
  EXPECT_EQ(c.seconds, 2.048);
  EXPECT_FALSE(c.uploaded);
  // The listed chunks keep their own values.
  EXPECT_EQ(m.sections[0].chunks[1].bytes, 1001u);
}

TEST(ManifestRecover, StopsAtTheFirstGap) {
  Manifest m = with_chunks(2, State::Paused);
  // File 4 is left out because 3 is missing. Adopting it would break the rule that indexes in a
  // section run without gaps, which add_chunk also keeps.
  EXPECT_TRUE(m.recover({disk(0, 0), disk(0, 1), disk(0, 2), disk(0, 4)}, T0 + 10));
  EXPECT_EQ(indexes(m.sections[0]), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(m.state, State::Interrupted);
}

// A file is adopted only if it has data and its rate and channel count fit the recording's quality
// and tracks.
TEST(ManifestRecover, UnfitFilesStopTheAdoption) {
  const std::vector<std::pair<const char*, DiskChunk>> cases = {
      {"empty file", disk(0, 2, 0)},
      {"44.1 kHz", disk(0, 2, 4000, 44100)},
      {"48 kHz in a voice recording", disk(0, 2, 4000, 48000)},
      {"two channels in mono", disk(0, 2, 4000, 16000, 2)},
  };
  for (const auto& [name, bad] : cases) {
    Manifest m = with_chunks(2, State::Stopped);
    // Index 3 is a good file, but it may not be adopted once 2 is rejected, since that would leave
    // a gap. The manifest is Stopped, so no state change hides the result: false means nothing
    // changed, and updated_ms stays at T0.
    EXPECT_FALSE(m.recover({bad, disk(0, 3)}, T0 + 10)) << name;
    EXPECT_EQ(m.sections[0].chunks.size(), 2u) << name;
    EXPECT_EQ(m.updated_ms, T0) << name;
  }
}

TEST(ManifestRecover, StereoHighQualityNeedsTwoChannelsAt48k) {
  Manifest m = Manifest::create(ID, Quality::High, false, true, T0);
  // Only tracks is set, and the channels field keeps its value of 1. The two-channel file is
  // accepted all the same, so the expected number of channels follows from tracks.
  m.tracks = Tracks::Stereo;
  m.state = State::Stopped;
  // The second file differs from the first in its channel count only, which is enough to stop the
  // adoption after index 0.
  EXPECT_TRUE(m.recover({disk(0, 0, 10, 48000, 2), disk(0, 1, 10, 48000, 1)}, T0 + 1));
  EXPECT_EQ(indexes(m.sections[0]), (std::vector<std::uint32_t>{0}));
}

// Chunk 1 of segment 0 would be next in its section, yet it is ignored because a later section
// exists. A file for segment 2 does not create a section either. The last section is closed here,
// which does not keep recovery from adding to it.
TEST(ManifestRecover, OnlyTheLastSegmentIsConsidered) {
  Manifest m = with_chunks(1, State::Interrupted);
  m.sections[0].closed = true;
  m.sections.push_back(Section{1, {}, true});
  EXPECT_TRUE(m.recover({disk(0, 1), disk(1, 0), disk(2, 0)}, T0 + 5));
  EXPECT_EQ(indexes(m.sections[0]), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(indexes(m.sections[1]), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(m.state, State::Interrupted);
}

TEST(ManifestRecover, SettledManifests) {
  // A stopped manifest whose files are all listed does not change.
  Manifest stopped = with_chunks(3, State::Stopped);
  const std::string before = rc::manifest::serialize(stopped);
  // A result of false tells the caller that nothing changed and there is nothing to save; the
  // equal text confirms that the time was not touched either.
  EXPECT_FALSE(stopped.recover({disk(0, 0), disk(0, 1), disk(0, 2)}, T0 + 10));
  EXPECT_EQ(rc::manifest::serialize(stopped), before);

  // A done manifest adopts an extra file of its last segment.
  Manifest done = with_chunks(2, State::Done);
  done.sections[0].closed = true;
  // Adopting a file does not reopen a settled recording: the state stays Done while the new chunk
  // is added and the time moves.
  EXPECT_TRUE(done.recover({disk(0, 2)}, T0 + 10));
  EXPECT_EQ(done.sections[0].chunks.size(), 3u);
  EXPECT_EQ(done.state, State::Done);
  EXPECT_EQ(done.updated_ms, T0 + 10);
}

TEST(ManifestRecover, RecordingWithoutFilesIsStillInterrupted) {
  Manifest m = fresh();
  // No file is adopted, but the result is true, because going from Recording to Interrupted is
  // itself a change that needs saving.
  EXPECT_TRUE(m.recover({}, T0 + 1));
  EXPECT_EQ(m.state, State::Interrupted);
  EXPECT_TRUE(m.sections[0].closed);

  Manifest none = fresh();
  none.sections.clear();
  // With no section, the file of segment 0 has nothing to belong to and is ignored. The state
  // still changes, and no section is made up for the file.
  EXPECT_TRUE(none.recover({disk(0, 0)}, T0 + 1));
  EXPECT_TRUE(none.sections.empty());
  EXPECT_EQ(none.state, State::Interrupted);
}

// --- the page entry ---

TEST(ManifestStateEntry, RecordingWithLiveValues) {
  Manifest m = with_chunks(3, State::Recording);  // 7.5 s of chunks
  // One of the three chunks counts as uploaded, which makes the other two pending.
  m.sections[0].chunks[0].uploaded = true;
  m.marks = {1.5};
  m.error = "storage";
  // While recording, the live part is added to the finished chunks before rounding: 7.5 + 2.46 =
  // 9.96, shown as 10.0. The level 0.456 is shown with two decimals as 0.46.
  const base::json e =
      m.state_entry("wifi", "active", 2.46, 0.456, InputInfo{"USB Mic", true});
  EXPECT_EQ(base::dump(e),
            std::string(R"({"error":"storage","inputFallback":true,"inputName":"USB Mic",)"
                        R"("level":0.46,"marks":[1.5],"meetingId":")") +
                ID +
                R"(","pendingChunks":2,"seconds":10.0,"segment":0,"state":"recording",)"
                R"("systemAudio":"active","uploadedChunks":1,"waitingFor":"wifi"})");
}

TEST(ManifestStateEntry, PausedKeepsInputButNoLevelOrSystemAudio) {
  Manifest m = with_chunks(1, State::Paused);
  // Passes live values that a paused recording must partly ignore. The 1.0 s of live time still
  // counts, 2.5 + 1.0 = 3.5, and so does the input, but the level becomes 0 and the system audio
  // word null.
  const base::json e = m.state_entry(std::nullopt, "active", 1.0, 0.9, InputInfo{"Mic", false});
  EXPECT_EQ(e["level"], 0.0);
  EXPECT_TRUE(e["systemAudio"].is_null());
  EXPECT_EQ(e["inputName"], "Mic");
  EXPECT_EQ(e["inputFallback"], false);
  EXPECT_EQ(e["seconds"], 3.5);
  EXPECT_TRUE(e["waitingFor"].is_null());
  // All 13 keys are present in this state too. Values that do not apply are null or zero and not
  // left out, so the page can read each key without asking whether it exists.
  EXPECT_EQ(e.size(), 13u);
}

TEST(ManifestStateEntry, StoppedIgnoresLiveValues) {
  Manifest m = with_chunks(1, State::Stopped);
  // Once stopped, the live arguments no longer count: 100 s of live time leave the 2.5 s of the
  // stored chunk, and the input falls back to null and false. Only waitingFor is taken over from
  // the call.
  const base::json e = m.state_entry("network", "active", 100.0, 0.9, InputInfo{"Mic", true});
  EXPECT_TRUE(e["inputName"].is_null());
  EXPECT_EQ(e["inputFallback"], false);
  EXPECT_EQ(e["level"], 0.0);
  EXPECT_EQ(e["seconds"], 2.5);
  EXPECT_TRUE(e["systemAudio"].is_null());
  EXPECT_TRUE(e["error"].is_null());
  EXPECT_EQ(e["state"], "stopped");
  EXPECT_EQ(e["waitingFor"], "network");
}

TEST(ManifestStateEntry, LevelAndSecondsAreLimitedAndRounded) {
  struct Case {
    // Two inputs and the two values expected from them. The wanted seconds include the 2.5 s of
    // the one stored chunk.
    double level, live, want_level, want_seconds;
  };
  // The level is held between 0 and 1 and rounded to hundredths, so 0.005 gives 0.01; positive
  // infinity ends at 1, negative infinity and NaN at 0. Live seconds are rounded to tenths after
  // the sum, so 0.04 gives 2.5 and 0.05 gives 2.6. Negative or non-finite live time adds nothing,
  // so the total does not fall below the stored chunks.
  const std::vector<Case> cases = {
      {1.7, 0.04, 1.0, 2.5},  {-0.2, -5.0, 0.0, 2.5},
      {0.005, 0.05, 0.01, 2.6}, {std::nan(""), std::nan(""), 0.0, 2.5},
      {0.5, std::numeric_limits<double>::infinity(), 0.5, 2.5},
      {std::numeric_limits<double>::infinity(), 0.0, 1.0, 2.5},
      {-std::numeric_limits<double>::infinity(), 0.0, 0.0, 2.5},
  };
  for (const auto& c : cases) {
    Manifest m = with_chunks(1, State::Recording);
    const base::json e = m.state_entry(std::nullopt, std::nullopt, c.live, c.level, std::nullopt);
    EXPECT_EQ(e["level"], c.want_level) << c.level;
    EXPECT_EQ(e["seconds"], c.want_seconds) << c.live;
    EXPECT_TRUE(e["inputName"].is_null());
    EXPECT_EQ(e["inputFallback"], false);
  }
}

// The word appears only if the manifest asked for system audio and the caller passes a word. Each
// of the two null results takes away one of these conditions.
TEST(ManifestStateEntry, SystemAudioNeedsTheFlagAndAWord) {
  Manifest on = fresh(Quality::Voice, true);
  Manifest off = fresh(Quality::Voice, false);
  EXPECT_EQ(on.state_entry(std::nullopt, "silent", 0, 0, std::nullopt)["systemAudio"], "silent");
  EXPECT_TRUE(on.state_entry(std::nullopt, std::nullopt, 0, 0, std::nullopt)["systemAudio"].is_null());
  EXPECT_TRUE(off.state_entry(std::nullopt, "silent", 0, 0, std::nullopt)["systemAudio"].is_null());
}

TEST(ManifestStateEntry, SegmentOfTheLastSection) {
  Manifest m = in_state(State::Interrupted);
  // The page is shown the segment of the last section, not the number of sections: two sections
  // numbered 0 and 1 give 1.
  m.sections.push_back(Section{1, {}, false});
  EXPECT_EQ(m.state_entry(std::nullopt, std::nullopt, 0, 0, std::nullopt)["segment"], 1);
  m.sections.clear();
  // With no section left, the entry falls back to segment 0 and no time, and an empty list of
  // marks is still an array and not null.
  const base::json e = m.state_entry(std::nullopt, std::nullopt, 0, 0, std::nullopt);
  EXPECT_EQ(e["segment"], 0);
  EXPECT_EQ(e["seconds"], 0.0);
  EXPECT_EQ(e["marks"], base::json::array());
}

// --- ids that become paths and URL segments ---

TEST(ManifestIds, UploadIdIsACheckedLowerCaseGuid) {
  struct Case {
    const char* name;
    std::string meeting;
    std::optional<std::string> remote;
    std::optional<std::string> want;
  };
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // A remote id that is present decides alone, even when it is empty or malformed. Falling back to
  // the meeting id then would upload under an id other than the one the manifest names. Accepted
  // ids come out in lower case, whichever case they were stored in.
  const std::vector<Case> cases = {
      {"meeting id", ID, std::nullopt, ID},
      {"upper-case meeting id", upper, std::nullopt, ID},
      {"remote id wins", ID, "6F9619FF-8B86-D011-B42D-00C04FC964FF",
       "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"bad meeting id", "../../etc", std::nullopt, std::nullopt},
      {"meeting id with slash", "0f8fad5b-d9cb-469f-a165-70867728950/", std::nullopt, std::nullopt},
      {"bad remote id does not fall back", ID, "x/../finalize", std::nullopt},
      {"empty remote id", ID, "", std::nullopt},
  };
  for (const auto& c : cases) {
    Manifest m = Manifest::create(c.meeting, Quality::Voice, false, false, T0);
    m.remote_id = c.remote;
    EXPECT_EQ(rc::manifest::upload_id(m), c.want) << c.name;
  }
}

TEST(ManifestIds, FolderIdAndMatchingFolder) {
  Manifest m = fresh();
  EXPECT_EQ(rc::manifest::folder_id(m), std::string(ID));
  // The folder name must equal the id in its lower-case form, so the same id in capitals does not
  // match, although upload_id would accept it as a meeting id.
  EXPECT_TRUE(rc::manifest::matches_folder(m, ID));
  EXPECT_FALSE(rc::manifest::matches_folder(m, "6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  EXPECT_FALSE(rc::manifest::matches_folder(m, "0F8FAD5B-D9CB-469F-A165-70867728950E"));

  Manifest evil = Manifest::create("../../../tmp/x", Quality::Voice, false, false, T0);
  EXPECT_FALSE(rc::manifest::folder_id(evil).has_value());
  // Both strings are equal here and the match still fails: an id that is not a well-formed GUID
  // matches no folder, not even one of the same name.
  EXPECT_FALSE(rc::manifest::matches_folder(evil, "../../../tmp/x"));

  // A file may name any string; the reader keeps it, the helpers refuse it.
  auto read = rc::manifest::parse(replace(FULL, ID, ".."));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(rc::manifest::folder_id(*read).has_value());
  // The two helpers look at different fields. With ".." as the meeting id there is no folder id,
  // while the valid remote id still gives an upload id; once it is removed, the bad meeting id is
  // all that is left and the result is empty.
  EXPECT_EQ(rc::manifest::upload_id(*read), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  read->remote_id.reset();
  EXPECT_FALSE(rc::manifest::upload_id(*read).has_value());
}

// --- chunk file names ---

TEST(ChunkFileName, Builds) {
  // The name holds the segment first and the index second, both in plain decimal without padding,
  // so names do not sort by number: "s0-12.aac" comes before "s0-2.aac".
  EXPECT_EQ(rc::manifest::chunk_file_name(0, 12), "s0-12.aac");
  EXPECT_EQ(rc::manifest::chunk_file_name(0, 0), "s0-0.aac");
  EXPECT_EQ(rc::manifest::chunk_file_name(4294967295u, 7), "s4294967295-7.aac");
}

TEST(ChunkFileName, Parses) {
  // The parser takes exactly the form "s", number, "-", number, ".aac", in lower case and with
  // nothing before or after it. A number has one to nine ASCII digits, which keeps it below 2^32
  // without an overflow check. A leading zero is refused except for 0 itself, so two different
  // names cannot stand for the same chunk, as "s0-1.aac" and "s00-1.aac" would.
  const std::vector<std::pair<const char*, std::optional<Part>>> cases = {
      {"s0-0.aac", Part{0, 0}},
      {"s0-12.aac", Part{0, 12}},
      {"s12-345.aac", Part{12, 345}},
      {"s999999999-0.aac", Part{999999999, 0}},
      {"s0-999999999.aac", Part{0, 999999999}},
      {"s00-1.aac", std::nullopt},
      {"s1-01.aac", std::nullopt},
      {"s1234567890-1.aac", std::nullopt},
      {"s1-1234567890.aac", std::nullopt},
      {"s-1.aac", std::nullopt},
      {"s1-.aac", std::nullopt},
      {"s1-2-3.aac", std::nullopt},
      {"s+1-2.aac", std::nullopt},
      {"s1-+2.aac", std::nullopt},
      {"s 1-2.aac", std::nullopt},
      {"S1-2.aac", std::nullopt},
      {"s1-2.AAC", std::nullopt},
      {"s12.aac", std::nullopt},
      {"s.aac", std::nullopt},
      {"s-.aac", std::nullopt},
      {"s1-2.aac.tmp", std::nullopt},
      {"s1-2.tmp", std::nullopt},
      {"xs1-2.aac", std::nullopt},
      {"s\xd9\xa1-2.aac", std::nullopt},
      {"", std::nullopt},
      {".aac", std::nullopt},
      {"manifest.json", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    // Comparing optionals checks both outcomes at once: a refused name must give nothing, and an
    // accepted one must give the right pair.
    EXPECT_EQ(rc::manifest::parse_chunk_file_name(name), want) << name;
  }
}

TEST(ChunkFileName, RoundTrips) {
  // Uses one, two, three and nine digits, with different values on the two sides except for 0, so
  // swapping segment and index would show.
  for (const Part& p : {Part{0, 0}, Part{1, 9}, Part{10, 100}, Part{123456789, 987654321}}) {
    EXPECT_EQ(rc::manifest::parse_chunk_file_name(rc::manifest::chunk_file_name(p.first, p.second)), p);
  }
}
