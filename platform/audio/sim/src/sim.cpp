#include "audio/sim.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "gate.hpp"

namespace platform::audio::sim {

namespace {

struct Listener {
  bool system = true;
  ObjectId device = 0;
  ListenerBlock block;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

struct Observer {
  std::function<void()> block;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

struct FaultSwitch {
  int remaining = 0;
  bool always = false;
  Status status = refused;
};

struct IoProc {
  ObjectId device = 0;
  IoProcId id = 0;
  std::shared_ptr<IoBlock> block;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  bool running = false;
};

struct Tap {
  TapState state;
  std::optional<Format> format;
};

}  // namespace

struct EngineCore {
  std::mutex op;  // serialises the engine's own operations and the stops the simulation makes
  uint64_t serial = 0;
  std::optional<ObjectId> chosen;
  ObjectId device = 0;
  bool tap = false;
  uint32_t frames = 0;
  Format format;
  std::shared_ptr<TapBlock> block;
  bool prepared = false;
  bool running = false;
  uint32_t starts = 0;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();  // open while running with a tap
  std::map<ListenerId, std::shared_ptr<Observer>> observers;
};

struct State {
  mutable std::mutex m;
  ObjectId next_object = 100;
  uint64_t next_listener = 1;
  IoProcId next_proc = 1;
  uint64_t next_engine = 1;
  uint64_t next_uuid = 1;

  std::vector<Device> devices;
  std::optional<ObjectId> def_in, def_out, def_sys;
  std::vector<Process> processes;

  int32_t self_pid = 1000;
  std::map<int32_t, std::string> paths;
  std::map<int32_t, int32_t> responsible;
  std::map<std::string, std::optional<std::string>, std::less<>> bundles;
  Calls calls;

  MicAuthorization auth = MicAuthorization::authorized;
  std::optional<bool> answer;
  std::vector<std::function<void(bool)>> pending;
  uint64_t requests = 0;
  std::optional<bool> capture;

  Timebase timebase;
  std::optional<Format> tap_format = Format{48000, 2};
  std::optional<double> aggregate_rate;

  std::map<Fault, FaultSwitch> faults;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners;
  std::vector<std::weak_ptr<EngineCore>> engines;
  std::vector<Tap> taps;
  std::vector<AggregateState> aggregates;
  std::vector<std::shared_ptr<IoProc>> procs;
  std::vector<TapDescription> tap_attempts;
  std::vector<AggregateDescription> aggregate_attempts;
  std::vector<JournalEntry> journal;
  std::vector<std::string> violations;

  // --- helpers, called with `m` held ---
  Device* find_device(ObjectId id) {
    for (auto& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }
  Process* find_process(ObjectId id) {
    for (auto& p : processes)
      if (p.id == id) return &p;
    return nullptr;
  }
  // The IO proc `proc` of `device`, or none.
  std::shared_ptr<IoProc> find_proc(ObjectId device, IoProcId proc) {
    for (auto& p : procs)
      if (p->device == device && p->id == proc) return p;
    return nullptr;
  }
  bool uid_taken(const std::string& uid) {
    return std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.uid == uid; });
  }
  std::optional<Status> take_fault(Fault f) {
    auto it = faults.find(f);
    if (it == faults.end()) return std::nullopt;
    if (it->second.always) return it->second.status;
    if (it->second.remaining > 0) {
      --it->second.remaining;
      return it->second.status;
    }
    return std::nullopt;
  }
  ObjectId assign_id(ObjectId wanted) {
    if (wanted != 0) {
      next_object = std::max(next_object, wanted + 1);
      return wanted;
    }
    return next_object++;
  }
  std::vector<std::shared_ptr<EngineCore>> live_engines() {
    std::vector<std::shared_ptr<EngineCore>> out;
    std::erase_if(engines, [](auto& w) { return w.expired(); });
    for (auto& w : engines)
      if (auto e = w.lock()) out.push_back(std::move(e));
    return out;
  }
  // A device that can be recorded: present, alive, with readable input streams.
  bool usable_input(ObjectId id) {
    auto* d = find_device(id);
    return d && d->alive && d->input_streams.value_or(0) > 0;
  }
  void record(const GateRun& r, const char* what) {
    if (r.threw) violations.push_back(std::string(what) + " threw");
    if (r.late) violations.push_back(std::string(what) + " ran after its stop returned");
  }
};

namespace {

// What one change sets off, gathered under the lock and carried out after it.
struct Dispatch {
  std::vector<std::pair<std::shared_ptr<Listener>, Property>> calls;
  std::vector<std::shared_ptr<EngineCore>> disturbed;  // stop and post the configuration notice

