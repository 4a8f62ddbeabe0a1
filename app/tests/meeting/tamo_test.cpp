// The meeting API client: each operation's request and its reading of the answer, the
// failures and their words, the body builders, and ids that never reach a path unless
// they are GUIDs.
#include <gtest/gtest.h>

#include "app/meeting/tamo.hpp"
#include "fakes.hpp"

using namespace tamo_app_lib;
using meetingtest::Reply;
using meetingtest::ScriptedApi;
using base::json;
using tamo::Fail;

namespace {

// Written in lower case on purpose: the tests that send or receive the upper-case spelling compare
// against this constant, so it must stay the lower-case form of the same GUID.
constexpr const char* kMid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The base meeting for the whole suite. No end, consent, project, customer, speakers or marks are
// set, so a test adds just what it checks. Title and start must agree with the item built in
// FindCreated, and the empty fourth field of the participant is what shows up as "email":null in
// the expected bodies.
store::Meeting meeting() {
  store::Meeting m;
  m.local_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.titel = "Weekly";
  m.termin_start = "2024-03-05T13:00:00.000Z";
  m.sprache = "de";
  m.teilnehmer = {{"user", "u1", "Anna", std::nullopt}};
  return m;
}

}  // namespace

TEST(TamoClient, Capabilities) {
  struct Case {
    Reply reply;
    tamo::Caps caps;
  };
  // A 404 is an answer here, not a failure: it gives known=false. Any 200 gives known=true, even
  // with an unreadable body. Flags count only as real JSON booleans: "yes" leaves intern empty
  // rather than false, and clientTranskript 1 stays false.
  const Case cases[] = {
      {Reply::text(404, "not here"), {false, std::nullopt, false, false, false}},
      {Reply::ok(json{{"intern", true}}), {true, true, false, false, false}},
      {Reply::ok(json{{"intern", "yes"}, {"meeting", {{"stereo", true}, {"clientTranskript", 1}, {"offline", true}}}}),
       {true, std::nullopt, true, false, true}},
      {Reply::ok(json{{"intern", false}, {"meeting", "x"}}), {true, false, false, false, false}},
      {Reply::text(200, "<html>"), {true, std::nullopt, false, false, false}},  // not JSON: null
  };
  for (const auto& c : cases) {
    ScriptedApi api;
    api.expect("GET", "/api/app/faehigkeiten", c.reply);
    const auto caps = tamo::capabilities(api);
    ASSERT_TRUE(caps) << c.reply.body;
    EXPECT_EQ(*caps, c.caps) << c.reply.body;
  }
  // An unknown intern is written as null and not left out, so a reader can tell it from false.
  EXPECT_EQ(base::dump(tamo::Caps{}.to_json()),
            R"({"clientTranskript":false,"intern":null,"known":false,"offline":false,"stereo":false})");
  // Unlike the 404 above, a 401 is a failure, and it arrives as the bridge error Unauthorized
  // rather than as a status fail with 401.
  ScriptedApi api;
  api.expect("GET", "/api/app/faehigkeiten", Reply::text(401, ""));
  EXPECT_EQ(tamo::capabilities(api).error(), Fail::bridge(tamo::BridgeError::Unauthorized));
}

TEST(TamoClient, FailuresAndTheirWords) {
  const std::string long_text(300, 'x');
  struct Case {
    Reply reply;
    Fail fail;
    std::string word;
  };
  // The fail carries the server's text, while the word follows from the status alone: 403 and 404
  // have their own words, other codes become tamo_ plus the number. A statusMessage that is no
  // string yields empty text and does not fall back to message, as the first row shows. Long texts
  // are cut to 200 characters, and a body that is not JSON gives an empty text.
  const Case cases[] = {
      {Reply::ok(json{{"statusMessage", 5}, {"message", "x"}}, 500), Fail::status(500, ""), "tamo_500"},
      {Reply::ok(json{{"message", long_text}}, 400), Fail::status(400, std::string(200, 'x')), "tamo_400"},
      {Reply::ok(json{{"message", std::string(250, 'u') + "ü"}}, 409), Fail::status(409, std::string(200, 'u')), "tamo_409"},
      {Reply::ok(json{{"statusMessage", "Verboten"}}, 403), Fail::status(403, "Verboten"), "forbidden"},
      {Reply::text(404, "nope"), Fail::status(404, ""), "tamo_not_found"},
      {Reply::fail(tamo::BridgeError::Timeout), Fail::bridge(tamo::BridgeError::Timeout), "timeout"},
      {Reply::fail(tamo::BridgeError::NotOnTamo), Fail::bridge(tamo::BridgeError::NotOnTamo), "not_on_tamo"},
  };
  for (const auto& c : cases) {
    ScriptedApi api;
    api.expect("GET", std::string("/api/notiz-meetings/") + kMid, c.reply);
    const auto r = tamo::get(api, kMid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.fail);
    EXPECT_EQ(r.error().word(), c.word);
  }
  EXPECT_EQ(Fail::unexpected().word(), "tamo_unexpected");
}

