/*
 * Copies each published block into one bounded queue per receiver, which the reader polls with
 * try_recv. The fan-out does not keep a queue alive: once its receiver is gone, the next publish
 * removes the entry. Publishing takes the fan-out lock first and a queue's lock second, an order
 * new code must keep.
 */
#include "recorder_core/pcm.hpp"

#include <algorithm>

namespace recorder_core::pcm {

PcmFanout PCM;

bool has_subscribers(PcmFanout& fanout) {
  std::lock_guard lock(fanout.mu);
  return !fanout.subs.empty();
}

void publish(PcmFanout& fanout, const PcmBlock& block) {
  std::lock_guard lock(fanout.mu);
  std::erase_if(fanout.subs, [&](Sub& sub) {
    auto channel = sub.tx.lock();
    if (!channel) return true;
    std::lock_guard queue_lock(channel->mu);
    // A full queue loses the new block, not an old one, so a slow reader never holds up the
    // publisher.
    if (channel->blocks.size() >= channel->capacity) {
      sub.dropped->fetch_add(1, std::memory_order_relaxed);
      fanout.dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      channel->blocks.push_back(block);
    }
    return false;
  });
}

PcmReceiver subscribe(PcmFanout& fanout, std::size_t capacity) {
  PcmReceiver r;
  r.rx = std::make_shared<PcmChannel>();
  r.rx->capacity = std::max<std::size_t>(capacity, 1);
  r.dropped = std::make_shared<std::atomic<uint64_t>>(0);
  std::lock_guard lock(fanout.mu);
  fanout.subs.push_back(Sub{r.rx, r.dropped});
  return r;
}

std::optional<PcmBlock> try_recv(PcmReceiver& receiver) {
  if (!receiver.rx) return std::nullopt;
  std::lock_guard lock(receiver.rx->mu);
  if (receiver.rx->blocks.empty()) return std::nullopt;
  PcmBlock b = std::move(receiver.rx->blocks.front());
  receiver.rx->blocks.pop_front();
  return b;
}

}  // namespace recorder_core::pcm