  void system(State& s, Property p) {
    for (auto& [id, l] : s.listeners)
      if (l->system) calls.emplace_back(l, p);
  }
  void device(State& s, ObjectId dev, Property p) {
    for (auto& [id, l] : s.listeners)
      if (!l->system && l->device == dev) calls.emplace_back(l, p);
  }
  void disturb(const std::shared_ptr<EngineCore>& e) {
    if (std::find(disturbed.begin(), disturbed.end(), e) == disturbed.end()) disturbed.push_back(e);
  }
};

void stop_engine(State& s, EngineCore& e) {
  std::lock_guard op(e.op);
  {
    std::lock_guard l(s.m);
    e.running = false;
  }
  e.gate->close();
}

void post_config(State& s, EngineCore& e) {
  std::vector<std::shared_ptr<Observer>> obs;
  {
    std::lock_guard op(e.op);
    for (auto& [id, o] : e.observers) obs.push_back(o);
  }
  for (auto& o : obs) {
    auto r = o->gate->run([&] { o->block(); });
    std::lock_guard l(s.m);
    s.record(r, "configuration observer");
  }
}

void run(State& s, Dispatch& d, bool stop_disturbed = true) {
  if (stop_disturbed)
    for (auto& e : d.disturbed) stop_engine(s, *e);
  for (auto& [l, p] : d.calls) {
    auto r = l->gate->run([&] { l->block(p); });
    std::lock_guard lk(s.m);
    s.record(r, "listener");
  }
  for (auto& e : d.disturbed) post_config(s, *e);
}

// Adds a device or a process to its list, with its wanted id or the next free one, and
// tells the system listeners that `list` changed. Answers the id.
template <class T>
ObjectId add_object(State& s, std::vector<T> State::*list, T item, Property list_changed) {
  Dispatch dp;
  ObjectId id;
  {
    std::lock_guard l(s.m);
    id = item.id = s.assign_id(item.id);
    (s.*list).push_back(std::move(item));
    dp.system(s, list_changed);
  }
  run(s, dp);
  return id;
}

// With `m` held: makes `id` (0 standing for none) the default device `slot` and queues the
// system listeners' `changed`; false, queuing nothing, when it was that already.
bool set_default(State& s, std::optional<ObjectId> State::*slot, std::optional<ObjectId> id, Property changed,
                 Dispatch& dp) {
  if (id == ObjectId{0}) id.reset();
  if (s.*slot == id) return false;
  s.*slot = id;
  dp.system(s, changed);
  return true;
}

// Starts or stops an IO proc, as the journal records it ("device_start", "device_stop");
// only a start can meet its fault.
Status switch_io_proc(State& s, ObjectId device, IoProcId proc, bool start) {
  const char* op = start ? "device_start" : "device_stop";
  std::shared_ptr<IoProc> p;
  {
    std::lock_guard l(s.m);
    p = s.find_proc(device, proc);
    if (!p) {
      s.journal.push_back({op, proc, bad_object});
      return bad_object;
    }
    if (start) {
      if (auto f = s.take_fault(Fault::device_start)) {
        s.journal.push_back({op, proc, *f});
        return *f;
      }
    }
    p->running = start;
    s.journal.push_back({op, proc, 0});
  }
  if (start) {
    p->gate->open();
  } else {
    p->gate->close();
  }
  return 0;
}

std::string fresh_uuid(State& s) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5A5A0000-0000-4000-8000-%012llX",
                static_cast<unsigned long long>(s.next_uuid++));
  return buf;
}

class SimMicEngine final : public MicEngine {
 public:
  SimMicEngine(std::shared_ptr<State> s, std::shared_ptr<EngineCore> e) : s_(std::move(s)), e_(std::move(e)) {}

  ~SimMicEngine() override {
    std::vector<std::shared_ptr<Observer>> obs;
    {
      std::lock_guard op(e_->op);
      {
        std::lock_guard l(s_->m);
        e_->running = false;
        e_->tap = false;
        for (auto& [id, o] : e_->observers) obs.push_back(o);
        e_->observers.clear();
      }
      e_->gate->close();
      e_->block.reset();
    }
    for (auto& o : obs) o->gate->close();
  }

  bool set_input_device(ObjectId device) override {
    std::lock_guard op(e_->op);
    std::lock_guard l(s_->m);
    if (s_->take_fault(Fault::mic_set_device)) return false;
    if (!s_->usable_input(device)) return false;
    e_->chosen = device;
    return true;
  }

  Format input_format() override {
    std::lock_guard op(e_->op);
    std::lock_guard l(s_->m);
    if (s_->take_fault(Fault::mic_format)) return {};
    ObjectId dev = e_->chosen ? *e_->chosen : s_->def_in.value_or(0);
    if (!s_->usable_input(dev)) return {};
    const Device* d = s_->find_device(dev);
    if (d->nominal_rate <= 0) return {};
    return {d->nominal_rate, d->input_channels};
  }

