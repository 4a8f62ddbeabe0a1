/*
 * Reads a label as a decimal count.
 */
#include "desktop/dock.hpp"

namespace platform::desktop {

Dock::~Dock() = default;

std::optional<long long> badge_count(const std::optional<std::string>& label) {
  // Eighteen nines still fit a long long, so the sum below cannot overflow.
  if (!label || label->empty() || label->size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : *label) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace platform::desktop
