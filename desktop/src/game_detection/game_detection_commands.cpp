// The command rows of the room table and of the detectables.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "desktop/src/api/session_store.hpp"
#include "desktop/src/game_detection/current_game.hpp"
#include "desktop/src/game_detection/detectables.hpp"
#include "desktop/src/game_detection/installed_games.hpp"
#include "desktop/src/game_detection/rooms.hpp"
#include "desktop/src/game_detection/running_games.hpp"
#include "desktop/src/game_overlay/minecraft_window.hpp"
#include "desktop/src/commands/registry.hpp"

namespace zarvel::game_detection {

// Argument records, read by the command layer (found by argument-dependent look-up) in the object
// and the array form.
Result<ZarvelRoomMatchRequest> read_record(const json::Json& value,
                                           std::type_identity<ZarvelRoomMatchRequest>) {
    return read_room_match_request(value);
}
Result<Detectable> read_record(const json::Json& value, std::type_identity<Detectable>) {
    return read_detectable(value);
}

namespace {

// Whether the backend client's session store holds an account session; a failure counts as none.
bool account_session_stored() {
    const auto session = api::load_session();
    return session && session->has_value();
}

// The first game that running-game detection reports.
std::optional<std::string> first_running_game_id() {
    auto snapshot = detect_running_games();
    if (snapshot.detected.empty()) return std::nullopt;
    return std::move(snapshot.detected.front().id);
}

bool minecraft_window_open() {
    return game_overlay::find_minecraft_window().has_value();
}

std::optional<std::string> detected_game() {
    return current_game_id(account_session_stored, first_running_game_id);
}

}  // namespace

}  // namespace zarvel::game_detection

namespace zarvel::commands {

void bind_game_detection_commands(Binder& b) {
    namespace gd = game_detection;
    b.bind<"zarvel_room_catalog">([](std::optional<std::string> game_id) {
        const auto detected = gd::detected_game();
        return gd::room_catalog_reply(game_id, detected);
    });
    b.bind<"zarvel_match_room">([](gd::ZarvelRoomMatchRequest request) {
        const auto detected = gd::detected_game();
        return gd::match_room_reply(request, detected);
    });
    b.bind<"detect_running_games">([] { return game_catalog::to_json(gd::detect_running_games()); });
    b.bind<"zarvel_game_watch">([](const Call& call, bool enable) {
        shell::App* app = call.app;
        gd::game_watch(enable, &gd::detect_running_games,
                       [app](const std::string& event, const Json& payload) {
                           if (app) app->emit(event, payload);
                       });
    });
    b.bind<"detect_installed_games">(
        [] { return gd::to_json(gd::list_installed_games(gd::minecraft_window_open)); });
    b.bind<"activity_set_detectables">([](std::vector<gd::Detectable> list) { gd::apply_detectables(list); });
}

}  // namespace zarvel::commands
