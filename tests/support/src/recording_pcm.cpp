/*
 * Decodes one segment of a recording to PCM: it joins the bytes of its chunk files in index order
 * and runs the AAC decoder once over the whole. Errors that the decoder counts are passed on in
 * the result and do not fail the call.
 */
#include "support/recording_pcm.hpp"

#include <fstream>
#include <iterator>

#include "codec/testing/adts_decode.hpp"
#include "recorder_core/manifest.hpp"

namespace support {

std::expected<RecordingPcm, std::string> decode_recording(const std::filesystem::path& dir, std::uint32_t segment,
                                                          std::uint32_t first) {
  RecordingPcm pcm;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = first;; ++i) {
    const auto path = dir / recorder_core::manifest::chunk_file_name(segment, i);
    std::error_code ec;
    // The first missing index ends the segment: with chunks 0, 1 and 3 present and first at 0,
    // only 0 and 1 are decoded.
    if (!std::filesystem::exists(path, ec)) break;
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::unexpected("cannot read " + path.string());
    bytes.insert(bytes.end(), std::istreambuf_iterator<char>(f), {});
    ++pcm.chunks;
  }
  if (pcm.chunks == 0)
    return std::unexpected("no chunk " + recorder_core::manifest::chunk_file_name(segment, first) + " in " +
                           dir.string());
  auto d = codec::testing::decode_adts(bytes);
  if (!d.opened) return std::unexpected("libavcodec's AAC decoder could not be opened");
  if (d.planes.empty()) return std::unexpected("nothing decodes in " + std::to_string(pcm.chunks) + " chunks");
  pcm.rate = d.rate;
  pcm.channels = std::move(d.planes);
  pcm.frames = d.frames;
  pcm.errors = d.errors;
  return pcm;
}

}  // namespace support
