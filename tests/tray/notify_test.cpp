// Desktop notifications through the command layer on a headless shell, against a notification
// server of the test's own (org.freedesktop.Notifications on the private session bus the test runs
// on): what the server is sent, when nothing is sent, and a click on the notification.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/src/commands/dispatcher.hpp"
#include "desktop/src/desktop_tray/desktop_state.hpp"
#include "desktop/src/desktop_tray/tray_icon.hpp"
#include "shell/invoke.hpp"
#include "tests/tray/fake_watcher.hpp"

namespace zarvel::commands {
// The same binder, used by the registry of the one test below.
void bind_desktop_tray_commands(Binder& b);
}

namespace zarvel::desktop_tray {
namespace {

using Json = ::zarvel::json::Json;
using namespace std::chrono_literals;

// Introspection for the mock server. BusService registers its first interface, the only one here.
// Notify takes app name, replaced id, icon, summary, body, actions, hints and timeout, and returns
// the id.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// One Notify as received. desktop_entry and suppress_sound stay empty when the client sent no such
// hint.
struct Received {
    std::uint32_t id = 0;
    std::string app_name, summary, body;
    std::vector<std::string> actions;
    std::optional<std::string> desktop_entry;
    std::optional<bool> suppress_sound;
};

// Owns org.freedesktop.Notifications on its own connection and thread; records each Notify and can
// send the "default" action of one back, as a click on it would.
class MockNotificationServer {
public:
    bool owns_name() const { return service_.owns_name(); }
    std::vector<Received> received() {
        std::lock_guard l(mutex_);
        return received_;
    }
    // Runs on the server's thread and emits ActionInvoked with "default" to no particular
    // destination. The flush writes the signal out at once rather than leaving it queued.
    void click(std::uint32_t id) {
        service_.invoke([id](GDBusConnection* c) {
            g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "ActionInvoked",
                                          g_variant_new("(us)", id, "default"), nullptr);
            g_dbus_connection_flush_sync(c, nullptr, nullptr);
        });
    }

private:
    // Every method other than the three named ones is taken as Notify.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<MockNotificationServer*>(data);
        const std::string m = method;
        if (m == "GetCapabilities") {
            // A fixed list of capabilities that includes actions and body-markup.
            const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "mock", "test", "1", "1.2"));
        } else if (m == "CloseNotification") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            Received r;
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            // &s borrows strings that stay valid while params does. as yields an iterator that
            // must be freed, and @a{sv} a new reference to the hints, released below.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            r.app_name = app;
            r.summary = summary;
            r.body = body;
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) r.actions.push_back(action);
            g_variant_iter_free(actions);
            const gchar* entry = nullptr;
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktop_entry = entry;
            gboolean quiet = FALSE;
            // Recorded only when the hint is present, so nullopt means the client sent none.
            if (g_variant_lookup(hints, "suppress-sound", "b", &quiet)) r.suppress_sound = quiet != FALSE;
            g_variant_unref(hints);
            std::lock_guard l(self->mutex_);
            // Ids start at 1 and rise with each Notify. Each is assigned under the lock and
            // returned, so click can name it.
            r.id = ++self->next_id_;
            self->received_.push_back(r);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", r.id));
        }
    }

    // Method calls only; the interface has no properties.
    static constexpr GDBusInterfaceVTable kVtable = {&MockNotificationServer::on_call, nullptr, nullptr, {}};

    std::mutex mutex_;
    std::uint32_t next_id_ = 0;
    std::vector<Received> received_;
    // Declared last, so it is built after, and torn down before, the list and mutex that on_call
    // uses.
    tray_test::BusService service_{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   kNotificationsXml, &kVtable, this};
};

// done is set by the responder; a call that never answers leaves it false.
struct Answer {
    bool done = false;
    bool ok = false;
    Json value;
    std::string error;
};

// Polls every 20 ms until done holds or the timeout passes, then checks once more, so a condition
// met right at the deadline still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

