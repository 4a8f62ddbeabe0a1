#include "engine/encode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

#include "engine/capture.hpp"
#include "recorder_core/chunk.hpp"
#include "recorder_core/mix.hpp"
#include "recorder_core/pcm.hpp"

namespace macos {

namespace mix = recorder_core::mix;
namespace chunk = recorder_core::chunk;
namespace pcm = recorder_core::pcm;
namespace rm = recorder_core::macos;

float level_of(std::span<const float> samples) {
  float sum = -0.0f;
  for (float v : samples) sum += v * v;
  const float rms = std::sqrt(sum / static_cast<float>(std::max<size_t>(samples.size(), 1)));
  const float db = 20.0f * std::log10(std::max(rms, 1e-7f));
  return std::clamp((db + 50.0f) / 50.0f, 0.0f, 1.0f);
}

namespace {

struct RateWindow {
  uint64_t start_ms = 0;  // steady
  uint64_t frames = 0;
  double stated = 0;
  bool measured = false;
};

struct Encoder {
  EncodeSetup setup;
  base::Clock* clock = nullptr;
  mix::Mixer mixer;
  std::unique_ptr<codec::AacEncoder> aac;
  chunk::ChunkWriter writer;
  std::unique_ptr<codec::Resampler> mic_rs, sys_rs, pcm_mic_rs, pcm_sys_rs;
  uint64_t frames_total = 0;
  uint32_t rate = 0;
  double elapsed = 0;
  uint64_t last_level = 0;  // steady ms
  bool level_due = true;    // the first microphone buffer reports at once
  std::optional<RateWindow> rate_window;
  bool storage_reported = false;
  // Microphone buffers waiting for the system audio of their time, with when they came
  // (std::chrono::steady_clock), and the host time at which the newest system buffer ends.
  std::deque<std::pair<msg::Mic, std::chrono::steady_clock::time_point>> held;
  std::optional<int64_t> system_end_ns;

