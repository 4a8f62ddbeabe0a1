// Inside the PulseAudio backend: the handles (each owned by a wrapper), the mainloop lock,
// the tables kept from the server's change notices, the thread that runs listener blocks,
// and the state of engines, taps, aggregate devices and IO procs.
//
// Locks: the mainloop lock guards the context, every stream and the engine/tap state; the
// loop thread holds it while it runs callbacks. `tm` guards the tables (written only on the
// loop thread) and is never held across a libpulse call that waits. The dispatcher's mutex
// is a leaf.
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drift.hpp"
#include "audio/audio.hpp"
#include "audio/pulse.hpp"

namespace platform::audio::pulse {

// Runs `f` where libpulse, a block or a thread of ours calls in: nothing escapes, and what
// was thrown goes to stderr as "[tamo] <where>: <what>".
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[tamo] %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "[tamo] %s: unknown exception\n", where);
  }
}


// --- handles -----------------------------------------------------------------------------

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const noexcept {
    pa_threaded_mainloop_stop(m);
    pa_threaded_mainloop_free(m);
  }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;

struct ProplistFree {
  void operator()(pa_proplist* p) const noexcept { pa_proplist_free(p); }
};
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistFree>;

// An operation whose reference is dropped at scope end (its callback still runs).
class Operation {
 public:
  explicit Operation(pa_operation* op) : op_(op) {}
  ~Operation() {
    if (op_) pa_operation_unref(op_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  pa_operation* get() const { return op_; }
  explicit operator bool() const { return op_ != nullptr; }

 private:
  pa_operation* op_;
};

// A context; releasing it clears its callbacks first, then disconnects it.
struct ContextRelease {
  void operator()(pa_context* c) const noexcept {
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
using ContextPtr = std::unique_ptr<pa_context, ContextRelease>;

// A stream; resetting it clears every callback before it disconnects, so nothing of the
// owner runs afterwards. Only with the mainloop lock held (or on the loop thread).
class Stream {
 public:
  Stream() = default;
  explicit Stream(pa_stream* s) : s_(s) {}
  ~Stream() { reset(); }
  Stream(Stream&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  pa_stream* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  bool ready() const { return s_ && pa_stream_get_state(s_) == PA_STREAM_READY; }
  bool dead() const {
    if (!s_) return true;
    const auto st = pa_stream_get_state(s_);
    return st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
  }
  void reset() noexcept {
    if (!s_) return;
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_set_overflow_callback(s_, nullptr, nullptr);
    pa_stream_set_moved_callback(s_, nullptr, nullptr);
    pa_stream_set_suspended_callback(s_, nullptr, nullptr);
    const auto st = pa_stream_get_state(s_);
    if (st == PA_STREAM_CREATING || st == PA_STREAM_READY) pa_stream_disconnect(s_);
    pa_stream_unref(s_);
    s_ = nullptr;
  }

 private:
  pa_stream* s_ = nullptr;
};

// The mainloop lock, taken unless the caller is the loop thread itself (which holds it
// while it runs callbacks, and must not take it again).
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* m) : m_(m), own_(!pa_threaded_mainloop_in_thread(m)) {
    if (own_) pa_threaded_mainloop_lock(m_);
  }
  ~Locked() {
    if (own_) pa_threaded_mainloop_unlock(m_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  // On the loop thread nothing may wait for the server.
  bool may_wait() const { return own_; }

 private:
  pa_threaded_mainloop* m_;
  bool own_;
};

// CLOCK_MONOTONIC in nanoseconds: the host clock of every time stamp here.
uint64_t monotonic_ns();
// A mainloop timer's time value for `delay_ns` from now.
timeval after_ns(uint64_t delay_ns);

// The host time of a record stream's samples, from the stream's own position: frame k
// reached us at about base + k / rate. Every read bounds the base from above (what has
// arrived was taken before now), so the lowest bound holds: a read that runs late moves
// nothing. The base creeps up by a small share of a higher bound, so that a device clock a
// little slower than the host's is followed without a step.
//
// A monitor hands over what its sink has rendered, before the sink plays it: its frames
// are stamped with when they are played, `lead_ns` after they reach us. The lead comes
// from the server's timing information (what the sink still had to play of what it had
// rendered, against the frames written to the stream by then), so it does not depend on
// where in a render block the information was taken.
//
// The first read of a stream tends to run later than the ones after it, so a clock counts
// as settled only after a few reads (and, for a monitor, once its lead is known); its users
// keep the first sound until then.
struct StreamClock {
  static constexpr int settle_reads = 8;
  // Without timing information a monitor settles after this many reads, with no lead.
  static constexpr int lead_reads = 4 * settle_reads;
  double rate = 48000;
  uint64_t frames = 0;  // frames counted so far: the position of the next one
  bool set = false;
  int reads = 0;
  int64_t base_ns = 0;
  bool monitor = false;
  bool lead_known = false;
  int64_t lead_ns = 0;
  int64_t timing_seen_ns = 0;  // the time of the timing information last used

  void restart(double r, bool of_monitor = false) {
    rate = r > 0 ? r : 48000;
    frames = 0;
    set = false;
    reads = 0;
    monitor = of_monitor;
    lead_known = false;
    lead_ns = 0;
    timing_seen_ns = 0;
  }
  bool settled() const { return set && reads >= settle_reads && (!monitor || lead_known || reads >= lead_reads); }
  // At a read, before taking anything: `waiting` frames are there now.
  void observe(uint64_t now_ns, size_t waiting) {
    const int64_t bound = int64_t(now_ns) - ns(frames + waiting);
    if (!set || bound < base_ns)
      base_ns = bound;
    else
      base_ns += (bound - base_ns) / 1024;
    set = true;
    ++reads;
  }
  // A monitor's timing information, taken at host time `info_ns`: the server had written
  // `written` frames to the stream, the sink had `sink_ns` of them still to play and the
  // source reported `source_ns`. Kept once the clock has settled (the lead is the sink's
  // buffering, which stays), so a stamp never steps.
  void timing(int64_t info_ns, uint64_t written, int64_t sink_ns, int64_t source_ns) {
    if (!monitor || !set || settled()) return;
    lead_ns = std::max<int64_t>(0, info_ns + sink_ns - source_ns - ns(written) - base_ns);
    lead_known = true;
  }
  // The host time at which (fractional) frame `frame` was played, in nanoseconds.
  double time_at(double frame) const { return double(base_ns + lead_ns) + frame * 1e9 / rate; }
  // How far (in frames of `timeline_rate`) the clock's place of the next frame `drift`
  // hands out lies ahead of `carried_end`, the timeline place it will be carried to; the
  // timeline starts at `origin_ns`. What a DriftFollower steers by.
  double drift_error(const DriftResampler& drift, int64_t carried_end, uint64_t origin_ns,
                     double timeline_rate) const {
    const double next = double(frames) - drift.pending();
    return (time_at(next) - double(origin_ns)) * timeline_rate / 1e9 - double(carried_end);
  }
  uint64_t time_of(uint64_t frame) const {
    const int64_t t = base_ns + lead_ns + ns(frame);
    return t > 0 ? uint64_t(t) : 1;
  }
  int64_t ns(uint64_t n) const { return int64_t(double(n) * 1e9 / rate); }
};

// Hands a monitor stream's newest timing information to its clock (lock held).
void note_timing(pa_stream* st, StreamClock& clock);

// --- tables ------------------------------------------------------------------------------

struct DeviceRow {
  ObjectId id = 0;
  bool sink = false;
  uint32_t index = PA_INVALID_INDEX;
  std::string name, description;
  uint32_t rate = 0;
  uint32_t channels = 0;
  pa_channel_map map{};
  uint32_t transport = 0;
  uint32_t data_source = 0;
  std::string monitor_source;  // a sink's monitor source
};

struct ClientRow {
  int32_t pid = -1;
  std::string binary, name, app_id;
};

struct StreamRow {
  uint32_t client = PA_INVALID_INDEX;
  uint32_t device = PA_INVALID_INDEX;  // the sink or source index
  bool corked = false;
  int32_t pid = -1;  // the stream's own process id, -1 when it names none
  std::string binary, name, app_id;
};

struct Table {
  std::map<uint32_t, DeviceRow> sinks, sources;  // by server index; sources without monitors
  std::map<uint32_t, std::string> monitors;      // monitor source index -> name
  std::map<uint32_t, ClientRow> clients;
  std::map<uint32_t, StreamRow> sink_inputs, source_outputs;
  std::string default_sink, default_source;
  std::map<int32_t, ObjectId> processes;  // pid -> process object

  const DeviceRow* device(ObjectId id) const;
  const DeviceRow* sink_named(const std::string& name) const;
  const DeviceRow* source_named(const std::string& name) const;
  int32_t pid_of(const StreamRow& s) const;  // the client's pid, else the stream's
};

// --- listener blocks ---------------------------------------------------------------------

// Keys of what a block listens to: the system object, a device, or an engine's notice.
inline constexpr uint64_t system_key = 0;
inline uint64_t engine_key(uint64_t serial) { return (uint64_t(1) << 40) | serial; }

// Runs listener blocks on its own thread, one at a time, in the order of the notices.
// A notice goes to the blocks that were there when it was posted: a block added later
// hears only what happens after it. Removing a block waits for it to finish unless the
// remover is that block.
class Dispatcher {
 public:
  void start();
  void stop();  // joins the thread, or lets it end by itself when called from a block
  ListenerId add(uint64_t key, ListenerBlock block);
  void remove(ListenerId id);
  void post(uint64_t key, Property p);
  size_t count(uint64_t key);

 private:
  struct Entry {
    uint64_t key;
    ListenerBlock block;
  };
  // Shared with the thread, which may outlive the dispatcher (see stop()).
  struct Core {
    std::mutex m;
    std::condition_variable cv;
    struct Notice {
      uint64_t key;
      Property p;
      ListenerId before;  // the first id not yet given out when it was posted
    };
    std::deque<Notice> queue;
    std::map<ListenerId, std::shared_ptr<Entry>> entries;
    ListenerId next = 1;
    ListenerId running = 0;
    bool quit = false;
    std::thread::id tid;
  };
  static void loop(Core& c);
  std::shared_ptr<Core> c_ = std::make_shared<Core>();
  std::thread thread_;
};

// --- engines, taps, aggregate devices, IO procs ------------------------------------------

struct State;

// A microphone engine's state, guarded by the mainloop lock.
struct MicCore {
  State* s = nullptr;
  uint64_t serial = 0;
  std::optional<ObjectId> chosen;
  ObjectId device = 0;  // the device it records while running
  bool running = false;
  std::shared_ptr<TapBlock> block;
  uint32_t frames = 4096;
  uint32_t channels = 0;
  Stream stream;
  StreamClock clock;
  // Until the source's first sound, the silence since the stream began is handed out as
  // time passes (`wake`), up to `silent_to_ns`.
  bool heard = false;
  uint64_t started_ns = 0;
  uint64_t silent_to_ns = 0;
  pa_time_event* wake = nullptr;
  std::vector<float> first;  // interleaved: the first sound, kept until the clock settles
  uint64_t first_at = 0;     // the stream position of its first frame
  std::vector<float> planes;
  std::vector<const float*> pointers;
};

struct TapObj {
  ObjectId id = 0;
  std::string uuid;
  bool global = false;
  std::vector<int32_t> pids;  // tapped processes (per-application tap)
  Format format;
};

struct IoProcObj;

// One playback stream of a tapped process, read through its own monitor stream. Its
// frames have places on the tap's timeline: the first is placed by the stream's clock, the
// rest follow one by one, through `drift` once the sink's clock has wandered from the
// host's.
struct MonitorFeed {
  IoProcObj* proc = nullptr;
  uint32_t sink_input = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  Stream stream;
  StreamClock clock;
  std::vector<float> fifo;  // interleaved stereo, oldest first
  size_t head = 0;          // samples already taken from fifo
  bool placed = false;      // `at` holds
  int64_t at = 0;           // timeline frame of the fifo's first frame not taken
  bool late = false;        // past the jitter allowance: the timeline went on without it
  DriftResampler drift;     // what the stream delivers, on its way into fifo
  DriftFollower follow;
  uint64_t followed_ns = 0;  // when `follow` last looked
  size_t frames() const { return (fifo.size() - head) / 2; }
};

struct AggregateObj {
  ObjectId id = 0;
  AggregateDescription desc;
  ObjectId tap = 0;
  bool global = false;
  std::vector<int32_t> pids;  // per-application: the tapped processes
  std::string clock_sink;  // the clock device's name (global taps)
  double rate = 0;
};

struct IoProcObj {
  IoProcId id = 0;
  ObjectId device = 0;
  std::shared_ptr<IoBlock> block;
  bool running = false;
  // whole system: one stream on the clock sink's monitor, at the sink's rate
  Stream stream;
  StreamClock clock;
  std::vector<float> first;  // the first sound, kept until the clock settles
  uint64_t first_at = 0;
  double rate = 0;
  // per application: the feeds, summed on a timeline of 48 kHz frames that starts at
  // `origin_ns`; `emitted` frames of it are handed out. A watch notices late feeds.
  std::vector<std::unique_ptr<MonitorFeed>> feeds;
  pa_time_event* watch = nullptr;
  uint64_t origin_ns = 0;
  int64_t emitted = 0;
  std::vector<float> mix;
  State* s = nullptr;
  std::weak_ptr<IoProcObj> self;  // callbacks keep it alive while a block runs
};

struct SocketWatch;

struct State {
  PulseOptions options;
  MainloopPtr ml;
  ContextPtr ctx;                 // mainloop lock
  pa_time_event* retry = nullptr;  // mainloop lock
  std::shared_ptr<SocketWatch> watch;  // mainloop lock: while no server is reachable
  int quick_retries = 0;               // mainloop lock: 1 s retries left after the socket appeared
  std::atomic<bool> synced = false;
  std::atomic<bool> settled = false;  // the first attempt has connected and synced, or failed
  bool ever_synced = false;  // loop thread
  int pending = 0;           // loop thread: list replies still to come
  bool closing = false;      // mainloop lock

  std::mutex tm;
  Table table;  // tm
  std::map<std::string, ObjectId> device_ids;  // tm: "sink:NAME"/"source:NAME" -> id, kept
  std::atomic<ObjectId> next_id = 1;

  Dispatcher disp;

  // mainloop lock:
  std::set<MicCore*> engines;
  std::atomic<uint64_t> next_engine = 1;
  std::map<ObjectId, TapObj> taps;
  std::map<ObjectId, AggregateObj> aggregates;  // changed under the lock and tm; read under either
  std::map<IoProcId, std::shared_ptr<IoProcObj>> procs;
  IoProcId next_proc = 1;
  uint64_t next_uuid = 1;

  ~State();
  pa_context* context() const { return ctx.get(); }
  bool connected() const { return ctx && pa_context_get_state(ctx.get()) == PA_CONTEXT_READY; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(ml.get()); }
  void signal() const { pa_threaded_mainloop_signal(ml.get(), 0); }
  // With the lock held and off the loop thread: waits until `done` holds, or until the
  // context fails or `stream` fails. False when it gave up.
  bool wait_until(const std::function<bool()>& done, pa_stream* stream = nullptr);
  ObjectId id_for(const std::string& key);  // tm held
};

// Connection and tables (pulse_core.cpp).
void connect(State& s);            // lock held
void close_connection(State& s);  // lock held: ends everything, no callbacks afterwards
void server_appeared(State& s);   // loop thread: the server's socket is new; try it now

// The watch for the server's socket (pulse_watch.cpp), lock held. watch_for_server arms
// it and tells whether the socket is there and new since the last attempt; note_attempt
// remembers the socket as an attempt finds it.
bool watch_for_server(State& s);
void note_attempt(State& s);
void stop_watching(State& s);

// Reactions to table changes, called on the loop thread (pulse_mic.cpp, pulse_tap.cpp).
void engines_on_source_change(State& s, ObjectId device, bool gone);
void engines_on_default_input_change(State& s);
void engines_on_connection_lost(State& s);
void taps_on_streams_changed(State& s);
void taps_on_connection(State& s);

// The backend object.
class PulseAudio final : public AudioSystem {
 public:
  explicit PulseAudio(const PulseOptions& o);
  ~PulseAudio() override;

  std::vector<ObjectId> devices() override;
  std::optional<std::string> device_uid(ObjectId device) override;
  std::optional<std::string> device_name(ObjectId device) override;
  std::optional<uint32_t> stream_count(ObjectId device, Scope scope) override;
  bool device_alive(ObjectId device) override;
  double nominal_rate(ObjectId device) override;
  uint32_t transport_type(ObjectId device) override;
  uint32_t data_source(ObjectId device, Scope scope) override;
  std::optional<ObjectId> default_input() override;
  std::optional<ObjectId> default_output() override;
  std::optional<ObjectId> default_system_output() override;
  std::vector<ObjectId> process_objects() override;
  int32_t process_pid(ObjectId process) override;
  std::string process_bundle_id(ObjectId process) override;
  bool process_running_input(ObjectId process) override;
  bool process_running_output(ObjectId process) override;
  std::optional<std::vector<ObjectId>> process_input_devices(ObjectId process) override;
  std::optional<ObjectId> process_object_for_pid(int32_t pid) override;
  ListenerId add_system_listener(ListenerBlock block) override;
  ListenerId add_device_listener(ObjectId device, ListenerBlock block) override;
  void remove_listener(ListenerId id) override;
  MicAuthorization mic_authorization() override;
  void request_mic_access(std::function<void(bool granted)> done) override;
  bool has_capture_device() override;
  std::unique_ptr<MicEngine> make_mic_engine() override;
  std::expected<ProcessTap, Status> create_process_tap(const TapDescription& desc) override;
  Status destroy_process_tap(ObjectId tap) override;
  Status set_tap_processes(ObjectId tap, const std::vector<ObjectId>& processes) override;
  std::optional<Format> tap_format(ObjectId tap) override;
  std::expected<ObjectId, Status> create_aggregate_device(const AggregateDescription& desc) override;
  Status destroy_aggregate_device(ObjectId device) override;
  std::expected<IoProcId, Status> create_io_proc(ObjectId device, IoBlock block) override;
  Status device_start(ObjectId device, IoProcId proc) override;
  Status device_stop(ObjectId device, IoProcId proc) override;
  Status destroy_io_proc(ObjectId device, IoProcId proc) override;
  Timebase host_timebase() override;
  int32_t self_pid() override;
  std::optional<std::string> executable_path(int32_t pid) override;
  int32_t responsible_pid(int32_t pid) override;
  std::optional<std::string> bundle_id_at(std::string_view bundle_path) override;

 private:
  std::shared_ptr<State> s_;
};

// Whether `pid` is `ancestor` or descends from it (through /proc).
bool descends_from(int32_t pid, int32_t ancestor);

}  // namespace platform::audio::pulse
