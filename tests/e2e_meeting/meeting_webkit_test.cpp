// A meeting from the recording to synced: the application on GTK/WebKit, the web
// application's page on a loopback https origin whose server is the meeting API's model,
// the loopback recording service, and the capture engine on the simulated machine. The
// meeting service creates and starts the meeting through the page, attaches the token,
// the chunks upload under the server's id; after the stop the transcript is handed over
// (the server had taken it already) and the server's transcript is fetched.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "app/meeting/service.hpp"
#include "app/meeting/zeit.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "engine/engine.hpp"
#include "engine/testing/sim_machine.hpp"
#include "app_run.hpp"
#include "harness.hpp"
#include "meeting/fakes.hpp"
#include "recorder_core/manifest.hpp"
#include "shell/gtk.hpp"
#include "shell/shell.hpp"
#include "support/recording_service.hpp"
#include "support/need.hpp"

namespace {

using namespace tamo;
using namespace std::chrono_literals;
namespace app = tamo_app_lib;
namespace fs = std::filesystem;
using base::json;

const char* kOrigin = "https://127.0.0.1";
const char* kLocal = "1c0ffee0-0000-4000-8000-00000000e2e2";

class MeetingOnWebKit : public ::testing::Test, public engine_testing::SimMachine {
 protected:
  void SetUp() override {
    e2e::set_up_origin(cert_, &origin_);
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::make_unique<e2e::TempHome>();
    origin_.set_page("/", {.body = "<!doctype html><html><head><meta charset=utf-8><title>Meetings</title></head>"
                                   "<body><h1>Meetings</h1></body></html>"});
    // The server: the meeting API's model, for an internal user whose client delivers
    // transcripts; its start hands out tokens the recording service accepts.
    model_.caps = json{{"intern", true}, {"meeting", {{"clientTranskript", true}}}};
    model_.worker_url = service_.recording_base();
    model_.token_for = [this](const std::string& id) {
      const auto token = support::RecordingService::make_token(id, base::system_clock().now_ms() + 2 * 3600 * 1000);
      service_.allow_token(id, token);
      return token;
    };
    model_.put_reply = meetingtest::Reply::ok(json{{"statusMessage", "Transkript bereits übernommen"}}, 409);
    origin_.set_handler([this](const e2e::Request& r) -> std::optional<e2e::Page> {
      if (!r.path.starts_with("/api/")) return std::nullopt;
      meetingtest::Request req{r.method, r.path, std::nullopt, 0ms};
      if (!r.body.empty()) req.body = base::parse(r.body);
      const auto reply = model_.handle(req);
      return e2e::Page{.mime_type = "application/json", .body = reply.body, .status = reply.status};
    });
    auto e = base::build_endpoints();
    e.app_host = "127.0.0.1";
    e.recording_base_url = service_.recording_base();
    e.public_api_base = service_.api_base();
    base::set_endpoints_for_tests(e);
    build_machine();
    clock_ = std::shared_ptr<base::Clock>(&base::system_clock(), [](base::Clock*) {});
    ASSERT_TRUE(install());
    write_meeting_folder();
  }
  void TearDown() override {
    stop_feeding();
    (void)macos::engine("discard", json::object());
  }

  fs::path data_dir() const { return fs::path(home_->path()) / ".local/share" / identifier_; }
  fs::path meetings() const { return data_dir() / "meetings"; }

  // "settings.json" with autoSend, and a recording meeting with consent and a final
  // local transcript.
  void write_meeting_folder() {
    ASSERT_TRUE(base::ensure_private_dir(meetings() / kLocal));
    ASSERT_TRUE(base::write_atomic(meetings() / "settings.json", R"({"autoSend": true})"));
    app::store::Meeting m;
    m.local_id = kLocal;
    m.titel = "Wochenrunde";
    m.termin_start = app::zeit::iso(base::system_clock().now_ms());
    m.sprache = "de";
    m.state = app::store::State::Recording;
    m.retention.days = 7;
    m.recording = kLocal;
    m.transcript = app::store::LocalTranscript::Final;
    m.consent = app::store::Consent{app::zeit::iso(base::system_clock().now_ms()), std::string("Anna"), false};
    m.created_at = m.updated_at = m.termin_start;
    ASSERT_TRUE((app::store::Store{meetings()}.save(m)));
    ASSERT_TRUE(base::write_atomic(
        meetings() / kLocal / "transkript.json",
        R"({"version":1,"sprache":"de","dauer":30,"sprecher":[],"segmente":[{"start":0,"end":2,"speaker":"SPEAKER_00","text":"Guten Morgen"}]})"));
  }

