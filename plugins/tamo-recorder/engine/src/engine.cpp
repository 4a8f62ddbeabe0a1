/*
 * Carries out the commands that control a recording: a command name and its JSON enter at
 * engine(), and dispatch passes them to the matching function. At most one recording exists at a
 * time; start builds it and stores it in RUNNING.cell, pause changes it in place, and halt_gen
 * moves it out and tears it down. RUNNING.mu guards that cell. Microphone and system audio blocks
 * hand their buffers to a Sender, and the encoding thread reads the other end. Each recording has
 * a generation number, so that a watchdog or delayed rebuild can name the recording it was started
 * for.
 */
#include "engine/engine.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "engine/capture.hpp"
#include "engine/encode.hpp"
#include "engine/mic.hpp"
#include "engine/monitor.hpp"
#include "engine/watchdog.hpp"
#include "recorder_core/check.hpp"
#include "tamo_recorder/transport.hpp"

namespace macos {

namespace pa = platform::audio;
namespace rm = recorder_core::macos;

// An empty cell means idle. Whoever reads or changes the cell holds RUNNING.mu.
RunningSlot RUNNING;

namespace {

constexpr auto START_DISCARD_WAIT = std::chrono::seconds(5);
constexpr auto HALT_WAIT = std::chrono::seconds(20);

// The error carries only a view, so the word must outlive the result. String literals do; a
// temporary string would not.
std::unexpected<std::string_view> fail(std::string_view word) { return std::unexpected(word); }

// The pointer refers into args and is valid only as long as args is. A key that is present with a
// JSON null still yields a pointer, so callers check the type as well.
const base::json* field(const base::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Signed and unsigned values are checked separately, because reading a large unsigned number as
// signed could change it before the range test. 4294967295 is accepted; -1 and 4294967296 give
// nullopt.
std::optional<uint32_t> read_u32(const base::json* v) {
  if (!v || !base::is_integer(*v)) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(u);
  }
  const auto i = v->get<int64_t>();
  if (i < 0 || i > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
  return static_cast<uint32_t>(i);
}

// Sends the loop of a start that failed its discard and waits a little for the answer;
// dropping the last sender afterwards ends the loop in any case.
void discard_loop(Sender& tx) {
  auto [reply, done] = make_reply();
  if (send(tx, msg::Discard{reply})) done.wait_for(START_DISCARD_WAIT);
  tx.reset();
}

// A requested device is never replaced by the default here: if it is gone, the answer is nullopt
// even when another microphone is connected. Without a request, the answer follows the current
// default input.
std::optional<pa::ObjectId> current_microphone(pa::AudioSystem& audio, const SendCell& c) {
  if (c.requested_device) {
    if (audio.device_alive(*c.requested_device)) return c.requested_device;
    return std::nullopt;
  }
  auto d = audio.default_input();
  if (d && audio.device_alive(*d)) return d;
  return std::nullopt;
}

// The lock covers only the busy check. The permission question may wait for the user, and holding
// RUNNING.mu that long would block is_recording, pause and halt_gen.
CommandResult prepare(const Platform& p) {
  {
    std::lock_guard l(RUNNING.mu);
    if (RUNNING.cell) return fail("busy");
  }
  if (!mic_permission(*p.audio, *p.clock)) return fail("mic_denied");
  if (!p.audio->has_capture_device()) return fail("mic_missing");
  return rm::ok();
}

// Builds everything into local variables and stores the cell last, so a failure before that leaves
// RUNNING idle. Each early return undoes what has been set up so far: the tap first, then the
// engine if it runs, then the encoding thread through discard_loop.
CommandResult start(const std::shared_ptr<const Platform>& p, const base::json& json_args) {
  auto args = read_start_args(json_args);
  if (!args) return fail("unavailable");
  // Without a generation to match, this ends whichever level test is running, before the recording
  // opens its own microphone engine.
  monitor_end(false, 0, "start");

  // Opening the encoder's module the first time takes a moment: not under the lock.
  if (p->codec_ready) {
    if (auto ready = p->codec_ready(); !ready) {
      std::fprintf(stderr, "tamo: cannot record: %s\n", ready.error().c_str());
      return fail("unavailable");
    }
  }
  auto& audio = p->audio;
  base::json result;
  uint64_t gen = 0;
  {
    std::lock_guard l(RUNNING.mu);
    // Has to be checked here even after prepare said ok, because the lock was free in between and
    // another start may have filled the cell.
    if (RUNNING.cell) return fail("busy");

    Channel ch = make_channel();
    // The encoding thread starts before the generation is known, so it shares this cell, which
    // reads 0 until the number is stored further down. A start that fails earlier therefore uses
    // up no generation.
    auto gen_cell = std::make_shared<std::atomic<uint64_t>>(0);
    EncodeSetup setup{*args, p, gen_cell};
    Receiver rx = ch.rx;
    ch.rx = {};
    if (!spawn("tamo-rec-encode", [rx, setup = std::move(setup)]() mutable { encode_loop(rx, std::move(setup)); })) {
      return fail("unavailable");
    }
    Sender tx = std::move(ch.tx);

    auto engine = audio->make_mic_engine();
    if (!engine) {
      discard_loop(tx);
      return fail("mic_missing");
    }
    InputChoice choice = use_input(*audio, *engine, args->input_id);
    const pa::Format fmt = engine->input_format();
    // Written as a negation so that a NaN rate is refused along with zero and negative ones.
    if (!(fmt.sample_rate > 0) || fmt.channels == 0) {
      discard_loop(tx);
      return fail("mic_missing");
    }
    // The block gets its own copy of the sender. That is why the failure paths remove the tap
    // before they discard the loop.
    engine->install_tap(4096, fmt, mic_tap_block(tx, fmt.sample_rate, audio->host_timebase()));
    engine->prepare();
    if (!engine->start()) {
      engine->remove_tap();
      discard_loop(tx);
      return fail("mic_missing");
    }

    std::unique_ptr<SysTap> tap;
    std::vector<uint32_t> pids;
    // Stays in force when no system audio was asked for, or when the tap failed but was optional;
    // the recording then goes on with the microphone alone.
    uint8_t mode = MODE_ROOM;
    if (args->system_audio) {
      auto made = make_tap(audio, tx, args->source);
      if (made) {
        tap = std::move(made->tap);
        pids = std::move(made->pids);
        mode = made->mode;
      } else if (!args->system_audio_optional) {
        engine->remove_tap();
        engine->stop();
        discard_loop(tx);
        return fail("system_audio_denied");
      }
    }

    SendCell c;
    c.platform = p;
    c.power = power_assertion(*p);
    mac_audio::install_system_listeners();
    gen = rm::GEN.fetch_add(1) + 1;
    gen_cell->store(gen);
    c.requested_device = choice.requested_device;
    // This is the device being followed, while requested_device is set only when the chosen input
    // was really taken. After a fallback it holds the default input, and requested_device stays
    // empty.
    c.input_device = choice.requested_device ? choice.requested_device : audio->default_input();
    c.output_device = audio->default_output();
    rm::SYS_SILENT_MS.store(0);
    rm::SYS_LAST_BUFFER_MS.store(0);

    result = base::json{{"ok", true},
                        {"inputName", choice.input_name ? base::json(*choice.input_name) : base::json(nullptr)},
                        {"inputFallback", choice.input_fallback},
                        {"sourceMode", std::string(mode_word(mode))},
                        {"route", mac_audio::output_route()}};

    const pa::ListenerId obs =
        engine->add_config_observer([] { mac_audio::EVENTS.fetch_add(1, std::memory_order_seq_cst); });
    if (obs != 0) c.config_observer = obs;
    if (c.input_device) {
      c.input_rate = audio->nominal_rate(*c.input_device);
      c.input_listener = mac_audio::listen_device(*c.input_device);
    }
    if (c.output_device) {
      c.output_rate = audio->nominal_rate(*c.output_device);
      c.output_listener = mac_audio::listen_device(*c.output_device);
    }
    c.tap_built_at = p->clock->steady_ms();

    c.tx = std::move(tx);
    // These fields are copied out of args before it is moved into the cell; after the move its
    // strings can no longer be relied on.
    c.meeting_id = args->meeting_id;
    c.source = args->source;
    c.system_audio = args->system_audio;
    c.args = std::move(*args);
    c.tap = std::move(tap);
    c.pids = std::move(pids);
    c.source_mode = mode;
    c.engine = std::move(engine);
    c.gen = gen;
    // The lock is still held, so other threads see either no recording or a complete one.
    RUNNING.cell = std::move(c);
  }

  // The lock must be released by now: halt_gen below takes RUNNING.mu itself, and a thread cannot
  // lock a std::mutex twice.
  install_sleep_observer();
  if (!spawn("tamo-rec-watch", [gen] { watchdog(gen); })) {
    // Without its watchdog the capture must not go on recording unseen: the caller
    // hears "unavailable" and undoes the recording, so nothing of it is kept.
    halt_gen(gen, false);
    return fail("unavailable");
  }
  return result;
}

CommandResult open_settings(const Platform& p, const base::json& args) {
  std::string kind = "microphone";
  // A missing or non-string kind opens the microphone section; any other unknown string is refused
  // as "invalid".
  if (const auto* k = field(args, "kind"); k && k->is_string()) kind = k->get<std::string>();
  std::string section;
  if (kind == "system-audio") {
    section = "Privacy_AudioCapture";
  } else if (kind == "microphone") {
    section = "Privacy_Microphone";
  } else {
    return fail("invalid");
  }
  if (!p.workspace) return fail("unavailable");
  const std::string url = "x-apple.systempreferences:com.apple.preference.security?" + section;
  if (!p.workspace->open_url(url)) return fail("unavailable");
  return rm::ok();
}

CommandResult dispatch(std::string_view cmd, const base::json& args) {
  // The transport needs no audio platform.
  if (cmd == "request") return request(args);
  if (cmd == "uploadFile") {
    auto r = upload_file(args);
    if (!r) return fail("unavailable");
    return *r;
  }
  if (cmd == "cancelUploads") return cancel_uploads(args);

  // These only act on what is held; without an installed audio platform nothing is, and
  // they answer as they do when idle.
  if (cmd == "stop") {
    // No generation is given, so this halts whichever recording runs. The return value is ignored,
    // which makes a stop while idle succeed too.
    halt_gen(std::nullopt, true);
    return rm::ok();
  }
  if (cmd == "discard") {
    halt_gen(std::nullopt, false);
    return rm::ok();
  }
  if (cmd == "pause") return pause(true);
  if (cmd == "resume") return pause(false);
  if (cmd == "monitorStop") return monitor_stop(args);

  auto p = platform();
  if (!p || !p->audio) return fail("unavailable");
  if (cmd == "prepare") return prepare(*p);
  if (cmd == "start") return start(p, args);
  if (cmd == "listInputs") return list_inputs(*p->audio);
  if (cmd == "monitorStart") return monitor_start(args);
  if (cmd == "openSettings") return open_settings(*p, args);
  return fail("unavailable");
}

}  // namespace

// Returns nullopt when a required field is missing, has the wrong type or is out of range. The
// optional fields fall back to a default instead, except source, where a failed parse rejects the
// whole request.
std::optional<StartArgs> read_start_args(const base::json& args) {
  StartArgs a;
  const auto* id = field(args, "meetingId");
  const auto* dir = field(args, "dir");
  if (!id || !id->is_string() || !dir || !dir->is_string()) return std::nullopt;
  a.meeting_id = id->get<std::string>();
  a.dir = dir->get<std::string>();

  const auto* rate = field(args, "sampleRate");
  if (!rate || !rate->is_number()) return std::nullopt;
  a.sample_rate = rate->get<double>();

  const auto* bit = field(args, "bitRate");
  if (!bit || !base::is_integer(*bit)) return std::nullopt;
  if (bit->is_number_unsigned()) {
    const auto u = bit->get<uint64_t>();
    // The target is signed, so an unsigned value above the int64 maximum is refused instead of
    // turning negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    a.bit_rate = static_cast<int64_t>(u);
  } else {
    a.bit_rate = bit->get<int64_t>();
  }

  auto fpc = read_u32(field(args, "framesPerChunk"));
  auto seg = read_u32(field(args, "segment"));
  auto idx = read_u32(field(args, "startIndex"));
  if (!fpc || !seg || !idx) return std::nullopt;
  a.frames_per_chunk = *fpc;
  a.segment = *seg;
  a.start_index = *idx;

  if (const auto* in = field(args, "inputId"); in && in->is_string()) a.input_id = in->get<std::string>();
  const auto* ch = field(args, "channels");
  // Only the integer 2 gives two channels; a missing value, 1, 6 or "2" all give one.
  a.channels = (ch && base::is_integer(*ch) && *ch == 2) ? 2 : 1;

  auto src = recorder_core::Source::parse(field(args, "source"));
  if (!src) return std::nullopt;
  a.source = *src;

  // Only a JSON true counts; 1 and "true" read as false.
  auto flag = [&](const char* key) {
    const auto* v = field(args, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  const bool asked = flag("systemAudio");
  a.system_audio_optional = flag("systemAudioOptional");
  // Asking for system audio without naming a source means all of it. The next line then turns
  // system audio off for a Room source, even though it was asked for.
  if (asked && !a.source) a.source = recorder_core::Source::all();
  a.system_audio = asked && a.source->kind != recorder_core::source::Kind::Room;

  if (const auto* e = field(args, "elapsedSeconds"); e && e->is_number()) {
    const double v = e->get<double>();
    // Negative, NaN and infinite values become 0, so a bad elapsed time does not reject the start.
    a.elapsed_seconds = (v > 0 && std::isfinite(v)) ? v : 0.0;
  }
  return a;
}

// The outermost barrier: an exception from any command becomes the error "unavailable" and goes no
// further.
CommandResult engine(std::string_view cmd, const base::json& args) {
  try {
    return dispatch(cmd, args);
  } catch (...) {
    return fail("unavailable");
  }
}

bool is_recording() {
  std::lock_guard l(RUNNING.mu);
  return RUNNING.cell.has_value();
}

// True pauses and false resumes. Asking for the state already in force, or calling while idle,
// gives "invalid". A pause keeps the cell, engine and tap, so a resume can often just start them
// again.
CommandResult pause(bool paused) {
  std::lock_guard l(RUNNING.mu);
  if (!RUNNING.cell) return fail("invalid");
  SendCell& c = *RUNNING.cell;
  const Platform& p = *c.platform;
  if (paused) {
    if (c.paused) return fail("invalid");
    c.engine->pause();
    if (c.tap) p.audio->device_stop(c.tap->aggregate_id, c.tap->proc);
    if (c.power) {
      release_power(p, *c.power);
      c.power.reset();
    }
    c.paused = true;
    return rm::ok();
  }

  if (!c.paused) return fail("invalid");
  // A resume rebuilds the capture if the input was marked as changed, the microphone is now
  // another device or gone, or its rate differs. Going from 48000 to 44100 Hz is a difference of
  // 3900, above the 0.5 allowed; an unknown rate of 0 on either side forces nothing.
  bool rebuild = c.input_changed;
  if (!rebuild) {
    auto now = current_microphone(*p.audio, c);
    if (!now) {
      rebuild = c.input_device.has_value();
    } else if (!c.input_device || *now != *c.input_device) {
      rebuild = true;
    } else {
      const double r = p.audio->nominal_rate(*now);
      rebuild = r > 0 && c.input_rate > 0 && std::fabs(r - c.input_rate) > 0.5;
    }
  }
  if (!rebuild) {
    // On failure the recording stays paused with its power assertion still released, so the resume
    // can be tried again.
    if (!c.engine->start()) return fail("mic_missing");
    if (c.tap) p.audio->device_start(c.tap->aggregate_id, c.tap->proc);
    c.power = power_assertion(p);
    c.paused = false;
    return rm::ok();
  }
  c.paused = false;
  c.power = power_assertion(p);
  // The thread takes the number and its own share of the platform, not a reference to the cell,
  // because the recording may be halted before the delay is over.
  const uint64_t gen = c.gen;
  auto plat = c.platform;
  spawn("tamo-rec-resume", [gen, plat] {
    plat->clock->sleep_for(std::chrono::milliseconds(RESUME_REBUILD_DELAY_MS));
    rebuild_capture(gen, "device");
  });
  return rm::ok();
}

// Takes the cell out under the lock and tears it down after releasing it, so of two concurrent
// callers only one does the work and the other gets nullopt. With a generation given, a newer
// recording is left alone. Returns the meeting id of the recording that was halted.
std::optional<std::string> halt_gen(std::optional<uint64_t> gen, bool finish) {
  std::optional<SendCell> taken;
  {
    std::lock_guard l(RUNNING.mu);
    if (!RUNNING.cell || (gen && *gen != RUNNING.cell->gen)) return std::nullopt;
    taken = std::move(RUNNING.cell);
    // Moving from an optional leaves it engaged, so without this reset is_recording would go on
    // answering true.
    RUNNING.cell.reset();
  }
  SendCell& c = *taken;
  if (c.engine) {
    if (c.config_observer) c.engine->remove_config_observer(*c.config_observer);
    // Both audio sources are shut down before Stop or Discard is sent, so that message comes after
    // the audio they delivered.
    c.engine->remove_tap();
    c.engine->stop();
  }
  c.tap.reset();
  if (c.power) release_power(*c.platform, *c.power);
  {
    auto [reply, done] = make_reply();
    const bool sent = finish ? send(c.tx, msg::Stop{reply}) : send(c.tx, msg::Discard{reply});
    reply.reset();
    if (sent) done.wait_for(HALT_WAIT);
  }
  c.engine.reset();
  c.tx.reset();
  c.input_listener.reset();
  c.output_listener.reset();
  return c.meeting_id;
}

// Returns false when the platform refuses the thread or the system cannot create it. The thread is
// detached and nobody joins it, so the body must own or share everything it uses.
bool spawn(std::string_view name, std::function<void()> body) {
  auto p = platform();
  if (p && p->refuse_thread && p->refuse_thread(name)) return false;
  // Counted before the thread exists, so a thread that ends at once cannot bring the count below
  // its true value; a failed creation takes the count back.
  LIVE_THREADS.fetch_add(1);
  try {
    // The name is cut to 15 characters, the most Linux accepts besides the terminating zero. An
    // exception leaving a thread function would end the process, hence the catch inside.
    std::thread t([n = std::string(name.substr(0, 15)), body = std::move(body)] {
      pthread_setname_np(pthread_self(), n.c_str());
      try {
        body();
      } catch (...) {
      }
      LIVE_THREADS.fetch_sub(1);
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    LIVE_THREADS.fetch_sub(1);
    return false;
  }
}

void release_power(const Platform& p, platform::power::AssertionId id) {
  if (p.power) p.power->release(id);
}

}  // namespace macos
