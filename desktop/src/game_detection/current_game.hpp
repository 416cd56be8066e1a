#pragma once
// The game the user plays right now, as the room commands see it: looked up only for a signed-in
// user (an account session is stored), as the first game that running-game detection reports.
#include <functional>
#include <optional>
#include <string>

namespace zarvel::game_detection {

using SessionStoredProbe = std::function<bool()>;
using RunningGameProbe = std::function<std::optional<std::string>()>;

// none when session_stored answers false (no session, or the store failed); else the first
// running game, which is only looked up then.
std::optional<std::string> current_game_id(const SessionStoredProbe& session_stored,
                                           const RunningGameProbe& first_running_game);

}  // namespace zarvel::game_detection
