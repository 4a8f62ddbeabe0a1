// The connection to the server and the tables kept from its change notices.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "audio/bundle_ids.hpp"
#include "audio/pulse_props.hpp"
#include "pulse_state.hpp"

namespace platform::audio::pulse {

uint64_t monotonic_ns() {
  // CLOCK_MONOTONIC does not jump when the wall clock is set, so differences between two readings
  // stay meaningful.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ULL + uint64_t(ts.tv_nsec);
}

// The result is wall-clock time because mainloop time events take an absolute timeval, not a
// delay. The delay is cut to whole microseconds, so 1999 ns becomes 1 µs.
timeval after_ns(uint64_t delay_ns) {
  timeval tv{};
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, pa_usec_t(delay_ns / 1000));
  return tv;
}

// Feeds one timing report to the stream's clock. It leaves early for a clock that is not a
// monitor's, is not set yet or has already settled, and skips a report whose write index is
// corrupt or negative, as no position can be derived from it.
void note_timing(pa_stream* st, StreamClock& clock) {
  if (!clock.monitor || !clock.set || clock.settled()) return;
  const pa_timing_info* t = pa_stream_get_timing_info(st);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(st);
  if (!t || !spec || t->write_index_corrupt || t->write_index < 0) return;
  const size_t frame = pa_frame_size(spec);
  if (frame == 0) return;
  // The server stamps its information with the wall clock; the host clock is monotonic.
  const int64_t stamp_ns = int64_t(t->timestamp.tv_sec) * 1'000'000'000 + int64_t(t->timestamp.tv_usec) * 1000;
  // The stream hands out its latest report again until a new one arrives. The stamp identifies it,
  // so that one measurement is not counted twice.
  if (stamp_ns == clock.timing_seen_ns) return;
  clock.timing_seen_ns = stamp_ns;
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t real_ns = int64_t(real.tv_sec) * 1'000'000'000 + int64_t(real.tv_nsec);
  // The report's age by the wall clock is taken off the monotonic time. With a report stamped 3 ms
  // ago, `real_ns - stamp_ns` is 3,000,000 and `info_ns` lies 3 ms before now on the host clock.
  const int64_t info_ns = int64_t(monotonic_ns()) - (real_ns - stamp_ns);
  // The write index counts bytes: at 8 bytes per frame (stereo float32), an index of 384,000 is
  // frame 48,000. The two latencies go from microseconds to nanoseconds.
  clock.timing(info_ns, uint64_t(t->write_index) / frame, int64_t(t->sink_usec) * 1000, int64_t(t->source_usec) * 1000);
}

// --- tables ------------------------------------------------------------------------------

const DeviceRow* Table::device(ObjectId id) const {
  // Ids of sinks and sources come from one counter, so at most one row matches. The pointer leads
  // into the map: it is good until that row is erased, and its contents change when the row is
  // replaced, so use it under the table lock.
  for (auto* m : {&sinks, &sources})
    for (auto& [idx, d] : *m)
      if (d.id == id) return &d;
  return nullptr;
}

const DeviceRow* Table::sink_named(const std::string& name) const {
  for (auto& [idx, d] : sinks)
    if (d.name == name) return &d;
  return nullptr;
}

const DeviceRow* Table::source_named(const std::string& name) const {
  for (auto& [idx, d] : sources)
    if (d.name == name) return &d;
  return nullptr;
}

// The client's process id wins over the one in the stream's own properties. The fallback serves a
// stream whose client is not in the table or names no process, and may itself be -1.
int32_t Table::pid_of(const StreamRow& s) const {
  if (auto it = clients.find(s.client); it != clients.end() && it->second.pid > 0) return it->second.pid;
  return s.pid;
}

// The ids live outside `Table`, so clearing the table on a lost connection keeps them. Callers
// prefix the key with "sink:" or "source:", which keeps two devices of the same name apart. Both
// callers hold `tm`, which also covers `next_id`.
ObjectId State::id_for(const std::string& key) {
  auto [it, fresh] = device_ids.try_emplace(key, 0);
  if (fresh) it->second = next_id++;
  return it->second;
}

