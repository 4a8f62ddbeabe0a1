// logind's stand-in (python3-dbusmock's "logind" template) on a private bus, for the
// tests of the logind backends: the inhibitors it holds and its PrepareForSleep signal.
//
//   auto bus = support::logind::start();
//   if (!bus) TAMO_NEED_SERVICE(bus.error());
//   LogindPower power((*bus)->address(), "none");
//   ... support::logind::inhibitors(**bus) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "support/dbus_mock.hpp"

namespace support::logind {

struct Inhibitor {
  std::string what;  // "idle", "sleep", ...
  std::string who;
  std::string why;
  std::string mode;  // "block" or "delay"
};

// A private bus with logind's stand-in on it; the error says what is missing (the bus,
// or "logind mock: ..." for the template).
std::expected<std::unique_ptr<DbusMock>, std::string> start();

// The inhibitors logind holds, in its order; none when it cannot be asked.
std::vector<Inhibitor> inhibitors(DbusMock& bus);

// Emits PrepareForSleep as logind does before a sleep (true) and after the wake (false).
std::expected<void, std::string> prepare_for_sleep(DbusMock& bus, bool sleeping);

}  // namespace support::logind
