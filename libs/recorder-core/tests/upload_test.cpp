/*
 * Pins the behaviour of the upload helpers with inputs and exact expected results, without any
 * network traffic: HTTP statuses and bodies go in as plain values, outcomes come back as values.
 * Small builders assemble manifests directly, so a case can state for each chunk whether it is
 * uploaded and put the manifest in a state of its choice. The manifest supplies the id for the
 * URLs, the counts for the finalize body and the list of pending parts, and the outcomes tell a
 * caller whether to go on, retry, send parts again or stop. JSON output is compared as dumped
 * text, so key order and number format count too.
 */
#include "recorder_core/upload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace upload = recorder_core::upload;
namespace manifest = recorder_core::manifest;
using base::json;
using manifest::Manifest;
using manifest::State;
using upload::Part;

namespace {

// Both bases end without a slash, because the builders put one in front of the path themselves.
constexpr const char* kBase = "https://upload.tamo.example";
constexpr const char* kApi = "https://app.tamo.example";
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A second valid GUID that differs from kId. It serves as the remote id, and as the id in a token
// that belongs to another upload.
constexpr const char* kOther = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Malformed text in a case fails the test and prints the text. The null value returned then lets
// the test run on instead of dereferencing an empty result.
json parse(const char* text) {
  auto v = base::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json();
}

// The second field is the same 1000 for every chunk, so cases differ only in index, duration and
// the uploaded flag.
manifest::Chunk chunk(uint32_t index, double seconds, bool uploaded) {
  return manifest::Chunk{index, 1000, seconds, uploaded};
}

// A manifest with sections of the given chunk counts, every chunk `seconds` long.
Manifest with_sections(const std::vector<std::pair<uint32_t, std::vector<manifest::Chunk>>>& secs) {
  Manifest m = Manifest::create(kId, recorder_core::Quality::Voice, false, false, 1000);
  // Whatever create set up is dropped, so the manifest holds exactly the listed sections in the
  // listed order. Filling the vector directly also allows empty sections and a first segment of 3.
  m.sections.clear();
  for (const auto& [segment, chunks] : secs) m.sections.push_back(manifest::Section{segment, chunks, true});
  return m;
}

// Joins id, expiry and a constant third part with dots, the three-part shape that classify_renew
// accepts.
std::string token(const std::string& id, const std::string& expiry) { return id + "." + expiry + ".c2ln"; }

}  // namespace

TEST(UploadUrls, Table) {
  // The builders return an optional string. An empty optional is unequal to any string, so a
  // refused id would fail these lines without a separate check.
  EXPECT_EQ(upload::chunks_url(kBase, kId), std::string(kBase) + "/jobs/" + kId + "/chunks");
  EXPECT_EQ(upload::chunk_url(kBase, kId, 0, 7), std::string(kBase) + "/jobs/" + kId + "/chunks/0/7");
  // 4294967295 is the largest uint32_t. It has to appear as an unsigned decimal; a detour through
  // a signed int would print -1.
  EXPECT_EQ(upload::chunk_url(kBase, kId, 4294967295u, 12),
            std::string(kBase) + "/jobs/" + kId + "/chunks/4294967295/12");
  EXPECT_EQ(upload::finalize_url(kBase, kId), std::string(kBase) + "/jobs/" + kId + "/finalize");
  EXPECT_EQ(upload::heartbeat_url(kApi, kId),
            std::string(kApi) + "/api/public/notiz-meetings/" + kId + "/lebenszeichen");
  EXPECT_EQ(upload::renew_url(kApi, kId),
            std::string(kApi) + "/api/public/notiz-meetings/" + kId + "/upload-token");
}

TEST(UploadUrls, BaseIsUsedUnchanged) {
  // A trailing slash in the base doubles; the base is configuration, not outside input.
  EXPECT_EQ(upload::chunk_url("https://h.example/", kId, 0, 7),
            std::string("https://h.example//jobs/") + kId + "/chunks/0/7");
  // An upper-case GUID goes in as it is.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(upload::finalize_url(kBase, upper), std::string(kBase) + "/jobs/" + upper + "/finalize");
}

