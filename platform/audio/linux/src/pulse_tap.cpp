// Process taps, their aggregate devices and IO procs. A per-application tap reads each
// playback stream of its processes through a monitor stream of its own and sums them on
// one timeline as they arrive; the whole-system tap reads the clock sink's monitor. Both
// time their buffers by the streams' own positions (StreamClock).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "pulse_state.hpp"

namespace platform::audio::pulse {

namespace {

constexpr uint32_t kTapRate = 48000;
constexpr uint32_t kFeedFragmentFrames = kTapRate / 100;  // 10 ms per monitor read
// A feed further behind the timeline's present than this is left behind (it is late, or
// its stream paused); until then the timeline waits for it.
constexpr int64_t kJitterFrames = kTapRate * 200 / 1000;
constexpr uint32_t kWatchMs = 10;  // how often the lateness of feeds is looked at
constexpr uint32_t kSystemFragmentFrames = 1920;  // 40 ms per whole-system buffer

void run_block(IoProcObj& p, const IoBuffer& buf, uint64_t host_ns) {
  auto block = p.block;
  AudioTimeStamp ts{host_ns, host_ns != 0};
  guarded("system audio IO proc", [&] { (*block)(std::span<const IoBuffer>(&buf, 1), ts); });
}

pa_buffer_attr record_attr(uint32_t fragment_bytes) {
  pa_buffer_attr a;
  a.maxlength = uint32_t(-1);
  a.tlength = a.prebuf = a.minreq = uint32_t(-1);
  a.fragsize = fragment_bytes;
  return a;
}

void stop_proc(State& s, IoProcObj& p) {
  p.running = false;
  p.stream.reset();
  p.feeds.clear();
  if (p.watch) s.api()->time_free(p.watch);
  p.watch = nullptr;
}

// Data the server dropped for want of reading: the stream's position no longer counts its
// time, so its clock starts again.
void on_overflow(pa_stream*, void* ud) { static_cast<StreamClock*>(ud)->set = false; }

// --- whole system ------------------------------------------------------------------------

void on_system_read(pa_stream* st, size_t, void* ud) {
  auto* raw = static_cast<IoProcObj*>(ud);
  auto keep = raw->self.lock();
  if (!keep) return;
  IoProcObj& p = *keep;
  pa_stream_ref(st);
  guarded("system audio read", [&] {
    constexpr size_t frame = 2 * sizeof(float);
    p.clock.observe(monotonic_ns(), pa_stream_readable_size(st) / frame);
    note_timing(st, p.clock);
    while (pa_stream_readable_size(st) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
      const uint64_t pos = p.clock.frames;
      p.clock.frames += n / frame;
      if (data && p.running && p.block) {
        if (p.first.empty() && p.clock.settled()) {
          run_block(p, IoBuffer{2, data, uint32_t(n)}, p.clock.time_of(pos));
        } else {
          if (p.first.empty()) p.first_at = pos;
          const auto* x = static_cast<const float*>(data);
          p.first.insert(p.first.end(), x, x + n / sizeof(float));
        }
      }
      if (p.stream.get() != st) break;  // stopped from inside the block
      pa_stream_drop(st);
    }
    if (!p.first.empty() && p.clock.settled() && p.running && p.block) {
      auto first = std::move(p.first);
      p.first.clear();
      run_block(p, IoBuffer{2, first.data(), uint32_t(first.size() * sizeof(float))}, p.clock.time_of(p.first_at));
    }
  });
  pa_stream_unref(st);
}

void on_any_state(pa_stream*, void* ud) { static_cast<IoProcObj*>(ud)->s->signal(); }

Status start_system(State& s, IoProcObj& p, const AggregateObj& a, bool may_wait) {
  std::string monitor;
  uint32_t rate = 0;
  {
    std::lock_guard t(s.tm);
    auto* sink = s.table.sink_named(a.clock_sink);
    if (!sink || sink->monitor_source.empty()) return pulse_status::bad_object;
    monitor = sink->monitor_source;
    rate = sink->rate;
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  p.rate = rate;
  p.clock.restart(rate, true);
  p.first.clear();
  p.stream = Stream(pa_stream_new(s.context(), "Tamo system audio", &spec, &map));
  if (!p.stream) return pulse_status::stream_failed;
  pa_stream_set_read_callback(p.stream.get(), on_system_read, &p);
  pa_stream_set_state_callback(p.stream.get(), on_any_state, &p);
  pa_stream_set_overflow_callback(p.stream.get(), on_overflow, &p.clock);
  auto attr = record_attr(kSystemFragmentFrames * 2 * uint32_t(sizeof(float)));
  const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_record(p.stream.get(), monitor.c_str(), &attr, flags) < 0) {
    p.stream.reset();
    return pulse_status::stream_failed;
  }
  pa_stream* st = p.stream.get();
  if (may_wait && !s.wait_until([&] { return pa_stream_get_state(st) == PA_STREAM_READY; }, st)) {
    p.stream.reset();
    return pulse_status::stream_failed;
  }
  return 0;
}

// --- per application ---------------------------------------------------------------------
//
// The feeds of one application share the timeline: frame e of it is the sound played at
// origin + e / 48 kHz. A feed's first frame is placed by its stream's clock once that has
// settled, the following ones come one after the other, so a feed is carried sample for sample. The timeline is
// handed out up to where every feed that keeps time has delivered: a feed a little late
// is waited for. One that falls further behind than the jitter allowance (a stream paused,
// or held back by the server) is left behind, and placed again by its clock when it comes
// back; a new feed starts at its own place, and one that ends stops adding. So a stream
// joining or leaving changes nothing in the others' sound.
//
// The timeline runs on the host clock, a sink on its sound card's, and the two part by up
// to a few hundred parts per million: over an hour, a second. A feed whose sound has
// wandered from the place its clock gives is steered back by resampling it a little
// faster or slower (drift.hpp), so it never falls behind the allowance nor runs ahead.

int64_t timeline_frame(const IoProcObj& p, uint64_t t_ns) {
  return int64_t((double(int64_t(t_ns - p.origin_ns))) * kTapRate / 1e9 + (t_ns >= p.origin_ns ? 0.5 : -0.5));
}

// Sums the feeds from `emitted` up to `to` and hands the block out.
void emit(IoProcObj& p, int64_t to) {
  if (to <= p.emitted) return;
  const size_t n = size_t(to - p.emitted);
  p.mix.assign(n * 2, 0.0f);
  for (auto& f : p.feeds) {
    if (!f->placed) continue;
    if (f->at < p.emitted) {  // what came too late for its place
      const size_t skip = std::min<size_t>(size_t(p.emitted - f->at), f->frames());
      f->head += skip * 2;
      f->at += int64_t(skip);
    }
    if (f->at >= to || f->frames() == 0 || f->at < p.emitted) continue;
    const size_t off = size_t(f->at - p.emitted);
    const size_t take = std::min(f->frames(), n - off);
    const float* x = f->fifo.data() + f->head;
    float* y = p.mix.data() + off * 2;
    for (size_t i = 0; i < take * 2; ++i) y[i] += x[i];
    f->head += take * 2;
    f->at += int64_t(take);
  }
  const uint64_t at = p.origin_ns + uint64_t(double(p.emitted) * 1e9 / kTapRate);
  p.emitted = to;
  if (p.block) run_block(p, IoBuffer{2, p.mix.data(), uint32_t(n * 2 * sizeof(float))}, at);
}

// Hands out what every feed that keeps time has delivered; with none, the silence up to
// the allowance behind now (the application plays nothing, or only late streams).
void advance(IoProcObj& p, uint64_t now_ns) {
  const int64_t present = timeline_frame(p, now_ns);
  std::optional<int64_t> ready;
  for (auto& f : p.feeds) {
    if (!f->placed || f->late) continue;
    if (present - (f->at + int64_t(f->frames())) > kJitterFrames) {
      f->late = true;
      continue;
    }
    const int64_t end = f->at + int64_t(f->frames());
    ready = ready ? std::min(*ready, end) : end;
  }
  emit(p, ready ? *ready : present - kJitterFrames);
}

void on_feed_read(pa_stream* st, size_t, void* ud) {
  auto* f = static_cast<MonitorFeed*>(ud);
  auto keep = f->proc->self.lock();
  if (!keep) return;
  IoProcObj& p = *keep;
  guarded("application audio read", [&] {
    constexpr size_t frame = 2 * sizeof(float);
    const uint64_t now = monotonic_ns();
    if (f->late && f->frames() == 0) {
      // Back after a pause: placed again by its clock.
      f->late = false;
      f->placed = false;
      f->drift.reset();
      const StreamClock before = f->clock;
      f->clock.restart(kTapRate, true);
      f->clock.lead_ns = before.lead_ns;  // the sink's buffering has stayed
      f->clock.lead_known = before.lead_known;
    }
    const bool restarted = !f->clock.set;  // first read, or after an overflow
    f->clock.observe(now, pa_stream_readable_size(st) / frame);
    note_timing(st, f->clock);
    while (pa_stream_readable_size(st) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
      if (f->head > 0 && f->head * 2 >= f->fifo.size()) {
        f->fifo.erase(f->fifo.begin(), f->fifo.begin() + long(f->head));
        f->head = 0;
      }
      // A hole (no data) is where the server took back what it had played ahead (another
      // stream joined): the sound played instead follows, so the hole is skipped.
      if (data) {
        f->drift.push(static_cast<const float*>(data), n / frame, f->fifo);
        f->clock.frames += n / frame;
      }
      pa_stream_drop(st);
    }
    if (!f->placed && f->clock.settled()) {
      f->at = timeline_frame(p, f->clock.time_of(f->clock.frames - f->frames()));
      f->placed = true;
      f->follow.reset();
    } else if (f->placed) {
      if (restarted) f->follow.reset();
      const double error = f->clock.drift_error(f->drift, f->at + int64_t(f->frames()), p.origin_ns, kTapRate);
      f->follow.update(error, double(now - f->followed_ns) / 1e9, f->drift);
    }
    f->followed_ns = now;
    if (p.running) advance(p, now);
  });
}

void add_feed(State& s, IoProcObj& p, uint32_t sink_input, uint32_t sink, const std::string& monitor) {
  auto f = std::make_unique<MonitorFeed>();
  f->proc = &p;
  f->sink_input = sink_input;
  f->sink = sink;
  f->clock.restart(kTapRate, true);
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kTapRate, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  f->stream = Stream(pa_stream_new(s.context(), "Tamo application audio", &spec, &map));
  if (!f->stream) return;
  if (pa_stream_set_monitor_stream(f->stream.get(), sink_input) < 0) return;
  pa_stream_set_read_callback(f->stream.get(), on_feed_read, f.get());
  pa_stream_set_state_callback(f->stream.get(), on_any_state, &p);
  pa_stream_set_overflow_callback(f->stream.get(), on_overflow, &f->clock);
  auto attr = record_attr(kFeedFragmentFrames * 2 * uint32_t(sizeof(float)));
  const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(f->stream.get(), monitor.c_str(), &attr, flags) < 0) return;
  p.feeds.push_back(std::move(f));
}

// Follows the playback streams of the tapped processes: a feed for each new one (also after
// a move to another sink), none for those that ended.
void reconcile(State& s, IoProcObj& p, const AggregateObj& a) {
  struct Want {
    uint32_t sink;
    std::string monitor;
  };
  std::map<uint32_t, Want> want;
  {
    std::lock_guard t(s.tm);
    for (auto& [idx, si] : s.table.sink_inputs) {
      const int32_t pid = s.table.pid_of(si);
      if (std::find(a.pids.begin(), a.pids.end(), pid) == a.pids.end()) continue;
      auto sink = s.table.sinks.find(si.device);
      if (sink == s.table.sinks.end() || sink->second.monitor_source.empty()) continue;
      want.emplace(idx, Want{si.device, sink->second.monitor_source});
    }
  }
  std::erase_if(p.feeds, [&](const std::unique_ptr<MonitorFeed>& f) {
    auto it = want.find(f->sink_input);
    return it == want.end() || it->second.sink != f->sink || f->stream.dead();
  });
  for (auto& [idx, w] : want) {
    bool have = std::any_of(p.feeds.begin(), p.feeds.end(),
                            [&](const std::unique_ptr<MonitorFeed>& f) { return f->sink_input == idx; });
    if (!have) add_feed(s, p, idx, w.sink, w.monitor);
  }
}

void arm_watch(State& s, IoProcObj& p);

void on_watch(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* ud) {
  auto* raw = static_cast<IoProcObj*>(ud);
  auto keep = raw->self.lock();
  if (!keep) return;
  IoProcObj& p = *keep;
  guarded("application audio watch", [&] {
    if (!p.running || p.watch != e) return;
    advance(p, monotonic_ns());
    if (!p.running || p.watch != e) return;  // stopped from inside the block
    arm_watch(*p.s, p);
  });
}

void arm_watch(State& s, IoProcObj& p) {
  timeval tv = after_ns(uint64_t(kWatchMs) * 1'000'000ULL);
  if (p.watch)
    s.api()->time_restart(p.watch, &tv);
  else
    p.watch = s.api()->time_new(s.api(), &tv, on_watch, &p);
}

Status start_proc(State& s, IoProcObj& p, const AggregateObj& a, bool may_wait) {
  if (!s.connected()) return pulse_status::no_server;
  if (a.global) {
    if (Status st = start_system(s, p, a, may_wait)) return st;
    p.running = true;
    return 0;
  }
  p.running = true;
  p.origin_ns = monotonic_ns();
  p.emitted = 0;
  arm_watch(s, p);
  reconcile(s, p, a);
  return 0;
}

std::string tap_uuid(State& s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08X-7A70-4000-8000-%012llX", unsigned(getpid()),
                static_cast<unsigned long long>(s.next_uuid++));
  return buf;
}

}  // namespace

