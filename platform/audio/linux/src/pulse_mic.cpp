// The microphone engine: a record stream pinned to one source, float32 at the source's
// own rate and channels, handed to the tap block de-interleaved.
#include <cstdio>
#include <exception>

#include "pulse_state.hpp"

namespace platform::audio::pulse {

namespace {

void notice(State& s, MicCore& m) { s.disp.post(engine_key(m.serial), Property::stream_configuration); }

// Stops the engine: no block runs after this returns (the lock is held, and the stream's
// callbacks are cleared before it goes).
void halt(MicCore& m) {
  m.running = false;
  m.stream.reset();
}

// `waiting`: the bytes the stream held when the read began, this buffer's first.
void deliver(MicCore& m, const void* data, size_t bytes, uint64_t now, size_t waiting, double rate) {
  const uint32_t ch = m.channels;
  if (ch == 0) return;
  const size_t frames = bytes / (sizeof(float) * ch);
  if (frames == 0) return;
  const auto* in = static_cast<const float*>(data);
  m.planes.resize(frames * ch);
  m.pointers.resize(ch);
  for (uint32_t c = 0; c < ch; ++c) {
    float* plane = m.planes.data() + size_t(c) * frames;
    for (size_t i = 0; i < frames; ++i) plane[i] = in[i * ch + c];
    m.pointers[c] = plane;
  }
  // The data waiting in the stream ends about now. (The stream's own latency estimate is
  // off by up to half a second in its first second, which would shift the microphone
  // against the system sound.)
  const uint64_t back = uint64_t(double(waiting / (sizeof(float) * ch)) * 1e9 / rate);
  AudioTimeStamp ts{now > back ? now - back : now, true};
  PcmBuffer buf{uint32_t(frames), ch, std::span<const float* const>(m.pointers.data(), ch)};
  auto block = m.block;  // the block may remove itself
  guarded("microphone tap block", [&] { (*block)(buf, ts); });
}

void on_read(pa_stream* st, size_t, void* ud) {
  auto& m = *static_cast<MicCore*>(ud);
  pa_stream_ref(st);  // a block that stops the engine lets go of the stream
  try {
    const pa_sample_spec* spec = pa_stream_get_sample_spec(st);
    const double rate = spec && spec->rate > 0 ? spec->rate : 48000;
    const uint64_t now = monotonic_ns();
    size_t waiting = pa_stream_readable_size(st);
    while (pa_stream_readable_size(st) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
      if (data && m.running && m.block) deliver(m, data, n, now, waiting, rate);  // a null pointer is a hole
      waiting = waiting > n ? waiting - n : 0;
      if (m.stream.get() != st) break;
      pa_stream_drop(st);
    }
  } catch (...) {
    std::fprintf(stderr, "[tamo] microphone read: exception\n");
  }
  pa_stream_unref(st);
}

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
    pa_stream_set_read_callback(m_.stream.get(), on_read, &m_);
    pa_stream_set_state_callback(m_.stream.get(), on_state, &m_);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    attr.fragsize = m_.frames * uint32_t(sizeof(float)) * spec.channels;
    // Pinned: without DONT_MOVE a stream whose source goes silently moves to the default.
    const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                         PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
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
    m_.running = true;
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
