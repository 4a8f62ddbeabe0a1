// The PCM fan-out: the one process-wide point where the encode loop publishes 16 kHz
// mono blocks of a recording's audio for in-process consumers. Publishing never waits:
// a subscriber whose channel is full misses the block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace recorder_core::pcm {

inline constexpr double PCM_RATE = 16000.0;

enum class PcmSource { microphone, system };

struct PcmBlock {
  std::shared_ptr<const std::vector<float>> samples;  // 16000 Hz mono, shared between subscribers
  double t = 0.0;          // start in seconds on the recording's timeline
  uint32_t segment = 0;
  PcmSource source = PcmSource::microphone;
};

// The queue behind one subscription. The receiver owns it; the fan-out holds it weakly,
// so a dropped receiver is noticed at the next publish.
struct PcmChannel {
  std::mutex mu;
  std::deque<PcmBlock> blocks;
  std::size_t capacity = 0;
};

struct Sub {
  std::weak_ptr<PcmChannel> tx;                    // the sending end
  std::shared_ptr<std::atomic<uint64_t>> dropped;  // blocks this subscriber missed
};

struct PcmFanout {
  std::mutex mu;
  std::vector<Sub> subs;
  std::atomic<uint64_t> dropped{0};  // blocks missed by any subscriber
};

// The receiving end of a subscription; dropping it ends the subscription.
struct PcmReceiver {
  std::shared_ptr<PcmChannel> rx;
  std::shared_ptr<std::atomic<uint64_t>> dropped;
};

// The process's fan-out, shared by all captures.
extern PcmFanout PCM;

bool has_subscribers(PcmFanout& fanout);
// Offers the block to every subscriber in order without waiting: a full channel loses
// the block (counted), a subscriber whose receiver is gone is removed.
void publish(PcmFanout& fanout, const PcmBlock& block);

// A subscription holding at most `capacity` blocks (at least 1).
PcmReceiver subscribe(PcmFanout& fanout, std::size_t capacity);
// The oldest block waiting for the receiver, if any.
std::optional<PcmBlock> try_recv(PcmReceiver& receiver);

}  // namespace recorder_core::pcm