// --- taps --------------------------------------------------------------------------------

std::expected<ProcessTap, Status> PulseAudio::create_process_tap(const TapDescription& desc) {
  Locked l(s_->ml.get());
  std::lock_guard t(s_->tm);
  TapObj tap;
  tap.global = desc.global;
  if (!desc.global) {
    if (desc.processes.empty()) return std::unexpected(pulse_status::bad_object);
    for (ObjectId obj : desc.processes) {
      auto it = std::find_if(s_->table.processes.begin(), s_->table.processes.end(),
                             [&](auto& kv) { return kv.second == obj; });
      if (it == s_->table.processes.end()) return std::unexpected(pulse_status::bad_object);
      tap.pids.push_back(it->first);
    }
    tap.format = {double(kTapRate), 2};
  } else {
    // This application's own processes cannot be left out of a sink's monitor.
    auto* sink = s_->table.sink_named(s_->table.default_sink);
    tap.format = {sink ? double(sink->rate) : double(kTapRate), 2};
  }
  tap.id = s_->next_id++;
  tap.uuid = tap_uuid(*s_);
  ProcessTap out{tap.id, tap.uuid};
  s_->taps.emplace(tap.id, std::move(tap));
  return out;
}

Status PulseAudio::destroy_process_tap(ObjectId tap) {
  Locked l(s_->ml.get());
  return s_->taps.erase(tap) ? 0 : pulse_status::bad_object;
}

