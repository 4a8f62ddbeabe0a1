// Upload of a backlog of 60 chunks to the loopback recording service, through the
// real planner thread, uploader actions and HTTP transport, on the real clock.
// Prints the CPU time per uploaded chunk (this process only: the service runs in a
// child process), the time from a chunk's completion to the planner's next PUT, and
// the time the backlog took against the planner's bound (two PUTs per pass, one pass
// per second: 30 s for 60 chunks).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "recorder_core/manifest.hpp"
#include "support/recording_service.hpp"
#include "tamo_recorder/state.hpp"
#include "tamo_recorder/transport.hpp"
#include "tamo_recorder/uploader.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 60;
// With 60 chunks the backlog is 3.75 MiB.
constexpr std::size_t kChunkBytes = 64 * 1024;
const std::string kId = "6a1f0c2e-4b5d-4e6f-9a0b-1c2d3e4f5a6b";

// User plus system time of every thread in this process. RUSAGE_SELF leaves child processes out,
// even after they have been waited for.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The service in a child process, so that its work is not counted here. Writes the
// two ports to `out`, then serves until `in` is closed.
[[noreturn]] void serve(int out, int in, const std::string& token) {
  {
    // The inner block ends the service's lifetime before _exit, which runs no destructors.
    support::RecordingService svc;
    svc.allow_token(kId, token);
    const std::string ports = svc.recording_base() + "\n" + svc.api_base() + "\n";
    (void)!::write(out, ports.data(), ports.size());
    ::close(out);
    // Nothing needs to be sent: read blocks until the parent's write end closes, then returns 0.
    // That also happens if the parent dies.
    char c;
    while (::read(in, &c, 1) > 0) {
    }
  }
  ::_exit(0);
}

}  // namespace