// --- the listener thread -----------------------------------------------------------------

void Dispatcher::start() {
  // The thread holds its own reference to the core, so the loop still has valid state if the
  // dispatcher is destroyed while a block runs.
  thread_ = std::thread([c = c_] { loop(*c); });
}

// Notices still queued are dropped, since the loop tests `quit` before it takes the next one. A
// second call finds no joinable thread and returns.
void Dispatcher::stop() {
  {
    std::lock_guard l(c_->m);
    c_->quit = true;
  }
  c_->cv.notify_all();
  if (!thread_.joinable()) return;
  // The last owner may let go from inside a block: the thread then ends by itself, on
  // the core it shares, after this dispatcher has gone.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

ListenerId Dispatcher::add(uint64_t key, ListenerBlock block) {
  std::lock_guard l(c_->m);
  ListenerId id = c_->next++;
  // Entries are shared so that a block can be removed while it runs: the loop's own reference
  // keeps it alive until it returns.
  c_->entries.emplace(id, std::make_shared<Entry>(Entry{key, std::move(block)}));
  return id;
}

// Once this returns to another thread, the block is neither running nor will it start, so what it
// captured may be destroyed. The caller must therefore hold no lock the block needs. On the
// listener thread itself it returns at once, because waiting for the block that is calling would
// deadlock.
void Dispatcher::remove(ListenerId id) {
  std::unique_lock l(c_->m);
  c_->entries.erase(id);
  if (std::this_thread::get_id() == c_->tid) return;
  c_->cv.wait(l, [&] { return c_->running != id; });
}

void Dispatcher::post(uint64_t key, Property p) {
  {
    std::lock_guard l(c_->m);
    // The next free id is stored with the notice as a limit. If it is 7, listeners up to 6 hear
    // the notice, while one added afterwards gets id 7 and does not.
    c_->queue.push_back({key, p, c_->next});
  }
  c_->cv.notify_all();
}

size_t Dispatcher::count(uint64_t key) {
  std::lock_guard l(c_->m);
  size_t n = 0;
  for (auto& [id, e] : c_->entries) n += e->key == key;
  return n;
}

void Dispatcher::loop(Core& c) {
  pthread_setname_np(pthread_self(), "tamo-pulse-ev");
  std::unique_lock l(c.m);
  c.tid = std::this_thread::get_id();
  for (;;) {
    c.cv.wait(l, [&] { return c.quit || !c.queue.empty(); });
    if (c.quit) return;
    const auto [key, prop, before] = c.queue.front();
    c.queue.pop_front();
    // Ids are collected first because blocks run unlocked and may add or remove listeners, which
    // would upset an iteration over the map. Each id is looked up again just before its turn.
    std::vector<ListenerId> ids;
    for (auto& [id, e] : c.entries)
      if (e->key == key && id < before) ids.push_back(id);
    for (ListenerId id : ids) {
      auto it = c.entries.find(id);
      if (it == c.entries.end()) continue;  // removed by an earlier block
      auto entry = it->second;
      // Set while the lock is still held, so that `remove` on another thread sees either the entry
      // before it starts or the running id to wait for.
      c.running = id;
      l.unlock();
      guarded("audio listener", [&] { entry->block(prop); });
      // This may drop the last reference to a removed block. It happens before the lock is taken
      // again, so destructors of captured objects may call into the dispatcher, and before
      // `running` is cleared, so `remove` returns after they have finished.
      entry.reset();
      l.lock();
      c.running = 0;
      c.cv.notify_all();
    }
  }
}

// --- waiting -----------------------------------------------------------------------------

bool State::wait_until(const std::function<bool()>& done, pa_stream* stream) {
  // Call with the mainloop lock held and not from the mainloop's own thread: the wait gives up the
  // lock, and callbacks then change what `done` looks at. `done` is tested before the connection,
  // so a result that came just before a loss still counts. A wake-up says nothing about its cause,
  // hence the loop.
  for (;;) {
    if (done()) return true;
    if (!connected()) return false;
    if (stream) {
      const auto st = pa_stream_get_state(stream);
      if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) return false;
    }
    pa_threaded_mainloop_wait(ml.get());
  }
}

