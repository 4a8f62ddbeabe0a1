// The lenient and strict JSON readers: where both accept a text they give the same
// value; the compact text of a value reads back, strictly, as that value (a fixed
// point); the ordered reader keeps the same value in the file's key order.
#include "base/json.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lenient = base::parse(text);
  const auto strict = base::parse_strict(text);
  const auto ordered = base::parse_strict_ordered(text);

  // Strict accepts a subset of what the lenient reader accepts, with the same value.
  if (strict) {
    FUZZ_CHECK(lenient.has_value());
    FUZZ_CHECK(*lenient == *strict);
  }
  FUZZ_CHECK(strict.has_value() == ordered.has_value());

  if (lenient) {
    const std::string dumped = base::dump(*lenient);
    const auto again = base::parse_strict(dumped);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *lenient);
    FUZZ_CHECK(base::dump(*again) == dumped);
  }
  if (ordered) {
    const std::string dumped = base::dump(*ordered);
    const auto again = base::parse_strict_ordered(dumped);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(base::dump(*again) == dumped);
    // The same value as the sorted reader's, only in another key order.
    FUZZ_CHECK(base::parse_strict(dumped) == strict);
  }
  return 0;
}
