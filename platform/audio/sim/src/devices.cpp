// The simulated devices: adding, changing and removing them, the defaults, and what the
// audio system answers about them.
#include "audio/sim.hpp"

#include <mutex>

#include "state.hpp"

namespace platform::audio::sim {

namespace {

// With `m` held: makes `id` (0 standing for none) the default device `slot` and queues the
// system listeners' `changed`; false, queuing nothing, when it was that already.
bool set_default(State& s, std::optional<ObjectId> State::*slot, std::optional<ObjectId> id, Property changed,
                 Dispatch& dp) {
  // Zero is turned into none before the comparison, so setting 0 while no default is set counts as
  // no change and fires nothing.
  if (id == ObjectId{0}) id.reset();
  if (s.*slot == id) return false;
  // The id is stored without a lookup in the device table.
  s.*slot = id;
  dp.system(s, changed);
  return true;
}

}  // namespace

// --- devices -----------------------------------------------------------------------------

ObjectId SimAudio::add_device(Device d) { return add_object(*s_, &State::devices, std::move(d), Property::devices); }

// The edit runs with `m` held, and notices are only collected in `dp` meanwhile. `run` comes after
// the inner block has released the lock, because a listener may well query the devices again and
// those getters lock `m` themselves.
bool SimAudio::update_device(ObjectId id, const std::function<void(Device&)>& edit) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    Device* d = s_->find_device(id);
    if (!d) return false;
    // The edit works in place on the table entry, so a copy is needed to tell afterwards what
    // changed.
    Device before = *d;
    edit(*d);
    // Puts the id back in case the edit overwrote it; lookups, listeners and engines refer to the
    // device by this id.
    d->id = id;
    // Only these fields count as changes. Going from 48000 to 44100 queues the rate notice alone,
    // while a new name or uid queues nothing and the call still returns true. For the stream
    // counts, going from absent to 0 is a change too.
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
    // A device already edited to not alive gets no second notice of it.
    if (d->alive) dp.device(*s_, id, Property::alive);
    // `d` points into the table and must not be used after this erase.
    std::erase_if(s_->devices, [&](const Device& x) { return x.id == id; });
    // Remembered here because `def_in` is already reset when the engines are checked below.
    bool input_default = false;
    // The three defaults are tested independently, since one device can hold several of them.
    // Removing a live device that is both default input and default output queues alive,
    // default_input, default_output and then devices.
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
    // Besides engines on the removed device, this catches running engines that follow the default
    // input. An engine whose chosen device is another one is left alone.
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
    // An engine with a chosen device doesn't depend on the default, so only those without one are
    // disturbed.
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

// Queues the notice alone; the device table and the defaults stay as they are.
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
  // Hands out a copy made under the lock, so later edits don't show in it.
  if (auto* d = s_->find_device(id)) return *d;
  return std::nullopt;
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
  // An unknown device and a known one without a uid give the same empty answer.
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
      // The total needs both counts: 1 input and 2 outputs give 3, but if either is unreadable the
      // answer is absent, not a partial sum.
      if (!d->input_streams || !d->output_streams) return std::nullopt;
      return *d->input_streams + *d->output_streams;
  }
  return std::nullopt;
}

bool SimAudio::device_alive(ObjectId device) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  // A removed device is no longer found and so reads as not alive, in line with the notice its
  // removal queues.
  return d && d->alive;
}

double SimAudio::nominal_rate(ObjectId device) {
  std::lock_guard l(s_->m);
  auto* d = s_->find_device(device);
  // An unknown device answers 0, the same value that marks an unreadable rate.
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
  // The condition covers both tests, so input and global scope answer 0 even for a device with an
  // output data source.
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

}  // namespace platform::audio::sim
