#pragma once
// Desktop-like BGRA pictures for the video benchmarks: flat panels, a window with gradients that moves
// a little every picture, and a strip of text-like detail along the bottom that changes a little
// every picture.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarvel::bench {

inline std::vector<std::vector<std::uint8_t>> desktop_pictures(std::uint32_t w, std::uint32_t h, int count) {
    std::vector<std::vector<std::uint8_t>> out;
    std::uint32_t seed = 12345;
    for (int n = 0; n < count; ++n) {
        std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* px = &p[(std::size_t{y} * w + x) * 4];
                const bool window = x > 200 + 8u * n && x < 1100 + 8u * n && y > 150 && y < 800;
                px[0] = window ? static_cast<std::uint8_t>(x / 4) : 40;
                px[1] = window ? static_cast<std::uint8_t>(y / 4) : 44;
                px[2] = window ? 200 : 48;
                if (y > h - 120) {
                    seed = seed * 1664525u + 1013904223u;
                    px[0] = px[1] = px[2] = ((x + y + n) % 7 == 0 || (seed >> 28) == 0) ? 230 : 20;
                }
                px[3] = 255;
            }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace zarvel::bench
