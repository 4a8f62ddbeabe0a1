// The update subsystem's rules: the schedule's waits, the activation rule, the stage
// machine of offers and downloads, the announcement's body, the dialogs' texts, where the
// program's tree lives, the capsule and the popover's layout, and the status item's image.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/statusitem.hpp"
#include "app/update_ui.hpp"
#include "app/updates/updates.hpp"
#include "app_test_support.hpp"
#include "support/need.hpp"

namespace app = tamo_app_lib;
namespace up = tamo_app_lib::updates;
namespace ui = tamo_app_lib::update_ui;
using up::UpdateStage;
using namespace std::chrono_literals;

namespace {

TEST(Schedule, WaitAfterACheck) {
  const std::vector<std::tuple<std::chrono::seconds, std::uint64_t, std::chrono::seconds>> cases = {
      {3600s, 0, 3300s},     {3600s, 600, 3900s},  {3600s, 601, 3300s},
      {3600s, 300, 3600s},   {3600s, 999'999'999, 3300s + std::chrono::seconds(999'999'999 % 601)},
      {100s, 0, 90s},        {100s, 20, 110s},     {9s, 5, 9s},  // a base under 10 s is used unchanged
      {-5s, 3, 0s},
  };
  for (const auto& [base, nanos, want] : cases) {
    EXPECT_EQ(up::next_wait(base, nanos), want) << base.count() << " s, " << nanos << " ns";
  }
  for (std::uint64_t n = 0; n < 2000; n += 7) {
    const auto w = up::next_wait(3600s, n);
    EXPECT_GE(w, 3300s);
    EXPECT_LE(w, 3900s);
  }
}

TEST(Schedule, ActivationAfterAnHour) {
  const std::uint64_t hour = 3600 * 1000;
  const std::uint64_t t0 = 10'000'000;
  EXPECT_TRUE(up::activation_wakes(std::nullopt, t0));  // no check yet
  EXPECT_FALSE(up::activation_wakes(t0, t0 + 59 * 60 * 1000));
  EXPECT_FALSE(up::activation_wakes(t0, t0 + hour));  // exactly an hour is not enough
  EXPECT_TRUE(up::activation_wakes(t0, t0 + hour + 1000));
}

up::St fresh() { return {}; }

shell::updater::Update offer(std::string version, std::optional<std::string> notes = std::nullopt,
                             std::string signature = "sig") {
  shell::updater::Update u;
  u.version = std::move(version);
  u.notes = std::move(notes);
  u.download_url = "https://127.0.0.1/p";
  u.signature = std::move(signature);
  return u;
}

TEST(StageMachine, OffersAndDownloads) {
  // A first offer: Available with progress 0, notes trimmed, a download starts.
  auto st = fresh();
  EXPECT_FALSE(up::take_offer(st, offer("2.6.0", "  Schneller.\n")));
  EXPECT_EQ(st.stage, UpdateStage::Available);
  EXPECT_EQ(st.notes, "Schneller.");
  EXPECT_EQ(st.progress, 0.0);
  EXPECT_TRUE(st.downloading);

  // The same version again while its download runs: no second download.
  EXPECT_TRUE(up::take_offer(st, offer("2.6.0")));
  EXPECT_EQ(st.notes, "Schneller.");

  // A newer version while 2.6.0 still downloads: the state moves on at once; the old
  // download's bytes are dropped when it ends.
  st.progress = 0.5;
  EXPECT_TRUE(up::take_offer(st, offer("2.6.1")));
  EXPECT_EQ(st.version, "2.6.1");
  EXPECT_EQ(st.progress, 0.0);
  EXPECT_FALSE(up::take_download(st, offer("2.6.0"), std::string("old")));
  EXPECT_EQ(st.stage, UpdateStage::Available);
  EXPECT_FALSE(st.bytes);
  EXPECT_FALSE(st.downloading);

  // A failed download clears the progress and stays Available.
  st.downloading = true;
  EXPECT_FALSE(up::take_download(st, offer("2.6.1"), std::unexpected(shell::Error{"boom"})));
  EXPECT_EQ(st.stage, UpdateStage::Available);
  EXPECT_FALSE(st.progress);

  // A verified download of the current version: Ready with the bytes and progress 1.
  st.downloading = true;
  EXPECT_TRUE(up::take_download(st, offer("2.6.1"), std::string("pkg")));
  EXPECT_EQ(st.stage, UpdateStage::Ready);
  EXPECT_EQ(st.progress, 1.0);
  ASSERT_TRUE(st.bytes);
  EXPECT_EQ(st.bytes->data, "pkg");

  // A download that ends while an installation runs marks nothing ready again.
  st.stage = UpdateStage::Installing;
  EXPECT_FALSE(up::take_download(st, offer("2.6.1"), std::string("again")));
  EXPECT_EQ(st.stage, UpdateStage::Installing);
  EXPECT_EQ(st.bytes->data, "pkg");
}

TEST(StageMachine, TheBytesKeepTheSignatureTheyVerifiedWith) {
  // The feed republishes 2.6.0 with another package while the first one downloads: the
  // state follows the feed, the downloaded bytes keep their own signature.
  auto st = fresh();
  const auto first = offer("2.6.0", std::nullopt, "signature A");
  EXPECT_FALSE(up::take_offer(st, first));
  EXPECT_TRUE(up::take_offer(st, offer("2.6.0", std::nullopt, "signature B")));
  EXPECT_TRUE(up::take_download(st, first, std::string("package A")));
  ASSERT_TRUE(st.bytes);
  EXPECT_EQ(st.bytes->data, "package A");
  EXPECT_EQ(st.bytes->update.signature, "signature A");
  EXPECT_EQ(st.update->signature, "signature B");
  // And a later offer of the same version leaves the ready pair alone.
  EXPECT_FALSE(up::take_offer(st, offer("2.6.0", std::nullopt, "signature C")));
  EXPECT_EQ(st.stage, UpdateStage::Ready);
  EXPECT_EQ(st.bytes->update.signature, "signature A");
}

TEST(StageMachine, DownloadProgress) {
  EXPECT_EQ(up::progress_of(10, std::nullopt), std::nullopt);  // no total: absent, not 0
  EXPECT_EQ(up::progress_of(10, 0), 1.0);                      // a total of 0: full at once
  EXPECT_EQ(up::progress_of(5, 10), 0.5);
  EXPECT_EQ(up::progress_of(20, 10), 1.0);
}

TEST(Announcement, FirstSentence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fehlerbehebungen. Mehr Stabilität.", "Fehlerbehebungen"},
      {"Schneller! Und stabiler.", "Schneller!"},
      {"Version 2.6 bringt Tabs", "Version 2"},
      {"Wirklich? Ja.", "Wirklich?"},
      {"  \u00a0Neue Ansicht\u2003 ", "Neue Ansicht"},
      {"Nur ein Satz", "Nur ein Satz"},
      {" . . ", "Mit einem Klick aktualisieren."},
      {"...", "Mit einem Klick aktualisieren."},
      {"", "Mit einem Klick aktualisieren."},
  };
  for (const auto& [notes, want] : cases) EXPECT_EQ(up::first_sentence(notes), want) << notes;
}

