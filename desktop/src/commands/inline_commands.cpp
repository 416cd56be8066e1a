// The rows the command layer answers itself.
#include "desktop/src/commands/dispatcher.hpp"

namespace zarvel::commands {

void bind_layer_commands(Binder& b) {
    // The overlay's panel and its panel hot key are kept for the front end's sake and do nothing.
    b.bind<"zarvel_overlay_panel">([](shell::App&, bool) {});
    b.bind<"zarvel_overlay_panel_hotkey">([](shell::App&, bool) {});
    // Turns the calling window's web view visible, whatever `visible` says; a failure is dropped.
    b.bind<"zarvel_set_render_visible">([](const Window& window, bool) {
        if (window.app) (void)window.app->set_web_view_visible(window.label, true);
    });
}

}  // namespace zarvel::commands
