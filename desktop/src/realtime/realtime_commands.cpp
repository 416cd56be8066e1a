// The command rows of the realtime channel, the account-linking and Microsoft sign-in and the
// calendar file.
#include "desktop/src/lib/commands/registry.hpp"

#include "desktop/src/oauth/calendar_file.hpp"
#include "desktop/src/oauth/loopback_sign_in.hpp"
#include "desktop/src/oauth/microsoft_login.hpp"
#include "desktop/src/realtime/realtime_channel.hpp"
#include "desktop/src/realtime/system_opener.hpp"

namespace zarvel::realtime {

namespace {

// Emits to every listener, but only while the main window exists.
std::function<void(const std::string&, const nlohmann::json&)> main_window_emitter(shell::App* app) {
    return [app](const std::string& event, const nlohmann::json& payload) {
        if (app && app->has_window(kMainWindow)) app->emit(event, payload);
    };
}

std::function<void(const std::string&, const nlohmann::json&)> emitter(shell::App* app) {
    return [app](const std::string& event, const nlohmann::json& payload) {
        if (app) app->emit(event, payload);
    };
}

std::shared_ptr<const RealtimeServices> program_realtime_services(shell::App* app) {
    auto s = std::make_shared<RealtimeServices>(account_services());
    s->emit_via_main = main_window_emitter(app);
    return s;
}

}  // namespace

}  // namespace zarvel::realtime

namespace zarvel::commands {

void bind_realtime_commands(Binder& b) {
    using namespace zarvel::realtime;

    b.bind<"zarvel_realtime_connect">([](Reply<void> reply, Window window, std::string connection_id) {
        realtime_connect(window.label, connection_id, program_realtime_services(window.app),
                         [reply](Status status) { reply(std::move(status)); });
    });
    b.bind<"zarvel_realtime_send">([](Window window, std::string connection_id, std::string message) {
        return realtime_send(window.label, connection_id, message);
    });
    b.bind<"zarvel_realtime_close">(
        [](Window window, std::string connection_id) { return realtime_close(window.label, connection_id); });

    b.bind<"zarvel_start_oauth">([](const Call& call, std::string url) {
        oauth::SignInServices services;
        services.open_url = &open_url_in_browser;
        services.emit = emitter(call.app);
        return oauth::start_oauth(url, services);
    });
    b.bind<"zarvel_cancel_oauth">([] { oauth::cancel_oauth(); });

    b.bind<"zarvel_start_microsoft_login">([](Reply<void> reply, const Call& call, std::string url) {
        shell::App* app = call.app;
        oauth::MicrosoftWindowServices services;
        services.emit = emitter(app);
        services.close_window = [app](const std::string& label) {
            if (app && app->has_window(label)) (void)app->close_window(label);
        };
        // The window layer cannot hold a window's navigations to a policy yet; a sign-in window without
        // that would let the page go anywhere, so the front end is told to use the browser instead.
        services.create_window = [](const std::string&, const std::string&, const std::string&, int, int,
                                    std::function<bool(const std::string&)>) -> Status {
            return fail("The Microsoft sign-in window is not available in this build");
        };
        reply(oauth::start_microsoft_login(url, services));
    });

    b.bind<"zarvel_open_ics">([](std::string content, std::string name) -> Status {
        auto folder = oauth::calendar_folder();
        if (!folder) return fail("Could not write the calendar file: " + folder.error());
        return oauth::open_ics(content, name, *folder, &open_path_with_default_app);
    });
}

}  // namespace zarvel::commands
