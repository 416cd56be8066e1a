// The overlay window over GTK and X11: built by the main thread for the tracker, and the tracker's
// updates carried out there.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "desktop/src/game_overlay/overlay_window.hpp"
#include "desktop/src/render/render.hpp"
#include "shell/app.hpp"

// Xlib's macros (Status, None, Bool) come last.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace zarvel::game_overlay {

namespace {

// This is the longest time create_overlay_window waits for the main thread before giving up.
constexpr std::chrono::seconds kCreateWait{5};

GtkWindow* overlay_gtk_window(shell::App& app) {
    return static_cast<GtkWindow*>(app.native_window_handle(kOverlayWindowLabel));
}

// This returns null for a non-X11 GDK window, which makes the focus helpers below do nothing.
Display* x_display_of(GdkWindow* w) {
    return GDK_IS_X11_WINDOW(w) ? GDK_WINDOW_XDISPLAY(w) : nullptr;
}

// Closed: an empty input shape (every press goes to the window below) and no focus. Open: the whole
// window takes input and may be focused.
void set_interactive(GtkWindow* window, bool open) {
    gtk_window_set_accept_focus(window, open);
    if (open) {
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window), nullptr);
    } else {
        // An empty region makes every press pass through, while the null region used for open
        // removes the shape again.
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window), empty);
        cairo_region_destroy(empty);
    }
}

Result<WindowId> build_window(shell::App& app, double logical_width, double logical_height) {
    shell::WindowDefinition def;
    def.label = kOverlayWindowLabel;
    def.url = kOverlayPage;
    def.title = kOverlayTitle;
    // The size is rounded and kept at least 1 each way, so 0.4 becomes 1 and 1279.6 becomes 1280.
    def.size = {static_cast<int>(std::max(1.0, std::round(logical_width))),
                static_cast<int>(std::max(1.0, std::round(logical_height)))};
    def.visible = false;
    def.focused = false;
    def.resizable = false;
    def.decorations = false;
    def.always_on_top = true;
    def.skip_taskbar = true;
    def.transparent = true;
    def.background = {0, 0, 0, 0};
    // Only a shell refusal is an error. No native window, or a non-X11 one, still succeeds with id
    // 0.
    if (auto made = app.create_window(std::move(def)); !made) return fail(made.error());
    GtkWindow* window = overlay_gtk_window(app);
    if (!window) return WindowId{0};
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    // The widget is realised so its GdkWindow exists and can be marked override-redirect before it
    // is ever mapped.
    gtk_widget_realize(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return WindowId{0};
    // Not managed by the window manager: no frame, no focus taken on map, above the game.
    gdk_window_set_override_redirect(gdk, TRUE);
    // The window starts closed, so the first show lets clicks through to the game.
    set_interactive(window, false);
    return static_cast<WindowId>(gdk_x11_window_get_xid(gdk));
}

// Moves and sizes the window to the rectangle in physical pixels, GTK's idea of it too.
void place(GtkWindow* window, const Rect& r) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    // Physical pixels are divided by the scale and truncated. At scale 2, x 101 becomes 50.
    const int x = r.x / scale, y = r.y / scale;
    const int w = std::max(1, static_cast<int>(r.width / static_cast<std::uint32_t>(scale)));
    const int h = std::max(1, static_cast<int>(r.height / static_cast<std::uint32_t>(scale)));
    gtk_window_move(window, x, y);
    gtk_window_resize(window, w, h);
    // The GDK window is also moved directly, which places the X window right away and not just
    // GTK's record of it.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_move_resize(gdk, x, y, w, h);
}

bool placed_at(GtkWindow* window, const Rect& r) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return true;
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    int x = 0, y = 0, w = 0, h = 0;
    gdk_window_get_geometry(gdk, &x, &y, &w, &h);
    // The check is made in physical pixels again. A rectangle with an odd edge at scale 2 never
    // compares equal, which is why apply places the window at most twice instead of looping.
    return x * scale == r.x && y * scale == r.y && static_cast<std::uint32_t>(w * scale) == r.width &&
           static_cast<std::uint32_t>(h * scale) == r.height;
}

