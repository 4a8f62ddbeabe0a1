// The shell's plugins in one process: deep-link delivery, message dialogs, the system
// opener and the updater's interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support.hpp"

namespace shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::basic_context;

Context deep_link_context() {
  auto c = basic_context();
  // Plugin settings are JSON keyed by plugin name; the deep-link section keeps its schemes as a
  // list under "desktop".
  c.config.plugins = {{"deep-link", {{"desktop", {{"schemes", {"revuriz"}}}}}}};
  return c;
}

TEST(DeepLink, SchemesAndLinksInArguments) {
  // Schemes are lower-cased, and empty strings and non-strings are skipped without an error: three
  // entries leave one.
  EXPECT_THAT(deep_link::schemes_from_config({{"desktop", {{"schemes", {"RevuRiz", "", 3}}}}}), ElementsAre("revuriz"));
  EXPECT_TRUE(deep_link::schemes_from_config(nullptr).empty());
  // A bare string in place of the list yields no schemes; it is not taken as a list of one.
  EXPECT_TRUE(deep_link::schemes_from_config({{"desktop", {{"schemes", "revuriz"}}}}).empty());
  // Three of these seven are links. The scheme matches without regard to case, yet the argument is
  // returned as written ("REVURIZ:foo"). A colon is required, so plain "revuriz" fails, but
  // nothing has to follow it, so "revuriz:" passes. "revurizz" shows that a mere prefix match is
  // not enough.
  std::vector<std::string> args = {"revuriz://open?path=/x", "--flag", "REVURIZ:foo", "revuriz", "revurizz://x",
                                   "https://app.tamo.example/", "revuriz:"};
  EXPECT_THAT(deep_link::links_in(args, {"revuriz"}), ElementsAre("revuriz://open?path=/x", "REVURIZ:foo", "revuriz:"));
}

TEST(DeepLink, StartLinksAndDeliveryOfNewLinks) {
  auto backend = headless::make_backend();
  Builder b;
  b.plugin(deep_link::init());
  // The first entry is the program path, as in argv. Only the link survives the filter, with its
  // %2F still encoded.
  b.args = std::vector<std::string>{"/usr/bin/tamo", "revuriz://open?path=%2Faufgaben", "other"};
  auto app = build(std::move(b), deep_link_context(), backend);
  ASSERT_TRUE(app.has_value());
  AppHandle h = app->handle();
  // The result has two layers: the outer one fails when the plugin is not registered, the inner
  // one is empty when the start brought no links. Hence the double dereference below.
  auto start = deep_link::get_current(h);
  ASSERT_TRUE(start.has_value());
  ASSERT_TRUE(start->has_value());
  EXPECT_THAT(**start, ElementsAre("revuriz://open?path=%2Faufgaben"));
  EXPECT_THAT(deep_link::registered_schemes(h), ElementsAre("revuriz"));

  std::vector<std::string> payloads;
  // The payload is a JSON array in text form, one event for each delivery that has links. The list
  // is read right after deliver returns, so the test relies on listeners having run by then.
  h.listen(std::string(deep_link::kOpenedEvent), [&](const std::string& p) { payloads.push_back(p); });
  ASSERT_TRUE(deep_link::deliver(h, {"revuriz://a", "https://x.example/", "revuriz://b"}).has_value());
  // Succeeds without an event: the list below has one entry, with no "[]" after it.
  ASSERT_TRUE(deep_link::deliver(h, {"https://only.example/"}).has_value());  // nothing to announce
  EXPECT_THAT(payloads, ElementsAre(R"(["revuriz://a","revuriz://b"])"));

  // Started without links: no list.
  Builder none;
  none.plugin(deep_link::init());
  none.args = std::vector<std::string>{"/usr/bin/tamo"};
  auto plain = build(std::move(none), deep_link_context(), headless::make_backend());
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(deep_link::get_current(plain->handle())->has_value());
  // Not registered: an error.
  auto bare = build(Builder{}, basic_context(), headless::make_backend());
  EXPECT_FALSE(deep_link::get_current(bare->handle()).has_value());
  EXPECT_FALSE(deep_link::deliver(bare->handle(), {"revuriz://a"}).has_value());
}

TEST(Dialogs, MessageDialogsAnswerOnTheMainThread) {
  headless::AppThread t(
      [] {
        Builder b;
        b.plugin(dialog::init());
        return b;
      },
      basic_context());
  ASSERT_TRUE(t.backend().wait_until_running());
  AppHandle h = t.handle();
  std::promise<DialogAnswer> answered;
  // The call blocks until the dialog is answered, so it needs a thread of its own while this one
  // plays the user.
  std::thread waiter([&] {
    auto a = dialog::blocking_message(h, MessageDialog{"Tamo", "Tamo 2.5.2 is the latest version.", DialogKind::Info,
                                                       {"OK"}});
    ASSERT_TRUE(a.has_value());
    answered.set_value(*a);
  });
  // Without this wait the list of pending dialogs could still be empty when it is read.
  ASSERT_TRUE(t.backend().wait_for_dialog());
  auto pending = t.backend().dialogs();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].dialog.message, "Tamo 2.5.2 is the latest version.");
  ASSERT_TRUE(t.backend().answer_dialog(pending[0].id, DialogAnswer{false, 0}));
  waiter.join();
  EXPECT_FALSE(answered.get_future().get().dismissed);
  // An answered dialog is no longer pending, so a second answer to the same id is refused.
  EXPECT_FALSE(t.backend().answer_dialog(pending[0].id, DialogAnswer{}));

  std::promise<bool> on_main;
  // This form does not wait: it returns before an answer exists and later runs the callback on the
  // main thread.
  ASSERT_TRUE(dialog::message(h, MessageDialog{"t", "m"}, [&](DialogAnswer) { on_main.set_value(h.is_main_thread()); }));
  ASSERT_TRUE(t.backend().wait_for_dialog());
  ASSERT_TRUE(t.backend().answer_dialog(t.backend().dialogs().at(0).id, DialogAnswer{true, 0}));
  EXPECT_TRUE(on_main.get_future().get());
  // A blocking dialog cannot wait on the main thread.
  std::promise<bool> refused;
  // Answers arrive through the main thread, so waiting there would hold up the very loop that has
  // to deliver them. The call returns an error at once instead.
  ASSERT_TRUE(h.run_on_main_thread([&] { refused.set_value(!dialog::blocking_message(h, {}).has_value()); }));
  EXPECT_TRUE(refused.get_future().get());
}