TEST(Dialogs, Texts) {
  EXPECT_EQ(up::up_to_date_text(false, "2.5.2").message, "Tamo 2.5.2 is the latest version.");
  EXPECT_EQ(up::up_to_date_text(false, "2.5.2").title, "Tamo is up to date");
  EXPECT_EQ(up::up_to_date_text(true, "2.5.2").message, "Tamo 2.5.2 ist die neueste Version.");
  EXPECT_EQ(up::no_connection_text(true).title, "Keine Verbindung");
  EXPECT_EQ(up::no_connection_text(false).message, "Checking for updates failed. Please try again later.");
}

TEST(Location, BundleOfAnExecutable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/u/.local/lib/Tamo.app/Contents/MacOS/tamo", "/home/u/.local/lib/Tamo.app"},
      {"/opt/X.app/Contents/MacOS/tamo", "/opt/X.app"},
      {"/opt/Tamo.APP/Contents/MacOS/tamo", std::nullopt},
      {"/work/build/default/app/tamo", std::nullopt},
      {"/Contents/MacOS/tamo", std::nullopt},
      {"tamo", std::nullopt},
  };
  for (const auto& [exe, want] : cases) {
    const auto got = up::bundle_of(exe);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want) << exe;
  }
}

TEST(Location, WritableNotWritableNotUpdatable) {
  const auto root = std::filesystem::temp_directory_path() / ("tamo-loc-" + std::to_string(::getpid()));
  const auto bundle = root / "lib" / "Tamo.app";
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  EXPECT_EQ(up::location_of(bundle), up::BundleLocation::Writable);
  // No probe file stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(root / "lib" / "Tamo.app" / "Contents" / "MacOS"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "lib"), {}), 1);
  // A probe left by an earlier process with this id is cleared, and the probe still works.
  std::ofstream(bundle / (".tamo-schreibtest-" + std::to_string(::getpid()))) << "x";
  EXPECT_FALSE(up::writable(bundle));
  EXPECT_TRUE(up::writable(bundle));
  EXPECT_EQ(up::location_of(std::nullopt), up::BundleLocation::NotUpdatable);
  EXPECT_EQ(up::location_of(root / "AppTranslocation" / "x" / "Tamo.app"), up::BundleLocation::NotUpdatable);
  EXPECT_EQ(up::location_of(std::filesystem::path("/private/var/AppTranslocation/A/d/Tamo.app")),
            up::BundleLocation::NotUpdatable);
  EXPECT_EQ(up::location_of(std::filesystem::path("/Volumes/Tamo/Tamo.app")), up::BundleLocation::NotUpdatable);
  std::filesystem::remove_all(root);
}

