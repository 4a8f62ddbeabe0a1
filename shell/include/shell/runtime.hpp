// The shell's runtime: tasks that may block, a blocking pool, timers and one-shot
// channels with time-outs. Tasks are plain threads drawn from elastic pools, so a task
// that waits (for a permission, a sign-in, the capture engine) never starves another.
//
// Every closure handed to the runtime runs inside a catch-all: an exception that
// escapes a task is swallowed (and, for spawn_result, turned into an error value).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/error.hpp"

namespace shell {

namespace detail {
struct RuntimeState;
}

// A task: any callable, move-only ones included.
using Task = std::move_only_function<void()>;

// Identifies a timer for cancel().
using TimerId = std::uint64_t;

class Runtime {
 public:
  // Creates the pools and the timer thread lazily; fails only when no thread can be
  // started at all.
  static std::expected<std::shared_ptr<Runtime>, Error> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a task thread ("tamo-rt-task"). False once the runtime is shut down.
  bool spawn(Task task);
  // Runs `task` on the blocking pool ("tamo-rt-block"), for calls that hold a thread for
  // long (device work, sockets). False once the runtime is shut down.
  bool spawn_blocking(Task task);

  // Runs `task` as a task and hands its result through a future. When the runtime is
  // shut down or the task throws, the future holds an Error.
  template <class F>
  auto spawn_result(F task) -> std::future<std::expected<std::invoke_result_t<F>, Error>>;

  // Runs `fn` once on a task thread after `delay` ("tamo-rt-timer" keeps the clock).
  // Nothing when the runtime is shut down.
  std::optional<TimerId> after(std::chrono::milliseconds delay, Task fn);
  // True when the timer had not fired yet and now never will.
  bool cancel(TimerId id);

  // Stops taking work. Queued work that has not started is dropped; running tasks are
  // not joined (they hold the pools' shared state and end by themselves).
  void shutdown();
  bool is_shut_down() const;

  // True on a thread of this runtime's pools.
  bool on_runtime_thread() const;

 private:
  Runtime();
  std::shared_ptr<detail::RuntimeState> state_;
};

template <class F>
auto Runtime::spawn_result(F task) -> std::future<std::expected<std::invoke_result_t<F>, Error>> {
  using T = std::invoke_result_t<F>;
  using R = std::expected<T, Error>;
  auto promise = std::make_shared<std::promise<R>>();
  auto fut = promise->get_future();
  bool ok = spawn([promise, task = std::move(task)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        task();
        promise->set_value(R{});
      } else {
        promise->set_value(R{task()});
      }
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(Error{std::string("task failed: ") + e.what()}));
    } catch (...) {
      promise->set_value(std::unexpected(Error{"task failed"}));
    }
  });
  if (!ok) promise->set_value(std::unexpected(Error{"runtime is shut down"}));
  return fut;
}

// Waits for a future from a thread of the caller's own (never from the main thread
// while the event loop runs: that would hold the loop).
template <class T>
T block_on(std::future<T> fut) {
  return fut.get();
}

enum class WaitError { Timeout, Closed };

// Waits up to `timeout` for a future. Timeout when it is not ready by then.
template <class T>
std::expected<T, WaitError> block_on_for(std::future<T>& fut, std::chrono::milliseconds timeout) {
  if (!fut.valid()) return std::unexpected(WaitError::Closed);
  if (fut.wait_for(timeout) != std::future_status::ready) return std::unexpected(WaitError::Timeout);
  return fut.get();
}

// One-shot channels: one value, sent once, received once. The sender learns whether
// the receiver is still waiting; the receiver learns whether the sender went away.
namespace oneshot {

namespace detail {
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Slot<T>> s) : slot_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Delivers the value. False (and the value is dropped) when it was sent before or
  // the receiver is gone.
  bool send(T value) {
    if (!slot_) return false;
    auto s = std::move(slot_);
    std::lock_guard lk(s->mu);
    s->sender_gone = true;
    if (s->receiver_gone) return false;
    s->value.emplace(std::move(value));
    s->cv.notify_all();
    return true;
  }
  // True when the receiver has gone away (stopped waiting) or the value was sent.
  bool is_closed() const {
    if (!slot_) return true;
    std::lock_guard lk(slot_->mu);
    return slot_->receiver_gone;
  }

 private:
  void release() {
    if (!slot_) return;
    auto s = std::move(slot_);  // outlives the lock below
    std::lock_guard lk(s->mu);
    s->sender_gone = true;
    s->cv.notify_all();
  }
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Slot<T>> s) : slot_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits for the value. Closed when the sender went away without sending.
  std::expected<T, WaitError> recv() { return wait(std::nullopt); }
  // Waits up to `timeout`. Timeout leaves the channel open: a later recv may still get
  // the value; close() ends the wait for good.
  std::expected<T, WaitError> recv_for(std::chrono::milliseconds timeout) { return wait(timeout); }
  // The value when it is there now.
  std::expected<T, WaitError> try_recv() { return wait(std::chrono::milliseconds(0)); }
  // Stops waiting: a later send() reports false.
  void close() { release(); }

 private:
  std::expected<T, WaitError> wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!slot_) return std::unexpected(WaitError::Closed);
    std::unique_lock lk(slot_->mu);
    auto ready = [&] { return slot_->value.has_value() || slot_->sender_gone; };
    if (timeout) {
      if (!slot_->cv.wait_for(lk, *timeout, ready)) return std::unexpected(WaitError::Timeout);
    } else {
      slot_->cv.wait(lk, ready);
    }
    if (!slot_->value) return std::unexpected(WaitError::Closed);
    T v = std::move(*slot_->value);
    slot_->value.reset();
    slot_->receiver_gone = true;
    return v;
  }
  void release() {
    if (!slot_) return;
    auto s = std::move(slot_);  // outlives the lock below
    std::lock_guard lk(s->mu);
    s->receiver_gone = true;
  }
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace oneshot

// Names the calling thread (Linux allows 15 bytes; longer names are cut).
void set_thread_name(const std::string& name);

}  // namespace shell
