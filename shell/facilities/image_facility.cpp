// The image facility: pages make images (from RGBA pixels, from encoded PNG/JPEG/ICO bytes or from an
// image file) that they then name by resource number, and read their pixels and size back.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "common/files.hpp"
#include "common/json.hpp"
#include "shell/facilities/core_common.hpp"
#include "shell/image.hpp"

namespace zarvel::shell::facilities::core {

namespace {

using Json = json::Json;

// Larger images are refused before their pixels are decoded (64 Mi pixels, 256 MiB of RGBA).
constexpr std::uint64_t kMaxPixels = 64ull << 20;
// Each side is capped as well. Since 32768 by 32768 is 1 Gi pixels, far above kMaxPixels, the
// pixel count still limits large squarish images, while this cap rejects very thin ones.
constexpr std::uint32_t kMaxSide = 32768;
// The largest image file from_path will read.
constexpr std::size_t kMaxFileBytes = 64u << 20;

// Shared between decode and the size-prepared handler, so an oversized image is reported as too
// large rather than as an unknown format.
struct DecodeLimit {
    bool too_large = false;
};

// Called by the loader once the header gives the size. For example, 10000 by 10000 passes both
// side checks, but 100,000,000 pixels exceeds 67,108,864, so it is flagged. Shrinking the target
// to 1 by 1 lets the write finish cheaply instead of failing it.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    if (width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) > kMaxSide ||
        static_cast<std::uint32_t>(height) > kMaxSide ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels) {
        static_cast<DecodeLimit*>(data)->too_large = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);  // nothing of the full size is ever allocated
    }
}

// Accepts only 8-bit RGB samples. An image with alpha is just given an extra reference; one
// without alpha is copied with an opaque alpha channel added, and `held` releases either. Rows are
// copied one at a time because pixbuf rows may be padded to the rowstride, while Image.rgba is
// packed: a width of 3 copies 12 bytes per row whatever the stride.
Result<Image> rgba_of(GdkPixbuf* decoded) {
    if (gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(decoded) != 8)
        return fail("The image has a pixel format that cannot be used");
    GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                          : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    if (!pixbuf) return fail("The image could not be converted to RGBA");
    std::unique_ptr<GdkPixbuf, void (*)(gpointer)> held(pixbuf, g_object_unref);
    if (gdk_pixbuf_get_n_channels(pixbuf) != 4) return fail("The image could not be converted to RGBA");
    Image image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const std::size_t row = std::size_t{image.width} * 4;
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgba.resize(row * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::memcpy(image.rgba.data() + row * y, pixels + stride * y, row);
    return image;
}

// Decodes PNG, JPEG, ICO and the other formats gdk-pixbuf knows.
Result<Image> decode(const std::uint8_t* data, std::size_t size) {
    // Refused before a loader is made.
    if (size == 0) return fail("The image bytes are empty");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::unique_ptr<GdkPixbufLoader, void (*)(gpointer)> held(loader, g_object_unref);
    DecodeLimit limit;
    // The handler writes into the local `limit` during the write or close below.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &limit);
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, data, size, &error);
    if (error) g_clear_error(&error);
    // Closing is needed even after a failed write; its own failure tells the same story.
    const bool closed = gdk_pixbuf_loader_close(loader, &error);
    if (error) g_clear_error(&error);
    // Checked before the success flags, because the shrunk 1 by 1 decode could otherwise succeed
    // and return a one-pixel image.
    if (limit.too_large) return fail("The image is too large");
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader keeps its pixbuf without handing over a reference, so rgba_of copies the pixels
    // before `held` releases the loader.
    if (!written || !closed || !pixbuf) return fail("The bytes are not an image in a known format");
    return rgba_of(pixbuf);
}

// Stores the image in the app's resource table; the value returned by add is the reply, which the
// page uses to name the image in later calls.
Json add_image(App& app, Image image) {
    return app.resources().add(std::make_shared<Image>(std::move(image)));
}

