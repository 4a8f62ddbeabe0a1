// The system-audio tap on its own: how the IO proc turns an input buffer list into one
// mono message, the rate and host time the message states, the order of the teardown,
// and the microphone tap's block.
#include "engine_support.hpp"

#include "engine/channel.hpp"
#include "engine/mic.hpp"
#include "engine/tap.hpp"

namespace engine_test {
namespace {

// Points into `samples` without copying, so the vector must outlive the buffer. `bytes` defaults
// to four per float; a smaller value states less than there is, as 8 bytes for three samples, of
// which two count.
pa::IoBuffer io(uint32_t channels, const std::vector<float>& samples, std::optional<uint32_t> bytes = {}) {
  return pa::IoBuffer{channels, samples.data(), bytes.value_or(uint32_t(samples.size() * 4))};
}

TEST(IoMono, BuffersAreSplitIntoChannelsAndMixedDown) {
  const std::vector<float> one{1, 1, 1};
  const std::vector<float> three{3, 3, 3};
  std::vector<float> stereo;  // 1024 bytes: 128 frames of (0.2, 0.4)
  for (int i = 0; i < 128; ++i) {
    stereo.push_back(0.2f);
    stereo.push_back(0.4f);
  }
  // Dealt out in turn, the first channel gets 1, 1, 1 and the second 5, 5. Two samples remain,
  // each (1 + 5) / 2 = 3.
  const std::vector<float> odd{1, 5, 1, 5, 1};  // 20 bytes of two channels
  struct Case {
    const char* name;
    std::vector<pa::IoBuffer> input;
    std::vector<float> expect;
  };
  // The mean runs over the channels found in the whole list: mono buffers of 1 and 3 give 2. A
  // null buffer adds no channel; if its two counted as silence, the ones beside it would shrink to
  // a third.
  const std::vector<Case> cases = {
      {"two mono buffers are two channels", {io(1, one), io(1, three)}, {2, 2, 2}},
      {"stereo interleaved", {io(2, stereo)}, std::vector<float>(128, 0.3f)},
      // The first channel gets one sample more; the shortest length counts.
      {"byte size not a multiple of the frame", {io(2, odd)}, {3, 3}},
      {"a null buffer is skipped", {pa::IoBuffer{2, nullptr, 64}, io(1, one)}, {1, 1, 1}},
      {"no channel count counts as one", {io(0, three)}, {3, 3, 3}},
      {"byte size below the samples", {io(1, three, 8)}, {3, 3}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = macos::io_mono(c.input);
    // An ASSERT, since the loop below uses the index of `got` for `expect` too.
    ASSERT_EQ(got.size(), c.expect.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expect[i], 1e-6) << c.name << " at " << i;
  }
}

class TapTest : public EngineTest {
 protected:
  // The one system-audio message a fed buffer list produced.
  macos::msg::System next_system(macos::Receiver& rx) {
    auto m = macos::recv(rx);
    EXPECT_TRUE(m && std::holds_alternative<macos::msg::System>(*m));
    // The EXPECT above does not leave the function, so this guard keeps std::get from throwing on
    // an empty or different message.
    if (!m || !std::holds_alternative<macos::msg::System>(*m)) return {};
    return std::get<macos::msg::System>(std::move(*m));
  }
};

TEST_F(TapTest, DeviceRateIsTheAggregateRateElseTheTapFormatElse48kHz) {
  struct Case {
    std::optional<pa::Format> tap_format;
    double aggregate_rate;  // 0: unreadable
    double expect;
  };
  // The aggregate's rate wins whenever it can be read: 96,000 beats the tap format's 32,000. With
  // 0 the format counts, and without a format 48,000.
  for (const auto& c : std::vector<Case>{{std::nullopt, 0, 48000},
                                         {std::nullopt, 44100, 44100},
                                         {pa::Format{32000, 2}, 0, 32000},
                                         {pa::Format{32000, 2}, 96000, 96000}}) {
    audio->set_tap_format(c.tap_format);
    audio->set_aggregate_rate(c.aggregate_rate);
    auto ch = macos::make_channel();
    // The tap is declared after the channel and so is destroyed first, at the end of each round;
    // the next round starts with new settings and no tap left over.
    auto tap = macos::start_tap(audio, ch.tx, {});
    ASSERT_TRUE(tap) << c.expect;
    EXPECT_EQ((*tap)->rate, c.expect);
    ASSERT_EQ(audio->feed_system({sim::SystemBuffer{1, {0.5f, 0.5f}}}), 1u);
    const auto m = next_system(ch.rx);
    // The message must state the same rate as the tap, because the receiver knows the samples'
    // rate only from it.
    EXPECT_EQ(m.rate, c.expect);
    EXPECT_EQ(m.samples, (std::vector<float>{0.5f, 0.5f}));
  }
}

TEST_F(TapTest, HostTimeIsConvertedWithTheTimebase) {
  audio->set_timebase({125, 3});
  auto ch = macos::make_channel();
  auto tap = macos::start_tap(audio, ch.tx, {});
  ASSERT_TRUE(tap);
  struct Case {
    pa::AudioTimeStamp time;
    std::optional<uint64_t> expect;
  };
  // 3000 × 125 / 3 = 125,000 ns. A time that is flagged invalid or is 0 gives no host time. 2^62 ×
  // 125 / 3 does not fit into 64 bits and must stop at the largest value instead of wrapping round
  // to a small one.
  for (const auto& c : std::vector<Case>{{{3000, true}, 125'000},
                                         {{3000, false}, std::nullopt},
                                         {{0, true}, std::nullopt},
                                         {{uint64_t{1} << 62, true}, std::numeric_limits<uint64_t>::max()}}) {
    ASSERT_EQ(audio->feed_system({sim::SystemBuffer{1, {0.1f}}}, c.time), 1u);
    EXPECT_EQ(next_system(ch.rx).host_ns, c.expect) << c.time.host_time;
  }
}

TEST_F(TapTest, TeardownStopsTheProcBeforeTheAggregateAndTheAggregateBeforeTheTap) {
  auto ch = macos::make_channel();
  auto tap = macos::start_tap(audio, ch.tx, {});
  ASSERT_TRUE(tap);
  // The journal also holds the calls of the setup; only entries from here on belong to the
  // teardown.
  const size_t before = audio->journal().size();
  // Resets the owned tap inside the result, which runs the whole teardown before the next line
  // reads the journal.
  tap->reset();
  const auto j = audio->journal();
  std::vector<std::string> ops;
  for (size_t i = before; i < j.size(); ++i) {
    ops.push_back(j[i].op);
    // Status 0 for each call shows that nothing was taken away while a later step still needed it.
    EXPECT_EQ(j[i].status, 0) << j[i].op;
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"device_stop", "destroy_io_proc", "destroy_aggregate_device",
                                           "destroy_process_tap"}));
  EXPECT_TRUE(audio->taps().empty());
  EXPECT_TRUE(audio->aggregates().empty());
  EXPECT_TRUE(audio->io_procs().empty());
}

TEST_F(TapTest, RefusedIoProcDestroysTheAggregateThenTheTap) {
  // The third of the setup steps fails, so what the first two made has to be undone in reverse
  // order.
  audio->fail_next(sim::Fault::io_proc);
  auto ch = macos::make_channel();
  const size_t before = audio->journal().size();
  auto tap = macos::start_tap(audio, ch.tx, {});
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().step, macos::TapFailure::Step::io_proc);
  const auto j = audio->journal();
  std::vector<std::string> ops;
  for (size_t i = before; i < j.size(); ++i) ops.push_back(j[i].op);
  // The refused create_io_proc is in the journal too. No device_stop or destroy_io_proc follows,
  // since there is no proc to stop or destroy.
  EXPECT_EQ(ops, (std::vector<std::string>{"create_process_tap", "create_aggregate_device", "create_io_proc",
                                           "destroy_aggregate_device", "destroy_process_tap"}));
  EXPECT_TRUE(audio->taps().empty());
  EXPECT_TRUE(audio->aggregates().empty());
}

TEST_F(TapTest, MicrophoneBlockSendsTheMeanOfItsChannelsWithRateAndHostTime) {
  auto ch = macos::make_channel();
  // With the timebase 2/1 the host time 500 becomes 1000 ns.
  auto block = macos::mic_tap_block(ch.tx, 44100, pa::Timebase{2, 1});
  const std::vector<float> left{0.2f, 0.4f, 0.6f};
  const std::vector<float> right{0.0f, 0.0f, 0.2f};
  const float* planes[2] = {left.data(), right.data()};
  block(pa::PcmBuffer{3, 2, planes}, pa::AudioTimeStamp{500, true});
  // Empty buffers send nothing.
  block(pa::PcmBuffer{0, 2, planes}, pa::AudioTimeStamp{});
  block(pa::PcmBuffer{3, 2, {}}, pa::AudioTimeStamp{});
  // One channel passes unchanged, and the default time stamp gives no host time. As this is the
  // second message received below, the two empty buffers before it sent none.
  block(pa::PcmBuffer{3, 1, std::span<const float* const>(planes, 1)}, pa::AudioTimeStamp{});
  // The block was made with the sender. Both it and `ch.tx` are let go, so the last recv finds a
  // closed channel and returns empty instead of waiting.
  block = nullptr;
  ch.tx.reset();

  auto m = macos::recv(ch.rx);
  ASSERT_TRUE(m && std::holds_alternative<macos::msg::Mic>(*m));
  // Refers into `m`, which is assigned again below; `mic` must not be used after that.
  const auto& mic = std::get<macos::msg::Mic>(*m);
  ASSERT_EQ(mic.samples.size(), 3u);
  EXPECT_NEAR(mic.samples[0], 0.1f, 1e-6);
  EXPECT_NEAR(mic.samples[1], 0.2f, 1e-6);
  EXPECT_NEAR(mic.samples[2], 0.4f, 1e-6);
  EXPECT_EQ(mic.rate, 44100);
  EXPECT_EQ(mic.host_ns, std::optional<uint64_t>(1000));

  m = macos::recv(ch.rx);
  ASSERT_TRUE(m && std::holds_alternative<macos::msg::Mic>(*m));
  EXPECT_EQ(std::get<macos::msg::Mic>(*m).samples, left);
  EXPECT_EQ(std::get<macos::msg::Mic>(*m).host_ns, std::nullopt);
  EXPECT_FALSE(macos::recv(ch.rx));
}

}  // namespace
}  // namespace engine_test