TEST(TamoClient, IdsThatAreNoGuidNeverReachAPath) {
  ScriptedApi api;  // no request may come
  const json body = json::object();
  // The last entry begins with a valid GUID, so a check of the prefix alone would let it through;
  // the whole string has to match. The empty id matters too, since it would turn the path of one
  // meeting into that of the list.
  for (const std::string id : {"x/transkript", "../app", "", "7c9e6679-7425-40de-944b-e07fc1f90ae7/x"}) {
    const Fail invalid = Fail::bridge(tamo::BridgeError::Invalid);
    EXPECT_EQ(tamo::start(api, id, body).error(), invalid) << id;
    EXPECT_EQ(tamo::get(api, id).error(), invalid);
    EXPECT_EQ(tamo::patch(api, id, body).error(), invalid);
    EXPECT_EQ(tamo::transcript(api, id).error(), invalid);
    EXPECT_EQ(tamo::put_transcript(api, id, body).error(), invalid);
  }
  EXPECT_EQ(api.count(), 0u);
  // An upper-case GUID is sent in lower case.
  api.expect("GET", std::string("/api/notiz-meetings/") + kMid, Reply::ok(json{{"status", "fertig"}}));
  EXPECT_TRUE(tamo::get(api, "7C9E6679-7425-40DE-944B-E07FC1F90AE7"));
}

