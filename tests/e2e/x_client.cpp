/*
 * Inspects and drives X11 windows from outside the program under test, the way a window manager
 * sees them. One Display connection opened in the constructor backs every query, and each method
 * returns empty or does nothing when it could not be opened. Windows are matched by their
 * _NET_WM_PID and title, either among the root's direct children or, in find_client, up to three
 * levels below them to reach client windows a window manager has put inside frames. The tree
 * walkers and most readers call XSync first so that earlier requests are seen, and most readers
 * install, once, an error handler that ignores errors about vanished windows.
 */
#include "tests/e2e/x_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zarvel::test {

namespace {

// display_ is kept as void*; this casts it back to the Xlib type.
Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

std::optional<long> window_pid(Display* d, Window w) {
    // Only an existing atom is looked up (True): if _NET_WM_PID was never interned, no window can
    // carry it and the lookup ends early.
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<long> out;
    // One 32-bit CARDINAL item is asked for; Xlib returns format-32 items as long, so the value is
    // read as a long.
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1 && format == 32)
        out = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return out;
}

std::string window_title(Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    // The length 1024 counts 32-bit units, so up to 4096 bytes of UTF-8 title are read; an empty
    // result falls back to the older WM_NAME through XFetchName.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
            Success &&
        data)
        out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    if (out.empty()) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            out = name;
            XFree(name);
        }
    }
    return out;
}

}  // namespace

XClient::XClient() {
    // A null display_ makes every method below return empty or do nothing.
    display_ = XOpenDisplay(nullptr);
}
XClient::~XClient() {
    if (display_) XCloseDisplay(dpy(display_));
}

namespace {
// The tray icon's own window (an XEmbed icon where no item host runs) carries the tooltip as its
// title; it is never one of the program's windows that the tests look for.
bool is_tray_icon(Display* d, Window w) {
    // XGetClassHint allocates both strings; each is freed on its own, whether or not the name
    // matched.
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    const bool tray = hint.res_name && std::string(hint.res_name) == "zarvel-tray";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return tray;
}

// The window state as a window manager reads it.
std::optional<XWindowState> describe(Display* d, Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
    XWindowState state;
    state.id = w;
    // IsViewable holds only when the window and all its ancestors are mapped.
    state.viewable = attrs.map_state == IsViewable;
    state.width = attrs.width;
    state.height = attrs.height;
    state.title = window_title(d, w);
    XSizeHints hints{};
    long supplied = 0;
    // The minimums keep XWindowState's defaults unless the normal hints carry PMinSize.
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
        state.min_width = hints.min_width;
        state.min_height = hints.min_height;
    }
    return state;
}
}  // namespace

// Looks only at the root's direct children, skipping tray icons; the first match wins.
std::optional<XWindowState> XClient::find(pid_t pid, const std::string& title) {
    if (!display_) return std::nullopt;
    Display* d = dpy(display_);
    XSync(d, False);
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int count = 0;
    std::optional<XWindowState> found;
    // XQueryTree overwrites root with the root it reports; parent is not used.
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
    for (unsigned int i = 0; i < count && !found; ++i) {
        Window w = children[i];
        if (window_pid(d, w) != pid || window_title(d, w) != title || is_tray_icon(d, w)) continue;
        found = describe(d, w);
    }
    if (children) XFree(children);
    return found;
}

