// The plugin: its registration, setup and command handler, the application that the
// process-wide engine sink and network monitor serve, the emitter and uploader threads,
// and the small entry points the rest of the application uses.
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "recorder_core/macos.hpp"
#include "shell/runtime.hpp"
#include "tamo_recorder/mac_net.hpp"
#include "tamo_recorder/native.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/tamo_recorder.hpp"
#include "tamo_recorder/uploader.hpp"

namespace tamo_recorder {

namespace fs = std::filesystem;

namespace {

// The application whose recorder receives the engine's and the network monitor's
// events: the one set up last, until its loop ends.
struct Current {
  std::mutex mu;
  std::optional<shell::AppHandle> app;
  // Counts up from 1 with each setup; 0 is left to mean that no setup has run.
  std::uint64_t generation = 0;
};

// Never deleted, so the engine's and the monitor's threads can still lock the mutex while the
// process exits.
Current& current() {
  static Current* c = new Current;
  return *c;
}

std::uint64_t make_current(const shell::AppHandle& app) {
  std::lock_guard lock(current().mu);
  current().app = app;
  return ++current().generation;
}

void release_current(std::uint64_t generation) {
  // Declared before the lock so that it is destroyed after it: the application's handle is let go
  // with the mutex free. The generation decides whose entry it is: with A set up as 1 and B as 2,
  // the end of A finds 2 and leaves B in place.
  std::optional<shell::AppHandle> old;
  std::lock_guard lock(current().mu);
  if (current().generation == generation) old = std::exchange(current().app, std::nullopt);
}

// The engine's clock, as the uploader's clock: whichever bundle is installed.
class EngineClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override { return macos::clock().now_ms(); }
  std::uint64_t steady_ms() const override { return macos::clock().steady_ms(); }
  void sleep_for(std::chrono::milliseconds d) override { macos::clock().sleep_for(d); }
};

EngineClock& engine_clock() {
  static EngineClock* c = new EngineClock;
  return *c;
}

void install_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The sink holds no application; it looks up the current one for each event, so one
    // registration serves every later setup. Events are dropped while there is none, and an
    // exception stops here instead of passing into the engine.
    recorder_core::macos::set_emitter([](const base::json& event) {
      auto app = current_app();
      if (!app) return;
      try {
        on_engine_event(*app, event);
      } catch (...) {
        std::fputs("[tamo] recorder: an engine event failed in its handler\n", stderr);
      }
    });
  });
}

// What one application's plugin runs beside its loop; ended with the loop.
struct Machinery {
  std::mutex mu;
  std::optional<shell::AppHandle> emitter_app;  // the emitter's handle, dropped at the end
  std::shared_ptr<uploader::App::Control> uploader;
  std::uint64_t generation = 0;
};

// The thread owns a share of Machinery, so it may outlive the plugin. It takes the handle afresh
// in each round and lets it go before the next sleep, and so notices the end of the loop about 500
// ms later at most, apart from a pass under way.
void start_emitter(std::shared_ptr<Machinery> m) {
  std::thread([m] {
    shell::set_thread_name("tamo-rec-emit");
    for (;;) {
      macos::clock().sleep_for(std::chrono::milliseconds(500));
      std::optional<shell::AppHandle> app;
      {
        std::lock_guard lock(m->mu);
        app = m->emitter_app;
      }
      if (!app || app->loop_ended()) return;
      try {
        (void)emit_pass(*app);
      } catch (...) {
        std::fputs("[tamo] recorder: a live-state pass failed\n", stderr);
      }
    }
  }).detach();
}

