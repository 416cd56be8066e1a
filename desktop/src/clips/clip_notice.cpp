/*
 * Shows the clip notice window. Each notice gets a rising id from a shared counter, and its window
 * work is posted to the main thread. The first time, the window is made hidden; each time it is
 * placed in the primary monitor's top-right corner and shown. A detached timer thread hides it
 * after six seconds unless a newer notice has taken the counter since. A new window's page may
 * load after its event is sent, so the newest notice is also kept in a mutex-guarded slot that
 * take_pending_clip_notice hands to the page once; after that, notices reach the page only by
 * event.
 */
#include "desktop/src/clips/clip_notice.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "shell/app.hpp"

namespace zarvel::clips {

namespace {

// Shared by the posted main-thread work and the page's fetch. page_asked starts over whenever a
// new window is made, so each new page fetches at most once.
struct Pending {
    std::mutex mutex;
    std::optional<ClipNotice> notice;
    bool page_asked = false;  // the page of the current window has fetched its first notice
};
Pending& pending() {
    // Made once and never destroyed, so the slot stays usable for late callers while the program
    // exits.
    static auto* p = new Pending();
    return *p;
}

// Click-through, never focused, on top, in the primary monitor's top-right corner; then shown.
void place_and_show(shell::App& app) {
    auto* window = static_cast<GtkWindow*>(app.native_window_handle(kClipNoticeWindow));
    // Without a native GTK window the placement is skipped and the shell only shows the window.
    if (!window) {
        (void)app.show_window(kClipNoticeWindow);
        return;
    }
    GtkWidget* widget = GTK_WIDGET(window);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    // The type hint is set only before the widget is realized, while GDK can still apply it to the
    // new window.
    if (!gtk_widget_get_realized(widget)) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_resize(window, 320, 72);  // the page's own size, not the web view's default
    gtk_widget_realize(widget);
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, none, 0, 0);  // clicks go to the window underneath
        cairo_region_destroy(none);
    }
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Without a primary monitor the first one is used; with no monitor at all, the window stays
    // where the window manager put it.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        if (w <= 0) w = 320;
        // This puts the window's right edge on the monitor's right edge, 56 pixels below its top.
        // For example, a 1920-wide monitor at x 0 and a 320-wide window give x 1600.
        gtk_window_move(window, area.x + area.width - w, area.y + 56);
    }
    gtk_widget_show(widget);
}

void autohide_later(shell::App& app, std::uint64_t id) {
    try {
        std::thread([&app, id] {
            set_current_thread_name("zarvel-clip-notice");
            std::this_thread::sleep_for(std::chrono::seconds(6));
            // The window is hidden only when no later notice was made in the meantime; a newer
            // notice's own timer hides it instead.
            if (clip_notice_counter.load() == id) (void)app.hide_window(kClipNoticeWindow);
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

json::Json to_json(const ClipNotice& n) {
    json::Json out = json::Json::object();
    out["id"] = n.id;
    out["title"] = n.title;
    out["body"] = n.body;
    out["tone"] = n.tone;
    return out;
}

ClipNotice make_clip_notice(const std::string& title, const std::string& body, const std::string& tone) {
    ClipNotice n;
    // fetch_add returns the old value, so ids start at 1 and the counter always holds the newest
    // id.
    n.id = clip_notice_counter.fetch_add(1) + 1;
    n.title = cut_code_points(title, 60);
    n.body = cut_code_points(body, 120);
    n.tone = tone;
    return n;
}

void show_clip_notice(shell::App& app, const std::string& title, const std::string& body, const std::string& tone) {
    ClipNotice notice = make_clip_notice(title, body, tone);
    // The notice is copied into the task, but app is taken by reference and must outlive the
    // posted work.
    app.post([&app, notice] {
        if (app.has_window(kClipNoticeWindow)) {
            {
                // A page that has not asked yet would miss the event: it gets the newest notice then.
                std::lock_guard lock(pending().mutex);
                if (!pending().page_asked) pending().notice = notice;
            }
            app.emit_to(kClipNoticeWindow, "zarvel-notice", to_json(notice));
        } else {
            {
                std::lock_guard lock(pending().mutex);
                // A new window's page has not loaded yet, so it must fetch this notice, and
                // page_asked starts over for it.
                pending().notice = notice;
                pending().page_asked = false;
            }
            shell::WindowDefinition def;
            def.label = kClipNoticeWindow;
            def.url = "clip-notice.html";
            def.title = "Zarvel notice";
            def.size = {320, 72};
            // A window that can't be resized takes its web view's natural size (taller than the
            // notice); one held at exactly its size by its hints keeps 320 x 72.
            def.min_size = def.size;
            def.max_size = def.size;
            def.visible = false;
            def.focused = false;
            def.resizable = true;
            def.decorations = false;
            def.always_on_top = true;
            def.skip_taskbar = true;
            def.transparent = true;
            def.background = {0, 0, 0, 0};
            // On failure the notice stays pending, and no timer is started.
            if (Status made = app.create_window(std::move(def)); !made) {
                diag("clips", "couldn't show the notice: " + made.error());
                return;
            }
        }
        place_and_show(app);
        autohide_later(app, notice.id);
    });
}

std::optional<ClipNotice> take_pending_clip_notice() {
    std::lock_guard lock(pending().mutex);
    // From now on this window's page gets notices by event only. The reset leaves the slot empty
    // whatever the move left in it.
    pending().page_asked = true;
    auto out = std::move(pending().notice);
    pending().notice.reset();
    return out;
}

void clip_notice_done(shell::App& app, std::uint64_t id) {
    // A done for an older notice is ignored, so a page finishing a replaced notice never hides the
    // newer one.
    if (id == clip_notice_counter.load() && app.has_window(kClipNoticeWindow)) (void)app.hide_window(kClipNoticeWindow);
}

}  // namespace zarvel::clips
