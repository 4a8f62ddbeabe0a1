// Stop, discard and the deep-link stop; pause, resume, mark and continue as state
// tables; chunks written by the real engine on the simulated machine.
#include "recorder_support.hpp"

#include "base/text.hpp"

namespace rectest {
namespace {

using recorder_core::manifest::chunk_file_name;

// Fixture for commands that change a recording's state. The ASSERT inside start() ends only that
// helper when it fails, so the test body goes on and its later checks fail too.
class LifecycleTest : public RecorderTest {
 protected:
  void start(const std::string& id) { ASSERT_EQ(word(call("start", start_args(id))), "ok"); }
  // Gives the current stop token, or an empty string when there is none, so a caller can compare
  // tokens without unwrapping an optional.
  std::string activity() {
    return with_inner([](tamo_recorder::Inner& in) { return in.activity_token.value_or(""); });
  }
};

TEST_F(LifecycleTest, StopClosesTheRecordingWithEveryChunkAndKeepsTheUploadToken) {
  const std::string id = "abcdef01-0000-4000-8000-000000000001";
  start(id);
  feed_chunks(id, 2);
  // 100 buffers of 1024 frames at 48 kHz are about 2.1 s of sound, well short of the roughly 10 s
  // of a full chunk. The third file counted below can therefore only come from the stop writing
  // out what was left.
  for (int k = 0; k < 100; ++k) ASSERT_EQ(audio->feed_default_input({sine(1024, 440, 48000, 0.3)}), 1u);
  // Upper case finds the recording stored under its lower-case id.
  ASSERT_EQ(word(call("stop", {{"meetingId", "ABCDEF01-0000-4000-8000-000000000001"}})), "ok");
  EXPECT_FALSE(macos::is_recording());
  auto m = manifest(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state, State::Stopped);
  ASSERT_EQ(m->sections.size(), 1u);
  EXPECT_TRUE(m->sections[0].closed);
  // The last chunk written at the stop is in the manifest, like every other file.
  std::size_t files = 0;
  // The comparison adds 1 or 0. Only the last extension counts, so a half-written file ending in
  // ".aac.tmp" would not be taken for a chunk.
  for (const auto& e : fs::directory_iterator(dir(id))) files += e.path().extension() == ".aac";
  EXPECT_EQ(m->sections[0].chunks.size(), files);
  EXPECT_EQ(files, 3u);
  // The stop token goes with the live recording, while the upload token stays because a stopped
  // recording still has chunks to upload.
  EXPECT_FALSE(fs::exists(dir(id) / "activity-token"));
  EXPECT_TRUE(fs::exists(dir(id) / "upload-token"));
  with_inner([](tamo_recorder::Inner& in) {
    EXPECT_FALSE(in.live_id);
    EXPECT_FALSE(in.activity_token);
    EXPECT_EQ(in.live_seconds, 0.0);
  });
  EXPECT_EQ(word(call("stop", {{"meetingId", id}})), "invalid");  // stopped already
  // An unknown id and a malformed one get the same answer as a recording that is already stopped.
  EXPECT_EQ(word(call("stop", {{"meetingId", guid(9)}})), "invalid");
  EXPECT_EQ(word(call("stop", {{"meetingId", "nope"}})), "invalid");
}

TEST_F(LifecycleTest, StopOfAnInterruptedRecordingAdoptsTheChunkFilesItMissed) {
  const std::string id = guid(2);
  start(id);
  feed_chunks(id, 1);
  (void)macos::engine("discard", base::json::object());  // the process ends here
  // The engine was ended directly and not through the plugin's own discard command, so the folder
  // and manifest are still on disk. The new launch finds them and marks the recording interrupted.
  relaunch();
  ASSERT_EQ(manifest(id)->state, State::Interrupted);
  // A chunk the engine wrote whose event never arrived.
  fs::copy_file(dir(id) / chunk_file_name(0, 0), dir(id) / chunk_file_name(0, 1));
  ASSERT_EQ(word(call("stop", {{"meetingId", id}})), "ok");
  auto m = manifest(id);
  EXPECT_EQ(m->state, State::Stopped);
  // One chunk was reported and one was only copied into the folder. Stopping looks at the files as
  // well as the manifest, even though no engine is running for this recording.
  EXPECT_EQ(m->sections.back().chunks.size(), 2u);
}

TEST_F(LifecycleTest, DiscardRemovesARecordingInAnyStateStopOnlyActiveOnes) {
  const std::string done = guid(3), live = guid(4);
  start(done);
  ASSERT_EQ(word(call("stop", {{"meetingId", done}})), "ok");
  // Done is set by hand, together with its time, because no upload runs here to bring the
  // recording to that state.
  with_inner([&](tamo_recorder::Inner& in) {
    auto& m = in.manifests.at(done);
    m.state = State::Done;
    m.done_ms = tamo_recorder::now_ms();
  });
  EXPECT_EQ(word(call("stop", {{"meetingId", done}})), "invalid");
  EXPECT_EQ(word(call("discard", {{"meetingId", done}})), "ok");
  EXPECT_FALSE(fs::exists(dir(done)));
  EXPECT_FALSE(manifest(done));

  start(live);
  EXPECT_TRUE(macos::is_recording());
  EXPECT_EQ(word(call("discard", {{"meetingId", live}})), "ok");
  EXPECT_FALSE(macos::is_recording());
  EXPECT_FALSE(fs::exists(dir(live)));
  // Discarding the live recording must also clear what hangs on it: the live id, the stop token
  // and the upload entry. No manifest is left, since the finished one was discarded above.
  with_inner([&](tamo_recorder::Inner& in) {
    EXPECT_FALSE(in.live_id);
    EXPECT_FALSE(in.activity_token);
    EXPECT_FALSE(in.uploads.contains(live));
    EXPECT_TRUE(in.manifests.empty());
  });
  EXPECT_EQ(word(call("discard", {{"meetingId", live}})), "invalid");
  const auto state = call("state");
  EXPECT_EQ(state.value, base::json({{"recordings", base::json::array()}}));
}

TEST_F(LifecycleTest, TheDeepLinkStopsOnlyWithTheExactToken) {
  const std::string id = guid(5);
  start(id);
  const std::string token = activity();
  ASSERT_EQ(token.size(), 32u);
  std::string upper = token;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made of digits alone has no other case. Its upper-case form would be the right token
  // and would stop the recording, so that try is skipped.
  const bool has_letter = upper != token;
  // The wrong tokens are one character short, one too long, the right length with a different
  // first character, and empty. The choice between 'a' and 'b' makes sure the third one differs
  // from the real token.
  for (const std::string& wrong :
       {token.substr(0, 31), token + "0", std::string(32, token[0] == 'a' ? 'b' : 'a'), std::string()}) {
    tamo_recorder::stop_from_activity(app(), wrong);
  }
  if (has_letter) tamo_recorder::stop_from_activity(app(), upper);
  // Nothing was started by them: a stop task would show within this time.
  EXPECT_FALSE(await_true([&] { return manifest(id)->state != State::Recording; }, 200ms));

  tamo_recorder::stop_from_activity(app(), token);
  // The deep link only sets the stop going and returns, so the test has to wait for the state to
  // change.
  ASSERT_TRUE(await_true([&] { return manifest(id)->state == State::Stopped; }, 10s));
  EXPECT_FALSE(macos::is_recording());

  // The old token stops nothing later.
  const std::string next = guid(6);
  start(next);
  tamo_recorder::stop_from_activity(app(), token);
  EXPECT_FALSE(await_true([&] { return manifest(next)->state != State::Recording; }, 200ms));
}

TEST_F(LifecycleTest, PauseResumeAndMarkFollowTheStateTable) {
  const std::string id = guid(7);
  EXPECT_EQ(word(call("mark")), "invalid");  // no recording at all
  EXPECT_EQ(word(call("pause")), "invalid");
  start(id);
  // One row of the table. The rows run in order on the same recording, so each starts from the
  // state the row before it left, and a refused command must leave that state as it was.
  struct Step {
    const char* cmd;
    base::json args;
    std::string word;
    State after;
  } steps[] = {
      {"resume", base::json::object(), "invalid", State::Recording},
      {"pause", base::json::object(), "ok", State::Paused},  // the only active recording
      {"pause", {{"meetingId", id}}, "invalid", State::Paused},
      {"mark", base::json::object(), "ok", State::Paused},
      {"resume", {{"meetingId", id}}, "ok", State::Recording},
      {"resume", base::json::object(), "invalid", State::Recording},
      {"mark", {{"meetingId", id}}, "ok", State::Recording},
      {"continue", {{"meetingId", id}}, "invalid", State::Recording},
  };
  // No chunk is stored yet, so a mark is just these live seconds rounded to one decimal: 1.25
  // becomes 1.3.
  with_inner([](tamo_recorder::Inner& in) { in.live_seconds = 1.25; });
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.cmd) + " " + s.args.dump());
    const auto r = call(s.cmd, s.args);
    EXPECT_EQ(word(r), s.word) << r.value.dump();
    if (std::string(s.cmd) == "mark" && r.ok) {
      EXPECT_EQ(r.value, base::json({{"seconds", 1.3}}));
    }
    EXPECT_EQ(manifest(id)->state, s.after);
  }
  // Two marks at the same second are both kept, one made while paused and one while recording. The
  // file is read as well, to show that marks are saved at once and not only held in memory.
  EXPECT_EQ(manifest(id)->marks, (std::vector<double>{1.3, 1.3}));
  const auto on_disk = recorder_core::manifest::parse(*base::read_file(dir(id) / "manifest.json"));
  EXPECT_EQ(on_disk->marks, (std::vector<double>{1.3, 1.3}));
}

