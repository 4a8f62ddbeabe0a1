// The update cycle of the assembled application against a loopback https feed whose
// certificate is made here and trusted only by this program's update source: up to date,
// failure, an update downloaded (without a known size) and announced once, installation
// at quit by the "automatisch" choice, a failed and a working installation from the
// popover, and the restart into the installed tree. One application for the program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/entries.hpp"
#include "app/run.hpp"
#include "app/services.hpp"
#include "app/statusitem.hpp"
#include "app/update_ui.hpp"
#include "app/updates/package.hpp"
#include "app/updates/updates.hpp"
#include "app_test_support.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "harness.hpp"
#include "shell/plugins/opener.hpp"
#include "signing.hpp"

namespace app = tamo_app_lib;
namespace up = tamo_app_lib::updates;
using namespace std::chrono_literals;

namespace {

// The feed and the package, with gates the test opens.
struct Feed {
  std::mutex mu;
  std::condition_variable cv;
  int status = 200;
  std::string body;
  std::string package;
  bool chunked = true;
  bool feed_gate_open = true;
  bool package_gate_open = true;
  int feed_requests = 0;
  int package_requests = 0;
  bool package_half_sent = false;
  std::string redirect;  // non-empty: the feed answers with a redirect there

  void open_gate(bool Feed::*gate) {
    std::lock_guard lk(mu);
    this->*gate = true;
    cv.notify_all();
  }
  bool wait_gate(bool Feed::*gate) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return this->*gate; });
  }
};

struct Posted {
  std::string id, title, body, target;
};

struct World {
  std::shared_ptr<tamo::e2e::Certificate> cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread server_thread;
  int port = 0;
  Feed feed;
  updtest::Key key = updtest::make_key();
  std::filesystem::path root, bundle;
  std::unique_ptr<shell::headless::AppThread> app;
  std::mutex mu;
  std::vector<Posted> posted;
  std::vector<std::string> opened;
  std::atomic<bool> recording{false};

  // The feed naming `version` with the package now served, signed as scripts/package signs.
  std::string feed_json(const std::string& version, const std::string& notes) {
    updtest::SignOptions as_packaged;
    as_packaged.trusted = "Tamo " + version + " linux-x86_64";
    base::json j = {{"version", version},
                    {"notes", notes},
                    {"packages",
                     {{"linux-x86_64",
                       {{"url", "https://127.0.0.1:" + std::to_string(port) + "/pkg/Tamo.tar.gz"},
                        {"signature", updtest::sign(key, feed.package, as_packaged)}}}}}};
    return j.dump();
  }
};
World* W = nullptr;

shell::headless::Backend& be() { return W->app->backend(); }
shell::AppHandle handle() { return W->app->handle(); }

