/* The interface of libtamo-codec.so, the module that holds the AAC encoder (libavcodec)
 * and the resampler (libsoxr). Plain C: the table of functions the program gets from
 * tamo_module_entry(TAMO_CODEC_API_VERSION). No function throws; text errors are written
 * NUL-terminated into the caller's buffer, cut to its size. */
#ifndef TAMO_CODEC_MODULE_API_H
#define TAMO_CODEC_MODULE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAMO_CODEC_MODULE_FILE "libtamo-codec.so"
#define TAMO_CODEC_API_VERSION 1u

typedef struct tamo_aac tamo_aac;
typedef struct tamo_resampler tamo_resampler;

/* Receives one access unit (encode, flush) or one run of converted samples (resample). */
typedef void (*tamo_codec_bytes_fn)(void* context, const uint8_t* data, size_t size);
typedef void (*tamo_codec_samples_fn)(void* context, const float* samples, size_t count);

typedef struct tamo_codec_api {
  uint32_t version; /* TAMO_CODEC_API_VERSION */

  /* An encoder, or null with the reason in `error`. */
  tamo_aac* (*aac_open)(uint32_t sample_rate, uint32_t channels, int64_t bit_rate, char* error, size_t error_size);
  uint32_t (*aac_frame_size)(const tamo_aac* aac);
  uint32_t (*aac_priming)(const tamo_aac* aac);
  /* 0, each completed access unit handed to `out` in order; -1 with the reason. */
  int (*aac_encode)(tamo_aac* aac, const float* const* planes, size_t channels, size_t frames,
                    tamo_codec_bytes_fn out, void* context, char* error, size_t error_size);
  int (*aac_flush)(tamo_aac* aac, tamo_codec_bytes_fn out, void* context, char* error, size_t error_size);
  void (*aac_close)(tamo_aac* aac);

  /* A resampler to `target_rate`, or null when out of memory. */
  tamo_resampler* (*resampler_open)(double target_rate);
  /* Hands the converted samples to `out` once (possibly none). */
  void (*resample)(tamo_resampler* resampler, const float* samples, size_t count, double in_rate,
                   tamo_codec_samples_fn out, void* context);
  void (*resampler_close)(tamo_resampler* resampler);
} tamo_codec_api;

#ifdef __cplusplus
}
#endif

#endif
