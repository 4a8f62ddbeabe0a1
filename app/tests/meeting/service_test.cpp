// The meeting service: its settings file, the internal flag's miss rule, the recorder
// listener with the echo note and its cache, the sync thread's wake, and detection.
#include <gtest/gtest.h>

#include "app/meeting/detect.hpp"
#include "round.hpp"

using namespace meetingtest;
using tamo_app_lib::zeit::iso;
using State = store::State;
namespace service = tamo_app_lib::service;
namespace detect = tamo_app_lib::detect;

TEST(MeetingSettings, File) {
  TempDir dir;
  const auto file = dir.path / "settings.json";
  const auto read = [&](const std::string& text) {
    EXPECT_TRUE(base::write_atomic(file, text));
    return service::read_settings(file);
  };
  const service::Settings defaults;
  EXPECT_EQ(service::read_settings(dir.path / "missing.json"), defaults);
  service::Settings off;
  off.detect = false;
  EXPECT_EQ(read(R"({"detect": false})"), off);
  service::Settings all;
  all.default_source = "room";
  all.retention_days = 365;
  all.auto_send = true;
  all.quality = "high";
  all.wifi_only = true;
  all.kalender_erinnerung = false;
  all.detect_muted = {"us.zoom.xos"};
  EXPECT_EQ(read(R"({"defaultSource":"room","retentionDays":365,"autoSend":true,"quality":"high","wifiOnly":true,
                     "kalenderErinnerung":false,"detectMuted":["us.zoom.xos","US.ZOOM.XOS"]})"),
            all);
  for (const char* text : {R"({"detect": false, "foo": 1})", R"({"retentionDays": 0})", R"({"retentionDays": 366})",
                           R"({"retentionDays": -1})", R"({"retentionDays": 7.5})", R"({"defaultSource": "apps"})",
                           R"({"quality": "medium"})", R"({"autoSend": "true"})", R"({"detectMuted": [".bad"]})",
                           R"({"detectMuted": "us.zoom.xos"})", "[]", "{not json"}) {
    EXPECT_EQ(read(text), defaults) << text;
  }
  json many = json::array();
  for (int i = 0; i < 51; ++i) many.push_back("app.n" + std::to_string(i));
  EXPECT_EQ(read(json{{"detectMuted", many}}.dump()), defaults);
  // 60 ids that fold to 50 distinct ones.
  json folded = json::array();
  for (int i = 0; i < 50; ++i) folded.push_back("app.n" + std::to_string(i));
  for (int i = 0; i < 10; ++i) folded.push_back("APP.N" + std::to_string(i));
  EXPECT_EQ(read(json{{"detectMuted", folded}}.dump()).detect_muted.size(), 50u);
}

class ServiceTest : public RoundTest {};

bool apptest_eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(ServiceTest, InternalFlagMissRule) {
  make(std::nullopt, false);
  EventLog events;
  const auto enabled = [&] {
    std::vector<bool> out;
    for (const auto& e : events.of("meeting.enabled")) out.push_back(e["enabled"].get<bool>());
    return out;
  };
  svc->set_internal(true, false);
  EXPECT_TRUE(svc->internal());
  svc->set_internal(false, false);  // the first miss is not taken
  EXPECT_TRUE(svc->internal());
  svc->set_internal(false, false);
  EXPECT_FALSE(svc->internal());
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(svc->wait_wake(std::chrono::milliseconds(0)));
  svc->set_internal(false, false);  // no change: nothing
  EXPECT_EQ(enabled().size(), 2u);
  EXPECT_FALSE(svc->wait_wake(std::chrono::milliseconds(0)));
  svc->set_internal(true, false);
  svc->set_internal(false, true);  // forced: at once
  EXPECT_FALSE(svc->internal());
  // "enabled" is the server's intern when it gave one.
  put(started(State::Recording));
  svc->set_internal(true, true);
  expect_caps(caps_json(true, false, false));
  svc->sync_round();
  events.clear();
  svc->set_internal(false, true);
  svc->set_internal(true, true);
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false}));
  EXPECT_EQ(svc->caps().second, 0u);  // the capabilities' age is forgotten
}