// Runs `probe` in a child process as the user and group `id` and answers its exit code;
// absent when the child could not become that user.
std::optional<int> as_user(uid_t id, const std::function<int()>& probe) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(100);
    ::_exit(probe());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 100) return std::nullopt;
  return WEXITSTATUS(status);
}

TEST(Location, AFolderThatCannotBeWritten) {
  // Root writes into every folder, so root asks as an unprivileged user of its own, in a
  // child process; anyone else asks for itself.
  char tmpl[] = "/tmp/tamo-loc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  const auto bundle = root / "lib" / "Tamo.app";
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  const uid_t me = ::geteuid();
  const uid_t asker = me == 0 ? 65534 : me;  // "nobody"
  for (const auto& p : {root, root / "lib", bundle}) ::chown(p.c_str(), asker, asker);
  ::chmod(root.c_str(), 0755);
  const auto location_as_asker = [&]() -> std::optional<up::BundleLocation> {
    const auto probe = [&] { return static_cast<int>(up::location_of(bundle)); };
    if (me != 0) return up::location_of(bundle);
    const auto code = as_user(asker, probe);
    if (!code) return std::nullopt;
    return static_cast<up::BundleLocation>(*code);
  };
  struct Case {
    const char* what;
    std::filesystem::path locked;  // made read-only for the asker; empty: nothing
    up::BundleLocation want;
  };
  const std::vector<Case> cases = {
      {"both writable", {}, up::BundleLocation::Writable},
      {"the folder holding the tree", root / "lib", up::BundleLocation::NotWritable},
      {"the tree itself", bundle, up::BundleLocation::NotWritable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.locked.empty()) ::chmod(c.locked.c_str(), 0555);
    const auto got = location_as_asker();
    if (!c.locked.empty()) ::chmod(c.locked.c_str(), 0755);
    if (!got) {
      std::filesystem::remove_all(root);
      TAMO_NEED_SERVICE("cannot ask as an unprivileged user (setresuid to 65534 failed)");
    }
    EXPECT_EQ(*got, c.want);
    // The probe leaves nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "lib"), {}), 1);
    EXPECT_TRUE(std::filesystem::is_empty(bundle / "Contents" / "MacOS"));
  }
  std::filesystem::remove_all(root);
}

up::View view(UpdateStage stage) {
  up::View v;
  v.stage = stage;
  v.version = "2.6.0";
  v.current = "2.5.2";
  return v;
}

