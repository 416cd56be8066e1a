// Pictures of windows and screen areas over X11: MIT-SHM images (plain GetImage where shared memory is
// not to be had), Composite redirection so that a covered window keeps its own contents, and DAMAGE
// for change notification.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/windows.hpp"
#include "platform/windows_x11_connection.hpp"

namespace zarvel::platform::windows {

namespace {

using x11::Connection;
using x11::Reply;

// A System V shared-memory segment attached here and to the server.
class ShmSegment {
public:
    ShmSegment() = default;
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    ~ShmSegment() { release(); }

    // Keeps the current segment when it is at least bytes large, so a segment only grows;
    // otherwise it makes a new private segment readable only by this user, attaches it locally and
    // on the server, and undoes the local part on any failure.
    bool ensure(xcb_connection_t* c, std::size_t bytes) {
        if (addr_ && capacity_ >= bytes) return true;
        release();
        c_ = c;
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        // The server attach is a checked request, so a server that cannot reach the segment is
        // found now instead of on the first image read.
        seg_ = xcb_generate_id(c);
        xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg_, static_cast<std::uint32_t>(id), 0));
        shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
        if (error) {
            std::free(error);
            shmdt(addr);
            seg_ = 0;
            return false;
        }
        addr_ = static_cast<std::uint8_t*>(addr);
        capacity_ = bytes;
        return true;
    }
    // Detaches on the server first and flushes so that request is sent before the local mapping
    // goes away; safe to call again, as addr_ is null afterwards.
    void release() {
        if (!addr_) return;
        xcb_shm_detach(c_, seg_);
        xcb_flush(c_);
        shmdt(addr_);
        addr_ = nullptr;
        capacity_ = 0;
    }
    xcb_shm_seg_t id() const { return seg_; }
    const std::uint8_t* data() const { return addr_; }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    std::uint8_t* addr_ = nullptr;
    std::size_t capacity_ = 0;
};

// Builds the message and frees the error, which callers must not use afterwards.
std::string take_error(xcb_generic_error_t* error) {
    std::string text = x11::request_error("image", error);
    std::free(error);
    return text;
}

// Bits per pixel of a depth in the server's pixmap formats (0 when it has none).
int bits_per_pixel(xcb_connection_t* c, std::uint8_t depth) {
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel;
    return 0;
}

// Copies width×height×4 bytes as one packed block, which relies on grab having checked for 32 bits
// per pixel; for any depth other than 32 the fourth byte of each pixel carries no alpha and is set
// to 0xFF.
void copy_pixels(const std::uint8_t* src, std::uint32_t depth, Image& into) {
    const std::size_t bytes = static_cast<std::size_t>(into.width) * into.height * 4;
    into.bgra.resize(bytes);
    std::memcpy(into.bgra.data(), src, bytes);
    if (depth != 32)
        for (std::size_t i = 3; i < bytes; i += 4) into.bgra[i] = 0xFF;
}

}  // namespace

// Each capture owns a private connection rather than the shared one, so the events it selects and
// drains belong to it alone.
struct Capture::State {
    std::unique_ptr<Connection> conn;
    bool is_window = false;
    xcb_window_t window = 0;  // the window, or the root for an area
    Rect area;                // the area (root coordinates); for a window its size at the last look
    // Refreshed from GetGeometry for a window; the root depth for an area.
    std::uint8_t depth = 24;
    // True only when automatic Composite redirection of the window succeeded.
    bool composite = false;
    bool shm = false;
    ShmSegment segment;
    // 0 when DAMAGE is unavailable or its creation failed.
    xcb_damage_damage_t damage = 0;
    // The extension's first event code, the base that DamageNotify is offset from.
    std::uint8_t damage_event = 0;
    // Lets the first wait_for_change report a change straight away, so a first picture is taken.
    bool first = true;
    // Set by drain_events on the window's DestroyNotify; grab and wait_for_change then fail.
    bool gone = false;

    // Runs before the members are destroyed, so the damage object and segment are released and
    // flushed while conn, declared first and destroyed last, is still open; segment's own
    // destructor then finds nothing to release.
    ~State() {
        if (!conn) return;
        xcb_connection_t* c = conn->get();
        if (damage) xcb_damage_destroy(c, damage);
        segment.release();
        xcb_flush(c);
    }

