// The meeting record and its file, the store's folders, the lifecycle moves, and the
// meeting summary.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "app/meeting/api.hpp"
#include "app/meeting/store.hpp"
#include "base/fs.hpp"
#include "fakes.hpp"

using namespace tamo_app_lib::store;
using base::json;
namespace api = tamo_app_lib::api;

// Folder reads that fail as a damaged or remote file system's do: while armed, reads
// from the `fail_from`-th on (counted from 1) fail with EIO, `fail_count` of them, and
// consume no entry. The test program's own readdir stands in for the C library's.
namespace {
// Counted only while failures are armed, and set back to 0 by each FailingReads, so positions are
// relative to the moment of arming.
std::atomic<int> g_reads{0};
std::atomic<int> g_fail_from{0};  // 0: off
// Failures still to hand out. Tests read it afterwards to see how many failing reads the code
// under test really made.
std::atomic<int> g_fail_count{0};
}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  using Fn = dirent* (*)(DIR*);
  // RTLD_NEXT finds the next definition after this one. Calling readdir by name here would call
  // this function again without end. Being static, the pointer is looked up once.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  if (g_fail_from.load() != 0) {
    // Incremented before the comparison, so the first read after arming is number 1. The read that
    // would report the end of the folder is counted too.
    const int n = ++g_reads;
    if (n >= g_fail_from.load() && g_fail_count.load() > 0) {
      --g_fail_count;
      // readdir returns null both at the end of a folder and on failure; only errno tells the two
      // apart, so it must be set before returning.
      errno = EIO;
      return nullptr;
    }
  }
  // Reached without touching the folder stream on the failing path, so a caller that reads again
  // after a failure still gets the entry it missed.
  return real(dir);
}

namespace {

// Arms the failing reads for one scope.
struct FailingReads {
  // g_fail_from is the switch and is set last: the counter and the number of failures are in place
  // before a read can fail.
  FailingReads(int from, int count) {
    g_reads = 0;
    g_fail_count = count;
    g_fail_from = from;
  }
  // Only the switch is cleared. Without this, later tests in the process would meet failing folder
  // reads too.
  ~FailingReads() { g_fail_from = 0; }
};

// Lower case, and the same id as in required() and both texts below, so a record saved from any of
// them lands in the folder of this name.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The twelve keys a record cannot do without.
json required() {
  // Parsed anew on each call, so a test may change its copy without affecting the others.
  return json::parse(R"({"schema":1,"localId":"0f8fad5b-d9cb-469f-a165-70867728950e","titel":"Weekly",
    "terminStart":"2024-03-05T13:00:00.000Z","source":{"kind":"all"},"tracks":"mono","quality":"voice",
    "sprache":"de","state":"draft","retention":{"days":7},"createdAt":"2024-03-05T12:00:00.000Z",
    "updatedAt":"2024-03-05T12:00:00.000Z"})");
}

// The exact text expected when required() is read and written back: key order, two-space
// indentation and every default count, as the tests compare whole strings.
const std::string kMinimalText = R"({
  "schema": 1,
  "localId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "tamo": {
    "meetingId": null,
    "started": false,
    "clientTranscript": false,
    "status": null,
    "transcript": "none",
    "audioDone": false,
    "dirty": [],
    "createUnclear": false,
    "failures": 0,
    "nextTryMs": 0,
    "polledMs": 0
  },
  "titel": "Weekly",
  "terminStart": "2024-03-05T13:00:00.000Z",
  "terminEnde": null,
  "teilnehmer": [],
  "sprecher": {},
  "sprecherFertig": false,
  "sourceApp": null,
  "source": {
    "kind": "all"
  },
  "tracks": "mono",
  "quality": "voice",
  "sprache": "de",
  "consent": null,
  "notes": [],
  "marks": [],
  "state": "draft",
  "stateBefore": null,
  "error": null,
  "retention": {
    "days": 7,
    "syncedAt": null,
    "audioDeletedAt": null
  },
  "recording": null,
  "dauer": 0.0,
  "transcript": "none",
  "projektId": null,
  "kundeId": null,
  "createdAt": "2024-03-05T12:00:00.000Z",
  "updatedAt": "2024-03-05T12:00:00.000Z",
  "rev": 0
})";

