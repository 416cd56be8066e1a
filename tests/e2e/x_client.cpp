#include "tests/e2e/x_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zarvel::test {

namespace {

Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

std::optional<long> window_pid(Display* d, Window w) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<long> out;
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
    display_ = XOpenDisplay(nullptr);
}
XClient::~XClient() {
    if (display_) XCloseDisplay(dpy(display_));
}

std::optional<XWindowState> XClient::find(pid_t pid, const std::string& title) {
    if (!display_) return std::nullopt;
    Display* d = dpy(display_);
    XSync(d, False);
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int count = 0;
    std::optional<XWindowState> found;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
    for (unsigned int i = 0; i < count && !found; ++i) {
        Window w = children[i];
        if (window_pid(d, w) != pid || window_title(d, w) != title) continue;
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, w, &attrs)) continue;
        XWindowState state;
        state.id = w;
        state.viewable = attrs.map_state == IsViewable;
        state.width = attrs.width;
        state.height = attrs.height;
        state.title = window_title(d, w);
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
            state.min_width = hints.min_width;
            state.min_height = hints.min_height;
        }
        found = state;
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
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

}  // namespace zarvel::test