Status PulseAudio::set_tap_processes(ObjectId tap, const std::vector<ObjectId>& processes) {
  Locked l(s_->ml.get());
  {
    std::lock_guard t(s_->tm);
    auto it = s_->taps.find(tap);
    if (it == s_->taps.end() || it->second.global || processes.empty()) return pulse_status::bad_object;
    std::vector<int32_t> pids;
    for (ObjectId obj : processes) {
      auto p = std::find_if(s_->table.processes.begin(), s_->table.processes.end(),
                            [&](auto& kv) { return kv.second == obj; });
      if (p == s_->table.processes.end()) return pulse_status::bad_object;
      pids.push_back(p->first);
    }
    it->second.pids = pids;
    for (auto& [id, a] : s_->aggregates)
      if (a.tap == tap) a.pids = pids;
  }
  // The running IO procs follow at once: feeds for the new processes' streams, placed on
  // the timeline by their clocks; the others' feeds go on as they were.
  taps_on_streams_changed(*s_);
  return 0;
}

std::optional<Format> PulseAudio::tap_format(ObjectId tap) {
  Locked l(s_->ml.get());
  auto it = s_->taps.find(tap);
  if (it == s_->taps.end()) return std::nullopt;
  return it->second.format;
}

// --- aggregate devices -------------------------------------------------------------------

