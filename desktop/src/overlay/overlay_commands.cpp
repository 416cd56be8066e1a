// The command rows of the shared overlay section and the Vulkan overlay layer.
#include "desktop/src/commands/registry.hpp"
#include "desktop/src/overlay/overlay_shared_state.hpp"
#include "desktop/src/overlay/vk_layer.hpp"

namespace zarvel::commands {

void bind_overlay_commands(Binder& b) {
    namespace ov = overlay;
    b.bind<"zarvel_overlay_vk_ready">([] { return ov::find_vk_layer_library().has_value(); });
    b.bind<"zarvel_overlay_vk_install">([] {
        // The section the layer reads exists, and its heartbeat runs, before the layer is registered.
        (void)ov::ensure_overlay_shared_state();
        return ov::install_vk_layer(ov::find_vk_layer_library(), ov::vk_layer_manifest_path());
    });
    b.bind<"zarvel_overlay_toggle">([](shell::App&, bool enable) {
        if (enable) (void)ov::ensure_overlay_shared_state();
        return enable;
    });
    b.bind<"zarvel_overlay_push_state">([](bool in_voice, std::uint32_t voice_count, std::uint32_t speaking,
                                           bool in_call, std::uint32_t ping_ms, std::uint32_t team_unread) {
        ov::push_overlay_state({in_voice, voice_count, speaking, in_call, ping_ms, team_unread});
    });
    b.bind<"zarvel_overlay_push_hud">([](const RawBody& body) -> Status {
        if (body.json) return fail("Expected a raw byte payload");
        return ov::push_overlay_hud(body.bytes);
    });
    b.bind<"zarvel_overlay_vk_uninstall">(
        [] { return ov::uninstall_vk_layer(ov::vk_layer_manifest_path()); });
    b.bind<"zarvel_overlay_vk_engaged">([] { return ov::vk_layer_engaged(); });
}

}  // namespace zarvel::commands