TEST_F(LifecycleTest, ContinueOpensANewSectionAndAFailedEngineStartInterruptsAgain) {
  const std::string id = guid(8);
  start(id);
  feed_chunks(id, 1);
  (void)macos::engine("discard", base::json::object());
  relaunch();
  // Read after the relaunch, this is the token restored from disk, which the continued recording
  // has to replace.
  const std::string old_token = activity();
  EXPECT_EQ(word(call("mark", {{"meetingId", id}})), "invalid");  // interrupted
  EXPECT_EQ(word(call("pause", {{"meetingId", id}})), "invalid");

  {
    // The lock has its own scope so that it is released before "continue" runs. The name listed
    // here makes the engine's next start fail.
    std::lock_guard l(refuse_mu);
    refused = {"tamo-rec-encode"};
  }
  const auto failed = call("continue", {{"meetingId", id}});
  EXPECT_FALSE(failed.ok);
  auto m = manifest(id);
  EXPECT_EQ(m->state, State::Interrupted);
  // The new section is opened before the engine starts. When that start fails the section is not
  // taken back but closed, and the recording returns to interrupted.
  ASSERT_EQ(m->sections.size(), 2u);
  EXPECT_TRUE(m->sections[1].closed);
  EXPECT_FALSE(with_inner([](tamo_recorder::Inner& in) { return in.live_id; }));
  {
    std::lock_guard l(refuse_mu);
    refused.clear();
  }
  ASSERT_EQ(word(call("continue", {{"meetingId", id}})), "ok");
  m = manifest(id);
  EXPECT_EQ(m->state, State::Recording);
  ASSERT_EQ(m->sections.size(), 3u);
  // Sections count from 0, so the third one is segment 2. The failed try keeps number 1, and no
  // later section uses it again.
  EXPECT_EQ(m->sections.back().segment, 2u);
  EXPECT_TRUE(macos::is_recording());
  const std::string token = activity();
  // A new token means that a deep link from before the interruption can't stop the continued
  // recording. Memory and file must agree, or the next launch would restore the wrong one.
  EXPECT_NE(token, old_token);
  EXPECT_EQ(base::read_file(dir(id) / "activity-token"), token);
  EXPECT_EQ(with_inner([](tamo_recorder::Inner& in) { return in.live_id; }), id);
  feed_chunks(id, 1);
  // Chunk numbers start again at 0 in each section, so the section number in the file name keeps
  // the chunks of different sections apart.
  EXPECT_TRUE(fs::exists(dir(id) / chunk_file_name(2, 0)));
}

TEST_F(LifecycleTest, QuittingDuringARecordingLeavesItInterruptedAndContinuable) {
  const std::string id = guid(9);
  EXPECT_FALSE(tamo_recorder::is_recording());
  start(id);
  feed_chunks(id, 1);
  EXPECT_TRUE(tamo_recorder::is_recording());
  // The quit guard runs it on the main thread; the engine's event is handled right there.
  main_loop_turned();
  // The promise tells this thread when the main thread has finished. The wait has a limit, so a
  // quit that hangs fails the test instead of blocking the run.
  std::promise<void> done;
  ASSERT_TRUE(app().run_on_main_thread([&] {
    tamo_recorder::interrupt_for_quit();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(tamo_recorder::is_recording());
  auto m = manifest(id);
  EXPECT_EQ(m->state, State::Interrupted);
  EXPECT_GE(m->sections[0].chunks.size(), 2u);  // the last chunk was written at the end
  EXPECT_FALSE(with_inner([](tamo_recorder::Inner& in) { return in.live_id; }));
  // The interrupted recording can be continued in the same process, with no relaunch to recover it
  // first.
  EXPECT_EQ(word(call("continue", {{"meetingId", id}})), "ok");
}

}  // namespace
}  // namespace rectest