up::St state() {
  std::lock_guard lk(up::ST.mu);
  return up::ST.st;
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    W = new World;
    auto cert = tamo::e2e::Certificate::make();
    ASSERT_TRUE(cert) << cert.error();
    W->cert = *cert;
    W->server = std::make_unique<httplib::SSLServer>(W->cert->cert_pem.c_str(), W->cert->key_pem.c_str());
    auto& f = W->feed;
    W->server->Get("/downloads/tamo/latest.json", [&f](const httplib::Request&, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lk(f.mu);
        ++f.feed_requests;
        body = f.body;
        res.status = f.status;
        if (!f.redirect.empty()) {
          res.set_redirect(f.redirect);
          return;
        }
      }
      f.wait_gate(&Feed::feed_gate_open);
      res.set_content(body, "application/json");
    });
    W->server->Get("/pkg/Tamo.tar.gz", [&f](const httplib::Request&, httplib::Response& res) {
      std::string pkg;
      bool chunked;
      {
        std::lock_guard lk(f.mu);
        ++f.package_requests;
        pkg = f.package;
        chunked = f.chunked;
      }
      auto provide = [&f, pkg](std::size_t offset, httplib::DataSink& sink) {
        // The first half, then wait at the gate, then the rest.
        const std::size_t half = pkg.size() / 2;
        if (offset == 0) {
          sink.write(pkg.data(), half);
          {
            std::lock_guard lk(f.mu);
            f.package_half_sent = true;
            f.cv.notify_all();
          }
          return true;
        }
        f.wait_gate(&Feed::package_gate_open);
        sink.write(pkg.data() + half, pkg.size() - half);
        sink.done();
        return true;
      };
      if (chunked) {
        res.set_chunked_content_provider("application/gzip", [provide](std::size_t off, httplib::DataSink& sink) {
          return provide(off, sink);
        });
      } else {
        res.set_content(pkg, "application/gzip");
      }
    });
    W->port = W->server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(W->port, 0);
    W->server_thread = std::thread([] { W->server->listen_after_bind(); });

    auto e = base::build_endpoints();
    e.update_host = "127.0.0.1:" + std::to_string(W->port);
    e.update_pubkey = W->key.pub_b64();
    base::set_endpoints_for_tests(e);

    char tmpl[] = "/tmp/tamo-feed-XXXXXX";
    W->root = ::mkdtemp(tmpl);
    W->bundle = W->root / "lib" / "Tamo.app";
    updtest::write_tree(W->bundle, "2.5.2");
    up::set_executable_for_tests(W->bundle / "Contents" / "MacOS" / "tamo");

    auto& s = app::services();
    s.preferred_languages = [] { return std::vector<std::string>{"de-DE"}; };
    s.is_recording = [] { return W->recording.load(); };
    s.post_local = [](const shell::AppHandle&, const std::string& id, const std::string& title, const std::string& body,
                      const std::string& target, std::function<void(bool)> done) {
      {
        std::lock_guard lk(W->mu);
        W->posted.push_back({id, title, body, target});
      }
      done(true);
    };

    const std::string ca = W->cert->cert_pem;
    W->app = std::make_unique<shell::headless::AppThread>(
        [ca] {
          shell::Builder b = app::assemble();
          for (auto& p : b.plugins) {
            if (p.name == shell::updater::kPluginName) {
              app::updates::package::Options o;
              o.ca_file = ca;
              p = shell::updater::init(app::updates::package::source(o));
            } else if (p.name == shell::opener::kPluginName) {
              shell::opener::Options o;
              o.launcher = [](const std::string& url) -> std::expected<void, shell::Error> {
                std::lock_guard lk(W->mu);
                W->opened.push_back(url);
                return {};
              };
              p = shell::opener::init(std::move(o));
            }
          }
          return b;
        },
        apptest::context(apptest::unique_identifier()));
    ASSERT_TRUE(W->app->built()) << W->app->built().error().message;
    ASSERT_TRUE(be().wait_until_running());
    ASSERT_TRUE(apptest::eventually([] { return be().window("main").has_value(); }));
  }
  void TearDown() override {
    W->feed.open_gate(&Feed::feed_gate_open);
    W->feed.open_gate(&Feed::package_gate_open);
    W->app.reset();
    W->server->stop();
    W->server_thread.join();
    std::error_code ec;
    std::filesystem::remove_all(W->root, ec);
  }
};
::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

void set_feed(int status, std::string body) {
  std::lock_guard lk(W->feed.mu);
  W->feed.status = status;
  W->feed.body = std::move(body);
}

// The update a feed text offers to 2.5.2.
std::optional<shell::updater::Update> pkg_update(const std::string& feed) {
  auto u = app::updates::package::parse_feed(feed, *shell::parse_semver("2.5.2"));
  if (!u || !*u) return std::nullopt;
  return **u;
}

// A manual check on a runtime task, as the menu starts it.
void check(bool manual) {
  auto h = handle();
  h.runtime().spawn([h, manual] { up::check(h, manual); });
}

std::vector<shell::headless::PendingDialog> take_dialogs() {
  auto ds = be().dialogs();
  for (const auto& d : ds) be().answer_dialog(d.id, {});
  return ds;
}

TEST(UpdateCycle, UpToDateAndFailure) {
  set_feed(200, R"({"version":"2.5.2","packages":{}})");
  check(true);
  ASSERT_TRUE(be().wait_for_dialog());
  auto ds = take_dialogs();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].dialog.title, "Tamo ist aktuell");
  EXPECT_EQ(ds[0].dialog.message, "Tamo 2.5.2 ist die neueste Version.");
  EXPECT_EQ(ds[0].dialog.kind, shell::DialogKind::Info);

  set_feed(500, "");
  check(true);
  ASSERT_TRUE(be().wait_for_dialog());
  ds = take_dialogs();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].dialog.title, "Keine Verbindung");
  EXPECT_EQ(ds[0].dialog.kind, shell::DialogKind::Warning);

  // Refused answers count as failures: a feed over 1 MiB, and a redirect away from https.
  set_feed(200, std::string((1 << 20) + 1, ' '));
  check(true);
  ASSERT_TRUE(be().wait_for_dialog());
  EXPECT_EQ(take_dialogs().at(0).dialog.title, "Keine Verbindung");
  {
    std::lock_guard lk(W->feed.mu);
    W->feed.redirect = "http://127.0.0.1:" + std::to_string(W->port) + "/downloads/tamo/latest.json";
  }
  set_feed(200, R"({"version":"2.5.2","packages":{}})");
  check(true);
  ASSERT_TRUE(be().wait_for_dialog());
  EXPECT_EQ(take_dialogs().at(0).dialog.title, "Keine Verbindung");
  {
    std::lock_guard lk(W->feed.mu);
    W->feed.redirect.clear();
  }

  // An automatic check that fails says nothing; the state stays.
  const int before = [] {
    std::lock_guard lk(W->feed.mu);
    return W->feed.feed_requests;
  }();
  check(false);
  ASSERT_TRUE(apptest::eventually([&] {
    std::lock_guard lk(W->feed.mu);
    return W->feed.feed_requests == before + 1;
  }));
  apptest::on_main(handle(), [] {});
  EXPECT_FALSE(be().wait_for_dialog(200ms));
  EXPECT_EQ(state().stage, up::UpdateStage::NoUpdate);
  EXPECT_FALSE(be().window("main")->capsule.value_or(shell::Capsule{}).visible);
}