std::expected<void, shell::Error> setup(shell::AppHandle& app, const std::shared_ptr<Machinery>& mach) {
  std::optional<fs::path> root;
  if (auto data = app.app_data_dir()) {
    fs::path p = *data / "recordings";
    // Without a usable folder the root stays empty: the recorder is still registered, but nothing
    // is loaded.
    if (base::ensure_private_dir(p)) root = std::move(p);
  }
  auto recorder = std::make_shared<Recorder>();
  if (root) {
    (void)exclude_from_backup(*root);
    Inner& in = recorder->inner;
    in.root = root;
    in.manifests = load_all(*root);
    in.activity_token = restored_activity_token(*root, in.manifests);
    // Runs before dirty is worked out, so the flag tells whether recordings are left in the map.
    // No lock is needed yet, as the recorder has not been shared.
    uploader::remove_expired(*root, in.manifests, now_ms());
    in.dirty = !in.manifests.empty();
  }
  // A second setup of the same application keeps the first recorder.
  if (!app.manage(recorder)) recorder = app.try_state<Recorder>();
  if (!recorder) return {};

  // Comes before the sink and the monitor are started, because their events go to the current
  // application and would be dropped without one.
  const std::uint64_t generation = make_current(app);
  install_sink();
  mac_net::start(app);

  auto up = uploader_app(recorder);
  {
    std::lock_guard lock(mach->mu);
    mach->generation = generation;
    // Has to be set before start_emitter: the thread ends at its first round when it finds no
    // handle.
    mach->emitter_app = app;
    mach->uploader = up.control;
  }
  try {
    start_emitter(mach);
    uploader::start(up).detach();
  } catch (...) {
    std::fputs("[tamo] recorder: a background thread could not be started\n", stderr);
  }
  return {};
}

void on_run_event(const shell::RunEvent& event, const std::shared_ptr<Machinery>& mach) {
  if (!std::holds_alternative<shell::Exit>(event.kind)) return;
  // Outlives the lock below, so the handle is destroyed with the mutex free. release_current is
  // also called after that block, so the two mutexes are not held together.
  std::optional<shell::AppHandle> dropped;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mach->mu);
    dropped = std::exchange(mach->emitter_app, std::nullopt);
    if (mach->uploader) mach->uploader->stop = true;
    generation = mach->generation;
  }
  if (generation) release_current(generation);
}

}  // namespace

std::optional<shell::AppHandle> current_app() {
  std::lock_guard lock(current().mu);
  return current().app;
}

uploader::App uploader_app(std::shared_ptr<Recorder> r) {
  uploader::App a;
  a.rec = std::move(r);
  a.engine = [](std::string_view cmd, const base::json& args) -> std::expected<base::json, std::string> {
    auto res = macos::engine(cmd, args);
    if (!res) return std::unexpected(std::string(res.error()));
    return std::move(*res);
  };
  a.clock = &engine_clock();
  return a;
}

// One Machinery is shared by setup and the run-event handler, which is how the end of the loop
// reaches the threads that setup started.
shell::Plugin init() {
  auto mach = std::make_shared<Machinery>();
  shell::Plugin p;
  p.name = "tamo-recorder";
  p.commands = command_specs();
  p.setup = [mach](shell::AppHandle& app, const base::json&) { return setup(app, mach); };
  p.on_command = [](shell::Invoke call) {
    const shell::AppHandle app = call.window.app();
    try {
      auto r = run_command(app, call.command, call.args);
      if (!r) return;  // not one of ours: the shell answers that it does not exist
      if (*r) {
        call.reply.resolve(std::move(**r));
      } else {
        call.reply.reject(err(r->error()));
      }
    } catch (...) {
      call.reply.reject(err("unavailable"));
    }
  };
  p.on_run_event = [mach](shell::AppHandle&, const shell::RunEvent& event) { on_run_event(event, mach); };
  return p;
}

std::shared_ptr<Recorder> rec(const shell::AppHandle& app) {
  if (!app.valid()) return nullptr;
  return app.try_state<Recorder>();
}

bool is_recording() { return macos::is_recording(); }

void interrupt_for_quit() { macos::interrupt("quit"); }

// Stops the first active recording in the map if the token matches the stored one; a mismatch
// returns without a word.
void stop_from_activity(const shell::AppHandle& app, std::string_view token) {
  auto r = rec(app);
  if (!r) return;
  std::string id;
  {
    std::lock_guard lock(r->inner_mu);
    const auto& stored = r->inner.activity_token;
    if (!stored || stored->size() != 32 || token.size() != 32) return;
    unsigned char diff = 0;
    // Gathers the differences of all 32 bytes before deciding, so the time taken does not tell
    // where the first mismatch is. The size test above keeps both indexes in range.
    for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>((*stored)[i] ^ token[i]);
    if (diff != 0) return;
    for (const auto& [key, m] : r->inner.manifests) {
      if (is_active(m.state)) {
        id = key;
        break;
      }
    }
  }
  if (id.empty()) return;
  try {
    (void)app.runtime().spawn([app, id] { (void)stop(app, id); });
  } catch (...) {
  }
}

bool system_audio_supported() {
  auto p = macos::platform();
  return p && p->audio && p->captures_other_apps;
}

}  // namespace tamo_recorder
