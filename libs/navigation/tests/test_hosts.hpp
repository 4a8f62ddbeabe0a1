// Fixed hosts for the navigation tests, installed before any test runs, so the tests
// do not depend on the build's configured values.
#pragma once

#include <gtest/gtest.h>

#include "base/config.hpp"

namespace nav_test {

inline constexpr const char* APP = "app.tamo.example";

class HostsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    base::Endpoints e = base::build_endpoints();
    e.app_host = APP;
    e.embed_hosts = {"video.tamo.example",     "video-nocookie.tamo.example", "player.tamo.example",
                     "docs-viewer.tamo.example", "drive-viewer.tamo.example", "challenge.tamo.example"};
    base::set_endpoints_for_tests(std::move(e));
  }
};

inline ::testing::Environment* const hosts_env =
    ::testing::AddGlobalTestEnvironment(new HostsEnvironment);

}  // namespace nav_test
