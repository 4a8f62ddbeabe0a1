/*
 * Runs the chunk writer against a real temporary folder and compares what it returns with what is
 * on disk. add_packet collects packets in memory as ADTS frames and writes a file once
 * frames_per_chunk is reached; write_chunk writes a shorter remainder at the stop. Both answer in
 * two layers: the outer one fails on a write error, and the inner one is set only when a file was
 * written. After one failure the writer is spent, and later calls succeed without writing
 * anything.
 */
#include "recorder_core/chunk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "recorder_core/adts.hpp"
#include "recorder_core/manifest.hpp"

namespace chunk = recorder_core::chunk;
namespace adts = recorder_core::adts;
namespace fs = std::filesystem;

namespace {

class ChunkFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // A test may have taken the folder's permissions away; give them back for the removal.
  void TearDown() override {
    // The overload with an error_code doesn't throw when the change fails, for example because the
    // folder is gone.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // Sorted, because a directory iterator has no fixed order. Temporary files are listed too, so
  // comparing the full list also shows that none was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the frames back from disk, so the counts don't rest on the writer's own counters.
  adts::AdtsScan scan_file(const std::string& name) const {
    auto bytes = base::read_file(dir_ / name);
    EXPECT_TRUE(bytes);
    return adts::scan(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  }
  // Must stay above dir_: members are initialised in the order of declaration, and dir_ copies its
  // path.
  base::testing::TempDir tmp_{"tamo-chunk-test"};
  fs::path dir_ = tmp_.path;
};

std::vector<uint8_t> packet(std::size_t n, uint8_t fill = 0x5A) { return std::vector<uint8_t>(n, fill); }

}  // namespace

TEST_F(ChunkFiles, FramesPerChunkThreeEightPacketsGiveThreeFiles) {
  auto w = chunk::new_writer(dir_, 48000.0, 2, 3, 4, 10);
  std::vector<chunk::Written> written;
  for (int i = 0; i < 8; ++i) {
    auto r = chunk::add_packet(w, packet(100 + i));
    ASSERT_TRUE(r);
    // Set only by the packet that completes a chunk, here at i = 2 and i = 5; the last two packets
    // stay in memory.
    if (*r) written.push_back(**r);
  }
  auto last = chunk::write_chunk(w);  // the stop's last, shorter chunk
  ASSERT_TRUE(last && *last);
  written.push_back(**last);
  ASSERT_EQ(written.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(written[i].segment, 4u);
    EXPECT_EQ(written[i].index, 10u + i);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"s4-10.aac", "s4-11.aac", "s4-12.aac"}));
  EXPECT_EQ(scan_file("s4-10.aac").frames, 3u);
  EXPECT_EQ(scan_file("s4-11.aac").frames, 3u);
  auto s = scan_file("s4-12.aac");
  EXPECT_EQ(s.frames, 2u);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.rate, 48000u);
  EXPECT_EQ(s.channels, 2u);
  // Packets 6 and 7 have 106 and 107 bytes, each behind its own 7-byte header: 227 bytes in all.
  EXPECT_EQ(fs::file_size(dir_ / "s4-12.aac"), 2 * 7 + 106 + 107u);
  // The index already names the next file, one past the last one written.
  EXPECT_EQ(w.index, 13u);
  EXPECT_EQ(w.frames_in_chunk, 0u);
  // Nothing collected: the stop writes no empty file.
  auto none = chunk::write_chunk(w);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(ChunkFiles, FileContentIsHeaderThenPayload) {
  auto w = chunk::new_writer(dir_, 48000.0, 1, 1, 0, 0);
  std::vector<uint8_t> p(100);
  // Each byte holds its own offset, so finding 42 at 7 + 42 shows that the payload starts right
  // behind the header.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  auto r = chunk::add_packet(w, p);
  ASSERT_TRUE(r && *r);
  auto bytes = base::read_file(dir_ / "s0-0.aac");
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 107u);
  const uint8_t expect[7] = {0xFF, 0xF1, 0x4C, 0x40, 0x0D, 0x7F, 0xFC};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(static_cast<uint8_t>((*bytes)[i]), expect[i]);
  EXPECT_EQ(static_cast<uint8_t>((*bytes)[7 + 42]), 42);
}