TEST_F(ServiceTest, RecorderEventsAndTheEchoNote) {
  auto m = started(State::Recording);
  put(m);
  EventLog events;
  const json entry = {{"id", kLocal}, {"state", "recording"}, {"route", {{"echoRisk", true}, {"kind", "speaker"}}}};
  svc->on_recorder_event(json{{"type", "state"}, {"recordings", {entry, {{"id", nullptr}, {"state", "done"}}}}});
  EXPECT_TRUE(svc->wait_wake(std::chrono::milliseconds(0)));
  auto after = get();
  EXPECT_EQ(after.echo, "yes");
  EXPECT_EQ(after.rev, 1u);
  EXPECT_EQ(after.updated_at, iso(T0));
  EXPECT_EQ(events.of("meeting.recorder").size(), 2u);
  EXPECT_EQ(events.of("meeting.recorder")[1]["id"], nullptr);
  EXPECT_EQ(events.of("meeting.changed").size(), 1u);

  // The same echo risk again: the record is not loaded again (a broken file shows it),
  // also after the internal flag changed (its change keeps the route cache).
  ASSERT_TRUE(base::write_atomic(dir.path / kLocal / "meeting.json", "broken"));
  svc->on_recorder_event(json{{"type", "state"}, {"recordings", {entry}}});
  svc->set_internal(false, true);
  svc->on_recorder_event(json{{"type", "state"}, {"recordings", {entry}}});
  EXPECT_EQ(*base::read_file(dir.path / kLocal / "meeting.json"), "broken");
  put(after);

  // A paused entry of a meeting that is not recording: the cache moves, nothing on disk.
  auto p = after;
  p.state = State::Processing;
  p.echo.reset();
  put(p);
  svc->on_recorder_event(json{{"type", "state"},
                              {"recordings", {{{"id", kLocal}, {"state", "paused"}, {"route", {{"echoRisk", false}}}}}}});
  EXPECT_EQ(get(), p);

  // Entries that are not active or have no route are passed over.
  for (const json& e : {json{{"id", kLocal}, {"state", "done"}, {"route", {{"echoRisk", true}}}},
                        json{{"id", kLocal}, {"state", "recording"}, {"route", nullptr}}}) {
    svc->on_recorder_event(json{{"type", "state"}, {"recordings", {e}}});
  }
  EXPECT_EQ(get(), p);

  // Level events are passed on; other types do nothing and wake nobody.
  (void)svc->wait_wake(std::chrono::milliseconds(0));
  svc->on_recorder_event(json{{"type", "level"}, {"id", kLocal}, {"level", 0.5}, {"seconds", 3.2}});
  svc->on_recorder_event(json{{"type", "net"}});
  svc->on_recorder_event(json{{"type", 5}});
  EXPECT_FALSE(svc->wait_wake(std::chrono::milliseconds(0)));
  ASSERT_EQ(events.of("meeting.live").size(), 1u);
  EXPECT_EQ(base::dump(events.of("meeting.live")[0]),
            R"({"ev":"meeting.live","id":"0f8fad5b-d9cb-469f-a165-70867728950e","level":0.5,"levelSystem":null,"seconds":3.2})");
}

TEST_F(ServiceTest, TheSyncThreadRunsARoundWhenWoken) {
  put(started(State::Recording));
  // The set-up's flag change left a wake behind; taken here, the round is this wake's.
  // The round's request is scripted before the thread can make it.
  EXPECT_TRUE(svc->wait_wake(std::chrono::milliseconds(0)));
  expect_caps();
  svc->start_sync_thread();
  svc->wake();
  EXPECT_TRUE(apptest_eventually([&] { return api->count() == 1; }));
  svc->stop();
}