// Holds the values that are easy to lose on the way: the largest 32-bit and 64-bit unsigned
// numbers, an escaped control character, quotes, a non-ASCII letter, a very small number, and the
// three keys that are written only when they differ from their default.
const std::string kFullText = R"({
  "schema": 1,
  "localId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "tamo": {
    "meetingId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "started": true,
    "clientTranscript": true,
    "status": "fertig",
    "transcript": "not_expected",
    "audioDone": true,
    "dirty": [
      "titel",
      "sprecher"
    ],
    "createUnclear": true,
    "failures": 4294967295,
    "nextTryMs": 18446744073709551615,
    "polledMs": 1709644029500
  },
  "titel": "Jour fixe \"Q1\" / Ü\u0001\t",
  "terminStart": "2024-03-05T13:00:00.000Z",
  "terminEnde": "2024-03-05T14:00:00.000Z",
  "terminAusKalender": true,
  "teilnehmer": [
    {
      "type": "user",
      "id": "u1",
      "name": "Anna",
      "email": "anna@example.com"
    },
    {
      "type": "kontakt",
      "id": "k2",
      "name": "Bert",
      "email": null
    }
  ],
  "freieNamen": [
    "Carla"
  ],
  "sprecher": {
    "SPEAKER_00": {
      "type": "user",
      "id": "u1",
      "name": "Anna"
    },
    "SPEAKER_01": {
      "type": "frei",
      "id": null,
      "name": "Carla"
    }
  },
  "sprecherFertig": true,
  "sourceApp": {
    "app": "Zoom",
    "bundleId": "us.zoom.xos"
  },
  "source": {
    "kind": "apps",
    "bundleIds": [
      "us.zoom.xos"
    ]
  },
  "tracks": "stereo",
  "quality": "high",
  "sprache": "en",
  "consent": {
    "confirmedAt": "2024-03-05T12:59:00.000Z",
    "by": "Anna",
    "renewed": true
  },
  "notes": [
    {
      "t": 12.5,
      "text": "Budget"
    }
  ],
  "marks": [
    2.5,
    1e-07
  ],
  "state": "error",
  "stateBefore": "syncing",
  "error": "tamo_500",
  "retention": {
    "days": 30,
    "syncedAt": "2024-03-06T00:00:00.000Z",
    "audioDeletedAt": "2024-04-06T00:00:00.000Z"
  },
  "recording": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "dauer": 3605.25,
  "transcript": "final",
  "echo": "yes",
  "projektId": "p1",
  "kundeId": "c1",
  "createdAt": "2024-03-05T12:00:00.000Z",
  "updatedAt": "2024-03-06T00:00:00.000Z",
  "rev": 18446744073709551615
})";

// Text that does not read as a meeting fails the test, but an empty Meeting is returned so that
// the caller goes on instead of dereferencing nothing.
Meeting read_text(const std::string& text) {
  auto m = from_json(json::parse(text));
  EXPECT_TRUE(m) << text;
  return m.value_or(Meeting{});
}

}  // namespace

TEST(MeetingFile, TwelveRequiredKeysReadAndWriteBack29Keys) {
  const auto m = from_json(required());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tamo, TamoInfo{});
  EXPECT_EQ(m->rev, 0u);
  EXPECT_EQ(m->transcript, LocalTranscript::None);
  EXPECT_EQ(to_text(*m), kMinimalText);
  // The twelve required keys plus seventeen that are written with their defaults, null and empty
  // ones included.
  EXPECT_EQ(json::parse(to_text(*m)).size(), 29u);
}

TEST(MeetingFile, FullRecordRoundTripsByteForByte) {
  const auto m = read_text(kFullText);
  EXPECT_EQ(m.titel, "Jour fixe \"Q1\" / Ü\x01\t");
  EXPECT_EQ(to_text(m), kFullText);
  // The 29 keys of the minimal record plus terminAusKalender, freieNamen and echo, which are left
  // out while they hold their defaults.
  EXPECT_EQ(json::parse(to_text(m)).size(), 32u);
  // A whole duration is written as "5.0" and reads back the same.
  auto five = m;
  five.dauer = 5;
  EXPECT_NE(to_text(five).find("\"dauer\": 5.0,"), std::string::npos);
  EXPECT_EQ(to_text(read_text(to_text(five))), to_text(five));
}