  void install_tap(uint32_t buffer_frames, Format format, TapBlock block) override {
    std::lock_guard op(e_->op);
    e_->gate->close();
    bool open = false;
    {
      std::lock_guard l(s_->m);
      if (e_->tap) s_->violations.push_back("a second tap installed on bus 0");
      e_->tap = true;
      e_->frames = buffer_frames;
      e_->format = format;
      e_->block = std::make_shared<TapBlock>(std::move(block));
      open = e_->running;
    }
    if (open) e_->gate->open();
  }

  void remove_tap() override {
    std::lock_guard op(e_->op);
    {
      std::lock_guard l(s_->m);
      e_->tap = false;
    }
    e_->gate->close();
    e_->block.reset();
  }

  void prepare() override {
    std::lock_guard op(e_->op);
    std::lock_guard l(s_->m);
    e_->prepared = true;
  }

  std::expected<void, Status> start() override {
    std::lock_guard op(e_->op);
    bool open = false;
    {
      std::lock_guard l(s_->m);
      if (auto f = s_->take_fault(Fault::mic_start)) return std::unexpected(*f);
      ObjectId dev = e_->chosen ? *e_->chosen : s_->def_in.value_or(0);
      if (!s_->usable_input(dev)) return std::unexpected(bad_object);
      e_->device = dev;
      e_->running = true;
      e_->prepared = true;
      ++e_->starts;
      open = e_->tap;
    }
    if (open) e_->gate->open();
    return {};
  }

  void pause() override { halt(false); }
  void stop() override { halt(true); }

  bool is_running() override {
    std::lock_guard l(s_->m);
    return e_->running;
  }

  ListenerId add_config_observer(std::function<void()> block) override {
    auto o = std::make_shared<Observer>();
    o->block = std::move(block);
    o->gate->open();
    std::lock_guard op(e_->op);
    std::lock_guard l(s_->m);
    ListenerId id = s_->next_listener++;
    e_->observers.emplace(id, std::move(o));
    return id;
  }

  void remove_config_observer(ListenerId id) override {
    std::shared_ptr<Observer> o;
    {
      std::lock_guard op(e_->op);
      auto it = e_->observers.find(id);
      if (it == e_->observers.end()) return;
      o = it->second;
      e_->observers.erase(it);
    }
    o->gate->close();
  }

 private:
  void halt(bool unprepare) {
    std::lock_guard op(e_->op);
    {
      std::lock_guard l(s_->m);
      e_->running = false;
      if (unprepare) e_->prepared = false;
    }
    e_->gate->close();
  }

  std::shared_ptr<State> s_;
  std::shared_ptr<EngineCore> e_;
};

}  // namespace

Device microphone(std::string uid, std::string name, double rate, uint32_t transport_type) {
  Device d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.input_streams = 1;
  d.output_streams = 0;
  d.nominal_rate = rate;
  d.transport = transport_type;
  return d;
}

Device speaker(std::string uid, std::string name, double rate, uint32_t transport_type, uint32_t data_source) {
  Device d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.input_streams = 0;
  d.output_streams = 1;
  d.input_channels = 0;
  d.nominal_rate = rate;
  d.transport = transport_type;
  d.output_data_source = data_source;
  return d;
}

SimAudio::SimAudio() : s_(std::make_shared<State>()) {}
SimAudio::~SimAudio() = default;

// --- devices -----------------------------------------------------------------------------

ObjectId SimAudio::add_device(Device d) { return add_object(*s_, &State::devices, std::move(d), Property::devices); }

bool SimAudio::update_device(ObjectId id, const std::function<void(Device&)>& edit) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    Device* d = s_->find_device(id);
    if (!d) return false;
    Device before = *d;
    edit(*d);
    d->id = id;
    bool rate = before.nominal_rate != d->nominal_rate;
    bool alive = before.alive != d->alive;
    bool streams = before.input_streams != d->input_streams || before.output_streams != d->output_streams ||
                   before.input_channels != d->input_channels;
    if (rate) dp.device(*s_, id, Property::nominal_rate);
    if (alive) dp.device(*s_, id, Property::alive);
    if (streams) dp.device(*s_, id, Property::stream_configuration);
    if (rate || alive || streams)
      for (auto& e : s_->live_engines())
        if (e->running && e->device == id) dp.disturb(e);
  }
  run(*s_, dp);
  return true;
}

