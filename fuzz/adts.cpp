// ADTS: the scan of any bytes describes a valid prefix that scans again to the same
// frames; frames made by the header for any payload sizes scan back whole, with their
// rate and channel count (the writer and the reader agree).
#include <vector>

#include "fuzz.hpp"
#include "recorder_core/adts.hpp"

namespace adts = recorder_core::adts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto s = adts::scan(bytes);
  FUZZ_CHECK(s.valid_len <= size);
  FUZZ_CHECK(s.complete == (s.valid_len == size));
  if (s.frames == 0) FUZZ_CHECK(s.valid_len == 0 && s.rate == 0 && s.channels == 0);
  const auto prefix = adts::scan(bytes.first(s.valid_len));
  FUZZ_CHECK(prefix.frames == s.frames && prefix.complete && prefix.rate == s.rate && prefix.channels == s.channels);

  // The same bytes as a recipe: rate, channels, then payload sizes.
  fuzz::Input in(data, size);
  const std::uint32_t rate = adts::index_rate(in.byte() % 13);
  const std::uint8_t channels = in.byte() % 9;
  std::vector<std::uint8_t> stream;
  std::uint32_t frames = 0;
  while (!in.empty()) {
    const std::size_t payload = (std::size_t{in.byte()} << 8 | in.byte()) % 8200;
    const auto h = adts::header(rate, channels, payload);
    if (!h) continue;
    stream.insert(stream.end(), h->begin(), h->end());
    stream.insert(stream.end(), payload, 0x5A);
    ++frames;
  }
  const auto back = adts::scan(stream);
  FUZZ_CHECK(back.frames == frames && back.complete);
  if (frames > 0) FUZZ_CHECK(back.rate == rate && back.channels == channels);
  return 0;
}
