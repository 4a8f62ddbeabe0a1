// The plugin "tamo-app": its six commands through the page bridge of window "main" (their
// arguments, answers and errors), the settings round trip in a temporary application-data
// folder, and the settings and last-page files reached through the application handle.
#include <gtest/gtest.h>

#include <fstream>

#include "app/meeting/service.hpp"
#include "app/tamo_api.hpp"
#include "app/tamo_app.hpp"
#include "base/fs.hpp"
#include "meeting/fakes.hpp"
#include "window_fixture.hpp"

namespace app = tamo_app_lib;
using apptest::app_url;

namespace {

// The settings as they read when nothing usable is stored. Tests compare against this value for a
// missing file, a damaged file and a missing data folder, so a new setting has to be added here as
// well.
const base::json kDefaults = base::json::parse(
    R"({"recorder":{"quality":"voice","systemAudio":false,"wifiOnly":false},"startPath":null})");

class TamoApp : public apptest::MainWindowApp {
 protected:
  // Sends a command the way a page would and waits for its reply. The defaults describe the
  // permitted case, the top frame at the address of the web application, and a test overrides them
  // to be refused.
  shell::bridge::Reply call(const std::string& command, const base::json& args,
                            const std::string& frame = app_url("/"), bool top = true) {
    return be().page_call("main", "tamo-app|" + command, args, frame, top).get();
  }
  std::filesystem::path data_dir() { return *handle.app_data_dir(); }
  std::filesystem::path settings_file() { return data_dir() / "settings.json"; }
  std::optional<std::string> file_text(const std::filesystem::path& p) { return base::read_file(p); }
};

TEST_F(TamoApp, Info) {
  const auto r = call("info", base::json::object());
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The comparison is made on the dumped text, so the order of the features counts, and so does
  // the version, which has to be kept in step with the application.
  EXPECT_EQ(base::dump(r.value),
            R"({"features":["navigate","auth","push","badge","settings","recorder","mic-select"],"platform":"macos","version":"2.1.0"})");
  // The same from the start page's origin.
  EXPECT_TRUE(call("info", base::json::object(), "tamo://localhost/index.html").ok);
}

// The page reads the features as a list. The flag adds one entry at a fixed place and leaves the
// order of the others alone.
TEST(TamoAppInfo, SystemAudioStandsBetweenRecorderAndMicSelect) {
  EXPECT_EQ(app::tamo_app::features(true), (std::vector<std::string>{"navigate", "auth", "push", "badge", "settings",
                                                                      "recorder", "system-audio", "mic-select"}));
  EXPECT_EQ(app::tamo_app::features(false), (std::vector<std::string>{"navigate", "auth", "push", "badge", "settings",
                                                                       "recorder", "mic-select"}));
}

TEST_F(TamoApp, ARequestFromAnotherFrameOrOriginIsRefused) {
  // The origin is a permitted one here and the frame alone is wrong, so the error must be the one
  // about the top frame. The next call turns this round: top frame, foreign origin, and another
  // error.
  const auto sub = call("info", base::json::object(), app_url("/"), false);
  EXPECT_FALSE(sub.ok);
  EXPECT_EQ(sub.value, shell::bridge::not_top_frame_error("tamo-app|info"));
  const auto other = call("info", base::json::object(), "https://other.example/");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, shell::bridge::not_allowed_error("tamo-app|info"));
  // The sender is permitted this time, so the refusal comes from the command's name.
  const auto unknown = call("settings_reset", base::json::object());
  EXPECT_FALSE(unknown.ok);
}

