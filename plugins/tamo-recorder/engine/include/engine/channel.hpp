// The encode loop's message channel: unbounded, many senders, one receiver. Sending
// never waits. The channel closes when the last sending end is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace macos {

// A one-shot reply: the encode loop sets it after it has finished a stop or discard.
using Reply = std::shared_ptr<std::promise<void>>;

namespace msg {
struct Mic {
  std::vector<float> samples;      // mono
  double rate = 0;                 // Hz
  std::optional<uint64_t> host_ns;
};
struct System {
  std::vector<float> samples;      // mono
  double rate = 0;                 // Hz
  std::optional<uint64_t> host_ns;
};
struct TapReset {};
struct Stop {
  Reply reply;
};
struct Discard {
  Reply reply;
};
}  // namespace msg

using Msg = std::variant<msg::Mic, msg::System, msg::TapReset, msg::Stop, msg::Discard>;

struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> queue;
  bool closed = false;       // every sending end is gone
  bool receiver_gone = false;
};

// Closes the channel when the last copy of the sending end is dropped.
struct SenderCore {
  std::shared_ptr<ChannelState> ch;
  explicit SenderCore(std::shared_ptr<ChannelState> c) : ch(std::move(c)) {}
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;
  ~SenderCore();
};

// A sending end; copies share it.
using Sender = std::shared_ptr<SenderCore>;

struct Receiver {
  std::shared_ptr<ChannelState> ch;
};

struct Channel {
  Sender tx;
  Receiver rx;
};

Channel make_channel();

// False when the receiver is gone (the loop has ended).
bool send(const Sender& tx, Msg m);

// The next message; nothing once the channel is closed and empty.
std::optional<Msg> recv(Receiver& rx);

// The next message within `wait`; nothing when the wait ran out or the channel is closed
// and empty (then `closed` is set).
std::optional<Msg> recv_for(Receiver& rx, std::chrono::milliseconds wait, bool& closed);

// Ends the receiving side: later sends fail and queued messages are dropped.
void close_receiver(Receiver& rx);

// A fresh reply and the future that waits for it.
std::pair<Reply, std::future<void>> make_reply();

}  // namespace macos