void SimAudio::remove_device(ObjectId id) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    Device* d = s_->find_device(id);
    if (!d) return;
    if (d->alive) dp.device(*s_, id, Property::alive);
    std::erase_if(s_->devices, [&](const Device& x) { return x.id == id; });
    bool input_default = false;
    if (s_->def_in == id) {
      s_->def_in.reset();
      input_default = true;
      dp.system(*s_, Property::default_input);
    }
    if (s_->def_out == id) {
      s_->def_out.reset();
      dp.system(*s_, Property::default_output);
    }
    if (s_->def_sys == id) {
      s_->def_sys.reset();
      dp.system(*s_, Property::default_system_output);
    }
    dp.system(*s_, Property::devices);
    for (auto& e : s_->live_engines())
      if (e->running && (e->device == id || (input_default && !e->chosen))) dp.disturb(e);
  }
  run(*s_, dp);
}

void SimAudio::set_default_input(std::optional<ObjectId> id) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    if (!set_default(*s_, &State::def_in, id, Property::default_input, dp)) return;
    for (auto& e : s_->live_engines())
      if (e->running && !e->chosen) dp.disturb(e);
  }
  run(*s_, dp);
}

void SimAudio::set_default_output(std::optional<ObjectId> id) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    if (!set_default(*s_, &State::def_out, id, Property::default_output, dp)) return;
  }
  run(*s_, dp);
}

void SimAudio::set_default_system_output(std::optional<ObjectId> id) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    if (!set_default(*s_, &State::def_sys, id, Property::default_system_output, dp)) return;
  }
  run(*s_, dp);
}

void SimAudio::restart_service() {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    dp.system(*s_, Property::service_restarted);
  }
  run(*s_, dp);
}

std::optional<Device> SimAudio::device(ObjectId id) const {
  std::lock_guard l(s_->m);
  if (auto* d = s_->find_device(id)) return *d;
  return std::nullopt;
}

// --- processes ---------------------------------------------------------------------------

ObjectId SimAudio::add_process(Process p) {
  return add_object(*s_, &State::processes, std::move(p), Property::process_list);
}

bool SimAudio::update_process(ObjectId id, const std::function<void(Process&)>& edit) {
  std::lock_guard l(s_->m);
  Process* p = s_->find_process(id);
  if (!p) return false;
  edit(*p);
  p->id = id;
  return true;
}

void SimAudio::remove_process(ObjectId id) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    if (!s_->find_process(id)) return;
    std::erase_if(s_->processes, [&](const Process& p) { return p.id == id; });
    dp.system(*s_, Property::process_list);
  }
  run(*s_, dp);
}

// --- process information -----------------------------------------------------------------

void SimAudio::set_self_pid(int32_t pid) {
  std::lock_guard l(s_->m);
  s_->self_pid = pid;
}

void SimAudio::set_executable_path(int32_t pid, std::optional<std::string> path) {
  std::lock_guard l(s_->m);
  if (path)
    s_->paths[pid] = std::move(*path);
  else
    s_->paths.erase(pid);
}

void SimAudio::set_responsible_pid(int32_t pid, int32_t responsible) {
  std::lock_guard l(s_->m);
  s_->responsible[pid] = responsible;
}

void SimAudio::set_bundle_at(std::string bundle_path, std::optional<std::string> bundle_id) {
  std::lock_guard l(s_->m);
  s_->bundles[std::move(bundle_path)] = std::move(bundle_id);
}

Calls SimAudio::calls() const {
  std::lock_guard l(s_->m);
  return s_->calls;
}

// --- microphone permission ---------------------------------------------------------------

void SimAudio::set_mic_authorization(MicAuthorization a) {
  std::lock_guard l(s_->m);
  s_->auth = a;
}

void SimAudio::set_mic_answer(std::optional<bool> granted) {
  std::lock_guard l(s_->m);
  s_->answer = granted;
}

void SimAudio::answer_mic_requests(bool granted) {
  std::vector<std::function<void(bool)>> pending;
  {
    std::lock_guard l(s_->m);
    s_->auth = granted ? MicAuthorization::authorized : MicAuthorization::denied;
    pending.swap(s_->pending);
  }
  for (auto& done : pending) done(granted);
}

uint64_t SimAudio::mic_requests() const {
  std::lock_guard l(s_->m);
  return s_->requests;
}

void SimAudio::set_capture_device(std::optional<bool> available) {
  std::lock_guard l(s_->m);
  s_->capture = available;
}

MicAuthorization SimAudio::mic_authorization() {
  std::lock_guard l(s_->m);
  return s_->auth;
}

void SimAudio::request_mic_access(std::function<void(bool granted)> done) {
  std::optional<bool> answer;
  {
    std::lock_guard l(s_->m);
    ++s_->requests;
    answer = s_->answer;
    if (!answer) {
      s_->pending.push_back(std::move(done));
      return;
    }
    s_->auth = *answer ? MicAuthorization::authorized : MicAuthorization::denied;
  }
  done(*answer);
}

bool SimAudio::has_capture_device() {
  std::lock_guard l(s_->m);
  if (s_->capture) return *s_->capture;
  return s_->def_in && s_->find_device(*s_->def_in);
}

