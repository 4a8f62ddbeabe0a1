// The AAC encoder over libavcodec's native "aac" encoder (inside libtamo-codec.so).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "module.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace codec {

namespace {

// Builds the text handed back to callers as the failed step plus libavutil's wording for the code,
// in the form "open: <reason>".
std::string av_error(const char* what, int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The free functions of libavcodec and libavutil take the address of the pointer so they can null
// it. Here that nulls only the deleter's own copy, which is enough because the unique_ptr drops
// its value anyway.
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Collects input of any length in one reusable frame. encode() fills it, send() passes each full
// frame to libavcodec, and receive() then collects whatever packets are ready. With 1024-sample
// frames, a first call of 1500 samples sends 1024 and leaves 476 queued; a following call of 600
// tops the frame up with 548, sends it and leaves 52 for later.
class LibavAacEncoder final : public AacEncoder {
 public:
  LibavAacEncoder(std::unique_ptr<AVCodecContext, CodecDeleter> ctx,
                  std::unique_ptr<AVFrame, FrameDeleter> frame,
                  std::unique_ptr<AVPacket, PacketDeleter> packet)
      : ctx_(std::move(ctx)), frame_(std::move(frame)), packet_(std::move(packet)) {}

  uint32_t frame_size() const override { return static_cast<uint32_t>(ctx_->frame_size); }
  // Clamped at zero because a negative padding would turn into a huge unsigned value.
  uint32_t priming() const override { return static_cast<uint32_t>(std::max(ctx_->initial_padding, 0)); }

  std::expected<std::vector<Packet>, std::string> encode(std::span<const float* const> planes,
                                                         std::size_t frames) override {
    if (flushed_) return std::unexpected(std::string("encoder already flushed"));
    // Has to hold before the copy loop, which uses one index for both the caller's planes and the
    // frame's channel buffers.
    if (planes.size() != static_cast<std::size_t>(ctx_->ch_layout.nb_channels)) {
      return std::unexpected(std::string("channel count does not match the encoder"));
    }
    std::vector<Packet> out;
    const std::size_t fs = static_cast<std::size_t>(ctx_->frame_size);
    std::size_t done = 0;
    while (done < frames) {
      // libavcodec may still hold a reference to the buffers of the frame sent last. Before the
      // first sample of a new frame is written, this gives the frame buffers of its own where
      // needed, so data still being encoded is not overwritten. A partly filled frame has not been
      // sent yet and needs no such check.
      if (filled_ == 0) {
        int err = av_frame_make_writable(frame_.get());
        if (err < 0) return std::unexpected(av_error("frame", err));
      }
      // Takes the smaller of what the caller has left and what the frame has room for, so a copy
      // never crosses a frame boundary.
      const std::size_t n = std::min(frames - done, fs - filled_);
      for (std::size_t c = 0; c < planes.size(); ++c) {
        auto* dst = reinterpret_cast<float*>(frame_->extended_data[c]) + filled_;
        std::memcpy(dst, planes[c] + done, n * sizeof(float));
      }
      filled_ += n;
      done += n;
      if (filled_ == fs) {
        auto sent = send(static_cast<int>(fs), out);
        if (!sent) return std::unexpected(sent.error());
      }
    }
    return out;
  }

  std::expected<std::vector<Packet>, std::string> flush() override {
    if (flushed_) return std::unexpected(std::string("encoder already flushed"));
    // Set before any work, so a flush that fails also ends the encoder, and later calls to
    // encode() or flush() get an error.
    flushed_ = true;
    std::vector<Packet> out;
    if (filled_ > 0) {
      // The encoder takes a shorter last frame.
      auto sent = send(static_cast<int>(filled_), out);
      if (!sent) return std::unexpected(sent.error());
    }
    // A null frame tells libavcodec that the input has ended. It then releases the packets it was
    // holding back, and receive() reads them until end of stream.
    int err = avcodec_send_frame(ctx_.get(), nullptr);
    if (err < 0) return std::unexpected(av_error("flush", err));
    auto drained = receive(out);
    if (!drained) return std::unexpected(drained.error());
    return out;
  }

 private:
  // Sends the first `samples` samples of the frame and appends the packets that become ready. The
  // queue is emptied even when sending fails, so those samples are not sent again.
  std::expected<void, std::string> send(int samples, std::vector<Packet>& out) {
    frame_->nb_samples = samples;
    // Timestamps count samples per channel, matching the context's time base of 1/sample_rate:
    // full frames of 1024 get 0, 1024, 2048 and so on.
    frame_->pts = pts_;
    pts_ += samples;
    int err = avcodec_send_frame(ctx_.get(), frame_.get());
    // Back to the full size after a possibly shorter frame, since av_frame_make_writable() sizes a
    // replacement buffer by nb_samples and encode() fills up to frame_size.
    frame_->nb_samples = ctx_->frame_size;
    filled_ = 0;
    if (err < 0) return std::unexpected(av_error("encode", err));
    return receive(out);
  }

  // One frame sent may yield no packet or several, so this reads until libavcodec wants more input
  // (EAGAIN) or is fully drained (EOF). Both are normal ends, not errors.
  std::expected<void, std::string> receive(std::vector<Packet>& out) {
    for (;;) {
      int err = avcodec_receive_packet(ctx_.get(), packet_.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
      if (err < 0) return std::unexpected(av_error("encode", err));
      // Copies the bytes out, because the unref below releases the packet's buffer for the next
      // round.
      out.emplace_back(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_.get());
    }
  }

  std::unique_ptr<AVCodecContext, CodecDeleter> ctx_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  // Samples per channel waiting in frame_; below frame_size whenever encode() returns
  // successfully.
  std::size_t filled_ = 0;
  int64_t pts_ = 0;
  bool flushed_ = false;
};

}  // namespace

std::expected<std::unique_ptr<AacEncoder>, std::string> make_libav_encoder(const AacConfig& config) {
  if (config.channels < 1 || config.channels > 2) {
    return std::unexpected(std::string("unsupported channel count"));
  }
  // The program writes no diagnostics of libavcodec's.
  static std::once_flag quiet;
  // The log level is global to libavutil, so setting it once covers every encoder made later.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (!aac) return std::unexpected(std::string("no aac encoder"));
  const int* rates = aac->supported_samplerates;
  // A null list means the codec states no restriction; otherwise the list ends with a zero. The
  // separate test for rate 0 below matters when there is no list to reject it.
  bool rate_ok = rates == nullptr;
  for (; rates && *rates; ++rates) rate_ok = rate_ok || *rates == static_cast<int>(config.sample_rate);
  if (!rate_ok || config.sample_rate == 0) return std::unexpected(std::string("unsupported sample rate"));

  // Owned from here on, so each early return below frees the context.
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(aac));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = static_cast<int>(config.sample_rate);
  ctx->time_base = AVRational{1, ctx->sample_rate};
  av_channel_layout_default(&ctx->ch_layout, config.channels);
  ctx->bit_rate = config.bit_rate;
  ctx->profile = FF_PROFILE_AAC_LOW;
  // The "fast" quantiser search rather than the default two-loop one: at 128 kbit/s the
  // two-loop search re-balances the two channels' bits from frame to frame, and a steady
  // tone in one channel then wavers in level and phase (a click) where the other channel
  // starts or changes. The fast search keeps it steady and costs less. An encoder without
  // the option keeps its default.
  av_opt_set(ctx->priv_data, "aac_coder", "fast", 0);
  int err = avcodec_open2(ctx.get(), aac, nullptr);
  if (err < 0) return std::unexpected(av_error("open", err));
  // encode() advances by at most this many samples per round, so with a size of zero its loop
  // would never end.
  if (ctx->frame_size <= 0) return std::unexpected(std::string("encoder has no frame size"));

  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!frame || !packet) return std::unexpected(std::string("out of memory"));
  // av_frame_get_buffer() works out the allocation from format, sample count and channel layout,
  // so all three are set first, with the count at a whole frame.
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = ctx->sample_rate;
  frame->nb_samples = ctx->frame_size;
  err = av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  if (err < 0) return std::unexpected(av_error("frame", err));
  err = av_frame_get_buffer(frame.get(), 0);
  if (err < 0) return std::unexpected(av_error("frame", err));

  return std::make_unique<LibavAacEncoder>(std::move(ctx), std::move(frame), std::move(packet));
}

}  // namespace codec
