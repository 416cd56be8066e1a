// The command rows of the realtime channel.
#include "desktop/src/commands/registry.hpp"

#include "desktop/src/realtime/realtime_channel.hpp"

namespace zarvel::realtime {

namespace {

// Emits to every listener, but only while the main window exists.
std::function<void(const std::string&, const json::Json&)> main_window_emitter(shell::App* app) {
    return [app](const std::string& event, const json::Json& payload) {
        if (app && app->has_window(kMainWindow)) app->emit(event, payload);
    };
}

std::shared_ptr<const RealtimeServices> program_realtime_services(shell::App* app) {
    auto s = std::make_shared<RealtimeServices>(account_services());
    s->emit_via_main = main_window_emitter(app);
    s->emit_message = [app](const std::string& event, const json::Json& payload, std::function<void()> handed_on) {
        if (app && app->has_window(kMainWindow))
            app->emit(event, payload, std::move(handed_on));
        else
            handed_on();
    };
    return s;
}

}  // namespace

}  // namespace zarvel::realtime

namespace zarvel::commands {

void bind_realtime_commands(Binder& b) {
    using namespace zarvel::realtime;

    b.bind<"zarvel_realtime_connect">([](Reply<void> reply, Window window, std::string connection_id) {
        // The answer goes through the main loop, as the events do: so the page hears "connected"
        // (emitted before the connect completes) before the command's answer.
        realtime_connect(window.label, connection_id, program_realtime_services(window.app),
                         [reply, app = window.app](Status status) {
                             if (!app) return reply(std::move(status));
                             app->post([reply, status = std::move(status)] { reply(status); });
                         });
    });
    b.bind<"zarvel_realtime_send">([](Window window, std::string connection_id, std::string message) {
        return realtime_send(window.label, connection_id, message);
    });
    b.bind<"zarvel_realtime_close">(
        [](Window window, std::string connection_id) { return realtime_close(window.label, connection_id); });
}

}  // namespace zarvel::commands
