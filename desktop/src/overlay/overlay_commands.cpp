// The command rows of the Vulkan overlay layer.
#include "desktop/src/lib/commands/registry.hpp"
#include "desktop/src/overlay/vk_layer.hpp"

namespace zarvel::commands {

void bind_overlay_commands(Binder& b) {
    namespace ov = overlay;
    b.bind<"zarvel_overlay_vk_ready">([] { return ov::find_vk_layer_library().has_value(); });
    b.bind<"zarvel_overlay_vk_install">(
        [] { return ov::install_vk_layer(ov::find_vk_layer_library(), ov::vk_layer_manifest_path()); });
    b.bind<"zarvel_overlay_vk_uninstall">(
        [] { return ov::uninstall_vk_layer(ov::vk_layer_manifest_path()); });
    b.bind<"zarvel_overlay_vk_engaged">([] { return ov::vk_layer_engaged(); });
}

}  // namespace zarvel::commands
