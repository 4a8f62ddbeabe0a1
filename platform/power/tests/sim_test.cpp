/*
 * Exercises the simulated power backend: ids and names, the bookkeeping of bad releases, and the
 * refusal switches. Each test has its own SimPower, so the counters start at zero.
 */
#include "power/sim.hpp"

#include <gtest/gtest.h>

namespace platform::power::sim {
namespace {

TEST(SimPower, TakesAndReleasesNamedAssertions) {
  SimPower p;
  auto a = p.prevent_idle_sleep("Tamo: Besprechungsaufnahme");
  auto b = p.prevent_idle_sleep("other");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, 0u);
  EXPECT_EQ(p.held().at(*a), "Tamo: Besprechungsaufnahme");
  p.release(*a);
  // Only the first was released, so the second must still be held.
  EXPECT_EQ(p.held().size(), 1u);
  EXPECT_EQ(p.taken(), 2u);
  EXPECT_EQ(p.released(), 1u);
  EXPECT_TRUE(p.violations().empty());
}

TEST(SimPower, ReleasingTwiceOrUnknownIsAViolation) {
  SimPower p;
  auto a = p.prevent_idle_sleep("x");
  p.release(*a);
  p.release(*a);
  p.release(999);
  // One violation comes from the repeated release and one from 999; only the first release is
  // counted.
  EXPECT_EQ(p.violations().size(), 2u);
  EXPECT_EQ(p.released(), 1u);
}

TEST(SimPower, RefusalSwitches) {
  SimPower p;
  p.refuse_next(2);
  EXPECT_FALSE(p.prevent_idle_sleep("x"));
  EXPECT_FALSE(p.prevent_idle_sleep("x"));
  EXPECT_TRUE(p.prevent_idle_sleep("x"));
  p.refuse_always(true);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.prevent_idle_sleep("x"));
  p.refuse_always(false);
  EXPECT_TRUE(p.prevent_idle_sleep("x"));
  // Six calls were made with 2 and 3 of them refused before the last; refused calls do not count
  // as taken.
  EXPECT_EQ(p.taken(), 2u);
}

}  // namespace
}  // namespace platform::power::sim
