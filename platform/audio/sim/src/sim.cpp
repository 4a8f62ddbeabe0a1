/*
 * Simulates the microphone engine, permission and property listeners, and carries out the
 * callbacks that a change sets off. An engine's handle and the simulation share one EngineCore:
 * start() and install_tap() open its gate once it both runs and has a tap, and feed_input() sends
 * samples through that gate. Where both locks are needed, the engine's `op` is taken before the
 * state's `m`. Callbacks are copied out under a lock and called after it is released, so they may
 * call back in. Each stop or removal first changes the recorded state, then closes the gate, which
 * waits for blocks running on other threads.
 */
#include "audio/sim.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "state.hpp"

namespace platform::audio::sim {

namespace {

// Holding `op` throughout keeps a start() from slipping in between clearing `running` and closing
// the gate, which would leave a running engine with a closed gate. The state lock is released
// before close(), since a tap block still in flight may need it to finish.
void stop_engine(State& s, EngineCore& e) {
  std::lock_guard op(e.op);
  {
    std::lock_guard l(s.m);
    e.running = false;
  }
  e.gate->close();
}

// Calls the engine's observers from a copy of the list, with `op` released, so an observer may
// restart the engine or remove itself. One removed after the copy was made has a closed gate, and
// its block is skipped.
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

// The handle given to the client. The State keeps just a weak pointer to the core, so dropping the
// handle takes the engine out of live_engines() once no feed or dispatch still holds the core.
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
      // Needs no state lock: `tap` was cleared under it above, and feed_input() looks at `block`
      // only while `tap` is set. A feed that already took the block holds its own reference.
      e_->block.reset();
    }
    // Closed after `op` is released, because an observer in flight may be waiting for `op` inside
    // an engine call, and close() waits for that observer.
    for (auto& o : obs) o->gate->close();
  }

  bool set_input_device(ObjectId device) override {
    std::lock_guard op(e_->op);
    std::lock_guard l(s_->m);
    // The fault is taken before the device is checked, so a call with an unusable device also uses
    // up one counted failure.
    if (s_->take_fault(Fault::mic_set_device)) return false;
    if (!s_->usable_input(device)) return false;
    // Takes effect at the next start(); an engine already running stays on the device in `device`.
    e_->chosen = device;
    return true;
  }

  Format input_format() override {
    std::lock_guard op(e_->op);
    std::lock_guard l(s_->m);
    if (s_->take_fault(Fault::mic_format)) return {};
    // Without a choice the system default is used. 0 stands for no device: assign_id() gives it to
    // no object, so usable_input() refuses it and the format comes back empty.
    ObjectId dev = e_->chosen ? *e_->chosen : s_->def_in.value_or(0);
    if (!s_->usable_input(dev)) return {};
    const Device* d = s_->find_device(dev);
    if (d->nominal_rate <= 0) return {};
    return {d->nominal_rate, d->input_channels};
  }

  void install_tap(uint32_t buffer_frames, Format format, TapBlock block) override {
    std::lock_guard op(e_->op);
    // Lets a running tap block finish before its format and block are replaced.
    e_->gate->close();
    bool open = false;
    {
      std::lock_guard l(s_->m);
      // The second tap is noted as a violation but still replaces the first.
      if (e_->tap) s_->violations.push_back("a second tap installed on bus 0");
      e_->tap = true;
      e_->frames = buffer_frames;
      e_->format = format;
      e_->block = std::make_shared<TapBlock>(std::move(block));
      // On a stopped engine the gate stays closed and the next start() opens it, so tap and start
      // may come in either order.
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
      // A failed start returns before anything is changed, so an engine that was already running
      // goes on running.
      if (auto f = s_->take_fault(Fault::mic_start)) return std::unexpected(*f);
      ObjectId dev = e_->chosen ? *e_->chosen : s_->def_in.value_or(0);
      if (!s_->usable_input(dev)) return std::unexpected(bad_object);
      // The device is resolved once per start, and feed_input() matches against this value, not
      // against `chosen`.
      e_->device = dev;
      e_->running = true;
      e_->prepared = true;
      ++e_->starts;
      open = e_->tap;
    }
    // `op` is still held, so no halt can come between setting `running` and opening the gate.
    if (open) e_->gate->open();
    return {};
  }

  // Both halt the engine; pause() leaves it prepared, while stop() clears that as well.
  void pause() override { halt(false); }
  void stop() override { halt(true); }

  bool is_running() override {
    std::lock_guard l(s_->m);
    return e_->running;
  }

  ListenerId add_config_observer(std::function<void()> block) override {
    auto o = std::make_shared<Observer>();
    o->block = std::move(block);
    // Opened before the observer is listed, since a notice that found it with a closed gate would
    // be skipped.
    o->gate->open();
    std::lock_guard op(e_->op);
    std::lock_guard l(s_->m);
    // Observers and property listeners draw from the same counter, so their ids do not collide.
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
    // Waits with `op` released, so an observer in flight that calls into the engine can finish. An
    // observer removing itself does not wait for itself.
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

// The order matters: engines are stopped first, so listeners and observers already find them not
// running, and the configuration notices come last. With `stop_disturbed` false the engines keep
// running but their observers are still told. The state lock must not be held by the caller.
void run(State& s, Dispatch& d, bool stop_disturbed) {
  if (stop_disturbed)
    for (auto& e : d.disturbed) stop_engine(s, *e);
  for (auto& [l, p] : d.calls) {
    auto r = l->gate->run([&] { l->block(p); });
    std::lock_guard lk(s.m);
    s.record(r, "listener");
  }
  for (auto& e : d.disturbed) post_config(s, *e);
}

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

// With no input streams, usable_input() refuses this device, so an engine cannot start on it.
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

// --- microphone permission ---------------------------------------------------------------

void SimAudio::set_mic_authorization(MicAuthorization a) {
  std::lock_guard l(s_->m);
  s_->auth = a;
}

// Settles later requests at once; nullopt makes them queue until answer_mic_requests(). Requests
// already queued are not answered by this call.
void SimAudio::set_mic_answer(std::optional<bool> granted) {
  std::lock_guard l(s_->m);
  s_->answer = granted;
}

void SimAudio::answer_mic_requests(bool granted) {
  std::vector<std::function<void(bool)>> pending;
  {
    std::lock_guard l(s_->m);
    s_->auth = granted ? MicAuthorization::authorized : MicAuthorization::denied;
    // Swapping the queue out lets a callback make a new request: it joins the emptied queue, not
    // the list being walked.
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
  // Called on the requesting thread before this method returns, with the lock released.
  done(*answer);
}

bool SimAudio::has_capture_device() {
  std::lock_guard l(s_->m);
  if (s_->capture) return *s_->capture;
  // Without an override, it is enough that the default input is present; unlike usable_input(),
  // its streams and whether it is alive are not checked.
  return s_->def_in && s_->find_device(*s_->def_in);
}

std::unique_ptr<MicEngine> SimAudio::make_mic_engine() {
  auto core = std::make_shared<EngineCore>();
  {
    std::lock_guard l(s_->m);
    // A failed creation answers null and uses up no serial number.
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
    // The shortest channel sets the length, so no channel is read past its end: 480 and 256
    // samples give 256 frames.
    frames = std::min(frames, uint32_t(c.size()));
  }
  // The buffer points into the caller's vectors, so its samples are good only during the feed; a
  // tap block must copy what it keeps.
  PcmBuffer buf{frames, uint32_t(channels.size()), std::span<const float* const>(ptrs.data(), ptrs.size())};

  // Holding the gate and block by shared pointer keeps them alive if an engine is destroyed
  // meanwhile; its closed gate then skips the block.
  std::vector<std::pair<std::shared_ptr<Gate>, std::shared_ptr<TapBlock>>> targets;
  {
    std::lock_guard l(s_->m);
    for (auto& e : s_->live_engines())
      if (e->running && e->tap && e->device == device && e->block) targets.emplace_back(e->gate, e->block);
  }
  size_t n = 0;
  for (auto& [gate, block] : targets) {
    auto r = gate->run([&] { (*block)(buf, time); });
    // Counts blocks that ran, including those that threw; a block skipped by a closed gate is left
    // out.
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
  // feed_input() takes the state lock itself, so the default is read first and the lock released.
  return dev ? feed_input(dev, channels, time) : 0;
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
  // Raises a zero to 1 so the ratio can be divided by: 125/0 becomes 125/1.
  s_->timebase = {std::max<uint32_t>(tb.numer, 1), std::max<uint32_t>(tb.denom, 1)};
}

void SimAudio::set_tap_format(std::optional<Format> f) {
  std::lock_guard l(s_->m);
  // Read when a tap is created; existing taps keep the format they were given.
  s_->tap_format = f;
}

void SimAudio::set_aggregate_rate(std::optional<double> hz) {
  std::lock_guard l(s_->m);
  s_->aggregate_rate = hz;
}

void SimAudio::fail_next(Fault f, int count, Status status) {
  std::lock_guard l(s_->m);
  // Replaces any earlier setting of this fault. With a count of 2 the next two uses fail with
  // `status` and the third succeeds; a count of 0 fails none.
  s_->faults[f] = FaultSwitch{count, false, status};
}

void SimAudio::fail_always(Fault f, Status status) {
  std::lock_guard l(s_->m);
  // Holds until clear_faults() or a later fail_next() for the same fault.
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

// --- AudioSystem: listeners --------------------------------------------------------------

namespace {

// Registers a listener of the system's properties, or of `device`'s, its gate open.
ListenerId add_listener(State& s, bool system, ObjectId device, ListenerBlock block) {
  auto li = std::make_shared<Listener>();
  li->system = system;
  li->device = device;
  li->block = std::move(block);
  li->gate->open();
  std::lock_guard l(s.m);
  ListenerId id = s.next_listener++;
  s.listeners.emplace(id, std::move(li));
  return id;
}

}  // namespace

ListenerId SimAudio::add_system_listener(ListenerBlock block) { return add_listener(*s_, true, 0, std::move(block)); }

ListenerId SimAudio::add_device_listener(ObjectId device, ListenerBlock block) {
  return add_listener(*s_, false, device, std::move(block));
}

// Once this returns, the listener's block is not running on another thread. The state lock is
// released before close(), because a block in flight may need it to finish.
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

Timebase SimAudio::host_timebase() {
  std::lock_guard l(s_->m);
  return s_->timebase;
}


}  // namespace platform::audio::sim