    // An area keeps its fixed size; a window's size is asked of the server each time, and the
    // depth is updated from the same reply.
    Result<Size> current_size() {
        if (!is_window) return Size{area.width, area.height};
        xcb_connection_t* c = conn->get();
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error));
        if (error) return fail(take_error(error));
        if (!g) return fail("The X display connection was lost");
        depth = g->depth;
        return Size{g->width, g->height};
    }

    Status grab(Image& into) {
        if (gone) return fail("The window no longer exists");
        xcb_connection_t* c = conn->get();
        auto size = current_size();
        if (!size) return fail(std::move(size.error()));
        // A zero-sized window is refused before any image request.
        if (size->width == 0 || size->height == 0) return fail("The window has no area to capture");
        // Only formats stored in 32 bits per pixel are read, since copy_pixels copies 4 bytes per
        // pixel; a depth with no pixmap format gives 0 and is refused too.
        if (bits_per_pixel(c, depth) != 32) return fail("The window's pixel format is not supported");
        xcb_drawable_t source = window;
        xcb_pixmap_t pixmap = 0;
        // The window's offscreen pixmap is named again on each grab, so the picture matches its
        // current size; the request fails when the window is not mapped.
        if (is_window && composite) {
            pixmap = xcb_generate_id(c);
            xcb_generic_error_t* error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap));
            if (error) {
                std::free(error);
                return fail("The window is not shown");
            }
            source = pixmap;
        }
        // A window is read from its own origin; an area is read from the root at its position,
        // narrowed to the protocol's 16-bit fields.
        const std::int16_t x = is_window ? 0 : static_cast<std::int16_t>(area.x);
        const std::int16_t y = is_window ? 0 : static_cast<std::int16_t>(area.y);
        const auto w = static_cast<std::uint16_t>(size->width);
        const auto h = static_cast<std::uint16_t>(size->height);
        into.width = w;
        into.height = h;
        const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
        Status result;
        // Shared memory is used when present and a large enough segment can be made; otherwise the
        // pixels travel in the GetImage reply, whose length is checked before copying.
        if (shm && segment.ensure(c, bytes)) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                c, xcb_shm_get_image(c, source, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment.id(), 0), &error));
            if (error)
                result = fail(take_error(error));
            else if (!reply)
                result = fail("The X display connection was lost");
            else
                copy_pixels(segment.data(), depth, into);
        } else {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
                c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, source, x, y, w, h, ~0u), &error));
            // A reply shorter than width×height×4 bytes is treated as a failed read rather than
            // copied.
            if (error)
                result = fail(take_error(error));
            else if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes)
                result = fail("The X display connection was lost");
            else
                copy_pixels(xcb_get_image_data(reply.get()), depth, into);
        }
        // The named pixmap is freed on every path once it exists, success or not.
        if (pixmap) xcb_free_pixmap(c, pixmap);
        return result;
    }

    Status setup();

    // Reads the pending events; true when the source changed.
    bool drain_events() {
        // Events that do not concern this capture are read and freed too, emptying the queue.
        bool changed = false;
        xcb_connection_t* c = conn->get();
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // The high bit only marks events sent with SendEvent, so it is masked off before
            // comparing.
            const std::uint8_t type = event->response_type & 0x7F;
            // DamageNotify arrives as the extension's first event code plus XCB_DAMAGE_NOTIFY.
            if (damage && type == damage_event + XCB_DAMAGE_NOTIFY) changed = true;
            if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window)
                gone = true;
            // A ConfigureNotify counts as a change, as the window may have been resized.
            if (type == XCB_CONFIGURE_NOTIFY) changed = true;
            std::free(event);
        }
        return changed;
    }
};

// Defined here, where State is complete, because the unique_ptr member needs its full type to be
// moved or destroyed.
Capture::Capture() = default;
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

