// Recordings from start to stop on the simulated machine: real AAC chunk files read back
// with a decoder, the mono mix and the stereo pair, rates, chunk sizes, level events at
// their pace, system-audio silence and rate notes, discard, and failed chunk writes.
#include "engine_support.hpp"

#include "engine/capture.hpp"
#include "engine/channel.hpp"
#include "engine/encode.hpp"
#include "recorder_core/adts.hpp"
#include "recorder_core/manifest.hpp"

namespace engine_test {
namespace {

using macos::engine;
namespace adts = recorder_core::adts;

// Takes its length from `l`, so `r` must be at least as long. {1, 2} and {3, 4} give {1, 3, 2, 4}.
std::vector<float> interleave(const std::vector<float>& l, const std::vector<float>& r) {
  std::vector<float> out;
  for (size_t i = 0; i < l.size(); ++i) {
    out.push_back(l[i]);
    out.push_back(r[i]);
  }
  return out;
}

class RecordingTest : public EngineTest {
 protected:
  // Feeds `buffers` microphone buffers of 1024 frames (440 Hz), each after a system
  // buffer (1000 Hz, stereo interleaved) when `with_system`.
  void feed(int buffers, bool with_system, double mic_rate = 48000) {
    // One buffer holds as many samples as one AAC frame, so at 48 kHz the number of buffers is
    // also the number of frames, apart from the encoder's start and end. A failed ASSERT in here
    // leaves only this helper; the test itself goes on.
    const size_t n = 1024;
    for (int k = 0; k < buffers; ++k) {
      if (with_system) {
        // The offset grows by 1024 with each round, so the tone runs on across the buffer borders
        // instead of starting anew.
        auto s = sine(n, 1000, 48000, 0.3, size_t(k) * n);
        ASSERT_EQ(audio->feed_system({sim::SystemBuffer{2, interleave(s, s)}}), 1u);
      }
      ASSERT_EQ(audio->feed_default_input({sine(n, 440, mic_rate, 0.3, size_t(k) * n)}), 1u);
    }
  }

  // What was read from the chunk files: one scan per file, and the bytes of the files joined in
  // index order.
  struct Chunks {
    std::vector<adts::AdtsScan> scans;
    std::vector<uint8_t> all;
  };
  // Reads `count` files with the indexes `first`, `first + 1` and so on. The checks are EXPECTs,
  // so a bad file is reported with its path and the rest are still read.
  Chunks read_chunks(uint32_t segment, uint32_t first, size_t count) {
    Chunks c;
    for (uint32_t i = 0; i < count; ++i) {
      auto p = dir / recorder_core::manifest::chunk_file_name(segment, first + i);
      EXPECT_TRUE(std::filesystem::exists(p)) << p;
      auto bytes = read_bytes(p);
      c.scans.push_back(adts::scan(bytes));
      EXPECT_TRUE(c.scans.back().complete) << p;
      // ADTS frames carry their own headers, so chunks joined in order decode as one stream. That
      // lets a test check the sound across chunk borders.
      c.all.insert(c.all.end(), bytes.begin(), bytes.end());
    }
    return c;
  }
};

TEST_F(RecordingTest, MonoMixOfMicrophoneAndSystemDecodes) {
  base::json a = args();
  a["systemAudio"] = true;
  // 94 buffers give 95 to 97 frames: four chunks of 20 and a last one of 15 to 17. Segment 3 and
  // start index 7 differ from zero, so a file name or event that ignored them would show.
  a["framesPerChunk"] = 20;
  a["segment"] = 3;
  a["startIndex"] = 7;
  ASSERT_TRUE(engine("start", a));
  feed(94, true);  // about 2 s
  // Real time, measured around the stop alone: it must finish the last chunk and answer, and a
  // stop that hangs on its threads must not pass.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine("stop", {}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_FALSE(macos::is_recording());

  const auto chunks = Events::get().of("chunk");
  ASSERT_EQ(chunks.size(), 5u);  // 4 × 20 frames, then the rest at the stop
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Compares the whole object, so an extra or missing key fails too. The indexes run from 7 to
    // 11.
    EXPECT_EQ(chunks[i], base::json({{"type", "chunk"}, {"meetingId", guid(1)}, {"segment", 3}, {"index", 7 + i}}));
  }
  EXPECT_EQ(chunk_files().size(), 5u);
  const auto c = read_chunks(3, 7, 5);
  uint32_t frames = 0;
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c.scans[i].frames, 20u);
  for (const auto& s : c.scans) {
    EXPECT_EQ(s.rate, 48000u);
    EXPECT_EQ(s.channels, 1u);
    frames += s.frames;
  }
  EXPECT_GT(c.scans[4].frames, 0u);
  EXPECT_LE(c.scans[4].frames, 20u);
  // 94 × 1024 samples with the encoder's start delay and the flushed last frame.
  EXPECT_GE(frames, 95u);
  EXPECT_LE(frames, 97u);

