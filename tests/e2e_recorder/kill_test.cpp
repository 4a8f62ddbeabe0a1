// A recording process killed with SIGKILL after several chunks: the next start finds the
// recording interrupted with every chunk file written in its manifest and its activity
// token restored, and after "stop" the recording service holds each chunk unchanged.
// The killed process is this test program again, running only KillRecovery.Child.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "recorder_app.hpp"
#include "recorder_core/manifest.hpp"
#include "shell/headless.hpp"
#include "support/eventually.hpp"
#include "support/need.hpp"
#include "support/recording_service.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

// Runs one recording across two processes joined by environment variables and a data directory.
// Parent spawns Child with the service's addresses, a token and an identifier, and watches the
// chunk files Child writes. After the kill it starts the recorder in its own process on the same
// directory. The files are listed once the child is reaped and before that second start, because
// the listing is the reference for both the restored manifest and the service's job.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recorder_core::manifest::State;

const char* kId = "dead0000-0000-4000-8000-00000000c111";
using rectest::kOrigin;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Takes effect in the calling process alone, so Parent and Child each call it before building
// their recorder.
void use_endpoints(const std::string& recording, const std::string& api) {
  auto e = base::build_endpoints();
  e.app_host = "app.tamo.example";
  e.recording_base_url = recording;
  e.public_api_base = api;
  base::set_endpoints_for_tests(e);
}

bool install_sound() {
  macos::Platform p;
  p.audio = platform::audio::make_pulse_audio();
  return macos::install_platform(std::move(p));
}

// The recorder plugin alone in a headless application with a window "main".
std::unique_ptr<shell::headless::AppThread> recorder_app(const std::string& identifier) {
  auto t = std::make_unique<shell::headless::AppThread>(rectest::recorder_builder, rectest::context(identifier));
  // EXPECT, since an ASSERT returns without a value and would not compile in a function that
  // returns one.
  EXPECT_TRUE(t->built().has_value());
  EXPECT_TRUE(t->backend().wait_until_running());
  return t;
}

// A missing directory gives an empty set through ec instead of an exception; Parent polls before
// Child has created it. Names that don't parse as a chunk are left out.
std::set<std::string> chunk_files(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (recorder_core::manifest::parse_chunk_file_name(name)) out.insert(name);
  }
  return out;
}

// The process that is killed: records until it is.
TEST(KillRecovery, Child) {
  if (env("TAMO_TEST_KILL_CHILD").empty()) GTEST_SKIP() << "runs only as the child of KillRecovery.Parent";
  use_endpoints(env("TAMO_TEST_RECORDING_BASE"), env("TAMO_TEST_API_BASE"));
  ASSERT_TRUE(install_sound());
  auto app = recorder_app(env("TAMO_TEST_IDENTIFIER"));
  auto r = app->backend()
               .page_call("main", "tamo-recorder|start",
                          {{"meetingId", kId},
                           {"workerUrl", env("TAMO_TEST_RECORDING_BASE")},
                           {"uploadToken", env("TAMO_TEST_TOKEN")},
                           {"quality", "voice"},
                           {"wifiOnly", false}},
                          kOrigin)
               .get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Keeps app in scope and recording. 600 s outlasts the roughly 93 s Parent takes at most before
  // the kill, yet a child left without its parent still ends.
  std::this_thread::sleep_for(600s);  // until the parent kills it
}

TEST(KillRecovery, Parent) {
  if (env("PULSE_SERVER").empty()) TAMO_NEED_SERVICE("no headless sound server (PULSE_SERVER unset)");
  support::RecordingService service;
  use_endpoints(service.recording_base(), service.api_base());
  const std::string token = support::RecordingService::make_token(kId, base::system_clock().now_ms() + 7'200'000);
  service.allow_token(kId, token);
  // The finalize answer is held back 4 s so that the chunk files are still on disk for the
  // comparison at the end.
  service.script({support::Route::Finalize, kId, std::nullopt, {.status = 200, .body = "{}", .delay = 4s}, 1});

  char tmpl[] = "/tmp/tamo-kill-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path data = tmpl;
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string identifier = "example.tamo.kill" + std::to_string(::getpid());
  const fs::path dir = data / identifier / "recordings" / kId;

  // XDG_DATA_HOME is already set, so this copy of environ passes it on. envp points into the
  // strings of vars and is filled after the last push_back, because a reallocation would leave its
  // pointers dangling.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  vars.push_back("TAMO_TEST_KILL_CHILD=1");
  vars.push_back("TAMO_TEST_IDENTIFIER=" + identifier);
  vars.push_back("TAMO_TEST_RECORDING_BASE=" + service.recording_base());
  vars.push_back("TAMO_TEST_API_BASE=" + service.api_base());
  vars.push_back("TAMO_TEST_TOKEN=" + token);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KillRecovery.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // Two chunks and part of the third, then the kill.
  const bool recorded = support::eventually([&] { return chunk_files(dir).size() >= 2; }, 90s, 20ms);
  // A chunk lasts about 10 s, so 3 s after the second one the third is still incomplete.
  if (recorded) std::this_thread::sleep_for(3s);
  ::kill(child, SIGKILL);
  // The child is killed and reaped before the outcome is asserted, so a run without chunks leaves
  // no process behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(recorded) << "the child wrote no chunks";
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto written = chunk_files(dir);
  const auto activity = base::read_file(dir / "activity-token");
  ASSERT_TRUE(activity);

  ASSERT_TRUE(install_sound());
  auto app = recorder_app(identifier);
  auto rec = tamo_recorder::rec(app->handle());
  {
    std::lock_guard l(rec->inner_mu);
    const auto& m = rec->inner.manifests.at(kId);
    EXPECT_EQ(m.state, State::Interrupted);
    // File names are rebuilt from segment and index, so the comparison fails both for a file the
    // manifest lacks and for an entry without a file.
    std::set<std::string> listed;
    for (const auto& s : m.sections)
      for (const auto& c : s.chunks) listed.insert(recorder_core::manifest::chunk_file_name(s.segment, c.index));
    EXPECT_EQ(listed, written);
    EXPECT_EQ(rec->inner.activity_token, *activity);
  }
  // Only the meeting id is passed: this process never gave its recorder the upload token, which
  // Child received in its start call.
  auto stopped =
      app->backend().page_call("main", "tamo-recorder|stop", {{"meetingId", kId}}, kOrigin).get();
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  ASSERT_TRUE(service.wait_until([&] { return service.count(support::Route::Finalize) >= 1; }, 60s));
  auto job = service.job(kId);
  ASSERT_TRUE(job);
  // Equal counts plus the lookup of each name below mean the service holds these chunks and no
  // others.
  EXPECT_EQ(job->chunks.size(), written.size());
  for (const auto& name : written) {
    const auto part = recorder_core::manifest::parse_chunk_file_name(name);
    ASSERT_TRUE(job->chunks.contains(*part)) << name;
    EXPECT_EQ(job->chunks.at(*part), base::read_file(dir / name).value_or("")) << name;
  }
  // The application has to end before its data directory is removed.
  app.reset();
  std::error_code ec;
  fs::remove_all(data, ec);
}

}  // namespace
