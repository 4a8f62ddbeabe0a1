// Sync rounds over a temporary meetings folder with a scripted server and a fake
// recorder: the whole path to synced, the start's 409 and 422, consent, unclear
// creates, attach, held-back speakers, back-off, the capability cache and the feature
// switch, the merge with a concurrent echo note, ids that are no GUIDs, retention, and a
// table of one round of a started meeting (its detours, where a ready meeting goes, the
// transcript's ways, the dropped failed poll, the server's transcript fetched once).
#include <gtest/gtest.h>

#include "app/meeting/sync.hpp"
#include "round.hpp"

using namespace meetingtest;
using tamo_app_lib::zeit::iso;
using State = store::State;
namespace msync = tamo_app_lib::sync;

TEST_F(RoundTest, TheWholePathToSyncedThenPolledUntilFertig) {
  make(json{{"autoSend", true}});
  auto m = meeting(State::Ready);
  m.transcript = store::LocalTranscript::Final;
  m.tamo.dirty = {"titel", "teilnehmer", "markierungen"};
  m.marks = {3.4};
  put(m);
  final_transcript();
  engine->states[kLocal] = "done";
  expect_caps();
  api->expect("POST", kMeetings, Reply::ok(json{{"meetingId", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}}, 201));
  api->expect("POST", kOne + "/start", grant(), [](const std::optional<json>& b) {
    EXPECT_EQ(base::dump(*b), R"({"einwilligung":true,"mimeType":"audio/aac","quelle":"app","sprache":"de","transkript":"client"})");
  });
  // titel and teilnehmer went with the create.
  api->expect("PATCH", kOne, Reply::ok(json::object()),
              [](const std::optional<json>& b) { EXPECT_EQ(base::dump(*b), R"({"markierungen":[3]})"); });
  api->expect("PUT", kOne + "/transkript", Reply::text(204, ""), [](const std::optional<json>& b) {
    EXPECT_EQ(base::dump(*b), R"({"segmente":[{"end":1.0,"speaker":"SPEAKER_00","start":0.0,"text":"Hallo"}],"sprache":"de","version":1})");
  });
  api->expect("GET", kOne, Reply::ok(json{{"status", "verarbeitung"}, {"hatTranskript", false}}));
  EventLog events;
  EXPECT_EQ(svc->sync_round(), 1u);
  api->verify();

  auto after = get();
  EXPECT_EQ(after.state, State::Synced);
  EXPECT_EQ(after.tamo.meeting_id, kServer);
  EXPECT_TRUE(after.tamo.started);
  EXPECT_TRUE(after.tamo.audio_done);
  EXPECT_EQ(after.tamo.transcript, store::TamoTranscript::Accepted);
  EXPECT_TRUE(after.tamo.dirty.empty());
  EXPECT_EQ(after.tamo.status, "verarbeitung");
  EXPECT_EQ(after.tamo.polled_ms, T0);
  EXPECT_EQ(after.retention.synced_at, iso(T0));
  EXPECT_EQ(after.updated_at, iso(T0));
  EXPECT_EQ(after.rev, 0u);
  ASSERT_EQ(engine->attached.size(), 1u);
  EXPECT_EQ(engine->attached[0].recording, kLocal);
  EXPECT_EQ(engine->attached[0].meeting_id, kServer);
  EXPECT_EQ(engine->attached[0].worker_url, kWorker);
  EXPECT_EQ(engine->attached[0].token, kToken);
  ASSERT_EQ(events.of("meeting.changed").size(), 1u);
  EXPECT_EQ(events.of("meeting.changed")[0]["meeting"]["state"], "synced");
  EXPECT_EQ(events.of("meeting.caps").size(), 1u);

  // Not due before the poll interval; then polled until "fertig"; then silent.
  advance(59'999);
  EXPECT_EQ(svc->sync_round(), 0u);
  advance(1);
  api->expect("GET", kOne, Reply::ok(json{{"status", "fertig"}, {"hatTranskript", false}}));
  EXPECT_EQ(svc->sync_round(), 1u);
  EXPECT_EQ(get().tamo.status, "fertig");
  advance(3'600'000);
  api->clear_log();
  EXPECT_EQ(svc->sync_round(), 0u);
  EXPECT_EQ(api->count(), 0u);
}

TEST_F(RoundTest, AlreadyTakenTranscriptIsFetchedFromTheServer) {
  auto m = started(State::Syncing);
  m.tamo.audio_done = true;
  m.tamo.polled_ms = T0;  // a poll just happened
  m.transcript = store::LocalTranscript::Final;
  put(m);
  final_transcript();
  expect_caps();
  api->expect("PUT", kOne + "/transkript", Reply::ok(json{{"statusMessage", "Transkript bereits übernommen"}}, 409));
  api->expect("GET", kOne, Reply::ok(json{{"status", "fertig"}, {"hatTranskript", true}}));
  api->expect("GET", kOne + "/transkript",
              Reply::ok(json{{"segmente", {{{"start", 0}, {"end", 1}, {"speaker", "SPEAKER_01"}, {"text", "Hi"}}}}}));
  EXPECT_EQ(svc->sync_round(), 1u);
  const auto after = get();
  EXPECT_EQ(after.state, State::Synced);
  EXPECT_EQ(after.tamo.transcript, store::TamoTranscript::Server);
  const auto t = st().load_transcript(kLocal, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sprecher, (std::vector<std::string>{"SPEAKER_01"}));
}

TEST_F(RoundTest, StartAnswered409ThenContinued) {
  put(meeting(State::Processing));
  auto m = get();
  m.tamo.meeting_id = kServer;
  put(m);
  expect_caps();
  api->expect("POST", kOne + "/start", Reply::ok(json{{"message", "läuft"}}, 409));
  api->expect("POST", kOne + "/start", grant(),
              [](const std::optional<json>& b) { EXPECT_EQ(b->value("fortsetzen", false), true); });
  api->expect("GET", kOne, Reply::ok(json{{"status", "verarbeitung"}}));
  EXPECT_EQ(svc->sync_round(), 1u);
  EXPECT_TRUE(get().tamo.started);
  EXPECT_EQ(engine->attached.size(), 1u);
}

TEST_F(RoundTest, StartAnswered409Twice) {
  for (State state : {State::Processing, State::Recording}) {
    auto m = meeting(state);
    m.tamo.meeting_id = kServer;
    put(m);
    if (state == State::Processing) expect_caps();
    api->expect("POST", kOne + "/start", Reply::text(409, ""));
    api->expect("POST", kOne + "/start", Reply::text(409, ""));
    EXPECT_EQ(svc->sync_round(), 1u);
    const auto after = get();
    EXPECT_EQ(after.error, "tamo_409");
    if (state == State::Processing) {
      EXPECT_EQ(after.state, State::Error);
      EXPECT_EQ(after.state_before, State::Processing);
    } else {
      EXPECT_EQ(after.state, State::Recording);
      EXPECT_EQ(after.tamo.next_try_ms, T0 + 320'000);
      EXPECT_EQ(after.tamo.failures, 7u);
    }
  }
}

TEST_F(RoundTest, StartAnswered422) {
  auto m = meeting(State::Processing);
  m.tamo.meeting_id = kServer;
  put(m);
  expect_caps();
  api->expect("POST", kOne + "/start", Reply::text(422, ""));
  EXPECT_EQ(svc->sync_round(), 1u);
  EXPECT_EQ(get().state, State::NeedsConsent);
  EXPECT_EQ(get().state_before, State::Processing);
  EXPECT_EQ(svc->sync_round(), 0u);  // not due any more

  // A recording meeting cannot be moved aside: it backs off instead of sending the start
  // again with every state event of its capture.
  m.state = State::Recording;
  put(m);
  api->expect("POST", kOne + "/start", Reply::text(422, ""));
  EXPECT_EQ(svc->sync_round(), 1u);
  const auto after = get();
  EXPECT_EQ(after.state, State::Recording);
  EXPECT_EQ(after.error, "tamo_422");
  EXPECT_EQ(after.tamo.next_try_ms, T0 + 320'000);
  api->clear_log();
  for (int i = 0; i < 5; ++i) {
    svc->wake();
    advance(500);
    EXPECT_EQ(svc->sync_round(), 0u);
  }
  EXPECT_EQ(api->count(), 0u);
}

TEST_F(RoundTest, ConsentAtTwentyFourHours) {
  struct Case {
    std::uint64_t age;
    bool renewed;
    State state;
    bool starts;
  };
  const Case cases[] = {
      {86'400'000, false, State::Processing, true},
      {86'400'001, false, State::Processing, false},
      {86'400'001, true, State::Processing, true},
      {86'400'001, false, State::Recording, false},
  };
  bool caps_asked = false;
  for (const auto& c : cases) {
    auto m = meeting(c.state);
    m.tamo.meeting_id = kServer;
    m.consent = store::Consent{iso(clock.now_ms() - c.age), std::nullopt, c.renewed};
    put(m);
    if (!caps_asked) expect_caps();
    caps_asked = true;
    if (c.starts) {
      api->expect("POST", kOne + "/start", grant());
      if (c.state != State::Recording) api->expect("GET", kOne, Reply::ok(json{{"status", "x"}}));
    }
    svc->sync_round();
    api->verify();
    const auto after = get();
    EXPECT_EQ(after.tamo.started, c.starts) << c.age;
    if (!c.starts) {
      EXPECT_EQ(after.state, c.state == State::Recording ? State::Recording : State::NeedsConsent) << c.age;
    }
  }
  // A meeting without consent is never created.
  auto none = meeting(State::Processing);
  none.consent.reset();
  put(none);
  api->clear_log();
  EXPECT_EQ(svc->sync_round(), 0u);
  EXPECT_EQ(api->count(), 0u);
}

TEST_F(RoundTest, CreateTimeOutThenFindCreatedOrCreateAgain) {
  for (bool offline : {false, true}) {
    make();
    auto m = meeting(State::Recording);
    m.tamo = {};
    put(m);
    expect_caps(caps_json(true, offline));
    api->expect("POST", kMeetings, Reply::fail(BridgeError::Timeout));
    svc->sync_round();
    auto after = get();
    EXPECT_TRUE(after.tamo.create_unclear);
    EXPECT_EQ(after.tamo.next_try_ms, T0 + 5'000);
    advance(5'000);
    if (!offline) {
      api->expect("GET", kMeetings,
                  Reply::ok(json{{"items", {{{"titel", "Weekly"}, {"terminStart", "2024-03-05T13:00:00Z"},
                                             {"status", "bereit"}, {"id", kServer}}}}}));
    } else {
      api->expect("POST", kMeetings, Reply::ok(json{{"meetingId", kServer}}, 201),
                  [&](const std::optional<json>& b) { EXPECT_EQ(b->value("clientSchluessel", ""), kLocal); });
    }
    api->expect("POST", kOne + "/start", grant());
    svc->sync_round();
    api->verify();
    after = get();
    EXPECT_EQ(after.tamo.meeting_id, kServer) << offline;
    EXPECT_FALSE(after.tamo.create_unclear);
    EXPECT_TRUE(after.tamo.started);
    clock.set_now_ms(T0);
  }
}

TEST_F(RoundTest, FindCreatedWithoutAMatchCreates) {
  auto m = meeting(State::Recording);
  m.tamo.create_unclear = true;
  put(m);
  expect_caps();
  api->expect("GET", kMeetings, Reply::ok(json{{"items", json::array()}}));
  api->expect("POST", kMeetings, Reply::fail(BridgeError::Unauthorized));
  svc->sync_round();
  const auto after = get();
  EXPECT_FALSE(after.tamo.create_unclear);  // not a time-out: the server said no
  EXPECT_EQ(after.error, "unauthorized");
  EXPECT_EQ(after.state, State::Recording);
}

TEST_F(RoundTest, AttachRefused) {
  engine->attach_error = "invalid";
  auto m = meeting(State::Processing);
  m.tamo.meeting_id = kServer;
  put(m);
  expect_caps();
  api->expect("POST", kOne + "/start", grant());
  svc->sync_round();
  EXPECT_EQ(get().state, State::Error);
  EXPECT_EQ(get().error, "recording_missing");

  engine->attach_error = "storage";
  m.state = State::Ready;
  put(m);
  api->expect("POST", kOne + "/start", grant());
  svc->sync_round();
  EXPECT_EQ(get().error, "storage");

  // A recording meeting is tried again in the next round, without back-off.
  m.state = State::Recording;
  put(m);
  api->expect("POST", kOne + "/start", grant());
  EXPECT_EQ(svc->sync_round(), 0u);  // nothing changed
  api->expect("POST", kOne + "/start", grant());
  EXPECT_EQ(svc->sync_round(), 0u);
  EXPECT_EQ(get().state, State::Recording);
}

TEST_F(RoundTest, SpeakersWaitForSyncing) {
  auto m = started(State::Processing);
  m.tamo.dirty = {"sprecher", "unbekannt"};
  m.sprecher["SPEAKER_00"] = store::Sprecher{"user", "u1", "Anna"};
  put(m);
  expect_caps();
  api->expect("GET", kOne, Reply::ok(json{{"status", "verarbeitung"}}));
  svc->sync_round();
  EXPECT_EQ(get().tamo.dirty, (std::vector<std::string>{"sprecher"}));  // the unknown name is gone unsent

  m = get();
  m.state = State::Syncing;
  m.tamo.polled_ms = clock.now_ms();
  put(m);
  api->expect("PATCH", kOne, Reply::ok(json::object()), [](const std::optional<json>& b) {
    EXPECT_EQ(base::dump(*b), R"({"sprecher":{"SPEAKER_00":{"id":"u1","name":"Anna","type":"user"}}})");
  });
  svc->sync_round();
  EXPECT_TRUE(get().tamo.dirty.empty());
  EXPECT_EQ(get().tamo.transcript, store::TamoTranscript::Server);  // no local final transcript
}

TEST_F(RoundTest, TransientFailuresBackOffUpToTenMinutes) {
  auto m = meeting(State::Recording);
  put(m);
  expect_caps();
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 10; ++i) {
    api->expect("POST", kMeetings, Reply::text(503, ""));
    svc->sync_round();
    const auto after = get();
    waits.push_back(after.tamo.next_try_ms - clock.now_ms());
    clock.set_now_ms(after.tamo.next_try_ms);
    if (i == 0) {
      // Back-off is not over one millisecond early.
      clock.set_now_ms(after.tamo.next_try_ms - 1);
      EXPECT_EQ(svc->sync_round(), 0u);
      clock.set_now_ms(after.tamo.next_try_ms);
    }
    if (clock.now_ms() - T0 >= 600'000 && i < 9) expect_caps();  // the cache has aged
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{5'000, 10'000, 20'000, 40'000, 80'000, 160'000, 320'000, 600'000,
                                               600'000, 600'000}));
  EXPECT_EQ(get().error, std::nullopt);
  EXPECT_EQ(get().state, State::Recording);
}

TEST_F(RoundTest, NonTransientFailuresGoToError) {
  struct Case {
    Reply reply;
    std::string word;
  };
  const Case cases[] = {
      {Reply::text(401, ""), "unauthorized"},
      {Reply::text(403, ""), "forbidden"},
      {Reply::text(404, ""), "tamo_not_found"},
      {Reply::ok(json{{"meetingId", "nope"}}, 201), "tamo_unexpected"},
      {Reply::fail(BridgeError::TooLarge), "too_large"},
  };
  bool first = true;
  for (const auto& c : cases) {
    auto m = meeting(State::Processing);
    put(m);
    if (first) expect_caps();
    first = false;
    api->expect("POST", kMeetings, c.reply);
    svc->sync_round();
    EXPECT_EQ(get().state, State::Error) << c.word;
    EXPECT_EQ(get().error, c.word);
  }
}

TEST_F(RoundTest, CapabilitiesAreCachedFor600Seconds) {
  put(started(State::Recording));
  EventLog events;
  expect_caps();
  EXPECT_EQ(svc->sync_round(), 0u);
  advance(599'999);
  svc->wake();
  EXPECT_EQ(svc->sync_round(), 0u);
  EXPECT_EQ(api->count(), 1u);
  advance(1);
  expect_caps();
  svc->sync_round();
  EXPECT_EQ(api->count(), 2u);
  // The same answer again is no news.
  ASSERT_EQ(events.of("meeting.caps").size(), 1u);
  EXPECT_EQ(base::dump(events.of("meeting.caps")[0]),
            R"({"caps":{"clientTranskript":true,"intern":true,"known":true,"offline":false,"stereo":false},"enabled":true,"ev":"meeting.caps"})");
  // A failed request keeps the old capabilities and asks again next round.
  advance(600'000);
  api->expect("GET", "/api/app/faehigkeiten", Reply::fail(BridgeError::Timeout));
  svc->sync_round();
  expect_caps();
  svc->sync_round();
  EXPECT_EQ(api->count(), 4u);
}

TEST_F(RoundTest, SilentWhileDisabled) {
  make(std::nullopt, false);
  put(meeting(State::Processing));
  EXPECT_EQ(svc->sync_round(), 0u);
  EXPECT_EQ(api->count(), 0u);  // not even the capabilities
  advance(3'600'000);
  EXPECT_EQ(svc->sync_round(), 0u);
  EXPECT_EQ(api->count(), 0u);
}

TEST_F(RoundTest, AStaleNoFromTheServerIsAskedAgainBeforeTheGate) {
  put(started(State::Recording));
  expect_caps(caps_json(true, false, false));
  svc->sync_round();
  EXPECT_FALSE(svc->enabled());
  advance(599'999);
  EXPECT_EQ(svc->sync_round(), 0u);
  EXPECT_EQ(api->count(), 1u);
  // Stale: the server is asked first, and now says yes.
  advance(1);
  expect_caps(caps_json(true, false, true));
  svc->sync_round();
  EXPECT_TRUE(svc->enabled());
  EXPECT_EQ(api->count(), 2u);
  // set_internal forgets the capabilities' age: the next round asks again.
  advance(1);
  svc->set_internal(false, true);
  expect_caps(caps_json(true, false, false));
  svc->sync_round();
  EXPECT_EQ(api->count(), 3u);
}

TEST_F(RoundTest, StoredServerIdsThatAreNoGuidSendNothing) {
  auto m = meeting(State::Processing);
  m.tamo.meeting_id = "x/transkript";
  put(m);
  expect_caps();
  svc->sync_round();
  EXPECT_EQ(api->count(), 1u);  // only the capabilities
  EXPECT_EQ(get().state, State::Error);
  EXPECT_EQ(get().error, "invalid");
}

TEST_F(RoundTest, TheRecorderIsAddressedByTheLowerCaseLocalId) {
  auto m = meeting(State::Recording, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  m.tamo.meeting_id = kServer;
  put(m);
  expect_caps();
  api->expect("POST", kOne + "/start", grant());
  svc->sync_round();
  ASSERT_EQ(engine->attached.size(), 1u);
  EXPECT_EQ(engine->attached[0].recording, kLocal);
}

TEST_F(RoundTest, MergeKeepsAConcurrentEchoNote) {
  auto m = started(State::Recording);
  m.tamo.dirty = {"titel"};
  put(m);
  expect_caps();
  // While the patch is on its way, the echo note changes the record on disk.
  api->expect("PATCH", kOne, Reply::ok(json::object()), [&](const std::optional<json>&) {
    auto disk = get();
    disk.echo = "yes";
    disk.rev += 1;
    disk.tamo.dirty.push_back("termin");
    disk.titel = "Neu";
    ASSERT_TRUE(st().save(disk));
  });
  EXPECT_EQ(svc->sync_round(), 1u);
  const auto after = get();
  EXPECT_EQ(after.echo, "yes");
  EXPECT_EQ(after.rev, 1u);
  EXPECT_EQ(after.titel, "Neu");
  // The sent name is gone from the round's list, but the fresh record still held it:
  // with the revision moved, the fresh list's names come back with the one added.
  EXPECT_EQ(after.tamo.dirty, (std::vector<std::string>{"titel", "termin"}));
}

TEST_F(RoundTest, AStateChangedMeanwhileWins) {
  auto m = started(State::Ready);
  m.tamo.dirty = {"titel"};
  m.tamo.polled_ms = T0;
  put(m);
  expect_caps();
  api->expect("PATCH", kOne, Reply::ok(json::object()), [&](const std::optional<json>&) {
    auto disk = get();
    disk.state = State::Processing;
    disk.rev += 1;
    ASSERT_TRUE(st().save(disk));
  });
  EXPECT_EQ(svc->sync_round(), 1u);
  const auto after = get();
  EXPECT_EQ(after.state, State::Processing);  // not the round's awaiting_send
  EXPECT_TRUE(after.tamo.dirty.empty() || after.tamo.dirty == std::vector<std::string>{"titel"});
  EXPECT_EQ(after.updated_at, iso(T0));
}

TEST(SyncRules, SumsWithStoredTimesDoNotWrap) {
  store::Meeting m;
  m.state = State::Synced;
  m.consent = store::Consent{"x", std::nullopt, true};
  m.tamo.polled_ms = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_FALSE(msync::due(m, 1'000));
  EXPECT_EQ(msync::add_sat(std::numeric_limits<std::uint64_t>::max() - 1, 5), std::numeric_limits<std::uint64_t>::max());
  store::Meeting r = m;
  r.state = State::Recording;
  msync::failed(r, tamo_app_lib::tamo::Fail::status(500), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(r.tamo.next_try_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RoundTest, RetentionAtTheDayBoundary) {
  auto m = started(State::Synced);
  m.retention.days = 1;
  m.retention.synced_at = iso(T0);
  m.tamo.status = "fertig";
  put(m);
  auto other = m;
  other.local_id = "00000000-0000-4000-8000-000000000001";
  other.recording.reset();
  put(other);
  engine->states[kLocal] = "done";
  EXPECT_TRUE(msync::retention(st(), *engine, T0 + 86'399'999).empty());
  EXPECT_TRUE(engine->removed.empty());
  // The recorder keeps it: nothing changes, tried again at the next pass.
  engine->remove_forgets = false;
  EXPECT_TRUE(msync::retention(st(), *engine, T0 + 86'400'000).empty());
  EXPECT_EQ(engine->removed, (std::vector<std::string>{kLocal}));
  engine->remove_forgets = true;
  EXPECT_EQ(msync::retention(st(), *engine, T0 + 86'400'000), (std::vector<std::string>{kLocal}));
  EXPECT_EQ(get().retention.audio_deleted_at, iso(T0 + 86'400'000));
  EXPECT_TRUE(msync::retention(st(), *engine, T0 + 90'000'000).empty());
}

TEST_F(RoundTest, RetentionRunsAfterTheFirstRoundThenHourly) {
  auto m = started(State::Synced);
  m.retention.days = 1;
  m.retention.synced_at = iso(T0 - 2 * 86'400'000);
  m.tamo.status = "fertig";
  put(m);
  EventLog events;
  svc->sync_pass();  // no due meeting: no request, but the first retention pass
  EXPECT_EQ(api->count(), 0u);
  EXPECT_EQ(engine->removed.size(), 1u);
  EXPECT_EQ(events.of("meeting.changed").size(), 1u);
  m.retention.audio_deleted_at.reset();
  put(m);
  engine->states[kLocal] = "done";
  advance(3'600'000);
  svc->sync_pass();
  EXPECT_EQ(engine->removed.size(), 1u);
  advance(1);
  svc->sync_pass();
  EXPECT_EQ(engine->removed.size(), 2u);
}

// The model of the meeting API behind the scripted server: a recording meeting is
// created and started, then finished; its transcript was taken over on the server.
TEST_F(RoundTest, AMeetingAgainstTheModel) {
  make(json{{"autoSend", true}});
  MeetingModel model;
  model.worker_url = kWorker;
  model.put_reply = Reply::ok(json{{"statusMessage", "Das Transkript wurde bereits übernommen"}}, 409);
  api->serve([&](const Request& r) { return model.handle(r); });
  auto m = meeting(State::Recording);
  m.transcript = store::LocalTranscript::Final;
  put(m);
  final_transcript();

  svc->sync_round();
  auto after = get();
  ASSERT_TRUE(after.tamo.meeting_id);
  EXPECT_TRUE(after.tamo.started);
  ASSERT_EQ(engine->attached.size(), 1u);
  EXPECT_EQ(engine->attached[0].meeting_id, *after.tamo.meeting_id);
  EXPECT_EQ(engine->attached[0].token, *after.tamo.meeting_id + ".99999999999.sig");

  // The recording ends: the record moves to ready with its revision raised.
  after.state = State::Ready;
  after.rev += 1;
  put(after);
  engine->states[kLocal] = "done";
  {
    std::lock_guard lk(model.mu);
    model.meetings.begin()->second.has_transcript = true;
    model.meetings.begin()->second.status = "fertig";
  }
  svc->sync_round();
  after = get();
  EXPECT_EQ(after.state, State::Synced);
  EXPECT_TRUE(after.tamo.audio_done);
  EXPECT_EQ(after.tamo.transcript, store::TamoTranscript::Server);
  EXPECT_EQ(after.tamo.status, "fertig");
  EXPECT_TRUE(st().load_transcript(kLocal, true));
  // The server's id in the paths as {id}.
  std::vector<std::string> calls;
  for (const auto& r : api->log()) {
    std::string path = r.path;
    if (auto at = path.find(*after.tamo.meeting_id); at != std::string::npos) {
      path.replace(at, after.tamo.meeting_id->size(), "{id}");
    }
    calls.push_back(r.method + " " + path);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/app/faehigkeiten", "POST /api/notiz-meetings",
                                             "POST /api/notiz-meetings/{id}/start", "PUT /api/notiz-meetings/{id}/transkript",
                                             "GET /api/notiz-meetings/{id}", "GET /api/notiz-meetings/{id}/transkript"}));
  advance(3'600'000);
  api->clear_log();
  svc->sync_round();
  EXPECT_EQ(api->count(), 0u);
}

// One round of a started meeting, case by case: the detours (an invalid local
// transcript, the recorder's upload error), where a ready meeting goes, the transcript's
// ways (not expected, not started yet), the poll whose failure is dropped, and the
// server's transcript fetched only when there is none yet. Each case sets the meeting,
// the setting autoSend, the recorder's word for the recording and the transcript files,
// lists every request after the capabilities with its answer, and checks the record.
TEST_F(RoundTest, AStartedMeetingInOneRound) {
  struct Step {
    std::string method, path;
    Reply reply;
  };
  struct Case {
    const char* what;
    State state;
    std::function<void(store::Meeting&)> change;
    bool auto_send = false;
    std::optional<std::string> recorder;
    std::optional<std::string> local;        // transkript.json
    std::optional<std::string> from_server;  // transkript-tamo.json
    std::vector<Step> requests;
    std::function<void(const store::Meeting& before, const store::Meeting& after)> check;
    json caps = caps_json();
  };
  const std::string transcript =
      R"({"version":1,"sprache":"de","dauer":2,"sprecher":[],"segmente":[{"start":0,"end":1,"speaker":"SPEAKER_00","text":"Hallo"}]})";
  const auto final_local = [](store::Meeting& m) { m.transcript = store::LocalTranscript::Final; };
  const auto server_side = [](store::Meeting& m) { m.tamo.client_transcript = false; };
  const auto settled = [](store::Meeting& m) { m.tamo.transcript = store::TamoTranscript::Server; };
  const Step poll{"GET", kOne, Reply::ok(json{{"status", "verarbeitung"}, {"hatTranskript", false}})};
  const Step not_started{"PUT", kOne + "/transkript", Reply::text(404, "")};  // the server has not started it
  const auto detoured = [](State from, const char* word) {
    return [from, word](const store::Meeting&, const store::Meeting& m) {
      EXPECT_EQ(m.state, State::Error);
      EXPECT_EQ(m.state_before, from);
      EXPECT_EQ(m.error, word);
      EXPECT_EQ(m.tamo.polled_ms, 0u);  // the work on it ended there: no poll
    };
  };
  const Case cases[] = {
      // The local transcript, final by the record, cannot be sent.
      {"the final transcript's file is missing", State::Syncing, final_local, false, std::nullopt, std::nullopt,
       std::nullopt, {}, detoured(State::Syncing, "transcript_invalid")},
      {"the final transcript's file is no JSON", State::Syncing, final_local, false, std::nullopt, "{not json",
       std::nullopt, {}, detoured(State::Syncing, "transcript_invalid")},
      {"the final transcript is of another version", State::Syncing, final_local, false, std::nullopt,
       R"({"version":2,"sprache":"de","dauer":2,"sprecher":[],"segmente":[]})", std::nullopt, {},
       detoured(State::Syncing, "transcript_invalid")},
      // The recorder gave up uploading the audio.
      {"the recorder's upload failed", State::Processing, nullptr, false, "error", std::nullopt, std::nullopt, {},
       detoured(State::Processing, "upload")},
      {"the recorder's upload failed while syncing", State::Syncing, nullptr, false, "error", std::nullopt,
       std::nullopt, {}, detoured(State::Syncing, "upload")},

      // A ready meeting waits to be sent only when this client sends its transcript and
      // autoSend is off.
      {"ready, the client's transcript, autoSend off", State::Ready, nullptr, false, std::nullopt, std::nullopt,
       std::nullopt, {poll},
       [](const store::Meeting&, const store::Meeting& m) {
         EXPECT_EQ(m.state, State::AwaitingSend);
         EXPECT_EQ(m.tamo.transcript, store::TamoTranscript::None);
       }},
      {"ready, the client's transcript, autoSend on", State::Ready, nullptr, true, std::nullopt, std::nullopt,
       std::nullopt, {poll},
       [](const store::Meeting&, const store::Meeting& m) {
         EXPECT_EQ(m.state, State::Syncing);
         EXPECT_EQ(m.tamo.transcript, store::TamoTranscript::Server);  // no final one here: the server's
       }},
      {"ready, the server's transcript, autoSend off", State::Ready, server_side, false, std::nullopt, std::nullopt,
       std::nullopt, {poll},
       [](const store::Meeting&, const store::Meeting& m) {
         EXPECT_EQ(m.state, State::Syncing);
         EXPECT_EQ(m.tamo.transcript, store::TamoTranscript::NotExpected);
       }},

      // The server does the transcript: nothing to send, and synced once the audio is.
      {"started in the round, the server saying it does the transcript", State::Ready,
       [](store::Meeting& m) { m.tamo.started = false; }, false, std::nullopt, std::nullopt, std::nullopt,
       {{"POST", kOne + "/start", grant()}, poll},
       [](const store::Meeting&, const store::Meeting& m) {
         EXPECT_TRUE(m.tamo.started);
         EXPECT_FALSE(m.tamo.client_transcript);
         EXPECT_EQ(m.state, State::Syncing);
         EXPECT_EQ(m.tamo.transcript, store::TamoTranscript::NotExpected);
       },
       caps_json(false)},
      {"the server's transcript, the audio done", State::Syncing, server_side, false, "done", std::nullopt,
       std::nullopt, {poll},
       [](const store::Meeting&, const store::Meeting& m) {
         EXPECT_EQ(m.tamo.transcript, store::TamoTranscript::NotExpected);
         EXPECT_EQ(m.state, State::Synced);
         EXPECT_EQ(m.retention.synced_at, iso(T0));
       }},
      // The server has not started the meeting's processing yet: the transcript waits as
      // after a transient failure, and the round ends for the meeting.
      {"the transcript not taken yet", State::Syncing, final_local, false, "done", transcript, std::nullopt, {not_started},
       [](const store::Meeting&, const store::Meeting& m) {
         EXPECT_EQ(m.state, State::Syncing);
         EXPECT_EQ(m.tamo.transcript, store::TamoTranscript::None);
         EXPECT_EQ(m.tamo.next_try_ms, T0 + 5'000);
         EXPECT_EQ(m.tamo.failures, 1u);
         EXPECT_EQ(m.tamo.polled_ms, 0u);
         EXPECT_EQ(m.error, std::nullopt);
       }},
      {"the transcript not taken yet, the fourth time", State::Syncing,
       [&](store::Meeting& m) {
         final_local(m);
         m.tamo.failures = 3;
       },
       false, "done", transcript, std::nullopt, {not_started},
       [](const store::Meeting&, const store::Meeting& m) {
         EXPECT_EQ(m.tamo.next_try_ms, T0 + 40'000);
         EXPECT_EQ(m.tamo.failures, 4u);
       }},

      // A failed poll is dropped: no back-off, no error, the status as it was.
      {"the poll fails in the bridge", State::Processing, [](store::Meeting& m) { m.tamo.status = "aufnahme"; },
       false, std::nullopt, std::nullopt, std::nullopt, {{"GET", kOne, Reply::fail(BridgeError::Network)}},
       [](const store::Meeting& before, const store::Meeting& m) {
         auto expected = before;
         expected.tamo.polled_ms = T0;
         expected.updated_at = iso(T0);
         EXPECT_EQ(m, expected);
       }},
      {"the poll fails on the server", State::Processing, [](store::Meeting& m) { m.tamo.status = "aufnahme"; },
       false, std::nullopt, std::nullopt, std::nullopt, {{"GET", kOne, Reply::text(500, "")}},
       [](const store::Meeting& before, const store::Meeting& m) {
         auto expected = before;
         expected.tamo.polled_ms = T0;
         expected.updated_at = iso(T0);
         EXPECT_EQ(m, expected);
       }},

      // The server has a transcript: fetched once, when there is none here yet.
      {"the server's transcript is here already", State::Processing, settled, false, std::nullopt, std::nullopt,
       transcript, {{"GET", kOne, Reply::ok(json{{"status", "fertig"}, {"hatTranskript", true}})}},
       [](const store::Meeting&, const store::Meeting& m) { EXPECT_EQ(m.tamo.status, "fertig"); }},
      {"the server's transcript is not here yet", State::Processing, settled, false, std::nullopt, std::nullopt,
       std::nullopt,
       {{"GET", kOne, Reply::ok(json{{"status", "fertig"}, {"hatTranskript", true}})},
        {"GET", kOne + "/transkript", Reply::ok(json{{"segmente", json::array()}, {"sprache", "de"}, {"dauer", 1}})}},
       [](const store::Meeting&, const store::Meeting& m) { EXPECT_EQ(m.tamo.status, "fertig"); }},
      {"the server's transcript while the client's is awaited", State::Processing, nullptr, false, std::nullopt,
       std::nullopt, std::nullopt, {{"GET", kOne, Reply::ok(json{{"status", "fertig"}, {"hatTranskript", true}})}},
       [](const store::Meeting&, const store::Meeting& m) { EXPECT_EQ(m.tamo.transcript, store::TamoTranscript::None); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path / kLocal);
    make(json{{"autoSend", c.auto_send}});
    auto m = started(c.state);
    if (c.change) c.change(m);
    put(m);
    const auto before = get();
    if (c.recorder) engine->states[kLocal] = *c.recorder;
    if (c.local) {
      ASSERT_TRUE(base::write_atomic(dir.path / kLocal / "transkript.json", *c.local));
    }
    if (c.from_server) {
      ASSERT_TRUE(base::write_atomic(dir.path / kLocal / "transkript-tamo.json", *c.from_server));
    }
    expect_caps(c.caps);
    for (const auto& r : c.requests) api->expect(r.method, r.path, r.reply);
    EXPECT_EQ(svc->sync_round(), 1u);
    api->verify();
    c.check(before, get());
    // The server's transcript file: left as it was when there was one, else fetched
    // exactly when the server's was asked for.
    const auto server_file = base::read_file(dir.path / kLocal / "transkript-tamo.json");
    if (c.from_server) {
      EXPECT_EQ(server_file, c.from_server);
    } else {
      const bool fetched = std::any_of(c.requests.begin(), c.requests.end(),
                                       [](const Step& r) { return r.path.ends_with("/transkript") && r.method == "GET"; });
      EXPECT_EQ(server_file.has_value(), fetched);
    }
  }
}