TEST(UploadUrls, OnlyGuidsBecomePathSegments) {
  // The ids ending in "%" and "/e" keep the 36 characters and the hyphens of a GUID, so a check of
  // length and hyphens alone would accept them. Others add text after a complete GUID, which a
  // check of the beginning alone would accept.
  const std::string bad[] = {
      "",
      "../../admin",
      std::string(kId) + "/../x",
      std::string(kId) + "?a=1",
      std::string(kId) + "#",
      "0f8fad5b-d9cb-469f-a165-70867728950%",
      "0f8fad5b-d9cb-469f-a165-7086772895/e",
      std::string(" ") + kId,
      "not-a-guid",
  };
  for (const auto& id : bad) {
    // Each builder is asked separately, because a check dropped from one of them would not show in
    // the results of the others.
    EXPECT_FALSE(upload::chunks_url(kBase, id)) << id;
    EXPECT_FALSE(upload::chunk_url(kBase, id, 0, 0)) << id;
    EXPECT_FALSE(upload::finalize_url(kBase, id)) << id;
    EXPECT_FALSE(upload::heartbeat_url(kApi, id)) << id;
    EXPECT_FALSE(upload::renew_url(kApi, id)) << id;
  }
}

TEST(UploadUrls, ManifestUploadIdFeedsTheBuilders) {
  Manifest m = Manifest::create(kId, recorder_core::source::Quality::High, false, false, 1);
  // Without a remote id, upload_id gives the id the manifest was created with; once remote_id is
  // set, that one wins.
  auto id = manifest::upload_id(m);
  ASSERT_TRUE(id);
  EXPECT_EQ(upload::chunks_url(kBase, *id), std::string(kBase) + "/jobs/" + kId + "/chunks");
  m.remote_id = kOther;
  id = manifest::upload_id(m);
  ASSERT_TRUE(id);
  EXPECT_EQ(upload::finalize_url(kBase, *id), std::string(kBase) + "/jobs/" + kOther + "/finalize");
  // A remote id from a tampered file never reaches a URL.
  m.remote_id = "../../jobs";
  // Either step may refuse: upload_id can return nothing or the builder can. The && keeps the
  // empty optional from being dereferenced in the first case.
  EXPECT_FALSE(manifest::upload_id(m) && upload::chunks_url(kBase, *manifest::upload_id(m)));
  // Here the builder gets the text directly, so it has to refuse without help from upload_id.
  EXPECT_FALSE(upload::chunks_url(kBase, *m.remote_id));
}

TEST(UploadFinalizeBody, SkipsEmptySectionsAndRounds) {
  std::vector<manifest::Chunk> twelve, three;
  for (uint32_t i = 0; i < 12; ++i) twelve.push_back(chunk(i, 10.0, true));
  for (uint32_t i = 0; i < 3; ++i) three.push_back(chunk(i, 3.346666, true));  // 10.04 in all
  Manifest m = with_sections({{0, twelve}, {1, {}}, {2, three}});
  // 12 x 10.0 plus 3 x 3.346666 is 130.039998, which becomes 130.0 at one decimal. The empty
  // section 1 leaves no entry, and section 2 keeps its number instead of moving up.
  EXPECT_EQ(base::dump(upload::finalize_body(m)),
            R"({"dauer":130.0,"segmente":[{"anzahl":12,"segment":0},{"anzahl":3,"segment":2}]})");
}

