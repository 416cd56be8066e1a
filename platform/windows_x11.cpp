// The windows facility over X11 (xcb): RandR monitors, EWMH client lists, window properties, the
// X-Resource owner of a window.
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/windows.hpp"
#include "platform/windows_x11_connection.hpp"

namespace zarvel::platform::windows {

namespace x11 {

// root_ is taken from the chosen screen's setup data, which the connection keeps for its whole
// life.
Connection::Connection(xcb_connection_t* c, const xcb_screen_t* screen)
    : c_(c), screen_(screen), root_(screen->root) {}

// The Connection owns c_ once open succeeds, so this is the only disconnect of a working
// connection.
Connection::~Connection() {
    xcb_disconnect(c_);
}

// Opens a private connection to the display named by DISPLAY and selects the screen xcb reports as
// preferred; every failure path disconnects what it opened before returning the error.
Result<std::unique_ptr<Connection>> Connection::open() {
    const char* display = std::getenv("DISPLAY");
    // Checked here because xcb_connect with a null name reads DISPLAY itself; the explicit check
    // gives a clearer message when it is missing or empty.
    if (!display || !*display) return fail("No X display is set");
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (!c || xcb_connection_has_error(c)) {
        // xcb can hand back a connection object that is already in error, and that object still
        // has to be disconnected.
        if (c) xcb_disconnect(c);
        return fail("Cannot connect to the X display");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps screen_number times through the roots, so a preferred screen of 1 takes one step to
    // the second root; a number past the last root leaves rem at 0 and fails below.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem || !it.data) {
        xcb_disconnect(c);
        return fail("The X display has no such screen");
    }
    return std::unique_ptr<Connection>(new Connection(c, it.data));
}

// Looks the name up in the per-connection cache and asks the server only on a miss, creating the
// atom if it does not exist yet; the lock is not held during the round trip, so two threads may
// both ask, and emplace then keeps the first entry.
xcb_atom_t Connection::atom(std::string_view name) {
    std::string key(name);
    {
        std::lock_guard lock(atoms_mutex_);
        if (auto found = atoms_.find(key); found != atoms_.end()) return found->second;
    }
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(key.size()), key.data()), nullptr));
    // A failed request returns XCB_ATOM_NONE without caching it, so a later call asks again.
    if (!reply) return XCB_ATOM_NONE;
    std::lock_guard lock(atoms_mutex_);
    atoms_.emplace(key, reply->atom);
    return reply->atom;
}

// Gives the atom's name, or an empty string when no reply arrives.
std::string Connection::atom_name(xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// Reads up to max_longs 32-bit units from offset 0 without deleting the property; a protocol error
// becomes a message, a missing reply means the connection is gone, and an empty Reply means unset
// or wrong type, so callers test both the Result and the Reply.
Result<Reply<xcb_get_property_reply_t>> Connection::property(xcb_window_t window, xcb_atom_t property,
                                                             xcb_atom_t type, std::uint32_t max_longs) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, type, 0, max_longs), &error));
    // The error is turned into text before it is freed, because request_error reads its code.
    if (error) {
        std::string text = request_error("property", error);
        std::free(error);
        return fail(std::move(text));
    }
    if (!reply) return fail("The X display connection was lost");
    // Unset, or set with another type than the one asked for (the server then sends no value).
    if (reply->type == XCB_ATOM_NONE || (type != XCB_ATOM_ANY && reply->type != type))
        return Reply<xcb_get_property_reply_t>();
    return reply;
}

// Wraps property for 32-bit lists; the result is empty when the property is unset, has another
// type or another format, so 12 bytes of value give 3 entries and an empty list carries no error.
Result<std::vector<std::uint32_t>> Connection::cardinals(xcb_window_t window, std::string_view name,
                                                         xcb_atom_t type) {
    auto reply = property(window, atom(name), type);
    if (!reply) return fail(std::move(reply.error()));
    std::vector<std::uint32_t> out;
    if (*reply && (*reply)->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply->get()));
        out.assign(data, data + xcb_get_property_value_length(reply->get()) / 4);
    }
    return out;
}

