/*
 * Runs the microphone level test, which measures the input and sends level events until it is
 * stopped, replaced, fails or reaches its time limit. Tap blocks add up samples in a shared Probe,
 * while a separate thread wakes at intervals to check the limit, the device and the flow of
 * buffers. The slot holds the one current test, and whoever takes the cell out also shuts its
 * engine. MONITOR_GEN grows with each new test, so blocks and threads of an older one can tell
 * that they are out of date.
 */
#include "engine/monitor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "engine/capture.hpp"
#include "engine/engine.hpp"
#include "engine/mic.hpp"
#include "engine/platform.hpp"
#include "recorder_core/mix.hpp"

namespace macos {

namespace {

namespace audio = platform::audio;
namespace rc = recorder_core::macos;

// The running level test: its own microphone engine and its generation.
struct MonitorCell {
  std::unique_ptr<audio::MicEngine> engine;
  uint64_t gen = 0;
};

// The level-test slot. A leaf lock: held only to look at, put in or take out the cell.
struct Slot {
  std::mutex mu;
  std::optional<MonitorCell> cell;
};

Slot& slot() {
  static Slot* s = new Slot();  // outlives every thread that may still look at it
  return *s;
}

// What a level test's tap block and its checking thread share.
struct Probe {
  uint64_t gen = 0;
  std::shared_ptr<base::Clock> clock;
  uint64_t started_ms = 0;                // steady clock
  // Written by the tap block and read by the checking thread without a lock, hence atomic.
  std::atomic<uint64_t> last_buffer_ms{0};  // since started; 0 before the first buffer

  std::mutex acc_mu;
  double sum = 0;      // squared samples
  uint64_t count = 0;  // samples
  uint64_t since_ms = 0;  // steady clock: the last level event, or the tap's set-up

  // On a fallback, input_id still holds the id that was asked for, while input_name names the
  // input in use.
  bool input_fallback = false;
  std::optional<std::string> input_id;
  std::optional<std::string> input_name;

