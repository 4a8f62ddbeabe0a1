// The backend object: start-up, the getters over the tables, listeners, the microphone
// permission and process information.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/bundle_ids.hpp"
#include "pulse_state.hpp"

namespace platform::audio {

// Builds the PulseAudio backend and answers questions about devices, processes and defaults out of
// the tables in one shared State. The constructor starts the dispatcher, opens the connection and
// waits a short while for the first picture; after that the getters don't ask the server, they
// take the mutex tm, look an object up and return copies. Devices come from two places, the
// server's sinks and sources and the aggregates made here, so most device getters try the table
// first and the aggregates second. Listener calls go straight to the dispatcher, and the /proc
// helpers at the end touch no shared state.
std::shared_ptr<AudioSystem> make_pulse_audio(const PulseOptions& options) {
  return std::make_shared<pulse::PulseAudio>(options);
}

}  // namespace platform::audio

namespace platform::audio::pulse {

PulseAudio::PulseAudio(const PulseOptions& o) : s_(std::make_shared<State>()) {
  s_->options = o;
  // Started ahead of the early returns below, so listeners can be added even when there is no
  // mainloop.
  s_->disp.start();
  s_->ml.reset(pa_threaded_mainloop_new());
  if (!s_->ml) return;  // everything reads as empty
  pa_threaded_mainloop_set_name(s_->ml.get(), "tamo-pulse");
  {
    // The connection is set up before the loop thread exists. The braces end the lock before the
    // start, because the new thread takes the mainloop lock itself.
    Locked l(s_->ml.get());
    connect(*s_);
  }
  if (pa_threaded_mainloop_start(s_->ml.get()) < 0) {
    close_connection(*s_);  // the context goes before its mainloop
    s_->ml.reset();
    return;
  }
  // The first complete picture, so the getters answer at once; without a server this
  // returns at once, and a server that is slow to answer is picked up in the background.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Looks every 2 ms, for 2 s at most. Running out of time is no failure: the object is complete
  // and its tables fill later.
  while (!s_->settled && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

PulseAudio::~PulseAudio() = default;

// --- devices -----------------------------------------------------------------------------

std::vector<ObjectId> PulseAudio::devices() {
  std::lock_guard l(s_->tm);
  std::vector<ObjectId> out;
  for (auto* m : {&s_->table.sinks, &s_->table.sources})
    for (auto& [i, d] : *m) out.push_back(d.id);
  for (auto& [id, a] : s_->aggregates) out.push_back(id);
  // The three sources are walked one after another, so sinks 4 and 7, source 5 and aggregate 9
  // arrive as 4, 7, 5, 9 and leave as 4, 5, 7, 9.
  std::sort(out.begin(), out.end());
  return out;
}

// For an aggregate this is the uid its creator chose; create_aggregate_device refuses one already
// used by a sink, a source or another aggregate.
std::optional<std::string> PulseAudio::device_uid(ObjectId device) {
  std::lock_guard l(s_->tm);
  if (auto* d = s_->table.device(device)) return d->name;
  if (auto it = s_->aggregates.find(device); it != s_->aggregates.end()) return it->second.desc.uid;
  return std::nullopt;
}

std::optional<std::string> PulseAudio::device_name(ObjectId device) {
  std::lock_guard l(s_->tm);
  if (auto* d = s_->table.device(device)) return d->description;
  if (auto it = s_->aggregates.find(device); it != s_->aggregates.end()) return it->second.desc.name;
  return std::nullopt;
}

// A known device without streams in the scope gives 0, and only an unknown one gives nullopt. A
// sink counts 0 for input and 1 for output; an aggregate with subdevices counts 1 for each, so 2
// when the scope is neither.
std::optional<uint32_t> PulseAudio::stream_count(ObjectId device, Scope scope) {
  std::lock_guard l(s_->tm);
  uint32_t in = 0, out = 0;
  if (auto* d = s_->table.device(device)) {
    (d->sink ? out : in) = 1;
  } else if (auto it = s_->aggregates.find(device); it != s_->aggregates.end()) {
    in = 1;
    // The input side is the tap, which an aggregate cannot be created without; the output side
    // depends on there being subdevices, however many.
    out = it->second.desc.subdevices.empty() ? 0 : 1;
  } else {
    return std::nullopt;
  }
  switch (scope) {
    case Scope::input: return in;
    case Scope::output: return out;
    default: return in + out;
  }
}

bool PulseAudio::device_alive(ObjectId device) {
  std::lock_guard l(s_->tm);
  return s_->table.device(device) || s_->aggregates.contains(device);
}

double PulseAudio::nominal_rate(ObjectId device) {
  std::lock_guard l(s_->tm);
  if (auto* d = s_->table.device(device)) return d->rate;
  // Set at creation: the clock sink's rate for a whole-system tap, 48000 for a per-application
  // one.
  if (auto it = s_->aggregates.find(device); it != s_->aggregates.end()) return it->second.rate;
  return 0;
}

uint32_t PulseAudio::transport_type(ObjectId device) {
  std::lock_guard l(s_->tm);
  if (auto* d = s_->table.device(device)) return d->transport;
  if (s_->aggregates.contains(device)) return transport::aggregate;
  return 0;
}

uint32_t PulseAudio::data_source(ObjectId device, Scope scope) {
  std::lock_guard l(s_->tm);
  auto* d = s_->table.device(device);
  if (!d || !d->sink || scope != Scope::output) return 0;
  return d->data_source;
}

std::optional<ObjectId> PulseAudio::default_input() {
  std::lock_guard l(s_->tm);
  // The default is held as a name and looked up on each call, so a name that matches no source in
  // the table reads as no default input, and has_capture_device then says false.
  if (auto* d = s_->table.source_named(s_->table.default_source)) return d->id;
  return std::nullopt;
}

std::optional<ObjectId> PulseAudio::default_output() {
  std::lock_guard l(s_->tm);
  if (auto* d = s_->table.sink_named(s_->table.default_sink)) return d->id;
  return std::nullopt;
}

std::optional<ObjectId> PulseAudio::default_system_output() { return default_output(); }

// --- processes ---------------------------------------------------------------------------

namespace {

// The map is keyed by pid, so the way back from an object is a linear search. The caller must hold
// tm.
std::optional<int32_t> pid_of_object(const Table& t, ObjectId process) {
  for (auto& [pid, id] : t.processes)
    if (id == process) return pid;
  return std::nullopt;
}

}  // namespace

std::vector<ObjectId> PulseAudio::process_objects() {
  std::lock_guard l(s_->tm);
  std::vector<ObjectId> out;
  for (auto& [pid, id] : s_->table.processes) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

int32_t PulseAudio::process_pid(ObjectId process) {
  std::lock_guard l(s_->tm);
  return pid_of_object(s_->table, process).value_or(-1);
}

std::string PulseAudio::process_bundle_id(ObjectId process) {
  std::lock_guard l(s_->tm);
  const Table& t = s_->table;
  auto pid = pid_of_object(t, process);
  if (!pid) return {};
  // Clients are tried before streams and the first match wins. A client of this pid that maps to
  // no bundle id doesn't end the search, since another client or a stream may carry better names.
  for (auto& [i, c] : t.clients)
    if (c.pid == *pid)
      if (auto b = bundle_id_for({c.app_id, c.binary, c.name})) return std::string(*b);
  for (auto* m : {&t.sink_inputs, &t.source_outputs})
    for (auto& [i, st] : *m)
      if (t.pid_of(st) == *pid)
        if (auto b = bundle_id_for({st.app_id, st.binary, st.name})) return std::string(*b);
  return {};
}

bool PulseAudio::process_running_input(ObjectId process) {
  std::lock_guard l(s_->tm);
  const Table& t = s_->table;
  auto pid = pid_of_object(t, process);
  if (!pid) return false;
  // Paused (corked) streams don't count, nor do those whose device is missing from the sources,
  // which is how recording from a monitor is kept from looking like microphone use.
  for (auto& [i, st] : t.source_outputs)
    if (!st.corked && t.pid_of(st) == *pid && t.sources.contains(st.device)) return true;
  return false;
}

bool PulseAudio::process_running_output(ObjectId process) {
  std::lock_guard l(s_->tm);
  const Table& t = s_->table;
  auto pid = pid_of_object(t, process);
  if (!pid) return false;
  for (auto& [i, st] : t.sink_inputs)
    if (!st.corked && t.pid_of(st) == *pid) return true;
  return false;
}

// Unlike process_running_input, this counts corked streams too. An unknown process gives nullopt,
// while a known one that records nothing gives an empty list.
std::optional<std::vector<ObjectId>> PulseAudio::process_input_devices(ObjectId process) {
  std::lock_guard l(s_->tm);
  const Table& t = s_->table;
  auto pid = pid_of_object(t, process);
  if (!pid) return std::nullopt;
  std::vector<ObjectId> out;
  for (auto& [i, st] : t.source_outputs) {
    if (t.pid_of(st) != *pid) continue;
    auto src = t.sources.find(st.device);
    if (src == t.sources.end()) continue;  // a monitor
    // Two streams on the same source list it once.
    if (std::find(out.begin(), out.end(), src->second.id) == out.end()) out.push_back(src->second.id);
  }
  return out;
}

std::optional<ObjectId> PulseAudio::process_object_for_pid(int32_t pid) {
  std::lock_guard l(s_->tm);
  auto it = s_->table.processes.find(pid);
  if (it == s_->table.processes.end()) return std::nullopt;
  return it->second;
}

// --- listeners ---------------------------------------------------------------------------

ListenerId PulseAudio::add_system_listener(ListenerBlock block) {
  if (!block) return 0;
  // Listeners under this key are the ones told when an aggregate device is created or destroyed.
  return s_->disp.add(system_key, std::move(block));
}

ListenerId PulseAudio::add_device_listener(ObjectId device, ListenerBlock block) {
  if (device == 0 || !block) return 0;
  return s_->disp.add(device, std::move(block));
}

void PulseAudio::remove_listener(ListenerId id) { s_->disp.remove(id); }

// --- microphone permission ---------------------------------------------------------------

// A Linux desktop has no microphone permission of its own: a sandbox that denies the sound
// server leaves no server to talk to.
MicAuthorization PulseAudio::mic_authorization() { return MicAuthorization::authorized; }

void PulseAudio::request_mic_access(std::function<void(bool granted)> done) {
  // The answer comes before this call returns, on the caller's own thread.
  if (done) done(true);
}

bool PulseAudio::has_capture_device() { return default_input().has_value(); }

// --- process information -----------------------------------------------------------------

Timebase PulseAudio::host_timebase() { return {1, 1}; }

int32_t PulseAudio::self_pid() { return int32_t(getpid()); }

std::optional<std::string> PulseAudio::executable_path(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  // readlink writes no terminator, so its count is what sets the length.
  buf.resize(size_t(n));
  return buf;
}

// The process itself counts as its own descendant, so self_pid() gives itself back; 0 means some
// other application is responsible.
int32_t PulseAudio::responsible_pid(int32_t pid) {
  const int32_t self = self_pid();
  return descends_from(pid, self) ? self : 0;
}

std::optional<std::string> PulseAudio::bundle_id_at(std::string_view) { return std::nullopt; }

namespace {

// The parent of a process from /proc/PID/stat ("pid (comm) state ppid ..."); the command
// may hold spaces and parentheses, so the fields start after the last ')'.
int32_t parent_of(int32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // For "812 (my (old) app) S 640 ..." the text after the last ')' is " S 640 ...", which reads as
  // state S and parent 640.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  int32_t ppid = 0;
  if (!(rest >> state >> ppid)) return 0;
  return ppid;
}

}  // namespace

bool descends_from(int32_t pid, int32_t ancestor) {
  if (pid <= 0 || ancestor <= 0) return false;
  // The walk stops at pid 1 or at the 0 that parent_of gives for a process it can't read. The
  // limit of 64 steps ends it even if pids are reused between reads and the chain loops.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  // Needed for an ancestor of 1: from 500 with parent 1 the loop ends before comparing 1. A 0
  // never matches, as the ancestor is positive.
  return pid == ancestor;
}

}  // namespace platform::audio::pulse