  const StartArgs& args() const { return setup.args; }
};

uint32_t clamp_rate(double r) {
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

// A failed chunk write: the capture of this encoder's generation is discarded on a
// thread of its own (the discard waits for this loop), then "storage" is reported.
void storage_failed(Encoder& e) {
  if (e.storage_reported) return;
  e.storage_reported = true;
  auto gen = e.setup.gen;
  std::string id = e.args().meeting_id;
  spawn("tamo-rec-store", [gen, id] {
    {
      // A start still assembling this capture holds the slot; its generation is final
      // once the slot is free again.
      std::lock_guard l(RUNNING.mu);
    }
    const uint64_t g = gen->load();
    if (g != 0) halt_gen(g, false);
    rm::emit(rm::storage_event(id));
  });
}

void handle(Encoder& e, const chunk::Outcome& o) {
  if (!o) {
    storage_failed(e);
    return;
  }
  if (*o) rm::emit(rm::chunk_event(e.args().meeting_id, (*o)->segment, (*o)->index));
}

void add_packets(Encoder& e, const std::vector<codec::Packet>& packets) {
  for (const auto& p : packets) {
    if (e.writer.failed) return;
    handle(e, chunk::add_packet(e.writer, p));
  }
}

void encode(Encoder& e, std::span<const float* const> planes, size_t frames) {
  if (e.writer.failed) return;
  auto packets = e.aac->encode(planes, frames);
  if (packets) add_packets(e, *packets);
}

void publish_pcm(Encoder& e, const std::vector<float>& m, const std::optional<std::vector<float>>& y) {
  const double t = static_cast<double>(e.frames_total + e.aac->priming()) / std::max<uint32_t>(e.rate, 1) +
                   e.elapsed;
  if (!e.pcm_mic_rs) e.pcm_mic_rs = e.setup.platform->make_resampler(pcm::PCM_RATE);
  auto mic = e.pcm_mic_rs->resample(m, e.args().sample_rate);
  if (!mic.empty()) {
    pcm::publish(pcm::PCM, {std::make_shared<const std::vector<float>>(std::move(mic)), t, e.writer.segment,
                            pcm::PcmSource::microphone});
  }
  if (y) {
    if (!e.pcm_sys_rs) e.pcm_sys_rs = e.setup.platform->make_resampler(pcm::PCM_RATE);
    auto sys = e.pcm_sys_rs->resample(*y, e.args().sample_rate);
    pcm::publish(pcm::PCM, {std::make_shared<const std::vector<float>>(std::move(sys)), t, e.writer.segment,
                            pcm::PcmSource::system});
  }
}

uint64_t since_heard_ms(const Encoder& e, uint64_t now_ms) {
  const uint64_t from = e.mixer.heard ? e.mixer.last_nonzero_ms : e.mixer.reset_ms;
  return now_ms > from ? now_ms - from : 0;
}

void on_mic(Encoder& e, msg::Mic& m_in) {
  // The buffer's handling happens at one moment: the level and silence values use it.
  const uint64_t now_ms = e.clock->now_ms();
  const uint64_t now = e.clock->steady_ms();
  std::vector<float> m = e.mic_rs->resample(m_in.samples, m_in.rate);
  const size_t n = m.size();
  std::optional<std::vector<float>> y;
  if (e.args().system_audio) {
    y = m_in.host_ns ? mix::take_at(e.mixer, n, static_cast<mix::Nanos>(*m_in.host_ns)) : mix::take(e.mixer, n);
  }

  if (e.args().channels == 2) {
    auto st = mix::stereo(m, y ? std::span<const float>(*y) : std::span<const float>());
    const size_t k = std::min(st.left.size(), st.right.size());
    const float* planes[2] = {st.left.data(), st.right.data()};
    encode(e, planes, k);
  } else if (y) {
    auto mono = mix::mono(m, *y);
    const float* planes[1] = {mono.data()};
    encode(e, planes, mono.size());
  } else {
    const float* planes[1] = {m.data()};
    encode(e, planes, n);
  }

  if (n > 0 && pcm::has_subscribers(pcm::PCM)) publish_pcm(e, m, y);
  e.frames_total += n;

  if (e.args().system_audio) rm::SYS_SILENT_MS.store(since_heard_ms(e, now_ms));

  if (e.level_due || now - e.last_level >= LEVEL_INTERVAL_MS) {
    e.level_due = false;
    e.last_level = now;
    const double live = e.args().sample_rate > 0
                            ? static_cast<double>(e.writer.frames_in_chunk) * 1024.0 / e.args().sample_rate
                            : 0.0;
    std::optional<rm::SystemLevel> sys;
    if (e.args().system_audio) {
      sys = rm::SystemLevel{y ? static_cast<double>(level_of(*y)) : 0.0,
                            since_heard_ms(e, now_ms) < SYSTEM_ACTIVE_MS};
    }
    rm::emit(rm::level_event(e.args().meeting_id, static_cast<double>(level_of(m)), live, sys));
  }
}

void on_system(Encoder& e, msg::System& s) {
  const uint64_t now_ms = e.clock->now_ms();
  rm::SYS_LAST_BUFFER_MS.store(now_ms);

  const uint64_t now = e.clock->steady_ms();
  const double r = s.rate;
  auto open_window = [&] { e.rate_window = RateWindow{now, 0, r, false}; };
  bool count = false;
  if (!e.rate_window) {
    open_window();
    count = true;
  } else if (std::fabs(e.rate_window->stated - r) > 0.5) {
    open_window();
  } else if (!e.rate_window->measured) {
    count = true;
  }
  if (count) {
    auto& w = *e.rate_window;
    w.frames += s.samples.size();
    const uint64_t spent = now - w.start_ms;
    if (spent >= RATE_WINDOW_MS) {
      const double measured = static_cast<double>(w.frames) / (static_cast<double>(spent) / 1000.0);
      w.measured = true;
      if (r > 0 && std::fabs(measured / r - 1.0) > 0.02) rm::emit(rm::rate_note_event(e.args().meeting_id));
    }
  }

  std::vector<float> x = e.sys_rs->resample(s.samples, s.rate);
  if (s.host_ns && s.rate > 0) {
    e.system_end_ns = static_cast<int64_t>(*s.host_ns) +
                      static_cast<int64_t>(static_cast<double>(s.samples.size()) * 1e9 / s.rate);
  }
  if (s.host_ns) {
    mix::push_system_at(e.mixer, x, static_cast<mix::Nanos>(*s.host_ns), now_ms);
  } else {
    mix::push_system(e.mixer, x, now_ms);
  }
}

// A microphone buffer is mixed once the system audio of its whole time has come, or once
// it has waited kHoldMs for it: a system stream that delivers a little later than the
// microphone is waited for instead of being cut short by silence. Only timed buffers wait,
// and only while a timed system stream runs. What counts is what the mixer holds for the
// buffer as it will be taken (the two streams' stamps agree only within the mixer's
// tolerance): a buffer mixed one sample short would add a zero to the system audio.
constexpr auto kHoldMs = std::chrono::milliseconds(300);

bool covered(const Encoder& e, const msg::Mic& m) {
  if (!e.args().system_audio || !m.host_ns || !e.system_end_ns || !(m.rate > 0)) return true;
  size_t n = m.samples.size();
  const double out = double(e.args().sample_rate);
  // At another rate the resampler's count per buffer varies by a sample or so.
  if (std::fabs(out - m.rate) > 0.5) n = size_t(std::ceil(double(n) * out / m.rate)) + 1;
  return mix::shortfall_at(e.mixer, n, static_cast<mix::Nanos>(*m.host_ns)) == 0;
}

// Mixes the held buffers that may go, oldest first; `all`: every one of them.
void release_held(Encoder& e, bool all) {
  const auto now = std::chrono::steady_clock::now();
  while (!e.held.empty()) {
    auto& [m, came] = e.held.front();
    if (!all && !covered(e, m) && now - came < kHoldMs) return;
    on_mic(e, m);
    e.held.pop_front();
  }
}

// How long the oldest held buffer may still wait.
std::chrono::milliseconds hold_left(const Encoder& e) {
  const auto left = e.held.front().second + kHoldMs - std::chrono::steady_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1),
                  std::chrono::milliseconds(1));
}

void on_stop(Encoder& e) {
  if (!e.writer.failed) {
    auto rest = e.aac->flush();
    if (rest) add_packets(e, *rest);
  }
  if (!e.writer.failed) handle(e, chunk::write_chunk(e.writer));
}

void answer(const Reply& r) {
  if (!r) return;
  try {
    r->set_value();
  } catch (...) {
  }
}

void drain(Receiver& rx) {
  while (auto m = recv(rx)) {
    if (auto* s = std::get_if<msg::Stop>(&*m)) {
      answer(s->reply);
      return;
    }
    if (auto* d = std::get_if<msg::Discard>(&*m)) {
      answer(d->reply);
      return;
    }
  }
}

}  // namespace