  const auto d = decode_adts(c.all);
  ASSERT_EQ(d.rate, 48000);
  ASSERT_EQ(d.channels, 1);
  // The decoder must find as many frames as the header scan counted, which shows that no frame is
  // cut at a chunk border.
  EXPECT_EQ(d.frames, static_cast<int>(frames));
  const auto& x = d.planes[0];
  ASSERT_GE(x.size(), 94u * 1024);
  // Skips four frames at the start, where the encoder's delay lies, and takes one second. It ends
  // at sample 52,096 of at least 96,256, well before the tail.
  std::vector<float> mid(x.begin() + 4096, x.begin() + 4096 + 48000);
  EXPECT_GT(tone(mid, 440, 48000), 0.05);
  EXPECT_GT(tone(mid, 1000, 48000), 0.05);
  // Nobody fed 3000 Hz. The low value shows that the two results above come from the tones and not
  // from a measure that is high for any sound.
  EXPECT_LT(tone(mid, 3000, 48000), 0.01);
}

TEST_F(RecordingTest, StereoPutsMicrophoneLeftAndSystemRight) {
  base::json a = args();
  a["systemAudio"] = true;
  a["channels"] = 2;
  a["bitRate"] = 128000;
  ASSERT_TRUE(engine("start", a));
  // 60 × 1024 = 61,440 samples, more than the 44,096 that the slices below reach into.
  feed(60, true);
  ASSERT_TRUE(engine("stop", {}));
  // The test sets no chunk size: the one from args() must hold the whole 1.28 s, so that only the
  // stop writes a chunk.
  ASSERT_EQ(Events::get().of("chunk").size(), 1u);
  const auto c = read_chunks(0, 0, 1);
  EXPECT_EQ(c.scans[0].channels, 2u);
  const auto d = decode_adts(c.all);
  ASSERT_EQ(d.channels, 2);
  std::vector<float> left(d.planes[0].begin() + 4096, d.planes[0].begin() + 4096 + 40000);
  std::vector<float> right(d.planes[1].begin() + 4096, d.planes[1].begin() + 4096 + 40000);
  EXPECT_GT(tone(left, 440, 48000), 0.05);
  // The upper bounds matter as much as the lower ones: a mono mix copied to both sides would pass
  // the checks for the wanted tone and fail here.
  EXPECT_LT(tone(left, 1000, 48000), 0.01);
  EXPECT_GT(tone(right, 1000, 48000), 0.05);
  EXPECT_LT(tone(right, 440, 48000), 0.01);
}

TEST_F(RecordingTest, VoiceQualityResamplesTo16kHz) {
  base::json a = args();
  a["sampleRate"] = 16000;
  a["bitRate"] = 32000;
  // 156 frames at 16 kHz are about 10 s, so the 3 s below stay in one chunk. 141 × 1024 / 3 =
  // 48,128 samples, which are exactly 47 frames; the bound of 50 leaves room for delay and flush.
  a["framesPerChunk"] = 156;
  ASSERT_TRUE(engine("start", a));
  feed(141, false);  // about 3 s at 48 kHz: 48,128 samples at 16 kHz, 47 frames
  ASSERT_TRUE(engine("stop", {}));
  const auto c = read_chunks(0, 0, 1);
  EXPECT_EQ(c.scans[0].rate, 16000u);
  EXPECT_GE(c.scans[0].frames, 47u);
  EXPECT_LE(c.scans[0].frames, 50u);
  const auto d = decode_adts(c.all);
  ASSERT_EQ(d.rate, 16000);
  // Two frames are skipped, then one second is taken at the new rate. Finding 440 Hz there shows
  // that the sound was really converted: samples merely relabelled as 16 kHz would sound at a
  // third of the pitch.
  std::vector<float> mid(d.planes[0].begin() + 2048, d.planes[0].begin() + 2048 + 16000);
  EXPECT_GT(tone(mid, 440, 16000), 0.05);
}

