/*
 * Defines the virtual destructor through which backends can be deleted as Power.
 */
#include "power/power.hpp"

namespace platform::power {

Power::~Power() = default;

}  // namespace platform::power