TEST(UploadFinalizeBody, Table) {
  struct Case {
    Manifest m;
    const char* text;
  };
  // With no chunks both keys are still there. 0.05 becomes 0.1 and 754.26 becomes 754.3, where
  // cutting off would give 0.0 and 754.2. A chunk of 0.0 seconds still counts in "anzahl", which
  // counts chunks and not time.
  const Case cases[] = {
      {with_sections({{0, {}}}), R"({"dauer":0.0,"segmente":[]})"},
      {with_sections({{0, {chunk(0, 0.05, true)}}}), R"({"dauer":0.1,"segmente":[{"anzahl":1,"segment":0}]})"},
      {with_sections({{0, {chunk(0, 60.0, true), chunk(1, 60.0, true)}}}),
       R"({"dauer":120.0,"segmente":[{"anzahl":2,"segment":0}]})"},
      {with_sections({{3, {chunk(0, 754.26, true)}}, {4, {chunk(0, 0.0, true)}}}),
       R"({"dauer":754.3,"segmente":[{"anzahl":1,"segment":3},{"anzahl":1,"segment":4}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dump(upload::finalize_body(c.m)), c.text);
}

TEST(UploadParseParts, MixedList) {
  // Unusable entries are dropped one by one while the others keep their order. 4294967296 is one
  // above the uint32_t range and would wrap to 0 if it were merely cast; 1.0 and true are refused
  // although both could convert to 1. Extra keys such as "size" do no harm.
  json v = parse(R"([{"segment":0,"index":1},{"segment":0},{"segment":-1,"index":2},
                     {"segment":1.0,"index":2},"x",{"segment":4294967296,"index":0},
                     {"segment":2,"index":3,"size":9},{"segment":4294967295,"index":4294967295},
                     {"segment":"1","index":1},null,[0,1],{"segment":true,"index":1}])");
  auto parts = upload::parse_parts(&v);
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<Part>{{0, 1}, {2, 3}, {4294967295u, 4294967295u}}));
}

