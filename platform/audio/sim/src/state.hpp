// The simulated audio system's state, shared by its parts: sim.cpp (the microphone
// engine, permission, feeding, settings, inspection and listeners), devices.cpp,
// processes.cpp and taps.cpp (those objects and what the system answers about them).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/sim.hpp"
#include "gate.hpp"

namespace platform::audio::sim {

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

// Carries out what a change set off, with `m` released: stops the disturbed engines
// (unless told not to), calls the listeners, and posts the engines' configuration notice.
void run(State& s, Dispatch& d, bool stop_disturbed = true);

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

}  // namespace platform::audio::sim
