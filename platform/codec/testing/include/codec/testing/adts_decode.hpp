// A test aid for the users of the AAC encoder: an ADTS stream decoded back, frame by
// frame, with libavcodec's AAC decoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace codec::testing {

struct Decoded {
  bool opened = false;  // the decoder could be opened (nothing is decoded otherwise)
  int rate = 0;
  int channels = 0;
  int frames = 0;        // ADTS frames the decoder took
  int errors = 0;        // ADTS frames it refused
  int not_planar_float = 0;  // decoded frames in another sample format (not copied)
  std::vector<std::vector<float>> planes;  // per channel
};

// Walks the stream by the frame lengths of its ADTS headers; stops at a header whose length
// is short or runs past the end.
Decoded decode_adts(std::span<const uint8_t> bytes);

}  // namespace codec::testing
