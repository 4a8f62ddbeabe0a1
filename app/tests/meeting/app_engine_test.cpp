// The recorder adapter's own operations on the recorder's state in a headless
// application: attach, position and recording.
#include <gtest/gtest.h>

#include <thread>

#include "app/meeting/app_engine.hpp"
#include "app_test_support.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "meeting/fakes.hpp"
#include "recorder_core/manifest.hpp"
#include "tamo_recorder/state.hpp"

namespace app = tamo_app_lib;
using recorder_core::manifest::Manifest;

namespace {

constexpr const char* kRec = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kMid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Three parts joined by dots: the id of the meeting the token is for, which attach compares with
// its own argument, then the expiry in milliseconds, which comes back as token_expires_ms.
const std::string kToken = std::string(kMid) + ".1709650000000.c2ln";

class AppEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread = std::make_unique<shell::headless::AppThread>([] { return shell::Builder{}; },
                                                          apptest::context(apptest::unique_identifier()));
    // The engine is built from the handle alone, so the recorder must be managed by that handle
    // first. The fixture keeps a share of the same object, which lets tests set and read the state
    // the engine works on.
    ASSERT_TRUE(thread->built());
    handle = thread->handle();
    recorder = std::make_shared<tamo_recorder::Recorder>();
    ASSERT_TRUE(handle.manage(recorder));
    recorder->inner.root = dir.path;
    add(kRec, true);
    engine = std::make_unique<app::AppEngine>(handle);
  }
  // The engine goes before the application whose handle it was given.
  void TearDown() override {
    engine.reset();
    thread.reset();
  }

  // Puts one recording both on disk and in the recorder's memory. The folder has to exist before
  // the manifest is saved into it. With local false, attach refuses the recording and recording()
  // hides it.
  void add(const std::string& id, bool local) {
    auto m = Manifest::create(id, recorder_core::Quality::Voice, false, false, 1'000);
    m.local = local;
    m.keep_audio = local;
    std::filesystem::create_directories(dir.path / id);
    ASSERT_TRUE(tamo_recorder::save(dir.path, m));
    std::lock_guard lk(recorder->inner_mu);
    recorder->inner.manifests[id] = m;
  }
  Manifest manifest(const std::string& id = kRec) {
    std::lock_guard lk(recorder->inner_mu);
    return recorder->inner.manifests.at(id);
  }
  std::string url() { return base::endpoints().recording_base_url; }

  // Declared first and so destroyed last, after the members that may still use the folder.
  meetingtest::TempDir dir;
  std::unique_ptr<shell::headless::AppThread> thread;
  shell::AppHandle handle;
  std::shared_ptr<tamo_recorder::Recorder> recorder;
  std::unique_ptr<app::AppEngine> engine;
};

}  // namespace

