// The command rows of the activity scan.
#include "desktop/src/activity_detect/activity_scan.hpp"
#include "desktop/src/commands/registry.hpp"

namespace zarvel::commands {

void bind_activity_detect_commands(Binder& b) {
    namespace ad = activity_detect;
    b.bind<"activity_scan_now">([] { return ad::to_json(ad::scan_activity()); });
    // The app pointer is captured by value; each event goes to app->emit only when the call
    // carried an app, and is dropped otherwise.
    b.bind<"activity_watch">([](const Call& call, bool enable) {
        shell::App* app = call.app;
        ad::activity_watch(
            enable, [] { return ad::scan_activity(); },
            [app](const std::string& event, const Json& payload) {
                if (app) app->emit(event, payload);
            });
    });
}

}  // namespace zarvel::commands