// Probes SHM, Composite and DAMAGE, each optional, and for a window also selects its structure
// events; only a failed event selection or a failed first size query makes it fail.
Status Capture::State::setup() {
    State& s = *this;
    xcb_connection_t* c = s.conn->get();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    // SHM is used only if the version query answers.
    if (shm && shm->present) {
        Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        s.shm = v != nullptr;
    }
    if (s.is_window) {
        // Events of the window's own structure: its end and size changes.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_change_window_attributes_checked(c, s.window, XCB_CW_EVENT_MASK, &mask));
        if (error) return fail(take_error(error));
        // Composite 0.2 or later is accepted, since NameWindowPixmap is used in grab.
        const xcb_query_extension_reply_t* comp = xcb_get_extension_data(c, &xcb_composite_id);
        if (comp && comp->present) {
            Reply<xcb_composite_query_version_reply_t> v(
                xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
            if (v && (v->major_version > 0 || v->minor_version >= 2)) {
                xcb_generic_error_t* redirect = xcb_request_check(
                    c, xcb_composite_redirect_window_checked(c, s.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
                // Automatic redirection keeps the window's contents offscreen while the server
                // still draws it as before.
                s.composite = redirect == nullptr;
                std::free(redirect);
            }
        }
    }
    // Without DAMAGE, wait_for_change reports a change on every call.
    const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(c, &xcb_damage_id);
    if (dmg && dmg->present) {
        Reply<xcb_damage_query_version_reply_t> v(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (v) {
            s.damage = xcb_generate_id(c);
            s.damage_event = dmg->first_event;
            xcb_generic_error_t* error = xcb_request_check(
                c, xcb_damage_create_checked(c, s.damage, s.window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
            if (error) {
                std::free(error);
                s.damage = 0;
            }
        }
    }
    // A final size query checks that a window can be read and sets its depth before the capture is
    // handed out.
    auto size = s.current_size();
    if (!size) return fail(std::move(size.error()));
    return {};
}

// Opens a private connection for this capture; the Capture is returned only when setup succeeded.
Result<Capture> Capture::open_window(WindowId window) {
    auto conn = Connection::open();
    if (!conn) return fail(std::move(conn.error()));
    Capture out;
    out.state_ = std::make_unique<State>();
    out.state_->conn = std::move(*conn);
    out.state_->is_window = true;
    out.state_->window = window;
    if (auto ok = out.state_->setup(); !ok) return fail(std::move(ok.error()));
    return out;
}

Result<Capture> Capture::open_area(Rect area) {
    auto conn = Connection::open();
    if (!conn) return fail(std::move(conn.error()));
    // An empty area is checked only after the connection opens, so a missing display is reported
    // first.
    if (area.width == 0 || area.height == 0) return fail("The screen area is empty");
    Capture out;
    out.state_ = std::make_unique<State>();
    State& s = *out.state_;
    s.conn = std::move(*conn);
    s.window = s.conn->root();
    s.area = area;
    // An area is read from the root, so it takes the root's depth.
    s.depth = s.conn->screen()->root_depth;
    if (auto ok = s.setup(); !ok) return fail(std::move(ok.error()));
    return out;
}

// Returns true at once on the first call or when DAMAGE is missing; otherwise it drains events and
// sleeps on the socket until a change, loss of the window or connection, or the deadline; with 100
// ms and no events at 30 ms it polls for up to 70 ms more.
Result<bool> Capture::wait_for_change(std::chrono::milliseconds timeout) {
    if (!state_) return fail("The capture is closed");
    State& s = *state_;
    xcb_connection_t* c = s.conn->get();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // std::exchange clears first, so only the first call is forced to report a change.
    bool changed = std::exchange(s.first, false) || !s.damage;
    for (;;) {
        changed = s.drain_events() || changed;
        if (s.gone) return fail("The window no longer exists");
        if (s.conn->broken()) return fail("The X display connection was lost");
        if (changed) {
            // Subtracting with no regions clears the accumulated damage, so the NonEmpty level can
            // send a new notify after the next drawing.
            if (s.damage) xcb_damage_subtract(c, s.damage, XCB_NONE, XCB_NONE);
            xcb_flush(c);
            return true;
        }
        // The time left is recomputed after each wake, so spurious wakeups do not stretch the
        // overall timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Wakes as soon as the socket is readable; drain_events then reads what arrived.
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// A default-made or moved-from Capture has no state and reports closed.
Status Capture::grab(Image& into) {
    if (!state_) return fail("The capture is closed");
    return state_->grab(into);
}

Result<Size> Capture::size() {
    if (!state_) return fail("The capture is closed");
    return state_->current_size();
}

// Opens a capture, takes one picture and closes it; the DAMAGE object is destroyed and the private
// connection closed when the Capture goes out of scope.
Result<Image> capture_window(WindowId window) {
    auto capture = Capture::open_window(window);
    if (!capture) return fail(std::move(capture.error()));
    Image image;
    if (auto ok = capture->grab(image); !ok) return fail(std::move(ok.error()));
    return image;
}

Result<Image> capture_area(Rect area) {
    auto capture = Capture::open_area(area);
    if (!capture) return fail(std::move(capture.error()));
    Image image;
    if (auto ok = capture->grab(image); !ok) return fail(std::move(ok.error()));
    return image;
}

}  // namespace zarvel::platform::windows
