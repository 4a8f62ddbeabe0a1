// The simulated system-audio capture: process taps, aggregate devices, IO procs and the
// feeding of their blocks.
#include "audio/sim.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "state.hpp"

namespace platform::audio::sim {

namespace {

// Starts or stops an IO proc, as the journal records it ("device_start", "device_stop");
// only a start can meet its fault.
Status switch_io_proc(State& s, ObjectId device, IoProcId proc, bool start) {
  const char* op = start ? "device_start" : "device_stop";
  std::shared_ptr<IoProc> p;
  {
    std::lock_guard l(s.m);
    // The shared pointer keeps the proc alive after the lock is released, even if it is destroyed
    // meanwhile.
    p = s.find_proc(device, proc);
    if (!p) {
      s.journal.push_back({op, proc, bad_object});
      return bad_object;
    }
    if (start) {
      // Taken after the lookup, so starting an unknown proc does not use up a counted failure.
      if (auto f = s.take_fault(Fault::device_start)) {
        s.journal.push_back({op, proc, *f});
        return *f;
      }
    }
    // feed_system() checks this flag and then the gate. On a start, a feed arriving between the
    // two steps finds the gate closed and skips the block. On a stop, new feeds pass the proc by
    // while close() waits for the block in flight.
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

// Must be called with the state lock held, as it advances the shared counter. The counter is
// padded to 12 hex digits, so 26 ends in 00000000001A, and the 36 characters and terminator fit
// the buffer.
std::string fresh_uuid(State& s) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5A5A0000-0000-4000-8000-%012llX",
                static_cast<unsigned long long>(s.next_uuid++));
  return buf;
}

}  // namespace

size_t SimAudio::feed_system(const std::vector<SystemBuffer>& buffers, AudioTimeStamp time,
                             std::optional<ObjectId> device) {
  std::vector<IoBuffer> list;
  for (auto& b : buffers) {
    uint32_t bytes = uint32_t(b.samples.size() * sizeof(float));
    // A stated size can shorten the buffer but not lengthen it past its samples: 512 floats are
    // 2048 bytes, so 1000 gives 1000 and 4096 stays 2048.
    if (b.byte_size) bytes = std::min(bytes, *b.byte_size);
    // With `null_data` the pointer is null but the byte count is kept. Otherwise it points into
    // the caller's samples, which must outlive the call.
    list.push_back(IoBuffer{b.channels, b.null_data ? nullptr : b.samples.data(), bytes});
  }
  std::vector<std::shared_ptr<IoProc>> targets;
  {
    std::lock_guard l(s_->m);
    // Without a device, the running procs of every device are fed. The blocks are called after the
    // lock is released, so they may stop or destroy their own proc.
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

// --- AudioSystem: system-audio tap -------------------------------------------------------

std::expected<ProcessTap, Status> SimAudio::create_process_tap(const TapDescription& desc) {
  std::lock_guard l(s_->m);
  // Noted before any check, so tap_attempts() lists refused descriptions too.
  s_->tap_attempts.push_back(desc);
  auto fail = [&](Status st) -> std::expected<ProcessTap, Status> {
    s_->journal.push_back({"create_process_tap", 0, st});
    return std::unexpected(st);
  };
  if (auto f = s_->take_fault(Fault::process_tap)) return fail(*f);
  // A global tap skips the process checks; any other needs at least one process, all of them
  // known.
  if (!desc.global) {
    if (desc.processes.empty()) return fail(bad_object);
    for (ObjectId p : desc.processes)
      if (!s_->find_process(p)) return fail(bad_object);
  }
  Tap t;
  // The id and uuid are drawn after the last check, so a refused attempt uses up neither.
  t.state.id = s_->assign_id(0);
  t.state.uuid = fresh_uuid(*s_);
  t.state.desc = desc;
  // The tap keeps the format set at this moment; a later set_tap_format() does not change it.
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
  // Each aggregate entry naming this tap adds a violation, but the tap is destroyed all the same.
  // This has to come before the erase, which invalidates `it`.
  for (auto& a : s_->aggregates)
    for (auto& t : a.desc.taps)
      if (t.uid == it->state.uuid)
        s_->violations.push_back("destroyed a process tap that an aggregate device still holds");
  s_->taps.erase(it);
  s_->journal.push_back({"destroy_process_tap", tap, 0});
  return 0;
}

Status SimAudio::set_tap_processes(ObjectId tap, const std::vector<ObjectId>& processes) {
  std::lock_guard l(s_->m);
  auto done = [&](Status st) {
    s_->journal.push_back({"set_tap_processes", tap, st});
    return st;
  };
  auto it = std::find_if(s_->taps.begin(), s_->taps.end(), [&](const Tap& t) { return t.state.id == tap; });
  // These refusals come before the fault is taken, so they leave its count alone; an unknown
  // process is found after it and does not.
  if (it == s_->taps.end() || it->state.desc.global || processes.empty()) return done(bad_object);
  if (auto f = s_->take_fault(Fault::tap_processes)) return done(*f);
  for (ObjectId p : processes)
    if (!s_->find_process(p)) return done(bad_object);
  // Replaced as a whole once every process is known, so a refused call leaves the old list
  // untouched.
  it->state.desc.processes = processes;
  return done(0);
}

std::optional<Format> SimAudio::tap_format(ObjectId tap) {
  std::lock_guard l(s_->m);
  for (auto& t : s_->taps)
    if (t.state.id == tap) return t.format;
  // The same answer as for an existing tap that was created without a format.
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
      // The first tap that has a format decides; later ones are checked for existence only.
      if (!tap_fmt) tap_fmt = it->format;
    }
    const Device* clock = nullptr;
    auto by_uid = [&](const std::string& uid) -> const Device* {
      for (auto& d : s_->devices)
        if (d.uid == uid) return &d;
      return nullptr;
    };
    // The lookup result is assigned inside the condition, so `clock` stays null when no master is
    // named, and a named but unknown master is refused.
    if (desc.master && !(clock = by_uid(*desc.master))) return fail(bad_object);
    for (auto& sub : desc.subdevices)
      if (!by_uid(sub)) return fail(bad_object);

    Device d;
    d.id = id = s_->assign_id(0);
    d.uid = desc.uid;
    d.name = desc.name;
    // One input stream per tap, so an aggregate without taps has none and usable_input() refuses
    // it.
    d.input_streams = uint32_t(desc.taps.size());
    d.output_streams = desc.subdevices.empty() ? 0 : 1;
    d.input_channels = tap_fmt ? tap_fmt->channels : 2;
    d.transport = transport::aggregate;
    // The rate comes from the first source present: the set rate, the master device, the tap
    // format, else 0. With a 48000 tap and a 44100 master the result is 44100; without the master
    // it is 48000.
    if (s_->aggregate_rate)
      d.nominal_rate = *s_->aggregate_rate;
    else if (clock)
      d.nominal_rate = clock->nominal_rate;
    else
      d.nominal_rate = tap_fmt ? tap_fmt->sample_rate : 0;
    // This can move the vector's storage and leave `clock` dangling, so its rate has to be read
    // before.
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
    // Collected before the procs are erased, so their gates can still be closed once the lock is
    // released.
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
  // Waits for the blocks in flight, so the listeners hear of the change after the removed procs
  // have gone quiet.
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
  // A new proc is not running and its gate is closed; its block receives nothing until
  // device_start().
  auto p = std::make_shared<IoProc>();
  p->device = device;
  p->id = s_->next_proc++;
  p->block = std::make_shared<IoBlock>(std::move(block));
  s_->procs.push_back(p);
  s_->journal.push_back({"create_io_proc", p->id, 0});
  return p->id;
}

Status SimAudio::device_start(ObjectId device, IoProcId proc) { return switch_io_proc(*s_, device, proc, true); }

// Stopping a proc that is already stopped succeeds and is journalled again.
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
  // Closed with the lock released, as a block in flight may need it to finish. A feed that already
  // picked this proc holds its own reference, so the block stays alive, and the closed gate skips
  // it.
  p->gate->close();
  return 0;
}

}  // namespace platform::audio::sim
