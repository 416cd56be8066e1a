// The device list's command row.
#include "desktop/src/commands/registry.hpp"
#include "desktop/src/media_devices/media_devices.hpp"

namespace zarvel::commands {

void bind_media_devices_commands(Binder& b) {
    // The layer runs it on the blocking pool; it never fails.
    b.bind<"zarvel_media_devices">([]() { return media::media_devices_reply(); });
}

}  // namespace zarvel::commands
