// "start": its argument checks one by one, the refusals while another recording is
// active and without space or folder, the files it writes with their modes, and the
// rollback when the engine does not start.
#include "recorder_support.hpp"

#include <sys/stat.h>

#include "base/text.hpp"
#include "recorder_core/check.hpp"

namespace rectest {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

TEST_F(RecorderTest, StartChecksEachArgumentAlone) {
  const std::string id = guid(1);
  const std::string upper = "ABCDEF00-0000-4000-8000-00000000000A";
  struct Case {
    const char* what;
    std::function<void(base::json&)> edit;
    std::string word;
    std::string stored_id;   // where an accepted start is kept
    bool system_audio = false;
  } cases[] = {
      {"plain", [](base::json&) {}, "ok", id},
      {"input id of the wrong type", [](base::json& a) { a["inputId"] = 5; }, "invalid", ""},
      {"unknown track layout", [](base::json& a) { a["tracks"] = "quad"; }, "invalid", ""},
      {"malformed source", [](base::json& a) { a["source"] = {{"kind", "nope"}}; }, "invalid", ""},
      {"apps without system audio",
       [](base::json& a) { a["source"] = {{"kind", "apps"}, {"bundleIds", {"com.example.call"}}}; }, "invalid", ""},
      {"not a GUID", [](base::json& a) { a["meetingId"] = "meeting-1"; }, "invalid", ""},
      {"quality in another case", [](base::json& a) { a["quality"] = "High"; }, "invalid", ""},
      {"worker URL with a slash added",
       [](base::json& a) { a["workerUrl"] = a["workerUrl"].get<std::string>() + "/"; }, "invalid", ""},
      {"token of another meeting", [](base::json& a) { a["uploadToken"] = token(guid(2)); }, "invalid", ""},
      {"expired token", [&](base::json& a) { a["uploadToken"] = token(id, 1); }, "ok", id},
      {"room with system audio",
       [](base::json& a) {
         a["systemAudio"] = true;
         a["source"] = {{"kind", "room"}};
       },
       "ok", id, false},
      {"all with system audio",
       [](base::json& a) {
         a["systemAudio"] = true;
         a["source"] = {{"kind", "all"}};
       },
       "ok", id, true},
      {"upper-case id",
       [&](base::json& a) {
         a["meetingId"] = upper;
         a["uploadToken"] = token(upper);
       },
       "ok", base::ascii_lower(upper)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::json a = start_args(id);
    c.edit(a);
    const auto r = call("start", a);
    EXPECT_EQ(word(r), c.word) << r.value.dump();
    if (c.word != "ok") {
      EXPECT_TRUE(with_inner([](tamo_recorder::Inner& in) { return in.manifests.empty(); }));
      EXPECT_FALSE(fs::exists(dir(id)));
      continue;
    }
    EXPECT_EQ(r.value, base::json({{"ok", true}}));
    auto m = manifest(c.stored_id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, State::Recording);
    EXPECT_EQ(m->system_audio, c.system_audio);
    EXPECT_FALSE(m->local);
    EXPECT_TRUE(fs::is_directory(dir(c.stored_id)));
    // The same id in any case is now busy.
    a["meetingId"] = base::ascii_lower(a["meetingId"].get<std::string>());
    EXPECT_EQ(word(call("start", a)), "busy");
    ASSERT_EQ(word(call("discard", {{"meetingId", c.stored_id}})), "ok");
  }
}

TEST_F(RecorderTest, StartRefusesSystemAudioTheMachineCannotCapture) {
  captures_other_apps = false;
  ASSERT_TRUE(SimMachine::install());
  base::json a = start_args(guid(1));
  a["systemAudio"] = true;
  EXPECT_EQ(word(call("start", a)), "invalid");
  EXPECT_EQ(word(call("prepare", {{"systemAudio", true}})), "invalid");
  a["systemAudio"] = false;
  EXPECT_EQ(word(call("start", a)), "ok");
}

TEST_F(RecorderTest, StartWritesTheRecordingsFilesPrivately) {
  const std::string id = guid(3);
  base::json a = start_args(id);
  a["inputId"] = "mic-builtin";
  a["tracks"] = "stereo";
  ASSERT_EQ(word(call("start", a)), "ok");

  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(dir(id)), 0700u);
  EXPECT_EQ(mode_of(dir(id) / "upload-token"), 0600u);
  EXPECT_EQ(mode_of(dir(id) / "activity-token"), 0600u);
  EXPECT_EQ(read_text(dir(id) / "upload-token"), token(id));
  const std::string activity = read_text(dir(id) / "activity-token");
  EXPECT_EQ(activity.size(), 32u);
  EXPECT_EQ(activity.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_text(root() / "last-input"), "mic-builtin");

  const auto on_disk = recorder_core::manifest::parse(read_text(dir(id) / "manifest.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->meeting_id, id);
  EXPECT_EQ(on_disk->channels, 2);
  EXPECT_EQ(on_disk->token_expires_ms, recorder_core::check::token_expiry_ms(token(id), id));
  EXPECT_EQ(on_disk->input_id, "mic-builtin");
  with_inner([&](tamo_recorder::Inner& in) {
    EXPECT_EQ(in.live_id, id);
    EXPECT_EQ(in.activity_token, activity);
    EXPECT_TRUE(in.uploads.contains(id));
    EXPECT_EQ(in.input_name, "Built-in Microphone");
  });
}

TEST_F(RecorderTest, OnlyOneRecordingIsActiveAndAnInterruptedOneBlocksStarts) {
  ASSERT_EQ(word(call("start", start_args(guid(1)))), "ok");
  EXPECT_EQ(word(call("start", start_args(guid(2)))), "busy");
  EXPECT_EQ(word(call("prepare")), "busy");
  // A crash: the next launch finds the recording interrupted, and it still blocks.
  (void)macos::engine("discard", base::json::object());
  relaunch();
  ASSERT_EQ(manifest(guid(1))->state, State::Interrupted);
  EXPECT_EQ(word(call("start", start_args(guid(2)))), "busy");
  EXPECT_EQ(word(call("prepare")), "busy");
  ASSERT_EQ(word(call("stop", {{"meetingId", guid(1)}})), "ok");
  EXPECT_EQ(word(call("start", start_args(guid(2)))), "ok");
}

TEST_F(RecorderTest, WithoutARecordingsFolderEveryLifecycleCommandAnswersStorage) {
  app_.reset();
  identifier = unique_identifier();
  fs::create_directories(root().parent_path());
  { std::ofstream(root()) << "not a folder"; }
  launch();
  const std::string id = guid(1);
  EXPECT_EQ(word(call("start", start_args(id))), "storage");
  EXPECT_EQ(word(call("prepare")), "storage");
  const auto state = call("state");
  EXPECT_TRUE(state.ok);
  EXPECT_EQ(state.value, base::json({{"recordings", base::json::array()}}));
}

TEST(FreeSpace, TwoHundredMebibytesAreEnough) {
  struct Case {
    std::uint64_t blocks, size;
    bool enough;
  } cases[] = {
      {209'715'200, 1, true},
      {209'715'199, 1, false},
      {51'200, 4096, true},  // 200 MiB in 4 KiB blocks
      {51'199, 4096, false},
      {0, 4096, false},
      {UINT64_MAX, 4096, true},  // more than 64 bits can count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tamo_recorder::enough_space(c.blocks, c.size), c.enough) << c.blocks << " x " << c.size;
  }
}

TEST_F(RecorderTest, AFailedEngineStartLeavesNoTrace) {
  const std::string id = guid(4);
  {
    std::lock_guard l(refuse_mu);
    refused = {"tamo-rec-encode"};
  }
  pass();  // nothing dirty yet: no event
  emitted->clear();
  const auto r = call("start", start_args(id));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(word(r), "busy");
  EXPECT_FALSE(fs::exists(dir(id)));
  with_inner([&](tamo_recorder::Inner& in) {
    EXPECT_FALSE(in.manifests.contains(id));
    EXPECT_FALSE(in.uploads.contains(id));
    EXPECT_FALSE(in.live_id);
    EXPECT_TRUE(in.dirty);  // the page hears that the recording is gone
  });
  pass();
  const auto events = emitted->of("tamo-recorder://state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], base::json({{"recordings", base::json::array()}}));
  {
    std::lock_guard l(refuse_mu);
    refused.clear();
  }
  EXPECT_EQ(word(call("start", start_args(id))), "ok");
}

}  // namespace
}  // namespace rectest
