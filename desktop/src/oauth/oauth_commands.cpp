// The command rows of the account-linking and Microsoft sign-in and of the calendar file.
#include "desktop/src/commands/registry.hpp"

#include "desktop/src/oauth/calendar_file.hpp"
#include "desktop/src/oauth/loopback_sign_in.hpp"
#include "desktop/src/oauth/microsoft_login.hpp"
#include "desktop/src/oauth/system_opener.hpp"

namespace zarvel::oauth {

namespace {

std::function<void(const std::string&, const json::Json&)> emitter(shell::App* app) {
    // The sign-in's answer is sent once and the page waits for it: never dropped for a page behind.
    return [app](const std::string& event, const json::Json& payload) {
        if (app) app->emit(event, payload, [] {});
    };
}

// The Microsoft sign-in window through the shell. The command runs as a task, and windows are made
// on the main thread: creating one posts the work there, and the posted work answers the call. So
// the reply is sent here only when the window was never asked for (the URL check refused it).
MicrosoftWindowServices microsoft_window_services(shell::App* app, commands::Reply<void> reply) {
    MicrosoftWindowServices services;
    services.emit = emitter(app);
    // Asked from inside the window's own navigation decision: the close runs once that has returned.
    services.close_window = [app](const std::string& label) {
        if (!app) return;
        app->post([app, label] {
            if (app->has_window(label)) (void)app->close_window(label);
        });
    };
    services.create_window = [app, reply](const std::string& label, const std::string& url,
                                          const std::string& title, int width, int height,
                                          std::function<bool(const std::string&)> policy) -> Status {
        if (!app) return fail("Windows cannot be opened in this build");
        shell::WindowDefinition window;
        window.label = label;
        window.url = url;
        window.title = title;
        window.size = {width, height};
        window.on_navigation = [policy = std::move(policy)](shell::App&, const std::string&,
                                                            const std::string& target) {
            return policy(target);
        };
        app->post([app, reply, window = std::move(window)]() mutable {
            reply(app->create_window(std::move(window)));
        });
        return {};
    };
    return services;
}

}  // namespace

}  // namespace zarvel::oauth

namespace zarvel::commands {

void bind_oauth_commands(Binder& b) {
    using namespace zarvel::oauth;

    b.bind<"zarvel_start_oauth">([](const Call& call, std::string url) {
        oauth::SignInServices services;
        services.open_url = &oauth::open_url_in_browser;
        services.emit = emitter(call.app);
        return oauth::start_oauth(url, services);
    });
    b.bind<"zarvel_cancel_oauth">([] { oauth::cancel_oauth(); });

    b.bind<"zarvel_start_microsoft_login">([](Reply<void> reply, const Call& call, std::string url) {
        if (auto started = oauth::start_microsoft_login(url, microsoft_window_services(call.app, reply));
            !started)
            reply(std::move(started));
    });

    b.bind<"zarvel_open_ics">([](std::string content, std::string name) -> Status {
        auto folder = oauth::calendar_folder();
        if (!folder) return fail("Could not write the calendar file: " + folder.error());
        return oauth::open_ics(content, name, *folder, &oauth::open_path_with_default_app);
    });
}

}  // namespace zarvel::commands
