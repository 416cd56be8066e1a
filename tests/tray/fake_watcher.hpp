#pragma once
// A status notifier watcher of the test's own on the session bus (its own connection and thread),
// and a private connection to that bus.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvel::tray_test {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)";

inline GDBusConnection* private_session() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
}

// Owns org.kde.StatusNotifierWatcher on its own connection and thread; records registrations.
class FakeWatcher {
public:
    FakeWatcher() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock l(mutex_);
        cv_.wait(l, [this] { return ready_; });
    }
    ~FakeWatcher() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    bool owns_name() const { return owned_; }
    std::vector<std::string> registered() {
        std::lock_guard l(mutex_);
        return registered_;
    }

private:
    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* c = private_session();
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeWatcher*>(data);
                const gchar* service = nullptr;
                g_variant_get(params, "(&s)", &service);
                {
                    std::lock_guard l(self->mutex_);
                    self->registered_.push_back(service);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        guint reg = 0;
        if (c) {
            reg = g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 code = 0;
                g_variant_get(reply, "(u)", &code);
                owned_ = code == 1;
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard l(mutex_);
            ready_ = true;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        if (c) {
            if (reg) g_dbus_connection_unregister_object(c, reg);
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<std::string> registered_;
};

}  // namespace zarvel::tray_test
