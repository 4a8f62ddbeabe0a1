/*
 * Pins down the exact counts that tests relying on the fakes can build on: packet numbers and
 * leftovers for the encoder, output lengths and chosen samples for the resampler.
 */
#include <gtest/gtest.h>

#include "codec/aac.hpp"
#include "codec/resampler.hpp"

TEST(FakeAacEncoder, OnePacketPerFrameNumberedAndTheRestAtTheFlush) {
  auto enc = codec::make_fake_aac_encoder({48000, 2, 128000}, 10);
  EXPECT_EQ(enc->frame_size(), 1024u);
  EXPECT_EQ(enc->priming(), 0u);
  std::vector<float> s(1500);
  const float* planes[2] = {s.data(), s.data()};
  auto a = enc->encode(planes, 1500);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  // Packet number 0 in four bytes, then filler up to the requested 10.
  EXPECT_EQ((*a)[0], (codec::Packet{0, 0, 0, 0, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
  auto b = enc->encode(planes, 600);
  // 476 left over plus 600 make 1076, enough for one more frame.
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0][0], 1);
  auto c = enc->flush();
  ASSERT_EQ(c->size(), 1u);  // 52 samples left
  EXPECT_EQ((*c)[0][0], 2);
  EXPECT_FALSE(enc->encode(planes, 1));
  const float* one[1] = {s.data()};
  EXPECT_FALSE(codec::make_fake_aac_encoder({48000, 2, 128000})->encode(one, 1));
}

TEST(FakeResampler, ExactLengths) {
  auto r = codec::make_fake_resampler(48000.0);
  std::vector<float> s(441);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = float(i);
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) total += r->resample(s, 44100.0).size();
  // Each 441 samples become exactly 480.
  EXPECT_EQ(total, 48000u);
  // 0.2 Hz off counts as the same rate, so the samples come back unchanged.
  EXPECT_EQ(r->resample(s, 48000.2), s);
  EXPECT_TRUE(r->resample(s, 0.0).empty());
  auto down = codec::make_fake_resampler(16000.0);
  std::vector<float> ramp(48);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  auto out = down->resample(ramp, 48000.0);
  ASSERT_EQ(out.size(), 16u);
  // At a third of the rate, every third input sample is kept.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], float(3 * i));
}
