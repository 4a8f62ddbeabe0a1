/*
 * Passes messages from shared sender handles to a receiver through an unbounded queue guarded by a
 * mutex and condition variable. Dropping the last sender closes the channel, yet queued messages
 * are still delivered; closing the receiver makes later sends return false.
 */
#include "engine/channel.hpp"

namespace macos {

SenderCore::~SenderCore() {
  {
    std::lock_guard l(ch->mu);
    // Set under the lock, so a receiver between its predicate check and its sleep cannot miss the
    // wake-up.
    ch->closed = true;
  }
  ch->cv.notify_all();
}

Channel make_channel() {
  auto st = std::make_shared<ChannelState>();
  Channel c;
  c.tx = std::make_shared<SenderCore>(st);
  c.rx.ch = st;
  return c;
}

bool send(const Sender& tx, Msg m) {
  if (!tx) return false;
  {
    std::lock_guard l(tx->ch->mu);
    if (tx->ch->receiver_gone) return false;
    tx->ch->queue.push_back(std::move(m));
  }
  tx->ch->cv.notify_one();
  return true;
}

namespace {

std::optional<Msg> pop(ChannelState& ch) {
  std::optional<Msg> out;
  if (ch.queue.empty()) return out;
  out.emplace(std::in_place_index<0>);
  out->swap(ch.queue.front());
  ch.queue.pop_front();
  return out;
}

}  // namespace

std::optional<Msg> recv(Receiver& rx) {
  if (!rx.ch) return std::nullopt;
  std::unique_lock l(rx.ch->mu);
  rx.ch->cv.wait(l, [&] { return !rx.ch->queue.empty() || rx.ch->closed; });
  return pop(*rx.ch);
}

std::optional<Msg> recv_for(Receiver& rx, std::chrono::milliseconds wait, bool& closed) {
  closed = false;
  if (!rx.ch) {
    closed = true;
    return std::nullopt;
  }
  std::unique_lock l(rx.ch->mu);
  rx.ch->cv.wait_for(l, wait, [&] { return !rx.ch->queue.empty() || rx.ch->closed; });
  // Computed before pop: taking the last message of a closed channel still reports false, and the
  // next call reports true.
  closed = rx.ch->queue.empty() && rx.ch->closed;
  return pop(*rx.ch);
}

void close_receiver(Receiver& rx) {
  if (!rx.ch) return;
  // Declared outside the lock's scope so that dropped messages, and any reply promises they own,
  // are destroyed after the mutex is released.
  std::deque<Msg> dropped;
  {
    std::lock_guard l(rx.ch->mu);
    rx.ch->receiver_gone = true;
    dropped.swap(rx.ch->queue);
  }
  rx.ch.reset();
}

std::pair<Reply, std::future<void>> make_reply() {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  return {std::move(p), std::move(f)};
}

}  // namespace macos