TEST_F(RecordingTest, DiscardWritesNothingMore) {
  base::json a = args();
  a["framesPerChunk"] = 10;
  ASSERT_TRUE(engine("start", a));
  feed(25, false);  // two full chunks and a rest
  ASSERT_TRUE(engine("discard", {}));
  // Read without a wait, so the discard must answer only after the queued buffers are handled. A
  // stop would have written the rest of about five frames as a third chunk.
  EXPECT_EQ(Events::get().of("chunk").size(), 2u);
  EXPECT_EQ(chunk_files().size(), 2u);
}

TEST_F(RecordingTest, PausedCaptureReceivesNothingAndKeepsItsChunk) {
  base::json a = args();
  // Far more than the 20 buffers fed, so a second chunk could only come from the pause or the
  // resume cutting the recording.
  a["framesPerChunk"] = 1000;
  ASSERT_TRUE(engine("start", a));
  feed(10, false);
  ASSERT_TRUE(engine("pause", {}));
  // Zero receivers is the real proof that the pause holds. One stray buffer would make 21 frames,
  // which the range at the end still accepts.
  EXPECT_EQ(audio->feed_default_input({sine(1024, 440, 48000, 0.3)}), 0u);
  ASSERT_TRUE(engine("resume", {}));
  feed(10, false);
  ASSERT_TRUE(engine("stop", {}));
  const auto c = read_chunks(0, 0, 1);
  EXPECT_GE(c.scans[0].frames, 20u);
  EXPECT_LE(c.scans[0].frames, 22u);
}

TEST_F(RecordingTest, StopWithoutAudioWritesNoChunk) {
  ASSERT_TRUE(engine("start", args()));
  ASSERT_TRUE(engine("stop", {}));
  EXPECT_TRUE(chunk_files().empty());
  EXPECT_TRUE(Events::get().of("chunk").empty());
}

// With the exact stand-in encoder and one frame per chunk, every 1024-frame microphone
// buffer writes one chunk: its "chunk" event marks the buffer as handled.
class PacedTest : public RecordingTest {
 protected:
  // The factories are set before the base SetUp; a test that changes one later has to call
  // install() again, as the one with the unsupported rate does.
  void SetUp() override {
    encoder_factory = [](const codec::AacConfig& c) -> std::expected<std::unique_ptr<codec::AacEncoder>, std::string> {
      return codec::make_fake_aac_encoder(c);
    };
    resampler_factory = codec::make_fake_resampler;
    RecordingTest::SetUp();
    // The tests move time through this pointer. The cast gives null if `clock_` is another kind of
    // clock.
    manual = std::dynamic_pointer_cast<base::ManualClock>(clock_);
  }
  base::json paced_args(bool system) {
    base::json a = args();
    a["framesPerChunk"] = 1;
    a["systemAudio"] = system;
    return a;
  }
  // Feeds one buffer and waits for its chunk, so that the clock is not moved while the encode
  // thread still works on it. `s` must hold 1024 samples: a shorter buffer fills no frame, and the
  // wait would run out.
  void mic_buffer(const std::vector<float>& s) {
    const size_t before = Events::get().of("chunk").size();
    ASSERT_EQ(audio->feed_default_input({s}), 1u);
    ASSERT_TRUE(Events::get().wait("chunk", before + 1));
  }
  std::shared_ptr<base::ManualClock> manual;
};

TEST_F(PacedTest, LevelEventsComeAtMostEvery250ms) {
  ASSERT_TRUE(engine("start", paced_args(false)));
  // Buffers at 100 and 200 ms come too soon after the event at 0; 300 is the first past 250. The
  // next limit is 550, so 600 follows.
  for (int i = 0; i < 7; ++i) {  // at 0, 100, ..., 600 ms
    mic_buffer(std::vector<float>(1024, 0.0f));
    manual->advance(100ms);
  }
  ASSERT_TRUE(engine("stop", {}));  // every buffer handled
  const auto levels = Events::get().of("level");
  ASSERT_EQ(levels.size(), 3u);  // at 0, 300 and 600 ms
  for (const auto& l : levels) {
    EXPECT_EQ(l["level"], 0.0);
    EXPECT_EQ(l["meetingId"], guid(1));
    EXPECT_FALSE(l.contains("systemAudio"));
  }
  // One frame is held in no unfinished chunk: each was written at once.
  EXPECT_EQ(levels[0]["liveSeconds"], 0.0);
}