std::expected<ObjectId, Status> PulseAudio::create_aggregate_device(const AggregateDescription& desc) {
  Locked l(s_->ml.get());
  AggregateObj a;
  {
    std::lock_guard t(s_->tm);
    if (desc.taps.empty() || desc.uid.empty()) return std::unexpected(pulse_status::bad_object);
    auto tap = std::find_if(s_->taps.begin(), s_->taps.end(),
                            [&](auto& kv) { return kv.second.uuid == desc.taps.front().uid; });
    if (tap == s_->taps.end()) return std::unexpected(pulse_status::bad_object);
    const bool uid_taken =
        s_->table.sink_named(desc.uid) || s_->table.source_named(desc.uid) ||
        std::any_of(s_->aggregates.begin(), s_->aggregates.end(), [&](auto& kv) { return kv.second.desc.uid == desc.uid; });
    if (uid_taken) return std::unexpected(pulse_status::bad_object);
    a.desc = desc;
    a.tap = tap->first;
    a.global = tap->second.global;
    a.pids = tap->second.pids;
    if (a.global) {
      // A sink's monitor has the sink's clock: a global tap is read only with it.
      if (!desc.master) return std::unexpected(pulse_status::needs_clock);
      auto* sink = s_->table.sink_named(*desc.master);
      if (!sink) return std::unexpected(pulse_status::bad_object);
      a.clock_sink = sink->name;
      a.rate = sink->rate;
    } else {
      if (desc.master && !s_->table.sink_named(*desc.master) && !s_->table.source_named(*desc.master))
        return std::unexpected(pulse_status::bad_object);
      a.rate = kTapRate;
    }
    a.id = s_->next_id++;
    s_->aggregates.emplace(a.id, a);
  }
  s_->disp.post(system_key, Property::devices);
  return a.id;
}