// Turns an X error into a message by its code only; a code not listed gives the generic text with
// the number appended.
std::string request_error(std::string_view, const xcb_generic_error_t* error) {
    switch (error->error_code) {
        case XCB_WINDOW:
        case XCB_DRAWABLE:
            return "The window no longer exists";
        case XCB_MATCH:
            return "The window cannot be read in its present state";
        case XCB_ALLOC:
            return "The X server is out of memory";
        default:
            return "The X server refused the request (error " + std::to_string(error->error_code) + ")";
    }
}

// Keeps one process-wide connection and opens it on first use under a mutex; a broken one is
// replaced on the next call, while callers still holding the old shared_ptr keep it alive until
// they drop it.
Result<std::shared_ptr<Connection>> shared() {
    static std::mutex mutex;
    static std::shared_ptr<Connection> connection;
    std::lock_guard lock(mutex);
    if (connection && !connection->broken()) return connection;
    auto opened = Connection::open();
    if (!opened) return fail(std::move(opened.error()));
    // A failed reopen leaves the broken connection in place, so the next call tries again.
    connection = std::shared_ptr<Connection>(std::move(*opened));
    return connection;
}

}  // namespace x11

namespace {

using x11::Connection;
using x11::Reply;

// Widens each byte to one UTF-8 character: below 0x80 it is copied, otherwise it takes two bytes,
// e.g. 0xE9 gives 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char ch : bytes) {
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
            out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
    }
    return out;
}

// The view points into the reply's memory and is valid only while that reply is alive.
std::string_view property_bytes(const xcb_get_property_reply_t* reply) {
    return {static_cast<const char*>(xcb_get_property_value(reply)),
            static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

// EWMH check: the root names a window whose own _NET_SUPPORTING_WM_CHECK must name itself; if that
// window no longer exists or points elsewhere, the property read fails or differs and no manager
// is reported.
bool wm_running(Connection& c) {
    auto check = c.cardinals(c.root(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
    if (!check || check->empty() || (*check)[0] == XCB_WINDOW_NONE) return false;
    auto self = c.cardinals((*check)[0], "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
    return self && !self->empty() && (*self)[0] == (*check)[0];
}

// The root's children that are application windows, bottom-most first.
Result<std::vector<WindowId>> tree_windows(Connection& c) {
    // Used when no EWMH client list is available; it looks only at direct children of the root.
    xcb_connection_t* x = c.get();
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, c.root()), nullptr));
    if (!tree) return fail("The X display connection was lost");
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // All 2N requests are sent before any reply is read, so the queries travel together instead of
    // costing a round trip per child.
    std::vector<xcb_get_window_attributes_cookie_t> attrs(static_cast<std::size_t>(count));
    std::vector<xcb_get_property_cookie_t> states(static_cast<std::size_t>(count));
    const xcb_atom_t wm_state = c.atom("WM_STATE");
    for (int i = 0; i < count; ++i) {
        attrs[static_cast<std::size_t>(i)] = xcb_get_window_attributes(x, children[i]);
        // Reads two 32-bit units of WM_STATE typed as itself; the first unit is the ICCCM state.
        states[static_cast<std::size_t>(i)] = xcb_get_property(x, 0, children[i], wm_state, wm_state, 0, 2);
    }
    std::vector<WindowId> out;
    for (int i = 0; i < count; ++i) {
        const auto n = static_cast<std::size_t>(i);
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(x, attrs[n], nullptr));
        // The WM_STATE reply is collected before any continue below, so no cookie is left without
        // its reply being taken.
        Reply<xcb_get_property_reply_t> s(xcb_get_property_reply(x, states[n], nullptr));
        // Skips override-redirect windows and InputOnly windows, plus any child whose attributes
        // could not be read.
        if (!a || a->override_redirect || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        bool iconic = false;
        if (s && s->format == 32 && xcb_get_property_value_length(s.get()) >= 4)
            iconic = *static_cast<const std::uint32_t*>(xcb_get_property_value(s.get())) == 3;
        // Keeps windows that are viewable or iconic; a withdrawn unmapped child is dropped.
        if (a->map_state == XCB_MAP_STATE_VIEWABLE || iconic) out.push_back(children[i]);
    }
    return out;
}

}  // namespace

// False also when no connection can be opened.
bool window_manager_running() {
    auto c = x11::shared();
    return c && wm_running(**c);
}

// With a window manager it prefers the stacking order list and then the plain client list; without
// one, or when neither is set, it walks the root's children instead.
Result<std::vector<WindowId>> list_windows() {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    Connection& conn = **c;
    if (wm_running(conn)) {
        // A read error or unset property moves on to the next name; a set but empty list is
        // returned as is, with no fallback.
        for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
            auto reply = conn.property(conn.root(), conn.atom(name), XCB_ATOM_WINDOW);
            if (reply && *reply) {
                const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply->get()));
                return std::vector<WindowId>(data, data + xcb_get_property_value_length(reply->get()) / 4);
            }
        }
    }
    // Reached when no manager runs or neither list could be read.
    return tree_windows(conn);
}