void encode_loop(Receiver rx, EncodeSetup setup) {
  struct CloseAtEnd {
    Receiver& rx;
    ~CloseAtEnd() { close_receiver(rx); }
  } close_at_end{rx};

  if (!setup.platform) {
    drain(rx);
    return;
  }
  Encoder e;
  e.clock = setup.platform->clock.get();
  e.setup = std::move(setup);
  const StartArgs& a = e.args();
  e.rate = clamp_rate(a.sample_rate);
  e.elapsed = a.elapsed_seconds;
  e.mixer = mix::new_mixer(a.sample_rate, e.clock->now_ms());

  auto aac = e.setup.platform->make_encoder(codec::AacConfig{e.rate, a.channels, a.bit_rate});
  e.mic_rs = e.setup.platform->make_resampler(a.sample_rate);
  e.sys_rs = e.setup.platform->make_resampler(a.sample_rate);
  if (!aac || !*aac || !e.mic_rs || !e.sys_rs) {
    drain(rx);
    return;
  }
  e.aac = std::move(*aac);
  e.writer = chunk::new_writer(a.dir, a.sample_rate, a.channels, a.frames_per_chunk, a.segment, a.start_index);

  for (;;) {
    std::optional<Msg> m;
    if (e.held.empty()) {
      m = recv(rx);
      if (!m) return;
    } else {
      bool closed = false;
      m = recv_for(rx, hold_left(e), closed);
      if (closed) return;
      if (!m) {
        release_held(e, false);
        continue;
      }
    }
    if (auto* mic = std::get_if<msg::Mic>(&*m)) {
      e.held.emplace_back(std::move(*mic), std::chrono::steady_clock::now());
      release_held(e, false);
    } else if (auto* sys = std::get_if<msg::System>(&*m)) {
      on_system(e, *sys);
      release_held(e, false);
    } else if (std::holds_alternative<msg::TapReset>(*m)) {
      release_held(e, true);
      mix::reset(e.mixer, e.clock->now_ms());
      e.rate_window.reset();
      e.system_end_ns.reset();
    } else if (auto* stop = std::get_if<msg::Stop>(&*m)) {
      release_held(e, true);
      on_stop(e);
      answer(stop->reply);
      return;
    } else if (auto* d = std::get_if<msg::Discard>(&*m)) {
      answer(d->reply);
      return;
    }
  }
}

}  // namespace macos