TEST_F(AppEngineTest, AttachHandsTheTokenToTheLocalRecording) {
  {
    std::lock_guard lk(recorder->inner_mu);
    // Set beforehand so that the check after attach proves the flag was cleared.
    recorder->inner.uploads[kRec].token_refused = true;
  }
  // The meeting id is compared without regard to case: this upper-case form fits the lower-case
  // token and is stored in lower case.
  ASSERT_TRUE(engine->attach(kRec, "7C9E6679-7425-40DE-944B-E07FC1F90AE7", url(), kToken));
  EXPECT_EQ(base::read_file(dir.path / kRec / "upload-token"), kToken);
  const auto m = manifest();
  EXPECT_EQ(m.remote_id, kMid);
  EXPECT_EQ(m.token_expires_ms, 1'709'650'000'000u);
  const auto saved = recorder_core::manifest::parse(*base::read_file(dir.path / kRec / "manifest.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->remote_id, kMid);
  {
    std::lock_guard lk(recorder->inner_mu);
    EXPECT_FALSE(recorder->inner.uploads.at(kRec).token_refused);
    EXPECT_TRUE(recorder->inner.dirty);
  }
  // Again with the same meeting: the token file is written anew.
  const std::string second = std::string(kMid) + ".1709660000000.c2ln";
  ASSERT_TRUE(engine->attach(kRec, kMid, url(), second));
  EXPECT_EQ(base::read_file(dir.path / kRec / "upload-token"), second);
  // Another meeting: refused.
  const std::string other = "00000000-0000-4000-8000-000000000001";
  // The token matches the other meeting here, so the refusal comes from the recording already
  // being bound to kMid.
  EXPECT_EQ(engine->attach(kRec, other, url(), other + ".1.c2ln").error(), "invalid");
  EXPECT_EQ(manifest().remote_id, kMid);
}

TEST_F(AppEngineTest, AttachRefusals) {
  add("00000000-0000-4000-8000-000000000002", false);
  struct Case {
    const char* what;
    std::string recording, mid, url, token, word;
  };
  // Each row differs from an acceptable call in one argument. The recording id must match its key
  // letter for letter, although the meeting id may differ in case.
  const std::vector<Case> cases = {
      {"no GUID", kRec, "x/y", url(), kToken, "invalid"},
      {"another recording service", kRec, kMid, url() + "/", kToken, "invalid"},
      {"a token for another meeting", kRec, kMid, url(), "00000000-0000-4000-8000-000000000001.1.x", "invalid"},
      {"an unknown recording", "00000000-0000-4000-8000-000000000009", kMid, url(), kToken, "invalid"},
      {"the key is taken exactly", "0F8FAD5B-D9CB-469F-A165-70867728950E", kMid, url(), kToken, "invalid"},
      {"a recording the page started", "00000000-0000-4000-8000-000000000002", kMid, url(), kToken, "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine->attach(c.recording, c.mid, c.url, c.token).error(), c.word) << c.what;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "00000000-0000-4000-8000-000000000002" / "upload-token"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / kRec / "upload-token"));

  // The argument checks come before the recorder's lock.
  {
    // With the lock held here, an attach that locked before checking its arguments would still be
    // waiting after ten seconds.
    std::unique_lock held(recorder->inner_mu);
    auto r = std::async(std::launch::async, [&] { return engine->attach(kRec, kMid, url(), "bad"); });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(r.get().error(), "invalid");
  }

  // The token file cannot be written: storage, and the manifest is unchanged.
  std::filesystem::remove_all(dir.path / kRec);
  // The recording is still known in memory, so only writing the token into the removed folder
  // fails. The remote id must therefore be set after that write.
  EXPECT_EQ(engine->attach(kRec, kMid, url(), kToken).error(), "storage");
  EXPECT_EQ(manifest().remote_id, std::nullopt);
  // No recordings folder: storage.
  {
    std::lock_guard lk(recorder->inner_mu);
    recorder->inner.root.reset();
  }
  EXPECT_EQ(engine->attach(kRec, kMid, url(), kToken).error(), "storage");
}

TEST_F(AppEngineTest, PositionAndRecording) {
  {
    std::lock_guard lk(recorder->inner_mu);
    auto& m = recorder->inner.manifests.at(kRec);
    ASSERT_TRUE(m.add_chunk(0, 0, 100, 2'000, 12.34));
  }
  // Rounded to tenths: 12.34 becomes 12.3.
  EXPECT_EQ(engine->position(kRec), 12.3);
  {
    std::lock_guard lk(recorder->inner_mu);
    recorder->inner.live_id = kRec;
    recorder->inner.live_seconds = 0.02;
  }
  // The live seconds are added before rounding: 12.34 + 0.02 = 12.36 gives 12.4, whereas adding
  // 0.02 to the rounded 12.3 would still give 12.3.
  EXPECT_EQ(engine->position(kRec), 12.4);
  EXPECT_EQ(engine->position("00000000-0000-4000-8000-000000000009"), std::nullopt);
  add("00000000-0000-4000-8000-000000000002", false);
  EXPECT_EQ(engine->position("00000000-0000-4000-8000-000000000002"), 0.0);  // local or not

  const auto copy = engine->recording(kRec);
  ASSERT_TRUE(copy);
  // The manifest's meeting_id is the recording's own id from Manifest::create; the server's
  // meeting is in remote_id.
  EXPECT_EQ(copy->meeting_id, kRec);
  EXPECT_EQ(engine->recording("00000000-0000-4000-8000-000000000002"), std::nullopt);
}