void XClient::request_close(unsigned long window) {
    if (!display_) return;
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // WM_DELETE_WINDOW goes straight to the window with no event mask, so only its owner gets it,
    // as from a window manager's close button.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

namespace {

// Windows come and go while the tree is walked (a window manager makes and drops frames): an error
// about a window that is gone only means it is not the one looked for.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

void tolerate_vanished_windows() {
    // The static initializer calls XSetErrorHandler once per process, on first use, replacing
    // Xlib's default handler, which exits on an error.
    static const bool installed = (XSetErrorHandler(&ignore_x_error), true);
    (void)installed;
}

// Depth-first: a window matching pid and title is returned before its children are looked at, and
// depth counts the levels still allowed below w.
std::optional<XWindowState> search(Display* d, Window w, pid_t pid, const std::string& title, int depth) {
    if (window_pid(d, w) == pid && window_title(d, w) == title) return describe(d, w);
    if (depth <= 0) return std::nullopt;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<XWindowState> found;
    for (unsigned int i = 0; i < count && !found; ++i) found = search(d, children[i], pid, title, depth - 1);
    if (children) XFree(children);
    return found;
}

}  // namespace

std::optional<XWindowState> XClient::find_client(pid_t pid, const std::string& title) {
    if (!display_) return std::nullopt;
    tolerate_vanished_windows();
    Display* d = dpy(display_);
    XSync(d, False);
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<XWindowState> found;
    // A depth of 3 below each top-level child reaches a client window nested inside a window
    // manager's frames.
    for (unsigned int i = 0; i < count && !found; ++i) found = search(d, children[i], pid, title, 3);
    if (children) XFree(children);
    return found;
}

std::optional<XClient::Geometry> XClient::client_geometry(unsigned long window) {
    if (!display_) return std::nullopt;
    tolerate_vanished_windows();
    Display* d = dpy(display_);
    XSync(d, False);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, window, &attrs)) return std::nullopt;
    Window child;
    int x = 0, y = 0;
    // Translating the client's origin 0,0 to root coordinates gives its absolute position; attrs.x
    // and attrs.y would be relative to the parent frame.
    if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    return Geometry{x, y, attrs.width, attrs.height};
}

std::optional<XClient::Geometry> XClient::screen_geometry() {
    if (!display_) return std::nullopt;
    Display* d = dpy(display_);
    // The whole default screen with its origin at 0,0; monitors within it are not told apart.
    return Geometry{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

std::optional<std::vector<long>> XClient::long_property(unsigned long window, const std::string& name) {
    if (!display_) return std::nullopt;
    tolerate_vanished_windows();
    Display* d = dpy(display_);
    XSync(d, False);
    // An atom that was never interned means no window has the property, so nullopt comes back
    // without reading any window.
    Atom atom = XInternAtom(d, name.c_str(), True);
    if (atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<std::vector<long>> out;
    // Up to 64 items of any type are read; a missing property gives type None, and 8- or 16-bit
    // data is not accepted, so both give nullopt.
    if (XGetWindowProperty(d, window, atom, 0, 64, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        type != None && format == 32) {
        auto* items = reinterpret_cast<long*>(data);  // Xlib hands 32-bit items as longs
        out.emplace(items, items + n);
    }
    if (data) XFree(data);
    return out;
}

std::vector<std::string> XClient::atom_property(unsigned long window, const std::string& name) {
    std::vector<std::string> names;
    auto atoms = long_property(window, name);
    if (!atoms) return names;
    // long_property returned a value, so display_ is open here.
    Display* d = dpy(display_);
    for (long a : *atoms) {
        char* text = XGetAtomName(d, static_cast<Atom>(a));
        // An atom number the server does not know is skipped rather than ending the list.
        if (!text) continue;
        names.emplace_back(text);
        XFree(text);
    }
    return names;
}

void XClient::request_wm_state(unsigned long window, bool add, const std::string& first,
                               const std::string& second) {
    if (!display_) return;
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    // Action 1 adds the states and 0 removes them; a second atom of 0 changes only the first
    // state.
    event.xclient.data.l[0] = add ? 1 : 0;
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(d, first.c_str(), False));
    event.xclient.data.l[2] = second.empty() ? 0 : static_cast<long>(XInternAtom(d, second.c_str(), False));
    event.xclient.data.l[3] = 2;  // a direct user action
    // Sent to the root with the substructure masks, so the window manager, which selects
    // substructure redirection on the root, receives and applies it.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
}

bool XClient::window_manager_running() {
    if (!display_) return false;
    // An EWMH window manager sets this root property to the id of its check window; a missing,
    // empty or zero value means none is running.
    auto check = long_property(DefaultRootWindow(dpy(display_)), "_NET_SUPPORTING_WM_CHECK");
    return check && !check->empty() && (*check)[0] != 0;
}

}  // namespace zarvel::test
