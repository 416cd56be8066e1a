#pragma once
// The AAC encoder of the clip files: interleaved stereo 16-bit PCM in, raw AAC-LC frames at
// 160 kbit/s out (no ADTS headers), frame j covering samples j × 1024 to j × 1024 + 1023.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace zarvel::clips {

using AacFrames = std::vector<std::vector<std::uint8_t>>;

class AacEncoder {
public:
    AacEncoder(AacEncoder&&) noexcept;
    AacEncoder& operator=(AacEncoder&&) noexcept;
    ~AacEncoder();
    std::uint32_t sample_rate() const { return sample_rate_; }

    struct Codec;

private:
    friend Result<AacEncoder> open_aac_encoder(std::uint32_t);
    friend Result<AacFrames> encode_aac(AacEncoder&, std::span<const std::int16_t>);
    friend Result<AacFrames> flush_aac(AacEncoder&);
    AacEncoder(std::unique_ptr<Codec> codec, std::uint32_t rate);
    std::unique_ptr<Codec> codec_;
    std::uint32_t sample_rate_ = 0;
};

Result<AacEncoder> open_aac_encoder(std::uint32_t sample_rate);
// Feeds PCM (an even number of samples, left first); the frames this call produced.
Result<AacFrames> encode_aac(AacEncoder& encoder, std::span<const std::int16_t> pcm);
// Encodes what is left; the remaining frames. Called once, at the end.
Result<AacFrames> flush_aac(AacEncoder& encoder);

}  // namespace zarvel::clips
