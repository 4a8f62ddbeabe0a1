// Chunk files of a capture: AAC access units are framed with ADTS headers, collected
// in memory and written, a fixed number of frames at a time, as "s{segment}-{index}.aac"
// in the recording's folder: through "<name>.tmp", flushed to disk, renamed into place.
// After the first failed write the writer is spent: it reports that failure once and
// writes nothing more for the capture.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace recorder_core::chunk {

struct ChunkWriter {
  std::filesystem::path dir;      // the recording's folder
  uint32_t rate = 0;              // sample rate written into the headers
  uint8_t channels = 1;           // channel count written into the headers
  uint32_t frames_per_chunk = 0;  // frames of a full chunk
  uint32_t segment = 0;           // the capture's segment
  uint32_t index = 0;             // index of the next chunk file
  std::vector<uint8_t> chunk;     // ADTS frames of the chunk being collected
  uint32_t frames_in_chunk = 0;
  bool failed = false;            // a write failed; nothing more is written
};

// A chunk file that reached its final name.
struct Written {
  uint32_t segment = 0;
  uint32_t index = 0;
};

// What a call did: nothing, a chunk file written, or the capture's one write failure.
using Outcome = std::expected<std::optional<Written>, std::error_code>;

// A writer for the capture's folder; the rate is clamped to 0..4294967295 and truncated.
ChunkWriter new_writer(std::filesystem::path dir, double sample_rate, uint8_t channels,
                       uint32_t frames_per_chunk, uint32_t segment, uint32_t start_index);

// Frames one AAC access unit and adds it to the chunk; writes the chunk when it holds
// `frames_per_chunk` frames. A packet that is empty or has no header (unsupported rate
// or channel count, a frame over 8191 bytes) is left out. Does nothing once failed.
Outcome add_packet(ChunkWriter& writer, std::span<const uint8_t> payload);

// Writes the collected frames as the next chunk file (nothing when the chunk is empty
// or the writer has failed). On success the index moves on and the chunk is emptied;
// on failure the temporary file is removed, the writer is marked failed and the chunk
// is kept as it is. A segment or index above manifest::MAX_NAME_NUMBER is such a
// failure (value_too_large), before anything is written.
Outcome write_chunk(ChunkWriter& writer);

// Path of the chunk file with the writer's segment and the given index.
std::filesystem::path chunk_path(const ChunkWriter& writer, uint32_t index);

}  // namespace recorder_core::chunk