// The values fit a straight line over decibels from -50 to 0: 0.01 is -40 dB, and (-40 + 50) / 50
// = 0.2; 0.001 is -60 dB and ends at 0. Empty input must give 0 as well, not the result of a
// division by zero.
TEST(Level, Table) {
  struct Case {
    std::vector<float> x;
    float expect;
  };
  std::vector<float> square(1024);
  // The sign flips every eight samples while the magnitude stays 1, so the mean is 0 and the level
  // is still full.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 ? 1.0f : -1.0f;
  const std::vector<Case> cases = {
      {std::vector<float>(512, 0.0f), 0.0f},
      {square, 1.0f},
      {std::vector<float>(512, 0.01f), 0.2f},
      {std::vector<float>(512, 0.001f), 0.0f},
      {{}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(macos::level_of(c.x), c.expect, 1e-5);
}

TEST_F(PacedTest, SystemAudioTurnsSilentAfterFiveSecondsWithoutSound) {
  ASSERT_TRUE(engine("start", paced_args(true)));
  mic_buffer(sine(1024, 440, 48000, 0.5));
  // No system buffer is fed at all. Microphone buffers come at 0, 4999, 5000 and 5250 ms, and
  // level events at 0, 4999 and 5250, the last one 251 ms after the one before. The state is thus
  // seen 1 ms before the limit and then after it.
  manual->advance(4999ms);
  mic_buffer(sine(1024, 440, 48000, 0.5));
  manual->advance(1ms);
  mic_buffer(sine(1024, 440, 48000, 0.5));  // too soon for a level event
  manual->advance(250ms);
  mic_buffer(sine(1024, 440, 48000, 0.5));
  ASSERT_TRUE(engine("stop", {}));  // every buffer handled
  const auto levels = Events::get().of("level");
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0]["systemAudio"], "active");
  EXPECT_EQ(levels[0]["levelSystem"], 0.0);
  EXPECT_GT(levels[0]["level"].get<double>(), 0.5);
  EXPECT_EQ(levels[1]["systemAudio"], "active") << base::json(levels).dump();
  EXPECT_EQ(levels[2]["systemAudio"], "silent");
  EXPECT_GE(recorder_core::macos::SYS_SILENT_MS.load(), 5250u);
}

// Buffers for 100 ms per round show the true rate: 490 frames per 10 ms are 49,000 Hz, 2.1 % too
// fast, and are noted; 48,500 Hz, 1 % too fast, is not; 46,000 Hz, 4.2 % too slow, is.
TEST_F(PacedTest, SystemRateFarOffItsStatedRateIsNotedOnce) {
  struct Case {
    size_t frames_per_10ms;  // stated as 48000 Hz
    size_t notes;
  };
  for (const auto& c : std::vector<Case>{{490, 1}, {485, 0}, {480, 0}, {460, 1}}) {
    Events::get().clear();
    ASSERT_TRUE(engine("start", paced_args(true)));
    for (int i = 0; i <= 120; ++i) {  // 12 s
      std::vector<float> s(c.frames_per_10ms * 2, 0.1f);
      for (int k = 0; k < 10; ++k) ASSERT_EQ(audio->feed_system({sim::SystemBuffer{2, s}}), 1u);
      mic_buffer(std::vector<float>(1024, 0.1f));
      manual->advance(100ms);
    }
    ASSERT_TRUE(engine("stop", {}));
    size_t notes = 0;
    // Counts only this kind of note; the comparison adds 0 or 1. The rate stays off for the whole
    // 12 s, yet one note is expected.
    for (const auto& n : Events::get().of("note")) notes += n["note"] == "system_audio_rate";
    EXPECT_EQ(notes, c.notes) << c.frames_per_10ms;
  }
}

