/*
 * Turns a screen or window into a JPEG data-URL frame. capture_share_frame normalizes the size and
 * quality limits, checks the source id and grabs BGRA pixels through the platform layer.
 * encode_share_frame then judges blankness on the full picture, brings it to the even-sided size
 * share_frame_size gives, compresses it with libjpeg-turbo and base64-wraps it. Options, pictures
 * and frames are plain values passed from call to call, with no shared state. share_frame_json
 * writes a finished frame as a camelCase JSON record.
 */
#include "desktop/src/screen_capture/share_frames.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "common/base64.hpp"
#include "platform/windows.hpp"

namespace zarvel::screen_capture {

namespace pw = platform::windows;

// Milliseconds since the Unix epoch from the system clock; a clock set before 1970 gives a
// negative count, which is returned as 0 rather than wrapped.
std::uint64_t unix_time_millis() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Each given limit is clamped to a fixed range and each absent one keeps the ShareFrameOptions
// default: a width of 4000 becomes 1920, a height of 100 becomes 180, a quality of 95 becomes 86.
ShareFrameOptions normalize_share_frame_options(std::optional<std::uint32_t> max_width,
                                                std::optional<std::uint32_t> max_height,
                                                std::optional<std::uint8_t> jpeg_quality) {
    ShareFrameOptions o;
    if (max_width) o.max_width = std::clamp<std::uint32_t>(*max_width, 320, 1920);
    if (max_height) o.max_height = std::clamp<std::uint32_t>(*max_height, 180, 1080);
    if (jpeg_quality) o.jpeg_quality = std::clamp<std::uint8_t>(*jpeg_quality, 40, 86);
    return o;
}

json::Json share_frame_json(const ShareFrame& f) {
    json::Json out = json::Json::object();
    out["sourceId"] = f.source_id;
    out["width"] = f.width;
    out["height"] = f.height;
    out["dataUrl"] = f.data_url;
    out["blank"] = f.blank;
    out["sequence"] = f.sequence;
    out["capturedAtMs"] = f.captured_at_ms;
    return out;
}

// Samples roughly a 48 by 27 grid, stepping a 48th of the width and a 27th of the height (at least
// 1); a 1920x1080 picture is stepped every 40 pixels, giving 48 x 27 = 1296 samples.
bool is_blank_picture(const RgbaPicture& p) {
    const std::uint32_t sy = std::max<std::uint32_t>(p.height / 27, 1);
    const std::uint32_t sx = std::max<std::uint32_t>(p.width / 48, 1);
    std::uint64_t n = 0, bright = 0;
    std::uint32_t lo = 255, hi = 0;
    for (std::uint32_t y = 0; y < p.height; y += sy) {
        for (std::uint32_t x = 0; x < p.width; x += sx) {
            const std::uint8_t* px = p.bgra.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
            // Luma times 1000 from weights 0.299, 0.587 and 0.114 on bytes 2, 1 and 0 of a BGRA
            // pixel, with alpha unread; l is that luma in 0..255, and v of 25000 or more marks a
            // sample bright (luma 25 and up).
            const std::uint32_t v = 299u * px[2] + 587u * px[1] + 114u * px[0];
            const std::uint32_t l = v / 1000;
            ++n;
            if (v >= 25000) ++bright;
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
    }
    // A picture with a zero side has no samples and counts as blank. Otherwise it is blank only
    // when under 0.6% of samples are bright and the sampled luma spans less than 6; for 1296
    // samples that allows at most 7 bright ones.
    if (n == 0) return true;
    return static_cast<float>(bright) / static_cast<float>(n) < 0.006f && hi - lo < 6;
}

namespace {

// Rounds side times f to the nearest integer and holds it within 1..2^32-1, so a tiny factor never
// gives a zero side.
std::uint32_t scaled(std::uint32_t side, double f) {
    const double v = std::round(static_cast<double>(side) * f);
    return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
}

// Output pixel (x, y) copies source pixel (x*width/w, y*height/h), rounded down; the products are
// formed in 64 bits so large sides cannot overflow, and each pixel moves as 4 bytes.
RgbaPicture resize_nearest(const RgbaPicture& p, std::uint32_t w, std::uint32_t h) {
    RgbaPicture out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t sy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * p.height / h);
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t sx = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * p.width / w);
            std::memcpy(&out.bgra[(static_cast<std::size_t>(y) * w + x) * 4],
                        &p.bgra[(static_cast<std::size_t>(sy) * p.width + sx) * 4], 4);
        }
    }
    return out;
}

}  // namespace

// Only shrinks: f is the least of the two limit ratios and 1, so a picture within both limits
// keeps its size, and zero sides count as 1 to avoid dividing by zero. For 1366x768 under
// 1280x720, f = 1280/1366, giving 1280 and round(719.65) = 720.
std::pair<std::uint32_t, std::uint32_t> share_frame_size(std::uint32_t w, std::uint32_t h, const ShareFrameOptions& o) {
    const std::uint32_t w1 = std::max<std::uint32_t>(w, 1), h1 = std::max<std::uint32_t>(h, 1);
    const double f = std::min({static_cast<double>(o.max_width) / w1, static_cast<double>(o.max_height) / h1, 1.0});
    std::uint32_t W = w, H = h;
    if (f < 1) {
        W = scaled(w1, f);
        H = scaled(h1, f);
    }
    // A side under 2 lifts both sides to at least 2 and returns them without rounding down, so
    // 1x301 gives 2x301; otherwise each side is rounded down to even, so 1001x501 gives 1000x500.
    if (W < 2 || H < 2) return {std::max<std::uint32_t>(W, 2), std::max<std::uint32_t>(H, 2)};
    return {W & ~1u, H & ~1u};
}

