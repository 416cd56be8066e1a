/*
 * Combines two probes: the running-game probe runs only after the session probe exists and answers
 * true, and a missing probe gives nothing.
 */
#include "desktop/src/game_detection/current_game.hpp"

namespace zarvel::game_detection {

std::optional<std::string> current_game_id(const SessionStoredProbe& session_stored,
                                           const RunningGameProbe& first_running_game) {
    if (!session_stored || !session_stored()) return std::nullopt;
    if (!first_running_game) return std::nullopt;
    return first_running_game();
}

}  // namespace zarvel::game_detection
