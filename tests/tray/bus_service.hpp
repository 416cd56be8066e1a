#pragma once
// A service of the test's own on the session bus: its own private connection, main context and
// thread; it registers one object and asks for one well-known name. The fake status notifier watcher
// and the fake notification server are each one of these.
#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zarvel::tray_test {

// A private connection to the session bus (nullptr when there is none).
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

class BusService {
public:
    // Registers the first interface of `xml` at `path` with `vtable` (its calls get `data`) and asks
    // for `name`; returns once that is done. An owner keeps the service as its last member, so that
    // the calls find the owner whole and stop before it goes.
    BusService(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable,
               gpointer data) {
        thread_ = std::thread([=, this] { run(name, path, xml, vtable, data); });
        std::unique_lock l(mutex_);
        cv_.wait(l, [this] { return ready_; });
    }
    ~BusService() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool owns_name() const { return owned_; }

    // Runs work on the service's thread with its connection (skipped when it has none).
    void invoke(std::function<void(GDBusConnection*)> work) {
        struct Job {
            BusService* self;
            std::function<void(GDBusConnection*)> work;
        };
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                if (job->self->connection_) job->work(job->self->connection_);
                return G_SOURCE_REMOVE;
            },
            new Job{this, std::move(work)}, [](gpointer data) { delete static_cast<Job*>(data); });
    }

private:
    void run(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable,
             gpointer data) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        connection_ = private_session();
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        guint reg = 0;
        if (connection_) {
            reg = g_dbus_connection_register_object(connection_, path, info->interfaces[0], vtable, data, nullptr,
                                                    nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                nullptr);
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
        if (connection_) {
            if (reg) g_dbus_connection_unregister_object(connection_, reg);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool owned_ = false;
};

}  // namespace zarvel::tray_test
