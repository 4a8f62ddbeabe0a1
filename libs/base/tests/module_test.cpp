// The module loader: a module of the process is found and its table checked; a missing
// module or another interface version is an error that says so.
#include "base/module.hpp"

#include <gtest/gtest.h>

namespace {

struct Table {
  std::uint32_t version;
};

// Test programs are linked with the program's modules; libtamo-codec.so serves here.
TEST(Module, AModuleOfTheProcessGivesItsTableOfTheAskedVersion) {
  auto first = base::module::open_as<Table>("libtamo-codec.so", 1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->version, 1u);
  auto again = base::module::open_as<Table>("libtamo-codec.so", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST(Module, AMissingModuleOrAnotherVersionIsAnErrorThatSaysSo) {
  const auto missing = base::module::open("libtamo-none.so", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "libtamo-none.so: not found beside the program");
  const auto other = base::module::open("libtamo-codec.so", 99);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "libtamo-codec.so: no interface version 99");
}

}  // namespace