std::unique_ptr<MicEngine> SimAudio::make_mic_engine() {
  auto core = std::make_shared<EngineCore>();
  {
    std::lock_guard l(s_->m);
    if (s_->take_fault(Fault::mic_engine)) return nullptr;
    core->serial = s_->next_engine++;
    s_->engines.push_back(core);
  }
  return std::make_unique<SimMicEngine>(s_, std::move(core));
}

// --- feeding -----------------------------------------------------------------------------

size_t SimAudio::feed_input(ObjectId device, const std::vector<std::vector<float>>& channels, AudioTimeStamp time) {
  std::vector<const float*> ptrs;
  uint32_t frames = channels.empty() ? 0 : uint32_t(channels[0].size());
  for (auto& c : channels) {
    ptrs.push_back(c.data());
    frames = std::min(frames, uint32_t(c.size()));
  }
  PcmBuffer buf{frames, uint32_t(channels.size()), std::span<const float* const>(ptrs.data(), ptrs.size())};

  std::vector<std::pair<std::shared_ptr<Gate>, std::shared_ptr<TapBlock>>> targets;
  {
    std::lock_guard l(s_->m);
    for (auto& e : s_->live_engines())
      if (e->running && e->tap && e->device == device && e->block) targets.emplace_back(e->gate, e->block);
  }
  size_t n = 0;
  for (auto& [gate, block] : targets) {
    auto r = gate->run([&] { (*block)(buf, time); });
    if (r.ran) ++n;
    std::lock_guard l(s_->m);
    s_->record(r, "tap block");
  }
  return n;
}

size_t SimAudio::feed_default_input(const std::vector<std::vector<float>>& channels, AudioTimeStamp time) {
  ObjectId dev;
  {
    std::lock_guard l(s_->m);
    dev = s_->def_in.value_or(0);
  }
  return dev ? feed_input(dev, channels, time) : 0;
}

size_t SimAudio::feed_system(const std::vector<SystemBuffer>& buffers, AudioTimeStamp time,
                             std::optional<ObjectId> device) {
  std::vector<IoBuffer> list;
  for (auto& b : buffers) {
    uint32_t bytes = uint32_t(b.samples.size() * sizeof(float));
    if (b.byte_size) bytes = std::min(bytes, *b.byte_size);
    list.push_back(IoBuffer{b.channels, b.null_data ? nullptr : b.samples.data(), bytes});
  }
  std::vector<std::shared_ptr<IoProc>> targets;
  {
    std::lock_guard l(s_->m);
    for (auto& p : s_->procs)
      if (p->running && (!device || p->device == *device)) targets.push_back(p);
  }
  size_t n = 0;
  for (auto& p : targets) {
    auto r = p->gate->run([&] { (*p->block)(std::span<const IoBuffer>(list), time); });
    if (r.ran) ++n;
    std::lock_guard l(s_->m);
    s_->record(r, "IO proc");
  }
  return n;
}

void SimAudio::post_config_change(bool stop_engines) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    for (auto& e : s_->live_engines()) dp.disturb(e);
  }
  run(*s_, dp, stop_engines);
}

// --- settings and faults -----------------------------------------------------------------

void SimAudio::set_timebase(Timebase tb) {
  std::lock_guard l(s_->m);
  s_->timebase = {std::max<uint32_t>(tb.numer, 1), std::max<uint32_t>(tb.denom, 1)};
}

void SimAudio::set_tap_format(std::optional<Format> f) {
  std::lock_guard l(s_->m);
  s_->tap_format = f;
}

void SimAudio::set_aggregate_rate(std::optional<double> hz) {
  std::lock_guard l(s_->m);
  s_->aggregate_rate = hz;
}

void SimAudio::fail_next(Fault f, int count, Status status) {
  std::lock_guard l(s_->m);
  s_->faults[f] = FaultSwitch{count, false, status};
}

void SimAudio::fail_always(Fault f, Status status) {
  std::lock_guard l(s_->m);
  s_->faults[f] = FaultSwitch{0, true, status};
}

void SimAudio::clear_faults() {
  std::lock_guard l(s_->m);
  s_->faults.clear();
}

// --- inspection --------------------------------------------------------------------------

std::vector<MicEngineState> SimAudio::mic_engines() const {
  std::vector<MicEngineState> out;
  std::lock_guard l(s_->m);
  for (auto& e : s_->live_engines())
    out.push_back(MicEngineState{e->serial, e->chosen, e->device, e->tap, e->frames, e->format, e->prepared,
                                 e->running, e->starts, uint32_t(e->observers.size())});
  return out;
}

std::vector<TapState> SimAudio::taps() const {
  std::vector<TapState> out;
  std::lock_guard l(s_->m);
  for (auto& t : s_->taps) out.push_back(t.state);
  return out;
}

