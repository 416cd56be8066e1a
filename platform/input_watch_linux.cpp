/*
 * Opens its own X connection in start, asks the server for XInput2 raw button and key presses on
 * the root window from every master device, and hands that connection to an XWatch, which owns it
 * from then on. The XWatch thread drains events in steps of at most 100 ms, checking a stop flag
 * between steps, and calls the handlers on that thread. The destructor sets the flag, joins the
 * thread and only then closes the display, because the thread uses the display until it returns.
 */
#include "platform/input_watch.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace zarvel::input_watch {

namespace {

class XWatch final : public Watch {
public:
    XWatch(Display* display, int opcode, Handlers handlers)
        : display_(display), opcode_(opcode), handlers_(std::move(handlers)) {
        // Looked up once; it is 0 when no key maps to Escape, and then Escape is never reported.
        escape_ = XKeysymToKeycode(display_, XK_Escape);
        // Started last, after escape_ is set, because the loop reads escape_ and the other
        // members.
        thread_ = std::thread([this] { loop(); });
    }
    ~XWatch() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        // Closed only after the join, since the loop could otherwise still be reading from this
        // connection.
        XCloseDisplay(display_);
    }

private:
    void loop() {
        const int fd = ConnectionNumber(display_);
        while (!stop_.load()) {
            // With nothing queued, poll waits up to 100 ms and the loop goes round to recheck
            // stop_. The poll result is not looked at, so a timeout and an arrival are handled
            // alike.
            if (XPending(display_) == 0) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            // Core events, other extensions' events and cookies whose data cannot be fetched are
            // skipped.
            if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display_, cookie))
                continue;
            const int type = cookie->evtype;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            // Decided before XFreeEventData because raw points into the data that call releases.
            const bool escape = type == XI_RawKeyPress && raw->detail == escape_ && escape_ != 0;
            XFreeEventData(display_, cookie);
            if (type == XI_RawButtonPress) {
                Window root = 0, child = 0;
                int rx = 0, ry = 0, wx = 0, wy = 0;
                unsigned int mask = 0;
                // The position comes from XQueryPointer when the event is handled, not from the
                // event itself.
                if (XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask) &&
                    handlers_.on_press)
                    handlers_.on_press(rx, ry);
            } else if (escape && handlers_.on_escape) {
                handlers_.on_escape();
            }
        }
    }

    Display* display_;
    int opcode_;
    Handlers handlers_;
    int escape_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Watch>> start(Handlers handlers) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return fail("There is no X display to watch for presses");
    int opcode = 0, event = 0, error = 0;
    // The version asked for is 2.0; XIQueryVersion fails when the server cannot provide it.
    int major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        XCloseDisplay(display);
        return fail("The X display has no XInput 2");
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // Flushed so that the selection is sent to the server before the watching thread starts.
    XFlush(display);
    return std::unique_ptr<Watch>(new XWatch(display, opcode, std::move(handlers)));
}

}  // namespace zarvel::input_watch
