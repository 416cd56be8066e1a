// The media area's command row: the device list.
#include "desktop/src/commands/registry.hpp"
#include "desktop/src/media/media_devices.hpp"

namespace zarvel::commands {

void bind_media_commands(Binder& b) {
    // The layer runs it on the blocking pool; it never fails.
    b.bind<"zarvel_media_devices">([]() { return media::media_devices_reply(); });
}

}  // namespace zarvel::commands