// Tears down from the users to the used: streams and timers, then the context, then the mainloop,
// then the listener thread. The mainloop outlives the `Locked` scope because that scope still has
// to unlock it. The dispatcher stops last because mainloop callbacks post to it.
State::~State() {
  if (ml) {
    {
      Locked l(ml.get());
      // Set before anything is released, so that a context ending from here on does not schedule a
      // reconnection.
      closing = true;
      for (auto& [id, p] : procs) {
        p->stream.reset();
        p->feeds.clear();
        if (p->watch) api()->time_free(p->watch);
        p->watch = nullptr;
      }
      procs.clear();
      close_connection(*this);
    }
    ml.reset();
  }
  disp.stop();
}

// --- reading the server's objects ----------------------------------------------------------

namespace {

using Events = std::vector<std::pair<uint64_t, Property>>;

// The view borrows from the property list, which libpulse keeps valid during the callback; copy
// whatever must last longer. A missing key and a null list both give an empty view.
std::string_view prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? std::string_view(v) : std::string_view();
}

// The whole text must be a positive number that fits int32: "123" gives 123, while "123x", "0" and
// an empty value give -1. Callers test for `> 0`.
int32_t pid_prop(const pa_proplist* p) {
  auto v = prop(p, PA_PROP_APPLICATION_PROCESS_ID);
  if (v.empty()) return -1;
  char* end = nullptr;
  std::string text(v);
  long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || n <= 0 || n > INT32_MAX) return -1;
  return int32_t(n);
}

// A template because sinks and sources have different port structures with the same fields.
// Without an active port the names stay empty and the type 0. The result borrows its strings from
// `pl` and `port`, so it must not outlive the callback.
template <class Port>
DeviceProps props_of(const pa_proplist* pl, const Port* port) {
  DeviceProps d;
  d.bus = prop(pl, PA_PROP_DEVICE_BUS);
  d.device_class = prop(pl, PA_PROP_DEVICE_CLASS);
  d.api = prop(pl, PA_PROP_DEVICE_API);
  if (port) {
    d.port_name = port->name ? port->name : "";
    d.port_description = port->description ? port->description : "";
    d.port_type = uint32_t(port->type);
  }
  return d;
}

// Called after the table lock is released. The events are gathered under the lock, so a listener
// that reads the table finds the new state.
void post_all(State& s, const Events& ev) {
  for (auto& [key, p] : ev) s.disp.post(key, p);
}

// Compares a new row with the old one and notes the device events.
void device_changes(const DeviceRow* old, const DeviceRow& now, Events& ev) {
  // A new device is announced under the system key, as nobody can yet listen under an id that has
  // just appeared in the list. Later changes go to the device's own id.
  if (!old) {
    ev.emplace_back(system_key, Property::devices);
    return;
  }
  if (old->rate != now.rate) ev.emplace_back(now.id, Property::nominal_rate);
  if (old->channels != now.channels) ev.emplace_back(now.id, Property::stream_configuration);
}

