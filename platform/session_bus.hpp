#pragma once
// A connection of its own to the user's session bus. GLib's shared connection ends the whole program
// when the bus goes away; one of our own does not (exit-on-close is off), and the caller closes it.
#include <gio/gio.h>

#include "common/result.hpp"

namespace zarvel::platform {

// A new connection (the caller owns the reference), or why there is none.
Result<GDBusConnection*> open_private_session_bus();

}  // namespace zarvel::platform