TEST_F(PacedTest, DeletedFolderEndsTheCaptureWithOneStorageEvent) {
  ASSERT_TRUE(engine("start", paced_args(false)));
  mic_buffer(std::vector<float>(1024, 0.1f));
  std::filesystem::remove_all(dir);
  // Not mic_buffer(), which would wait for a chunk event that cannot come.
  ASSERT_EQ(audio->feed_default_input({std::vector<float>(1024, 0.1f)}), 1u);
  ASSERT_TRUE(Events::get().wait("storage"));
  // Checked right after the event arrives, so the capture must be halted before the event is sent.
  EXPECT_FALSE(macos::is_recording());
  EXPECT_EQ(Events::get().of("storage").size(), 1u);
  EXPECT_EQ(Events::get().of("storage")[0], base::json({{"type", "storage"}, {"meetingId", guid(1)}}));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(Events::get().of("chunk").size(), 1u);
}

// A failed write of an earlier capture's encoder halts only that capture, never the one
// that runs now.
TEST_F(PacedTest, StaleStorageFailureLeavesTheNewerCaptureRunning) {
  ASSERT_TRUE(engine("start", paced_args(false)));
  const uint64_t current = recorder_core::macos::GEN.load();

  auto setup_args = macos::read_start_args(paced_args(false));
  ASSERT_TRUE(setup_args);
  setup_args->meeting_id = guid(9);
  setup_args->dir = (dir / "gone").string();
  // One generation behind the running capture, so this loop counts as an earlier one when its
  // write fails. The folder "gone" is never created, which makes the write fail.
  auto gen = std::make_shared<std::atomic<uint64_t>>(current - 1);
  macos::Channel ch = macos::make_channel();
  std::thread loop([rx = ch.rx, s = macos::EncodeSetup{*setup_args, macos::platform(), gen}]() mutable {
    macos::encode_loop(rx, std::move(s));
  });
  macos::send(ch.tx, macos::msg::Mic{std::vector<float>(1024, 0.1f), 48000, std::nullopt});
  ASSERT_TRUE(Events::get().wait("storage"));
  EXPECT_EQ(Events::get().of("storage")[0]["meetingId"], guid(9));
  EXPECT_TRUE(macos::is_recording());
  {
    // The loop must still answer after the failure; otherwise whoever stops or discards such a
    // capture would wait forever.
    auto [reply, done] = macos::make_reply();
    macos::send(ch.tx, macos::msg::Discard{reply});
    done.wait();
  }
  // Lets go of the sender before the join, so that the loop is not left waiting for another
  // message.
  ch.tx.reset();
  loop.join();
  mic_buffer(std::vector<float>(1024, 0.1f));  // the running capture still writes
}

TEST_F(PacedTest, ClosedChannelEndsTheLoopWithoutALastChunk) {
  auto setup_args = macos::read_start_args(args());
  ASSERT_TRUE(setup_args);
  macos::Channel ch = macos::make_channel();
  std::thread loop([rx = ch.rx, s = macos::EncodeSetup{*setup_args, macos::platform(),
                                                       std::make_shared<std::atomic<uint64_t>>(0)}]() mutable {
    macos::encode_loop(rx, std::move(s));
  });
  // Four frames, too few to fill a chunk of the size in args(). Only a stop message writes such a
  // rest; a sender that goes away does not.
  macos::send(ch.tx, macos::msg::Mic{std::vector<float>(4096, 0.1f), 48000, std::nullopt});
  ch.tx.reset();
  loop.join();
  EXPECT_TRUE(chunk_files().empty());
}

TEST_F(PacedTest, UnsupportedRateDrainsAndStillAnswersTheStop) {
  encoder_factory = nullptr;  // the real encoder: 44000 Hz has no AAC rate
  // Installs again so that the changed factory takes effect. The start still succeeds: the missing
  // encoder shows only in what follows, no chunk and no level, while the stop gets its answer.
  install();
  base::json a = paced_args(false);
  a["sampleRate"] = 44000;
  ASSERT_TRUE(engine("start", a));
  ASSERT_EQ(audio->feed_default_input({std::vector<float>(1024, 0.1f)}), 1u);
  ASSERT_TRUE(engine("stop", {}));
  EXPECT_TRUE(chunk_files().empty());
  EXPECT_TRUE(Events::get().of("level").empty());
}

}  // namespace
}  // namespace engine_test