TEST(UpdateCycle, AManualCheckDuringAnAutomaticOneAsksNothing) {
  set_feed(200, R"({"version":"2.5.2","packages":{}})");
  {
    std::lock_guard lk(W->feed.mu);
    W->feed.feed_gate_open = false;
    W->feed.feed_requests = 0;
  }
  check(false);
  ASSERT_TRUE(apptest::eventually([] {
    std::lock_guard lk(W->feed.mu);
    return W->feed.feed_requests == 1;
  }));
  up::check(handle(), true);  // returns at once: the other check is asking
  W->feed.open_gate(&Feed::feed_gate_open);
  ASSERT_TRUE(apptest::eventually([] { return !up::CHECKING.load(); }));
  EXPECT_FALSE(be().wait_for_dialog(200ms));
  std::lock_guard lk(W->feed.mu);
  EXPECT_EQ(W->feed.feed_requests, 1);
}

TEST(UpdateCycle, DownloadedWithoutAKnownSizeAndAnnouncedOnce) {
  {
    std::lock_guard lk(W->feed.mu);
    W->feed.package = updtest::tar_gz(updtest::good_entries("2.6.0"));
    W->feed.chunked = true;
    W->feed.package_gate_open = false;
  }
  set_feed(200, W->feed_json("2.6.0", " Fehlerbehebungen. Mehr Stabilität.\n"));
  check(true);
  // Half of the package has come: Available, no progress, the capsule and the popover show.
  ASSERT_TRUE(W->feed.wait_gate(&Feed::package_half_sent));
  ASSERT_TRUE(apptest::eventually([] { return be().window("main")->popover.has_value(); }));
  auto st = state();
  EXPECT_EQ(st.stage, up::UpdateStage::Available);
  EXPECT_EQ(st.version, "2.6.0");
  EXPECT_EQ(st.notes, "Fehlerbehebungen. Mehr Stabilität.");
  EXPECT_TRUE(st.downloading);
  const auto w = *be().window("main");
  ASSERT_TRUE(w.capsule);
  EXPECT_EQ(w.capsule->label, "Update verfügbar");
  EXPECT_TRUE(w.capsule->progress_visible);
  // The install line is built but hidden.
  EXPECT_TRUE(shell::menu::find(*be().menu(), "update-installieren")->hidden);

  // The feed republishes 2.6.0 with another package meanwhile: a check takes the new
  // entry and leaves the running download alone.
  const std::string first_package = W->feed.package;
  const std::string first_feed = W->feed.body;
  {
    std::lock_guard lk(W->feed.mu);
    W->feed.package = updtest::tar_gz(updtest::good_entries("2.6.0-republished"));
  }
  set_feed(200, W->feed_json("2.6.0", " Fehlerbehebungen. Mehr Stabilität.\n"));
  up::check(handle(), false);
  ASSERT_TRUE(state().update);
  EXPECT_NE(state().update->signature, (*pkg_update(first_feed)).signature);
  EXPECT_TRUE(state().downloading);

  // Once bytes have come, the progress is absent while the size is unknown, and the
  // popover says it loads, without a percentage.
  ASSERT_TRUE(apptest::eventually([] { return !state().progress.has_value(); }));
  apptest::on_main(handle(), [] { app::update_ui::refresh(handle()); });
  const auto loading = *be().window("main");
  ASSERT_TRUE(loading.popover);
  bool found = false;
  for (const auto& e : loading.popover->elements) found = found || e.text == "Wird im Hintergrund geladen …";
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(loading.capsule->progress, 0);
  W->feed.open_gate(&Feed::package_gate_open);
  ASSERT_TRUE(apptest::eventually([] { return state().stage == up::UpdateStage::Ready; }));
  st = state();
  EXPECT_EQ(st.progress, 1.0);
  // The bytes downloaded are the first package, kept with the signature that verified them.
  ASSERT_TRUE(st.bytes);
  EXPECT_EQ(st.bytes->data, first_package);
  EXPECT_EQ(st.bytes->update.signature, pkg_update(first_feed)->signature);
  EXPECT_FALSE(st.downloading);

  // Announced once, with the notes' first sentence.
  ASSERT_TRUE(apptest::eventually([] {
    std::lock_guard lk(W->mu);
    return !W->posted.empty();
  }));
  {
    std::lock_guard lk(W->mu);
    ASSERT_EQ(W->posted.size(), 1u);
    EXPECT_EQ(W->posted[0].id, "tamo-update-2.6.0");
    EXPECT_EQ(W->posted[0].title, "Tamo 2.6.0 ist da");
    EXPECT_EQ(W->posted[0].body, "Fehlerbehebungen");
    EXPECT_EQ(W->posted[0].target, "revuriz://update");
  }
  EXPECT_EQ(up::prefs(handle())["benachrichtigt"], "2.6.0");
  // The capsule, the menus and the status item follow.
  ASSERT_TRUE(apptest::eventually([] { return be().window("main")->capsule->label == "Neu starten zum Aktualisieren"; }));
  ASSERT_TRUE(apptest::eventually([] { return !shell::menu::find(*be().menu(), "update-installieren")->hidden; }));
  EXPECT_EQ(shell::menu::find(*be().menu(), "update-installieren")->text, "Update auf 2.6.0 installieren …");
  ASSERT_TRUE(apptest::eventually([] {
    const auto item = be().status_item("tamo");
    return item && shell::menu::find(item->menu, "update-installieren") != nullptr;
  }));
  const auto item = *be().status_item("tamo");
  EXPECT_EQ(item.icon.rgba[(5 * 58 + 52) * 4 + 3], 255);  // the dot

  // A later check asks no feed, opens the popover and announces nothing again.
  const int feed_before = [] {
    std::lock_guard lk(W->feed.mu);
    return W->feed.feed_requests;
  }();
  apptest::on_main(handle(), [] { handle().close_popover("main"); });
  up::check(handle(), true);
  ASSERT_TRUE(apptest::eventually([] { return be().window("main")->popover.has_value(); }));
  {
    std::lock_guard lk(W->feed.mu);
    EXPECT_EQ(W->feed.feed_requests, feed_before);
  }
  std::lock_guard lk(W->mu);
  EXPECT_EQ(W->posted.size(), 1u);
}