// Lists RandR 1.5 monitors with their output name and the mode size of their CRTC; without RandR
// 1.5 it returns one entry covering the root, with the root as its id, marked primary.
Result<std::vector<Monitor>> list_monitors() {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    Connection& conn = **c;
    xcb_connection_t* x = conn.get();
    const xcb_screen_t* screen = conn.screen();
    Monitor whole;
    whole.id = conn.root();
    whole.name = "screen";
    whole.bounds = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
    whole.primary = true;

    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x, &xcb_randr_id);
    // xcb_get_extension_data asks the server once per connection and caches the answer.
    if (!ext || !ext->present) return std::vector<Monitor>{whole};
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(x, xcb_randr_query_version(x, 1, 5), nullptr));
    // Any major version above 1 is accepted; 1.4 and older lack GetMonitors.
    if (!version || (version->major_version == 1 && version->minor_version < 5))
        return std::vector<Monitor>{whole};

    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(x, xcb_randr_get_monitors(x, conn.root(), 1), nullptr));
    if (!monitors) return fail("The display server did not list its monitors");
    // A missing resources reply is not an error; it only leaves the mode sizes unset.
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        x, xcb_randr_get_screen_resources_current(x, conn.root()), nullptr));

    std::vector<Monitor> out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        Monitor m;
        m.name = conn.atom_name(info->name);
        m.bounds = {info->x, info->y, info->width, info->height};
        m.primary = info->primary != 0;
        // The id is the monitor's name atom unless it has an output, in which case the first
        // output's id is used.
        m.id = info->name;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
        if (xcb_randr_monitor_info_outputs_length(info) > 0) {
            m.id = outputs[0];
            Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
                x, xcb_randr_get_output_info(x, outputs[0], XCB_CURRENT_TIME), nullptr));
            if (output) {
                m.output_name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                                     static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
                Reply<xcb_randr_get_crtc_info_reply_t> crtc;
                // An output with no CRTC is not lit, so it gets no mode size.
                if (output->crtc != XCB_NONE)
                    crtc.reset(xcb_randr_get_crtc_info_reply(
                        x, xcb_randr_get_crtc_info(x, output->crtc, XCB_CURRENT_TIME), nullptr));
                // The mode size is looked up by mode id in the screen's mode table.
                if (crtc && crtc->mode != XCB_NONE && resources) {
                    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
                    const int n = xcb_randr_get_screen_resources_current_modes_length(resources.get());
                    for (int i = 0; i < n; ++i) {
                        if (modes[i].id != crtc->mode) continue;
                        Size size{modes[i].width, modes[i].height};
                        // The mode is stored unrotated, so a 1920×1080 mode on a CRTC rotated by
                        // 90 or 270 degrees is reported as 1080×1920.
                        if (crtc->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270))
                            std::swap(size.width, size.height);
                        m.mode = size;
                    }
                }
            }
        }
        out.push_back(std::move(m));
    }
    // An answer with no monitors falls back to the whole root.
    if (out.empty()) out.push_back(whole);
    return out;
}

// Uses the root size from the setup data received when the shared connection opened, not a fresh
// query.
Result<Rect> screen_bounds() {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    return Rect{0, 0, (*c)->screen()->width_in_pixels, (*c)->screen()->height_in_pixels};
}