std::vector<AggregateState> SimAudio::aggregates() const {
  std::lock_guard l(s_->m);
  return s_->aggregates;
}

std::vector<IoProcState> SimAudio::io_procs() const {
  std::vector<IoProcState> out;
  std::lock_guard l(s_->m);
  for (auto& p : s_->procs) out.push_back(IoProcState{p->device, p->id, p->running});
  return out;
}

std::vector<TapDescription> SimAudio::tap_attempts() const {
  std::lock_guard l(s_->m);
  return s_->tap_attempts;
}

std::vector<AggregateDescription> SimAudio::aggregate_attempts() const {
  std::lock_guard l(s_->m);
  return s_->aggregate_attempts;
}

std::vector<JournalEntry> SimAudio::journal() const {
  std::lock_guard l(s_->m);
  return s_->journal;
}

size_t SimAudio::listener_count() const {
  std::lock_guard l(s_->m);
  return s_->listeners.size();
}

size_t SimAudio::device_listener_count(ObjectId device) const {
  std::lock_guard l(s_->m);
  return size_t(std::count_if(s_->listeners.begin(), s_->listeners.end(),
                              [&](auto& kv) { return !kv.second->system && kv.second->device == device; }));
}

std::vector<std::string> SimAudio::violations() const {
  std::lock_guard l(s_->m);
  return s_->violations;
}

void SimAudio::clear_violations() {
  std::lock_guard l(s_->m);
  s_->violations.clear();
}

// --- AudioSystem: devices ----------------------------------------------------------------

std::vector<ObjectId> SimAudio::devices() {
  std::vector<ObjectId> out;
  std::lock_guard l(s_->m);
  for (auto& d : s_->devices) out.push_back(d.id);
  return out;
}

std::optional<std::string> SimAudio::device_uid(ObjectId device) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  return d ? d->uid : std::nullopt;
}

std::optional<std::string> SimAudio::device_name(ObjectId device) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  return d ? d->name : std::nullopt;
}

std::optional<uint32_t> SimAudio::stream_count(ObjectId device, Scope scope) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  if (!d) return std::nullopt;
  switch (scope) {
    case Scope::input:
      return d->input_streams;
    case Scope::output:
      return d->output_streams;
    case Scope::global:
      if (!d->input_streams || !d->output_streams) return std::nullopt;
      return *d->input_streams + *d->output_streams;
  }
  return std::nullopt;
}

bool SimAudio::device_alive(ObjectId device) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  return d && d->alive;
}

double SimAudio::nominal_rate(ObjectId device) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  return d ? d->nominal_rate : 0.0;
}

uint32_t SimAudio::transport_type(ObjectId device) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  return d ? d->transport : 0;
}

uint32_t SimAudio::data_source(ObjectId device, Scope scope) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  return d && scope == Scope::output ? d->output_data_source : 0;
}

std::optional<ObjectId> SimAudio::default_input() {
  std::lock_guard l(s_->m);
  return s_->def_in;
}

std::optional<ObjectId> SimAudio::default_output() {
  std::lock_guard l(s_->m);
  return s_->def_out;
}

std::optional<ObjectId> SimAudio::default_system_output() {
  std::lock_guard l(s_->m);
  return s_->def_sys;
}

// --- AudioSystem: processes --------------------------------------------------------------

std::vector<ObjectId> SimAudio::process_objects() {
  std::vector<ObjectId> out;
  std::lock_guard l(s_->m);
  ++s_->calls.process_objects;
  for (auto& p : s_->processes) out.push_back(p.id);
  return out;
}

int32_t SimAudio::process_pid(ObjectId process) {
  std::lock_guard l(s_->m);
  auto* p = s_->find_process(process);
  return p ? p->pid : -1;
}

std::string SimAudio::process_bundle_id(ObjectId process) {
  std::lock_guard l(s_->m);
  auto* p = s_->find_process(process);
  return p ? p->bundle_id : std::string();
}

bool SimAudio::process_running_input(ObjectId process) {
  std::lock_guard l(s_->m);
  auto* p = s_->find_process(process);
  return p && p->running_input;
}

bool SimAudio::process_running_output(ObjectId process) {
  std::lock_guard l(s_->m);
  auto* p = s_->find_process(process);
  return p && p->running_output;
}

std::optional<std::vector<ObjectId>> SimAudio::process_input_devices(ObjectId process) {
  std::lock_guard l(s_->m);
  auto* p = s_->find_process(process);
  return p ? p->input_devices : std::nullopt;
}

std::optional<ObjectId> SimAudio::process_object_for_pid(int32_t pid) {
  std::lock_guard l(s_->m);
  for (auto& p : s_->processes)
    if (p.pid == pid && p.id != 0) return p.id;
  return std::nullopt;
}

