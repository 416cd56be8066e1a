// The executable icon reader on any bytes: it answers an icon image or nothing, and an image it
// decodes has sides within 1..256 and exactly four bytes a pixel.
#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/src/activity_detect/pe_icons.hpp"
#include "fuzz/check.hpp"

namespace ad = zarvel::activity_detect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto image = ad::first_icon_of(bytes)) {
        ZARVEL_FUZZ_CHECK(image->width >= 1 && image->width <= 256);
        ZARVEL_FUZZ_CHECK(image->height >= 1 && image->height <= 256);
        ZARVEL_FUZZ_CHECK(image->rgba.size() == std::size_t{image->width} * image->height * 4);
    }
    // The same bytes as one icon image.
    if (auto image = ad::decode_icon_image(bytes))
        ZARVEL_FUZZ_CHECK(image->rgba.size() == std::size_t{image->width} * image->height * 4);
    return 0;
}
