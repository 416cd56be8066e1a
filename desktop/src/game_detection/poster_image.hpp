#pragma once
// Posters: a cached JPEG of the Steam client cut down to a small JPEG data URL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::game_detection {

struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3
};

inline constexpr std::uint32_t kPosterSourceMaxSide = 4096;
inline constexpr std::size_t kPosterDecoderMaxBytes = 33'554'432;

// Decodes JPEG bytes (nothing else) to 8-bit RGB; refuses images over 4096 pixels a side or whose
// decoding would need more than 32 MiB, before any pixel is decoded.
std::optional<RgbImage> decode_jpeg_limited(std::string_view bytes);
// Quality 0..100, 8-bit RGB in.
std::optional<std::string> encode_jpeg(const RgbImage& image, int quality);
// The size that fits within max_w × max_h keeping the aspect ratio (enlarging too), sides ≥ 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                   std::uint32_t max_h);
// Area-averaging resample.
RgbImage resize_box(const RgbImage& image, std::uint32_t width, std::uint32_t height);

// JPEG bytes → "data:image/jpeg;base64,…" of the image fitted into 192 × 108 at quality 80.
std::optional<std::string> poster_from_jpeg(std::string_view bytes);

}  // namespace zarvel::game_detection
