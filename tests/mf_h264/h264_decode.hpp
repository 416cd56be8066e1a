#pragma once
// Test helper: decodes access units with libavcodec's H.264 decoder and reports each picture.
#include <cstdint>
#include <string>
#include <vector>

namespace zarvel::test {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool key = false;
};

struct DecodeReport {
    std::vector<DecodedPicture> pictures;
    int profile = -1;  // the stream's profile_idc (66, 77, 100)
    std::string error;
};

// Decodes the access units in order (flushing at the end).
DecodeReport decode_h264(const std::vector<std::vector<std::uint8_t>>& access_units);

// A BGRA test picture that changes with `n` (moving bars and noise), rows width*4 bytes apart.
std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height, int n);

}  // namespace zarvel::test
