// The command rows of the clips area.
#include <exception>
#include <string>
#include <vector>

#include "desktop/src/clips/clip_control.hpp"
#include "desktop/src/clips/clip_library.hpp"
#include "desktop/src/clips/clip_notice.hpp"
#include "desktop/src/clips/clip_save.hpp"
#include "desktop/src/commands/registry.hpp"
#include "shell/app.hpp"

namespace zarvel::clips {

// Events to every page and notices in the notice window, through the application.
ClipHost app_clip_host(shell::App* app) {
    // With a null app the host is returned with neither emit nor notice assigned.
    ClipHost host;
    if (!app) return host;
    // A clip's events (recording on or off, saved, failed) are sent once each: never dropped for a
    // page behind.
    host.emit = [app](const std::string& event, const json::Json& payload) { app->emit(event, payload, [] {}); };
    host.notice = [app](const std::string& title, const std::string& body, const std::string& tone) {
        show_clip_notice(*app, title, body, tone);
    };
    return host;
}

}  // namespace zarvel::clips

namespace zarvel::commands {

// Each lambda's parameters line up with its kCommands row: record takes boolean "start",
// notice_done takes u64 "id", configure takes record "config", and the Call supplies the
// application.
void bind_clips_commands(Binder& b) {
    b.bind<"zarvel_clips_list">([]() -> Result<std::vector<Json>> {
        try {
            std::vector<Json> out;
            // Any exception thrown while collecting or converting clips is caught below and
            // becomes a failed Result with a prefixed message.
            for (const auto& clip : clips::collect_clip_files()) out.push_back(clips::to_json(clip));
            return out;
        } catch (const std::exception& e) {
            return fail(std::string("Couldn't list your clips: ") + e.what());
        }
    });
    b.bind<"zarvel_clips_delete">([](std::string name) { return clips::delete_clip(name); });
    b.bind<"zarvel_clips_reveal">([](std::string name) { return clips::reveal_clip(name); });
    b.bind<"zarvel_clips_open_folder">([]() { return clips::open_clips_folder(); });

    b.bind<"zarvel_clips_configure">([](const Call& call, clips::ClipsConfig config) {
        // A fresh host is built on each call from the calling application, so events and notices
        // go to that call's app.
        return clips::configure_clips(clips::app_clip_host(call.app), config);
    });
    b.bind<"zarvel_clips_status">([]() { return clips::clips_status(); });
    b.bind<"zarvel_clips_record">([](const Call& call, bool start) {
        return clips::record_clips(clips::app_clip_host(call.app), start);
    });
    b.bind<"zarvel_clips_save">([](const Call& call) -> Result<Json> {
        try {
            auto saved = clips::save_clip(clips::app_clip_host(call.app), false);
            // A failed Result passes its error on unchanged; only a thrown exception gets the
            // "Couldn't save the clip" prefix.
            if (!saved) return fail(saved.error());
            return clips::to_json(*saved);
        } catch (const std::exception& e) {
            return fail(std::string("Couldn't save the clip: ") + e.what());
        }
    });
    b.bind<"zarvel_clips_notice_ready">([]() -> Json {
        auto notice = clips::take_pending_clip_notice();
        // With nothing pending the reply is JSON null rather than a failure.
        return notice ? clips::to_json(*notice) : Json(nullptr);
    });
    b.bind<"zarvel_clips_notice_done">([](const Call& call, std::uint64_t id) {
        // Without an application handle the id is ignored and the command still answers null.
        if (call.app) clips::clip_notice_done(*call.app, id);
    });
}

}  // namespace zarvel::commands
