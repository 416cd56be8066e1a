/*
 * Opens one xcb connection to the default display and screen, keeps that screen's root window and
 * one graphics context, and builds and changes top-level windows on it for tests. create turns a
 * TestWindowSpec into a window with its title, class, pid, type and state properties and records
 * its id; destroy drops the id, and the destructor destroys every recorded window before
 * disconnecting. Each method that changes the server ends with sync, so the change has been
 * processed before the call returns. add_monitor sends RandR's SetMonitor request by hand and
 * remove_monitor deletes a monitor by name.
 */
#include "tests/support/x_windows/x_test_windows.hpp"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace zarvel::test {

namespace {

xcb_connection_t* conn(void* c) {
    return static_cast<xcb_connection_t*>(c);
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    // only_if_exists is 0, so a name the server does not know is created; a failed reply yields
    // XCB_ATOM_NONE.
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
}

}  // namespace

TestWindows::TestWindows() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    // On failure the constructor returns before c_ is assigned, which the destructor checks before
    // touching the connection.
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    c_ = c;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps the roots iterator to the screen number xcb_connect chose from DISPLAY.
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    // One graphics context on the root is shared by all fills; fill_rect sets its foreground on
    // every call.
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, root_, 0, nullptr);
}

TestWindows::~TestWindows() {
    if (!c_) return;
    for (auto w : windows_) xcb_destroy_window(conn(c_), w);
    xcb_disconnect(conn(c_));
}

std::uint32_t TestWindows::create(const TestWindowSpec& spec) {
    xcb_connection_t* c = conn(c_);
    const xcb_window_t w = xcb_generate_id(c);
    // X takes value-list entries in ascending bit order of the mask, which is the order of these
    // three: back pixel, override-redirect, event mask.
    const std::uint32_t values[] = {spec.color, spec.override_redirect ? 1u : 0u,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root_, spec.x, spec.y, spec.width, spec.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // A Latin-1 title is written only as a STRING WM_NAME; otherwise set_title writes both name
    // properties as UTF8_STRING, and an empty title writes none.
    if (spec.latin1_title)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(spec.title.size()), spec.title.data());
    else if (!spec.title.empty())
        set_title(w, spec.title);
    // WM_CLASS holds the instance then the class, each ending in a NUL: instance "a" and class "B"
    // give the four bytes "a\0B\0".
    std::string cls = spec.instance + '\0' + spec.class_name + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(cls.size()), cls.data());
    if (spec.net_wm_pid) set_cardinals(w, "_NET_WM_PID", {*spec.net_wm_pid});
    if (!spec.type.empty()) {
        const xcb_atom_t t = atom(c, spec.type);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
    }
    if (spec.iconic) {
        // Per ICCCM, 3 is the iconic state; the second word is the icon window, here none.
        const std::uint32_t state[] = {3, 0};
        const xcb_atom_t wm_state = atom(c, "WM_STATE");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wm_state, wm_state, 32, 2, state);
        const xcb_atom_t hidden = atom(c, "_NET_WM_STATE_HIDDEN");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &hidden);
    }
    if (spec.map) xcb_map_window(c, w);
    windows_.push_back(w);
    sync();
    return w;
}

void TestWindows::destroy(std::uint32_t window) {
    xcb_destroy_window(conn(c_), window);
    // Removes the id from the list so the destructor does not destroy it a second time.
    std::erase(windows_, window);
    sync();
}

void TestWindows::fill(std::uint32_t window, std::uint32_t color) {
    // The server adds position and size in 16 signed bits: a larger rectangle would draw nothing.
    fill_rect(window, color, 0, 0, 0x7FFF, 0x7FFF);
}

void TestWindows::fill_rect(std::uint32_t window, std::uint32_t color, std::int16_t x, std::int16_t y,
                            std::uint16_t w, std::uint16_t h) {
    xcb_connection_t* c = conn(c_);
    // The foreground is set on the shared context before drawing, so each fill uses its own color.
    xcb_change_gc(c, gc_, XCB_GC_FOREGROUND, &color);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c, window, gc_, 1, &r);
    sync();
}

void TestWindows::raise(std::uint32_t window) {
    const std::uint32_t v = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn(c_), window, XCB_CONFIG_WINDOW_STACK_MODE, &v);
    sync();
}

void TestWindows::lower(std::uint32_t window) {
    const std::uint32_t v = XCB_STACK_MODE_BELOW;
    xcb_configure_window(conn(c_), window, XCB_CONFIG_WINDOW_STACK_MODE, &v);
    sync();
}

