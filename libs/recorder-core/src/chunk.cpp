#include "recorder_core/chunk.hpp"

#include <cmath>
#include <string_view>

#include "base/fs.hpp"
#include "recorder_core/adts.hpp"
#include "recorder_core/manifest.hpp"

namespace recorder_core::chunk {

namespace fs = std::filesystem;

ChunkWriter new_writer(fs::path dir, double sample_rate, uint8_t channels,
                       uint32_t frames_per_chunk, uint32_t segment, uint32_t start_index) {
  ChunkWriter w;
  w.dir = std::move(dir);
  if (std::isnan(sample_rate) || sample_rate <= 0.0) {
    w.rate = 0;
  } else if (sample_rate >= 4294967295.0) {
    w.rate = 4294967295u;
  } else {
    w.rate = static_cast<uint32_t>(sample_rate);
  }
  w.channels = channels;
  w.frames_per_chunk = frames_per_chunk;
  w.segment = segment;
  w.index = start_index;
  return w;
}

fs::path chunk_path(const ChunkWriter& writer, uint32_t index) {
  return writer.dir / manifest::chunk_file_name(writer.segment, index);
}

Outcome add_packet(ChunkWriter& writer, std::span<const uint8_t> payload) {
  if (writer.failed || payload.empty()) return std::nullopt;
  auto h = adts::header(writer.rate, writer.channels, payload.size());
  if (!h) return std::nullopt;
  writer.chunk.insert(writer.chunk.end(), h->begin(), h->end());
  writer.chunk.insert(writer.chunk.end(), payload.begin(), payload.end());
  writer.frames_in_chunk += 1;
  if (writer.frames_in_chunk >= writer.frames_per_chunk) return write_chunk(writer);
  return std::nullopt;
}

Outcome write_chunk(ChunkWriter& writer) {
  if (writer.chunk.empty() || writer.failed) return std::nullopt;
  if (writer.segment > manifest::MAX_NAME_NUMBER || writer.index > manifest::MAX_NAME_NUMBER) {
    // Its name would never read back: the chunk would be lost at the next start.
    writer.failed = true;
    return std::unexpected(std::make_error_code(std::errc::value_too_large));
  }
  const fs::path path = chunk_path(writer, writer.index);
  base::WriteOptions opts;
  opts.mode = 0666;
  opts.flush = true;
  opts.temp = path;
  opts.temp += ".tmp";
  std::string_view bytes(reinterpret_cast<const char*>(writer.chunk.data()), writer.chunk.size());
  auto written = base::write_atomic(path, bytes, opts);
  if (!written) {
    std::error_code ignored;
    fs::remove(opts.temp, ignored);
    writer.failed = true;
    return std::unexpected(written.error());
  }
  Written w{writer.segment, writer.index};
  writer.index += 1;
  writer.chunk.clear();
  writer.frames_in_chunk = 0;
  return w;
}

}  // namespace recorder_core::chunk
