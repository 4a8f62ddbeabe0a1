// Process taps, their aggregate devices and IO procs. A per-application tap reads each
// playback stream of its processes through a monitor stream of its own and sums them to
// stereo on a 10 ms pace; the whole-system tap reads the clock sink's monitor.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "pulse_state.hpp"

namespace platform::audio::pulse {

namespace {

constexpr uint32_t kTapRate = 48000;
constexpr uint32_t kPaceMs = 10;
constexpr size_t kPrimeFrames = kTapRate / 50;      // 20 ms held back against jitter
constexpr size_t kMaxBacklogFrames = kTapRate / 10;  // more than 100 ms queued: drop to the prime
constexpr uint32_t kSystemFragmentFrames = 1920;     // 40 ms per whole-system buffer

void run_block(IoProcObj& p, const IoBuffer& buf, uint64_t host_ns) {
  auto block = p.block;
  AudioTimeStamp ts{host_ns, host_ns != 0};
  guarded("system audio IO proc", [&] { (*block)(std::span<const IoBuffer>(&buf, 1), ts); });
}

uint64_t minus(uint64_t now, uint64_t back) { return now > back ? now - back : now; }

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
  if (p.pace) s.api()->time_free(p.pace);
  p.pace = nullptr;
}

// --- whole system ------------------------------------------------------------------------

void on_system_read(pa_stream* st, size_t, void* ud) {
  auto* raw = static_cast<IoProcObj*>(ud);
  auto keep = raw->self.lock();
  if (!keep) return;
  IoProcObj& p = *keep;
  pa_stream_ref(st);
  guarded("system audio read", [&] {
    // A monitor hands over what the sink has just played: the data waiting now ends about
    // now. (The stream's latency estimate is far off for the first second of a monitor.)
    const double rate = p.rate > 0 ? p.rate : 48000;
    size_t waiting = pa_stream_readable_size(st);
    const uint64_t now = monotonic_ns();
    while (pa_stream_readable_size(st) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
      if (data && p.running && p.block) {
        const uint64_t back = uint64_t(double(waiting / (2 * sizeof(float))) * 1e9 / rate);
        run_block(p, IoBuffer{2, data, uint32_t(n)}, minus(now, back));
      }
      waiting = waiting > n ? waiting - n : 0;
      if (p.stream.get() != st) break;  // stopped from inside the block
      pa_stream_drop(st);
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
  p.stream = Stream(pa_stream_new(s.context(), "Tamo system audio", &spec, &map));
  if (!p.stream) return pulse_status::stream_failed;
  pa_stream_set_read_callback(p.stream.get(), on_system_read, &p);
  pa_stream_set_state_callback(p.stream.get(), on_any_state, &p);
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

void on_feed_read(pa_stream* st, size_t, void* ud) {
  auto* f = static_cast<MonitorFeed*>(ud);
  guarded("application audio read", [&] {
    while (pa_stream_readable_size(st) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
      if (data) {
        if (f->head > 0 && f->head * 2 >= f->fifo.size()) {
          f->fifo.erase(f->fifo.begin(), f->fifo.begin() + long(f->head));
          f->head = 0;
        }
        const auto* x = static_cast<const float*>(data);
        f->fifo.insert(f->fifo.end(), x, x + n / sizeof(float));
      }
      pa_stream_drop(st);
    }
  });
}

void add_feed(State& s, IoProcObj& p, uint32_t sink_input, uint32_t sink, const std::string& monitor) {
  auto f = std::make_unique<MonitorFeed>();
  f->sink_input = sink_input;
  f->sink = sink;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kTapRate, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  f->stream = Stream(pa_stream_new(s.context(), "Tamo application audio", &spec, &map));
  if (!f->stream) return;
  if (pa_stream_set_monitor_stream(f->stream.get(), sink_input) < 0) return;
  pa_stream_set_read_callback(f->stream.get(), on_feed_read, f.get());
  pa_stream_set_state_callback(f->stream.get(), on_any_state, &p);
  auto attr = record_attr(kTapRate / 1000 * kPaceMs * 2 * uint32_t(sizeof(float)));
  const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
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

void arm_pace(State& s, IoProcObj& p, uint64_t at_ns);

void on_pace(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* ud) {
  auto* raw = static_cast<IoProcObj*>(ud);
  auto keep = raw->self.lock();
  if (!keep) return;
  IoProcObj& p = *keep;
  guarded("application audio pace", [&] {
    if (!p.running || p.pace != e) return;
    const uint64_t now = monotonic_ns();
    const uint64_t due_total = (now - p.pace_start_ns) * kTapRate / 1'000'000'000ULL;
    uint64_t due = due_total > p.delivered ? due_total - p.delivered : 0;
    if (due > kMaxBacklogFrames) {  // the loop stalled: go on from now
      p.delivered = due_total - kTapRate / 100;
      due = kTapRate / 100;
    }
    if (due > 0) {
      p.mix.assign(size_t(due) * 2, 0.0f);
      for (auto& f : p.feeds) {
        size_t avail = (f->fifo.size() - f->head) / 2;
        if (!f->primed) {
          if (avail < kPrimeFrames) continue;
          f->primed = true;
        }
        const size_t take = std::min<size_t>(avail, size_t(due));
        const float* x = f->fifo.data() + f->head;
        for (size_t i = 0; i < take * 2; ++i) p.mix[i] += x[i];
        f->head += take * 2;
        avail -= take;
        if (take < due) f->primed = false;  // ran dry: wait for the prime again
        if (avail > kMaxBacklogFrames) f->head += (avail - kPrimeFrames) * 2;
      }
      p.delivered += due;
      if (p.block) {
        const uint64_t span_ns = (due + kPrimeFrames) * 1'000'000'000ULL / kTapRate;
        run_block(p, IoBuffer{2, p.mix.data(), uint32_t(due * 2 * sizeof(float))}, minus(now, span_ns));
      }
    }
    if (!p.running || p.pace != e) return;  // stopped from inside the block
    const uint64_t period = uint64_t(kPaceMs) * 1'000'000ULL;
    const uint64_t ticks = (now - p.pace_start_ns) / period + 1;
    arm_pace(*p.s, p, p.pace_start_ns + ticks * period);
  });
}


void arm_pace(State& s, IoProcObj& p, uint64_t at_ns) {
  const uint64_t now = monotonic_ns();
  timeval tv = after_ns(at_ns > now ? at_ns - now : 0);
  if (p.pace)
    s.api()->time_restart(p.pace, &tv);
  else
    p.pace = s.api()->time_new(s.api(), &tv, on_pace, &p);
}

Status start_proc(State& s, IoProcObj& p, const AggregateObj& a, bool may_wait) {
  if (!s.connected()) return pulse_status::no_server;
  if (a.global) {
    if (Status st = start_system(s, p, a, may_wait)) return st;
    p.running = true;
    return 0;
  }
  p.running = true;
  p.pace_start_ns = monotonic_ns();
  p.delivered = 0;
  arm_pace(s, p, p.pace_start_ns + uint64_t(kPaceMs) * 1'000'000ULL);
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
