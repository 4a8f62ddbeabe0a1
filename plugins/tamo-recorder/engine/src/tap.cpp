/*
 * Captures what the machine plays by putting a process tap inside a private aggregate device and
 * sending each callback's audio, mixed to mono, into a Sender. make_tap chooses between tapping
 * chosen applications and tapping everything, and start_tap does the building, undoing its earlier
 * steps when a later one fails. The finished SysTap owns the system objects and gives them back
 * when it is destroyed.
 */
#include "engine/tap.hpp"

#include <cstdio>
#include <cstring>

#include "base/random.hpp"
#include "engine/mac_audio.hpp"
#include "recorder_core/mix.hpp"

namespace macos {

namespace pa = platform::audio;

// Every value other than the two named ones reads as "room", which is also the word for the mode
// rebuild_tap sets when no tap could be made.
std::string_view mode_word(uint8_t mode) {
  switch (mode) {
    case MODE_ALL: return "all";
    case MODE_APPS: return "apps";
    default: return "room";
  }
}

// Undoes start_tap in reverse order, since the callback hangs on the aggregate and the aggregate
// refers to the tap. Without audio nothing was started, so there is nothing to undo.
SysTap::~SysTap() {
  if (!audio) return;
  audio->device_stop(aggregate_id, proc);
  audio->destroy_io_proc(aggregate_id, proc);
  audio->destroy_aggregate_device(aggregate_id);
  audio->destroy_process_tap(tap_id);
}

std::string fresh_uuid() {
  std::string b = base::random_bytes(16);
  // Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xAB becomes 0x4B, and a
  // byte 8 of 0xFF becomes 0xBF.
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3F) | 0x80);
  std::string out;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(static_cast<uint8_t>(b[static_cast<size_t>(i)])));
    out += hex;
  }
  return out;
}

// Splits interleaved 32-bit float buffers into channels before the downmix. With 2 channels and 24
// bytes, n is 6: channel 0 takes samples 0, 2, 4 and channel 1 takes 1, 3, 5. Buffers without data
// are skipped, and a channel count of 0 is read as 1 so that the division and the stride hold.
std::vector<float> io_mono(std::span<const pa::IoBuffer> input) {
  std::vector<std::vector<float>> channels;
  for (const auto& b : input) {
    if (b.data == nullptr) continue;
    const uint32_t c = std::max<uint32_t>(b.channels, 1);
    const size_t n = b.byte_size / 4;
    const auto* samples = static_cast<const float*>(b.data);
    for (uint32_t j = 0; j < c; ++j) {
      std::vector<float> ch;
      ch.reserve(n / c + 1);
      for (size_t i = j; i < n; i += c) ch.push_back(samples[i]);
      channels.push_back(std::move(ch));
    }
  }
  std::vector<std::span<const float>> spans(channels.begin(), channels.end());
  return recorder_core::mix::downmix(spans);
}

namespace {

pa::AggregateDescription aggregate_description(const std::string& tap_uuid,
                                               const std::optional<std::string>& clock_uid) {
  pa::AggregateDescription d;
  d.name = AGGREGATE_NAME;
  d.uid = fresh_uuid();
  d.private_device = true;
  d.stacked = false;
  d.tap_auto_start = clock_uid.has_value();
  d.taps.push_back({tap_uuid, true});
  if (clock_uid) {
    d.master = *clock_uid;
    d.subdevices.push_back(*clock_uid);
  }
  return d;
}

}  // namespace

std::expected<std::unique_ptr<SysTap>, TapFailure> start_tap(const std::shared_ptr<pa::AudioSystem>& audio,
                                                             const Sender& tx,
                                                             const std::vector<uint32_t>& pids) {
  pa::TapDescription desc;
  if (!pids.empty()) {
    desc.processes = pids;
    desc.global = false;
  } else {
    desc.global = true;
    if (auto self = audio->process_object_for_pid(audio->self_pid())) desc.processes.push_back(*self);
  }
  desc.private_tap = true;
  desc.name = "Tamo";

  auto tap = audio->create_process_tap(desc);
  if (!tap) return std::unexpected(TapFailure{TapFailure::Step::tap, tap.error(), 0});

  bool tap_only = true;
  // The first try has the tap as its only member. If that is refused, the default system output
  // joins as clock and subdevice, and tap_only remembers which form succeeded because watch_step
  // treats an output change differently for each.
  auto agg = audio->create_aggregate_device(aggregate_description(tap->uuid, std::nullopt));
  if (!agg) {
    const pa::Status first = agg.error();
    pa::Status second = -1;
    std::optional<std::string> clock_uid;
    if (auto sys = audio->default_system_output()) clock_uid = audio->device_uid(*sys);
    if (clock_uid) {
      agg = audio->create_aggregate_device(aggregate_description(tap->uuid, clock_uid));
      if (!agg) second = agg.error();
    }
    if (!agg) {
      audio->destroy_process_tap(tap->id);
      return std::unexpected(TapFailure{TapFailure::Step::aggregate, first, second});
    }
    tap_only = false;
  }

  // The later source wins: 48000 is the fallback, the tap's format replaces it, and a positive
  // nominal rate of the aggregate replaces both.
  double rate = 48000;
  if (auto f = audio->tap_format(tap->id)) rate = f->sample_rate;
  const double nominal = audio->nominal_rate(*agg);
  if (nominal > 0) rate = nominal;

  pa::Timebase tb = audio->host_timebase();
  Sender sender = tx;
  // The callback outlives this call, so it holds copies of the sender, rate and timebase.
  // Exceptions end here so that none unwinds into the audio system's thread.
  auto proc = audio->create_io_proc(*agg, [sender, rate, tb](std::span<const pa::IoBuffer> input,
                                                             const pa::AudioTimeStamp& time) {
    try {
      send(sender, msg::System{io_mono(input), rate, pa::host_time_ns(time, tb)});
    } catch (...) {
    }
  });
  if (!proc) {
    audio->destroy_aggregate_device(*agg);
    audio->destroy_process_tap(tap->id);
    return std::unexpected(TapFailure{TapFailure::Step::io_proc, proc.error(), 0});
  }
  audio->device_start(*agg, *proc);

  auto out = std::make_unique<SysTap>();
  out->audio = audio;
  out->proc = *proc;
  out->tap_id = tap->id;
  out->aggregate_id = *agg;
  out->tap_only = tap_only;
  out->rate = rate;
  return out;
}

std::expected<MadeTap, TapFailure> make_tap(const std::shared_ptr<pa::AudioSystem>& audio, const Sender& tx,
                                            const std::optional<recorder_core::Source>& source) {
  if (source && source->kind == recorder_core::source::Kind::Apps) {
    auto pids = mac_audio::processes_matching(source->bundle_ids);
    if (!pids.empty()) {
      auto t = start_tap(audio, tx, pids);
      if (t) return MadeTap{std::move(*t), MODE_APPS, std::move(pids)};
    }
  }
  // Reached also when no chosen application runs. The pids then stay empty, so watch_step sees a
  // difference once a matching process appears and asks for a new tap.
  auto t = start_tap(audio, tx, {});
  if (!t) return std::unexpected(t.error());
  return MadeTap{std::move(*t), MODE_ALL, {}};
}

}  // namespace macos