TEST(Dialogs, NotRegisteredAndDroppedAtTheEnd) {
  auto bare = build(Builder{}, basic_context(), headless::make_backend());
  EXPECT_FALSE(dialog::message(bare->handle(), MessageDialog{}).has_value());

  headless::AppThread t(
      [] {
        Builder b;
        b.plugin(dialog::init());
        return b;
      },
      basic_context());
  ASSERT_TRUE(t.backend().wait_until_running());
  AppHandle h = t.handle();
  std::promise<bool> failed;
  // Waits on a dialog that nobody answers; only the end of the loop can release it.
  std::thread waiter([&] { failed.set_value(!dialog::blocking_message(h, MessageDialog{"t", "m"}).has_value()); });
  ASSERT_TRUE(t.backend().wait_for_dialog());
  // The dialog has to be pending before the exit is requested, otherwise the call might be refused
  // up front and the test would not cover a dropped one.
  h.exit(0);
  t.wait_for_exit();
  waiter.join();
  EXPECT_TRUE(failed.get_future().get());  // the loop ended without an answer
}

TEST(Opener, TheLauncherIsReplaceableAndGetsTheUrlUnchanged) {
  std::vector<std::string> opened;
  Builder b;
  // The launcher handed to init takes the place of the default one. It records the URL before it
  // decides on failure, so a failed call shows in the list as well.
  b.plugin(opener::init({[&](const std::string& url) -> std::expected<void, Error> {
    opened.push_back(url);
    if (url == "fail:") return std::unexpected(Error{"no handler"});
    return {};
  }}));
  auto app = build(std::move(b), basic_context(), headless::make_backend());
  ASSERT_TRUE(app.has_value());
  EXPECT_TRUE(opener::open_url(app->handle(), "https://elsewhere.example/a?b=1;rm -rf $HOME").has_value());
  // An error from the launcher reaches the caller of open_url.
  EXPECT_FALSE(opener::open_url(app->handle(), "fail:").has_value());
  EXPECT_THAT(opened, ElementsAre("https://elsewhere.example/a?b=1;rm -rf $HOME", "fail:"));
  auto bare = build(Builder{}, basic_context(), headless::make_backend());
  EXPECT_FALSE(opener::open_url(bare->handle(), "https://x.example/").has_value());
}

TEST(Opener, XdgOpenIsStartedWithAnArgumentVectorNotAShell) {
  EXPECT_THAT(opener::xdg_open_argv("mailto:a@b.example"), ElementsAre("xdg-open", "mailto:a@b.example"));
  testing::TempDir dir;
  auto bin = dir.path / "bin";
  std::filesystem::create_directories(bin);
  auto record = dir.path / "record";
  auto marker = dir.path / "injected";
  // The fake handler blocks when it opens the FIFO for writing until the test opens it for
  // reading, and the test does so only after the launch has returned. A launch that waited for the
  // handler to finish would therefore hang here.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  {
    // The inner block closes the script, so it is complete on disk before it is run; Linux also
    // refuses to execute a file that is still open for writing.
    std::ofstream s(bin / "xdg-open");
    // Writes one line per argument, so a URL split at its spaces would show up as several lines.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << "'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The fake directory comes first and hides a real xdg-open. The old entries stay, so that touch
  // could be found if a shell did run the commands in the URL; otherwise a missing marker would
  // prove little.
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  testing::ScopedEnv env("PATH", path.c_str());
  // Holds both forms of command substitution, a semicolon and spaces. A shell would create the
  // marker file; passed as one argument, the text comes back unchanged on a single line.
  std::string url = "https://x.example/?q=$(touch " + marker.string() + ");`touch " + marker.string() + "`";
  ASSERT_TRUE(opener::launch_with_xdg_open(url).has_value());
  // Opening the FIFO waits for the fake handler; reading ends when it is done.
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre(url));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The search path is now the parent of bin, which has no xdg-open itself, so the failed start
  // must be reported to the caller.
  testing::ScopedEnv none("PATH", dir.path.c_str());
  EXPECT_FALSE(opener::launch_with_xdg_open("https://x.example/").has_value());
}

