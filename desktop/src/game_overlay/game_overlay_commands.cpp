// The command rows of the overlay tracker.
#include <atomic>
#include <memory>

#include "common/asio.hpp"
#include "common/runtime_asio.hpp"
#include "desktop/src/game_overlay/tracker_thread.hpp"
#include "desktop/src/commands/registry.hpp"

namespace zarvel::commands {

void bind_game_overlay_commands(Binder& b) {
    namespace go = game_overlay;
    // Only turning the overlay on is refused when the environment disables it; turning it off is
    // always passed on.
    b.bind<"game_overlay_enable">([](shell::App& app, bool enabled) {
        if (enabled && go::overlay_disabled_by_environment()) return;
        go::send_overlay_command(&app, go::EnableCommand{enabled});
    });
    b.bind<"game_overlay_set_targets">([](shell::App& app, std::vector<std::string> targets) {
        // Targets are normalised here, before they reach the tracker.
        go::send_overlay_command(&app, go::SetTargetsCommand{go::normalize_targets(targets)});
    });
    b.bind<"game_overlay_set_interactive">(
        [](shell::App& app, bool on) { go::send_overlay_command(&app, go::SetOpenCommand{on}); });
    b.bind<"game_overlay_set_content">([](shell::App& app, bool visible) {
        go::send_overlay_command(&app, go::SetContentCommand{visible});
    });
    b.bind<"game_overlay_ready">([](const Window& window) {
        // Only the overlay's own window can report ready, because other windows' calls are dropped
        // by the label check.
        if (window.label == "zarvel-game-overlay") go::send_overlay_command(window.app, go::ReadyCommand{});
    });
    b.bind<"game_overlay_status">([] { return go::to_json(go::published_overlay_status()); });
    b.bind<"game_overlay_set_hotkeys">(
        [](Reply<Json> reply, shell::App& app, std::string open, std::string widgets) {
            // Both shortcuts are parsed before anything is sent, so an error in either leaves the
            // tracker's bindings unchanged. An empty text parses to no binding, which sends the
            // key off.
            const auto open_binding = go::parse_hotkey(open);
            if (!open_binding) return reply.fail("Open the overlay: " + open_binding.error());
            const auto widgets_binding = go::parse_hotkey(widgets);
            if (!widgets_binding) return reply.fail("Show or hide widgets: " + widgets_binding.error());
            // One answer: the tracker's, or the time-out's after 3 s.
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto timer = std::make_shared<asio::steady_timer>(runtime::io(), std::chrono::seconds(3));
            // The handler holds its own timer, which keeps the timer alive until it fires or is
            // cancelled. A cancel also runs this handler, but done is already true by then.
            timer->async_wait([reply, done, timer](const std::error_code&) {
                if (!done->exchange(true)) reply.fail("The overlay didn't answer; try again");
            });
            go::send_overlay_command(&app, go::SetHotkeysCommand{*open_binding, *widgets_binding,
                                                                 [reply, done, timer](go::SetHotkeysReply r) {
                                                                     if (done->exchange(true)) return;
                                                                     // The tracker's callback posts the cancel, so it
                                                                     // runs on the I/O context that owns the timer and
                                                                     // not on the thread that answered.
                                                                     asio::post(runtime::io(),
                                                                                [timer] { timer->cancel(); });
                                                                     Json j = Json::object();
                                                                     j["openOk"] = r.open_ok;
                                                                     j["toggleWidgetsOk"] = r.widgets_ok;
                                                                     reply.ok(std::move(j));
                                                                 }});
        });
}

}  // namespace zarvel::commands
