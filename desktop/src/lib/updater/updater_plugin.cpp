/*
 * Builds the updater's shell plug-in. Its init step reads the settings once, creates a shared
 * Updater (or none when the settings cannot be read), and registers one "updater|<name>" handler
 * for each operation. Every handler posts its work to the blocking pool, answers through the
 * call's responder, renames the check fields for the front end, and exits the application after a
 * successful install.
 */
#include "desktop/src/lib/updater/updater_plugin.hpp"

#include <memory>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "shell/plugins.hpp"

namespace zarvel::updater {

namespace {

// These names serve both as registration suffixes and as the names that Updater::call accepts.
constexpr const char* kOperations[] = {"check", "download", "install", "download_and_install"};

// The front end's form of a found update.
json::Json update_answer(const json::Json& checked) {
    // A null result passes through unchanged. Otherwise pubDate becomes date and notes becomes
    // body, and a missing field becomes an empty string.
    if (checked.is_null()) return checked;
    return json::Json{{"version", checked.value("version", "")},
                          {"currentVersion", checked.value("currentVersion", "")},
                          {"date", checked.value("pubDate", "")},
                          {"body", checked.value("notes", "")}};
}

}  // namespace

shell::Plugin updater_plugin(json::Json settings) {
    return updater_plugin(std::move(settings), UpdaterEnvironment{});
}

shell::Plugin updater_plugin(json::Json settings, UpdaterEnvironment env) {
    shell::Plugin plugin{shell::plugins::kUpdater, settings, {}};
    plugin.init = [settings = std::move(settings), env = std::move(env)](shell::App& app) mutable -> Status {
        std::shared_ptr<Updater> updater;
        if (auto read = read_updater_settings(settings); !read) {
            diag("updater", "not configured: " + read.error());
        } else {
            // The application's version is used only when the environment does not already give
            // one.
            if (env.current_version.empty()) env.current_version = app.settings().version;
            updater = std::make_shared<Updater>(std::move(*read), std::move(env));
        }
        // Each iteration makes its own string copy, so every handler captures its own operation
        // name.
        for (const std::string operation : kOperations) {
            auto handler = [updater, operation](shell::InvokeCall& call) {
                // Without an Updater the call is rejected at once and no work is posted.
                if (!updater) return call.responder.reject("Updates are not available in this build");
                shell::App* app = call.app;
                // The task holds the updater by shared pointer and the responder by value, so it
                // does not depend on the call object after the handler returns.
                runtime::post_blocking([updater, operation, app, responder = call.responder] {
                    auto result = updater->call(operation);
                    if (!result) return responder.reject(result.error());
                    responder.resolve(operation == "check" ? update_answer(*result) : *result);
                    // The installer replaces this program: make way for it.
                    if (operation == "install" || operation == "download_and_install") app->exit(0);
                });
            };
            // The first failed registration is returned at once, and the operations registered
            // before it stay registered.
            if (auto ok = app.register_operation("updater|" + operation, std::move(handler)); !ok) return ok;
        }
        return {};
    };
    return plugin;
}

}  // namespace zarvel::updater