void TestWindows::unmap(std::uint32_t window) {
    xcb_unmap_window(conn(c_), window);
    sync();
}

void TestWindows::map(std::uint32_t window) {
    xcb_map_window(conn(c_), window);
    sync();
}

void TestWindows::focus(std::uint32_t window) {
    // With POINTER_ROOT as revert-to, focus falls back to the pointer's root if this window goes
    // away.
    xcb_set_input_focus(conn(c_), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
}

void TestWindows::set_title(std::uint32_t window, const std::string& title) {
    xcb_connection_t* c = conn(c_);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, atom(c, "UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    sync();
}

void TestWindows::set_cardinals(std::uint32_t window, const std::string& name,
                                const std::vector<std::uint32_t>& values) {
    xcb_connection_t* c = conn(c_);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, name), XCB_ATOM_CARDINAL, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    sync();
}

void TestWindows::configure(std::uint32_t window, std::int16_t x, std::int16_t y, std::uint16_t w,
                            std::uint16_t h) {
    // X and Y are sign-extended into the 32-bit slots, which the server reads as 16-bit signed;
    // the order matches the mask's bit order.
    const std::uint32_t v[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), w, h};
    xcb_configure_window(conn(c_), window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
}

void TestWindows::sync() {
    xcb_connection_t* c = conn(c_);
    // A get-input-focus round trip returns only after the server has handled every earlier
    // request; the queued events are then freed so they do not pile up.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    while (auto* e = xcb_poll_for_event(c)) std::free(e);
}

bool TestWindows::add_monitor(const std::string& name, std::int16_t x, std::int16_t y, std::uint16_t w,
                              std::uint16_t h, bool primary, bool with_output) {
    xcb_connection_t* c = conn(c_);
    // SetMonitor belongs to RandR 1.5, so that version is announced before the request is sent.
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    xcb_randr_output_t output = XCB_NONE;
    if (with_output) {
        // With with_output the monitor takes the first output of the current screen resources; no
        // resources or no outputs gives false.
        auto* res = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root_), nullptr);
        if (!res) return false;
        if (xcb_randr_get_screen_resources_current_outputs_length(res) > 0)
            output = xcb_randr_get_screen_resources_current_outputs(res)[0];
        std::free(res);
        if (output == XCB_NONE) return false;
    }
    // RRSetMonitor written out by hand: the request header, the window, then the MONITORINFO with its
    // outputs (libxcb's generated sender mis-measures a monitor that carries outputs).
    std::uint32_t words[8 + 1] = {};
    // words[0] is left for the header that xcb_send_request writes (opcodes and length); the name
    // is interned, so any new name is created.
    words[1] = root_;
    words[2] = atom(c, name);
    const std::uint8_t flags[4] = {static_cast<std::uint8_t>(primary ? 1 : 0), 0,
                                   static_cast<std::uint8_t>(with_output ? 1 : 0), 0};
    // The first byte is the primary flag and the third the output count, one with an output and
    // none without.
    std::memcpy(&words[3], flags, 4);
    const std::int16_t xy[2] = {x, y};
    std::memcpy(&words[4], xy, 4);
    const std::uint16_t wh[2] = {w, h};
    std::memcpy(&words[5], wh, 4);
    // Physical size from pixels by w * 254 / 960: a width of 1920 gives 508, a height of 1080
    // gives 285.
    words[6] = static_cast<std::uint32_t>(w * 254 / 960);
    words[7] = static_cast<std::uint32_t>(h * 254 / 960);
    words[8] = output;
    iovec parts[3];
    parts[2].iov_base = words;
    // The output word is sent only with an output, so the request is eight or nine words long.
    parts[2].iov_len = (with_output ? 9 : 8) * 4;
    xcb_protocol_request_t request{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    // parts + 2 leaves the two slots before the vector that xcb_send_request needs for its own
    // use; the request is checked, so its error can be fetched at once.
    const unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request);
    xcb_generic_error_t* e = xcb_request_check(c, xcb_void_cookie_t{sequence});
    std::free(e);
    // True only when the server reported no error for the request.
    return e == nullptr;
}

void TestWindows::remove_monitor(const std::string& name) {
    xcb_connection_t* c = conn(c_);
    // Any error, such as an unknown name, is fetched and freed, so removal never reports failure.
    std::free(xcb_request_check(c, xcb_randr_delete_monitor_checked(c, root_, atom(c, name))));
}

}  // namespace zarvel::test
