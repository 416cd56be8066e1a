#pragma once
// PNG in and out for icons (8-bit RGBA).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "desktop/src/activity_detect/pe_icons.hpp"

namespace zarvel::activity_detect {

// Default settings of the image library; none when the image is empty or encoding fails.
std::optional<std::string> encode_png(const RgbaImage& image);
// Any PNG the library reads, as 8-bit RGBA; refused over max_side pixels a side.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::uint32_t max_side);

}  // namespace zarvel::activity_detect
