// The microphone engine: a record stream pinned to one source, float32 at the source's
// own rate and channels, handed to the tap block de-interleaved.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "pulse_state.hpp"

namespace platform::audio::pulse {

namespace {

void notice(State& s, MicCore& m) { s.disp.post(engine_key(m.serial), Property::stream_configuration); }

// Stops the engine: no block runs after this returns (the lock is held, and the stream's
// callbacks are cleared before it goes).
void halt(MicCore& m) {
  m.running = false;
  m.stream.reset();
  if (m.wake) m.s->api()->time_free(m.wake);
  m.wake = nullptr;
}

void deliver(MicCore& m, const float* in, size_t frames, uint64_t at) {
  const uint32_t ch = m.channels;
  if (ch == 0 || frames == 0) return;
  m.planes.resize(frames * ch);
  m.pointers.resize(ch);
  for (uint32_t c = 0; c < ch; ++c) {
    float* plane = m.planes.data() + size_t(c) * frames;
    if (in) {
      for (size_t i = 0; i < frames; ++i) plane[i] = in[i * ch + c];
    } else {
      std::fill_n(plane, frames, 0.0f);
    }
    m.pointers[c] = plane;
  }
  AudioTimeStamp ts{at, true};
  PcmBuffer buf{uint32_t(frames), ch, std::span<const float* const>(m.pointers.data(), ch)};
  auto block = m.block;  // the block may remove itself
  guarded("microphone tap block", [&] { (*block)(buf, ts); });
}

// The recording begins when the stream is ready. A source that hands over its first sound
// only later (one waking up, or a virtual one working far ahead) heard nothing before it:
// that time is silence, handed out as it passes (held back by kLateNs, the sound may still
// come) and up to the first sound when it comes, so the sound keeps its place and the
// other source's sound of that time is not left waiting.
constexpr uint64_t kLateNs = 150'000'000;
constexpr uint64_t kWakeNs = 20'000'000;

void silence_until(MicCore& m, uint64_t to) {
  const double rate = m.clock.rate;
  while (m.running && m.block && to > m.silent_to_ns) {
    const auto frames = std::min<uint64_t>(uint64_t(double(to - m.silent_to_ns) * rate / 1e9), m.frames);
    if (frames == 0) return;
    deliver(m, nullptr, size_t(frames), m.silent_to_ns);
    m.silent_to_ns += uint64_t(double(frames) * 1e9 / rate);
  }
}

void arm_wake(MicCore& m);

void on_wake(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* ud) {
  auto& m = *static_cast<MicCore*>(ud);
  guarded("microphone start", [&] {
    if (m.wake != e || m.heard || !m.running) return;
    const uint64_t now = monotonic_ns();
    if (now > kLateNs) silence_until(m, now - kLateNs);
    if (m.wake == e && m.running) arm_wake(m);
  });
}

void arm_wake(MicCore& m) {
  timeval tv = after_ns(kWakeNs);
  if (m.wake)
    m.s->api()->time_restart(m.wake, &tv);
  else
    m.wake = m.s->api()->time_new(m.s->api(), &tv, on_wake, &m);
}

// Once the clock has settled: the silence up to the first sound, then the sound kept so
// far (less what came before the silence already handed out).
void first_sound(MicCore& m) {
  m.heard = true;
  if (m.wake) m.s->api()->time_free(m.wake);
  m.wake = nullptr;
  // A virtual source working ahead hands over sound that seems older than the stream:
  // it is taken as beginning with the stream.
  if (const uint64_t t = m.clock.time_of(m.first_at); t < m.started_ns) m.clock.base_ns += int64_t(m.started_ns - t);
  const uint64_t first = m.clock.time_of(m.first_at);
  uint64_t skip = 0;
  if (first > m.silent_to_ns + 2'000'000)
    silence_until(m, first);
  else if (first < m.silent_to_ns)
    skip = uint64_t(double(m.silent_to_ns - first) * m.clock.rate / 1e9);
  const uint32_t ch = std::max<uint32_t>(m.channels, 1);
  const uint64_t kept = m.first.size() / ch;
  for (uint64_t pos = std::min(skip, kept); pos < kept && m.running && m.block;) {
    const uint64_t n = std::min<uint64_t>(kept - pos, m.frames);
    deliver(m, m.first.data() + pos * ch, size_t(n), m.clock.time_of(m.first_at + pos));
    pos += n;
  }
  m.first.clear();
  m.first.shrink_to_fit();
}

void on_read(pa_stream* st, size_t, void* ud) {
  auto& m = *static_cast<MicCore*>(ud);
  pa_stream_ref(st);  // a block that stops the engine lets go of the stream
  try {
    const size_t frame = sizeof(float) * std::max<uint32_t>(m.channels, 1);
    m.clock.observe(monotonic_ns(), pa_stream_readable_size(st) / frame);
    while (pa_stream_readable_size(st) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
      const size_t frames = n / frame;
      const uint64_t pos = m.clock.frames;
      m.clock.frames += frames;
      // A null pointer is a hole: nothing is sent, and what follows keeps its time.
      if (data && frames > 0 && m.running && m.block) {
        const auto* x = static_cast<const float*>(data);
        if (m.heard) {
          deliver(m, x, frames, m.clock.time_of(pos));
        } else {
          if (m.first.empty()) m.first_at = pos;
          m.first.insert(m.first.end(), x, x + frames * std::max<uint32_t>(m.channels, 1));
        }
      }
      if (m.stream.get() != st) break;
      pa_stream_drop(st);
    }
    // The first sound goes once the clock has settled, or once a fifth of a second of it
    // waits (a source that hands over much at once).
    const size_t kept = m.first.size() / std::max<uint32_t>(m.channels, 1);
    if (!m.heard && m.running && m.block && kept > 0 && (m.clock.settled() || kept >= size_t(m.clock.rate / 5)))
      first_sound(m);
  } catch (...) {
    std::fprintf(stderr, "[tamo] microphone read: exception\n");
  }
  pa_stream_unref(st);
}

void on_overflow(pa_stream*, void* ud) { static_cast<MicCore*>(ud)->clock.set = false; }

void on_state(pa_stream* st, void* ud) {
  auto& m = *static_cast<MicCore*>(ud);
  m.s->signal();
  const auto state = pa_stream_get_state(st);
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && m.running) {
    // The source went (the stream is pinned to it) or the server did.
    m.running = false;
    notice(*m.s, m);
  }
}

class PulseMic final : public MicEngine {
 public:
  explicit PulseMic(std::shared_ptr<State> s) : s_(std::move(s)) {
    m_.s = s_.get();
    m_.serial = s_->next_engine++;
    Locked l(s_->ml.get());
    s_->engines.insert(&m_);
  }

