// Chunk file names: a name that parses is the very name written for its numbers, and
// every name written for numbers the writer accepts reads back as them.
#include <string>

#include "fuzz.hpp"
#include "recorder_core/manifest.hpp"

namespace manifest = recorder_core::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint32_t segment = in.u32();
  const std::uint32_t index = in.u32();
  const std::string_view name = in.rest();

  if (const auto p = manifest::parse_chunk_file_name(name)) {
    FUZZ_CHECK(manifest::chunk_file_name(p->first, p->second) == name);
    FUZZ_CHECK(p->first <= manifest::MAX_NAME_NUMBER && p->second <= manifest::MAX_NAME_NUMBER);
  }
  const auto written = manifest::parse_chunk_file_name(manifest::chunk_file_name(segment, index));
  const bool writable = segment <= manifest::MAX_NAME_NUMBER && index <= manifest::MAX_NAME_NUMBER;
  FUZZ_CHECK(written.has_value() == writable);
  if (written) FUZZ_CHECK(*written == manifest::Part(segment, index));
  return 0;
}
