// The command rows of the voice key pollers.
#include "desktop/src/desktop/key_pollers.hpp"
#include "desktop/src/commands/registry.hpp"

namespace zarvel::commands {

void bind_desktop_commands(Binder& b) {
    b.bind<"zarvel_set_push_to_talk">(
        [](shell::App& app, bool enabled, std::int32_t vk) { desktop::set_push_to_talk(&app, enabled, vk); });
    b.bind<"zarvel_set_toggle_keys">([](shell::App& app, std::int32_t mute, std::int32_t deafen) {
        desktop::set_toggle_keys(&app, mute, deafen);
    });
}

}  // namespace zarvel::commands