// Prefers _NET_WM_NAME typed UTF8_STRING and falls back to WM_NAME of any type; only an error on a
// read fails, and an unset or non-8-bit title gives an empty string.
Result<std::string> title(WindowId window) {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    Connection& conn = **c;
    auto net = conn.property(window, conn.atom("_NET_WM_NAME"), conn.atom("UTF8_STRING"));
    if (!net) return fail(std::move(net.error()));
    // The value is taken as UTF-8 bytes without checking them.
    if (*net && (*net)->format == 8) return std::string(property_bytes(net->get()));
    auto legacy = conn.property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    if (!legacy) return fail(std::move(legacy.error()));
    if (!*legacy || (*legacy)->format != 8) return std::string();
    // STRING is Latin-1 and is converted; other 8-bit types are returned byte for byte.
    if ((*legacy)->type == XCB_ATOM_STRING) return latin1_to_utf8(property_bytes(legacy->get()));
    return std::string(property_bytes(legacy->get()));
}

// WM_CLASS holds two NUL-terminated strings, instance then class, so "xterm\0XTerm\0" gives
// instance "xterm" and name "XTerm"; without a NUL the whole value is the instance and name stays
// empty.
Result<WindowClass> window_class(WindowId window) {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    auto reply = (*c)->property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!reply) return fail(std::move(reply.error()));
    WindowClass out;
    if (!*reply || (*reply)->format != 8) return out;
    std::string_view bytes = property_bytes(reply->get());
    const auto nul = bytes.find('\0');
    out.instance = latin1_to_utf8(bytes.substr(0, nul));
    if (nul != std::string_view::npos) {
        std::string_view rest = bytes.substr(nul + 1);
        // rest.find may give npos, and substr then takes the rest of the value.
        out.name = latin1_to_utf8(rest.substr(0, rest.find('\0')));
    }
    return out;
}

// Reads the first line of the Linux /proc comm file; a pid that no longer exists cannot be opened
// and fails.
Result<std::string> process_name(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!in || !std::getline(in, name)) return fail("The process is gone");
    return name;
}

// Uses the WM_CLASS class name, and only when it is empty falls back to the name of the process
// that owns the window, which needs X-Resource and a local client.
Result<std::string> application_name(WindowId window) {
    auto cls = window_class(window);
    if (!cls) return fail(std::move(cls.error()));
    if (!cls->name.empty()) return cls->name;
    auto pid = owner_pid(window);
    if (!pid) return fail(std::move(pid.error()));
    return process_name(*pid);
}

// Minimised means _NET_WM_STATE holds _NET_WM_STATE_HIDDEN or, failing that, WM_STATE is the ICCCM
// IconicState 3; unset properties give empty lists and so false.
Result<bool> is_minimised(WindowId window) {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    Connection& conn = **c;
    auto states = conn.cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    if (!states) return fail(std::move(states.error()));
    const xcb_atom_t hidden = conn.atom("_NET_WM_STATE_HIDDEN");
    // find works directly on the atom values because _NET_WM_STATE is read as a list of 32-bit
    // atoms.
    if (std::find(states->begin(), states->end(), hidden) != states->end()) return true;
    const xcb_atom_t wm_state = conn.atom("WM_STATE");
    auto icccm = conn.cardinals(window, "WM_STATE", wm_state);
    if (!icccm) return fail(std::move(icccm.error()));
    return !icccm->empty() && (*icccm)[0] == 3;
}

// Viewable in the X sense: mapped, with every ancestor mapped too.
Result<bool> is_viewable(WindowId window) {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    xcb_connection_t* x = (*c)->get();
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), &error));
    if (error) {
        std::string text = x11::request_error("attributes", error);
        std::free(error);
        return fail(std::move(text));
    }
    if (!a) return fail("The X display connection was lost");
    return a->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Returns the names of the window's _NET_WM_WINDOW_TYPE atoms in their stored order; an atom whose
