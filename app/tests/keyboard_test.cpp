/*
 * Starts the assembled application and calls its accessory bar command as a page would, checking
 * that a boolean "visible" is accepted and that a string or a missing value is refused.
 */
#include <gtest/gtest.h>

#include "app/run.hpp"
#include "app_test_support.hpp"
#include "base/config.hpp"

namespace {

std::string app_url(std::string_view rest) { return "https://" + base::endpoints().app_host + std::string(rest); }

}  // namespace

TEST(Keyboard, AccessoryBarCommandAnswersNullAndArgumentsAreChecked) {
  shell::headless::AppThread t([] { return tamo_app_lib::assemble(); },
                               apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  struct Case {
    base::json args;
    bool ok;
  } cases[] = {
      {{{"visible", true}}, true},
      {{{"visible", false}}, true},
      {{{"visible", "yes"}}, false},
      {base::json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // get() blocks until the command has answered, so value holds either the result or the error,
    // which the failure message prints.
    auto r = t.backend().page_call("main", "tamo-keyboard|set_accessory_bar_visible", c.args, app_url("/")).get();
    EXPECT_EQ(r.ok, c.ok) << r.value.dump();
    if (c.ok) {
      EXPECT_TRUE(r.value.is_null());
    }
  }
}
