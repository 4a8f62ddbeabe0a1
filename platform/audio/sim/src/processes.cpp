// The simulated processes and what the audio system answers about them and about
// process information.
#include "audio/sim.hpp"

#include <mutex>

#include "state.hpp"

namespace platform::audio::sim {

// --- processes ---------------------------------------------------------------------------

ObjectId SimAudio::add_process(Process p) {
  // add_object takes the state lock itself and calls the listeners after releasing it, so the lock
  // must not be held here.
  return add_object(*s_, &State::processes, std::move(p), Property::process_list);
}

bool SimAudio::update_process(ObjectId id, const std::function<void(Process&)>& edit) {
  std::lock_guard l(s_->m);
  Process* p = s_->find_process(id);
  if (!p) return false;
  // The edit runs with the state lock held, and std::mutex is not recursive, so the edit must not
  // call back into this object.
  edit(*p);
  // An edit may overwrite the whole Process; putting the id back keeps later lookups by it
  // working.
  p->id = id;
  return true;
}

void SimAudio::remove_process(ObjectId id) {
  Dispatch dp;
  {
    std::lock_guard l(s_->m);
    if (!s_->find_process(id)) return;
    std::erase_if(s_->processes, [&](const Process& p) { return p.id == id; });
    // The listeners are gathered under the lock but called by run() after its release, because
    // run() takes the same lock to record how each call went. An unknown id has returned by now,
    // so it notifies nobody.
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
  // No path erases the entry, after which executable_path() answers nullopt for that pid.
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
  // A missing id is stored as an entry rather than erased; bundle_id_at() answers nullopt for it,
  // as it does for a path with no entry.
  s_->bundles[std::move(bundle_path)] = std::move(bundle_id);
}

Calls SimAudio::calls() const {
  std::lock_guard l(s_->m);
  return s_->calls;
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
  // nullopt has two sources: an unknown process, and a known one whose own list is unset.
  return p ? p->input_devices : std::nullopt;
}

std::optional<ObjectId> SimAudio::process_object_for_pid(int32_t pid) {
  std::lock_guard l(s_->m);
  // If two processes share a pid, the one earlier in the list is answered.
  for (auto& p : s_->processes)
    if (p.pid == pid && p.id != 0) return p.id;
  return std::nullopt;
}

// --- AudioSystem: process information ----------------------------------------------------

int32_t SimAudio::self_pid() {
  std::lock_guard l(s_->m);
  return s_->self_pid;
}

std::optional<std::string> SimAudio::executable_path(int32_t pid) {
  std::lock_guard l(s_->m);
  // Counted before the lookup, so a pid without a path counts too.
  ++s_->calls.executable_path;
  auto it = s_->paths.find(pid);
  if (it == s_->paths.end()) return std::nullopt;
  return it->second;
}

int32_t SimAudio::responsible_pid(int32_t pid) {
  std::lock_guard l(s_->m);
  ++s_->calls.responsible_pid;
  auto it = s_->responsible.find(pid);
  // A pid with no recorded entry answers 0.
  return it == s_->responsible.end() ? 0 : it->second;
}

std::optional<std::string> SimAudio::bundle_id_at(std::string_view bundle_path) {
  std::lock_guard l(s_->m);
  ++s_->calls.bundle_id_at;
  // The map orders its keys with std::less<>, so the string_view is looked up without building a
  // std::string.
  auto it = s_->bundles.find(bundle_path);
  if (it == s_->bundles.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::audio::sim