Result<Json> from_rgba(App& app, const InvokeCall& call) {
    auto args = Args::read(Wording::core, call, {"rgba", "width", "height"});
    if (!args) return fail(args.error());
    auto width = args->u32("width");
    if (!width) return fail(width.error());
    auto height = args->u32("height");
    if (!height) return fail(height.error());
    // The sides are checked before the bytes are read. The size comparison is done in 64 bits
    // because 32768 by 32768 by 4 bytes would overflow 32-bit arithmetic; 2 by 3 pixels need
    // exactly 24 bytes.
    if (*width == 0 || *width > kMaxSide) return fail(args->wrong("width", "from 1 to 32768"));
    if (*height == 0 || *height > kMaxSide) return fail(args->wrong("height", "from 1 to 32768"));
    auto rgba = args->bytes("rgba");
    if (!rgba) return fail(rgba.error());
    if (rgba->size() != std::uint64_t{*width} * *height * 4)
        return fail("The image has " + std::to_string(rgba->size()) + " bytes of RGBA where " +
                    std::to_string(*width) + " by " + std::to_string(*height) + " pixels need " +
                    std::to_string(std::uint64_t{*width} * *height * 4));
    return add_image(app, Image{*width, *height, std::move(*rgba)});
}

Result<Json> from_bytes(App& app, const InvokeCall& call) {
    // The bytes come as the raw body of the call, or as the "bytes" argument.
    if (const Bytes* body = call.body()) {
        auto image = decode(body->data(), body->size());
        if (!image) return fail(image.error());
        return add_image(app, std::move(*image));
    }
    auto args = Args::read(Wording::core, call, {"bytes"});
    if (!args) return fail(args.error());
    auto bytes = args->bytes("bytes");
    if (!bytes) return fail(bytes.error());
    auto image = decode(bytes->data(), bytes->size());
    if (!image) return fail(image.error());
    return add_image(app, std::move(*image));
}

Result<Json> from_path(App& app, const InvokeCall& call) {
    auto args = Args::read(Wording::core, call, {"path"});
    if (!args) return fail(args.error());
    auto path = args->text("path");
    if (!path) return fail(path.error());
    // Only absolute paths are accepted; an embedded NUL is refused because the operating system
    // would cut the name at it.
    if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
        return fail(args->wrong("path", "an absolute path"));
    // Never a device or a pipe: only a regular file (a link to one is followed) of bounded size.
    auto bytes = files::read_regular_file(std::filesystem::path(*path), kMaxFileBytes, false);
    if (!bytes) {
        // Each known failure gets its own sentence; an I/O error falls through to the general one.
        switch (bytes.error().kind) {
            case files::ReadError::missing:
                return fail("There is no image file at that path");
            case files::ReadError::not_regular:
                return fail("The path does not name a regular file");
            case files::ReadError::too_large:
                return fail("The image file is too large");
            case files::ReadError::io:
                break;
        }
        return fail("The image file could not be read");
    }
    auto image = decode(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (!image) return fail(image.error());
    return add_image(app, std::move(*image));
}

// A missing "rid" fails with the missing-argument wording; a whole number is rebuilt as a fresh
// Json before image_argument looks it up.
Result<std::shared_ptr<const Image>> image_of(App& app, const InvokeCall& call) {
    auto args = Args::read(Wording::core, call, {"rid"});
    if (!args) return fail(args.error());
    const Json* rid = args->get("rid");
    if (!rid) return fail(args->missing("rid"));
    // A whole number however the JSON holds it (a parsed text holds it unsigned, a built value signed).
    if (auto id = json::as_u32(*rid)) return image_argument(app, Json(*id));
    return image_argument(app, *rid);
}

}  // namespace

Status register_image_facility(App& app) {
    if (auto ok = register_all(app, "image",
                               {
                                   {"from_rgba", from_rgba},
                                   {"from_bytes", from_bytes},
                                   {"from_path", from_path},
                                   {"size",
                                    [](App& a, const InvokeCall& call) -> Result<Json> {
                                        auto image = image_of(a, call);
                                        if (!image) return fail(image.error());
                                        return Json{{"width", (*image)->width}, {"height", (*image)->height}};
                                    }},
                               });
        !ok)
        return ok;
    // The pixels go back as raw bytes (the page gets an ArrayBuffer).
    return app.register_operation("image|rgba", [](InvokeCall& call) {
        auto image = image_of(*call.app, call);
        if (!image) return call.responder.reject(image.error());
        call.responder.resolve_bytes((*image)->rgba);
    });
}

}  // namespace zarvel::shell::facilities::core
