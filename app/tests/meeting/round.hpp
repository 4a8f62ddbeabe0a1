// A meeting service over a temporary meetings folder, a scripted server, a fake
// recorder and a manual clock, for the tests of rounds, retention and the service.
#pragma once

#include <gtest/gtest.h>

#include "app/meeting/service.hpp"
#include "app/meeting/zeit.hpp"
#include "base/fs.hpp"
#include "fakes.hpp"

namespace meetingtest {

namespace store = tamo_app_lib::store;

// 2024-03-05T13:00:00.000Z
inline constexpr std::uint64_t T0 = 1'709'643'600'000;
inline constexpr const char* kLocal = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kServer = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kMeetings = "/api/notiz-meetings";
inline const std::string kOne = kMeetings + "/" + kServer;
inline const std::string kWorker = "https://upload.example";
inline const std::string kToken = std::string(kServer) + ".1709650000000.c2ln";

inline json caps_json(bool client_transkript = true, bool offline = false, std::optional<bool> intern = true) {
  json c = {{"meeting", {{"clientTranskript", client_transkript}, {"offline", offline}}}};
  if (intern) c["intern"] = *intern;
  return c;
}
inline Reply grant() { return Reply::ok(json{{"uploadToken", kToken}, {"workerUrl", kWorker}}); }

// A meeting with a consent an hour old, its recording named by its local id.
inline store::Meeting a_meeting(store::State state, std::string id = kLocal) {
  store::Meeting m;
  m.local_id = id;
  m.titel = "Weekly";
  m.termin_start = "2024-03-05T13:00:00.000Z";
  m.sprache = "de";
  m.state = state;
  m.retention.days = 7;
  m.recording = id;
  m.consent = store::Consent{tamo_app_lib::zeit::iso(T0 - 3'600'000), std::nullopt, false};
  m.created_at = m.updated_at = "2024-03-05T12:00:00.000Z";
  return m;
}

class RoundTest : public ::testing::Test {
 protected:
  TempDir dir;
  base::ManualClock clock{T0};
  ScriptedApi* api = nullptr;
  FakeEngine* engine = nullptr;
  std::unique_ptr<tamo_app_lib::service::Service> svc;

  void SetUp() override { make(); }
  void TearDown() override {
    if (svc) svc->stop();
  }

  // A new service (reading the folder's settings), reported internal.
  void make(std::optional<json> settings = std::nullopt, bool internal = true) {
    if (settings) {
      ASSERT_TRUE(base::write_atomic(dir.path / "settings.json", settings->dump()));
    }
    auto a = std::make_unique<ScriptedApi>();
    auto e = std::make_unique<FakeEngine>();
    api = a.get();
    engine = e.get();
    svc = std::make_unique<tamo_app_lib::service::Service>(dir.path, std::move(a), std::move(e), clock);
    if (internal) svc->set_internal(true, true);
  }

  const store::Store& st() { return svc->store(); }

  // A meeting with a fresh consent, its recording named by its local id.
  static store::Meeting meeting(store::State state, std::string id = kLocal) { return a_meeting(state, std::move(id)); }
  static store::Meeting started(store::State state) {
    auto m = meeting(state);
    m.tamo.meeting_id = kServer;
    m.tamo.started = true;
    m.tamo.client_transcript = true;
    return m;
  }
  void put(const store::Meeting& m) { ASSERT_TRUE(st().save(m)); }
  store::Meeting get(const std::string& id = kLocal) {
    auto m = st().load(id);
    EXPECT_TRUE(m);
    return m.value_or(store::Meeting{});
  }
  void final_transcript(const std::string& id = kLocal) {
    ASSERT_TRUE(base::write_atomic(
        dir.path / id / "transkript.json",
        R"({"version":1,"sprache":"de","dauer":2,"sprecher":[],"segmente":[{"start":0,"end":1,"speaker":"SPEAKER_00","text":" Hallo "}]})"));
  }
  void advance(std::uint64_t ms) { clock.set_now_ms(clock.now_ms() + ms); }
  // The capability request of a round that needs it.
  void expect_caps(json caps = caps_json()) { api->expect("GET", "/api/app/faehigkeiten", Reply::ok(caps)); }
};

}  // namespace meetingtest
