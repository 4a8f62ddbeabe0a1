// The time text reader and writer. The text a read instant writes reads back to the
// same instant, and writes to the same text again; every instant's text reads back to
// it (first four bytes, plus four more, choose an instant). From the year 10000 on the
// written text has five year digits, which the reader refuses by its own rule: there
// the property is only that the text has that longer form.
#include <string>

#include "app/meeting/zeit.hpp"
#include "fuzz.hpp"

namespace zeit = tamo_app_lib::zeit;

namespace {

constexpr std::uint64_t kYear10000Ms = 253'402'300'800'000;

void check_instant(std::uint64_t ms) {
  const std::string text = zeit::iso(ms);
  if (ms >= kYear10000Ms) {
    FUZZ_CHECK(text.size() > 24);
    FUZZ_CHECK(!zeit::parse_iso(text).has_value());
    return;
  }
  FUZZ_CHECK(text.size() == 24);
  const auto back = zeit::parse_iso(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == ms);
  FUZZ_CHECK(zeit::iso(*back) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto ms = zeit::parse_iso(text)) check_instant(*ms);

  fuzz::Input in(data, size);
  const std::uint64_t high = in.u32();
  const std::uint64_t ms = (high << 32) | in.u32();
  check_instant(ms);
  check_instant(ms % kYear10000Ms);
  return 0;
}
