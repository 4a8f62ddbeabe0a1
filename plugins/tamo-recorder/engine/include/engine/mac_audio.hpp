// Questions about the machine's audio world: audio processes and their owners, the
// processes of an "apps" source, whether another application plays, which applications
// use a microphone, the output route, the default output and device rates; and the
// listeners that count device and process changes in EVENTS, on which the watchdog
// waits. Every function reads the installed platform's audio system anew and never fails.
//
// "Own" processes are this application's process and every process it is responsible
// for (the web view's helper processes, for example); none of the questions about
// other applications ever counts them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "base/json.hpp"

namespace mac_audio {

using platform::audio::ObjectId;

// Counts every device, process and engine-configuration notice.
inline std::atomic<uint64_t> EVENTS{0};

// Most entries the owner cache holds before it starts afresh.
inline constexpr std::size_t OWNER_CACHE_LIMIT = 512;

struct AudioProcess {
  std::string bundle_id;  // empty when unreadable
  std::string owner;      // bundle id of the application the process belongs to
  ObjectId object_id = 0;
  int32_t pid = -1;
  bool running_input = false;
  bool running_output = false;
  bool own = false;  // this application's process, or one it is responsible for
};

// Listeners on one device (its rate, liveness and stream configuration); they count in
// EVENTS until the listener is dropped.
struct DeviceListener {
  ObjectId device = 0;
  platform::audio::ListenerId id = 0;
  // The audio system the listener is registered with; it is removed there.
  std::shared_ptr<platform::audio::AudioSystem> audio;
  DeviceListener() = default;
  DeviceListener(DeviceListener&& o) noexcept;
  DeviceListener& operator=(DeviceListener&& o) noexcept;
  DeviceListener(const DeviceListener&) = delete;
  DeviceListener& operator=(const DeviceListener&) = delete;
  ~DeviceListener();
};

// An empty listener (id 0) when there is no platform or the system refused it.
DeviceListener listen_device(ObjectId device);

// The system object's listeners, once per installed platform; later calls do nothing.
void install_system_listeners();

std::vector<AudioProcess> audio_processes();
// Process object ids (ascending) of other processes matching the bundle ids (or their
// aliases) by their own bundle id or by their owner's.
std::vector<uint32_t> processes_matching(std::span<const std::string> bundle_ids);
// True when another process plays sound (one of `ids`, when a non-empty list is given).
bool someone_plays(const std::optional<std::vector<uint32_t>>& ids);
// Bundle ids of other applications that capture from a non-virtual microphone: for each
// such process its owner, then its own bundle id, each once, in process order.
std::vector<std::string> mic_users();
// The outermost application bundle around the process's executable, else that of the
// process responsible for it, else the bundle id given. Cached by (pid, path).
std::string owning_app(int32_t pid, std::string_view bundle_id);
// {"echoRisk", "kind", "name", "transport"} of the default output.
base::json output_route();
// The route of an output device by its transport type and output data source (0 when
// unreadable) and its name.
base::json route_for(uint32_t transport_type, uint32_t data_source, const std::optional<std::string>& name);
// The route when there is no default output device.
base::json missing_route();
std::optional<ObjectId> default_output();
// Hz; 0 when unreadable.
double nominal_rate(ObjectId device);

// Entries in the owner cache (for tests).
std::size_t owner_cache_entries();

}  // namespace mac_audio