// The process objects: one per process id of a client (or of a stream whose client names
// none). True when the set changed.
bool refresh_processes(State& s) {
  // The caller must hold `tm`. With clients 100 and 200 and process objects for 100 and 300, 300
  // is erased, 200 gets a fresh id and the result is true. Unlike a device, a process that
  // vanishes and returns gets a new id.
  Table& t = s.table;
  std::set<int32_t> pids;
  for (auto& [i, c] : t.clients)
    if (c.pid > 0) pids.insert(c.pid);
  for (auto* m : {&t.sink_inputs, &t.source_outputs})
    for (auto& [i, st] : *m)
      if (int32_t p = t.pid_of(st); p > 0) pids.insert(p);
  bool changed = false;
  for (auto it = t.processes.begin(); it != t.processes.end();) {
    if (!pids.contains(it->first)) {
      it = t.processes.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (int32_t p : pids)
    if (!t.processes.contains(p)) {
      t.processes.emplace(p, s.next_id++);
      changed = true;
    }
  return changed;
}

void apply_sink(State& s, const pa_sink_info* i) {
  Events ev;
  {
    std::lock_guard l(s.tm);
    DeviceRow r;
    r.sink = true;
    r.index = i->index;
    r.name = i->name ? i->name : "";
    r.description = i->description ? i->description : r.name;
    r.rate = i->sample_spec.rate;
    r.channels = i->sample_spec.channels;
    r.map = i->channel_map;
    r.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
    const auto p = props_of(i->proplist, i->active_port);
    r.transport = transport_for(p);
    r.data_source = output_data_source(p);
    // The row is stored by the server's index but the id follows the name, so a sink that comes
    // back under another index keeps its id.
    r.id = s.id_for("sink:" + r.name);
    // The old row must be compared before `insert_or_assign` overwrites it.
    auto it = s.table.sinks.find(i->index);
    device_changes(it == s.table.sinks.end() ? nullptr : &it->second, r, ev);
    s.table.sinks.insert_or_assign(i->index, std::move(r));
  }
  post_all(s, ev);
}

void apply_source(State& s, const pa_source_info* i) {
  // Monitors are kept apart by index and name, so they raise no device events and `source_named`
  // does not find them.
  if (i->monitor_of_sink != PA_INVALID_INDEX) {
    std::lock_guard l(s.tm);
    s.table.monitors.insert_or_assign(i->index, std::string(i->name ? i->name : ""));
    return;
  }
  Events ev;
  ObjectId id = 0;
  bool format_changed = false;
  {
    std::lock_guard l(s.tm);
    DeviceRow r;
    r.index = i->index;
    r.name = i->name ? i->name : "";
    r.description = i->description ? i->description : r.name;
    r.rate = i->sample_spec.rate;
    r.channels = i->sample_spec.channels;
    r.map = i->channel_map;
    r.transport = transport_for(props_of(i->proplist, i->active_port));
    id = r.id = s.id_for("source:" + r.name);
    auto it = s.table.sources.find(i->index);
    const DeviceRow* old = it == s.table.sources.end() ? nullptr : &it->second;
    // Worked out here because `old` points at the row about to be overwritten. The engines are
    // told further down, after the lock is released.
    format_changed = old && (old->rate != r.rate || old->channels != r.channels);
    device_changes(old, r, ev);
    s.table.sources.insert_or_assign(i->index, std::move(r));
  }
  post_all(s, ev);
  if (format_changed) engines_on_source_change(s, id, false);
}

void apply_server(State& s, const pa_server_info* i) {
  Events ev;
  bool input_changed = false;
  {
    std::lock_guard l(s.tm);
    std::string sink = i->default_sink_name ? i->default_sink_name : "";
    std::string source = i->default_source_name ? i->default_source_name : "";
    // A server notice says nothing about what changed, so the names are compared and an unchanged
    // default stays silent. One sink name serves two properties, hence two events.
    if (sink != s.table.default_sink) {
      s.table.default_sink = std::move(sink);
      ev.emplace_back(system_key, Property::default_output);
      ev.emplace_back(system_key, Property::default_system_output);
    }
    if (source != s.table.default_source) {
      s.table.default_source = std::move(source);
      ev.emplace_back(system_key, Property::default_input);
      input_changed = true;
    }
  }
  post_all(s, ev);
  if (input_changed) engines_on_default_input_change(s);
}

// Stores a client's or a stream's row under the table lock; the process-list listeners
// hear of it when the process list changed with it.
template <class Row>
void store_row(State& s, std::map<uint32_t, Row> Table::*rows, uint32_t index, Row row) {
  // Every stored row recomputes the process set, since a client may name its process id late and a
  // stream may supply one its client lacks.
  bool changed = false;
  {
    std::lock_guard l(s.tm);
    (s.table.*rows).insert_or_assign(index, std::move(row));
    changed = refresh_processes(s);
  }
  if (changed) s.disp.post(system_key, Property::process_list);
}

void apply_client(State& s, const pa_client_info* i) {
  ClientRow r;
  r.pid = pid_prop(i->proplist);
  r.binary = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  r.name = prop(i->proplist, PA_PROP_APPLICATION_NAME);
  // The sandbox id takes precedence over the id the application states for itself.
  r.app_id = prop(i->proplist, "pipewire.access.portal.app_id");
  if (r.app_id.empty()) r.app_id = prop(i->proplist, PA_PROP_APPLICATION_ID);
  store_row(s, &Table::clients, i->index, std::move(r));
}

// The device index is passed in because playback and record streams keep it in differently named
// fields, `sink` and `source`.
template <class Info>
StreamRow stream_row(const Info* i, uint32_t device) {
  StreamRow r;
  r.client = i->client;
  r.device = device;
  r.corked = i->corked != 0;
  r.pid = pid_prop(i->proplist);
  r.binary = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  r.name = prop(i->proplist, PA_PROP_APPLICATION_NAME);
  r.app_id = prop(i->proplist, PA_PROP_APPLICATION_ID);
  return r;
}

void apply_sink_input(State& s, const pa_sink_input_info* i) {
  store_row(s, &Table::sink_inputs, i->index, stream_row(i, i->sink));
  // Called even when the process list is unchanged, because a stream may have been corked,
  // uncorked or moved to another sink. It follows the store so that the taps see the new row.
  taps_on_streams_changed(s);
}

void apply_source_output(State& s, const pa_source_output_info* i) {
  store_row(s, &Table::source_outputs, i->index, stream_row(i, i->source));
}

// Works from the index alone, as a removed object can no longer be queried. An index not in the
// tables raises no event, for instance when the object went before its details arrived.
void remove_object(State& s, unsigned facility, uint32_t idx) {
  Events ev;
  std::optional<ObjectId> gone_source;
  bool streams = false;
  {
    std::lock_guard l(s.tm);
    Table& t = s.table;
    auto drop_device = [&](std::map<uint32_t, DeviceRow>& m) -> std::optional<ObjectId> {
      auto it = m.find(idx);
      if (it == m.end()) return std::nullopt;
      ObjectId id = it->second.id;
      m.erase(it);
      ev.emplace_back(id, Property::alive);
      ev.emplace_back(system_key, Property::devices);
      return id;
    };
    bool procs = false;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SINK: drop_device(t.sinks); break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        // Monitors and real sources share the server's index space and event type. Trying the
        // monitors first means that a vanished monitor raises no device event and stops no engine.
        if (t.monitors.erase(idx) == 0) gone_source = drop_device(t.sources);
        break;
      case PA_SUBSCRIPTION_EVENT_CLIENT: procs = t.clients.erase(idx) > 0; break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        procs = streams = t.sink_inputs.erase(idx) > 0;
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: procs = t.source_outputs.erase(idx) > 0; break;
      default: break;
    }
    // Devices leave `procs` false, so the process set is recomputed just for a removed client or
    // stream.
    if (procs && refresh_processes(s)) ev.emplace_back(system_key, Property::process_list);
  }
  post_all(s, ev);
  if (gone_source) engines_on_source_change(s, *gone_source, true);
  if (streams) taps_on_streams_changed(s);
}

// Everything the server told is gone with it.
void forget_server(State& s) {
  Events ev;
  bool input = false;
  {
    std::lock_guard l(s.tm);
    Table& t = s.table;
    // The events need the ids in the rows, so they are gathered before the table is replaced. With
    // nothing in the table, as after a failed first attempt, no event is posted.
    for (auto* m : {&t.sinks, &t.sources})
      for (auto& [i, d] : *m) ev.emplace_back(d.id, Property::alive);
    if (!t.sinks.empty() || !t.sources.empty()) ev.emplace_back(system_key, Property::devices);
    if (!t.default_sink.empty()) {
      ev.emplace_back(system_key, Property::default_output);
      ev.emplace_back(system_key, Property::default_system_output);
    }
    if (!t.default_source.empty()) {
      ev.emplace_back(system_key, Property::default_input);
      input = true;
    }
    if (!t.processes.empty()) ev.emplace_back(system_key, Property::process_list);
    t = Table{};
  }
  post_all(s, ev);
  engines_on_connection_lost(s);
  (void)input;
}

// --- callbacks ---------------------------------------------------------------------------

void list_done(State& s) {
  // Six replies are expected after connecting: the server's and five lists. The sixth brings
  // `pending` to 0 and completes the picture. The first completion is silent; a later one posts
  // `service_restarted`, by then with full tables.
  if (--s.pending > 0) return;
  const bool again = s.ever_synced;
  s.ever_synced = true;
  s.synced = true;
  // `settled` means that an attempt has ended, with or without a server, while `synced` means that
  // the tables are complete.
  s.settled = true;
  if (again) s.disp.post(system_key, Property::service_restarted);
  taps_on_connection(s);
  s.signal();
}

template <class Info, void (*Apply)(State&, const Info*)>
void on_list(pa_context*, const Info* i, int eol, void* ud) {
  auto& s = *static_cast<State*>(ud);
  guarded("pulse list", [&] {
    // A positive `eol` is the end of the list and a negative one a failure. Both count as a reply,
    // otherwise one refused list would keep the backend from ever completing its picture.
    if (eol) {
      list_done(s);
      return;
    }
    if (i) Apply(s, i);
  });
}

template <class Info, void (*Apply)(State&, const Info*)>
void on_one(pa_context*, const Info* i, int eol, void* ud) {
  auto& s = *static_cast<State*>(ud);
  guarded("pulse info", [&] {
    // Answers to change notices do not touch `pending`, so a notice during the first listing
    // cannot end it early. A negative `eol`, as for an object already gone, is ignored.
    if (!eol && i) Apply(s, i);
  });
}

void on_server(pa_context*, const pa_server_info* i, void* ud) {
  auto& s = *static_cast<State*>(ud);
  guarded("pulse server", [&] {
    if (i) apply_server(s, i);
  });
}

void on_server_list(pa_context* c, const pa_server_info* i, void* ud) {
  on_server(c, i, ud);
  auto& s = *static_cast<State*>(ud);
  // Counted even when the server information is null, for the same reason as a failed list.
  guarded("pulse server", [&] { list_done(s); });
}

void on_subscribe(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* ud) {
  auto& s = *static_cast<State*>(ud);
  guarded("pulse notice", [&] {
    const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      remove_object(s, facility, idx);
      return;
    }
    // New and changed objects take the same path: the details are asked for again and the row
    // replaced as a whole.
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SINK:
        Operation(pa_context_get_sink_info_by_index(c, idx, on_one<pa_sink_info, apply_sink>, &s));
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        Operation(pa_context_get_source_info_by_index(c, idx, on_one<pa_source_info, apply_source>, &s));
        break;
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        Operation(pa_context_get_client_info(c, idx, on_one<pa_client_info, apply_client>, &s));
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        Operation(pa_context_get_sink_input_info(c, idx, on_one<pa_sink_input_info, apply_sink_input>, &s));
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        Operation(
            pa_context_get_source_output_info(c, idx, on_one<pa_source_output_info, apply_source_output>, &s));
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER: Operation(pa_context_get_server_info(c, on_server, &s)); break;
      default: break;
    }
  });
}

