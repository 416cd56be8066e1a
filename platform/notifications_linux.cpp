/*
 * Shows desktop notifications through libnotify. show initialises the library once under a mutex,
 * escapes the body, sets the app name and hints, and attaches a "default" action that calls
 * on_click. The click callback lives in a heap ClickData that libnotify frees through free_click.
 * A successful notification keeps its reference until the "closed" signal drops it; a failed one
 * drops it at once.
 */
#include "platform/notifications.hpp"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace zarvel::notifications {

namespace {

struct ClickData {
    std::function<void()> on_click;
};

// Runs the caller's on_click when the server reports the default action; an empty function is
// skipped.
void on_default(NotifyNotification*, char*, gpointer data) {
    auto* click = static_cast<ClickData*>(data);
    if (click->on_click) click->on_click();
}

// Passed as the action's destroy function, so each ClickData lives exactly as long as its action.
void free_click(gpointer data) {
    delete static_cast<ClickData*>(data);
}

// The notification stays alive until the server says it closed, so that its click still arrives.
void on_closed(NotifyNotification* n, gpointer) {
    g_object_unref(n);
}

std::mutex g_init_mutex;

// The mutex keeps concurrent callers from initialising twice; the first caller's app_name is the
// one used.
bool ensure_init(const std::string& app_name) {
    std::lock_guard lock(g_init_mutex);
    return notify_is_initted() || notify_init(app_name.c_str());
}

}  // namespace

std::string escape_body(const std::string& body) {
    // The explicit length makes the whole string be escaped, so "a<b" becomes "a&lt;b".
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

Status show(Notification n) {
    if (!ensure_init(n.app_name)) return fail("The desktop notifications could not be set up");
    const std::string body = escape_body(n.body);
    NotifyNotification* shown = notify_notification_new(n.title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(shown, n.app_name.c_str());
    notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(n.app_id.c_str()));
    if (!n.audible) notify_notification_set_hint(shown, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_add_action(shown, "default", "Open", NOTIFY_ACTION_CALLBACK(on_default),
                                   new ClickData{std::move(n.on_click)}, free_click);
    g_signal_connect(shown, "closed", G_CALLBACK(on_closed), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(shown, &error)) {
        std::string sentence = "The notification could not be shown: ";
        sentence += error ? error->message : "the notification server refused it";
        if (error) g_error_free(error);
        // Drops the reference from notify_notification_new.
        g_object_unref(shown);
        return fail(sentence);
    }
    return {};
}

}  // namespace zarvel::notifications