void focus_overlay(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    Display* d = gdk ? x_display_of(gdk) : nullptr;
    if (!d) return;
    // An override-redirect window is given the focus directly; no window manager hands it over.
    GdkDisplay* display = gdk_window_get_display(gdk);
    // The error trap keeps a failed focus request, for example on a window not yet viewable, from
    // reaching the default X error handler.
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(d, gdk_x11_window_get_xid(gdk), RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
    // The child, presumably the web view, is given the GTK focus so that keys reach the page.
    if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(window))) gtk_widget_grab_focus(view);
}

// Gives the foreground back to the game window when it still exists: through the window manager
// when there is one, else by setting the input focus.
void restore_focus_to(GtkWindow* window, WindowId target) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    Display* d = gdk ? x_display_of(gdk) : nullptr;
    if (!d || target == 0) return;
    GdkDisplay* display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes;
    // Under the trap, a window that has gone away makes this return 0, and nothing is sent.
    const bool exists = XGetWindowAttributes(d, target, &attributes) != 0;
    if (exists) {
        GdkScreen* screen = gdk_window_get_screen(gdk);
        if (gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = target;
            e.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;  // from a pager-like tool: the window manager complies
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        } else {
            XSetInputFocus(d, target, RevertToPointerRoot, CurrentTime);
        }
    }
    gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace

bool overlay_window_exists(shell::App& app) {
    return app.has_window(kOverlayWindowLabel);
}

Result<WindowId> create_overlay_window(shell::App& app, double logical_width, double logical_height) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<WindowId>> result;
        bool abandoned = false;
    };
    // The shared state outlives whichever side finishes last. abandoned is set under the same
    // mutex the main thread locks, so a window built after the time-out is destroyed rather than
    // leaked.
    auto pending = std::make_shared<Pending>();
    shell::App* a = &app;
    app.post([a, pending, logical_width, logical_height] {
        auto made = build_window(*a, logical_width, logical_height);
        std::lock_guard lock(pending->mutex);
        if (pending->abandoned) {
            // The tracker stopped waiting and knows nothing of it.
            if (made) destroy_overlay_window(*a);
            return;
        }
        pending->result = std::move(made);
        pending->done.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    // The predicate form handles spurious wake-ups and a result that was set before the wait
    // began.
    if (!pending->done.wait_for(lock, kCreateWait, [&] { return pending->result.has_value(); })) {
        pending->abandoned = true;
        return fail("the main thread did not build it in time");
    }
    return std::move(*pending->result);
}

void destroy_overlay_window(shell::App& app) {
    shell::App* a = &app;
    app.post([a] {
        // With a native window, GTK destroys it. Otherwise, in the headless shell, the shell
        // closes it by label.
        if (GtkWindow* window = overlay_gtk_window(*a))
            gtk_widget_destroy(GTK_WIDGET(window));
        else if (a->has_window(kOverlayWindowLabel))
            (void)a->close_window(kOverlayWindowLabel);
    });
}

void post_apply_overlay_window(shell::App& app, const OverlayWindowUpdate& update, bool open, bool shown) {
    shell::App* a = &app;
    app.post([a, update, open, shown] { apply_overlay_window(*a, update, open, shown); });
}

// The steps run in a fixed order: place, set interactivity, show, then raise and focus when shown,
// restore focus, and hide last. The memory target is lowered before showing and raised only after
// hiding or when trimming a hidden window.
void apply_overlay_window(shell::App& app, const OverlayWindowUpdate& u, bool, bool shown) {
    GtkWindow* window = overlay_gtk_window(app);
    if (!window) return;
    if (u.rect) {
        place(window, *u.rect);
        // A single retry covers a first placement that does not take.
        if (!placed_at(window, *u.rect)) place(window, *u.rect);
    }
    if (u.open_change) set_interactive(window, *u.open_change);
    const bool showing = u.visible_change && *u.visible_change;
    const bool hiding = u.visible_change && !*u.visible_change;
    if (showing) {
        render::set_memory_usage_target(app, kOverlayWindowLabel, false);
        gtk_widget_show(GTK_WIDGET(window));
    }
    if (shown) {
        // The window is raised only as it appears or when asked, so a plain move does not restack
        // it.
        if (showing || u.raise)
            if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(gdk);
        if (u.focus) focus_overlay(window);
    }
    if (u.restore_focus) restore_focus_to(window, u.focus_target);
    if (hiding) gtk_widget_hide(GTK_WIDGET(window));
    if (!shown && (hiding || u.trim_when_hidden)) render::set_memory_usage_target(app, kOverlayWindowLabel, true);
}

}  // namespace zarvel::game_overlay
