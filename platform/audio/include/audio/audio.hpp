// The audio platform: the machine's audio devices and the processes that use audio, the
// default devices, property listeners, the microphone engine with its input tap, the
// system-audio tap (a process tap inside a private aggregate device, read through an IO
// proc), the microphone permission and process information.
//
// The shape is the system audio object model's: every device and every audio process is
// an object with a 32-bit id and properties that are read one at a time. A property that
// cannot be read is never an error: it reads as absent, 0, -1, an empty text or false, as
// each function states. Object id 0 means "no object".
//
// A PulseAudio backend maps this onto sinks (devices with output streams) and sources
// other than monitors (devices with input streams), clients with their playback and record
// streams (processes), a capture of one application's sink inputs (a per-application tap)
// and the default sink's monitor (the whole-system tap); monitors are never listed as input
// devices. The aggregate device is the record stream that the tap is read through; its IO
// proc is that stream's read callback. Host times are CLOCK_MONOTONIC nanoseconds there,
// with the timebase 1/1.
//
// Threads: every function may be called from any thread. Listener blocks, tap blocks and
// IO procs run on threads of the backend; they must not block, and a remove/stop call
// made from inside such a block does not wait for the block itself.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio {

using ObjectId = uint32_t;  // 0: no object
using Status = int32_t;     // a backend status code; 0 is success