  uint64_t elapsed_ms() const {
    const uint64_t now = clock->steady_ms();
    // Clamped because the values are unsigned: a clock reading below the start would otherwise
    // wrap to a huge number.
    return now > started_ms ? now - started_ms : 0;
  }
};

// Stops a level test's engine; no tap block runs after it returns.
void shut(std::optional<MonitorCell>& cell) {
  if (!cell || !cell->engine) return;
  cell->engine->remove_tap();
  cell->engine->stop();
  cell->engine.reset();
  cell.reset();
}

std::string_view normalise(std::string_view reason) {
  for (std::string_view w : {"start", "error", "timeout", "stopped"})
    if (reason == w) return w;
  return "stopped";
}

void on_buffer(Probe& p, const audio::PcmBuffer& buf) {
  if (buf.frame_length == 0 || buf.channels.empty()) return;
  std::vector<std::span<const float>> chans;
  chans.reserve(buf.channels.size());
  for (const float* c : buf.channels) {
    if (c == nullptr) return;
    chans.emplace_back(c, buf.frame_length);
  }
  const uint64_t now = p.clock->steady_ms();
  // Stored for each usable buffer, even when no level is due, because check_loop takes a value
  // that stops growing for a dead input.
  p.last_buffer_ms.store(now > p.started_ms ? now - p.started_ms : 0);

  const std::vector<float> mono = recorder_core::mix::downmix(chans);
  std::optional<double> level;
  {
    std::lock_guard lk(p.acc_mu);
    for (float s : mono) p.sum += double(s) * double(s);
    p.count += mono.size();
    // The sums cover all samples since the last event, so the level describes the whole interval
    // and not just its last buffer. They restart together with the timer.
    if (now >= p.since_ms && now - p.since_ms >= MONITOR_LEVEL_MS) {
      const double rms = std::sqrt(p.sum / double(p.count == 0 ? 1 : p.count));
      p.sum = 0;
      p.count = 0;
      p.since_ms = now;
      level = monitor_level(rms);
    }
  }
  // Sent after acc_mu is released. The generation check keeps a test that has been replaced from
  // reporting levels among those of its successor.
  if (level && MONITOR_GEN.load() == p.gen) {
    std::optional<std::string_view> id, name;
    if (p.input_id) id = *p.input_id;
    if (p.input_name) name = *p.input_name;
    rc::emit(rc::monitor_level_event(p.input_fallback, id, name, *level));
  }
}

// Ends by itself once its test is no longer the current one. Its own calls to monitor_end pass the
// generation, so they cannot end a newer test.
void check_loop(std::shared_ptr<Probe> p, std::shared_ptr<audio::AudioSystem> sys,
                std::optional<audio::ObjectId> watched) {
  const uint64_t gen = p->gen;
  try {
    for (;;) {
      p->clock->sleep_for(std::chrono::milliseconds(MONITOR_CHECK_MS));
      if (MONITOR_GEN.load() != gen) return;
      {
        auto& s = slot();
        std::lock_guard lk(s.mu);
        if (!s.cell || s.cell->gen != gen) return;
      }
      const uint64_t elapsed = p->elapsed_ms();
      if (elapsed >= MONITOR_LIMIT_MS) {
        monitor_end(true, gen, "timeout");
        return;
      }
      if (watched && !sys->device_alive(*watched)) {
        monitor_end(true, gen, "error");
        return;
      }
      const uint64_t last = p->last_buffer_ms.load();
      // Whole seconds are compared, so the limit is 3000 ms: at 3400 ms a last buffer at 400 ends
      // the test, one at 500 does not. Before the first buffer, last is 0 and the same limit runs
      // from the start. A buffer may arrive after elapsed was read, making last the larger; the
      // first comparison then prevents an unsigned wrap.
      if (elapsed > last && (elapsed - last) / 1000 > 2) {
        monitor_end(true, gen, "error");
        return;
      }
      MONITOR_CHECKS.fetch_add(1);
    }
  } catch (...) {
    monitor_end(true, gen, "error");
  }
}

rc::CommandResult start_level_test(const base::json& args) {
  if (is_recording()) return std::unexpected(std::string_view("busy"));
  auto plat = platform();
  if (!plat || !plat->audio) return std::unexpected(std::string_view("unavailable"));
  std::shared_ptr<audio::AudioSystem> sys = plat->audio;
  std::shared_ptr<base::Clock> clock = plat->clock;
  // The system clock is not owned here, so the pointer gets a deleter that does nothing.
  if (!clock) clock = std::shared_ptr<base::Clock>(&base::system_clock(), [](base::Clock*) {});

  // Asked before the running test is taken down, so a refusal leaves that test going.
  if (!mic_permission(*sys, *clock)) return std::unexpected(std::string_view("mic_denied"));

  // A level test that runs is replaced without an end event; its thread finds the slot
  // empty (or the generation moved on) and ends by itself.
  {
    std::optional<MonitorCell> old;
    {
      auto& s = slot();
      std::lock_guard lk(s.mu);
      old = std::move(s.cell);
      s.cell.reset();
    }
    shut(old);
  }

  std::optional<std::string> input_id;
  if (args.is_object()) {
    auto it = args.find("inputId");
    if (it != args.end() && it->is_string()) input_id = it->get<std::string>();
  }

  std::unique_ptr<audio::MicEngine> engine = sys->make_mic_engine();
  if (!engine) return std::unexpected(std::string_view("mic_missing"));
  const InputChoice choice = use_input(*sys, *engine, input_id);

  const audio::Format format = engine->input_format();
  if (!(format.sample_rate > 0) || format.channels == 0) return std::unexpected(std::string_view("mic_missing"));

  auto probe = std::make_shared<Probe>();
  // From here on an older test sends no more level events, and its checking thread returns at its
  // next wake-up.
  probe->gen = MONITOR_GEN.fetch_add(1) + 1;
  probe->clock = clock;
  probe->started_ms = clock->steady_ms();
  probe->since_ms = probe->started_ms;
  probe->input_fallback = choice.input_fallback;
  probe->input_id = input_id;
  probe->input_name = choice.input_name;
  const uint64_t gen = probe->gen;

  engine->install_tap(MONITOR_TAP_FRAMES, format,
                      [probe](const audio::PcmBuffer& buf, const audio::AudioTimeStamp&) {
                        try {
                          on_buffer(*probe, buf);
                        } catch (...) {
                          // A failed reading is skipped; the next buffer tries again.
                        }
                      });
  engine->prepare();
  if (!engine->start()) {
    engine->remove_tap();
    return std::unexpected(std::string_view("mic_missing"));
  }

  {
    // The slot was unlocked while the engine was set up, so another start may have filled it
    // meanwhile. That test is moved out and shut down after the lock is released.
    std::optional<MonitorCell> displaced;
    {
      auto& s = slot();
      std::lock_guard lk(s.mu);
      displaced = std::move(s.cell);
      s.cell = MonitorCell{std::move(engine), gen};
    }
    shut(displaced);
  }

  std::optional<audio::ObjectId> watched = choice.requested_device;
  // Without a chosen device, the default input at this moment is watched. If there is none, only
  // the buffer flow and the time limit are checked.
  if (!watched) {
    auto def = sys->default_input();
    if (def && *def != 0) watched = def;
  }

  const bool started = spawn(MONITOR_THREAD, [probe, sys, watched] { check_loop(probe, sys, watched); });
  if (!started) {
    // The cell is already in the slot, so it has to be taken out again; this also sends an end
    // event besides the error returned.
    monitor_end(true, gen, "error");
    return std::unexpected(std::string_view("unavailable"));
  }
  return rc::ok();
}

}  // namespace

// Maps -50 dB to 0 and 0 dB to 1, linear in between. An rms of 0.1 is -20 dB and gives (-20 + 50)
// / 50 = 0.6. Silence is raised to 0.0000001 first, which keeps the logarithm finite, and ends up
// at 0.
double monitor_level(double rms) {
  const double d = std::log10(std::max(rms, 0.0000001));
  double level = (20.0 * d + 50.0) / 50.0;
  if (!(level > 0)) level = 0;  // NaN too
  if (level > 1) level = 1;
  return base::round2(level);
}

rc::CommandResult monitor_start(const base::json& args) {
  try {
    return start_level_test(args);
  } catch (...) {
    return std::unexpected(std::string_view("unavailable"));
  }
}

// Answers ok even when no test is running or ending it failed, so it can be called repeatedly.
rc::CommandResult monitor_stop(const base::json& args) {
  try {
    std::string reason = "stopped";
    if (args.is_object()) {
      auto it = args.find("reason");
      if (it != args.end() && it->is_string()) reason = it->get<std::string>();
    }
    monitor_end(false, 0, reason);
  } catch (...) {
  }
  return rc::ok();
}

// With match_gen false it ends whichever test runs and ignores gen. Only the caller that takes the
// cell out sends the end event, so each test ended here reports it once.
void monitor_end(bool match_gen, uint64_t gen, std::string_view reason) {
  try {
    std::optional<MonitorCell> cell;
    {
      auto& s = slot();
      std::lock_guard lk(s.mu);
      if (!s.cell || (match_gen && s.cell->gen != gen)) return;
      cell = std::move(s.cell);
      s.cell.reset();
    }
    // Shut down before the event is sent, so no level event from this test can follow its end.
    shut(cell);
    rc::emit(rc::monitor_ended_event(normalise(reason)));
  } catch (...) {
  }
}

bool monitor_running() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  return s.cell.has_value();
}

}  // namespace macos
