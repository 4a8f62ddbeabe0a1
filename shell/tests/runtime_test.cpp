// The runtime: tasks, the blocking pool, timers, one-shot channels, block_on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <latch>

#include "shell/runtime.hpp"

namespace shell {
namespace {

std::string thread_name() {
  // Linux thread names take at most 16 bytes with the terminator, so the buffer is large enough.
  // It starts zeroed, so a failed call yields an empty name.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Runtime, TasksThatWaitDoNotStarveEachOther) {
  auto rt = *Runtime::create();
  // Every task waits until all of them run at the same time: a fixed pool smaller than
  // the count would never get there.
  constexpr int kTasks = 24;
  std::latch all(kTasks);
  // Counted down after the first latch opens. Each task raises named before it arrives there, so
  // the count is final once this wait is over.
  std::latch done(kTasks);
  std::atomic<int> named{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(rt->spawn([&] {
      if (thread_name() == "tamo-rt-task") ++named;
      all.arrive_and_wait();
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_EQ(named.load(), kTasks);

  // Blocking work runs on threads with a name of their own, which tells the two kinds apart.
  std::promise<std::string> blocking_name;
  ASSERT_TRUE(rt->spawn_blocking([&] { blocking_name.set_value(thread_name()); }));
  EXPECT_EQ(blocking_name.get_future().get(), "tamo-rt-block");
}

TEST(Runtime, SpawnResultCarriesValuesAndFailures) {
  auto rt = *Runtime::create();
  // Covers the three kinds of outcome: a value, an exception turned into an error that keeps its
  // text, and a void task whose success carries no value.
  auto v = rt->spawn_result([] { return 41 + 1; });
  auto e = rt->spawn_result([]() -> int { throw std::runtime_error("engine gone"); });
  auto n = rt->spawn_result([] {});
  EXPECT_EQ(block_on(std::move(v)).value(), 42);
  auto failed = block_on(std::move(e));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("engine gone"));
  EXPECT_TRUE(block_on(std::move(n)).has_value());
}

TEST(Runtime, AThrowingTaskLeavesThePoolWorking) {
  auto rt = *Runtime::create();
  // Throws an int, which a handler for std::exception alone would miss; an exception that escapes
  // a thread ends the whole process.
  ASSERT_TRUE(rt->spawn([] { throw 1; }));
  EXPECT_EQ(block_on(rt->spawn_result([] { return 5; })).value(), 5);
}

TEST(Runtime, TimersFireOnceInOrderAndCanBeCancelled) {
  auto rt = *Runtime::create();
  std::mutex mu;
  std::vector<int> fired;
  // Counts just the two timers that should fire; the cancelled one does not touch it.
  std::latch two(2);
  // Registered first but due last, so the order 1, 2 proves that timers run by due time and not by
  // registration.
  auto late = rt->after(std::chrono::milliseconds(60), [&] {
    std::lock_guard lk(mu);
    fired.push_back(2);
    two.count_down();
  });
  auto early = rt->after(std::chrono::milliseconds(10), [&] {
    std::lock_guard lk(mu);
    fired.push_back(1);
    two.count_down();
  });
  auto cancelled = rt->after(std::chrono::milliseconds(20), [&] {
    std::lock_guard lk(mu);
    fired.push_back(3);
  });
  ASSERT_TRUE(late && early && cancelled);
  EXPECT_TRUE(rt->cancel(*cancelled));
  // The first cancel removed the timer, so there is nothing left to cancel.
  EXPECT_FALSE(rt->cancel(*cancelled));
  // Returns only after the 60 ms timer has run. The cancelled one was due at 20 ms, so a 3 would
  // normally be in the list by now.
  two.wait();
  std::lock_guard lk(mu);
  EXPECT_THAT(fired, ::testing::ElementsAre(1, 2));
  EXPECT_FALSE(rt->cancel(*early));  // fired already
}

TEST(Runtime, ShutdownRefusesNewWorkAndDropsWhatWaits) {
  auto rt = *Runtime::create();
  std::atomic<bool> timer_ran{false};
  // Due in an hour, far beyond the test, so only the shutdown itself could make it run.
  auto t = rt->after(std::chrono::hours(1), [&] { timer_ran = true; });
  ASSERT_TRUE(t.has_value());
  rt->shutdown();
  EXPECT_TRUE(rt->is_shut_down());
  EXPECT_FALSE(rt->spawn([] {}));
  EXPECT_FALSE(rt->spawn_blocking([] {}));
  EXPECT_FALSE(rt->after(std::chrono::milliseconds(1), [] {}).has_value());
  // spawn_result hands back a future even after the shutdown. It carries an error, so the caller
  // gets an answer instead of waiting forever.
  auto r = block_on(rt->spawn_result([] { return 1; }));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(timer_ran.load());
}

TEST(Runtime, OnRuntimeThreadTellsTheRuntimesOwnThreads) {
  auto rt = *Runtime::create();
  auto other = *Runtime::create();
  EXPECT_FALSE(rt->on_runtime_thread());
  // The answer depends on the instance: the same thread belongs to rt but not to other.
  auto r = block_on(rt->spawn_result([&] { return std::pair{rt->on_runtime_thread(), other->on_runtime_thread()}; }));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first);
  EXPECT_FALSE(r->second);
}

TEST(Oneshot, SendAndReceiveAcrossThreads) {
  auto rt = *Runtime::create();
  auto [tx, rx] = oneshot::channel<std::string>();
  // The task owns the sender. If it ended without sending, recv would report a closed channel
  // instead of hanging.
  ASSERT_TRUE(rt->spawn([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("revuriz://auth-callback?code=x")); }));
  auto v = rx.recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "revuriz://auth-callback?code=x");
}

TEST(Oneshot, TimeoutsClosedSendersAndGoneReceivers) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto r = rx.recv_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WaitError::Timeout);
    EXPECT_FALSE(tx.is_closed());  // a time-out leaves the channel open
    EXPECT_TRUE(tx.send(5));
    // A zero timeout still delivers a value that is already there.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0)).value(), 5);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    // The sender was moved into a block that has ended, and its destruction without a send closed
    // the channel. That wakes a recv that has no time limit.
    auto r = rx.recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WaitError::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));  // sent once
    EXPECT_EQ(rx.try_recv().value(), 1);
    // Once the value is taken nothing more can come, so the answer is Closed. With a live sender
    // that has not sent yet, as in the next block, it is Timeout.
    EXPECT_EQ(rx.try_recv().error(), WaitError::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(rx.try_recv().error(), WaitError::Timeout);
  }
}

TEST(BlockOn, WaitsForAFutureWithOrWithoutATimeout) {
  auto rt = *Runtime::create();
  auto [tx, rx] = oneshot::channel<int>();
  auto f = rt->spawn_result([rx = std::move(rx)]() mutable { return rx.recv().value_or(-1); });
  // The future is passed by reference and survives the timeout, so the same one can be waited on
  // again below.
  auto pending = block_on_for(f, std::chrono::milliseconds(20));
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error(), WaitError::Timeout);
  ASSERT_TRUE(tx.send(9));
  auto r = block_on_for(f, std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value());
  // Two layers: the outer result tells whether the wait succeeded, the inner one holds the outcome
  // of the task.
  EXPECT_EQ(r->value(), 9);
  // A default-constructed future has no shared state, and waiting on it directly is undefined.
  // block_on_for answers Closed instead.
  std::future<int> invalid;
  EXPECT_EQ(block_on_for(invalid, std::chrono::milliseconds(1)).error(), WaitError::Closed);
}

}  // namespace
}  // namespace shell