void schedule_retry(State& s);

void on_context_state(pa_context* c, void* ud) {
  auto& s = *static_cast<State*>(ud);
  guarded("pulse context", [&] {
    // Wakes `wait_until` at every state change, so that waiters notice a lost connection.
    s.signal();
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        stop_watching(s);
        s.quick_retries = 0;
        // Subscribing comes before the lists. The server handles requests in order, so an object
        // that appears after its list was made still raises a notice; the other way round it could
        // be missed.
        pa_context_set_subscribe_callback(c, on_subscribe, &s);
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                 PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                 PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                 PA_SUBSCRIPTION_MASK_SERVER);
        Operation(pa_context_subscribe(c, mask, nullptr, nullptr));
        // Must equal the number of requests below that end in `list_done`. Too high and the
        // backend would not become synced; too low and it would report tables that are still
        // filling.
        s.pending = 6;
        Operation(pa_context_get_server_info(c, on_server_list, &s));
        Operation(pa_context_get_sink_info_list(c, on_list<pa_sink_info, apply_sink>, &s));
        Operation(pa_context_get_source_info_list(c, on_list<pa_source_info, apply_source>, &s));
        Operation(pa_context_get_client_info_list(c, on_list<pa_client_info, apply_client>, &s));
        Operation(pa_context_get_sink_input_info_list(c, on_list<pa_sink_input_info, apply_sink_input>, &s));
        Operation(
            pa_context_get_source_output_info_list(c, on_list<pa_source_output_info, apply_source_output>, &s));
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        if (s.closing) break;
        s.synced = false;
        s.settled = true;
        forget_server(s);
        schedule_retry(s);
        break;
      default: break;
    }
  });
}

