/*
 * Checks the emitter, which hands JSON events to one installed sink, and pins the exact text of
 * the events that the helper functions build. The emitter test depends on the order of its steps,
 * since an emit before the first set_emitter call and one after it give different results. The
 * counter test reads process-wide atomics and expects them still untouched. The event tests
 * compare dumped text, so a renamed key or a changed rounding shows as a failure.
 */
#include "recorder_core/macos.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace macos = recorder_core::macos;
using base::json;

// The sink slot is process-wide and set once, so its whole life is one test.
TEST(MacosEmitter, LostBeforeInstallFirstSinkWins) {
  macos::emit(json{{"type", "net"}, {"online", true}, {"wifi", true}});

  // The mutex guards first, because the sink later runs on four threads at once; second needs no
  // lock, as its sink is expected not to run.
  std::mutex mu;
  std::vector<json> first, second;
  macos::set_emitter([&](const json& e) {
    std::lock_guard<std::mutex> lock(mu);
    first.push_back(e);
  });
  macos::set_emitter([&](const json& e) { second.push_back(e); });

  macos::emit(macos::storage_event("m"));
  ASSERT_EQ(first.size(), 1u);  // the event raised before the sink is gone
  EXPECT_EQ(first[0], macos::storage_event("m"));
  EXPECT_TRUE(second.empty());

  // Safe from several threads at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) macos::emit(macos::net_event(true, false));
    });
  for (auto& t : threads) t.join();
  // One storage event plus 4 * 250 net events gives 1001, so a lost or doubled event changes the
  // count.
  EXPECT_EQ(first.size(), 1001u);

  // A sink that throws does not take the emitting thread down.
  macos::set_emitter([&](const json&) { throw 1; });  // discarded: a sink is installed
  EXPECT_NO_THROW(macos::emit(macos::ok()));
}

TEST(MacosValues, SharedCountersStartAtZero) {
  EXPECT_EQ(macos::GEN.load(), 0u);
  // fetch_add returns the old value, so adding 1 gives the new one: 0 + 1 = 1. This also leaves
  // GEN at 1 for the rest of the process.
  EXPECT_EQ(macos::GEN.fetch_add(1) + 1, 1u);
  EXPECT_EQ(macos::SYS_SILENT_MS.load(), 0u);
  EXPECT_EQ(macos::SYS_LAST_BUFFER_MS.load(), 0u);
  EXPECT_EQ(base::dump(macos::ok()), R"({"ok":true})");
}

TEST(MacosEvents, ShapesWithSortedKeys) {
  struct Case {
    json event;
    const char* text;
  };
  // Monitor levels come out with two decimals: 0.125 as 0.13 and 0.994 as 0.99. An absent system
  // level leaves its two keys out, while an absent monitor input is written as null.
  const Case cases[] = {
      {macos::level_event("m", 0.5, 3.25, std::nullopt),
       R"({"level":0.5,"liveSeconds":3.25,"meetingId":"m","type":"level"})"},
      {macos::level_event("m", 0.5, 1.0, macos::SystemLevel{0.25, true}),
       R"({"level":0.5,"levelSystem":0.25,"liveSeconds":1.0,"meetingId":"m","systemAudio":"active","type":"level"})"},
      {macos::level_event("m", 0.0, 0.0, macos::SystemLevel{0.0, false}),
       R"({"level":0.0,"levelSystem":0.0,"liveSeconds":0.0,"meetingId":"m","systemAudio":"silent","type":"level"})"},
      {macos::chunk_event("m", 1, 7), R"({"index":7,"meetingId":"m","segment":1,"type":"chunk"})"},
      {macos::storage_event("m"), R"({"meetingId":"m","type":"storage"})"},
      {macos::note_event("m", "output_changed", json{{"kind", "speaker"}}, "apps"),
       R"({"meetingId":"m","note":"output_changed","route":{"kind":"speaker"},"sourceMode":"apps","type":"note"})"},
      {macos::rate_note_event("m"), R"({"meetingId":"m","note":"system_audio_rate","type":"note"})"},
      {macos::rebuild_event("m"), R"({"meetingId":"m","reason":"device","type":"rebuild"})"},
      {macos::interrupted_event("m", "sleep"), R"({"meetingId":"m","reason":"sleep","type":"interrupted"})"},
      {macos::monitor_level_event(true, std::nullopt, std::nullopt, 0.125),
       R"({"inputFallback":true,"inputId":null,"inputName":null,"level":0.13,"type":"monitor"})"},
      {macos::monitor_level_event(false, "usb-1", "USB Mic", 0.994),
       R"({"inputFallback":false,"inputId":"usb-1","inputName":"USB Mic","level":0.99,"type":"monitor"})"},
      {macos::monitor_ended_event("timeout"), R"({"ended":true,"reason":"timeout","type":"monitor"})"},
      {macos::upload_event("m", 0, 3, 201),
       R"({"index":3,"meetingId":"m","segment":0,"status":201,"type":"upload"})"},
      {macos::net_event(false, true), R"({"online":false,"type":"net","wifi":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dump(c.event), c.text);
}

TEST(MacosEvents, LargestNumbersKeepTheirValue) {
  // 4294967295 is the largest 32-bit unsigned value and would turn negative if it passed through a
  // signed 32-bit integer.
  auto e = macos::chunk_event("m", 4294967295u, 4294967295u);
  EXPECT_EQ(e["segment"].get<uint64_t>(), 4294967295u);
  auto u = macos::upload_event("m", 0, 0, 999);
  EXPECT_EQ(u["status"].get<int>(), 999);
}
