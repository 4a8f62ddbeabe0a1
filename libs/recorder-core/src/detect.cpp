#include "recorder_core/detect.hpp"

#include <algorithm>

#include "recorder_core/source.hpp"

namespace recorder_core::detect {

namespace {

uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Each row's identifier expanded by its aliases, built once.
const std::array<std::vector<std::string>, KNOWN_APPS.size()>& expanded_rows() {
  static const auto rows = [] {
    std::array<std::vector<std::string>, KNOWN_APPS.size()> out;
    for (std::size_t i = 0; i < KNOWN_APPS.size(); ++i) {
      const std::string id(KNOWN_APPS[i].bundle_id);
      out[i] = source::with_aliases(std::span<const std::string>(&id, 1));
    }
    return out;
  }();
  return rows;
}

Seen* find_record(std::vector<Seen>& seen, const KnownApp* app) {
  for (auto& s : seen)
    if (s.app == app) return &s;
  return nullptr;
}

}  // namespace

const KnownApp* known_app(std::string_view bundle_id) {
  const auto& rows = expanded_rows();
  for (std::size_t i = 0; i < KNOWN_APPS.size(); ++i)
    if (source::bundle_matches(bundle_id, rows[i])) return &KNOWN_APPS[i];
  return nullptr;
}

std::vector<DetectEvent> Detector::tick(std::span<const std::string> bundle_ids, uint64_t now) {
  std::vector<DetectEvent> events;

  // Present rows, each once, in order of first occurrence.
  std::vector<const KnownApp*> present;
  for (const auto& id : bundle_ids) {
    const KnownApp* app = known_app(id);
    if (app && std::find(present.begin(), present.end(), app) == present.end())
      present.push_back(app);
  }
  auto is_present = [&](const KnownApp* app) {
    return std::find(present.begin(), present.end(), app) != present.end();
  };

  // Forget what has been absent for END_AFTER_MS or more.
  std::erase_if(seen, [&](const Seen& s) {
    return !is_present(s.app) && age(now, s.last_ms) >= END_AFTER_MS;
  });

  // Refresh.
  for (const KnownApp* app : present) {
    if (Seen* s = find_record(seen, app))
      s->last_ms = now;
    else
      seen.push_back(Seen{app, now, now});
  }

  if (active) {
    if (Seen* s = find_record(seen, active->app)) {
      active = *s;
      return events;
    }
    events.push_back(Ended{now, std::string(active->app->bundle_id)});
    active.reset();
  }

  // Start: a row refreshed in this call that has been seen long enough; the earliest
  // table row wins, not the one seen first.
  for (const auto& row : KNOWN_APPS) {
    Seen* s = find_record(seen, &row);
    if (s && is_present(&row) && age(now, s->first_ms) >= START_AFTER_MS) {
      active = *s;
      events.push_back(Started{row.browser, s->first_ms, std::string(row.name),
                               std::string(row.bundle_id)});
      break;
    }
  }
  return events;
}

std::vector<DetectEvent> Detector::reset(uint64_t now) {
  std::vector<DetectEvent> events;
  seen.clear();
  if (active) {
    events.push_back(Ended{now, std::string(active->app->bundle_id)});
    active.reset();
  }
  return events;
}

}  // namespace recorder_core::detect
