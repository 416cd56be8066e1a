// The native capture has no command rows of its own: binding the areas is where the program puts it
// into the native RTC transports.
#include "desktop/src/commands/registry.hpp"
#include "desktop/src/win_capture/native_capture.hpp"

namespace zarvel::commands {

void bind_native_capture_commands(Binder&) {
    win_capture::install_native_capture();
}

}  // namespace zarvel::commands
