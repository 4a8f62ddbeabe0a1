// The simulated audio platform for tests: device and process tables that the test edits
// (every edit fires the listeners the real system would fire), microphone and system-audio
// samples that the test feeds with their host times, fault switches, and a record of what
// the code under test did with taps, aggregate devices, IO procs and engines.
//
// Deterministic and in-process: listener blocks, tap blocks and IO procs run on the thread
// that made the change or fed the samples, never on a thread of the simulation. A stop,
// pause, removal or destruction waits for blocks in flight on other threads, so nothing is
// delivered after it returns; `violations()` records any breach of the rules the real
// system enforces (and of that guarantee).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"

namespace platform::audio::sim {

// Status codes the simulation answers with.
inline constexpr Status bad_object = Status(fourcc("!obj"));
inline constexpr Status not_running = Status(fourcc("stop"));
inline constexpr Status refused = -1;  // the default status of a fault switch

struct Device {
  ObjectId id = 0;  // 0: the simulation assigns one
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<uint32_t> input_streams = 0;   // absent: unreadable
  std::optional<uint32_t> output_streams = 0;  // absent: unreadable
  uint32_t input_channels = 1;                 // channels of its input format
  bool alive = true;
  double nominal_rate = 48000;  // 0: unreadable
  uint32_t transport = transport::builtin;
  uint32_t output_data_source = 0;
};

// An input device with one input stream.
Device microphone(std::string uid, std::string name, double rate = 48000,
                  uint32_t transport_type = transport::builtin);
// An output-only device.
Device speaker(std::string uid, std::string name, double rate = 48000,
               uint32_t transport_type = transport::builtin, uint32_t data_source = 0);

struct Process {
  ObjectId id = 0;  // 0: the simulation assigns one
  int32_t pid = -1;
  std::string bundle_id;
  bool running_input = false;
  bool running_output = false;
  std::optional<std::vector<ObjectId>> input_devices = std::vector<ObjectId>{};  // absent: unreadable
};

enum class Fault {
  process_tap,       // create_process_tap refused (no permission to capture audio)
  tap_processes,     // set_tap_processes refused
  aggregate_device,  // create_aggregate_device refused
  io_proc,           // create_io_proc refused
  device_start,      // device_start answers the status (the IO proc stays stopped)
  mic_engine,        // make_mic_engine gives null
  mic_start,         // MicEngine::start fails
  mic_format,        // MicEngine::input_format reads {0, 0}
  mic_set_device,    // MicEngine::set_input_device fails
};

// Samples of one IO proc input buffer: interleaved; `null_data` hands a null pointer;
// `byte_size` overrides the byte size (at most 4 × samples.size()).
struct SystemBuffer {
  uint32_t channels = 1;
  std::vector<float> samples;
  bool null_data = false;
  std::optional<uint32_t> byte_size;
};

struct MicEngineState {
  uint64_t serial = 0;                 // creation order, from 1
  std::optional<ObjectId> chosen;      // set by set_input_device
  ObjectId device = 0;                 // the device it records (chosen, else the default at start)
  bool tap_installed = false;
  uint32_t tap_buffer_frames = 0;
  Format tap_format;
  bool prepared = false;
  bool running = false;
  uint32_t starts = 0;
  uint32_t config_observers = 0;
};

struct TapState {
  ObjectId id = 0;
  std::string uuid;
  TapDescription desc;
};

struct AggregateState {
  ObjectId id = 0;
  AggregateDescription desc;
};

struct IoProcState {
  ObjectId device = 0;
  IoProcId id = 0;
  bool running = false;
};

// One call of the tap chain: "create_process_tap", "destroy_process_tap",
// "set_tap_processes", "create_aggregate_device", "destroy_aggregate_device", "create_io_proc",
// "device_start", "device_stop", "destroy_io_proc"; the object it made or named, and
// the status it answered.
struct JournalEntry {
  std::string op;
  uint64_t id = 0;
  Status status = 0;
};

struct Calls {
  uint64_t executable_path = 0;
  uint64_t responsible_pid = 0;
  uint64_t bundle_id_at = 0;
  uint64_t process_objects = 0;
};

struct State;

class SimAudio final : public AudioSystem {
 public:
  SimAudio();
  ~SimAudio() override;
  SimAudio(const SimAudio&) = delete;
  SimAudio& operator=(const SimAudio&) = delete;

  // --- the test's side: devices ---
  ObjectId add_device(Device d);
  // Edits a device; fires the device's listeners for a changed rate, liveness or stream
  // configuration. An engine that records it stops and posts its configuration notice when
  // one of these changed. False for an unknown device.
  bool update_device(ObjectId id, const std::function<void(Device&)>& edit);
  // Unplugs a device: it stops being alive, leaves the list, stops being a default device
  // (the default becomes none until the test sets another), and engines that record it stop.
  void remove_device(ObjectId id);
  void set_default_input(std::optional<ObjectId> id);
  void set_default_output(std::optional<ObjectId> id);
  void set_default_system_output(std::optional<ObjectId> id);
  void restart_service();
  std::optional<Device> device(ObjectId id) const;

  // --- processes ---
  ObjectId add_process(Process p);
  // Edits a process; like the real system this fires no listener.
  bool update_process(ObjectId id, const std::function<void(Process&)>& edit);
  void remove_process(ObjectId id);

