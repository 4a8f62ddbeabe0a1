/*
 * Defines the interface's virtual destructor out of line, in one place.
 */
#include "locale/locale.hpp"

namespace platform::locale {

Locale::~Locale() = default;

}  // namespace platform::locale
