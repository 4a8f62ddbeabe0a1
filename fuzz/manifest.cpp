// The manifest reader ("manifest.json" bytes, then bytes that choose events and disk
// chunks): a manifest read serializes to text that reads back to the same text (a
// fixed point); every event it accepts, every chunk and the recovery keep that true; a
// refused event or chunk changes nothing; after recovery nothing is left recording.
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "recorder_core/manifest.hpp"

namespace manifest = recorder_core::manifest;

namespace {

void check_fixed_point(const manifest::Manifest& m) {
  const std::string text = manifest::serialize(m);
  const auto again = manifest::parse(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(manifest::serialize(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view bytes = in.line();
  auto m = manifest::parse(bytes);
  if (!m) return 0;
  check_fixed_point(*m);

  std::uint64_t now = m->updated_ms;
  std::vector<manifest::DiskChunk> disk;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    now += in.byte();
    const std::string before = manifest::serialize(*m);
    switch (op % 4) {
      case 0: {
        const auto ev = static_cast<manifest::ManifestEvent>(in.byte() % 9);
        if (!m->apply(ev, now)) FUZZ_CHECK(manifest::serialize(*m) == before);
        break;
      }
      case 1: {
        const std::uint32_t segment = in.byte() % 4;
        const std::uint32_t index = in.byte() % 8;
        const std::uint64_t length = in.u32();
        const double seconds = in.byte() / 10.0;
        if (!m->add_chunk(segment, index, length, now, seconds)) FUZZ_CHECK(manifest::serialize(*m) == before);
        break;
      }
      case 2: {
        if (!m->mark(now, in.u32() / 100.0)) FUZZ_CHECK(manifest::serialize(*m) == before);
        break;
      }
      case 3: {
        manifest::DiskChunk c;
        c.segment = in.byte() % 4;
        c.index = in.byte() % 8;
        c.bytes = in.u32();
        c.seconds = in.byte() / 10.0;
        c.rate = in.byte() % 2 ? 48000 : 16000;
        c.channels = static_cast<std::uint8_t>(1 + in.byte() % 2);
        disk.push_back(c);
        break;
      }
    }
    check_fixed_point(*m);
  }
  m->recover(disk, now);
  check_fixed_point(*m);
  FUZZ_CHECK(m->state != manifest::State::Recording && m->state != manifest::State::Paused);
  return 0;
}