Status PulseAudio::destroy_aggregate_device(ObjectId device) {
  Locked l(s_->ml.get());
  {
    std::lock_guard t(s_->tm);
    if (!s_->aggregates.erase(device)) return pulse_status::bad_object;
  }
  for (auto it = s_->procs.begin(); it != s_->procs.end();) {
    if (it->second->device == device) {
      stop_proc(*s_, *it->second);
      it = s_->procs.erase(it);
    } else {
      ++it;
    }
  }
  s_->disp.post(system_key, Property::devices);
  return 0;
}

// --- IO procs ----------------------------------------------------------------------------

std::expected<IoProcId, Status> PulseAudio::create_io_proc(ObjectId device, IoBlock block) {
  Locked l(s_->ml.get());
  {
    std::lock_guard t(s_->tm);
    if (!s_->aggregates.contains(device)) return std::unexpected(pulse_status::bad_object);
  }
  auto p = std::make_shared<IoProcObj>();
  p->id = s_->next_proc++;
  p->device = device;
  p->block = std::make_shared<IoBlock>(std::move(block));
  p->s = s_.get();
  p->self = p;
  s_->procs.emplace(p->id, p);
  return p->id;
}

Status PulseAudio::device_start(ObjectId device, IoProcId proc) {
  Locked l(s_->ml.get());
  auto it = s_->procs.find(proc);
  if (it == s_->procs.end() || it->second->device != device) return pulse_status::bad_object;
  IoProcObj& p = *it->second;
  if (p.running) return 0;
  AggregateObj a;
  {
    std::lock_guard t(s_->tm);
    auto ag = s_->aggregates.find(device);
    if (ag == s_->aggregates.end()) return pulse_status::bad_object;
    a = ag->second;
  }
  return start_proc(*s_, p, a, l.may_wait());
}

Status PulseAudio::device_stop(ObjectId device, IoProcId proc) {
  Locked l(s_->ml.get());
  auto it = s_->procs.find(proc);
  if (it == s_->procs.end() || it->second->device != device) return pulse_status::bad_object;
  stop_proc(*s_, *it->second);
  return 0;
}

Status PulseAudio::destroy_io_proc(ObjectId device, IoProcId proc) {
  Locked l(s_->ml.get());
  auto it = s_->procs.find(proc);
  if (it == s_->procs.end() || it->second->device != device) return pulse_status::bad_object;
  stop_proc(*s_, *it->second);
  s_->procs.erase(it);
  return 0;
}

// --- reactions on the loop thread --------------------------------------------------------

void taps_on_streams_changed(State& s) {
  for (auto& [id, p] : s.procs) {
    if (!p->running) continue;
    std::optional<AggregateObj> a;
    {
      std::lock_guard t(s.tm);
      if (auto it = s.aggregates.find(p->device); it != s.aggregates.end() && !it->second.global) a = it->second;
    }
    if (a) reconcile(s, *p, *a);
  }
}

void taps_on_connection(State& s) {
  for (auto& [id, p] : s.procs) {
    if (!p->running) continue;
    std::optional<AggregateObj> a;
    {
      std::lock_guard t(s.tm);
      if (auto it = s.aggregates.find(p->device); it != s.aggregates.end()) a = it->second;
    }
    if (!a) continue;
    if (a->global) {
      if (p->stream.dead()) start_system(s, *p, *a, false);
    } else {
      p->feeds.clear();  // streams of the previous connection
      reconcile(s, *p, *a);
    }
  }
}

}  // namespace platform::audio::pulse
