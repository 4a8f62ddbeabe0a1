// A test that needs a service which scripts/test starts (the display, the buses, the
// sound server, the https origin on 127.0.0.1:443, the D-Bus stand-ins) skips without it
// on a developer's machine, but fails under CI=true: there a missing service means the
// service start is broken, and a skipped suite would hide that.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace support {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace support

// Use inside a test body or fixture's SetUp: `TAMO_NEED_SERVICE("no display: " + why);`
#define TAMO_NEED_SERVICE(why)                                                   \
  do {                                                                           \
    if (::support::in_ci()) {                                                    \
      GTEST_FAIL() << "service missing under CI=true: " << (why);               \
    } else {                                                                     \
      GTEST_SKIP() << (why);                                                     \
    }                                                                            \
  } while (0)
