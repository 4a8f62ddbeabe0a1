// The entry opener the setup routine installs: a menu entry chosen before the window
// exists is replayed, and a chosen entry brings "main" forward and navigates there.
// One application per program: the opener is installed once per process.
#include <gtest/gtest.h>

#include "app/nav.hpp"
#include "app/entries.hpp"
#include "app/run.hpp"
#include "app_test_support.hpp"
#include "base/config.hpp"
#include "navigation/page.hpp"

namespace app = tamo_app_lib;

TEST(EntryOpener, EntriesBeforeAndAfterSetup) {
  // Chosen before any opener exists: kept (the latest wins) and replayed by the setup.
  app::entries::open_entry("notizen");
  app::entries::open_entry("meine-aufgaben");
  app::entries::open_entry("kein-eintrag");
  shell::headless::AppThread t([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  auto pending = [h] { return apptest::on_main(h, [h] { return app::pending_target(*h.try_state<app::NavState>()); }); };
  // The replay ran before window "main" existed; the target waits for the web application.
  EXPECT_EQ(pending(), "/aufgaben");

  // Chosen while the start page is shown: the start page is told.
  const auto shows = t.backend().application_shows();
  app::entries::open_entry("neue-aufnahme");
  apptest::on_main(h, [] {});
  EXPECT_EQ(pending(), "/meetings?schnellaufnahme=1");
  EXPECT_EQ(t.backend().scripts("main").back().script,
            *tamo_navigation::start_target_script("/meetings?schnellaufnahme=1"));
  EXPECT_EQ(t.backend().application_shows(), shows + 1);

  // After the first load, from another thread: navigated in the page at once.
  t.backend().start_load("main", "https://" + base::endpoints().app_host + "/");
  t.backend().finish_load("main");
  t.backend().close_button("main");
  const auto n = t.backend().scripts("main").size();
  app::entries::open_entry("einstellungen");
  ASSERT_TRUE(t.backend().wait_for_scripts("main", n + 1));
  EXPECT_EQ(t.backend().scripts("main").back().script, *tamo_navigation::bridge_script("/einstellungen#app"));
  ASSERT_TRUE(apptest::eventually([&] { return t.backend().window("main")->visible; }));
  // Unknown ids do nothing.
  app::entries::open_entry("unbekannt");
  apptest::on_main(h, [] {});
  EXPECT_EQ(t.backend().scripts("main").size(), n + 1);
}
