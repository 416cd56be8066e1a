#pragma once
// A session bus of the program's own under an X server that came without one.
//
// With no DBUS_SESSION_BUS_ADDRESS, no bus at $XDG_RUNTIME_DIR/bus and no bus the display already
// has, the first use of the session bus (GTK's accessibility bridge, the tray icon, the keyring)
// would have dbus-launch start a bus daemon for the display, and the bus the accessibility bus
// launcher starts for it, and both would outlive the program. Instead the program starts a
// dbus-daemon of its own, as dbus-run-session does: it ends with the program (also when the program
// is killed or crashes), and the services it started on demand (the accessibility bus launcher and
// its bus) end with it.
#include <optional>
#include <string>

namespace zarvel::lib {

// Names the address of the bus a start made for itself, so that a later start that inherits the
// environment (a restart) does not take a bus that ended with the earlier one.
inline constexpr const char* kOwnSessionBusVariable = "ZARVEL_OWN_SESSION_BUS";

// Main thread, first thing at start (before any thread or bus use): starts the bus where it is
// needed and sets DBUS_SESSION_BUS_ADDRESS to it. Nothing when a bus is there or none can be made
// (the program then runs without one, as before).
void start_own_session_bus_if_none();

}  // namespace zarvel::lib
