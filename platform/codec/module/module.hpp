// Inside libtamo-codec.so: the encoder and the resampler over the real libraries,
// behind the program's own interfaces; entry.cpp hands them out as the module's C table.
#pragma once

#include "codec/aac.hpp"
#include "codec/resampler.hpp"

namespace codec {

std::expected<std::unique_ptr<AacEncoder>, std::string> make_libav_encoder(const AacConfig& config);
std::unique_ptr<Resampler> make_soxr_resampler(double target_rate);

}  // namespace codec
