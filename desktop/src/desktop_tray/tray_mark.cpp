/*
 * Scales an RGBA icon to the mark size with a separable Lanczos-3 filter and paints voice and
 * unread overlays onto it. lanczos3_rgba builds each output pixel's weight list with weights_for,
 * filters rows into a double buffer, then columns back into bytes. draw_tray_mark uses an icon
 * that already has the mark size as it is, then visits every pixel once, applying the tint, the
 * badge disc with its glyph, and the unread dot in that order, so later layers overwrite earlier
 * ones.
 */
#include "desktop/src/desktop_tray/tray_mark.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zarvel::desktop_tray {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr Rgb kMuted{255, 87, 34};
constexpr Rgb kSpeaking{255, 235, 59};
constexpr Rgb kViolet{103, 58, 183};
constexpr Rgb kRing{32, 30, 37};

double sinc(double x) {
    // sinc(0) is defined as 1, which avoids 0 / 0.
    if (x == 0) return 1;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) {
    return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0;
}

// One pass along one axis: `count` lines of `in_len` samples (4 channels, `stride` bytes between
// samples of a line, `line_step` between lines) into lines of `out_len`.
struct Weights {
    int first = 0;
    std::vector<double> w;
};

// For a reduction (scale > 1) the support and the filter are widened by the scale, so each output
// pixel averages more inputs. e.g. 64 to 32: scale 2, support 6; output 0 has centre 1.0, taps 0
// to 7.
std::vector<Weights> weights_for(std::uint32_t in_len, std::uint32_t out_len) {
    const double scale = static_cast<double>(in_len) / out_len;
    const double support = 3 * std::max(1.0, scale);
    const double filter_scale = std::max(1.0, scale);
    std::vector<Weights> out(out_len);
    for (std::uint32_t i = 0; i < out_len; ++i) {
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(static_cast<int>(in_len) - 1, static_cast<int>(std::ceil(centre + support)));
        Weights& w = out[i];
        w.first = lo;
        double sum = 0;
        for (int j = lo; j <= hi; ++j) {
            // Distances are taken between pixel centres, hence j + 0.5.
            const double v = lanczos3((j + 0.5 - centre) / filter_scale);
            w.w.push_back(v);
            sum += v;
        }
        // Normalised to sum 1 so flat areas keep their value; a zero sum leaves the weights as
        // they are.
        if (sum != 0)
            for (double& v : w.w) v /= sum;
    }
    return out;
}

std::uint8_t clamp_byte(double v) {
    // Rounded and clamped, since the filter's negative lobes can push results below 0 or above
    // 255.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

void put(std::vector<std::uint8_t>& px, int x, int y, Rgb c, std::uint8_t a) {
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kTrayMarkSize + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = a;
}

}  // namespace

std::vector<std::uint8_t> lanczos3_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height) {
    // Rows first (width), then columns (height).
    const auto wx = weights_for(width, out_width);
    // The intermediate pass is kept in double so overshoot survives until the final clamp.
    std::vector<double> mid(static_cast<std::size_t>(out_width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < out_width; ++x)
            for (int c = 0; c < 4; ++c) {
                double v = 0;
                for (std::size_t k = 0; k < wx[x].w.size(); ++k)
                    v += wx[x].w[k] * rgba[(static_cast<std::size_t>(y) * width + wx[x].first + k) * 4 + c];
                mid[(static_cast<std::size_t>(y) * out_width + x) * 4 + c] = v;
            }
    const auto wy = weights_for(height, out_height);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * out_height * 4);
    for (std::uint32_t y = 0; y < out_height; ++y)
        for (std::uint32_t x = 0; x < out_width; ++x)
            for (int c = 0; c < 4; ++c) {
                double v = 0;
                for (std::size_t k = 0; k < wy[y].w.size(); ++k)
                    v += wy[y].w[k] * mid[((wy[y].first + k) * out_width + x) * 4 + c];
                out[(static_cast<std::size_t>(y) * out_width + x) * 4 + c] = clamp_byte(v);
            }
    return out;
}

std::optional<std::vector<std::uint8_t>> draw_tray_mark(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                        std::uint32_t height, std::string_view voice,
                                                        std::uint32_t unread_items) {
    // Computed in 64 bits; zero sizes and a buffer shorter than width * height * 4 give nothing.
    const std::uint64_t need = std::uint64_t{width} * height * 4;
    if (width == 0 || height == 0 || need > rgba.size() ||
        need > std::numeric_limits<std::size_t>::max() / 2)
        return std::nullopt;
    std::vector<std::uint8_t> px =
        width == kTrayMarkSize && height == kTrayMarkSize
            ? std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(need))
            : lanczos3_rgba(rgba.first(static_cast<std::size_t>(need)), width, height, kTrayMarkSize, kTrayMarkSize);

    const bool muted = voice == "muted", deafened = voice == "deafened", speaking = voice == "speaking",
               connected = voice == "connected";
    // Muted uses kMuted, speaking uses kSpeaking, every other status kViolet (the connected tint
    // and the deafened disc).
    const Rgb colour = muted ? kMuted : speaking ? kSpeaking : kViolet;
    for (int y = 0; y < kTrayMarkSize; ++y) {
        for (int x = 0; x < kTrayMarkSize; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kTrayMarkSize + x) * 4];
            // Speaking and connected recolour every pixel that is not fully transparent, keeping
            // its alpha.
            if ((speaking || connected) && p[3] != 0) put(px, x, y, colour, p[3]);
            if (muted || deafened) {
                // A disc of radius 8 around (24, 24): squared distances 43 to 64 form the kRing
                // border, smaller ones the coloured fill.
                const int d2 = (x - 24) * (x - 24) + (y - 24) * (y - 24);
                if (d2 <= 64) {
                    if (d2 >= 43)
                        put(px, x, y, kRing, 255);
                    else
                        put(px, x, y, colour, 255);
                }
            }
            // A diagonal stroke where x + y is 46 to 48 inside the 20 to 27 box, e.g. (23, 24).
            if (muted && x >= 20 && x <= 27 && y >= 20 && y <= 27 && (x + y >= 46 && x + y <= 48))
                put(px, x, y, kRing, 255);
            // Two vertical bars at x 22 and 25, rows 21 to 26.
            if (deafened && (x == 22 || x == 25) && y >= 21 && y <= 26) put(px, x, y, kRing, 255);
            // The unread dot, radius 5 around (25, 6), is painted last and covers anything beneath
            // it.
            if (unread_items > 0 && (x - 25) * (x - 25) + (y - 6) * (y - 6) <= 25) put(px, x, y, kMuted, 255);
        }
    }
    return px;
}

}  // namespace zarvel::desktop_tray
