// A recording through the page: the web application's page (a loopback https origin)
// prepares, starts, marks, stops and discards a recording through the bridge and follows
// "tamo-recorder://state"; the capture engine records the headless sound server's sine
// microphone through the PulseAudio backend, and the loopback recording service receives
// every chunk byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/pulse.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "engine/engine.hpp"
#include "engine/testing/sim_machine.hpp"
#include "app_run.hpp"
#include "harness.hpp"
#include "recorder_core/manifest.hpp"
#include "shell/gtk.hpp"
#include "shell/shell.hpp"
#include "support/need.hpp"
#include "support/recording_service.hpp"

namespace {

using namespace tamo;
using namespace std::chrono_literals;
namespace app = tamo_app_lib;
namespace fs = std::filesystem;

// Drives the recorder from scripts evaluated in the application's window and checks each step in
// three places: the answer to the call, the states the page collects, and the chunk files compared
// with the service's job. SetUp prepares the origin, the home directory, the endpoints and the
// platform, in that order, before run starts the application. The scenario then goes through one
// recording, and each step relies on the state the one before it left.
const char* kOrigin = "https://127.0.0.1";
const char* kId = "1c0ffee0-0000-4000-8000-00000000e2e1";

class RecorderOnWebKit : public ::testing::Test, public engine_testing::SimMachine {
 protected:
  void SetUp() override {
    e2e::set_up_origin(cert_, &origin_);
    // A skip or fatal failure inside set_up_origin returns from that function only, so SetUp has
    // to check for it and stop here itself.
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::make_unique<e2e::TempHome>();
    origin_.set_page("/", {.body = "<!doctype html><html><head><meta charset=utf-8><title>Meeting</title></head>"
                                   "<body><h1>Meeting</h1></body></html>"});
    auto e = base::build_endpoints();
    // Must match the host in kOrigin, the page that makes the calls.
    e.app_host = "127.0.0.1";
    e.recording_base_url = service_.recording_base();
    e.public_api_base = service_.api_base();
    base::set_endpoints_for_tests(e);
    // The sound server scripts/test starts; the rest of the machine simulated, on the
    // real clock.
    if (!std::getenv("PULSE_SERVER")) TAMO_NEED_SERVICE("no headless sound server (PULSE_SERVER unset)");
    build_machine();
    // Drops the simulated sound; the PulseAudio backend takes its place below, while power,
    // notifier, workspace and locale stay simulated.
    audio.reset();
    // The empty deleter lets a shared_ptr refer to the system clock, which the fixture doesn't own
    // and must not delete.
    clock_ = std::shared_ptr<base::Clock>(&base::system_clock(), [](base::Clock*) {});
    ASSERT_TRUE(install_with(platform::audio::make_pulse_audio()));
  }
  // gtest calls this after a failed or skipped test too, so a recording left in the engine is
  // discarded. The result is ignored because there may be nothing to discard.
  void TearDown() override { (void)macos::engine("discard", base::json::object()); }

  bool install_with(std::shared_ptr<platform::audio::AudioSystem> sound) {
    macos::Platform p;
    p.audio = std::move(sound);
    p.power = power;
    p.notifier = notifier;
    p.workspace = workspace;
    p.locale = locale;
    p.clock = clock_;
    return macos::install_platform(std::move(p));
  }

  fs::path recording_dir() const {
    return fs::path(home_->path()) / ".local/share" / identifier_ / "recordings" / kId;
  }

  void run(const e2e::Scenario& scenario) {
    e2e::run_app(shell::gtk::make_backend(), *cert_, identifier_, scenario);
  }

  // The page's call through the bridge: its value, or the rejection.
  static std::expected<base::json, std::string> invoke(shell::Window& w, const std::string& cmd, const base::json& args,
                                                       std::chrono::milliseconds timeout = 30s) {
    // JSON is a valid JavaScript expression, so the dumped args serve as the second argument:
    // "mark" becomes invoke('tamo-recorder|mark', {"meetingId":"1c0ffee0-..."}). cmd is inserted
    // as it stands and must contain no quote.
    return e2e::eval_async(w, "window.__TAMO__.invoke('tamo-recorder|" + cmd + "', " + args.dump() + ")", timeout);
  }