// A window is captured by its id. A screen is found by id in the current monitor list and its
// bounds are grabbed, so a monitor gone since it was selected fails with the no-longer-there
// message.
Result<RgbaPicture> capture_share_source(const SelectedShareSource& source) {
    if (source.kind == ShareKind::window) {
        auto image = pw::capture_window(static_cast<pw::WindowId>(source.handle));
        if (!image) return fail("Unable to capture selected window: " + image.error());
        return RgbaPicture{image->width, image->height, std::move(image->bgra)};
    }
    auto monitors = pw::list_monitors();
    if (!monitors) return fail("Unable to capture selected screen: " + monitors.error());
    for (const auto& m : *monitors) {
        if (m.id != source.handle) continue;
        auto image = pw::capture_area(m.bounds);
        if (!image) return fail("Unable to capture selected screen: " + image.error());
        return RgbaPicture{image->width, image->height, std::move(image->bgra)};
    }
    return fail("Unable to capture selected screen: The screen is no longer there");
}

Result<ShareFrame> encode_share_frame(const std::string& source_id, const RgbaPicture& picture,
                                      const ShareFrameOptions& options, std::uint64_t sequence) {
    if (picture.width == 0 || picture.height == 0)
        return fail("Unable to encode share frame: The picture is empty");
    // Blankness is judged on the full-size picture, before any resize.
    const bool blank = is_blank_picture(picture);
    const auto [W, H] = share_frame_size(picture.width, picture.height, options);
    // Scaling, the 2-pixel minimum, or the crop to even sides (a crop keeps the top-left rows and columns).
    const std::uint32_t w1 = std::max<std::uint32_t>(picture.width, 1), h1 = std::max<std::uint32_t>(picture.height, 1);
    const double f = std::min({static_cast<double>(options.max_width) / w1, static_cast<double>(options.max_height) / h1, 1.0});
    RgbaPicture work;
    const RgbaPicture* src = &picture;
    // sw and sh repeat share_frame_size's steps before its even rounding, so a resized picture can
    // be one pixel wider or taller than W by H; with no scaling and no 2-pixel lift nothing is
    // resized.
    if (f < 1 || W > picture.width || H > picture.height) {
        std::uint32_t sw = f < 1 ? scaled(w1, f) : picture.width, sh = f < 1 ? scaled(h1, f) : picture.height;
        if (sw < 2 || sh < 2) {
            sw = std::max<std::uint32_t>(sw, 2);
            sh = std::max<std::uint32_t>(sh, 2);
        }
        work = resize_nearest(picture, sw, sh);
        src = &work;
    }
    tjhandle tj = tjInitCompress();
    if (!tj) return fail("Unable to encode share frame: " + std::string(tjGetErrorStr()));
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The row pitch is the source's own width in bytes while W and H may be smaller: an unscaled
    // 1001x501 picture has a 4004-byte pitch and 1000x500 pixels are read. TJPF_BGRX makes the
    // encoder ignore each pixel's fourth byte.
    const int rc = tjCompress2(tj, src->bgra.data(), static_cast<int>(W), static_cast<int>(src->width * 4),
                               static_cast<int>(H), TJPF_BGRX, &jpeg, &size, TJSAMP_420, options.jpeg_quality,
                               TJFLAG_FASTDCT);
    // The error text is read before tjDestroy because it belongs to the handle being destroyed.
    std::string error = rc != 0 ? std::string(tjGetErrorStr2(tj)) : std::string();
    tjDestroy(tj);
    if (rc != 0) {
        tjFree(jpeg);
        return fail("Unable to encode share frame: " + error);
    }
    ShareFrame out;
    out.source_id = source_id;
    out.width = W;
    out.height = H;
    // The JPEG bytes are base64-copied into the data URL before the libjpeg-turbo buffer is freed.
    out.data_url = "data:image/jpeg;base64," + base64_encode(std::span<const std::uint8_t>(jpeg, size));
    tjFree(jpeg);
    out.blank = blank;
    out.sequence = sequence;
    // Stamped after encoding, not when the pixels were grabbed.
    out.captured_at_ms = unix_time_millis();
    return out;
}

// The one-shot path: each failure passes through with its message unchanged, and the frame carries
// sequence 0.
Result<ShareFrame> capture_share_frame(const ZarvelShareFrameRequest& request) {
    const auto options = normalize_share_frame_options(request.max_width, request.max_height, request.jpeg_quality);
    auto source = parse_share_source_id(request.source_id, request.kind);
    if (!source) return fail(std::move(source.error()));
    auto picture = capture_share_source(*source);
    if (!picture) return fail(std::move(picture.error()));
    return encode_share_frame(request.source_id, *picture, options, 0);
}

}  // namespace zarvel::screen_capture