// Puts the 2.5.2 tree back. Two things write into it besides the test: an installation,
// which holds INSTALL while it works, and every redraw of the update interface, which
// learns whether the tree can replace itself by creating a file in it and removing it
// again, on the main thread. So the tree is put back on the main thread, under INSTALL.
void reset_tree() {
  const std::string failed = apptest::on_main(handle(), []() -> std::string {
    std::lock_guard none_running(up::INSTALL);
    try {
      std::filesystem::remove_all(W->bundle);
      updtest::write_tree(W->bundle, "2.5.2");
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  });
  ASSERT_EQ(failed, "") << "the installed tree cannot be put back";
}

std::optional<std::string> installed_version() {
  return base::read_file(W->bundle / "Contents" / "Resources" / "version");
}

TEST(UpdateCycle, InstallAtQuitFollowsTheChoice) {
  ASSERT_EQ(state().stage, up::UpdateStage::Ready);
  const auto prefs = *up::prefs_path(handle());
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool recording;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"automatisch false", R"({"automatisch":false,"benachrichtigt":"2.6.0"})", false, false},
      {"automatisch missing", R"({"benachrichtigt":"2.6.0"})", false, true},
      {"automatisch true", R"({"automatisch":true})", false, true},
      {"automatisch the text false", R"({"automatisch":"false"})", false, true},
      {"while recording", R"({"automatisch":true})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_tree();
    ASSERT_TRUE(base::write_atomic(prefs, *c.file));
    W->recording = c.recording;
    up::install_on_quit();
    EXPECT_EQ(installed_version(), c.installs ? "2.6.0" : "2.5.2");
    // The state is not changed by a quit's installation.
    EXPECT_EQ(state().stage, up::UpdateStage::Ready);
  }
  W->recording = false;
  reset_tree();
}