// Attempts 1 s apart after the server's socket appeared.
constexpr int kQuickRetries = 5;

void on_retry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* ud) {
  auto& s = *static_cast<State*>(ud);
  api->time_free(e);
  // Cleared before `connect`, which may fail at once and call `schedule_retry`; that returns
  // without a new timer while `retry` is set.
  s.retry = nullptr;
  guarded("pulse reconnect", [&] {
    if (!s.closing) connect(s);
  });
}

// Without a server: another attempt 1 s after a failed one while the socket has just
// appeared (a starting server may not accept yet), else when the socket appears (the
// watch) or after 30 s (a server that cannot be watched).
void schedule_retry(State& s) {
  // One timer at a time: a failure reported twice leads to a single attempt.
  if (s.retry || s.closing) return;
  uint64_t delay_ns = 30'000'000'000ULL;
  // After the socket appears the count is 5. Unless the watch reports the socket again, five
  // failures are each followed by a 1 s wait, and the sixth by 30 s.
  if (s.quick_retries > 0) {
    --s.quick_retries;
    delay_ns = 1'000'000'000ULL;
  }
  if (watch_for_server(s)) {
    s.quick_retries = kQuickRetries;
    delay_ns = 0;  // it came while the last attempt failed
  }
  timeval tv = after_ns(delay_ns);
  s.retry = s.api()->time_new(s.api(), &tv, on_retry, &s);
}

}  // namespace