// --- AudioSystem: listeners --------------------------------------------------------------

ListenerId SimAudio::add_system_listener(ListenerBlock block) {
  auto li = std::make_shared<Listener>();
  li->block = std::move(block);
  li->gate->open();
  std::lock_guard l(s_->m);
  ListenerId id = s_->next_listener++;
  s_->listeners.emplace(id, std::move(li));
  return id;
}

ListenerId SimAudio::add_device_listener(ObjectId device, ListenerBlock block) {
  auto li = std::make_shared<Listener>();
  li->system = false;
  li->device = device;
  li->block = std::move(block);
  li->gate->open();
  std::lock_guard l(s_->m);
  ListenerId id = s_->next_listener++;
  s_->listeners.emplace(id, std::move(li));
  return id;
}

void SimAudio::remove_listener(ListenerId id) {
  std::shared_ptr<Listener> li;
  {
    std::lock_guard l(s_->m);
    auto it = s_->listeners.find(id);
    if (it == s_->listeners.end()) {
      s_->violations.push_back("removed a listener that is not registered");
      return;
    }
    li = it->second;
    s_->listeners.erase(it);
  }
  li->gate->close();
}

// --- AudioSystem: system-audio tap -------------------------------------------------------

std::expected<ProcessTap, Status> SimAudio::create_process_tap(const TapDescription& desc) {
  std::lock_guard l(s_->m);
  s_->tap_attempts.push_back(desc);
  auto fail = [&](Status st) -> std::expected<ProcessTap, Status> {
    s_->journal.push_back({"create_process_tap", 0, st});
    return std::unexpected(st);
  };
  if (auto f = s_->take_fault(Fault::process_tap)) return fail(*f);
  if (!desc.global) {
    if (desc.processes.empty()) return fail(bad_object);
    for (ObjectId p : desc.processes)
      if (!s_->find_process(p)) return fail(bad_object);
  }
  Tap t;
  t.state.id = s_->assign_id(0);
  t.state.uuid = fresh_uuid(*s_);
  t.state.desc = desc;
  t.format = s_->tap_format;
  s_->taps.push_back(t);
  s_->journal.push_back({"create_process_tap", t.state.id, 0});
  return ProcessTap{t.state.id, t.state.uuid};
}

Status SimAudio::destroy_process_tap(ObjectId tap) {
  std::lock_guard l(s_->m);
  auto it = std::find_if(s_->taps.begin(), s_->taps.end(), [&](const Tap& t) { return t.state.id == tap; });
  if (it == s_->taps.end()) {
    s_->violations.push_back("destroyed a process tap that does not exist");
    s_->journal.push_back({"destroy_process_tap", tap, bad_object});
    return bad_object;
  }
  for (auto& a : s_->aggregates)
    for (auto& t : a.desc.taps)
      if (t.uid == it->state.uuid)
        s_->violations.push_back("destroyed a process tap that an aggregate device still holds");
  s_->taps.erase(it);
  s_->journal.push_back({"destroy_process_tap", tap, 0});
  return 0;
}

std::optional<Format> SimAudio::tap_format(ObjectId tap) {
  std::lock_guard l(s_->m);
  for (auto& t : s_->taps)
    if (t.state.id == tap) return t.format;
  return std::nullopt;
}

std::expected<ObjectId, Status> SimAudio::create_aggregate_device(const AggregateDescription& desc) {
  Dispatch dp;
  ObjectId id;
  {
    std::lock_guard l(s_->m);
    s_->aggregate_attempts.push_back(desc);
    auto fail = [&](Status st) -> std::expected<ObjectId, Status> {
      s_->journal.push_back({"create_aggregate_device", 0, st});
      return std::unexpected(st);
    };
    if (auto f = s_->take_fault(Fault::aggregate_device)) return fail(*f);
    if (desc.uid.empty() || s_->uid_taken(desc.uid)) return fail(bad_object);
    std::optional<Format> tap_fmt;
    for (auto& at : desc.taps) {
      auto it = std::find_if(s_->taps.begin(), s_->taps.end(), [&](const Tap& t) { return t.state.uuid == at.uid; });
      if (it == s_->taps.end()) return fail(bad_object);
      if (!tap_fmt) tap_fmt = it->format;
    }
    const Device* clock = nullptr;
    auto by_uid = [&](const std::string& uid) -> const Device* {
      for (auto& d : s_->devices)
        if (d.uid == uid) return &d;
      return nullptr;
    };
    if (desc.master && !(clock = by_uid(*desc.master))) return fail(bad_object);
    for (auto& sub : desc.subdevices)
      if (!by_uid(sub)) return fail(bad_object);

    Device d;
    d.id = id = s_->assign_id(0);
    d.uid = desc.uid;
    d.name = desc.name;
    d.input_streams = uint32_t(desc.taps.size());
    d.output_streams = desc.subdevices.empty() ? 0 : 1;
    d.input_channels = tap_fmt ? tap_fmt->channels : 2;
    d.transport = transport::aggregate;
    if (s_->aggregate_rate)
      d.nominal_rate = *s_->aggregate_rate;
    else if (clock)
      d.nominal_rate = clock->nominal_rate;
    else
      d.nominal_rate = tap_fmt ? tap_fmt->sample_rate : 0;
    s_->devices.push_back(std::move(d));
    s_->aggregates.push_back(AggregateState{id, desc});
    s_->journal.push_back({"create_aggregate_device", id, 0});
    dp.system(*s_, Property::devices);
  }
  run(*s_, dp);
  return id;
}