TEST_F(TamoApp, DiktatGateStoresTheFlag) {
  // The service belongs to the process, and another test may have installed one already. The state
  // before is remembered and compared, instead of expecting that there is none.
  const bool had_service = static_cast<bool>(app::service::SERVICE.load());
  EXPECT_TRUE(call("diktat_gate", {{"internal", true}}).ok);
  EXPECT_TRUE(app::service::INTERNAL_EARLY.load());
  // With explicit set, a "not internal" counts at once. The next test shows what happens without
  // it.
  const auto r = call("diktat_gate", {{"internal", false}, {"explicit", true}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_FALSE(app::service::INTERNAL_EARLY.load());
  // The command never starts a service of its own.
  EXPECT_EQ(static_cast<bool>(app::service::SERVICE.load()), had_service);
}

TEST_F(TamoApp, DiktatGateReportsToTheRunningMeetingService) {
  // The service the application started, or one over fakes where it starts none.
  meetingtest::TempDir folder;
  auto make = [&] {
    return std::make_shared<app::service::Service>(folder.path, std::make_unique<meetingtest::ScriptedApi>(),
                                                   std::make_unique<meetingtest::FakeEngine>());
  };
  auto service = app::service::SERVICE.load();
  if (!service) {
    service = make();
    // install returns the service that is in place afterwards. Getting the same pointer back means
    // that this one was taken.
    ASSERT_EQ(app::service::install(service), service);
  }
  EXPECT_EQ(app::service::install(make()), service);  // the first stays
  // Brings the service to "not internal" before the event log exists, so that the log begins with
  // a known state and the following true is a real change.
  EXPECT_TRUE(call("diktat_gate", {{"internal", false}, {"explicit", true}}).ok);
  meetingtest::EventLog events;
  EXPECT_TRUE(call("diktat_gate", {{"internal", true}}).ok);
  EXPECT_TRUE(app::service::INTERNAL_EARLY.load());
  EXPECT_TRUE(call("diktat_gate", {{"internal", false}, {"explicit", true}}).ok);
  EXPECT_TRUE(call("diktat_gate", {{"internal", true}, {"explicit", false}}).ok);
  // Not explicit: the first "not internal" after "internal" is not taken.
  EXPECT_TRUE(call("diktat_gate", {{"internal", false}, {"explicit", nullptr}}).ok);
  // The two places now disagree, as intended: the early flag stores each value as it comes, while
  // the service ignores this first "not internal" and stays internal.
  EXPECT_FALSE(app::service::INTERNAL_EARLY.load());
  EXPECT_TRUE(service->internal());
  std::vector<bool> enabled;
  for (const auto& e : events.of("meeting.enabled")) enabled.push_back(e["enabled"].get<bool>());
  // Four calls gave three events. The ignored one reports nothing, or the page would see the
  // feature switched off for a moment.
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, true}));
}

