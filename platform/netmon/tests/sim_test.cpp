// The simulated monitor reports the path at start and each change once.
#include <gtest/gtest.h>

#include <vector>

#include "netmon/sim.hpp"

namespace nm = platform::netmon;

TEST(SimMonitor, ReportsAtStartAndOnEachChangeOnly) {
  nm::sim::SimMonitor m({true, false});
  std::vector<nm::Path> seen;
  ASSERT_TRUE(m.start([&](const nm::Path& p) { seen.push_back(p); }));
  EXPECT_FALSE(m.start([](const nm::Path&) {}));  // once
  // Equal to the path given at start, so it adds no report: one at start and two changes make the
  // three below.
  m.set({true, false});
  m.set({true, true});
  m.set({false, true});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (nm::Path{true, false}));
  EXPECT_EQ(seen[1], (nm::Path{true, true}));
  EXPECT_EQ(seen[2], (nm::Path{false, true}));
}

TEST(SimMonitor, RefusedStartReportsNothing) {
  nm::sim::SimMonitor m;
  m.refuse_start(true);
  int calls = 0;
  EXPECT_FALSE(m.start([&](const nm::Path&) { ++calls; }));
  // The new path is stored, but the refused start kept no callback, so nobody is told.
  m.set({false, false});
  EXPECT_EQ(calls, 0);
}