TEST(Updater, SettingsDemandHttpsEndpoints) {
  auto ok = updater::parse_settings(
      {{"endpoints", {"https://www.tamo.example/downloads/tamo/latest.json"}}, {"pubkey", "cHVia2V5"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_THAT(ok->endpoints, ElementsAre("https://www.tamo.example/downloads/tamo/latest.json"));
  EXPECT_EQ(ok->pubkey, "cHVia2V5");
  EXPECT_FALSE(ok->insecure_transport);
  // Plain http is refused unless the settings switch it on by name, as the next case does.
  EXPECT_FALSE(updater::parse_settings({{"endpoints", {"http://www.tamo.example/latest.json"}}}).has_value());
  EXPECT_TRUE(updater::parse_settings({{"endpoints", {"http://127.0.0.1:8080/latest.json"}},
                                       {"dangerousInsecureTransportProtocol", true}})
                  .has_value());
  // Endpoints have to be a list: a single string is an error here, even when it is a valid https
  // URL.
  EXPECT_FALSE(updater::parse_settings({{"endpoints", "https://x.example/"}}).has_value());
  EXPECT_FALSE(updater::parse_settings({{"endpoints", {"not a url"}}}).has_value());
  // Having no settings at all is accepted, unlike settings that are malformed.
  EXPECT_TRUE(updater::parse_settings(nullptr).has_value());
}

TEST(Updater, AnInsecureFeedFailsTheBuildAndTheStubFindsNothing) {
  auto ctx = basic_context();
  ctx.config.plugins = {{"updater", {{"endpoints", {"http://www.tamo.example/latest.json"}}}}};
  Builder bad;
  bad.plugin(updater::init());
  // The settings are checked while the app is built, so a bad feed stops the start instead of
  // surfacing at the first check for updates.
  auto failed = build(std::move(bad), std::move(ctx), headless::make_backend());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, HasSubstr("https"));

  auto good = basic_context();
  good.config.plugins = {{"updater", {{"endpoints", {"https://www.tamo.example/downloads/tamo/latest.json"}}}}};
  Builder b;
  b.plugin(updater::init());
  auto app = build(std::move(b), std::move(good), headless::make_backend());
  ASSERT_TRUE(app.has_value());
  // With no source given to init, a check succeeds and finds no update, which differs from a
  // failed check. A download has nothing to fetch from and returns an error.
  auto r = updater::check(app->handle());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(updater::download(app->handle(), updater::Update{}, nullptr).has_value());
}

TEST(Updater, ASourceIsAskedWithTheConfiguredFeedAndThePackageVersion) {
  // Stands in for the update server: check stores what it was asked with, and the test reads that
  // back. The other overrides return fixed results.
  struct Recording final : updater::Source {
    std::vector<std::string> endpoints;
    std::string current;
    std::expected<std::optional<updater::Update>, Error> check(const updater::Settings& s,
                                                               const SemVer& v) override {
      endpoints = s.endpoints;
      // Rebuilds the text from the parsed numbers: 2, 5 and 2 give "2.5.2".
      current = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
      return updater::Update{"2.6.0", current, std::nullopt, std::nullopt, "https://x.example/p", "sig"};
    }
    std::expected<std::string, Error> download(const updater::Settings&, const updater::Update&,
                                               const updater::Progress&) override {
      return std::string("pkg");
    }
    std::expected<void, Error> verify(const updater::Settings&, const updater::Update&, std::string_view) override {
      return {};
    }
    std::expected<void, Error> install(const updater::Settings&, const updater::Update&, std::string_view) override {
      return {};
    }
  };
  // Shared with the plugin, so the test can still read the recorded fields after the builder has
  // been moved away.
  auto src = std::make_shared<Recording>();
  auto ctx = basic_context();
  ctx.config.plugins = {{"updater", {{"endpoints", {"https://www.tamo.example/downloads/tamo/latest.json"}}}}};
  Builder b;
  b.plugin(updater::init(src));
  auto app = build(std::move(b), std::move(ctx), headless::make_backend());
  ASSERT_TRUE(app.has_value());
  auto r = updater::check(app->handle());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->version, "2.6.0");
  // This test sets no version itself, so the expected text has to follow the one basic_context
  // supplies.
  EXPECT_EQ(src->current, "2.5.2");
  EXPECT_THAT(src->endpoints, ElementsAre("https://www.tamo.example/downloads/tamo/latest.json"));
}

}  // namespace
}  // namespace shell