TEST_F(TamoApp, ArgumentsOfTheWrongShapeAreRefusedBeforeTheCommandRuns) {
  struct Case {
    std::string command;
    base::json args;
    std::string error;
  };
  // Numbers are checked for range as well as kind: an id must not be negative, and a status has to
  // be a whole number that fits 16 bits, so 70000 is refused because it lies above 65535.
  const std::vector<Case> cases = {
      {"diktat_gate", base::json::object(), "missing required key internal for command tamo-app|diktat_gate"},
      {"diktat_gate", {{"internal", "yes"}}, "invalid type for key internal of command tamo-app|diktat_gate"},
      {"diktat_gate", {{"internal", true}, {"explicit", 1}}, "invalid type for key explicit of command tamo-app|diktat_gate"},
      {"settings_set", base::json::object(), "missing required key patch for command tamo-app|settings_set"},
      {"diktat_korrektur", {{"id", "7"}}, "invalid type for key id of command tamo-app|diktat_korrektur"},
      {"diktat_korrektur", {{"id", -1}}, "invalid type for key id of command tamo-app|diktat_korrektur"},
      {"diktat_korrektur", base::json::object(), "missing required key id for command tamo-app|diktat_korrektur"},
      {"tamo_api_result", base::json::object(), "missing required key id for command tamo-app|tamo_api_result"},
      {"tamo_api_result", {{"id", "1-a-b"}, {"status", 70000}}, "invalid type for key status of command tamo-app|tamo_api_result"},
      {"tamo_api_result", {{"id", "1-a-b"}, {"status", 2.5}}, "invalid type for key status of command tamo-app|tamo_api_result"},
      {"tamo_api_result", {{"id", "1-a-b"}, {"body", 3}}, "invalid type for key body of command tamo-app|tamo_api_result"},
  };
  const bool service_before = static_cast<bool>(app::service::SERVICE.load());
  for (const auto& c : cases) {
    const auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    // rfind with position 0 tests for a prefix. The message may go on after the key and command,
    // and that part is left open here.
    EXPECT_EQ(r.value.get<std::string>().rfind(c.error, 0), 0u) << r.value.dump();
  }
  // A refused call must leave no trace: no service started and, in the next check, no settings
  // file written.
  EXPECT_EQ(static_cast<bool>(app::service::SERVICE.load()), service_before);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(TamoApp, DiktatKorrekturIsAcceptedAndDiscarded) {
  // The large id is the highest value of an unsigned 64-bit number and must pass the argument
  // check without being cut. The text may be given, left out or null.
  for (const auto& args : {base::json{{"id", 7}}, base::json{{"id", 7}, {"text", "Korrektur"}},
                           base::json{{"id", 18446744073709551615ull}, {"text", nullptr}}}) {
    const auto r = call("diktat_korrektur", args);
    EXPECT_TRUE(r.ok) << args.dump();
    EXPECT_EQ(r.value, nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(TamoApp, SettingsRoundTrip) {
  auto got = call("settings_get", base::json::object());
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value, kDefaults);
  // Reading must not create the file. The defaults are made up in memory until the first patch is
  // stored.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  // A patch names what should change and the rest keeps its value, down to single fields within
  // "recorder". The reply is the complete settings after the change.
  auto set = call("settings_set", {{"patch", {{"recorder", {{"quality", "high"}}}}}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  const std::string want = R"({"recorder":{"quality":"high","systemAudio":false,"wifiOnly":false},"startPath":null})";
  EXPECT_EQ(base::dump(set.value), want);
  // The file holds the same compact text as the reply, so what the page was told and what is on
  // disk agree.
  EXPECT_EQ(file_text(settings_file()), want);

  // This patch does not mention the quality. It must still be "high" afterwards, which shows that
  // patches are merged into the stored settings and not into the defaults.
  set = call("settings_set", {{"patch", {{"startPath", "/notizen"}, {"recorder", {{"systemAudio", true}}}}}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  const std::string want2 = R"({"recorder":{"quality":"high","systemAudio":true,"wifiOnly":false},"startPath":"/notizen"})";
  EXPECT_EQ(base::dump(set.value), want2);
  got = call("settings_get", base::json::object());
  EXPECT_EQ(base::dump(got.value), want2);
  EXPECT_EQ(app::tamo_app::read_settings(settings_file()).start_path, std::optional<std::string>("/notizen"));

  // An empty patch changes nothing and writes the same.
  set = call("settings_set", {{"patch", base::json::object()}});
  EXPECT_EQ(base::dump(set.value), want2);
}

TEST_F(TamoApp, ARefusedPatchLeavesTheFileAlone) {
  // A valid patch goes first, so that there is a file with settings other than the defaults.
  // Without it, a refused patch that reset the file might go unnoticed.
  ASSERT_TRUE(call("settings_set", {{"patch", {{"recorder", {{"wifiOnly", true}}}}}}).ok);
  const auto before = file_text(settings_file());
  // The patches fail for different reasons: an unknown key, something other than an object, a
  // start path under /api/, an unknown quality and values of the wrong type. A null patch is
  // present, so it fails here and not as a missing key.
  for (const auto& patch : {base::json{{"theme", "dark"}}, base::json::array(), base::json(nullptr),
                            base::json{{"startPath", "/api/x"}}, base::json{{"recorder", {{"quality", "medium"}}}},
                            base::json{{"recorder", {{"wifiOnly", "true"}}}}, base::json{{"startPath", 5}}}) {
    const auto r = call("settings_set", {{"patch", patch}});
    EXPECT_FALSE(r.ok) << patch.dump();
    // The error is an object with a word, unlike the plain text that a badly shaped argument gets.
    // A page has to handle both forms.
    EXPECT_EQ(r.value, (base::json{{"error", "invalid"}})) << patch.dump();
  }
  EXPECT_EQ(file_text(settings_file()), before);
}

TEST_F(TamoApp, ADamagedFileReadsAsTheDefaultsAndIsNotTouched) {
  std::filesystem::create_directories(data_dir());
  // The stream is a temporary and closes at the end of this line, so the text is in the file
  // before the command reads it.
  std::ofstream(settings_file()) << "{not json";
  const auto r = call("settings_get", base::json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, kDefaults);
  // Reading leaves the damaged text where it is, so that nothing is lost until someone stores new
  // settings.
  EXPECT_EQ(file_text(settings_file()), "{not json");
  // The next patch replaces it whole.
  ASSERT_TRUE(call("settings_set", {{"patch", {{"startPath", "/meetings"}}}}).ok);
  EXPECT_EQ(app::tamo_app::read_settings(settings_file()).start_path, std::optional<std::string>("/meetings"));
}

TEST_F(TamoApp, AFailedWriteIsStorage) {
  // A folder where the file belongs: reading gives the defaults, writing fails.
  std::filesystem::create_directories(settings_file());
  // The patch itself is valid, so that "storage" can only come from the write and not from the
  // check of the patch.
  const auto r = call("settings_set", {{"patch", {{"startPath", "/meetings"}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, (base::json{{"error", "storage"}}));
  EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
}

TEST(TamoAppSettings, WithoutADataDirectory) {
  EXPECT_EQ(app::tamo_app::settings_get(std::nullopt), kDefaults);
  // Storage comes before the patch is looked at.
  EXPECT_EQ(app::tamo_app::settings_set(std::nullopt, base::json::array()), std::unexpected(std::string("storage")));
  EXPECT_EQ(app::tamo_app::settings_set(std::nullopt, {{"startPath", "/x"}}), std::unexpected(std::string("storage")));
}

TEST_F(TamoApp, TamoApiResultReachesTheWaitingRequest) {
  auto& pending = app::tamo_api::PENDING();
  // The requests are registered by hand, without a page or a script, so the test covers just the
  // way from the command to the registry.
  auto t1 = pending.register_request();
  auto t2 = pending.register_request();
  auto r = call("tamo_api_result", {{"id", t1.id}, {"status", 204}, {"body", ""}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  // The command accepts a call with nothing but the id, but the waiting request must not take it
  // for a success. It gets the error word "network", as checked below.
  r = call("tamo_api_result", {{"id", t2.id}});  // only the id
  ASSERT_TRUE(r.ok);
  const auto a1 = pending.wait(t1, std::chrono::seconds(5));
  ASSERT_TRUE(a1);
  EXPECT_TRUE(a1->ok);
  EXPECT_EQ(a1->status, 204);
  const auto a2 = pending.wait(t2, std::chrono::seconds(5));
  ASSERT_TRUE(a2);
  EXPECT_FALSE(a2->ok);
  EXPECT_EQ(a2->error, "network");
  // Unknown ids are dropped without effect.
  EXPECT_TRUE(call("tamo_api_result", {{"id", "1-0000000000000000-0000000000000000"}, {"status", 200}}).ok);
}

TEST_F(TamoApp, SettingsAndLastPageThroughTheHandle) {
  EXPECT_EQ(app::tamo_app::settings_path(handle), settings_file());
  EXPECT_FALSE(app::tamo_app::load_last_path(handle));
  // Saving runs on the main thread, as in the other tests of this file, while the loads are called
  // from the test thread.
  apptest::on_main(handle, [h = handle] { app::tamo_app::save_last_path(h, "/notizen"); });
  EXPECT_EQ(file_text(data_dir() / "last-page.json"), R"({"path":"/notizen"})");
  EXPECT_EQ(app::tamo_app::load_last_path(handle), std::optional<std::string>("/notizen"));
  // No path means that the file is removed, not that an empty path is written, so a later load
  // finds nothing.
  apptest::on_main(handle, [h = handle] { app::tamo_app::save_last_path(h, std::nullopt); });
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "last-page.json"));
  EXPECT_FALSE(app::tamo_app::load_last_path(handle));
  // Any text under "path" is handed back; the callers judge it.
  std::ofstream(data_dir() / "last-page.json") << R"({"path":"notizen"})";
  EXPECT_EQ(app::tamo_app::load_last_path(handle), std::optional<std::string>("notizen"));
  // A number under "path" is no text, so the result is the same as for a missing file.
  std::ofstream(data_dir() / "last-page.json") << R"({"path":5})";
  EXPECT_FALSE(app::tamo_app::load_last_path(handle));
}

TEST_F(TamoApp, TheLastPageIsWrittenOnlyWhenItChanges) {
  const auto file = data_dir() / "last-page.json";
  apptest::on_main(handle, [h = handle] { app::tamo_app::save_last_path(h, "/meetings"); });
  ASSERT_TRUE(std::filesystem::exists(file));
  // Deleting the file makes a write visible: had the second save of the same path written
  // anything, the file would be back.
  std::filesystem::remove(file);
  // The same path again: the process knows it is stored and does not touch the disk.
  apptest::on_main(handle, [h = handle] { app::tamo_app::save_last_path(h, "/meetings"); });
  EXPECT_FALSE(std::filesystem::exists(file));
  // A different path must be written even though the file is gone. What is remembered stops
  // repeated writes, not new ones.
  apptest::on_main(handle, [h = handle] { app::tamo_app::save_last_path(h, "/aufgaben"); });
  EXPECT_EQ(file_text(file), R"({"path":"/aufgaben"})");
  // No file with the ending .tmp may stay behind in the data folder after a save.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "last-page.json.tmp"));
}

}  // namespace
