// The schedule of automatic checks in the assembled application, with a feed source that
// the test holds: notifications during a check end the following wait at once, and only
// once; a wake ends a running wait; an activation does so only an hour after the last
// check; and the observers that the application installs bring the session's wake (from
// the simulated workspace) and the application's activation (from the headless backend)
// to the schedule.
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/run.hpp"
#include "app/updates/updates.hpp"
#include "app_test_support.hpp"
#include "engine/platform.hpp"
#include "workspace/sim.hpp"

namespace app = tamo_app_lib;
namespace up = tamo_app_lib::updates;
using namespace std::chrono_literals;

namespace {

// A feed that is always up to date, and holds each check at a gate while it is closed.
struct HeldFeed final : shell::updater::Source {
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  bool open = true;

  std::expected<std::optional<shell::updater::Update>, shell::Error> check(const shell::updater::Settings&,
                                                                          const shell::SemVer&) override {
    std::unique_lock lk(mu);
    ++checks;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return open; });
    return std::nullopt;
  }
  std::expected<std::string, shell::Error> download(const shell::updater::Settings&, const shell::updater::Update&,
                                                    const shell::updater::Progress&) override {
    return std::unexpected(shell::Error{"none"});
  }
  std::expected<void, shell::Error> verify(const shell::updater::Settings&, const shell::updater::Update&,
                                           std::string_view) override {
    return std::unexpected(shell::Error{"none"});
  }
  std::expected<void, shell::Error> install(const shell::updater::Settings&, const shell::updater::Update&,
                                            std::string_view) override {
    return std::unexpected(shell::Error{"none"});
  }
  int count() {
    std::lock_guard lk(mu);
    return checks;
  }
  void set_open(bool on) {
    std::lock_guard lk(mu);
    open = on;
    cv.notify_all();
  }
};

TEST(UpdateSchedule, NudgesEndTheWaitOnce) {
  auto feed = std::make_shared<HeldFeed>();
  feed->set_open(false);
  base::ManualClock clock;
  up::set_clock_for_tests(&clock);
  auto workspace = std::make_shared<platform::workspace::sim::SimWorkspace>();
  {
    macos::Platform p;
    p.workspace = workspace;
    ASSERT_TRUE(macos::install_platform(std::move(p)));
  }
  // The first check at once; the waits after it an hour long.
  up::set_schedule_for_tests(0ms, 3600s);
  shell::headless::AppThread t(
      [feed] {
        shell::Builder b = app::assemble();
        for (auto& p : b.plugins) {
          if (p.name == shell::updater::kPluginName) p = shell::updater::init(feed);
        }
        return b;
      },
      apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(apptest::eventually([&] { return feed->count() == 1; }));

  // Two notifications while the first check asks the feed: the wait after it ends at once,
  // and only once.
  up::nudge(true);
  up::nudge(true);
  feed->set_open(true);
  ASSERT_TRUE(apptest::eventually([&] { return feed->count() == 2; }));
  std::this_thread::sleep_for(300ms);  // no third check follows by itself
  EXPECT_EQ(feed->count(), 2);

  // An activation within the hour after the last check does not end the wait; a wake does.
  ASSERT_TRUE(apptest::eventually([] { return !up::CHECKING.load(); }));
  clock.advance(59min);
  up::nudge(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(feed->count(), 2);
  up::nudge(true);
  ASSERT_TRUE(apptest::eventually([&] { return feed->count() == 3; }));
  // An activation an hour and a second after that check does.
  ASSERT_TRUE(apptest::eventually([] { return !up::CHECKING.load(); }));
  clock.advance(3601s);
  up::nudge(false);
  ASSERT_TRUE(apptest::eventually([&] { return feed->count() == 4; }));

  // The same through the observers. The closure that installs them was posted at start;
  // one round on the main thread makes sure it ran.
  ASSERT_TRUE(apptest::eventually([] { return !up::CHECKING.load(); }));
  apptest::on_main(t.handle(), [] {});
  // The session wakes: a check at once.
  EXPECT_GE(workspace->post_did_wake(), 1u);
  ASSERT_TRUE(apptest::eventually([&] { return feed->count() == 5; }));
  // The application becomes active within the hour: nothing; after it: a check.
  ASSERT_TRUE(apptest::eventually([] { return !up::CHECKING.load(); }));
  clock.advance(59min);
  t.backend().become_active();
  apptest::on_main(t.handle(), [] {});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(feed->count(), 5);
  clock.advance(2min);
  t.backend().become_active();
  ASSERT_TRUE(apptest::eventually([&] { return feed->count() == 6; }));
  up::set_clock_for_tests(nullptr);
}

}  // namespace