TEST(Capsule, FollowsTheStage) {
  up::View v = view(UpdateStage::Available);
  v.progress = 0.42;
  auto c = ui::capsule_for(v);
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(c.label, "Update verfügbar");
  EXPECT_TRUE(c.progress_visible);
  EXPECT_DOUBLE_EQ(c.progress, 0.42);
  EXPECT_EQ(c.tooltip, "Tamo-Update");
  v.progress.reset();
  EXPECT_DOUBLE_EQ(ui::capsule_for(v).progress, 0);
  // The indicator's value follows every stage, hidden or not: 1 once ready.
  auto ready = view(UpdateStage::Ready);
  ready.progress = 1.0;
  c = ui::capsule_for(ready);
  EXPECT_EQ(c.label, "Neu starten zum Aktualisieren");
  EXPECT_FALSE(c.progress_visible);
  EXPECT_DOUBLE_EQ(c.progress, 1.0);
  EXPECT_EQ(ui::capsule_for(view(UpdateStage::Installing)).label, "Wird installiert …");
  EXPECT_FALSE(ui::capsule_for(view(UpdateStage::NoUpdate)).visible);
}

// Fixed measures: every label 15 pt high per line of 40 characters, buttons 8 pt a character.
ui::Measure measure() {
  ui::Measure m;
  m.label_height = [](const std::string& t, bool, double, double) {
    return 15.0 * static_cast<double>(1 + t.size() / 40) - 0.4;
  };
  m.button_width = [](const std::string& t) { return 8.0 * static_cast<double>(t.size()); };
  return m;
}

const shell::PopoverElement* find(const shell::Popover& p, std::string_view action_or_text) {
  for (const auto& e : p.elements) {
    if (e.action == action_or_text || e.text == action_or_text) return &e;
  }
  return nullptr;
}

TEST(Popover, StatusLineAndPrimaryButton) {
  using C = shell::TextColour;
  struct Case {
    const char* what;
    up::View v;
    std::string status;  // empty: no status line
    C colour;
    std::string primary;
    bool enabled;
  };
  auto with = [](up::View v, auto f) {
    f(v);
    return v;
  };
  const std::string loading = "Wird im Hintergrund geladen …";
  const std::string failure =
      "Das Update ließ sich nicht installieren (keine Berechtigung für den Programme-Ordner?). Der Installer von der "
      "Website hilft.";
  const std::string not_writable =
      "In den Ordner von Tamo kann nicht geschrieben werden, darum kann sich Tamo nicht selbst aktualisieren. Der "
      "Installer von der Website hilft.";
  const std::vector<Case> cases = {
      {"available 42 %", with(view(UpdateStage::Available), [](auto& v) { v.progress = 0.42; }), loading + " 42 %",
       C::Secondary, "Jetzt neu starten", false},
      {"available, size unknown", view(UpdateStage::Available), loading, C::Secondary, "Jetzt neu starten", false},
      {"ready", view(UpdateStage::Ready), "", C::Default, "Jetzt neu starten", true},
      {"ready while recording",
       with(view(UpdateStage::Ready), [](auto& v) { v.recording_note = std::string(up::RECORDING_NOTE); }),
       std::string(up::RECORDING_NOTE), C::Warning, "Jetzt neu starten", false},
      {"ready, failed", with(view(UpdateStage::Ready), [](auto& v) { v.failed = true; }), failure, C::Warning,
       "Installer laden", true},
      {"not updatable",
       with(view(UpdateStage::Available), [](auto& v) { v.location_note = std::string(up::LOCATION_NOTE); }),
       std::string(up::LOCATION_NOTE), C::Warning, "Im Finder zeigen", true},
      // No password is asked here: the popover says the folder cannot be written and
      // offers the installer at once, while downloading too.
      {"not writable", with(view(UpdateStage::Ready), [](auto& v) { v.needs_admin = true; }), not_writable,
       C::Warning, "Installer laden", true},
      {"not writable, downloading",
       with(view(UpdateStage::Available), [](auto& v) {
         v.needs_admin = true;
         v.progress = 0.42;
       }),
       not_writable, C::Warning, "Installer laden", true},
      {"not writable while recording",
       with(view(UpdateStage::Ready), [](auto& v) {
         v.needs_admin = true;
         v.recording_note = std::string(up::RECORDING_NOTE);
       }),
       std::string(up::RECORDING_NOTE), C::Warning, "Installer laden", true},
      {"installing", view(UpdateStage::Installing), "", C::Default, "Jetzt neu starten", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ui::status_text(c.v), c.status);
    const auto p = ui::popover_for(c.v, measure());
    const auto* primary = find(p, c.primary);
    ASSERT_TRUE(primary);
    EXPECT_TRUE(primary->is_default);
    EXPECT_EQ(primary->enabled, c.enabled);
    if (!c.status.empty()) {
      const auto* status = find(p, c.status);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->colour, c.colour);
    }
    const auto* heading = find(p, c.v.stage == UpdateStage::Available ? "Tamo 2.6.0 ist verfügbar" : "Tamo 2.6.0 ist bereit");
    ASSERT_TRUE(heading);
    EXPECT_TRUE(heading->bold);
  }
}