TEST_F(ChunkFiles, PacketsWithoutHeaderAreLeftOut) {
  struct Case {
    double rate;
    uint8_t channels;
    std::size_t size;
  };
  const Case cases[] = {{48000.0, 1, 0}, {48000.0, 1, 8185}, {44000.0, 1, 10}, {48000.0, 0, 10},
                        {48000.0, 8, 10}, {-1.0, 1, 10}};
  for (const auto& c : cases) {
    // With one frame per chunk an accepted packet would be written at once, so an empty folder
    // shows that nothing was collected. Leaving a packet out isn't a failure: the outer result
    // still succeeds.
    auto w = chunk::new_writer(dir_, c.rate, c.channels, 1, 0, 0);
    auto r = chunk::add_packet(w, packet(c.size));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(w.frames_in_chunk, 0u);
    EXPECT_TRUE(w.chunk.empty());
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(ChunkFiles, RateIsTruncatedForTheHeader) {
  auto w = chunk::new_writer(dir_, 16000.9, 1, 2, 0, 0);
  EXPECT_EQ(w.rate, 16000u);
  // Converting a double that is out of range, or NaN, to an integer is undefined in C++, so such
  // rates need handling before the cast: too large becomes the uint32_t maximum, and NaN becomes
  // 0.
  EXPECT_EQ(chunk::new_writer(dir_, 1e12, 1, 1, 0, 0).rate, 4294967295u);
  EXPECT_EQ(chunk::new_writer(dir_, std::nan(""), 1, 1, 0, 0).rate, 0u);
}

// 0 acts like 1, so each packet gives a file of its own.
TEST_F(ChunkFiles, FramesPerChunkZeroWritesEveryFrame) {
  auto w = chunk::new_writer(dir_, 16000.0, 1, 0, 1, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = chunk::add_packet(w, packet(20));
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"s1-0.aac", "s1-1.aac", "s1-2.aac"}));
}

TEST_F(ChunkFiles, DeletedFolderFailsOnceAndLeavesNoTemporaryFile) {
  // The writer is made before its folder exists; the folder is needed only when a chunk is
  // written.
  auto w = chunk::new_writer(dir_ / "rec", 48000.0, 1, 2, 0, 0);
  fs::create_directories(dir_ / "rec");
  // One of two frames: it stays in memory, so the removal of the folder shows only at the next
  // packet.
  ASSERT_TRUE(chunk::add_packet(w, packet(10)));
  fs::remove_all(dir_ / "rec");
  auto r = chunk::add_packet(w, packet(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(w.failed);
  EXPECT_EQ(w.frames_in_chunk, 2u);  // kept as it was
  EXPECT_EQ(w.index, 0u);
  // Spent: later packets and the stop's write report nothing more.
  fs::create_directories(dir_ / "rec");
  // The folder is back, so a retry could succeed; the writer must still not try again or write the
  // two frames it kept.
  for (int i = 0; i < 5; ++i) {
    auto more = chunk::add_packet(w, packet(10));
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
  }
  auto last = chunk::write_chunk(w);
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  EXPECT_TRUE(fs::is_empty(dir_ / "rec"));
}

TEST_F(ChunkFiles, EveryNameWrittenReadsBackAndNoneIsWrittenPastTheLargest) {
  const uint32_t last = recorder_core::manifest::MAX_NAME_NUMBER;
  auto w = chunk::new_writer(dir_, 48000.0, 1, 1, last, last);
  auto r = chunk::add_packet(w, packet(10));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(names(), std::vector<std::string>{"s999999999-999999999.aac"});
  for (const auto& n : names()) {
    EXPECT_EQ(recorder_core::manifest::parse_chunk_file_name(n),
              (recorder_core::manifest::Part{last, last}));
  }
  // The next index has ten digits: the writer fails once and writes nothing more.
  auto past = chunk::add_packet(w, packet(10));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), std::errc::value_too_large);
  EXPECT_TRUE(w.failed);
  // The segment obeys the same limit on its own, here with an index of 0.
  auto seg = chunk::new_writer(dir_, 48000.0, 1, 1, last + 1, 0);
  EXPECT_FALSE(chunk::add_packet(seg, packet(10)));
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(ChunkFiles, FailedRenameRemovesTheTemporaryFile) {
  // The final name is taken by a folder that holds a file, so the rename fails after
  // the temporary file has been written and synced.
  fs::create_directories(dir_ / "s0-0.aac" / "x");
  auto w = chunk::new_writer(dir_, 48000.0, 1, 1, 0, 0);
  auto r = chunk::add_packet(w, packet(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(w.failed);
  EXPECT_FALSE(fs::exists(dir_ / "s0-0.aac.tmp"));
  // The one entry left is the folder that blocked the name.
  EXPECT_EQ(names(), (std::vector<std::string>{"s0-0.aac"}));
}

// Mode 0500 lets the owner list and enter the folder but not create files in it. TearDown adds the
// write permission again.
TEST_F(ChunkFiles, UnwritableFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ::chmod(dir_.c_str(), 0500);
  auto w = chunk::new_writer(dir_, 48000.0, 1, 1, 0, 0);
  EXPECT_FALSE(chunk::add_packet(w, packet(10)));
  EXPECT_TRUE(w.failed);
}

TEST_F(ChunkFiles, StaleTemporaryFileIsReplaced) {
  {
    // The inner block closes the stream, so the old content is on disk before the writer starts.
    std::ofstream stale(dir_ / "s2-5.aac.tmp");
    stale << std::string(5000, 'x');
  }
  auto w = chunk::new_writer(dir_, 48000.0, 1, 1, 2, 5);
  auto r = chunk::add_packet(w, packet(10));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(names(), (std::vector<std::string>{"s2-5.aac"}));
  // 7 + 10 = 17 bytes: the 5000 old ones must be cut off, neither appended to nor partly
  // overwritten.
  EXPECT_EQ(fs::file_size(dir_ / "s2-5.aac"), 17u);
}
