#include "shell/plugins.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "shell/single_instance.hpp"

namespace zarvel::shell::plugins {

Plugin notification() {
    return Plugin{kNotification, nlohmann::json::object(), {}};
}
Plugin opener() {
    return Plugin{kOpener, nlohmann::json::object(), {}};
}
Plugin process() {
    return Plugin{kProcess, nlohmann::json::object(), {}};
}
Plugin updater(nlohmann::json settings) {
    return Plugin{kUpdater, std::move(settings), {}};
}

Plugin single_instance(std::function<void(App&, std::vector<std::string>, std::string)> on_second_instance) {
    Plugin plugin{kSingleInstance, nlohmann::json::object(), {}};
    plugin.init = [callback = std::move(on_second_instance)](App& app) -> Status {
        auto folder = single_instance::runtime_folder(app.identifier());
        if (!folder) {
            // Without a private folder there is nothing to coordinate through; run on our own.
            diag("single-instance", "unavailable: " + folder.error());
            return {};
        }
        App* target = &app;
        auto outcome = single_instance::acquire(
            *folder, single_instance::current_process(), [target, callback](single_instance::Handover h) {
                target->post([target, callback, h]() mutable {
                    if (callback) callback(*target, std::move(h.args), std::move(h.cwd));
                });
            });
        if (!outcome) return fail(outcome.error());
        if (std::holds_alternative<single_instance::HandedOver>(*outcome)) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        app.manage(std::shared_ptr<single_instance::Guard>(
            std::move(std::get<std::unique_ptr<single_instance::Guard>>(*outcome))));
        return {};
    };
    return plugin;
}

}  // namespace zarvel::shell::plugins