TEST(MeetingDetect, EventJson) {
  namespace rd = recorder_core::detect;
  EXPECT_EQ(base::dump(detect::event_json(rd::Started{true, 1'709'644'029'500, "Google Chrome", "com.google.Chrome"})),
            R"({"app":"Google Chrome","bundleId":"com.google.Chrome","ev":"meeting.detected","kind":"browser","since":"2024-03-05T13:07:09.500Z"})");
  EXPECT_EQ(base::dump(detect::event_json(rd::Started{false, 0, "Zoom", "us.zoom.xos"}))
                .find(R"("kind":"meeting")") != std::string::npos,
            true);
  EXPECT_EQ(base::dump(detect::event_json(rd::Ended{0, "us.zoom.xos"})),
            R"({"at":"1970-01-01T00:00:00.000Z","bundleId":"us.zoom.xos","ev":"meeting.detect_ended"})");
}

TEST_F(ServiceTest, DetectionStartEndAndReset) {
  EventLog events;
  detect::Watch watch;
  engine->mics = {"us.zoom.xos"};
  std::uint64_t now = T0;
  for (int s = 0; s <= 12; ++s, now += 1000) detect::step(watch, *svc, now);
  ASSERT_EQ(events.of("meeting.detected").size(), 1u);
  EXPECT_EQ(events.of("meeting.detected")[0]["since"], iso(T0));
  // Switching the feature off ends the detection once, then silence.
  svc->set_internal(false, true);
  const int calls = engine->mic_calls;
  detect::step(watch, *svc, now);
  ASSERT_EQ(events.of("meeting.detect_ended").size(), 1u);
  EXPECT_EQ(events.of("meeting.detect_ended")[0]["at"], iso(now));
  for (int s = 0; s < 3; ++s) EXPECT_TRUE(detect::step(watch, *svc, now += 1000).empty());
  EXPECT_EQ(engine->mic_calls, calls);
  // On again: a fresh detector; the application leaves and ends after 15 s unseen.
  svc->set_internal(true, true);
  for (int s = 0; s <= 12; ++s) detect::step(watch, *svc, now += 1000);
  EXPECT_EQ(events.of("meeting.detected").size(), 2u);
  engine->mics.clear();
  for (int s = 0; s < 16; ++s) detect::step(watch, *svc, now += 1000);
  EXPECT_EQ(events.of("meeting.detect_ended").size(), 2u);
}

// Ends the service while a helper keeps the manual clock moving, so a detection
// thread asleep on it wakes and sees the stop.
void end_service(std::unique_ptr<service::Service>& svc, base::ManualClock& clock) {
  svc->stop();
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done.load()) {
      clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  svc.reset();
  done.store(true);
  ticker.join();
}

TEST_F(ServiceTest, TheDetectionThreadSleepsOnTheClock) {
  for (bool on : {false, true}) {
    make(json{{"detect", on}});
    EventLog events;
    engine->mics = {"us.zoom.xos"};
    auto* e = engine;
    svc->start_detect_thread();
    const auto calls = [e] {
      std::lock_guard lk(e->mu);
      return e->mic_calls;
    };
    for (int s = 0; s < 13; ++s) {
      while (clock.sleepers() == 0) std::this_thread::yield();
      clock.advance(std::chrono::seconds(1));
      // Each second asks once while detection is on; off, give the thread a moment.
      if (on) ASSERT_TRUE(apptest_eventually([&] { return calls() == s + 1; }));
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The last second's ask comes before its event: the second is done once the thread,
    // having asked, sleeps again.
    if (on) {
      ASSERT_TRUE(apptest_eventually([&] { return clock.sleepers() == 1; }));
    }
    EXPECT_EQ(calls(), on ? 13 : 0);
    EXPECT_EQ(events.of("meeting.detected").size(), on ? 1u : 0u);
    end_service(svc, clock);
  }
}
