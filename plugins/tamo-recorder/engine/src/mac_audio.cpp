/*
 * Answers questions about the audio system: which applications play or record, which application a
 * process belongs to, and what kind of output is in use. The public functions fetch the current
 * audio system per call and turn a missing system or an exception into an empty or neutral result.
 * Process queries go through processes_of, which calls resolve to find each owner; resolve keeps
 * its answers in a cache shared by all threads under its own mutex. Change listeners only raise
 * the EVENTS counter, leaving it to others to notice and react.
 */
#include "engine/mac_audio.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/mic.hpp"
#include "engine/platform.hpp"
#include "recorder_core/source.hpp"

namespace mac_audio {

namespace audio = platform::audio;

namespace {

std::shared_ptr<audio::AudioSystem> current_audio() {
  auto p = macos::platform();
  return p ? p->audio : nullptr;
}

// A listener block only counts; it never throws, but stays guarded like every block the
// platform calls.
audio::ListenerBlock counting_block() {
  return [](audio::Property) noexcept {
    try {
      EVENTS.fetch_add(1, std::memory_order_seq_cst);
    } catch (...) {
    }
  };
}

// --- the owner cache ---------------------------------------------------------------------

struct OwnerKey {
  // The path is part of the key because the system reuses process numbers. A new program under an
  // old number has another path and so misses the old entry.
  int32_t pid = 0;
  std::string path;
  friend bool operator==(const OwnerKey&, const OwnerKey&) = default;
};

struct OwnerKeyHash {
  std::size_t operator()(const OwnerKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.path);
    return h ^ (std::hash<int32_t>{}(k.pid) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct Owner {
  std::string owner;
  bool own = false;
};

struct OwnerCache {
  std::mutex mu;
  // Empty until the first insert, which also records the audio system in use.
  std::optional<std::unordered_map<OwnerKey, Owner, OwnerKeyHash>> map;
  // The audio system the entries were read from: another one starts an empty cache.
  std::weak_ptr<audio::AudioSystem> from;
};

OwnerCache& cache() {
  static OwnerCache* c = new OwnerCache();  // lives as long as the process
  return *c;
}

// Compares which control block the two pointers share, not addresses. This works even after the
// old system is gone, when a new one could have been allocated at the same address.
bool same_system(const std::weak_ptr<audio::AudioSystem>& w, const std::shared_ptr<audio::AudioSystem>& s) {
  return !w.owner_before(s) && !s.owner_before(w);
}

std::optional<Owner> cache_lookup(const std::shared_ptr<audio::AudioSystem>& sys, const OwnerKey& key) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  // Entries read from another audio system count as a miss. They are not cleared here; the next
  // insert does that.
  if (!c.map || !same_system(c.from, sys)) return std::nullopt;
  auto it = c.map->find(key);
  if (it == c.map->end()) return std::nullopt;
  return it->second;
}

void cache_insert(const std::shared_ptr<audio::AudioSystem>& sys, OwnerKey key, Owner value) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (!c.map || !same_system(c.from, sys)) {
    c.map.emplace();
    c.from = sys;
  }
  // The size is tested before inserting, so the map can hold one entry more than the limit. The
  // insert after that empties it and leaves one entry. Losing entries costs only new lookups.
  if (c.map->size() > OWNER_CACHE_LIMIT) c.map->clear();
  c.map->insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> path_of(audio::AudioSystem& a, int32_t pid) {
  // Zero and negative numbers name no single process, so the platform is not asked. An empty path
  // counts as no path.
  if (pid <= 0) return std::nullopt;
  auto p = a.executable_path(pid);
  if (!p || p->empty()) return std::nullopt;
  return p;
}

// The path up to and including the first ".app" that is followed by "/".
std::optional<std::string_view> outermost_bundle(std::string_view path) {
  auto pos = path.find(".app/");
  if (pos == std::string_view::npos) return std::nullopt;
  // The 4 keeps ".app" and drops the slash. "/Applications/A.app/Contents/B.app/Contents/MacOS/B"
  // gives "/Applications/A.app", so a helper nested in an application is credited to the outer
  // one.
  return path.substr(0, pos + 4);
}

std::optional<std::string> bundle_around(audio::AudioSystem& a, std::string_view path) {
  auto outer = outermost_bundle(path);
  if (!outer) return std::nullopt;
  auto id = a.bundle_id_at(*outer);
  // A bundle without an identifier counts as no bundle, which lets resolve try the responsible
  // process next.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// The owner of a process and whether it is one of this application's own. The cache's
// lock is never held across a platform call.
Owner resolve(const std::shared_ptr<audio::AudioSystem>& sys, int32_t self, int32_t pid,
              std::string_view bundle_id) {
  audio::AudioSystem& a = *sys;
  auto path = path_of(a, pid);
  if (!path) {
    // Without a path there is nothing to cache; the responsible process still tells
    // whether the process is ours.
    bool own = pid > 0 && (pid == self || a.responsible_pid(pid) == self);
    return Owner{std::string(bundle_id), own};
  }
  OwnerKey key{pid, *path};
  // A hit skips the bundle and responsible-process queries; the path has to be read each time,
  // since it is part of the key.
  if (auto hit = cache_lookup(sys, key)) return *hit;

  std::optional<std::string> owner = bundle_around(a, *path);
  // Needed even when the bundle has already named the owner, because it also decides whether the
  // process is ours.
  const int32_t responsible = a.responsible_pid(pid);
  // A helper that lives outside any bundle gets the owner of the process responsible for it. If
  // that yields nothing either, the bundle id passed in stands as the owner.
  if (!owner && responsible > 0 && responsible != pid) {
    if (auto rpath = path_of(a, responsible)) owner = bundle_around(a, *rpath);
  }
  Owner out{owner ? std::move(*owner) : std::string(bundle_id),
            pid == self || (responsible > 0 && responsible == self)};
  // Two threads may both miss and resolve the same process. The later insert simply overwrites the
  // earlier one.
  cache_insert(sys, std::move(key), out);
  return out;
}

std::vector<AudioProcess> processes_of(const std::shared_ptr<audio::AudioSystem>& sys) {
  std::vector<AudioProcess> out;
  // No audio system gives an empty list, the same as a system without audio processes.
  if (!sys) return out;
  audio::AudioSystem& a = *sys;
  const int32_t self = a.self_pid();
  for (ObjectId obj : a.process_objects()) {
    AudioProcess p;
    p.object_id = obj;
    p.pid = a.process_pid(obj);
    p.bundle_id = a.process_bundle_id(obj);
    Owner o = resolve(sys, self, p.pid, p.bundle_id);
    p.owner = std::move(o.owner);
    p.own = o.own || (self > 0 && p.pid == self);
    p.running_input = a.process_running_input(obj);
    p.running_output = a.process_running_output(obj);
    out.push_back(std::move(p));
  }
  return out;
}

// Whether a process records from a microphone that is not virtual: an unreadable or
// empty device list counts, as does any device that is not known to be virtual.
bool uses_physical_input(audio::AudioSystem& a, ObjectId process) {
  auto devices = a.process_input_devices(process);
  if (!devices || devices->empty()) return true;
  return std::any_of(devices->begin(), devices->end(),
                     [&](ObjectId d) { return a.transport_type(d) != audio::transport::virtual_device; });
}

void add_unique(std::vector<std::string>& out, const std::string& id) {
  // Processes often have no bundle id, and an empty one must not show up as a user. The linear
  // search keeps the order in which ids were first seen.
  if (id.empty()) return;
  if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
}

}  // namespace

// --- listeners -------------------------------------------------------------------------

DeviceListener::DeviceListener(DeviceListener&& o) noexcept
    : device(std::exchange(o.device, 0)), id(std::exchange(o.id, 0)), audio(std::move(o.audio)) {}

DeviceListener& DeviceListener::operator=(DeviceListener&& o) noexcept {
  if (this != &o) {
    // The old registration moves into a local whose destructor removes it on leaving this block,
    // once the new values are in place. Plain assignment would lose the old id and leave its
    // listener registered.
    DeviceListener old(std::move(*this));
    device = std::exchange(o.device, 0);
    id = std::exchange(o.id, 0);
    audio = std::move(o.audio);
  }
  return *this;
}

DeviceListener::~DeviceListener() {
  // An id of 0 means nothing is registered, as in a default or moved-from object. The exception
  // must be caught, since one leaving a destructor ends the process.
  if (id != 0 && audio) {
    try {
      audio->remove_listener(id);
    } catch (...) {
    }
  }
}

// Never throws: without a system, with device 0 or on a refused registration it returns an empty
// listener, whose destructor does nothing.
DeviceListener listen_device(ObjectId device) {
  DeviceListener l;
  try {
    auto sys = current_audio();
    if (!sys || device == 0) return l;
    auto id = sys->add_device_listener(device, counting_block());
    if (id == 0) return l;
    l.device = device;
    l.id = id;
    // The listener shares ownership of the audio system, so the system that issued the id still
    // exists when it is removed, even if another platform has been installed since.
    l.audio = std::move(sys);
  } catch (...) {
  }
  return l;
}

void install_system_listeners() {
  try {
    auto sys = current_audio();
    // The once-only mark is asked for last, so a call made while there is no audio system does not
    // reach it and a later call can still install the listener.
    if (!sys || !macos::once_per_platform("system_listeners")) return;
    // These stay for the life of the installed platform.
    sys->add_system_listener(counting_block());
  } catch (...) {
  }
}

// --- processes ---------------------------------------------------------------------------

std::vector<AudioProcess> audio_processes() {
  try {
    return processes_of(current_audio());
  } catch (...) {
    return {};
  }
}

// Returns audio object ids, not process numbers, sorted and without duplicates. Our own processes
// are left out.
std::vector<uint32_t> processes_matching(std::span<const std::string> bundle_ids) {
  try {
    const auto ids = recorder_core::source::with_aliases(bundle_ids);
    std::vector<uint32_t> out;
    // No ids means no matches here, whereas someone_plays treats an empty list as any process.
    if (ids.empty()) return out;
    for (const auto& p : audio_processes()) {
      if (p.own) continue;
      // Either id may match: a helper often has a bundle id of its own, while its owner names the
      // application the caller chose. Empty ids are skipped before matching.
      bool hit = (!p.bundle_id.empty() && recorder_core::source::bundle_matches(p.bundle_id, ids)) ||
                 (!p.owner.empty() && recorder_core::source::bundle_matches(p.owner, ids));
      if (hit) out.push_back(p.object_id);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  } catch (...) {
    return {};
  }
}

// Without a list, or with an empty one, any process that plays counts. Our own output never does.
bool someone_plays(const std::optional<std::vector<uint32_t>>& ids) {
  try {
    const bool any = !ids || ids->empty();
    for (const auto& p : audio_processes()) {
      if (p.own || !p.running_output) continue;
      if (any || std::find(ids->begin(), ids->end(), p.object_id) != ids->end()) return true;
    }
  } catch (...) {
  }
  return false;
}

// Lists the owner and then the bundle id of each process recording from a physical microphone, so
// a caller can recognise either. If the platform throws midway, the names gathered so far are
// returned.
std::vector<std::string> mic_users() {
  std::vector<std::string> out;
  try {
    auto sys = current_audio();
    if (!sys) return out;
    // Uses the system fetched above and not audio_processes(), so the object ids are later queried
    // on the same system they came from.
    for (const auto& p : processes_of(sys)) {
      if (p.own || !p.running_input) continue;
      if (!uses_physical_input(*sys, p.object_id)) continue;
      add_unique(out, p.owner);
      add_unique(out, p.bundle_id);
    }
  } catch (...) {
  }
  return out;
}

std::string owning_app(int32_t pid, std::string_view bundle_id) {
  try {
    auto sys = current_audio();
    if (!sys) return std::string(bundle_id);
    // Falls back to the given bundle id when no owner can be found.
    return resolve(sys, sys->self_pid(), pid, bundle_id).owner;
  } catch (...) {
    return std::string(bundle_id);
  }
}

std::size_t owner_cache_entries() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  // Entries of a replaced audio system are still counted until the next insert clears them.
  return c.map ? c.map->size() : 0;
}

// --- output route ------------------------------------------------------------------------

base::json route_for(uint32_t transport_type, uint32_t data_source, const std::optional<std::string>& name) {
  namespace t = audio::transport;
  // These defaults describe an unknown output. The echo value has three states: true when the
  // sound is played into the room, false when it stays at the ear, and null when the connection
  // does not tell.
  const char* transport = "other";
  const char* kind = "unknown";
  base::json echo = nullptr;
  switch (transport_type) {
    case t::builtin:
      transport = "builtin";
      // Built-in speaker and headphones share one transport, so only the data source separates
      // them. Any other source keeps kind "unknown" and a null echo risk.
      if (data_source == audio::data_source::internal_speaker) {
        kind = "speaker";
        echo = true;
      } else if (data_source == audio::data_source::headphones) {
        kind = "headphones";
        echo = false;
      }
      break;
    case t::bluetooth:
    case t::bluetooth_le:
      transport = "bluetooth";
      kind = "bluetooth";
      echo = false;
      break;
    case t::airplay:
      transport = "airplay";
      kind = "speaker";
      echo = true;
      break;
    case t::displayport:
      transport = "displayport";
      kind = "speaker";
      echo = true;
      break;
    case t::hdmi:
      transport = "hdmi";
      kind = "speaker";
      echo = true;
      break;
    // A cable does not reveal whether a headset or a loudspeaker is attached, so the echo risk
    // stays null for this and the other external connections.
    case t::usb:
      transport = "usb";
      kind = "external";
      break;
    case t::thunderbolt:
      transport = "thunderbolt";
      kind = "external";
      break;
    case t::firewire:
    case t::avb:
    case t::pci:
      transport = "other";
      kind = "external";
      break;
    case t::virtual_device:
      transport = "virtual";
      kind = "virtual";
      break;
    case t::aggregate:
    case t::auto_aggregate:
      transport = "aggregate";
      kind = "virtual";
      break;
    default:
      break;
  }
  return base::json{{"echoRisk", std::move(echo)},
                    {"kind", kind},
                    {"name", name ? base::json(*name) : base::json(nullptr)},
                    {"transport", transport}};
}

// Has the same four keys as route_for, so a reader of the result needs no special case.
base::json missing_route() {
  return base::json{{"echoRisk", nullptr}, {"kind", "unknown"}, {"name", nullptr}, {"transport", "other"}};
}

base::json output_route() {
  try {
    auto sys = current_audio();
    if (!sys) return missing_route();
    auto dev = sys->default_output();
    // Device 0 is treated as no device, as in default_output below.
    if (!dev || *dev == 0) return missing_route();
    return route_for(sys->transport_type(*dev), sys->data_source(*dev, audio::Scope::output),
                     macos::device_name(*sys, *dev));
  } catch (...) {
    return missing_route();
  }
}

std::optional<ObjectId> default_output() {
  try {
    auto sys = current_audio();
    if (!sys) return std::nullopt;
    auto dev = sys->default_output();
    if (!dev || *dev == 0) return std::nullopt;
    return dev;
  } catch (...) {
    return std::nullopt;
  }
}

double nominal_rate(ObjectId device) {
  try {
    auto sys = current_audio();
    if (!sys || device == 0) return 0;
    double hz = sys->nominal_rate(device);
    // Zero stands for an unknown rate; the comparison also turns negative and NaN readings into 0.
    return hz > 0 ? hz : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace mac_audio
