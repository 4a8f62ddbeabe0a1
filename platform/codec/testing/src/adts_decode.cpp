/*
 * Cuts an ADTS stream into frames and feeds them one at a time to a single libavcodec decoder.
 * After each frame the decoder is emptied, and its samples are appended to one vector per channel.
 * A refused frame is counted and the walk goes on.
 */
#include "codec/testing/adts_decode.hpp"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace codec::testing {

Decoded decode_adts(std::span<const uint8_t> bytes) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return d;
  }
  d.opened = true;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      d.rate = frame->sample_rate;
      d.channels = frame->ch_layout.nb_channels;
      if (frame->format != AV_SAMPLE_FMT_FLTP) {
        ++d.not_planar_float;
        continue;
      }
      if (d.planes.size() < static_cast<size_t>(d.channels)) d.planes.resize(static_cast<size_t>(d.channels));
      for (int c = 0; c < d.channels; ++c) {
        const auto* s = reinterpret_cast<const float*>(frame->extended_data[c]);
        auto& plane = d.planes[static_cast<size_t>(c)];
        plane.insert(plane.end(), s, s + frame->nb_samples);
      }
    }
  };
  size_t pos = 0;
  while (pos + 7 <= bytes.size()) {
    const uint8_t* f = bytes.data() + pos;
    // The 13-bit frame length spans three bytes and includes the header: 0, 0x20 and 0x1F in bytes
    // 3 to 5 give 256.
    const size_t len = (size_t(f[3] & 3) << 11) | (size_t(f[4]) << 3) | (f[5] >> 5);
    if (len < 7 || pos + len > bytes.size()) break;
    av_new_packet(pkt, static_cast<int>(len));
    std::memcpy(pkt->data, f, len);
    if (avcodec_send_packet(ctx, pkt) == 0) {
      ++d.frames;
    } else {
      ++d.errors;
    }
    av_packet_unref(pkt);
    drain();
    pos += len;
  }
  // A null packet marks the end of the stream, so the last drain also gets frames the decoder
  // still held.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

}  // namespace codec::testing
