/*
 * Gives the monitor interface its destructor, defined once out of line.
 */
#include "netmon/netmon.hpp"

namespace platform::netmon {

Monitor::~Monitor() = default;

}  // namespace platform::netmon
