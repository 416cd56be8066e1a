/*
 * Converts between RgbaImage and PNG bytes with libpng's simplified API.
 */
#include "desktop/src/activity_detect/png_image.hpp"

#include <cstring>

#include <png.h>

namespace zarvel::activity_detect {

std::optional<std::string> encode_png(const RgbaImage& image) {
    // An empty image or a buffer not exactly width × height × 4 bytes is refused.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return std::nullopt;
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call, with no buffer, only measures the size; the second writes. A stride of 0
    // means rows of width × 4 bytes.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr) || size == 0) {
        png_image_free(&png);
        return std::nullopt;
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    // Trims to the size actually written.
    out.resize(size);
    return out;
}

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        png_image_free(&png);
        return std::nullopt;
    }
    // Dimensions are checked before allocating, so 256 per side caps the buffer at 262144 bytes.
    if (png.width == 0 || png.height == 0 || png.width > max_side || png.height > max_side) {
        png_image_free(&png);
        return std::nullopt;
    }
    // The format is set after the header read, so libpng converts any stored format to RGBA.
    png.format = PNG_FORMAT_RGBA;
    RgbaImage out{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
    if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return out;
}

}  // namespace zarvel::activity_detect
