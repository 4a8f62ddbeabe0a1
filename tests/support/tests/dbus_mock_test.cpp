// The private bus and its mocks: a template comes up under its name, answers calls, and
// is gone once stopped; the bus is not the machine's.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/dbus_mock.hpp"
#include "support/need.hpp"

namespace {

TEST(DbusMock, TemplateOwnsItsNameAnswersAndStops) {
  auto bus = support::DbusMock::start();
  if (!bus) TAMO_NEED_SERVICE(bus.error());
  auto& b = **bus;
  const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_TRUE(system == nullptr || b.address() != system);
  ASSERT_TRUE(b.add_template("logind", "org.freedesktop.login1")) << "logind template";
  auto reply = b.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                      "ListSessions", nullptr);
  ASSERT_TRUE(reply) << reply.error();
  g_variant_unref(*reply);
  b.stop_mocks();
  EXPECT_TRUE(b.wait_owner("org.freedesktop.login1", false));
}

TEST(DbusMock, UnknownTemplateIsAnErrorNotAHang) {
  auto bus = support::DbusMock::start();
  if (!bus) TAMO_NEED_SERVICE(bus.error());
  auto r = (*bus)->add_template("no-such-template", "org.example.none");
  EXPECT_FALSE(r);
}

}  // namespace