TEST(TamoClient, FindCreated) {
  // Builds a list entry that matches meeting() and lays the changes over it. item({}) passes a
  // null json, on which update() would throw, hence the is_object check. The start is 14:00 at
  // +01:00, which is the 13:00Z of meeting() written differently.
  const auto item = [](json changes) {
    json e = {{"titel", "Weekly"}, {"terminStart", "2024-03-05T14:00:00+01:00"}, {"status", "bereit"}, {"id", kMid}};
    if (changes.is_object()) e.update(changes);
    return e;
  };
  struct Case {
    const char* what;
    json answer;
    std::optional<std::string> found;
  };
  // Ends in an upper-case A so that the second row also shows the found id coming back in lower
  // case.
  const std::string other = "00000000-0000-4000-8000-00000000000A";
  // Title, start instant and status must all agree, and the first usable entry wins. Titles
  // compare case-sensitively: "weekly" is not "Weekly". An entry with a bad id is skipped without
  // ending the search. Only a real false in ohneNotiz rules an entry out; a missing key or a
  // string does not.
  const Case cases[] = {
      {"the same instant in another zone spelling", json{{"items", {item({})}}}, kMid},
      {"the first of two", json{{"items", {item({{"id", other}}), item({})}}}, base::ascii_lower(other)},
      {"ohneNotiz false never matches", json{{"items", {item({{"ohneNotiz", false}})}}}, std::nullopt},
      {"ohneNotiz of another type", json{{"items", {item({{"ohneNotiz", "no"}})}}}, kMid},
      {"another title", json{{"items", {item({{"titel", "weekly"}})}}}, std::nullopt},
      {"another status", json{{"items", {item({{"status", "fertig"}})}}}, std::nullopt},
      {"another minute", json{{"items", {item({{"terminStart", "2024-03-05T13:01:00Z"}})}}}, std::nullopt},
      {"an id that is no GUID is passed over", json{{"items", {item({{"id", "x/../y"}}), item({})}}}, kMid},
      {"a numeric id", json{{"items", {item({{"id", 7}})}}}, std::nullopt},
      {"items not an array", json{{"items", json::object()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedApi api;
    api.expect("GET", "/api/notiz-meetings", Reply::ok(c.answer));
    const auto r = tamo::find_created(api, meeting());
    // Finding nothing is a success that holds an empty optional, so the result itself must be true
    // in every row, even where items is not an array.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.found) << c.what;
  }
  // Both sides hold the same word, yet nothing matches: starts are compared as parsed times, and
  // two unreadable ones do not count as equal.
  auto unreadable = meeting();
  unreadable.termin_start = "morgen";
  ScriptedApi api;
  api.expect("GET", "/api/notiz-meetings", Reply::ok(json{{"items", {item({{"terminStart", "morgen"}})}}}));
  EXPECT_EQ(*tamo::find_created(api, unreadable), std::nullopt);
}

TEST(TamoClient, CreateAndStart) {
  auto m = meeting();
  m.termin_ende = "2024-03-05T14:00:00.000Z";
  m.consent = store::Consent{"2024-03-05T12:59:00.000Z", std::nullopt, false};
  // In field order: known, intern, stereo, clientTranskript, offline. Everything but stereo is on.
  const tamo::Caps offline{true, true, false, true, true};
  {
    ScriptedApi api;
    // The answer's id is lower-cased before it is returned. With these capabilities the body
    // carries local_id as clientSchluessel; the default ones further down leave that key out.
    api.expect("POST", "/api/notiz-meetings", Reply::ok(json{{"meetingId", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}}, 201),
               [&](const std::optional<json>& body) {
                 EXPECT_EQ(base::dump(*body),
                           R"({"clientSchluessel":"0f8fad5b-d9cb-469f-a165-70867728950e","sprache":"de","teilnehmer":[{"email":null,"id":"u1","name":"Anna","type":"user"}],"terminEnde":"2024-03-05T14:00:00.000Z","terminStart":"2024-03-05T13:00:00.000Z","titel":"Weekly"})");
               });
    EXPECT_EQ(tamo::create(api, m, offline), kMid);
  }
  // A 201 is not enough for success: without a GUID string in meetingId there is no id to go on
  // with, so each of these answers ends as unexpected.
  for (const json& answer : {json{{"meetingId", "abc"}}, json{{"meetingId", 5}}, json(nullptr)}) {
    ScriptedApi api;
    api.expect("POST", "/api/notiz-meetings", Reply::ok(answer, 201));
    EXPECT_EQ(tamo::create(api, meeting(), {}).error(), Fail::unexpected()) << answer.dump();
  }
  // An unset end is left out of the create body, whereas the patch body sends it as null.
  EXPECT_EQ(base::dump(tamo::create_body(meeting(), {})),
            R"({"sprache":"de","teilnehmer":[{"email":null,"id":"u1","name":"Anna","type":"user"}],"terminStart":"2024-03-05T13:00:00.000Z","titel":"Weekly"})");

  // The last argument is true here, and the body says fortsetzen; the calls below pass false and
  // the key is absent rather than false.
  EXPECT_EQ(base::dump(tamo::start_body(m, offline, true)),
            R"({"einwilligung":true,"einwilligungAm":"2024-03-05T12:59:00.000Z","fortsetzen":true,"mimeType":"audio/aac","quelle":"app","sprache":"de","transkript":"client"})");
  auto renewed = m;
  renewed.consent->renewed = true;
  // A renewed consent still sends einwilligung as true, but no einwilligungAm goes with it.
  EXPECT_EQ(base::dump(tamo::start_body(renewed, offline, false)),
            R"({"einwilligung":true,"mimeType":"audio/aac","quelle":"app","sprache":"de","transkript":"client"})");
  // Default capabilities drop the transkript key altogether.
  EXPECT_EQ(base::dump(tamo::start_body(m, {}, false)),
            R"({"einwilligung":true,"mimeType":"audio/aac","quelle":"app","sprache":"de"})");

  ScriptedApi api;
  const std::string path = std::string("/api/notiz-meetings/") + kMid + "/start";
  // The two answers are used up in order. The second lacks workerUrl, and half a grant is treated
  // as unexpected, not returned with an empty field.
  api.expect("POST", path, Reply::ok(json{{"uploadToken", "t"}, {"workerUrl", "https://w"}}));
  api.expect("POST", path, Reply::ok(json{{"uploadToken", "t"}}));
  EXPECT_EQ(tamo::start(api, kMid, json::object()), (tamo::StartGrant{"t", "https://w"}));
  EXPECT_EQ(tamo::start(api, kMid, json::object()).error(), Fail::unexpected());
}

TEST(TamoClient, PatchBody) {
  auto m = meeting();
  m.sprecher["SPEAKER_00"] = store::Sprecher{"user", std::nullopt, "Anna"};
  m.projekt_id = "p1";
  m.kunde_id = "c1";
  // Expected as [0,2,3]: 2.4 rounds to 2, 2.6 to 3, and 2.5 falls together with one of them, as
  // duplicates are merged. -0.0 becomes a plain 0, and neither -1 nor NaN adds a number of its
  // own.
  m.marks = {2.5, 2.4, -1, 2.6, std::nan(""), -0.0};
  // No known field means no body at all, which a caller can tell from an empty object. Field names
  // are case-sensitive, so "Titel" counts as unknown.
  EXPECT_EQ(tamo::patch_body(m, {}), std::nullopt);
  EXPECT_EQ(tamo::patch_body(m, {"unknown", "Titel"}), std::nullopt);
  EXPECT_EQ(base::dump(*tamo::patch_body(m, {"titel", "unknown", "titel"})), R"({"titel":"Weekly"})");
  // The meeting has both a project and a customer, but zuordnung sends just projektId: the project
  // takes precedence.
  EXPECT_EQ(base::dump(*tamo::patch_body(m, {"termin", "zuordnung", "markierungen", "sprecher", "teilnehmer"})),
            R"({"markierungen":[0,2,3],"projektId":"p1","sprecher":{"SPEAKER_00":{"id":null,"name":"Anna","type":"user"}},"teilnehmer":[{"email":null,"id":"u1","name":"Anna","type":"user"}],"terminEnde":null})");
  m.projekt_id.reset();
  m.kunde_id.reset();
  m.marks.clear();
  // With neither set, both keys go out as null, and cleared marks go out as an empty array instead
  // of being omitted.
  EXPECT_EQ(base::dump(*tamo::patch_body(m, {"zuordnung", "markierungen"})),
            R"({"kundeId":null,"markierungen":[],"projektId":null})");
  // Fed in descending order to pin the order of steps: sorting comes before the cut to 500.
  // Cutting first would keep 700 down to 201 instead of 1 to 500.
  std::vector<double> many;
  for (int i = 700; i > 0; --i) many.push_back(i);
  const auto marks = tamo::markierungen(many);
  ASSERT_EQ(marks.size(), 500u);
  EXPECT_EQ(marks.front(), 1u);
  EXPECT_EQ(marks.back(), 500u);
  // Too large for 64 bits, so the value is capped at the maximum; a bare cast of such a double
  // would be undefined behaviour.
  EXPECT_EQ(tamo::markierungen({1e30}), (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}));
}

TEST(TamoClient, PutTranscriptOutcomes) {
  struct Case {
    Reply reply;
    std::optional<tamo::PutOutcome> outcome;  // none: the 409 fail itself
  };
  // The capital Ü needs more than ASCII lower-casing to match "übernommen".
  const std::string capital = "Transkript wurde BEREITS ÜBERNOMMEN";
  // A 404 means NotStarted here, while get() reports it as a failure. A 409 is sorted by its
  // words, read from statusMessage or message, with ü or ue accepted. In the last row the cut
  // leaves 195 x and "berei", so nothing is recognised.
  const Case cases[] = {
      {Reply::text(204, ""), tamo::PutOutcome::Accepted},
      {Reply::text(404, ""), tamo::PutOutcome::NotStarted},
      {Reply::ok(json{{"statusMessage", capital}}, 409), tamo::PutOutcome::AlreadyTaken},
      {Reply::ok(json{{"message", "bereits uebernommen"}}, 409), tamo::PutOutcome::AlreadyTaken},
      {Reply::ok(json{{"message", "Server erwartet kein Transkript"}}, 409), tamo::PutOutcome::NotExpected},
      {Reply::ok(json{{"message", "Nur für Aufnahmen"}}, 409), tamo::PutOutcome::NotExpected},
      {Reply::ok(json{{"message", "Meeting noch nicht gestartet"}}, 409), tamo::PutOutcome::NotStarted},
      {Reply::ok(json{{"message", "Konflikt"}}, 409), std::nullopt},
      // The words past the first 200 characters are not looked at.
      {Reply::ok(json{{"message", std::string(195, 'x') + "bereits übernommen"}}, 409), std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedApi api;
    api.expect("PUT", std::string("/api/notiz-meetings/") + kMid + "/transkript", c.reply);
    const auto r = tamo::put_transcript(api, kMid, json::object());
    if (c.outcome) {
      ASSERT_TRUE(r) << c.reply.body;
      EXPECT_EQ(*r, *c.outcome) << c.reply.body;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().word(), "tamo_409");
    }
  }
  // Statuses without an outcome of their own stay failures.
  ScriptedApi api;
  api.expect("PUT", std::string("/api/notiz-meetings/") + kMid + "/transkript", Reply::text(500, ""));
  EXPECT_EQ(tamo::put_transcript(api, kMid, json::object()).error().word(), "tamo_500");
}

TEST(TamoClient, TranscriptFetch) {
  ScriptedApi api;
  const std::string path = std::string("/api/notiz-meetings/") + kMid + "/transkript";
  // Not ready yet is a success with an empty optional, apart from a failed request. The second
  // answer has no bereit key and still counts as ready.
  api.expect("GET", path, Reply::ok(json{{"bereit", false}}));
  api.expect("GET", path, Reply::ok(json{{"segmente", {{{"start", 0}, {"end", 1}, {"speaker", "SPEAKER_00"}, {"text", "a"}}}}}));
  EXPECT_EQ(*tamo::transcript(api, kMid), std::nullopt);
  const auto t = tamo::transcript(api, kMid);
  // Two layers to check: t says the request succeeded, *t that a transcript was there.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->segmente.size(), 1u);
}