// Each case makes one change to a readable record, so a refusal can only come from that change.
TEST(MeetingFile, ReadingRules) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool reads;
  };
  // The rules behind the table: unknown keys are ignored; null passes for terminEnde and echo but
  // not for lists, objects or numbers; whole-number fields refuse 1.0 and 1e3, which JSON parsing
  // turns into floating point; failures must fit 32 bits, and 4294967296 is one too many; words
  // must match exactly, so "Draft" fails.
  const std::vector<Case> cases = {
      {"unknown key", [](json& j) { j["foo"] = 1; }, true},
      {"terminAusKalender false", [](json& j) { j["terminAusKalender"] = false; }, true},
      {"freieNamen empty", [](json& j) { j["freieNamen"] = json::array(); }, true},
      {"terminEnde null", [](json& j) { j["terminEnde"] = nullptr; }, true},
      {"echo null", [](json& j) { j["echo"] = nullptr; }, true},
      {"dauer 5", [](json& j) { j["dauer"] = 5; }, true},
      {"schema 0", [](json& j) { j["schema"] = 0; }, true},
      {"needs_consent", [](json& j) { j["state"] = "needs_consent"; }, true},
      {"participant without email", [](json& j) { j["teilnehmer"] = json::parse(R"([{"type":"u","id":"1","name":"A"}])"); }, true},
      {"teilnehmer null", [](json& j) { j["teilnehmer"] = nullptr; }, false},
      {"tamo null", [](json& j) { j["tamo"] = nullptr; }, false},
      {"dauer null", [](json& j) { j["dauer"] = nullptr; }, false},
      {"rev 1.0", [](json& j) { j["rev"] = 1.0; }, false},
      {"rev 1e3", [](json& j) { j["rev"] = json::parse("1e3"); }, false},
      {"failures -1", [](json& j) { j["tamo"] = json{{"failures", -1}}; }, false},
      {"failures too wide", [](json& j) { j["tamo"] = json{{"failures", 4294967296ULL}}; }, false},
      {"state Draft", [](json& j) { j["state"] = "Draft"; }, false},
      {"stateBefore unknown", [](json& j) { j["stateBefore"] = "gone"; }, false},
      {"titel missing", [](json& j) { j.erase("titel"); }, false},
      {"retention missing", [](json& j) { j.erase("retention"); }, false},
      {"participant without name", [](json& j) { j["teilnehmer"] = json::parse(R"([{"type":"u","id":"1"}])"); }, false},
      {"speaker without type", [](json& j) { j["sprecher"] = json::parse(R"({"SPEAKER_00":{"name":"A"}})"); }, false},
      {"note without t", [](json& j) { j["notes"] = json::parse(R"([{"text":"x"}])"); }, false},
      {"flag as number", [](json& j) { j["sprecherFertig"] = 1; }, false},
      {"source apps without ids", [](json& j) { j["source"] = json{{"kind", "apps"}}; }, false},
      {"tamo transcript unknown", [](json& j) { j["tamo"] = json{{"transcript", "done"}}; }, false},
      {"not an object", [](json& j) { j = json::array(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh record for every case, otherwise the changes would add up.
    json j = required();
    c.change(j);
    EXPECT_EQ(from_json(j).has_value(), c.reads) << c.what;
  }
  // Defaults written back as they are: no "terminAusKalender", "freieNamen" or "echo".
  json j = required();
  j["terminAusKalender"] = false;
  j["freieNamen"] = json::array();
  j["foo"] = 1;
  EXPECT_EQ(to_text(*from_json(j)), kMinimalText);
  // A key named twice: the later counts.
  const auto twice = base::parse(R"({"titel":"a",)" + required().dump().substr(1) + "");
  // The text is one object: required()'s dump, without its opening brace, follows the first
  // "titel". So "a" comes first and "Weekly" second.
  ASSERT_TRUE(twice);
  EXPECT_EQ(from_json(*twice)->titel, "Weekly");
}

// Changes one value at a time at different depths: a number inside tamo, a number at the top, and
// a list inside source.
TEST(MeetingFile, EqualityTakesEveryValue) {
  const auto a = read_text(kFullText);
  auto b = a;
  EXPECT_EQ(a, b);
  b.tamo.polled_ms += 1;
  EXPECT_NE(a, b);
  b = a;
  // Lowered rather than raised, because the full record already holds the largest 64-bit value.
  b.rev -= 1;
  EXPECT_NE(a, b);
  b = a;
  b.source.bundle_ids.push_back("x");
  EXPECT_NE(a, b);
}

// Checks go() both ways: an allowed step changes the state and clears what a detour left, a
// refused one changes nothing.
TEST(MeetingMoves, Go) {
  struct Case {
    State from, to;
    bool allowed;
  };
  // Allowed steps lead forward only. Ready may reach Syncing directly or by way of AwaitingSend,
  // but not skip to Synced; go() does not lead out of NeedsConsent or Error in the cases here.
  const Case cases[] = {
      {State::Draft, State::Recording, true},      {State::Recording, State::Processing, true},
      {State::Processing, State::Ready, true},     {State::Ready, State::AwaitingSend, true},
      {State::Ready, State::Syncing, true},        {State::AwaitingSend, State::Syncing, true},
      {State::Syncing, State::Synced, true},       {State::Ready, State::Synced, false},
      {State::Synced, State::Syncing, false},      {State::NeedsConsent, State::Ready, false},
      {State::Error, State::Syncing, false},       {State::Draft, State::Processing, false},
  };
  for (const auto& c : cases) {
    auto m = *from_json(required());
    m.state = c.from;
    // Planted so that the checks below mean something: an allowed move must clear both, a refused
    // one must keep both.
    m.state_before = State::Ready;
    m.error = "x";
    const auto before = m;
    // The time is in milliseconds since 1970: 1709644029500 is 13:07:09.500 UTC on 5 March 2024,
    // the updated_at expected below.
    EXPECT_EQ(m.go(c.to, 1'709'644'029'500), c.allowed) << word(c.from) << ">" << word(c.to);
    if (c.allowed) {
      EXPECT_EQ(m.state, c.to);
      EXPECT_EQ(m.state_before, std::nullopt);
      EXPECT_EQ(m.error, std::nullopt);
      EXPECT_EQ(m.updated_at, "2024-03-05T13:07:09.500Z");
    } else {
      // Compares the whole record, so a refused move must not even touch updated_at.
      EXPECT_EQ(m, before);
    }
  }
  auto m = *from_json(required());
  m.state = State::Syncing;
  ASSERT_TRUE(m.go(State::Synced, 0));
  EXPECT_EQ(m.retention.synced_at, "1970-01-01T00:00:00.000Z");
  // Set by hand, since go() refuses the step from Synced back to Syncing. The second arrival, at
  // 1000 ms, would otherwise show as one second past midnight.
  m.state = State::Syncing;
  ASSERT_TRUE(m.go(State::Synced, 1000));
  EXPECT_EQ(m.retention.synced_at, "1970-01-01T00:00:00.000Z");  // an earlier one stays
}

TEST(MeetingMoves, Detour) {
  auto m = *from_json(required());
  // A draft or a running recording cannot be moved aside: detour() leaves the record as it is,
  // time stamp included.
  for (State s : {State::Draft, State::Recording}) {
    m.state = s;
    const auto before = m;
    m.detour(State::Error, "x", 5);
    EXPECT_EQ(m, before);
  }
  m.state = State::Processing;
  // The error word is kept only for State::Error; for NeedsConsent it is dropped.
  m.detour(State::NeedsConsent, "ignored", 0);
  EXPECT_EQ(m.state, State::NeedsConsent);
  EXPECT_EQ(m.state_before, State::Processing);
  EXPECT_EQ(m.error, std::nullopt);
  // A detour from a detour: state_before must stay Processing, not become NeedsConsent, or the way
  // back to the real work would be lost.
  m.detour(State::Error, "tamo_500", 1000);
  EXPECT_EQ(m.state, State::Error);
  EXPECT_EQ(m.state_before, State::Processing);  // the state before the first detour
  EXPECT_EQ(m.error, "tamo_500");
  EXPECT_EQ(m.updated_at, "1970-01-01T00:00:01.000Z");
  // An error detour without a word clears the word of the one before.
  m.detour(State::Error, std::nullopt, 1000);
  EXPECT_EQ(m.error, std::nullopt);
}

TEST(MeetingMoves, NoteEcho) {
  struct Case {
    std::optional<std::string> stored;
    json risk;
    bool changed;
    std::optional<std::string> after;
  };
  // true counts as "yes", false as "no", anything else as "unknown". The stored word only rises,
  // in the order no, unknown, yes: "no" with null becomes "unknown", while "yes" with false stays.
  // A stored word that is none of these ranks like "no", so false leaves "odd" alone and an object
  // replaces it.
  const Case cases[] = {
      {std::nullopt, false, true, "no"},     {std::nullopt, nullptr, true, "unknown"},
      {"no", nullptr, true, "unknown"},      {"unknown", true, true, "yes"},
      {"yes", false, false, "yes"},          {"yes", "maybe", false, "yes"},
      {"odd", false, false, "odd"},          {"odd", json::object(), true, "unknown"},
  };
  for (const auto& c : cases) {
    auto m = *from_json(required());
    m.echo = c.stored;
    EXPECT_EQ(m.note_echo(c.risk), c.changed) << c.stored.value_or("-") << " " << c.risk.dump();
    EXPECT_EQ(m.echo, c.after);
  }
}

TEST(MeetingStore, FoldersAndErrors) {
  meetingtest::TempDir dir;
  const Store store{dir.path};
  auto m = *from_json(required());
  // Upper case on purpose: the folder checked below has the lower-case name, and loading must work
  // with either spelling.
  m.local_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_TRUE(store.save(m));
  const auto folder = dir.path / kId;
  ASSERT_TRUE(std::filesystem::is_regular_file(folder / "meeting.json"));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the owner may enter, read or change the meeting's folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(store.load("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(store.load(kId));

  // An id that is no GUID is Invalid, while a well-formed id without a folder is NotFound; callers
  // can tell the two apart.
  EXPECT_EQ(store.load("x/../y").error(), StoreError::Invalid);
  EXPECT_EQ(store.load("7c9e6679-7425-40de-944b-e07fc1f90ae7").error(), StoreError::NotFound);
  auto bad = m;
  // Saving checks the id as well, since it names the folder: this one would lead out of the
  // store's root.
  bad.local_id = "../x";
  EXPECT_EQ(store.save(bad).error(), StoreError::Invalid);

  // Writes the file directly, past Store::save, to put contents there that save would not produce.
  const auto write = [&](const std::string& text) { ASSERT_TRUE(base::write_atomic(folder / "meeting.json", text)); };
  json j = required();
  // One above the schema written here. It gets an error of its own, so that a record from a newer
  // program is not taken for a damaged one.
  j["schema"] = 2;
  write(j.dump());
  EXPECT_EQ(store.load(kId).error(), StoreError::NewerSchema);
  // A negative schema is not newer but damaged, and so is text that is no JSON.
  j["schema"] = -2;
  write(j.dump());
  EXPECT_EQ(store.load(kId).error(), StoreError::Storage);
  write("{not json");
  EXPECT_EQ(store.load(kId).error(), StoreError::Storage);
  // A record that names another meeting than its folder is not read: its saves would
  // land in that other meeting's folder.
  j = required();
  j["localId"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  write(j.dump());
  EXPECT_EQ(store.load(kId).error(), StoreError::Storage);
  j = required();
  // An older schema number is accepted and raised to 1 in the loaded record.
  j["schema"] = 0;
  write(j.dump());
  const auto zero = store.load(kId);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->schema, 1u);
}

TEST(MeetingStore, ListSkipsWhatItCannotReadAndSortsByStart) {
  meetingtest::TempDir dir;
  const Store store{dir.path};
  const auto make = [&](const char* id, const char* start) {
    auto m = *from_json(required());
    m.local_id = id;
    m.termin_start = start;
    ASSERT_TRUE(store.save(m));
  };
  make("00000000-0000-4000-8000-000000000001", "2024-03-05T10:00:00.000Z");
  make("00000000-0000-4000-8000-000000000002", "2024-03-06T10:00:00.000Z");
  make("00000000-0000-4000-8000-000000000003", "");
  // From here on come three things the list must pass over without failing: an id folder whose
  // record is an array, a folder whose name is no id, and a plain file in the root.
  std::filesystem::create_directories(dir.path / "00000000-0000-4000-8000-000000000004");
  ASSERT_TRUE(base::write_atomic(dir.path / "00000000-0000-4000-8000-000000000004" / "meeting.json", "[]"));
  std::filesystem::create_directories(dir.path / "foreign");
  ASSERT_TRUE(base::write_atomic(dir.path / "settings.json", "{}"));
  // Latest start first, which is not the order in which the meetings were made.
  const auto list = store.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].local_id, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(list[1].local_id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(list[2].local_id, "00000000-0000-4000-8000-000000000003");  // empty start last
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(Store{dir.path / "missing"}.list().empty());
}

// A read of the folder that fails skips what it could not read, not the rest; a folder
// whose reads keep failing ends the list with what was read.
TEST(MeetingStore, ListReadsOnPastAFailedFolderRead) {
  meetingtest::TempDir dir;
  const Store store{dir.path};
  for (int i = 1; i <= 6; ++i) {
    auto m = *from_json(required());
    // The id's last digit is the loop's number, so this works for up to nine meetings.
    m.local_id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    ASSERT_TRUE(store.save(m));
  }
  // Six meeting folders plus "." and ".." make eight reads, and the ninth reports the end. The
  // loop thus fails each read once, the last one included.
  for (int from = 1; from <= 9; ++from) {
    FailingReads failing(from, 1);
    EXPECT_EQ(store.list().size(), 6u) << "a failed read at " << from;
    // Proves that the failure was really met; a list that never reached that read would otherwise
    // pass unnoticed.
    EXPECT_EQ(g_fail_count.load(), 0) << from;
  }
  // Reads one to three succeed and every later one fails, with far more failures than a list
  // should ever use up.
  FailingReads failing(4, 1'000'000);
  // At most three, not exactly three: "." and ".." may be among the entries read, and the folder's
  // order is not fixed.
  EXPECT_LE(store.list().size(), 3u);
  // Fewer than a hundred failed reads may be spent before the list gives up; retrying without a
  // limit would hang on a broken folder.
  EXPECT_GT(g_fail_count.load(), 1'000'000 - 100);  // given up soon
}

TEST(MeetingStore, Transcripts) {
  meetingtest::TempDir dir;
  const Store store{dir.path};
  tamo_app_lib::transkript::TranskriptDatei t;
  t.dauer = 1;
  // A transcript needs a saved meeting. The refusal must come before anything is created, so the
  // next check looks for a stray folder.
  EXPECT_EQ(store.save_transcript(kId, true, t).error(), StoreError::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir.path / kId));
  EXPECT_EQ(store.transcript_path("nope", false).error(), StoreError::Invalid);
  ASSERT_TRUE(store.save(*from_json(required())));
  ASSERT_TRUE(store.save_transcript(kId, true, t));
  // The flag true selects transkript-tamo.json and false transkript.json. The file is compact
  // JSON, and the whole duration 1 is written as 1.0.
  EXPECT_EQ(*base::read_file(dir.path / kId / "transkript-tamo.json"),
            R"({"version":1,"sprache":null,"dauer":1.0,"sprecher":[],"segmente":[],"wellenform":[]})");
  EXPECT_EQ(store.load_transcript(kId, true), t);
  // The two files are independent: saving one does not make the other appear.
  EXPECT_EQ(store.load_transcript(kId, false).error(), StoreError::NotFound);
  // Valid JSON that lacks the other members counts as damaged, not as an empty transcript.
  ASSERT_TRUE(base::write_atomic(dir.path / kId / "transkript.json", R"({"version":1})"));
  EXPECT_EQ(store.load_transcript(kId, false).error(), StoreError::Storage);
}

TEST(MeetingSummary, Members) {
  const auto full = read_text(kFullText);
  // Keys come out in alphabetical order. audio is false although a recording is named, because
  // audioDeletedAt is set; tamoPath is built from the server's meeting id.
  EXPECT_EQ(base::dump(api::summary(full)),
            R"({"audio":false,"dauer":3605.25,"error":"tamo_500","id":"0f8fad5b-d9cb-469f-a165-70867728950e","meetingId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","sourceApp":{"app":"Zoom","bundleId":"us.zoom.xos"},"sprache":"en","state":"error","tamoPath":"/meetings/7c9e6679-7425-40de-944b-e07fc1f90ae7","tamoStatus":"fertig","tamoTranscript":"not_expected","teilnehmer":[{"email":"anna@example.com","id":"u1","name":"Anna","type":"user"},{"email":null,"id":"k2","name":"Bert","type":"kontakt"}],"terminEnde":"2024-03-05T14:00:00.000Z","terminStart":"2024-03-05T13:00:00.000Z","titel":"Jour fixe \"Q1\" / Ü\u0001\t","transcript":"final"})");
  auto kept = full;
  // The only difference from the full record, and enough to turn audio to true.
  kept.retention.audio_deleted_at.reset();
  EXPECT_EQ(api::summary(kept)["audio"], true);
  const auto fresh = *from_json(required());
  const auto s = api::summary(fresh);
  // A fresh meeting still has all sixteen members: what is not known yet is null rather than
  // missing, so readers need not test for the key.
  EXPECT_EQ(s.size(), 16u);
  for (const char* key : {"meetingId", "tamoStatus", "tamoPath", "terminEnde", "sourceApp", "error"}) {
    EXPECT_TRUE(s.at(key).is_null()) << key;
  }
  EXPECT_EQ(s["tamoTranscript"], "none");
  // Nothing was deleted here, but the record names no recording either.
  EXPECT_EQ(s["audio"], false);
}
