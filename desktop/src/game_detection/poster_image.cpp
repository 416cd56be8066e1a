/*
 * Turns the bytes of a JPEG file into a small poster data URL. The image is decoded with libjpeg
 * under side and memory limits, scaled to fit within 192x108 with its aspect ratio kept,
 * area-averaged into that size, re-encoded at quality 80 and base64-encoded. libjpeg reports fatal
 * errors through error_exit, which longjmps back to the setjmp in the decoder or encoder; that
 * caller then destroys the codec state and returns none. Warnings and messages are silenced.
 */
#include "desktop/src/game_detection/poster_image.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "common/base64.hpp"

namespace zarvel::game_detection {

namespace {

struct ErrorManager {
    // base must be the first member, because libjpeg holds a pointer to it, and on_error casts
    // that pointer back to the whole ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    // libjpeg requires error_exit never to return; this jumps back to the setjmp of whichever
    // codec call is running.
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void on_message(j_common_ptr) {}

// What decoding will hold at once: the output rows, and for a progressive image the coefficient
// buffer of every component (2 bytes per coefficient), with some slack for the decoder's tables.
std::size_t decoder_bytes(const jpeg_decompress_struct& c) {
    const std::size_t pixels = static_cast<std::size_t>(c.image_width) * c.image_height;
    // For a 1920x1080 baseline image this is 1920*48 + 1,048,576 = 1,140,736 bytes. A progressive
    // image with three components adds 2,073,600*3*2 = 12,441,600 bytes.
    std::size_t bytes = static_cast<std::size_t>(c.image_width) * 3 * 16 + 1'048'576;
    if (c.progressive_mode || c.buffered_image)
        bytes += pixels * static_cast<std::size_t>(c.num_components) * 2;
    return bytes;
}

}  // namespace

std::optional<RgbImage> decode_jpeg_limited(std::string_view bytes) {
    // jpeg_mem_src takes an unsigned long length, so longer inputs are refused before the cast
    // below.
    if (bytes.empty() || bytes.size() > 0xffffffffu) return std::nullopt;
    RgbImage image;
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = on_error;
    err.base.output_message = on_message;
    // setjmp returns 0 when first reached and nonzero when on_error jumps back, which can happen
    // during any libjpeg call below.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    // This also caps the total memory that libjpeg's own allocator may use.
    cinfo.mem->max_memory_to_use = static_cast<long>(kPosterDecoderMaxBytes);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    // Everything here is checked on the header alone, before any pixel buffer is allocated. The
    // output buffer, width*height*3 bytes, is counted on top of decoder_bytes.
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width == 0 ||
        cinfo.image_height == 0 || cinfo.image_width > kPosterSourceMaxSide ||
        cinfo.image_height > kPosterSourceMaxSide ||
        decoder_bytes(cinfo) + static_cast<std::size_t>(cinfo.image_width) * cinfo.image_height * 3 >
            kPosterDecoderMaxBytes) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    // Rows below are laid out at 3 bytes per pixel, so any other output width is refused.
    if (cinfo.output_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    image.width = cinfo.output_width;
    image.height = cinfo.output_height;
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Each scanline is decoded straight into its place in the final buffer.
        JSAMPROW row = image.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

std::optional<std::string> encode_jpeg(const RgbImage& image, int quality) {
    // The buffer size must match width*height*3 so that every row pointer below stays inside rgb.
    if (image.width == 0 || image.height == 0 ||
        image.rgb.size() != std::size_t{image.width} * image.height * 3)
        return std::nullopt;
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    // jpeg_mem_dest allocates this buffer with malloc; it is freed with std::free on both the
    // success path and the error path.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = on_error;
    err.base.output_message = on_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return std::nullopt;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(image.rgb.data() + std::size_t{cinfo.next_scanline} * image.width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes are copied out before the buffer is freed.
    std::string bytes(reinterpret_cast<const char*>(out), out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                   std::uint32_t max_h) {
    // The smaller ratio makes both sides fit. For example, 460x215 into 192x108 gives f = 0.4174
    // and the size 192x90. Small images are scaled up, and each side is at least 1.
    const double f = std::min(static_cast<double>(max_w) / w, static_cast<double>(max_h) / h);
    const auto side = [f](std::uint32_t s) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * f)));
    };
    return {side(w), side(h)};
}

namespace {

// One axis of an area-averaging resample: for each output cell the source cells it covers, with
// the covered fraction of each.
struct Span {
    std::uint32_t first = 0;
    std::vector<double> weights;
};
// For example, going from 5 cells to 2 gives a scale of 2.5. Cell 0 covers cells 0 to 2 with
// weights 1, 1 and 0.5, normalised to 0.4, 0.4 and 0.2. Cell 1 covers cells 2 to 4 with weights
// 0.2, 0.4 and 0.4.
std::vector<Span> axis(std::uint32_t from, std::uint32_t to) {
    std::vector<Span> spans(to);
    const double scale = static_cast<double>(from) / to;
    for (std::uint32_t i = 0; i < to; ++i) {
        const double a = i * scale;
        const double b = (i + 1) * scale;
        auto first = static_cast<std::uint32_t>(std::floor(a));
        // The min keeps a rounded-up edge from pointing past the last source cell.
        auto last = std::min<std::uint32_t>(from - 1, static_cast<std::uint32_t>(std::ceil(b)) - 1);
        if (last < first) last = first;
        spans[i].first = first;
        double total = 0;
        for (std::uint32_t s = first; s <= last; ++s) {
            const double w = std::max(0.0, std::min<double>(b, s + 1) - std::max<double>(a, s));
            spans[i].weights.push_back(w);
            total += w;
        }
        // When every covered fraction is zero, the weights fall back to an even split so that each
        // cell still sums to 1.
        for (double& w : spans[i].weights) w = total > 0 ? w / total : 1.0 / spans[i].weights.size();
    }
    return spans;
}

}  // namespace

RgbImage resize_box(const RgbImage& src, std::uint32_t width, std::uint32_t height) {
    const auto xs = axis(src.width, width);
    const auto ys = axis(src.height, height);
    // Rows first, then columns.
    std::vector<double> rows(static_cast<std::size_t>(width) * src.height * 3);
    for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (std::size_t k = 0; k < xs[x].weights.size(); ++k)
                    v += xs[x].weights[k] * src.rgb[(std::size_t{y} * src.width + xs[x].first + k) * 3 + c];
                rows[(std::size_t{y} * width + x) * 3 + c] = v;
            }
    RgbImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (std::size_t k = 0; k < ys[y].weights.size(); ++k)
                    v += ys[y].weights[k] * rows[((ys[y].first + k) * width + x) * 3 + c];
                // Averages are rounded and then clamped to 0..255 before being narrowed to a byte.
                out.rgb[(std::size_t{y} * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
    return out;
}

std::optional<std::string> poster_from_jpeg(std::string_view bytes) {
    auto image = decode_jpeg_limited(bytes);
    if (!image) return std::nullopt;
    // The 192x108 box and quality 80 together set the size of every poster this produces.
    const auto [w, h] = fit_within(image->width, image->height, 192, 108);
    auto jpeg = encode_jpeg(resize_box(*image, w, h), 80);
    if (!jpeg) return std::nullopt;
    return "data:image/jpeg;base64," + base64_encode(std::string_view(*jpeg));
}

}  // namespace zarvel::game_detection
