/*
 * Checks the fan-out that offers published PCM blocks to subscribers through bounded queues. A
 * receiver has its own queue, which try_recv empties oldest first, returning nothing once it is
 * empty. When a queue is full, publish drops the new block for that receiver and counts it there
 * and on the fan-out.
 */
#include "recorder_core/pcm.hpp"

#include <gtest/gtest.h>

namespace pcm = recorder_core::pcm;

namespace {

// The samples and segment are fixed, so tests tell blocks apart by t or source.
pcm::PcmBlock block(double t, pcm::PcmSource source = pcm::PcmSource::microphone) {
  pcm::PcmBlock b;
  b.samples = std::make_shared<const std::vector<float>>(std::vector<float>{0.1f, 0.2f});
  b.t = t;
  b.segment = 3;
  b.source = source;
  return b;
}

}  // namespace

TEST(PcmFanout, ProcessFanoutStartsWithoutSubscribers) {
  // Holds only while nothing else in this process has subscribed to the shared PCM.
  EXPECT_FALSE(pcm::has_subscribers(pcm::PCM));
  pcm::publish(pcm::PCM, block(0.0));  // nobody to offer it to
  EXPECT_EQ(pcm::PCM.dropped.load(), 0u);
}

TEST(PcmFanout, DeliversInOrderAndSharesSamples) {
  pcm::PcmFanout f;
  auto a = pcm::subscribe(f, 4);
  auto b = pcm::subscribe(f, 4);
  EXPECT_TRUE(pcm::has_subscribers(f));
  auto first = block(0.5);
  pcm::publish(f, first);
  pcm::publish(f, block(1.5, pcm::PcmSource::system));
  auto a1 = pcm::try_recv(a);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->t, 0.5);
  EXPECT_EQ(a1->segment, 3u);
  EXPECT_EQ(a1->samples.get(), first.samples.get());  // not copied
  auto a2 = pcm::try_recv(a);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->source, pcm::PcmSource::system);
  EXPECT_FALSE(pcm::try_recv(a));
  EXPECT_TRUE(pcm::try_recv(b));
  EXPECT_EQ(f.dropped.load(), 0u);
}

TEST(PcmFanout, FullChannelDropsForThatSubscriberOnly) {
  pcm::PcmFanout f;
  auto slow = pcm::subscribe(f, 1);
  auto fast = pcm::subscribe(f, 8);
  pcm::publish(f, block(0.0));
  pcm::publish(f, block(1.0));
  pcm::publish(f, block(2.0));
  EXPECT_EQ(slow.dropped->load(), 2u);
  EXPECT_EQ(fast.dropped->load(), 0u);
  EXPECT_EQ(f.dropped.load(), 2u);
  EXPECT_EQ(f.subs.size(), 2u);  // a full subscriber is kept
  // The block already queued survives; the later two were refused. Reading it frees the slot for
  // 3.0.
  EXPECT_EQ(pcm::try_recv(slow)->t, 0.0);
  pcm::publish(f, block(3.0));
  EXPECT_EQ(pcm::try_recv(slow)->t, 3.0);
  int n = 0;
  while (pcm::try_recv(fast)) ++n;
  EXPECT_EQ(n, 4);
}

TEST(PcmFanout, GoneReceiverIsRemovedAtNextPublishOthersKeepOrder) {
  pcm::PcmFanout f;
  auto a = pcm::subscribe(f, 2);
  auto gone = std::make_unique<pcm::PcmReceiver>(pcm::subscribe(f, 2));
  auto c = pcm::subscribe(f, 2);
  gone.reset();
  // Destroying a receiver does not touch the list; the next publish removes its entry.
  EXPECT_EQ(f.subs.size(), 3u);
  pcm::publish(f, block(0.0));
  ASSERT_EQ(f.subs.size(), 2u);
  // The shared counter's address identifies the subscriber.
  EXPECT_EQ(f.subs[0].dropped.get(), a.dropped.get());
  EXPECT_EQ(f.subs[1].dropped.get(), c.dropped.get());
  // A block that met a gone receiver is not counted as dropped.
  EXPECT_EQ(f.dropped.load(), 0u);
  EXPECT_TRUE(pcm::try_recv(a));
  EXPECT_TRUE(pcm::try_recv(c));
}

TEST(PcmFanout, LastReceiverGoneLeavesNoSubscribers) {
  pcm::PcmFanout f;
  {
    auto r = pcm::subscribe(f, 0);  // capacity 0 means one slot
    EXPECT_EQ(r.rx->capacity, 1u);
  }
  EXPECT_TRUE(pcm::has_subscribers(f));
  pcm::publish(f, block(0.0));
  EXPECT_FALSE(pcm::has_subscribers(f));
}