// name cannot be fetched gives an empty string in its slot.
Result<std::vector<std::string>> window_types(WindowId window) {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    auto atoms = (*c)->cardinals(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
    if (!atoms) return fail(std::move(atoms.error()));
    std::vector<std::string> out;
    // One atom_name round trip per atom.
    for (auto a : *atoms) out.push_back((*c)->atom_name(a));
    return out;
}

// Asks the server's X-Resource extension for the pid of the client that owns the window; unlike
// _NET_WM_PID this does not depend on what the client chose to set.
Result<std::uint32_t> owner_pid(WindowId window) {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    xcb_connection_t* x = (*c)->get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x, &xcb_res_id);
    if (!ext || !ext->present) return fail("The X server does not tell window owners");
    // The server answers for any id of a client's range, so the window's existence is checked too.
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    // Both requests are sent before either reply is read, so they share a round trip.
    const auto exists = xcb_get_window_attributes(x, window);
    const auto ids = xcb_res_query_client_ids(x, 1, &spec);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(x, exists, &error));
    // On this path the client-ids reply is still collected and freed, so it is not left pending on
    // the connection.
    if (error) {
        std::free(error);
        std::free(xcb_res_query_client_ids_reply(x, ids, nullptr));
        return fail("The window no longer exists");
    }
    Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(x, ids, &error));
    // A BadValue here is reported as a missing window as well, the same as a missing window above.
    if (error) {
        std::string text = error->error_code == XCB_VALUE ? std::string("The window no longer exists")
                                                          : x11::request_error("owner", error);
        std::free(error);
        return fail(std::move(text));
    }
    if (!reply) return fail("The X display connection was lost");
    // Skips entries that do not carry the pid mask or have no value, and takes the first non-zero
    // pid.
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
        if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
        const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
        // A pid of 0 is passed over.
        if (pid != 0) return pid;
    }
    return fail("The window's owner is not a local process");
}

// The pid the client itself declared; an empty optional means it was not set, which is not an
// error.
Result<std::optional<std::uint32_t>> net_wm_pid(WindowId window) {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    auto pid = (*c)->cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
    if (!pid) return fail(std::move(pid.error()));
    if (pid->empty()) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>((*pid)[0]);
}

// With a window manager it uses _NET_ACTIVE_WINDOW; if no manager runs or that property cannot be
// read, it climbs from the input focus to the root's direct child that holds it.
Result<std::optional<WindowId>> active_window() {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    Connection& conn = **c;
    if (wm_running(conn)) {
        auto active = conn.cardinals(conn.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        if (active && !active->empty()) {
            // A set value of None means no window is active, and no focus fallback is tried.
            if ((*active)[0] == XCB_WINDOW_NONE) return std::optional<WindowId>();
            return std::optional<WindowId>((*active)[0]);
        }
    }
    xcb_connection_t* x = conn.get();
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    if (!focus) return fail("The X display connection was lost");
    // No focus, PointerRoot focus or focus on the root all mean no active window.
    xcb_window_t w = focus->focus;
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == conn.root()) return std::optional<WindowId>();
    // Climbs at most 64 parents; e.g. focus on w3 whose parent w2 is a child of the root gives w2
    // on the second query.
    for (int depth = 0; depth < 64; ++depth) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, w), nullptr));
        if (!tree) return std::optional<WindowId>();
        if (tree->parent == conn.root() || tree->parent == XCB_NONE) return std::optional<WindowId>(w);
        w = tree->parent;
    }
    return std::optional<WindowId>();
}

// Size comes from GetGeometry, and the origin comes from translating the window's (0,0) into root
// coordinates, because GetGeometry's position is relative to the parent.
Result<Rect> geometry(WindowId window) {
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    xcb_connection_t* x = (*c)->get();
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x, xcb_get_geometry(x, window), &error));
    if (error) {
        std::string text = x11::request_error("geometry", error);
        std::free(error);
        return fail(std::move(text));
    }
    if (!g) return fail("The X display connection was lost");
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, window, (*c)->root(), 0, 0), nullptr));
    if (!t) return fail("The window no longer exists");
    return Rect{t->dst_x, t->dst_y, g->width, g->height};
}

// Grows the client area by _NET_FRAME_EXTENTS (left, right, top, bottom): {100,50,800,600} with
// {2,2,30,2} becomes {98,20,804,632}.
Result<Rect> frame_bounds(WindowId window) {
    auto area = geometry(window);
    if (!area) return area;
    auto c = x11::shared();
    if (!c) return fail(std::move(c.error()));
    auto extents = (*c)->cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    if (!extents) return fail(std::move(extents.error()));
    // Fewer than four values leaves the client area unchanged.
    if (extents->size() >= 4) {
        const auto& e = *extents;  // left, right, top, bottom
        area->x -= static_cast<std::int32_t>(e[0]);
        area->y -= static_cast<std::int32_t>(e[2]);
        area->width += e[0] + e[1];
        area->height += e[2] + e[3];
    }
    return area;
}

}  // namespace zarvel::platform::windows
