/*
 * Opens a private, authenticated message-bus connection at the session bus address and turns off
 * exit-on-close, reporting GLib's error text when that fails.
 */
#include "platform/session_bus.hpp"

#include <string>

namespace zarvel::platform {

Result<GDBusConnection*> open_private_session_bus() {
    GError* error = nullptr;
    // Copies the message before clearing the error, and falls back to "no session bus" when GLib
    // set none.
    auto failure = [&error] {
        std::string why = error && error->message ? error->message : "no session bus";
        g_clear_error(&error);
        return fail(why);
    };
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return failure();
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return failure();
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace zarvel::platform
