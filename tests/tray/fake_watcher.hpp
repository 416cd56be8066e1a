#pragma once
// A status notifier watcher of the test's own on the session bus (its own connection and thread),
// and a private connection to that bus (tests/tray/bus_service.hpp).
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/tray/bus_service.hpp"

namespace zarvel::tray_test {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)";

// Owns org.kde.StatusNotifierWatcher on its own connection and thread; records registrations.
class FakeWatcher {
public:
    bool owns_name() const { return service_.owns_name(); }
    std::vector<std::string> registered() {
        std::lock_guard l(mutex_);
        return registered_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        {
            std::lock_guard l(self->mutex_);
            self->registered_.push_back(service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static constexpr GDBusInterfaceVTable kVtable = {&FakeWatcher::on_call, nullptr, nullptr, {}};

    std::mutex mutex_;
    std::vector<std::string> registered_;
    BusService service_{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, &kVtable, this};
};

}  // namespace zarvel::tray_test