  std::unique_ptr<e2e::TempHome> home_;
  std::shared_ptr<e2e::Certificate> cert_;
  e2e::HttpsServer origin_;
  support::RecordingService service_;
  std::string identifier_ = "example.tamo.e2erec" + std::to_string(::getpid());
};

TEST_F(RecorderOnWebKit, PrepareStartMarkStopAndDiscardThroughThePage) {
  const std::string token =
      support::RecordingService::make_token(kId, base::system_clock().now_ms() + 2 * 3600 * 1000);
  service_.allow_token(kId, token);
  // The finalize is answered late, so the chunk files are still there to compare.
  service_.script({support::Route::Finalize, kId, std::nullopt, {.status = 200, .body = "{}", .delay = 4s}, 1});

  run([&](shell::AppHandle&, shell::Window& main) {
    // Until the page has loaded, the script gives an empty string or another address, and a failed
    // evaluation becomes null. None of these equals the origin, so the wait goes on.
    ASSERT_TRUE(e2e::wait_until([&] {
      return e2e::eval(main, "document.readyState === 'complete' ? location.href : ''", 2s).value_or(base::json()) ==
             std::string(kOrigin) + "/";
    }));
    // The list and the listener are in place before the first recorder call, so the states it
    // causes are not missed.
    ASSERT_TRUE(e2e::eval(main, "window.states = []; true").has_value());
    auto listening = e2e::eval_async(
        main,
        "window.__TAMO__.event.listen('tamo-recorder://state', function (e) "
        "{ window.states.push(e.payload); }).then(function () { return true; })");
    ASSERT_TRUE(listening.has_value()) << listening.error();
    // A failed evaluation reads as an empty history, which lets the waits below try again.
    auto states = [&] { return e2e::eval(main, "window.states", 5s).value_or(base::json::array()); };
    // First recording of the newest state, or null when there is none, which is why callers test
    // is_object before reading a field.
    auto last_entry = [&]() -> base::json {
      auto s = states();
      if (s.empty() || s.back()["recordings"].empty()) return nullptr;
      return s.back()["recordings"][0];
    };

    auto prepared = invoke(main, "prepare", {{"inputId", nullptr}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(*prepared, base::json({{"ok", true}}));
    auto started = invoke(main, "start",
                          {{"meetingId", kId},
                           {"workerUrl", service_.recording_base()},
                           {"uploadToken", token},
                           {"quality", "voice"},
                           {"wifiOnly", false}});
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(*started, base::json({{"ok", true}}));

    // Two chunks (about 20 s of the sine microphone) recorded, and the page heard of them.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          // A chunk counts whether it is waiting or already uploaded, so the speed of the upload
          // doesn't matter: one pending and one uploaded make 2.
          auto e = last_entry();
          return e.is_object() && e["pendingChunks"].get<int>() + e["uploadedChunks"].get<int>() >= 2;
        },
        90s));
    auto mark = invoke(main, "mark", {{"meetingId", kId}});
    ASSERT_TRUE(mark.has_value()) << mark.error();
    // Two chunks are about 20 s; the bound leaves a second of tolerance.
    EXPECT_GE((*mark)["seconds"].get<double>(), 19.0);
    auto stopped = invoke(main, "stop", {{"meetingId", kId}});
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(*stopped, base::json({{"ok", true}}));

    // Every chunk file reached the service unchanged before the finalize.
    ASSERT_TRUE(e2e::wait_until([&] { return service_.count(support::Route::Finalize) >= 1; }, 60s));
    // Compared while the finalize answer is still held back, as the files may go once it arrives.
    auto job = service_.job(kId);
    ASSERT_TRUE(job);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(recording_dir())) {
      auto part = recorder_core::manifest::parse_chunk_file_name(entry.path().filename().string());
      if (!part) continue;
      ++files;
      ASSERT_TRUE(job->chunks.contains(*part)) << entry.path();
      EXPECT_EQ(job->chunks.at(*part), base::read_file(entry.path()).value_or("")) << entry.path();
    }
    EXPECT_GE(files, 3u);  // two while recording, the last one at the stop
    // Each file was found in the job above, so equal counts rule out extra chunks at the service.
    EXPECT_EQ(job->chunks.size(), files);
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          auto e = last_entry();
          return e.is_object() && e["state"] == "done";
        },
        60s));

    auto discarded = invoke(main, "discard", {{"meetingId", kId}});
    ASSERT_TRUE(discarded.has_value()) << discarded.error();
    // Checked without waiting: the directory must be gone by the time the discard is answered.
    EXPECT_FALSE(fs::exists(recording_dir()));
    // The state event may reach the page after the answer, so the empty list is polled for.
    ASSERT_TRUE(e2e::wait_until([&] {
      auto s = states();
      return !s.empty() && s.back() == base::json({{"recordings", base::json::array()}});
    }));
    // With the recording discarded, a stop for its id has to be rejected, not answered with ok.
    auto refused = invoke(main, "stop", {{"meetingId", kId}});
    ASSERT_FALSE(refused.has_value());
  });
}

}  // namespace