int main() {
  // Four hours ahead, 14,400,000 ms. The token and the manifest below carry the same expiry.
  const std::uint64_t expiry = base::now_ms() + 4 * 3'600'000ULL;
  const std::string token = support::RecordingService::make_token(kId, expiry);

  int to_parent[2], to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return 1;
  // Forked before the planner thread starts. Each side then closes the pipe ends it does not use:
  // a write end left open in the reader would keep its read from ever seeing the end.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    serve(to_parent[1], to_child[0], token);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::string ports;
  char buf[256];
  // Reads until the child closes its end, which it does only after the service exists and both
  // addresses are written, so this is also the wait for the service to come up.
  for (ssize_t n; (n = ::read(to_parent[0], buf, sizeof buf)) > 0;) ports.append(buf, static_cast<std::size_t>(n));
  ::close(to_parent[0]);
  const auto nl = ports.find('\n');
  base::Endpoints e = base::build_endpoints();
  e.recording_base_url = ports.substr(0, nl);
  // The text is two lines, each ending in a newline. For "AAA\nBB\n" the size is 7 and nl is 3, so
  // the length is 7 - 3 - 2 = 2 and the last newline is dropped.
  e.public_api_base = ports.substr(nl + 1, ports.size() - nl - 2);
  base::set_endpoints_for_tests(e);

  const fs::path root = fs::temp_directory_path() / ("tamo-bench-upload-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / kId);
  (void)base::write_atomic(root / kId / "upload-token", token);

  // Filled without inner_mu, as no other thread uses it until the planner starts.
  auto rec = std::make_shared<tamo_recorder::Recorder>();
  rec->inner.root = root;
  {
    using namespace recorder_core::manifest;
    Manifest m = Manifest::create(kId, recorder_core::source::Quality::High, false, false, base::now_ms());
    m.token_expires_ms = expiry;
    // A fixed seed gives the same chunk contents on every run. The one buffer is refilled for each
    // chunk.
    std::mt19937 gen(1);
    std::string bytes(kChunkBytes, '\0');
    for (int i = 0; i < kChunks; ++i) {
      for (auto& c : bytes) c = static_cast<char>(gen());
      (void)base::write_atomic(root / kId / chunk_file_name(0, i), bytes);
      (void)m.add_chunk(0, i, bytes.size(), base::now_ms(), 10.0);
    }
    (void)m.apply(ManifestEvent::Stop, base::now_ms());
    rec->inner.manifests[kId] = m;
    rec->inner.uploads[kId] = uploader::UpRt::fresh();
  }

  // Guards both lists, which the two hooks below append to.
  std::mutex mu;
  std::vector<Clock::time_point> started, completed;
  uploader::App app;
  app.rec = rec;
  app.engine = [&](std::string_view cmd, const base::json& args) -> std::expected<base::json, std::string> {
    if (cmd == "uploadFile") {
      {
        // Released before upload_file is called, so the sink can take the mutex while that call is
        // still running. The clock is read under the lock, which keeps `started` in time order.
        std::lock_guard lock(mu);
        started.push_back(Clock::now());
      }
      return macos::upload_file(args);
    }
    if (cmd == "request") return macos::request(args);
    return std::unexpected(std::string("unavailable"));
  };
  // The event is handled first and timed afterwards, so a gap does not include the handling
  // itself.
  macos::set_upload_sink([&, app](const base::json& ev) {
    uploader::on_upload_event(app, ev);
    std::lock_guard lock(mu);
    completed.push_back(Clock::now());
  });

  // Sampled after the chunk files are written, so the setup is not charged to the upload.
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::thread planner = uploader::start(app);
  bool done = false;
  // Gives up after 90 s, three times the planner's bound.
  while (Clock::now() - t0 < std::chrono::seconds(90)) {
    {
      // Held only for the look at the state, not during the sleep, so the planner is not held up.
      std::lock_guard lock(rec->inner_mu);
      done = rec->inner.manifests.at(kId).state == recorder_core::manifest::State::Done;
    }
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto t_done = Clock::now();
  // The order matters: stop and join the planner first, then wait for the actions still running.
  // They use the mutex and lists on this stack, and their CPU time belongs in the figure taken
  // next.
  app.control->stop = true;
  planner.join();
  while (app.control->actions.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu = cpu_seconds() - cpu0;

  std::lock_guard lock(mu);
  // Completion -> the next PUT the planner started after it (the last completions
  // have none: the backlog is empty then).
  std::vector<double> gaps;
  for (const auto& c : completed) {
    // The search needs `started` sorted. With PUTs started at 0 and 1000 ms, completions at 20 and
    // 30 ms both find the second one and give gaps of 980 and 970 ms.
    auto it = std::upper_bound(started.begin(), started.end(), c);
    if (it != started.end()) gaps.push_back(std::chrono::duration<double, std::milli>(*it - c).count());
  }
  std::sort(gaps.begin(), gaps.end());
  // Runs to the last completion event, not to the finalize, which `total` covers.
  const double drain = completed.empty() ? 0.0
                                         : std::chrono::duration<double>(completed.back() - t0).count();
  const double total = std::chrono::duration<double>(t_done - t0).count();
  // 60 / 2.0 = 30 s, so the 10 % margin below allows 33 s.
  const double bound = kChunks / 2.0;

  std::printf("upload backlog: %d chunks of %zu KiB, %s\n", kChunks, kChunkBytes / 1024,
              done ? "finalized" : "NOT finalized");
  std::printf("  PUTs started %zu, completed %zu\n", started.size(), completed.size());
  std::printf("  cpu per uploaded chunk: %.3f ms (this process: planner, actions, transport)\n",
              cpu * 1000.0 / kChunks);
  if (!gaps.empty()) {
    const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
    // For an even count the median is the upper of the two middle values: index 2 of 4.
    std::printf("  completion -> next planned PUT: mean %.1f ms, median %.1f ms, max %.1f ms (n=%zu)\n",
                mean, gaps[gaps.size() / 2], gaps.back(), gaps.size());
  }
  std::printf("  backlog drained in %.2f s (bound %.0f s, limit %.1f s): %s\n", drain, bound, bound * 1.1,
              drain <= bound * 1.1 ? "within 10 %" : "OVER");
  std::printf("  done (finalize answered) after %.2f s\n", total);

  ::close(to_child[1]);
  // Closing the pipe just before ends the child's read loop; without that this wait would never
  // return.
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::remove_all(root);
  // The exit status is 0 only if the recording was finalized and the backlog drained within the
  // limit. `done` is needed too, as `drain` is 0 when nothing completed.
  return done && drain <= bound * 1.1 ? 0 : 1;
}
