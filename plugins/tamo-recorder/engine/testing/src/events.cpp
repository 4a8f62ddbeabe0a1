/*
 * Collects emitted events in one mutex-guarded list that lives as long as the process. The emitter
 * set by get() appends to it through push, which wakes the waiting calls so they test the list
 * again.
 */
#include "engine/testing/events.hpp"

#include <algorithm>

#include "recorder_core/macos.hpp"

namespace engine_testing {

namespace {

// The object check comes first because value() throws on other JSON kinds.
bool has_type(const base::json& e, std::string_view type) {
  return e.is_object() && e.value("type", "") == type;
}

}  // namespace

Events& Events::get() {
  // Never freed: the sink may still be called from an engine thread at exit.
  static Events* events = [] {
    auto* ev = new Events;
    recorder_core::macos::set_emitter([ev](const base::json& e) { ev->push(e); });
    return ev;
  }();
  return *events;
}

Events::Match Events::type(std::string type) {
  return [type = std::move(type)](const base::json& e) { return has_type(e, type); };
}

void Events::push(const base::json& event) {
  {
    std::lock_guard l(mu_);
    list_.push_back(event);
  }
  cv_.notify_all();
}

void Events::clear() {
  std::lock_guard l(mu_);
  list_.clear();
}

std::vector<base::json> Events::all() {
  std::lock_guard l(mu_);
  return list_;
}

std::vector<base::json> Events::of(std::string_view type) {
  return where([type](const base::json& e) { return has_type(e, type); });
}

// The match runs with mu_ held, so it must not call back into Events; the same holds for wait.
std::vector<base::json> Events::where(const Match& match) {
  std::lock_guard l(mu_);
  std::vector<base::json> out;
  std::copy_if(list_.begin(), list_.end(), std::back_inserter(out), match);
  return out;
}

bool Events::wait(std::string_view type, size_t count, std::chrono::milliseconds bound) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] {
    // Counts the whole list since the last clear, so with two such events already stored a wait
    // for 2 returns at once.
    return size_t(std::count_if(list_.begin(), list_.end(), [&](const base::json& e) { return has_type(e, type); })) >=
           count;
  });
}

bool Events::wait(const Match& match, std::chrono::milliseconds bound) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return std::any_of(list_.begin(), list_.end(), match); });
}

}  // namespace engine_testing
