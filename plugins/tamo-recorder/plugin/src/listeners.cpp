// The native interface's listener registry and the error-word reader.
#include "tamo_recorder/native.hpp"

namespace tamo_recorder::native {

Listeners LISTENERS;

void register_listener(std::function<void(const base::json& event)> listener) {
  auto shared = std::make_shared<const std::function<void(const base::json&)>>(std::move(listener));
  std::lock_guard lock(LISTENERS.mu);
  LISTENERS.list.push_back(std::move(shared));
}

void notify(const base::json& event) {
  std::lock_guard lock(LISTENERS.mu);
  for (const auto& listener : LISTENERS.list) {
    if (!listener || !*listener) continue;
    try {
      (*listener)(event);
    } catch (...) {
      // A listener's failure does not keep the event from the others.
    }
  }
}

Word word(base::json value) {
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return "unavailable";
}

}  // namespace tamo_recorder::native