TEST(UpdateCycle, OneInstallationAtATime) {
  ASSERT_EQ(state().stage, up::UpdateStage::Ready);
  ASSERT_TRUE(base::write_atomic(*up::prefs_path(handle()), R"({"automatisch":true})"));
  // While an installation runs, the quit does not start a second one.
  {
    std::lock_guard running(up::INSTALL);
    up::install_on_quit();
  }
  EXPECT_EQ(installed_version(), "2.5.2");
  // A check while installing asks no feed and downloads nothing again, so nothing marks
  // a second copy ready for the quit or the popover.
  set_feed(200, W->feed_json("2.6.0", "Neu."));
  const int feed_before = [] {
    std::lock_guard lk(W->feed.mu);
    return W->feed.feed_requests;
  }();
  {
    std::lock_guard lk(up::ST.mu);
    up::ST.st.stage = up::UpdateStage::Installing;
  }
  apptest::on_main(handle(), [] { handle().close_popover("main"); });
  up::check(handle(), false);
  up::check(handle(), true);
  // The manual one still opens the popover, which shows the installation.
  EXPECT_TRUE(apptest::eventually([] { return be().window("main")->popover.has_value(); }));
  EXPECT_EQ(be().window("main")->capsule.value_or(shell::Capsule{}).label, "Wird installiert …");
  EXPECT_EQ(state().stage, up::UpdateStage::Installing);
  EXPECT_EQ(up::ready_version(), std::nullopt);  // absent while installing
  {
    std::lock_guard lk(W->feed.mu);
    EXPECT_EQ(W->feed.feed_requests, feed_before);
  }
  {
    std::lock_guard lk(up::ST.mu);
    up::ST.st.stage = up::UpdateStage::Ready;
  }
  reset_tree();
}

TEST(UpdateCycle, PopoverInstallFailsThenInstallsAndRestartsIntoTheTree) {
  ASSERT_EQ(state().stage, up::UpdateStage::Ready);
  // The checkbox stores the choice and the popover stays open.
  apptest::on_main(handle(), [] { app::update_ui::show_popover(handle()); });
  be().click_popover("auto", false);
  EXPECT_EQ(up::prefs(handle())["automatisch"], false);
  ASSERT_TRUE(apptest::eventually([] { return be().window("main")->popover.has_value(); }));

  // Restart while recording: nothing but a redraw.
  W->recording = true;
  be().click_popover("restart");
  EXPECT_EQ(state().stage, up::UpdateStage::Ready);
  W->recording = false;

  // A package whose bytes changed after the download: refused, the popover offers the installer.
  const auto good = state().bytes;
  {
    std::lock_guard lk(up::ST.mu);
    auto bad = std::make_shared<up::Verified>(*good);
    bad->data[bad->data.size() / 3] ^= 1;
    up::ST.st.bytes = bad;
  }
  be().click_popover("restart");
  ASSERT_TRUE(apptest::eventually([] { return state().failed && state().stage == up::UpdateStage::Ready; }));
  ASSERT_TRUE(apptest::eventually([] {
    const auto w = be().window("main");
    if (!w->popover) return false;
    for (const auto& e : w->popover->elements) {
      if (e.text == "Installer laden" && e.enabled && e.is_default) return true;
    }
    return false;
  }));
  EXPECT_EQ(installed_version(), "2.5.2");
  be().click_popover("installer");
  {
    std::lock_guard lk(W->mu);
    ASSERT_FALSE(W->opened.empty());
    EXPECT_EQ(W->opened.back(), "https://127.0.0.1:" + std::to_string(W->port) + "/downloads/tamo/");
  }
  // "finder" opens the folder that holds the tree.
  apptest::on_main(handle(), [] { up::action(handle(), "finder"); });
  {
    std::lock_guard lk(W->mu);
    EXPECT_EQ(W->opened.back(), "file://" + (W->root / "lib").string());
  }

  // The verified bytes again: installed with their own signature (the feed's entry names
  // the republished package by now), and the program restarts into the new tree.
  {
    std::lock_guard lk(up::ST.mu);
    up::ST.st.bytes = good;
  }
  be().click_popover("restart");
  const auto result = W->app->wait_for_exit_for(30s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->restart);
  EXPECT_EQ(result->restart_executable, (W->bundle / "Contents" / "MacOS" / "tamo").string());
  EXPECT_EQ(installed_version(), "2.6.0");
}

}  // namespace
