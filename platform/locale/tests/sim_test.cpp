/*
 * Checks that the simulated locale starts empty, returns languages in the order given, replaces
 * the whole list on each set, and works through the base interface.
 */
#include "locale/sim.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace platform::locale::sim {
namespace {

using Languages = std::vector<std::string>;

TEST(SimLocale, NamesNoLanguageUntilSet) {
  SimLocale l;
  EXPECT_TRUE(l.preferred_languages().empty());
}

TEST(SimLocale, AnswersTheLanguagesSetInTheirOrder) {
  SimLocale l({"en-GB", "de"});
  EXPECT_EQ(l.preferred_languages(), (Languages{"en-GB", "de"}));
  l.set_preferred_languages({"de-CH", "en"});
  EXPECT_EQ(l.preferred_languages(), (Languages{"de-CH", "en"}));
  // An empty list also replaces the earlier one, so the answer is empty again.
  l.set_preferred_languages({});
  EXPECT_TRUE(l.preferred_languages().empty());
}

TEST(SimLocale, ServesThroughTheInterface) {
  std::unique_ptr<Locale> l = std::make_unique<SimLocale>(Languages{"fr"});
  EXPECT_EQ(l->preferred_languages(), (Languages{"fr"}));
}

}  // namespace
}  // namespace platform::locale::sim