TEST(Popover, Layout) {
  // Ready, writable, not recording, no notes: heading, versions line, checkbox.
  auto v = view(UpdateStage::Ready);
  v.auto_install = false;
  const auto p = ui::popover_for(v, measure());
  // Heights round up to whole points: 15 each.
  EXPECT_DOUBLE_EQ(p.height, 72 + 15 + 15 + 2 + 18 + 12);
  EXPECT_DOUBLE_EQ(p.width, 340);
  ASSERT_EQ(p.elements.size(), 5u);
  const auto* versions = find(p, "Installiert: 2.5.2  →  neu: 2.6.0");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->colour, shell::TextColour::Secondary);
  // The layout counts upwards from 56 above the bottom edge; the heading ends 16 below the top.
  const double H = p.height;
  EXPECT_EQ(find(p, "auto")->frame, (shell::Frame{16, H - 56 - 18, 308, 18}));
  EXPECT_FALSE(find(p, "auto")->checked);
  EXPECT_EQ(versions->frame, (shell::Frame{16, H - (56 + 18 + 12) - 15, 308, 15}));
  EXPECT_EQ(find(p, "Tamo 2.6.0 ist bereit")->frame, (shell::Frame{16, 16, 308, 15}));
  // Buttons: "Jetzt neu starten" 17 chars = 136 pt; "Später" at its minimum of 80.
  EXPECT_EQ(find(p, "restart")->frame, (shell::Frame{330 - 136, H - 40, 136, 28}));
  EXPECT_EQ(find(p, "later")->frame, (shell::Frame{322 - 136 - 80, H - 40, 80, 28}));
}

TEST(StatusIcon, TheUpdateDot) {
  const auto plain = app::statusitem::icon(false, false);
  const auto dot = app::statusitem::icon(false, true);
  ASSERT_EQ(dot.width, 58u);
  ASSERT_EQ(dot.height, 36u);
  ASSERT_EQ(dot.rgba.size(), 58u * 36u * 4u);
  EXPECT_TRUE(dot.template_image);
  auto px = [](const shell::StatusItemIcon& i, int x, int y) { return &i.rgba[(y * 58 + x) * 4]; };
  const std::vector<std::tuple<int, int, int>> cases = {{52, 5, 255}, {48, 5, 255}, {47, 5, 127}, {46, 5, 0}};
  for (const auto& [x, y, alpha] : cases) {
    EXPECT_EQ(px(dot, x, y)[3], alpha) << x;
    if (alpha > 0) {
      EXPECT_EQ(px(dot, x, y)[0] | px(dot, x, y)[1] | px(dot, x, y)[2], 0);
    }
  }
  // Distance 7: the image's own pixel.
  EXPECT_EQ(px(dot, 45, 5)[3], px(plain, 45, 5)[3]);
  // Filled while recording, outlined otherwise: the mark's centre differs.
  EXPECT_NE(app::statusitem::icon(true, false).rgba, plain.rgba);
  // Every visible pixel is black.
  for (std::size_t i = 0; i < plain.rgba.size(); i += 4) {
    if (plain.rgba[i + 3]) {
      EXPECT_EQ(plain.rgba[i] | plain.rgba[i + 1] | plain.rgba[i + 2], 0);
    }
  }
}

TEST(StatusIcon, WatcherDecision) {
  using S = app::statusitem::Shown;
  EXPECT_FALSE(app::statusitem::watcher_should_update(true, std::nullopt, S{true, false}));  // nothing shown
  EXPECT_FALSE(app::statusitem::watcher_should_update(true, S{false, false}, S{false, false}));
  EXPECT_TRUE(app::statusitem::watcher_should_update(true, S{false, false}, S{true, false}));
  EXPECT_TRUE(app::statusitem::watcher_should_update(true, S{false, false}, S{false, true}));
  EXPECT_FALSE(app::statusitem::watcher_should_update(false, S{false, false}, S{true, false}));
}

}  // namespace