  // --- process information ---
  void set_self_pid(int32_t pid);
  void set_executable_path(int32_t pid, std::optional<std::string> path);
  void set_responsible_pid(int32_t pid, int32_t responsible);
  void set_bundle_at(std::string bundle_path, std::optional<std::string> bundle_id);
  Calls calls() const;

  // --- microphone permission ---
  void set_mic_authorization(MicAuthorization a);
  // The user's answer to a request: given, requests are answered at once; absent (the
  // default), they wait for answer_mic_requests().
  void set_mic_answer(std::optional<bool> granted);
  // Answers every waiting request and records the decision.
  void answer_mic_requests(bool granted);
  uint64_t mic_requests() const;
  // Absent (the default): a capture device exists while there is a default input.
  void set_capture_device(std::optional<bool> available);

  // --- feeding samples ---
  // Delivers one buffer (one vector per channel, all of one length) to every running
  // engine with a tap that records the device; returns how many tap blocks ran.
  size_t feed_input(ObjectId device, const std::vector<std::vector<float>>& channels,
                    AudioTimeStamp time = {});
  // The same for the current default input (0 when there is none).
  size_t feed_default_input(const std::vector<std::vector<float>>& channels, AudioTimeStamp time = {});
  // Delivers one input buffer list to every running IO proc, or only to those of one
  // device; returns how many IO procs ran.
  size_t feed_system(const std::vector<SystemBuffer>& buffers, AudioTimeStamp time = {},
                     std::optional<ObjectId> device = std::nullopt);
  // Posts the configuration notice to every engine (stopping them first when asked).
  void post_config_change(bool stop_engines = false);

  // --- tap settings ---
  void set_timebase(Timebase tb);
  // The format every new tap reads (default 48000 Hz stereo); absent: unreadable.
  void set_tap_format(std::optional<Format> f);
  // The nominal rate of new aggregate devices; absent (the default): the clock device's
  // rate, else the tap format's rate, else 0.
  void set_aggregate_rate(std::optional<double> hz);

  // --- faults ---
  // The next `count` calls fail with `status`.
  void fail_next(Fault f, int count = 1, Status status = refused);
  // Every call fails until clear_faults().
  void fail_always(Fault f, Status status = refused);
  void clear_faults();

  // --- what happened ---
  std::vector<MicEngineState> mic_engines() const;  // live engines, in creation order
  std::vector<TapState> taps() const;               // live process taps
  std::vector<AggregateState> aggregates() const;   // live aggregate devices
  std::vector<IoProcState> io_procs() const;        // registered IO procs
  std::vector<TapDescription> tap_attempts() const;              // every create_process_tap
  std::vector<AggregateDescription> aggregate_attempts() const;  // every create_aggregate_device
  std::vector<JournalEntry> journal() const;
  size_t listener_count() const;  // system and device listeners registered
  size_t device_listener_count(ObjectId device) const;
  // Breaches: destroying what is still in use or already gone, a block that threw, a block
  // that ran after a stop returned. Empty when all was well.
  std::vector<std::string> violations() const;
  void clear_violations();

  // --- AudioSystem ---
  std::vector<ObjectId> devices() override;
  std::optional<std::string> device_uid(ObjectId device) override;
  std::optional<std::string> device_name(ObjectId device) override;
  std::optional<uint32_t> stream_count(ObjectId device, Scope scope) override;
  bool device_alive(ObjectId device) override;
  double nominal_rate(ObjectId device) override;
  uint32_t transport_type(ObjectId device) override;
  uint32_t data_source(ObjectId device, Scope scope) override;
  std::optional<ObjectId> default_input() override;
  std::optional<ObjectId> default_output() override;
  std::optional<ObjectId> default_system_output() override;
  std::vector<ObjectId> process_objects() override;
  int32_t process_pid(ObjectId process) override;
  std::string process_bundle_id(ObjectId process) override;
  bool process_running_input(ObjectId process) override;
  bool process_running_output(ObjectId process) override;
  std::optional<std::vector<ObjectId>> process_input_devices(ObjectId process) override;
  std::optional<ObjectId> process_object_for_pid(int32_t pid) override;
  ListenerId add_system_listener(ListenerBlock block) override;
  ListenerId add_device_listener(ObjectId device, ListenerBlock block) override;
  void remove_listener(ListenerId id) override;
  MicAuthorization mic_authorization() override;
  void request_mic_access(std::function<void(bool granted)> done) override;
  bool has_capture_device() override;
  std::unique_ptr<MicEngine> make_mic_engine() override;
  std::expected<ProcessTap, Status> create_process_tap(const TapDescription& desc) override;
  Status destroy_process_tap(ObjectId tap) override;
  Status set_tap_processes(ObjectId tap, const std::vector<ObjectId>& processes) override;
  std::optional<Format> tap_format(ObjectId tap) override;
  std::expected<ObjectId, Status> create_aggregate_device(const AggregateDescription& desc) override;
  Status destroy_aggregate_device(ObjectId device) override;
  std::expected<IoProcId, Status> create_io_proc(ObjectId device, IoBlock block) override;
  Status device_start(ObjectId device, IoProcId proc) override;
  Status device_stop(ObjectId device, IoProcId proc) override;
  Status destroy_io_proc(ObjectId device, IoProcId proc) override;
  Timebase host_timebase() override;
  int32_t self_pid() override;
  std::optional<std::string> executable_path(int32_t pid) override;
  int32_t responsible_pid(int32_t pid) override;
  std::optional<std::string> bundle_id_at(std::string_view bundle_path) override;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace platform::audio::sim