  ~PulseMic() override {
    {
      Locked l(s_->ml.get());
      halt(m_);
      m_.block.reset();
      s_->engines.erase(&m_);
    }
    std::vector<ListenerId> obs;
    {
      std::lock_guard l(obs_mu_);
      obs.swap(observers_);
    }
    for (ListenerId id : obs) s_->disp.remove(id);
  }

  bool set_input_device(ObjectId device) override {
    Locked l(s_->ml.get());
    std::lock_guard t(s_->tm);
    auto* d = s_->table.device(device);
    if (!d || d->sink) return false;
    m_.chosen = device;
    return true;
  }

  Format input_format() override {
    Locked l(s_->ml.get());
    std::lock_guard t(s_->tm);
    auto* d = source();
    if (!d || d->rate == 0 || d->channels == 0) return {};
    return {double(d->rate), d->channels};
  }

  void install_tap(uint32_t buffer_frames, Format, TapBlock block) override {
    Locked l(s_->ml.get());
    m_.frames = buffer_frames > 0 ? buffer_frames : 4096;
    m_.block = block ? std::make_shared<TapBlock>(std::move(block)) : nullptr;
  }

  void remove_tap() override {
    Locked l(s_->ml.get());
    m_.block.reset();
  }

  void prepare() override {}

  std::expected<void, Status> start() override {
    Locked l(s_->ml.get());
    if (m_.running) return {};
    if (!s_->connected()) return std::unexpected(pulse_status::no_server);
    std::string name;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 0, 0};
    pa_channel_map map{};
    ObjectId id = 0;
    {
      std::lock_guard t(s_->tm);
      auto* d = source();
      if (!d || d->rate == 0 || d->channels == 0) return std::unexpected(pulse_status::bad_object);
      name = d->name;
      spec.rate = d->rate;
      spec.channels = uint8_t(d->channels);
      map = d->map;
      id = d->id;
    }
    if (!pa_channel_map_valid(&map) || map.channels != spec.channels)
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    m_.stream = Stream(pa_stream_new(s_->context(), "Tamo microphone", &spec, &map));
    if (!m_.stream) return std::unexpected(pulse_status::stream_failed);
    m_.channels = spec.channels;
    m_.clock.restart(spec.rate);
    pa_stream_set_read_callback(m_.stream.get(), on_read, &m_);
    pa_stream_set_state_callback(m_.stream.get(), on_state, &m_);
    pa_stream_set_overflow_callback(m_.stream.get(), on_overflow, &m_);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    // Small reads time the sound closely; each is handed on as it comes.
    attr.fragsize = spec.rate / 100 * uint32_t(sizeof(float)) * spec.channels;
    // Pinned: without DONT_MOVE a stream whose source goes silently moves to the default.
    const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(m_.stream.get(), name.c_str(), &attr, flags) < 0) {
      m_.stream.reset();
      return std::unexpected(pulse_status::stream_failed);
    }
    pa_stream* st = m_.stream.get();
    if (l.may_wait() && !s_->wait_until([&] { return pa_stream_get_state(st) == PA_STREAM_READY; }, st)) {
      m_.stream.reset();
      return std::unexpected(pulse_status::stream_failed);
    }
    m_.device = id;
    m_.heard = false;
    m_.first.clear();
    m_.started_ns = m_.silent_to_ns = monotonic_ns();
    m_.running = true;
    arm_wake(m_);
    return {};
  }

  void pause() override {
    Locked l(s_->ml.get());
    halt(m_);
  }

  void stop() override {
    Locked l(s_->ml.get());
    halt(m_);
  }

  bool is_running() override {
    Locked l(s_->ml.get());
    return m_.running;
  }

  ListenerId add_config_observer(std::function<void()> block) override {
    if (!block) return 0;
    ListenerId id = s_->disp.add(engine_key(m_.serial), [b = std::move(block)](Property) { b(); });
    std::lock_guard l(obs_mu_);
    observers_.push_back(id);
    return id;
  }

  void remove_config_observer(ListenerId id) override {
    {
      std::lock_guard l(obs_mu_);
      std::erase(observers_, id);
    }
    s_->disp.remove(id);
  }

 private:
  // The source to record: the chosen one, else the default (tm held).
  const DeviceRow* source() const {
    const DeviceRow* d = m_.chosen ? s_->table.device(*m_.chosen) : s_->table.source_named(s_->table.default_source);
    return d && !d->sink ? d : nullptr;
  }

  std::shared_ptr<State> s_;
  MicCore m_;
  std::mutex obs_mu_;
  std::vector<ListenerId> observers_;
};

}  // namespace

std::unique_ptr<MicEngine> PulseAudio::make_mic_engine() {
  if (!s_->ml) return nullptr;
  return std::make_unique<PulseMic>(s_);
}

void engines_on_source_change(State& s, ObjectId device, bool) {
  for (MicCore* m : s.engines)
    if (m->running && m->device == device) {
      halt(*m);
      notice(s, *m);
    }
}

void engines_on_default_input_change(State& s) {
  for (MicCore* m : s.engines)
    if (m->running && !m->chosen) {
      halt(*m);
      notice(s, *m);
    }
}

void engines_on_connection_lost(State& s) {
  for (MicCore* m : s.engines)
    if (m->running) {
      halt(*m);
      notice(s, *m);
    }
}

}  // namespace platform::audio::pulse