TEST(UploadParseParts, NotAList) {
  // The last value is a JSON string whose text happens to be "[]", not an array.
  json obj = parse(R"({"segment":0,"index":1})"), null_v = nullptr, empty = json::array(),
       str = "[]";
  EXPECT_FALSE(upload::parse_parts(nullptr));
  EXPECT_FALSE(upload::parse_parts(&obj));
  EXPECT_FALSE(upload::parse_parts(&null_v));
  EXPECT_FALSE(upload::parse_parts(&str));
  // An empty array is a valid list, so the result is present but empty. That differs from the
  // empty optional for something that is not a list.
  auto none = upload::parse_parts(&empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(UploadClassifyRenew, Table) {
  const std::string good = token(kId, "1767225600000");
  // The id inside the token is upper case while the test asks for the lower-case kId, so the
  // comparison has to ignore case. The token itself must come back unchanged.
  const std::string good_upper = token("0F8FAD5B-D9CB-469F-A165-70867728950E", "5");
  struct Case {
    uint16_t status;
    json body;
    upload::RenewOutcome want;
  };
  // Statuses 200 to 299 renew only if the body is an object whose "uploadToken" is a string of
  // three parts carrying the expected id; the extra dot makes a fourth part. 401 and 403 refuse
  // whatever the body says. The other statuses here give Retry, even 199 and 300 with a good
  // token.
  const Case cases[] = {
      {200, json{{"uploadToken", good}}, upload::Renewed{good, 1767225600000ULL}},
      {201, json{{"uploadToken", good}, {"other", 1}}, upload::Renewed{good, 1767225600000ULL}},
      {299, json{{"uploadToken", good_upper}}, upload::Renewed{good_upper, 5}},
      {200, json{{"uploadToken", token(kOther, "1")}}, upload::Retry{}},
      {200, json{{"uploadToken", good + "."}}, upload::Retry{}},
      {200, json{{"uploadToken", 7}}, upload::Retry{}},
      {200, json{{"token", good}}, upload::Retry{}},
      {200, json(good), upload::Retry{}},
      {204, json(nullptr), upload::Retry{}},
      {401, json{{"uploadToken", good}}, upload::Refused{}},
      {403, json(nullptr), upload::Refused{}},
      {404, json(nullptr), upload::Retry{}},
      {500, json(nullptr), upload::Retry{}},
      {0, json(nullptr), upload::Retry{}},
      {199, json{{"uploadToken", good}}, upload::Retry{}},
      {300, json{{"uploadToken", good}}, upload::Retry{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upload::classify_renew(c.status, c.body, kId), c.want) << c.status << " " << c.body.dump();
}

TEST(UploadClassifyFinalize, Table) {
  struct Case {
    uint16_t status;
    const char* body;
    upload::FinalizeOutcome want;
  };
  // A 2xx status finalizes even when the body lists missing parts. A 409 gives Missing only if at
  // least one entry is usable; otherwise it is Retry, so a caller does not get a Missing with
  // nothing to send. 403 and 404 differ from classify_renew: 403 is Retry here and Refused there,
  // 404 is Fatal here and Retry there.
  const Case cases[] = {
      {200, "null", upload::Finalized{}},
      {204, "null", upload::Finalized{}},
      {299, R"({"fehlend":[{"segment":0,"index":1}]})", upload::Finalized{}},
      {400, "null", upload::Fatal{}},
      {404, "null", upload::Fatal{}},
      {413, "null", upload::Fatal{}},
      {401, "null", upload::Unauthorized{}},
      {403, "null", upload::Retry{}},
      {409, R"({"fehlend":[]})", upload::Retry{}},
      {409, R"({"fehlend":[{"segment":0,"index":4}]})", upload::Missing{{{0, 4}}}},
      {409, R"({"fehlend":[{"segment":0},{"segment":1,"index":2},{"segment":3,"index":0}]})",
       upload::Missing{{{1, 2}, {3, 0}}}},
      {409, R"({"fehlend":[{"segment":-1,"index":0}]})", upload::Retry{}},
      {409, R"({"fehlend":{"segment":0,"index":1}})", upload::Retry{}},
      {409, R"({"missing":[{"segment":0,"index":1}]})", upload::Retry{}},
      {409, "null", upload::Retry{}},
      {409, R"([{"segment":0,"index":1}])", upload::Retry{}},
      {500, "null", upload::Retry{}},
      {0, "null", upload::Retry{}},
      {302, "null", upload::Retry{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upload::classify_finalize(c.status, parse(c.body)), c.want) << c.status << " " << c.body;
}

TEST(UploadBackoff, Table) {
  struct Case {
    uint32_t n;
    uint64_t ms;
  };
  // The delay is 2000 x 2^(n-1), with 0 treated like 1 and a ceiling of 300000. n = 8 gives
  // 256000, and n = 9 would give 512000 and is capped. The large values make sure that neither an
  // overflow nor a too wide shift brings the delay back down.
  const Case cases[] = {{0, 2000},     {1, 2000},     {2, 4000},       {3, 8000},
                        {7, 128000},   {8, 256000},   {9, 300000},     {10, 300000},
                        {31, 300000},  {32, 300000},  {4294967295u, 300000}};
  for (const auto& c : cases) EXPECT_EQ(upload::backoff_ms(c.n), c.ms) << c.n;
}

namespace {

struct WaitCase {
  const char* name;
  State state;
  bool pending;  // one chunk not uploaded
  bool local;
  bool remote;
  bool wifi_only;
  bool online;
  bool wifi;
  bool token_refused;
  bool upload_now;
  // Names what the upload waits for; nullopt means that nothing holds it up or nothing is left to
  // do.
  std::optional<std::string_view> want;
};

Manifest waiting_manifest(const WaitCase& c) {
  // The first chunk is always uploaded, so a pending case is a mix of both kinds and not a wholly
  // unsent section.
  Manifest m = with_sections({{0, {chunk(0, 10.0, true), chunk(1, 10.0, !c.pending)}}});
  // The state is set directly instead of through apply, which makes combinations such as Done with
  // a pending chunk possible.
  m.state = c.state;
  m.local = c.local;
  if (c.remote) m.remote_id = kOther;
  m.wifi_only = c.wifi_only;
  return m;
}

}  // namespace

TEST(UploadWaitingFor, OrderTable) {
  using S = State;
  // The order is meeting, token, network, wifi, and the first that applies wins: row one is also
  // offline and has a refused token, yet gives "meeting". Before that comes the question whether
  // work is left. Done and Error wait for nothing even with pending chunks, while Stopped and
  // Uploading still wait when no chunk is pending.
  const WaitCase cases[] = {
      // name, state, pending, local, remote, wifiOnly, online, wifi, refused, now, want
      {"local without remote outranks all", S::Stopped, true, true, false, true, false, false, true, false, "meeting"},
      {"local with remote is not meeting", S::Stopped, true, true, true, false, true, true, true, false, "token"},
      {"token outranks network", S::Recording, true, false, false, true, false, false, true, false, "token"},
      {"network outranks wifi", S::Recording, true, false, false, true, false, false, false, false, "network"},
      {"wifi only, not on wifi", S::Recording, true, false, false, true, true, false, false, false, "wifi"},
      {"upload now lifts wifi", S::Recording, true, false, false, true, true, false, false, true, std::nullopt},
      {"on wifi", S::Recording, true, false, false, true, true, true, false, false, std::nullopt},
      {"not wifi only", S::Paused, true, false, false, false, true, false, false, false, std::nullopt},
      {"stopped, nothing pending, offline: finalize waits", S::Stopped, false, false, false, false, false, false, false, false, "network"},
      {"uploading, nothing pending, not wifi", S::Uploading, false, false, false, true, true, false, false, false, "wifi"},
      {"recording, all uploaded, offline", S::Recording, false, false, false, true, false, false, true, false, std::nullopt},
      {"interrupted, all uploaded", S::Interrupted, false, true, false, false, false, false, false, false, std::nullopt},
      {"done with pending chunks", S::Done, true, true, false, true, false, false, true, false, std::nullopt},
      {"error with pending chunks", S::Error, true, false, false, false, false, false, true, false, std::nullopt},
      {"done, nothing pending", S::Done, false, false, false, false, false, false, false, false, std::nullopt},
      {"interrupted with pending, offline", S::Interrupted, true, false, false, false, false, false, false, false, "network"},
  };
  for (const auto& c : cases) {
    const Manifest m = waiting_manifest(c);
    EXPECT_EQ(upload::waiting_for(m, c.online, c.wifi, c.token_refused, c.upload_now), c.want) << c.name;
  }
}

TEST(UploadBookkeeping, PendingAndMarkingFollowSectionAndChunkOrder) {
  namespace manifest = recorder_core::manifest;
  auto m = manifest::Manifest::create("0f8fad5b-d9cb-469f-a165-70867728950e", recorder_core::source::Quality::High,
                                      false, false, 1000);
  ASSERT_TRUE(m.add_chunk(0, 0, 10, 1001, 1.0));
  ASSERT_TRUE(m.add_chunk(0, 1, 10, 1002, 1.0));
  // An interrupt and a continue come before the first chunk of segment 1, so the lists below span
  // two sections.
  ASSERT_TRUE(m.apply(manifest::ManifestEvent::Interrupt, 1003));
  ASSERT_TRUE(m.apply(manifest::ManifestEvent::Continue, 1004));
  ASSERT_TRUE(m.add_chunk(1, 0, 10, 1005, 1.0));
  const auto updated = m.updated_ms;
  using P = std::vector<manifest::Part>;
  // New chunks start out as pending, and the list runs by section and then by chunk.
  EXPECT_EQ(recorder_core::upload::pending_parts(m), (P{{0, 0}, {0, 1}, {1, 0}}));
  // Unknown parts are ignored; already uploaded ones do not count twice.
  EXPECT_EQ(recorder_core::upload::mark_uploaded(m, {{0, 1}, {1, 0}, {7, 7}}), 2u);
  EXPECT_EQ(recorder_core::upload::mark_uploaded(m, {{0, 1}}), 0u);
  EXPECT_EQ(recorder_core::upload::pending_parts(m), (P{{0, 0}}));
  // Missing parts go back to pending; a part that was never uploaded does not change.
  EXPECT_EQ(recorder_core::upload::mark_missing(m, {{1, 0}, {0, 0}}), 1u);
  // The parts were passed as {1,0}, {0,0}, but the list comes back in manifest order.
  EXPECT_EQ(recorder_core::upload::pending_parts(m), (P{{0, 0}, {1, 0}}));
  // Marking parts in either direction must leave the manifest's time stamp alone.
  EXPECT_EQ(m.updated_ms, updated);
}
