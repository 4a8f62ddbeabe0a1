// The engine-event handler as one table of events against a recording the engine does
// not hold, and the restart after a rebuild on the real engine: success, five failed
// tries, a stop between tries.
#include "recorder_support.hpp"

#include "recorder_core/adts.hpp"

namespace rectest {
namespace {

using recorder_core::manifest::chunk_file_name;

// `frames` ADTS frames of 100 payload bytes each.
std::string adts_file(std::uint32_t rate, std::uint8_t channels, int frames) {
  std::string out;
  for (int i = 0; i < frames; ++i) {
    auto h = recorder_core::adts::header(rate, channels, 100);
    out.append(reinterpret_cast<const char*>(h->data()), h->size());
    out.append(100, '\x21');
  }
  return out;
}

class EventsTest : public RecorderTest {
 protected:
  // A voice, mono recording known to the plugin, in `state`, with `chunks` chunks.
  void put(const std::string& id, State state, std::size_t chunks = 0) {
    // Puts the recording in three places: the folder with its saved manifest, the map, and an
    // upload entry, so that uploads.at(id) does not throw in the checks.
    with_inner([&](tamo_recorder::Inner& in) {
      Manifest m = Manifest::create(id, recorder_core::source::Quality::Voice, false, false, tamo_recorder::now_ms());
      for (std::size_t i = 0; i < chunks; ++i) ASSERT_TRUE(m.add_chunk(0, uint32_t(i), 200, 1, 1.0));
      m.state = state;
      fs::create_directories(dir(id));
      ASSERT_TRUE(tamo_recorder::save(root(), m));
      in.manifests.insert_or_assign(id, m);
      in.uploads[id];
    });
  }
  void send(const base::json& ev) { tamo_recorder::on_engine_event(app(), ev); }
  void write(const std::string& id, std::uint32_t seg, std::uint32_t idx, const std::string& bytes) {
    ASSERT_TRUE(base::write_atomic(dir(id) / chunk_file_name(seg, idx), bytes));
  }
};

TEST_F(EventsTest, EachEventChangesWhatItShould) {
  // The two ids are one GUID in two spellings; the folder and the map key use the lower-case one.
  const std::string id = "abcdef01-0000-4000-8000-000000000001";
  const std::string upper = "ABCDEF01-0000-4000-8000-000000000001";
  const std::string voice = adts_file(16000, 1, 10);
  using Inner = tamo_recorder::Inner;
  // arrange runs first and may send events itself; dirty is what the tested event alone must leave
  // in the flag, since the loop clears it after arrange.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    base::json event;
    std::function<void(Inner&)> check;
    bool dirty;
  } cases[] = {
      {"net offline", [] {}, {{"type", "net"}, {"online", false}},
       [](Inner& in) {
         EXPECT_FALSE(in.online);
         EXPECT_TRUE(in.wifi);
       },
       false},
      {"net with values that are not booleans", [] {}, {{"type", "net"}, {"online", 0}, {"wifi", "no"}},
       [](Inner& in) {
         // 0 and "no" are not read as false: both fields keep their values.
         EXPECT_TRUE(in.online);
         EXPECT_TRUE(in.wifi);
       },
       false},
      {"note without a word clears source mode and route",
       [&] {
         with_inner([](Inner& in) {
           in.source_mode = "all";
           in.route = base::json{{"kind", "speaker"}};
         });
       },
       {{"type", "note"}},
       [](Inner& in) {
         // The missing word is stored as an empty one, so a notice exists, and the old mode and
         // route do not outlast it.
         EXPECT_EQ(in.notice_kind, "");
         EXPECT_FALSE(in.source_mode);
         EXPECT_FALSE(in.route);
         // Exact equality needs a clock that stands still between the event and this check.
         EXPECT_EQ(in.notice_at, tamo_recorder::now_ms());
       },
       true},
      {"level with a string level",
       [&] { with_inner([](Inner& in) { in.system_audio_state = "active"; }); },
       {{"type", "level"}, {"level", "0.3"}, {"liveSeconds", 2.5}, {"levelSystem", 0.25}, {"systemAudio", "loud"}},
       [](Inner& in) {
         // The string is not converted, and it does not spoil the event: the two numbers beside it
         // are still taken.
         EXPECT_EQ(in.level, 0.0);
         EXPECT_EQ(in.live_seconds, 2.5);
         EXPECT_EQ(in.level_system, 0.25);
         // An unknown word replaces "active" with nothing; it does not leave the old state.
         EXPECT_FALSE(in.system_audio_state);
       },
       true},
      {"chunk whose rate does not fit is refused, and so is the next",
       [&] {
         put(id, State::Recording);
         // Index 0 holds a 48,000 Hz file, which this voice recording does not accept. Index 1
         // gets a fitting file, so it can only be missing at the end because index 0 was refused
         // before it.
         write(id, 0, 0, adts_file(48000, 1, 10));
         with_inner([](Inner& in) { in.live_seconds = 4; });
         send({{"type", "chunk"}, {"meetingId", id}, {"segment", 0}, {"index", 0}});
         write(id, 0, 1, voice);
       },
       {{"type", "chunk"}, {"meetingId", id}, {"segment", 0}, {"index", 1}},
       [&](Inner& in) {
         EXPECT_TRUE(in.manifests.at(id).sections[0].chunks.empty());
         // Set to 4 before the refused chunk, so a refusal zeroes it too.
         EXPECT_EQ(in.live_seconds, 0.0);
       },
       true},
      {"chunk with an upper-case id reads the lower-case folder",
       [&] {
         put(id, State::Recording);
         write(id, 0, 0, voice);
       },
       {{"type", "chunk"}, {"meetingId", upper}, {"segment", 0}, {"index", 0}},
       [&](Inner& in) {
         const auto& c = in.manifests.at(id).sections[0].chunks;
         ASSERT_EQ(c.size(), 1u);
         EXPECT_EQ(c[0].bytes, voice.size());
         // 10 frames of 1024 samples each at 16,000 Hz: 10,240 / 16,000 = 0.64 s.
         EXPECT_DOUBLE_EQ(c[0].seconds, 10 * 1024.0 / 16000);
         // Reads the manifest back from disk: the chunk must be saved, not only held in memory.
         EXPECT_EQ(recorder_core::manifest::parse(*base::read_file(dir(id) / "manifest.json"))->sections[0].chunks.size(), 1u);
       },
       true},
      {"chunk reported twice with the same size changes nothing",
       [&] {
         put(id, State::Recording);
         write(id, 0, 0, voice);
         // The first report is part of the arrangement. The loop then clears dirty, so the true
         // expected below comes from the repeat, which adds no chunk.
         send({{"type", "chunk"}, {"meetingId", id}, {"segment", 0}, {"index", 0}});
       },
       {{"type", "chunk"}, {"meetingId", id}, {"segment", 0}, {"index", 0}},
       [&](Inner& in) { EXPECT_EQ(in.manifests.at(id).sections[0].chunks.size(), 1u); },
       true},
      {"chunk whose file is missing changes nothing", [&] { put(id, State::Recording); },
       {{"type", "chunk"}, {"meetingId", id}, {"segment", 0}, {"index", 0}},
       [&](Inner& in) { EXPECT_TRUE(in.manifests.at(id).sections[0].chunks.empty()); }, false},
      {"chunk for an unknown recording still zeroes the live seconds",
       [&] {
         // The folder and file exist but no manifest does; the file's presence is what sets this
         // apart from the case before, where nothing is marked dirty.
         fs::create_directories(dir(id));
         write(id, 0, 0, voice);
         with_inner([](Inner& in) { in.live_seconds = 3; });
       },
       {{"type", "chunk"}, {"meetingId", id}, {"segment", 0}, {"index", 0}},
       [&](Inner& in) {
         EXPECT_FALSE(in.manifests.contains(id));
         EXPECT_EQ(in.live_seconds, 0.0);
       },
       true},
      {"rebuild of a stopped recording: no new section, live id cleared, notice",
       [&] {
         put(id, State::Stopped);
         with_inner([&](Inner& in) { in.live_id = id; });
       },
       {{"type", "rebuild"}, {"meetingId", id}},
       [&](Inner& in) {
         EXPECT_EQ(in.manifests.at(id).state, State::Stopped);
         // Still the one section from create; a recording that was not stopped gets a second, as
         // ARebuildStartsTheNewSection shows.
         EXPECT_EQ(in.manifests.at(id).sections.size(), 1u);
         EXPECT_FALSE(in.live_id);
         EXPECT_EQ(in.notice_kind, "device_changed");
       },
       true},
      {"interrupted for an unknown recording clears the matching live id and levels",
       [&] {
         with_inner([&](Inner& in) {
           in.live_id = id;
           in.level = 0.5;
           in.level_system = 0.4;
           in.system_audio_state = "active";
         });
       },
       {{"type", "interrupted"}, {"meetingId", id}, {"reason", "sleep"}},
       [](Inner& in) {
         EXPECT_FALSE(in.live_id);
         EXPECT_EQ(in.level, 0.0);
         EXPECT_EQ(in.level_system, 0.0);
         EXPECT_FALSE(in.system_audio_state);
       },
       true},
      {"interrupted adopts the chunk files and interrupts",
       [&] {
         put(id, State::Recording);
         // The file lies in the folder without a chunk event, so the manifest does not know it
         // until the interruption.
         write(id, 0, 0, voice);
       },
       {{"type", "interrupted"}, {"meetingId", id}, {"reason", "quit"}},
       [&](Inner& in) {
         const auto& m = in.manifests.at(id);
         EXPECT_EQ(m.state, State::Interrupted);
         EXPECT_EQ(m.sections[0].chunks.size(), 1u);
       },
       true},
      {"storage stops with the error", [&] { put(id, State::Paused); }, {{"type", "storage"}, {"meetingId", id}},
       [&](Inner& in) {
         EXPECT_EQ(in.manifests.at(id).state, State::Stopped);
         EXPECT_EQ(in.manifests.at(id).error, "storage");
       },
       true},
      {"upload 404 fails the upload", [&] { put(id, State::Stopped, 1); },
       {{"type", "upload"}, {"meetingId", id}, {"segment", 0}, {"index", 0}, {"status", 404}},
       [&](Inner& in) { EXPECT_EQ(in.manifests.at(id).error, "upload"); }, true},
      {"upload with a status string counts as status 0: a retry", [&] { put(id, State::Stopped, 1); },
       {{"type", "upload"}, {"meetingId", id}, {"segment", 0}, {"index", 0}, {"status", "404"}},
       [&](Inner& in) {
         // A numeric 404 sets the error "upload", as in the case before; the string must not, and
         // counts one failure instead.
         EXPECT_FALSE(in.manifests.at(id).error);
         EXPECT_EQ(in.uploads.at(id).failures, 1u);
       },
       true},
      {"upload with a negative segment is dropped", [&] { put(id, State::Stopped, 1); },
       {{"type", "upload"}, {"meetingId", id}, {"segment", -1}, {"index", 0}, {"status", 200}},
       [&](Inner& in) {
         // A -1 turned into an unsigned segment would be a huge number; the event has to be
         // dropped before it counts as a failure or marks chunk 0 uploaded.
         EXPECT_EQ(in.uploads.at(id).failures, 0u);
         EXPECT_FALSE(in.manifests.at(id).sections[0].chunks[0].uploaded);
       },
       false},
      {"unknown type", [] {}, {{"type", "Chunk"}, {"meetingId", id}}, [](Inner&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    with_inner([](Inner& in) {
      in.manifests.clear();
      in.uploads.clear();
      in.live_id.reset();
      in.online = in.wifi = true;
      in.dirty = false;
    });
    std::error_code ec;
    // Cases share one id, so chunk files and manifests left by one would be found by the next.
    fs::remove_all(dir(id), ec);
    c.arrange();
    with_inner([](Inner& in) { in.dirty = false; });
    send(c.event);
    with_inner([&](Inner& in) {
      c.check(in);
      EXPECT_EQ(in.dirty, c.dirty);
    });
  }
}

TEST_F(EventsTest, MonitorEventsReachThePageWithoutTheirType) {
  send({{"type", "monitor"}, {"level", 0.5}});
  send({{"type", "monitor"}, {"ended", true}, {"reason", "timeout"}});
  // Waits for both, then compares whole objects, so a leftover "type" would fail the test.
  ASSERT_TRUE(await_true([&] { return emitted->of("tamo-recorder://monitor").size() == 2; }));
  const auto m = emitted->of("tamo-recorder://monitor");
  EXPECT_EQ(m[0], base::json({{"level", 0.5}}));
  EXPECT_EQ(m[1], base::json({{"ended", true}, {"reason", "timeout"}}));
}

class RestartTest : public EventsTest {
 protected:
  // The restart thread's name: its sleeps are counted by it, and it has ended when no thread
  // carries it.
  static constexpr const char* kRetry = "tamo-rec-retry";
  // The capture was halted for a rebuild: the engine holds nothing any more.
  void rebuild(const std::string& id) {
    (void)macos::engine("discard", base::json::object());
    send({{"type", "rebuild"}, {"meetingId", id}});
  }
  // Moves the clock to the next try and waits until it has been made.
  void next_try(std::chrono::milliseconds wait, uint64_t& seen) {
    // seen is the count of sleeps so far. A failed try shows as one more sleep; the last one, or
    // one that succeeds, shows as the thread's end, so waiting for the count alone would run into
    // the 10 s limit.
    clock->advance(wait);
    ASSERT_TRUE(await_true([&] { return clock->sleeps_of(kRetry) > seen || finished(); }, 10s));
    seen = clock->sleeps_of(kRetry);
  }
  bool finished() { return threads_named(kRetry) == 0; }
  // Starts recording `id` and halts it for a rebuild whose every try fails (the encode
  // thread is refused); returns once the restart sleeps before its first try.
  void start_failing_restart(const std::string& id) {
    ASSERT_EQ(word(call("start", start_args(id))), "ok");
    {
      // Set after the start, which has to succeed, and before the rebuild, whose tries have to
      // fail.
      std::lock_guard l(refuse_mu);
      refused = {"tamo-rec-encode"};
    }
    rebuild(id);
    ASSERT_TRUE(await_true([&] { return clock->sleeps_of(kRetry) == 1; }));
  }
};

TEST_F(RestartTest, ARebuildStartsTheNewSection) {
  const std::string id = guid(1);
  ASSERT_EQ(word(call("start", start_args(id))), "ok");
  ASSERT_EQ(word(call("pause")), "ok");
  rebuild(id);
  auto m = manifest(id);
  EXPECT_EQ(m->state, State::Recording);  // paused, then a new section
  ASSERT_EQ(m->sections.size(), 2u);
  // The clock is moved only once the thread sleeps; moved earlier, the 300 ms could pass before
  // the sleep begins and leave it waiting.
  ASSERT_TRUE(await_true([&] { return clock->sleeps_of(kRetry) == 1; }));
  clock->advance(300ms);
  ASSERT_TRUE(await_true([&] { return macos::is_recording(); }, 10s));
  ASSERT_TRUE(await_true([&] { return finished(); }, 10s));
  // One more chunk from the feed must land in segment 1, index 0, the new section's first file.
  feed_chunks(id, 1);
  EXPECT_TRUE(fs::exists(dir(id) / chunk_file_name(1, 0)));
  EXPECT_EQ(with_inner([](tamo_recorder::Inner& in) { return in.live_id; }), id);
}

TEST_F(RestartTest, FiveFailedTriesInterruptTheRecording) {
  const std::string id = guid(2);
  ASSERT_NO_FATAL_FAILURE(start_failing_restart(id));
  uint64_t seen = 1;
  next_try(300ms, seen);
  // With the first try above this makes five, at 300, 1800, 3300, 4800 and 6300 ms of clock time
  // after the rebuild.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(finished());
    next_try(1500ms, seen);
  }
  ASSERT_TRUE(await_true([&] { return finished(); }, 10s));
  // Starts at 1; tries one to four each add the sleep that follows them, giving 5, and the fifth
  // ends the thread without another.
  EXPECT_EQ(seen, 5u);  // a sleep before each of the five tries
  with_inner([&](tamo_recorder::Inner& in) {
    EXPECT_EQ(in.manifests.at(id).state, State::Interrupted);
    EXPECT_FALSE(in.live_id);
    EXPECT_EQ(in.notice_kind, "device_lost");
  });
}

TEST_F(RestartTest, AStopBetweenTriesEndsTheRestartQuietly) {
  const std::string id = guid(3);
  ASSERT_NO_FATAL_FAILURE(start_failing_restart(id));
  uint64_t seen = 1;
  next_try(300ms, seen);  // first try fails
  // The encode thread is still refused, so a further try would fail as well; the restart must end
  // because of the stop and leave the recording as stopped.
  ASSERT_EQ(word(call("stop", {{"meetingId", id}})), "ok");
  next_try(1500ms, seen);
  ASSERT_TRUE(await_true([&] { return finished(); }, 10s));
  with_inner([&](tamo_recorder::Inner& in) {
    // Stopped (the uploader may have taken it on already), not interrupted.
    const State st = in.manifests.at(id).state;
    EXPECT_TRUE(st == State::Stopped || st == State::Uploading) << int(st);
    // The rebuild's own notice is still there: "device_lost" would mean that the restart had
    // counted the stop as a failure.
    EXPECT_EQ(in.notice_kind, "device_changed");
  });
}

}  // namespace
}  // namespace rectest