void server_appeared(State& s) {
  // A good context is one still connecting or already ready, and replacing it would break a
  // connection under way.
  if (s.closing || (s.ctx && PA_CONTEXT_IS_GOOD(pa_context_get_state(s.ctx.get())))) return;
  // The pending timer would otherwise fire later and replace the context made here.
  if (s.retry) s.api()->time_free(s.retry);
  s.retry = nullptr;
  s.quick_retries = kQuickRetries;
  connect(s);
}

// Run it on the mainloop thread or under its lock. An attempt that fails immediately marks the
// state settled and schedules the next one itself; later failures arrive through
// `on_context_state`.
void connect(State& s) {
  if (s.options.on_connect_attempt) s.options.on_connect_attempt();
  note_attempt(s);
  ProplistPtr pl(pa_proplist_new());
  pa_proplist_sets(pl.get(), PA_PROP_APPLICATION_NAME, s.options.client_name.c_str());
  s.ctx.reset();
  s.ctx.reset(pa_context_new_with_proplist(s.api(), s.options.client_name.c_str(), pl.get()));
  if (!s.ctx) {
    s.settled = true;
    schedule_retry(s);
    return;
  }
  // Set before connecting, so that no state change is missed, even one during
  // `pa_context_connect`.
  pa_context_set_state_callback(s.ctx.get(), on_context_state, &s);
  const char* server = s.options.server.empty() ? nullptr : s.options.server.c_str();
  if (pa_context_connect(s.ctx.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    s.settled = true;
    schedule_retry(s);
  }
}

// Needs the mainloop lock. The timer and the watch go before the context, so nothing is left that
// could call `connect` again.
void close_connection(State& s) {
  s.closing = true;
  if (s.retry) s.api()->time_free(s.retry);
  s.retry = nullptr;
  s.watch.reset();
  s.ctx.reset();
}

}  // namespace platform::audio::pulse
