// The poster decoder on any bytes: it answers a data URL or nothing; what it decodes stays within
// 4096 pixels a side, and a poster always fits 192 × 108.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/src/game_detection/poster_image.hpp"
#include "fuzz/check.hpp"

namespace gd = zarvel::game_detection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto image = gd::decode_jpeg_limited(bytes)) {
        ZARVEL_FUZZ_CHECK(image->width >= 1 && image->width <= 4096 && image->height >= 1 &&
                          image->height <= 4096);
        ZARVEL_FUZZ_CHECK(image->rgb.size() == std::size_t{image->width} * image->height * 3);
        const auto [w, h] = gd::fit_within(image->width, image->height, 192, 108);
        ZARVEL_FUZZ_CHECK(w >= 1 && w <= 192 && h >= 1 && h <= 108);
        auto url = gd::poster_from_jpeg(bytes);
        ZARVEL_FUZZ_CHECK(url.has_value() && url->starts_with("data:image/jpeg;base64,"));
    }
    return 0;
}
