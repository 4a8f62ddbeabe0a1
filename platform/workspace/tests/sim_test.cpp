/*
 * Drives the simulated workspace through its public calls: order and thread of the observers,
 * removal, throwing blocks and the record of links. Each test builds its own SimWorkspace, so ids
 * and records do not carry over.
 */
#include "workspace/sim.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::workspace::sim {
namespace {

TEST(SimWorkspace, NoticesReachTheirObserversOnThePostingThread) {
  SimWorkspace ws;
  std::vector<std::string> seen;
  std::thread::id where;
  ws.add_will_sleep_observer([&] {
    seen.push_back("sleep1");
    where = std::this_thread::get_id();
  });
  ws.add_will_sleep_observer([&] { seen.push_back("sleep2"); });
  ws.add_did_wake_observer([&] { seen.push_back("wake"); });
  EXPECT_EQ(ws.post_will_sleep(), 2u);
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(ws.post_did_wake(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"sleep1", "sleep2", "wake"}));
}

TEST(SimWorkspace, WithoutObserversNothingHappens) {
  SimWorkspace ws;
  EXPECT_EQ(ws.post_will_sleep(), 0u);
  EXPECT_EQ(ws.post_did_wake(), 0u);
}

TEST(SimWorkspace, RemovedObserversDoNotRun) {
  SimWorkspace ws;
  int a = 0, b = 0;
  ObserverId ida = ws.add_will_sleep_observer([&] { ++a; });
  // The first block captures this by reference, because the second observer's id is not known
  // until after that block is registered; it is read when the post runs.
  ObserverId idb = 0;
  // The first observer removes the second during the same post.
  ws.remove_observer(ida);
  ida = ws.add_will_sleep_observer([&] {
    ++a;
    ws.remove_observer(idb);
  });
  idb = ws.add_will_sleep_observer([&] { ++b; });
  EXPECT_NE(ida, idb);
  // Both observers match when the post starts, but the second is gone from the map before its
  // turn, so it is skipped and the count is 1, not 2.
  EXPECT_EQ(ws.post_will_sleep(), 1u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(ws.observer_count(), 1u);
}

TEST(SimWorkspace, AThrowingObserverDoesNotStopTheOthers) {
  SimWorkspace ws;
  int ran = 0;
  ws.add_will_sleep_observer([] { throw 1; });
  ws.add_will_sleep_observer([&] { ++ran; });
  // The throwing observer counts too, so the post answers 2 while ran reaches 1.
  EXPECT_EQ(ws.post_will_sleep(), 2u);
  EXPECT_EQ(ran, 1);
}

TEST(SimWorkspace, RecordsTheLinksItIsAskedToOpen) {
  SimWorkspace ws;
  EXPECT_TRUE(ws.opened().empty());
  EXPECT_TRUE(ws.open_url("https://a.example/"));
  ws.set_open_result(false);
  EXPECT_FALSE(ws.open_url("mailto:someone@example.com"));
  ws.set_open_result(true);
  EXPECT_TRUE(ws.open_url("https://b.example/"));
  EXPECT_EQ(ws.opened(),
            (std::vector<std::string>{"https://a.example/", "mailto:someone@example.com", "https://b.example/"}));
}

}  // namespace
}  // namespace platform::workspace::sim