TEST(DesktopNotify, WhatTheServerGetsWhenNothingIsShownAndAClick) {
    // Started before the app, so the name is owned before anything notifies.
    MockNotificationServer server;
    ASSERT_TRUE(server.owns_name());

    shell::AppSettings settings;
    settings.identifier = "com.example.notify";
    settings.product_name = "Zarvel";
    auto built = shell::AppBuilder().build(std::move(settings), shell::BackendKind::headless);
    ASSERT_TRUE(built) << built.error();
    shell::App& app = **built;
    commands::Registry registry{commands::bind_desktop_tray_commands, false};
    std::mutex mutex;
    std::vector<std::string> opened;  // payloads of zarvel-notification-open to main
    int shown_main = 0;
    // Only open events are kept, as "target payload".
    app.set_event_observer([&](const std::string& event, const std::optional<std::string>& target, const Json& p) {
        std::lock_guard lock(mutex);
        if (event == "zarvel-notification-open") opened.push_back(target.value_or("*") + " " + json::dump(p));
    });
    // The hook really shows main, so later notifications see it as shown. It also counts under the
    // observer's mutex.
    app.manage(std::make_shared<ShowMainHook>(ShowMainHook{[&](shell::App& a) {
        (void)a.show_window("main");
        std::lock_guard lock(mutex);
        ++shown_main;
    }}));
    // Paused is process-wide; start unpaused.
    if (notifications_paused()) toggle_notifications_paused();

    // A call from the page of main, made on the main thread; answered from the runtime.
    auto notify = [&](Json args) {
        // The row runs on the app's loop. This thread polls for its answer for up to 30 seconds
        // and returns a copy.
        auto answer = std::make_shared<Answer>();
        auto m = std::make_shared<std::mutex>();
        // args, answer and the mutex are captured by value. app and registry outlive every call,
        // since the driver is joined before the test returns.
        app.post([&app, &registry, args, answer, m] {
            shell::InvokeCall c;
            c.window = "main";
            c.command = "zarvel_desktop_notify";
            c.payload = args;
            c.app = &app;
            c.responder = shell::InvokeResponder([answer, m](shell::InvokeReply reply) {
                std::lock_guard lock(*m);
                if (auto* v = std::get_if<Json>(&reply)) {
                    answer->ok = true;
                    answer->value = *v;
                } else if (auto* e = std::get_if<shell::InvokeError>(&reply)) {
                    answer->error = e->message;
                }
                answer->done = true;
            });
            commands::dispatch_command(registry, c);
        });
        eventually([&] {
            std::lock_guard lock(*m);
            return answer->done;
        }, 30s);
        std::lock_guard lock(*m);
        return *answer;
    };
    // The target key is added only when one is given.
    auto args = [](std::string title, std::string body, bool audible, Json target) {
        Json a = {{"title", std::move(title)}, {"body", std::move(body)}, {"audible", audible}};
        if (!target.is_null()) a["target"] = std::move(target);
        return a;
    };

    auto steps = [&] {
        shell::WindowDefinition main;
        main.label = "main";
        std::promise<void> made;
        // Windows are created on the loop's thread. The promise holds the driver until main
        // exists.
        app.post([&] {
            EXPECT_TRUE(app.create_window(main));
            made.set_value();
        });
        made.get_future().wait();

        // Paused: true, nothing sent, whatever main does.
        toggle_notifications_paused();
        // While paused, the answer is true and nothing is sent, whatever state main is in.
        auto a = notify(args("t", "b", false, nullptr));
        EXPECT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value, Json(true));
        toggle_notifications_paused();
        // Main has the focus: false, nothing sent.
        a = notify(args("t", "b", false, nullptr));
        EXPECT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value, Json(false));
        EXPECT_TRUE(server.received().empty());

        // Main closed to the tray: shown, the title as written, the body escaped, the desktop entry.
        app.post([&] { (void)app.hide_window("main"); });
        // The title contains markup and the body contains <, >, &, ' and ". The target should come
        // back on a click.
        a = notify(args("<b>Ann</b> & co", "says <i>hi</i> & 'bye' \"now\"", false, Json{{"tab", "rooms"}}));
        EXPECT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value, Json(true));
        // 300 characters each: the title should be cut to 120. The body's leading é counts as one
        // character, so 240 leaves it plus 239 y's.
        a = notify(args(std::string(300, 'x'), "\xc3\xa9" + std::string(300, 'y'), true, nullptr));
        EXPECT_EQ(a.value, Json(true)) << a.error;
        const auto got = server.received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].app_name, "Zarvel");
        EXPECT_EQ(got[0].summary, "<b>Ann</b> & co");
        EXPECT_EQ(got[0].body, "says &lt;i&gt;hi&lt;/i&gt; &amp; &apos;bye&apos; &quot;now&quot;");
        EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "Open"}));
        // The desktop entry is the app's identifier.
        EXPECT_EQ(got[0].desktop_entry, "com.example.notify");
        // Not audible: the client asks the server to stay quiet.
        EXPECT_EQ(got[0].suppress_sound, true);
        EXPECT_EQ(got[1].summary, std::string(120, 'x'));  // cut to 120 and 240 characters
        EXPECT_EQ(got[1].body, "\xc3\xa9" + std::string(239, 'y'));
        EXPECT_EQ(got[1].suppress_sound, std::nullopt);  // audible: the server's own sound

        // A click on the first: main is shown and told the target; on the second (no target): shown only.
        server.click(got[0].id);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !opened.empty();
        }));
        server.click(got[1].id);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return shown_main == 2;
        }));
        // Gives any stray second open event time to arrive before the final counts are checked.
        std::this_thread::sleep_for(200ms);
        std::lock_guard lock(mutex);
        EXPECT_EQ(opened, (std::vector<std::string>{R"(main {"tab":"rooms"})"}));
        EXPECT_EQ(shown_main, 2);
    };

    // app.run blocks this thread, so the steps run on a driver started at ready. They end the run
    // with exit, and the driver is joined afterwards.
    std::thread driver;
    app.run([&](shell::App& a, const shell::RunEvent& e) {
        if (e.kind != shell::RunEventKind::ready) return;
        driver = std::thread([&] {
            steps();
            a.exit(0);
        });
    });
    if (driver.joinable()) driver.join();
}

}  // namespace
}  // namespace zarvel::desktop_tray
