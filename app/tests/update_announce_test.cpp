// The announcement of a ready update: held back while a recording runs (nothing is
// remembered, so the next check after it announces), a notification that could not be
// posted leaves "benachrichtigt" as it was, and a posted one is not posted again.
#include <gtest/gtest.h>

#include <mutex>

#include "app/services.hpp"
#include "app/updates/updates.hpp"
#include "app_test_support.hpp"
#include "base/fs.hpp"

namespace app = tamo_app_lib;
namespace up = tamo_app_lib::updates;

namespace {

struct Post {
  std::string id, title, body, target;
};

TEST(Announcement, HeldBackWhileRecordingAndRememberedOnlyOncePosted) {
  apptest::ServicesGuard guard;
  std::mutex mu;
  std::vector<Post> posts;
  bool recording = false;
  bool posted = false;  // what the notification service answers
  auto& s = app::services();
  s.preferred_languages = [] { return std::vector<std::string>{"de-DE"}; };
  s.is_recording = [&] {
    std::lock_guard lk(mu);
    return recording;
  };
  s.post_local = [&](const shell::AppHandle&, const std::string& id, const std::string& title, const std::string& body,
                     const std::string& target, std::function<void(bool)> done) {
    bool answer;
    {
      std::lock_guard lk(mu);
      posts.push_back({id, title, body, target});
      answer = posted;
    }
    done(answer);
  };
  auto set = [&](bool rec, bool post) {
    std::lock_guard lk(mu);
    recording = rec;
    posted = post;
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return posts.size();
  };

  shell::headless::AppThread t([] { return shell::Builder{}; }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  const auto h = t.handle();
  const auto prefs = up::prefs_path(h);
  ASSERT_TRUE(prefs);
  std::filesystem::create_directories(prefs->parent_path());
  ASSERT_TRUE(base::write_atomic(*prefs, R"({"automatisch":false,"benachrichtigt":"2.5.9"})"));
  {
    std::lock_guard lk(up::ST.mu);
    up::ST.st.stage = up::UpdateStage::Ready;
    up::ST.st.version = "2.6.0";
    up::ST.st.notes = "Schneller! Und stabiler.";
  }

  // While recording: nothing is posted, from the announcement itself or from a check,
  // and nothing is remembered.
  set(true, true);
  up::notify_once(h);
  up::check(h, false);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(base::read_file(*prefs), R"({"automatisch":false,"benachrichtigt":"2.5.9"})");

  // The recording has ended, but the notification cannot be posted: "benachrichtigt"
  // stays, so every later check tries again.
  set(false, false);
  up::check(h, false);
  up::notify_once(h);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(base::read_file(*prefs), R"({"automatisch":false,"benachrichtigt":"2.5.9"})");

  // Posted: remembered (the other keys kept), and not posted again.
  set(false, true);
  up::check(h, false);
  ASSERT_EQ(count(), 3u);
  EXPECT_EQ(base::read_file(*prefs), R"({"automatisch":false,"benachrichtigt":"2.6.0"})");
  up::notify_once(h);
  up::check(h, false);
  EXPECT_EQ(count(), 3u);
  std::lock_guard lk(mu);
  for (const auto& p : posts) {
    EXPECT_EQ(p.id, "tamo-update-2.6.0");
    EXPECT_EQ(p.title, "Tamo 2.6.0 ist da");
    EXPECT_EQ(p.body, "Schneller!");
    EXPECT_EQ(p.target, "revuriz://update");
  }
}

}  // namespace
