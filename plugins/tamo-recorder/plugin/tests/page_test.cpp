// The page-only commands: prepare and the level test (when it is ended, when not), the
// input list, the token and upload-now commands, the settings panes; and the engine's
// start arguments.
#include "recorder_support.hpp"

#include <sys/stat.h>

#include <future>

namespace rectest {
namespace {

using Inner = tamo_recorder::Inner;
namespace source = recorder_core::source;

class PageTest : public RecorderTest {
 protected:
  std::vector<base::json> ended() {
    main_loop_turned();
    std::vector<base::json> out;
    for (const auto& e : emitted->of("tamo-recorder://monitor"))
      if (e.contains("ended")) out.push_back(e);
    return out;
  }
};

TEST_F(PageTest, PrepareEndsTheLevelTestOnlyOnceItsArgumentsPass) {
  const std::string id = guid(1);
  ASSERT_EQ(word(call("start", start_args(id))), "ok");
  EXPECT_EQ(word(call("monitor_start")), "busy");  // a recording is live
  (void)macos::engine("discard", base::json::object());
  relaunch();  // the recording is interrupted now, and not live
  ASSERT_EQ(word(call("monitor_start", {{"inputId", ""}})), "ok");
  EXPECT_EQ(word(call("prepare", {{"inputId", 5}})), "invalid");
  EXPECT_TRUE(ended().empty());  // still running
  EXPECT_EQ(word(call("prepare")), "busy");
  ASSERT_TRUE(await_true([&] { return !ended().empty(); }));
  EXPECT_EQ(ended()[0], base::json({{"ended", true}, {"reason", "start"}}));
  EXPECT_EQ(word(call("monitor_stop")), "ok");  // nothing runs: still ok
  EXPECT_EQ(ended().size(), 1u);
  EXPECT_EQ(word(call("monitor_start", {{"inputId", 7}})), "invalid");
}

TEST_F(PageTest, PrepareAsksTheEngineWithoutChangingAnything) {
  EXPECT_EQ(word(call("prepare", {{"systemAudio", true}, {"inputId", "mic-builtin"}})), "ok");
  with_inner([](Inner& in) {
    EXPECT_TRUE(in.manifests.empty());
    EXPECT_FALSE(in.dirty);
  });
  audio->set_mic_authorization(platform::audio::MicAuthorization::denied);
  EXPECT_EQ(word(call("prepare")), "mic_denied");  // the engine's word, passed on
}

// Two "prepare" calls at once: the first waits for the user's answer to the permission
// prompt and holds the gate meanwhile; the second ends the level test and then waits for
// the gate, so what it checks after that it sees as the first left it.
TEST_F(PageTest, ASecondPrepareWaitsForTheFirstToAnswer) {
  audio->set_mic_authorization(platform::audio::MicAuthorization::not_determined);
  auto first = std::async(std::launch::async, [&] { return word(call("prepare")); });
  ASSERT_TRUE(await_true([&] { return audio->mic_requests() == 1; }, 10s));
  // A level test runs now (the engine's own, past the gate the first call holds).
  audio->set_mic_authorization(platform::audio::MicAuthorization::authorized);
  ASSERT_TRUE(macos::engine("monitorStart", {{"inputId", nullptr}}));
  auto second = std::async(std::launch::async, [&] { return word(call("prepare")); });
  // The second has ended the level test: it is at the gate (or past it, were there none).
  ASSERT_TRUE(await_true([&] { return !ended().empty(); }, 10s));
  EXPECT_EQ(ended()[0], base::json({{"ended", true}, {"reason", "start"}}));
  // A recording interrupted meanwhile makes the waiting one busy, not the first.
  with_inner([](Inner& in) {
    Manifest m = Manifest::create(guid(3), source::Quality::Voice, false, false, 5);
    ASSERT_TRUE(m.apply(recorder_core::manifest::ManifestEvent::Interrupt, 6));
    in.manifests.emplace(guid(3), m);
  });
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  audio->answer_mic_requests(true);
  EXPECT_EQ(first.get(), "ok");
  EXPECT_EQ(second.get(), "busy");
  EXPECT_EQ(audio->mic_requests(), 1u);  // the second never reached the engine
}

// The bridge answers "unavailable" when the engine's work cannot run: the runtime has
// shut down (also for a command that waited at the gate while it did), or the
// application is gone. A start that cannot prepare leaves nothing behind.
TEST_F(PageTest, TheBridgeAnswersUnavailableWhenTheWorkCannotRun) {
  audio->set_mic_authorization(platform::audio::MicAuthorization::not_determined);
  auto first = std::async(std::launch::async, [&] { return word(call("prepare")); });
  ASSERT_TRUE(await_true([&] { return audio->mic_requests() == 1; }, 10s));
  audio->set_mic_authorization(platform::audio::MicAuthorization::authorized);
  ASSERT_TRUE(macos::engine("monitorStart", {{"inputId", nullptr}}));
  auto waiting = std::async(std::launch::async, [&] { return word(call("start", start_args(guid(4)))); });
  ASSERT_TRUE(await_true([&] { return !ended().empty(); }, 10s));  // at the gate
  app().runtime().shutdown();
  audio->answer_mic_requests(true);
  EXPECT_EQ(first.get(), "ok");  // its engine call was running already
  EXPECT_EQ(waiting.get(), "unavailable");
  EXPECT_FALSE(fs::exists(dir(guid(4))));
  EXPECT_FALSE(manifest(guid(4)));

  auto word_of = [](const auto& r) { return r ? std::string("ok") : std::string(r.error()); };
  EXPECT_EQ(word_of(tamo_recorder::native::list_inputs(app())), "unavailable");
  tamo_recorder::native::Start local;
  local.meeting_id = guid(5);
  EXPECT_EQ(word_of(tamo_recorder::native::start(app(), local)), "unavailable");
  EXPECT_FALSE(fs::exists(dir(guid(5))));
  EXPECT_EQ(word_of(tamo_recorder::engine(shell::AppHandle{}, "listInputs", base::json::object())), "unavailable");
}

TEST_F(PageTest, ListInputsAnswersTheEnginesListAndTheLastInput) {
  auto r = call("list_inputs");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.value["inputs"].size(), 1u);
  EXPECT_EQ(r.value["inputs"][0]["id"], "mic-builtin");
  EXPECT_EQ(r.value["lastId"], nullptr);
  ASSERT_TRUE(base::write_atomic(root() / "last-input", "mic-builtin\n"));
  EXPECT_EQ(call("list_inputs").value["lastId"], "mic-builtin");
}

TEST_F(PageTest, SetTokenAndUploadNowChangeTheUploadOfAKnownRecording) {
  const std::string id = "abcdef05-0000-4000-8000-000000000005";
  const std::string upper = "ABCDEF05-0000-4000-8000-000000000005";
  ASSERT_EQ(word(call("start", start_args(id))), "ok");
  ASSERT_EQ(word(call("stop", {{"meetingId", id}})), "ok");
  with_inner([&](Inner& in) {
    in.uploads.erase(id);
    in.dirty = false;
  });
  EXPECT_EQ(word(call("upload_now", {{"meetingId", guid(9)}})), "invalid");
  ASSERT_EQ(word(call("upload_now", {{"meetingId", upper}})), "ok");
  with_inner([&](Inner& in) {
    EXPECT_TRUE(in.uploads.at(id).wifi_override);
    EXPECT_TRUE(in.dirty);
    in.uploads.at(id).token_refused = true;
  });

  const std::string fresh = support::RecordingService::make_token(upper, 1'900'000'000'000ULL);
  EXPECT_EQ(word(call("set_token", {{"meetingId", id}, {"uploadToken", token(guid(9))}})), "invalid");
  EXPECT_EQ(word(call("set_token", {{"meetingId", guid(9)}, {"uploadToken", fresh}})), "invalid");
  ASSERT_EQ(word(call("set_token", {{"meetingId", upper}, {"uploadToken", fresh}})), "ok");
  EXPECT_EQ(base::read_file(dir(id) / "upload-token"), fresh);
  struct stat st {};
  ASSERT_EQ(::stat((dir(id) / "upload-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  with_inner([&](Inner& in) {
    EXPECT_FALSE(in.uploads.at(id).token_refused);
    EXPECT_EQ(in.manifests.at(id).token_expires_ms, 1'900'000'000'000ULL);
  });
}

TEST_F(PageTest, TheDesktopHasNoPrivacyPanes) {
  EXPECT_EQ(word(call("open_settings", {{"kind", "camera"}})), "invalid");
  EXPECT_EQ(word(call("open_settings", {{"kind", "microphone"}})), "unavailable");
  EXPECT_EQ(word(call("open_settings", {{"kind", "system-audio"}})), "unavailable");
  captures_other_apps = false;
  ASSERT_TRUE(SimMachine::install());
  EXPECT_EQ(word(call("open_settings", {{"kind", "system-audio"}})), "invalid");
  EXPECT_TRUE(workspace->opened().empty());
}

TEST(StartArgs, FollowTheManifestsQualityLayoutAndSection) {
  struct Case {
    source::Quality quality;
    source::Tracks tracks;
    int rate, bit_rate, frames, channels;
  } cases[] = {
      {source::Quality::Voice, source::Tracks::Mono, 16000, 32000, 156, 1},
      {source::Quality::Voice, source::Tracks::Stereo, 16000, 48000, 156, 2},
      {source::Quality::High, source::Tracks::Mono, 48000, 96000, 469, 1},
      {source::Quality::High, source::Tracks::Stereo, 48000, 128000, 469, 2},
  };
  for (const auto& c : cases) {
    Manifest m = Manifest::create(guid(1), c.quality, false, true, 5);
    m.tracks = c.tracks;
    m.channels = source::channels(c.tracks);
    const auto a = tamo_recorder::engine_start_args("/r/" + guid(1), m);
    EXPECT_EQ(a["sampleRate"], c.rate);
    EXPECT_EQ(a["bitRate"], c.bit_rate);
    EXPECT_EQ(a["framesPerChunk"], c.frames);
    EXPECT_EQ(a["channels"], c.channels);
    EXPECT_EQ(a.size(), 14u);
    EXPECT_FALSE(a.contains("activityToken"));
  }
  // A continued recording: the new section, its first index and the seconds so far.
  Manifest m = Manifest::create(guid(2), source::Quality::Voice, false, false, 5);
  ASSERT_TRUE(m.add_chunk(0, 0, 100, 6, 9.984));
  m.local = true;
  m.input_id = "mic-usb";
  m.source = source::Source::room();
  ASSERT_TRUE(m.apply(recorder_core::manifest::ManifestEvent::Interrupt, 7));
  ASSERT_TRUE(m.apply(recorder_core::manifest::ManifestEvent::Continue, 8));
  const auto a = tamo_recorder::engine_start_args("/r/" + guid(2), m);
  EXPECT_EQ(a, base::json({{"meetingId", guid(2)},
                           {"dir", "/r/" + guid(2)},
                           {"sampleRate", 16000},
                           {"bitRate", 32000},
                           {"framesPerChunk", 156},
                           {"channels", 1},
                           {"segment", 1},
                           {"startIndex", 0},
                           {"elapsedSeconds", 9.984},
                           {"systemAudio", false},
                           {"systemAudioOptional", true},
                           {"echoCancel", true},
                           {"source", {{"kind", "room"}}},
                           {"inputId", "mic-usb"}}));
}

}  // namespace
}  // namespace rectest
