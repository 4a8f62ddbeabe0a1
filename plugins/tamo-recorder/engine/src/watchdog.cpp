/*
 * Keeps a running recording attached to the right devices and processes. The watchdog thread wakes
 * on device events or after a number of polls, takes a snapshot of the running cell, lets
 * watch_step decide and carries out the decision under RUNNING.mu. Tap problems are repaired in
 * place, while an input problem halts the whole capture generation and emits a rebuild event. The
 * rest handles interruption, such as before sleep, with its event and notification.
 */
#include "engine/watchdog.hpp"

#include <chrono>
#include <cmath>

#include "engine/mac_audio.hpp"

namespace macos {

namespace pa = platform::audio;
namespace rm = recorder_core::macos;

namespace {

// Half a hertz of tolerance: 48000 and 48000.4 count as equal, 44100 and 48000 do not.
bool differs(double a, double b) { return std::fabs(a - b) > 0.5; }

WatchDecision act(WatchAction a, std::string_view reason, uint32_t retries) {
  WatchDecision d;
  d.action = a;
  d.reason = reason;
  d.silent_retries = retries;
  return d;
}

}  // namespace

// Decides without changing anything itself. The checks run in order of weight and the first that
// applies wins, so input trouble comes before output and tap trouble. The retry count travels back
// in each decision, even with no action, because the watchdog stores it every time.
WatchDecision watch_step(const WatchInput& in) {
  WatchDecision none;
  none.silent_retries = in.silent_retries;

  // A requested device that is no longer alive leaves this empty; the default input does not take
  // its place here.
  std::optional<pa::ObjectId> expected;
  if (in.requested_device) {
    if (in.requested_alive) expected = in.requested_device;
  } else {
    expected = in.default_input;
  }

  // During a pause nothing is rebuilt. A changed input device is only marked, and its rate is not
  // compared.
  if (in.paused) {
    if ((expected && expected != in.input_device) || (!expected && in.input_device)) {
      return act(WatchAction::mark_input_changed, {}, in.silent_retries);
    }
    return none;
  }

  if (expected) {
    if (in.input_device != expected) return act(WatchAction::rebuild_capture, "device", in.silent_retries);
    // A rate of 0 means it is not known, and an unknown rate on either side never causes a
    // rebuild.
    const double r = in.rate_of ? in.rate_of(*expected) : 0.0;
    if (r > 0 && in.input_rate > 0 && differs(r, in.input_rate)) {
      return act(WatchAction::rebuild_capture, "device", in.silent_retries);
    }
  } else if (in.input_device) {
    return act(WatchAction::rebuild_capture, "device", in.silent_retries);
  }

  if (!in.engine_running) return act(WatchAction::rebuild_capture, "device", in.silent_retries);

  // Without system audio there is no tap to repair, so a new output device is only stored and
  // reported.
  if (!in.system_audio) {
    if (in.default_output != in.output_device) {
      auto d = act(WatchAction::store_output, "output_changed", in.silent_retries);
      d.output = in.default_output;
      return d;
    }
    return none;
  }

  // a
  uint32_t retries = in.silent_retries;
  if (in.sys_silent_ms <= 999) retries = 0;
  const double out_rate = (in.default_output && in.rate_of) ? in.rate_of(*in.default_output) : 0.0;
  // A last-buffer time of 0 means none has come since rebuild_tap reset it, so a new tap is not
  // judged before its first buffer. Comparing the times first keeps the unsigned subtraction from
  // wrapping when the wall clock is set back.
  const bool no_buffers = in.sys_last_buffer_ms != 0 && in.tap == TapKind::tap_only &&
                          in.now_ms >= in.sys_last_buffer_ms && in.now_ms - in.sys_last_buffer_ms >= NO_BUFFER_MS;

  auto output_change = [&] {
    // A tap-only aggregate does not contain the output device, so it can stay and just the stored
    // device and rate follow. A clocked one is tied to a device, and with no tap at all a change
    // is a chance to make one.
    if (in.tap != TapKind::tap_only) return act(WatchAction::rebuild_tap, "output_changed", retries);
    auto d = act(WatchAction::follow_output, "output_changed", retries);
    d.output = in.default_output;
    d.output_rate = out_rate;
    return d;
  };
  // b
  const bool appeared_or_changed = in.default_output && (!in.output_device || *in.output_device != *in.default_output);
  const bool vanished = !in.default_output && in.output_device;
  if (appeared_or_changed || vanished) return output_change();
  // c
  if (in.default_output && out_rate > 0 && differs(out_rate, in.output_rate)) return output_change();
  // d
  if (no_buffers) return act(WatchAction::rebuild_tap, "system_audio_rebuilt", retries);
  // e
  if (in.slow || in.events_changed) {
    // Listing the processes is put off until a slow pass or an event calls for it. The lists are
    // compared element by element, so order counts too.
    const std::vector<uint32_t> now = in.current_pids ? in.current_pids() : std::vector<uint32_t>{};
    if (now != in.pids) return act(WatchAction::rebuild_tap, "source_changed", retries);
  }
  // f
  if (in.slow) {
    if (in.tap == TapKind::none && in.since_tap_built_ms >= TAP_RETRY_MS) {
      return act(WatchAction::rebuild_tap, "system_audio_rebuilt", retries);
    }
    // With retries at 0 a long silence is enough and the reason is "system_audio_rebuilt"; at 1
    // the tap must also be SILENCE_SECOND_MS old and the reason is "system_audio_silent"; at 2 no
    // further try is made until the count is reset. Whether someone plays is asked last, since
    // silence is normal when nobody does.
    if (in.sys_silent_ms >= SILENCE_REBUILD_MS && retries < 2 &&
        (retries == 0 || in.since_tap_built_ms >= SILENCE_SECOND_MS) && in.someone_plays && in.someone_plays()) {
      const uint32_t next = retries + 1;
      return act(WatchAction::rebuild_tap, next == 1 ? "system_audio_rebuilt" : "system_audio_silent", next);
    }
  }
  WatchDecision d;
  d.silent_retries = retries;
  return d;
}

void note(std::string_view meeting_id, std::string_view reason, uint8_t mode) {
  rm::emit(rm::note_event(meeting_id, reason, mac_audio::output_route(), mode_word(mode)));
}

// Expects RUNNING.mu to be held. The old tap goes before the new one is made, so the two never
// exist together. On failure the cell falls back to room mode with no pids, and a later slow pass
// tries again. The silence counters, output device, rate and build time are all renewed so that
// the next watch_step does not judge the new tap by old values.
void rebuild_tap(SendCell& c, std::string_view reason) {
  const Platform& p = *c.platform;
  c.tap.reset();
  auto made = make_tap(p.audio, c.tx, c.source);
  if (made) {
    c.tap = std::move(made->tap);
    c.source_mode = made->mode;
    c.pids = std::move(made->pids);
  } else {
    c.source_mode = MODE_ROOM;
    c.pids.clear();
  }
  send(c.tx, msg::TapReset{});
  rm::SYS_SILENT_MS.store(0);
  rm::SYS_LAST_BUFFER_MS.store(0);
  c.output_device = p.audio->default_output();
  if (c.output_device) {
    c.output_rate = p.audio->nominal_rate(*c.output_device);
    c.output_listener = mac_audio::listen_device(*c.output_device);
  } else {
    c.output_rate = 0;
    c.output_listener.reset();
  }
  c.tap_built_at = p.clock->steady_ms();
  note(c.meeting_id, reason, c.source_mode);
}

// Another process of the tapped application started, or one ended: the tap follows it
// where it runs, so its sound goes on without a break (no new tap, and the encoder's
// queue is not reset). False when that cannot be done, and the tap is built again.
bool retarget_tap(SendCell& c) {
  if (!c.tap || c.source_mode != MODE_APPS || !c.source || c.source->kind != recorder_core::source::Kind::Apps)
    return false;
  auto pids = mac_audio::processes_matching(c.source->bundle_ids);
  // The new pids are stored only once the system has accepted them (status 0).
  if (pids.empty() || c.platform->audio->set_tap_processes(c.tap->tap_id, pids) != 0) return false;
  c.pids = std::move(pids);
  note(c.meeting_id, "source_changed", c.source_mode);
  return true;
}

void rebuild_capture(uint64_t gen, std::string_view) {
  if (auto id = halt_gen(gen, true)) rm::emit(rm::rebuild_event(*id));
}

namespace {

// The callbacks in the result point into the cell and its audio system, so the result must be used
// while RUNNING.mu is still held. The watchdog hands it straight to watch_step.
WatchInput snapshot(SendCell& c, uint64_t now_steady, bool slow, bool events_changed) {
  const Platform& p = *c.platform;
  auto& audio = *p.audio;
  WatchInput in;
  in.paused = c.paused;
  in.requested_device = c.requested_device;
  in.requested_alive = c.requested_device && audio.device_alive(*c.requested_device);
  if (!c.requested_device) in.default_input = audio.default_input();
  in.input_device = c.input_device;
  in.input_rate = c.input_rate;
  in.rate_of = [&audio](pa::ObjectId d) { return audio.nominal_rate(d); };
  if (c.paused) return in;
  in.engine_running = c.engine && c.engine->is_running();
  in.system_audio = c.system_audio;
  in.default_output = audio.default_output();
  in.output_device = c.output_device;
  in.output_rate = c.output_rate;
  in.tap = !c.tap ? TapKind::none : (c.tap->tap_only ? TapKind::tap_only : TapKind::clocked);
  in.sys_silent_ms = rm::SYS_SILENT_MS.load();
  in.sys_last_buffer_ms = rm::SYS_LAST_BUFFER_MS.load();
  in.now_ms = p.clock->now_ms();
  // Clamped so that the unsigned difference cannot wrap: now 500 with a build time of 700 gives 0.
  in.since_tap_built_ms = now_steady >= c.tap_built_at ? now_steady - c.tap_built_at : 0;
  in.silent_retries = c.silent_retries;
  in.slow = slow;
  in.events_changed = events_changed;
  in.pids = c.pids;
  const auto* src = c.source ? &*c.source : nullptr;
  in.current_pids = [src]() -> std::vector<uint32_t> {
    if (src && src->kind == recorder_core::source::Kind::Apps) return mac_audio::processes_matching(src->bundle_ids);
    return {};
  };
  const auto pids = c.pids;
  in.someone_plays = [pids] {
    return mac_audio::someone_plays(pids.empty() ? std::nullopt : std::optional<std::vector<uint32_t>>(pids));
  };
  return in;
}

}  // namespace

// Runs until the cell is gone or belongs to another generation. Its own reference to the platform
// keeps the clock alive while it sleeps without the lock.
void watchdog(uint64_t gen) {
  std::shared_ptr<const Platform> p;
  {
    std::lock_guard l(RUNNING.mu);
    if (!RUNNING.cell || RUNNING.cell->gen != gen) return;
    p = RUNNING.cell->platform;
  }
  base::Clock& clock = *p->clock;
  uint64_t seen = mac_audio::EVENTS.load();
  uint64_t slow_from = clock.steady_ms();
  for (;;) {
    for (int i = 0; i < WATCH_POLLS; ++i) {
      clock.sleep_for(std::chrono::milliseconds(WATCH_POLL_MS));
      if (mac_audio::EVENTS.load() != seen) {
        // Lets a burst of events settle; the counter is read again afterwards, so the whole burst
        // costs one pass.
        clock.sleep_for(std::chrono::milliseconds(WATCH_SETTLE_MS));
        break;
      }
    }
    const uint64_t now_events = mac_audio::EVENTS.load();
    const bool events_changed = now_events != seen;
    seen = now_events;
    const uint64_t now = clock.steady_ms();
    const bool slow = now - slow_from >= WATCH_SLOW_MS;
    if (slow) slow_from = now;

    std::unique_lock l(RUNNING.mu);
    // Checked anew after each sleep, because the recording may have ended or been replaced
    // meanwhile.
    if (!RUNNING.cell || RUNNING.cell->gen != gen) return;
    SendCell& c = *RUNNING.cell;
    const WatchDecision d = watch_step(snapshot(c, now, slow, events_changed));
    c.silent_retries = d.silent_retries;
    switch (d.action) {
      case WatchAction::none: break;
      case WatchAction::mark_input_changed: c.input_changed = true; break;
      case WatchAction::rebuild_capture:
        // The lock is given up before the halt, and c must not be touched after this point. This
        // thread ends here.
        l.unlock();
        rebuild_capture(gen, "device");
        return;
      case WatchAction::store_output:
        c.output_device = d.output;
        note(c.meeting_id, d.reason, c.source_mode);
        break;
      case WatchAction::follow_output:
        c.output_device = d.output;
        c.output_rate = d.output_rate;
        if (d.output) {
          c.output_listener = mac_audio::listen_device(*d.output);
        } else {
          c.output_listener.reset();
        }
        note(c.meeting_id, d.reason, c.source_mode);
        break;
      case WatchAction::rebuild_tap:
        if (d.reason != "source_changed" || !retarget_tap(c)) rebuild_tap(c, d.reason);
        break;
    }
  }
}

// German is the answer when no preference can be read. Otherwise only the first language counts:
// "de-AT" gives true, while "en-US" followed by "de-DE" gives false.
bool prefers_german() {
  auto p = platform();
  if (!p || !p->locale) return true;
  const auto langs = p->locale->preferred_languages();
  if (langs.empty()) return true;
  return langs.front().starts_with("de");
}

std::optional<platform::power::AssertionId> power_assertion(const Platform& p) {
  if (!p.power) return std::nullopt;
  return p.power->prevent_idle_sleep("Tamo: Besprechungsaufnahme");
}

// Halts whichever generation is running and stays quiet if there was none. The event goes out
// before the notification is considered. The callback holds the notifier itself because the
// authorization answer may come after this function has returned.
void interrupt(std::string_view reason) {
  auto id = halt_gen(std::nullopt, true);
  if (!id) return;
  rm::emit(rm::interrupted_event(*id, reason));
  auto p = platform();
  if (!p || !p->notifier || !p->notifier->has_app_identity()) return;
  const bool german = prefers_german();
  auto notifier = p->notifier;
  notifier->get_authorization([notifier, german](platform::notify::Authorization a) {
    try {
      if (!platform::notify::may_post(a)) return;
      notifier->post({"tamo-recorder-interrupted", german ? "Aufnahme unterbrochen" : "Recording interrupted",
                      german ? "Öffne den Tamo, um die Aufnahme fortzusetzen."
                             : "Open Tamo to continue the recording."});
    } catch (...) {
    }
  });
}

void install_sleep_observer() {
  auto p = platform();
  // The once check stands last so that a call without a workspace does not use up the single
  // registration.
  if (!p || !p->workspace || !once_per_platform("sleep_observer")) return;
  // The interruption runs inside the notice, so the last chunk is written before the
  // system sleeps (the backend holds the sleep back while its observers run).
  p->workspace->add_will_sleep_observer([] {
    try {
      interrupt("sleep");
    } catch (...) {
    }
  });
}

}  // namespace macos