Status SimAudio::destroy_aggregate_device(ObjectId device) {
  Dispatch dp;
  std::vector<std::shared_ptr<IoProc>> orphans;
  {
    std::lock_guard l(s_->m);
    auto it = std::find_if(s_->aggregates.begin(), s_->aggregates.end(),
                           [&](const AggregateState& a) { return a.id == device; });
    if (it == s_->aggregates.end()) {
      s_->violations.push_back("destroyed an aggregate device that does not exist");
      s_->journal.push_back({"destroy_aggregate_device", device, bad_object});
      return bad_object;
    }
    for (auto& p : s_->procs)
      if (p->device == device) orphans.push_back(p);
    if (!orphans.empty())
      s_->violations.push_back("destroyed an aggregate device that still has an IO proc");
    std::erase_if(s_->procs, [&](auto& p) { return p->device == device; });
    s_->aggregates.erase(it);
    std::erase_if(s_->devices, [&](const Device& d) { return d.id == device; });
    s_->journal.push_back({"destroy_aggregate_device", device, 0});
    dp.system(*s_, Property::devices);
  }
  for (auto& p : orphans) p->gate->close();
  run(*s_, dp);
  return 0;
}

std::expected<IoProcId, Status> SimAudio::create_io_proc(ObjectId device, IoBlock block) {
  std::lock_guard l(s_->m);
  if (auto f = s_->take_fault(Fault::io_proc)) {
    s_->journal.push_back({"create_io_proc", 0, *f});
    return std::unexpected(*f);
  }
  if (!s_->find_device(device)) {
    s_->journal.push_back({"create_io_proc", 0, bad_object});
    return std::unexpected(bad_object);
  }
  auto p = std::make_shared<IoProc>();
  p->device = device;
  p->id = s_->next_proc++;
  p->block = std::make_shared<IoBlock>(std::move(block));
  s_->procs.push_back(p);
  s_->journal.push_back({"create_io_proc", p->id, 0});
  return p->id;
}

Status SimAudio::device_start(ObjectId device, IoProcId proc) { return switch_io_proc(*s_, device, proc, true); }

Status SimAudio::device_stop(ObjectId device, IoProcId proc) { return switch_io_proc(*s_, device, proc, false); }

Status SimAudio::destroy_io_proc(ObjectId device, IoProcId proc) {
  std::shared_ptr<IoProc> p;
  {
    std::lock_guard l(s_->m);
    auto it = std::find_if(s_->procs.begin(), s_->procs.end(),
                           [&](auto& x) { return x->device == device && x->id == proc; });
    if (it == s_->procs.end()) {
      s_->violations.push_back("destroyed an IO proc that does not exist");
      s_->journal.push_back({"destroy_io_proc", proc, bad_object});
      return bad_object;
    }
    p = *it;
    p->running = false;
    s_->procs.erase(it);
    s_->journal.push_back({"destroy_io_proc", proc, 0});
  }
  p->gate->close();
  return 0;
}

Timebase SimAudio::host_timebase() {
  std::lock_guard l(s_->m);
  return s_->timebase;
}

// --- AudioSystem: process information ----------------------------------------------------

int32_t SimAudio::self_pid() {
  std::lock_guard l(s_->m);
  return s_->self_pid;
}

std::optional<std::string> SimAudio::executable_path(int32_t pid) {
  std::lock_guard l(s_->m);
  ++s_->calls.executable_path;
  auto it = s_->paths.find(pid);
  if (it == s_->paths.end()) return std::nullopt;
  return it->second;
}

int32_t SimAudio::responsible_pid(int32_t pid) {
  std::lock_guard l(s_->m);
  ++s_->calls.responsible_pid;
  auto it = s_->responsible.find(pid);
  return it == s_->responsible.end() ? 0 : it->second;
}

std::optional<std::string> SimAudio::bundle_id_at(std::string_view bundle_path) {
  std::lock_guard l(s_->m);
  ++s_->calls.bundle_id_at;
  auto it = s_->bundles.find(bundle_path);
  if (it == s_->bundles.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::audio::sim