// A four-character code as the audio object model writes them ('bltn', 'usb ').
constexpr uint32_t fourcc(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
         (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

// Transport types of a device (`transport_type`).
namespace transport {
inline constexpr uint32_t builtin = fourcc("bltn");
inline constexpr uint32_t bluetooth = fourcc("blue");
inline constexpr uint32_t bluetooth_le = fourcc("blea");
inline constexpr uint32_t airplay = fourcc("airp");
inline constexpr uint32_t displayport = fourcc("dprt");
inline constexpr uint32_t hdmi = fourcc("hdmi");
inline constexpr uint32_t usb = fourcc("usb ");
inline constexpr uint32_t thunderbolt = fourcc("thun");
inline constexpr uint32_t firewire = fourcc("1394");
inline constexpr uint32_t avb = fourcc("eavb");
inline constexpr uint32_t pci = fourcc("pci ");
inline constexpr uint32_t virtual_device = fourcc("virt");
inline constexpr uint32_t aggregate = fourcc("grup");
inline constexpr uint32_t auto_aggregate = fourcc("fgrp");
}  // namespace transport

// Data sources of a built-in output (`data_source` in the output scope).
namespace data_source {
inline constexpr uint32_t internal_speaker = fourcc("ispk");
inline constexpr uint32_t headphones = fourcc("hdpn");
}  // namespace data_source

enum class Scope { global, input, output };

// What changed, as a listener learns it.
enum class Property {
  // on the system object
  default_input,
  default_output,
  default_system_output,
  devices,
  process_list,
  service_restarted,
  // on a device
  nominal_rate,
  alive,
  stream_configuration,
};

// An id for a registered listener or observer; 0 means it could not be registered.
using ListenerId = uint64_t;
using ListenerBlock = std::function<void(Property)>;

struct Format {
  double sample_rate = 0;
  uint32_t channels = 0;
};

// A buffer's time on the host clock, in host ticks; `host_timebase()` converts ticks to
// nanoseconds (ns = ticks × numer ÷ denom).
struct AudioTimeStamp {
  uint64_t host_time = 0;
  bool host_time_valid = false;
};

struct Timebase {
  uint32_t numer = 1;
  uint32_t denom = 1;
};

// A time stamp's host time in nanoseconds: ticks × numer ÷ denom with a 128-bit
// intermediate product, each part of the timebase taken as at least 1. Absent when the host
// time is not valid or is 0; a result beyond 64 bits saturates.
std::optional<uint64_t> host_time_ns(const AudioTimeStamp& t, Timebase tb);

// One buffer of the microphone tap: `frame_length` frames of `channel_count`
// non-interleaved 32-bit float channels. `channels` is empty when the buffer has no float
// channel data; otherwise it holds `channel_count` pointers of `frame_length` samples.
struct PcmBuffer {
  uint32_t frame_length = 0;
  uint32_t channel_count = 0;
  std::span<const float* const> channels;
};
using TapBlock = std::function<void(const PcmBuffer&, const AudioTimeStamp&)>;

// One buffer of an IO proc's input list: interleaved 32-bit float samples of
// `channels` channels; `data` may be null, and `byte_size` need not be a multiple of
// 4 × channels.
struct IoBuffer {
  uint32_t channels = 0;
  const void* data = nullptr;
  uint32_t byte_size = 0;
};
using IoBlock = std::function<void(std::span<const IoBuffer> input, const AudioTimeStamp& input_time)>;

// Microphone authorization, with the values the system reports.
enum class MicAuthorization {
  not_determined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
  unavailable = 4,  // the capture-device service is not available at all
};

// A process tap: the sound of the listed processes mixed down to stereo, or (global) the
// sound of every process except the listed ones.
struct TapDescription {
  std::vector<ObjectId> processes;  // process objects tapped, or excluded when global
  bool global = false;
  bool private_tap = true;
  std::string name;
};

struct ProcessTap {
  ObjectId id = 0;
  std::string uuid;  // the tap's UUID text, named in an aggregate description
};

// A private aggregate device that holds a tap and optionally a clock device.
struct AggregateTap {
  std::string uid;  // the tap's UUID text
  bool drift_compensation = true;
};
struct AggregateDescription {
  std::string name;
  std::string uid;
  bool private_device = true;
  bool stacked = false;
  bool tap_auto_start = false;
  std::vector<AggregateTap> taps;
  std::optional<std::string> master;    // UID of the clock device
  std::vector<std::string> subdevices;  // UIDs of the sub-devices
};

using IoProcId = uint64_t;

// The audio engine that records the microphone: an input node on a chosen or the default
// input device, with at most one tap on its bus 0. Destroying it stops it and removes its
// tap; after the destructor returns no tap block runs.
class MicEngine {
 public:
  virtual ~MicEngine() = default;

  // Points the input node at a device; false when the device cannot be set.
  virtual bool set_input_device(ObjectId device) = 0;
  // The input node's output format on bus 0; {0, 0} when there is no usable input.
  virtual Format input_format() = 0;

  // Installs the tap on bus 0 (replacing an installed one). Buffers arrive only while
  // the engine runs.
  virtual void install_tap(uint32_t buffer_frames, Format format, TapBlock block) = 0;
  // Removes the tap; after it returns the tap's block is not running and never runs again.
  virtual void remove_tap() = 0;

  virtual void prepare() = 0;
  // Starts (or restarts after pause or stop); the backend's status on failure.
  virtual std::expected<void, Status> start() = 0;
  // Pause and stop: after they return no tap block runs until the next start.
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual bool is_running() = 0;

  // The configuration-change notice: the engine's device, format or routing changed (the
  // engine may have stopped). The block runs on the thread that noticed the change.
  virtual ListenerId add_config_observer(std::function<void()> block) = 0;
  // After it returns the observer is not running and never runs again.
  virtual void remove_config_observer(ListenerId id) = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // --- devices ---
  // Every device object, in the system's order; empty when unreadable.
  virtual std::vector<ObjectId> devices() = 0;
  virtual std::optional<std::string> device_uid(ObjectId device) = 0;
  virtual std::optional<std::string> device_name(ObjectId device) = 0;
  // Number of streams in a scope; absent when unreadable.
  virtual std::optional<uint32_t> stream_count(ObjectId device, Scope scope) = 0;
  // Readable and non-zero.
  virtual bool device_alive(ObjectId device) = 0;
  // Hz; 0 when unreadable.
  virtual double nominal_rate(ObjectId device) = 0;
  // 0 when unreadable.
  virtual uint32_t transport_type(ObjectId device) = 0;
  // 0 when unreadable.
  virtual uint32_t data_source(ObjectId device, Scope scope) = 0;

  // The default devices; absent when unreadable or 0. The system output is the device for
  // alerts and sound effects.
  virtual std::optional<ObjectId> default_input() = 0;
  virtual std::optional<ObjectId> default_output() = 0;
  virtual std::optional<ObjectId> default_system_output() = 0;

  // --- processes that use audio ---
  virtual std::vector<ObjectId> process_objects() = 0;
  virtual int32_t process_pid(ObjectId process) = 0;              // -1 when unreadable
  virtual std::string process_bundle_id(ObjectId process) = 0;     // empty when unreadable
  virtual bool process_running_input(ObjectId process) = 0;        // readable and non-zero
  virtual bool process_running_output(ObjectId process) = 0;       // readable and non-zero
  // The devices the process records from; absent when unreadable.
  virtual std::optional<std::vector<ObjectId>> process_input_devices(ObjectId process) = 0;
  // The process object of a pid; absent when the translation fails or gives 0.
  virtual std::optional<ObjectId> process_object_for_pid(int32_t pid) = 0;

  // --- listeners ---
  // On the system object: default input, default output, default system output, the
  // device list, the process list and a restart of the sound service.
  virtual ListenerId add_system_listener(ListenerBlock block) = 0;
  // On one device: its nominal rate, its liveness and its stream configuration.
  virtual ListenerId add_device_listener(ObjectId device, ListenerBlock block) = 0;
  // After it returns the listener is not running and never runs again.
  virtual void remove_listener(ListenerId id) = 0;

  // --- microphone ---
  virtual MicAuthorization mic_authorization() = 0;
  // Asks the user; `done` receives the answer on any thread, or never when the user does
  // not answer.
  virtual void request_mic_access(std::function<void(bool granted)> done) = 0;
  // Whether there is a default audio capture device.
  virtual bool has_capture_device() = 0;
  // A new microphone engine; null when none can be made.
  virtual std::unique_ptr<MicEngine> make_mic_engine() = 0;

  // --- system-audio tap ---
  virtual std::expected<ProcessTap, Status> create_process_tap(const TapDescription& desc) = 0;
  virtual Status destroy_process_tap(ObjectId tap) = 0;
  // Changes which processes a per-application tap hears, while it runs and without a
  // break in what it hands on: a new process's sound joins, an ended one's stops. Refused
  // for a whole-system tap, an empty list or an unknown process.
  virtual Status set_tap_processes(ObjectId tap, const std::vector<ObjectId>& processes) = 0;
  // The tap's stream format; absent when unreadable.
  virtual std::optional<Format> tap_format(ObjectId tap) = 0;
  // The aggregate device appears in `devices()` while it exists.
  virtual std::expected<ObjectId, Status> create_aggregate_device(const AggregateDescription& desc) = 0;
  virtual Status destroy_aggregate_device(ObjectId device) = 0;
  // Registers an IO proc on a device; it runs on the device's IO thread between
  // `device_start` and `device_stop`.
  virtual std::expected<IoProcId, Status> create_io_proc(ObjectId device, IoBlock block) = 0;
  virtual Status device_start(ObjectId device, IoProcId proc) = 0;
  // After it returns the IO proc is not running and does not run until the next start.
  virtual Status device_stop(ObjectId device, IoProcId proc) = 0;
  // Stops the IO proc when it runs and removes it.
  virtual Status destroy_io_proc(ObjectId device, IoProcId proc) = 0;

  // The host clock's tick-to-nanosecond ratio, each part at least 1.
  virtual Timebase host_timebase() = 0;

  // --- process information ---
  virtual int32_t self_pid() = 0;
  // The process's executable; absent for an unknown pid or when unreadable.
  virtual std::optional<std::string> executable_path(int32_t pid) = 0;
  // The process responsible for a pid (the application that launched a helper); 0 or
  // less when there is none or it cannot be read.
  virtual int32_t responsible_pid(int32_t pid) = 0;
  // The bundle identifier of the application bundle at a path ("/Applications/X.app");
  // absent when the path is no bundle or the bundle has no identifier.
  virtual std::optional<std::string> bundle_id_at(std::string_view bundle_path) = 0;
};

}  // namespace platform::audio