  app::store::Meeting record() {
    auto m = app::store::Store{meetings()}.load(kLocal);
    return m.value_or(app::store::Meeting{});
  }

  void run(const e2e::Scenario& scenario) {
    e2e::run_app(shell::gtk::make_backend(), *cert_, identifier_, scenario);
  }

  // Runs an engine operation on a thread of its own (it waits for the recorder) while
  // the main loop turns.
  template <class F>
  auto off_main(F fn) -> decltype(fn()) {
    auto fut = std::async(std::launch::async, fn);
    EXPECT_TRUE(e2e::wait_until([&] { return fut.wait_for(0ms) == std::future_status::ready; }, 60s));
    return fut.get();
  }

  void start_feeding() {
    feeding_ = true;
    feeder_ = std::thread([this] {
      std::size_t k = 0;
      while (feeding_) {
        if (audio->feed_default_input({engine_testing::sine(1024, 440, 48000, 0.3, k * 1024)}) == 1) ++k;
        if (k % 50 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  void stop_feeding() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }

  std::unique_ptr<e2e::TempHome> home_;
  std::shared_ptr<e2e::Certificate> cert_;
  e2e::HttpsServer origin_;
  support::RecordingService service_;
  meetingtest::MeetingModel model_;
  std::string identifier_ = "example.tamo.e2emtg" + std::to_string(::getpid());
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

TEST_F(MeetingOnWebKit, ARecordedMeetingIsCreatedStartedUploadedAndSynced) {
  // A local recording keeps its chunk files after the finalize, so they can be compared.
  run([&](shell::AppHandle&, shell::Window& main) {
    ASSERT_TRUE(e2e::wait_until([&] {
      return e2e::eval(main, "document.readyState === 'complete' ? location.href : ''", 2s).value_or(json()) ==
             std::string(kOrigin) + "/";
    }));
    // The page reports an internal user.
    auto gate = e2e::eval_async(main, "window.__TAMO__.invoke('tamo-app|diktat_gate', {internal: true, explicit: true})");
    ASSERT_TRUE(gate.has_value()) << gate.error();
    auto service = app::service::SERVICE.load();
    ASSERT_TRUE(service);

    tamo_recorder::native::Start start;
    start.meeting_id = kLocal;
    start.source = recorder_core::Source::room();
    auto started = off_main([&] { return service->engine().start(start); });
    ASSERT_TRUE(started.has_value()) << started.error();
    start_feeding();

    // A round creates the meeting through the page, starts it and attaches the token.
    ASSERT_TRUE(e2e::wait_until([&] { return record().tamo.started; }, 60s));
    const auto server_id = *record().tamo.meeting_id;
    ASSERT_TRUE(e2e::wait_until([&] {
      auto job = service_.job(server_id);
      return job && job->chunks.size() >= 2;
    }, 90s));
    stop_feeding();
    auto stopped = off_main([&] { return service->engine().stop(kLocal); });
    ASSERT_TRUE(stopped.has_value()) << stopped.error();

    // The recording is over: the record moves to ready, its revision raised.
    {
      std::lock_guard lk(model_.mu);
      auto& m = model_.meetings.at(server_id);
      m.status = "fertig";
      m.has_transcript = true;
    }
    auto m = record();
    m.state = app::store::State::Ready;
    m.rev += 1;
    ASSERT_TRUE((app::store::Store{meetings()}.save(m)));
    service->wake();

    ASSERT_TRUE(e2e::wait_until([&] {
      const auto r = record();
      return r.state == app::store::State::Synced && r.tamo.audio_done;
    }, 90s));
    const auto done = record();
    EXPECT_EQ(done.tamo.transcript, app::store::TamoTranscript::Server);
    ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(meetings() / kLocal / "transkript-tamo.json"); }, 30s));
    {
      std::lock_guard lk(model_.mu);
      ASSERT_TRUE(model_.meetings.at(server_id).client_transcript);
      EXPECT_EQ((*model_.meetings.at(server_id).client_transcript)["segmente"][0]["text"], "Guten Morgen");
    }

    // Every chunk arrived unchanged under the server's id, and the job is finalized.
    auto job = service_.job(server_id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->finalized);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(data_dir() / "recordings" / kLocal)) {
      auto part = recorder_core::manifest::parse_chunk_file_name(entry.path().filename().string());
      if (!part) continue;
      ++files;
      ASSERT_TRUE(job->chunks.contains(*part)) << entry.path();
      EXPECT_EQ(job->chunks.at(*part), base::read_file(entry.path()).value_or("")) << entry.path();
    }
    EXPECT_GE(files, 3u);
    EXPECT_EQ(job->chunks.size(), files);
  });
}

}  // namespace
