/*
 * Watches for catalogue games. detect_running_games takes one snapshot of process names and passes
 * the Minecraft window lookup to the catalogue as a callback. game_watch bumps the shared
 * generation counter and starts a detached thread running game_detection_loop. The loop diffs the
 * watched ids of each scan against the last one, and it exits once the counter no longer equals
 * its generation.
 */
#include "desktop/src/game_detection/running_games.hpp"

#include <cstdio>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread.hpp"
#include "desktop/src/game_overlay/minecraft_window.hpp"
#include "platform/process_list.hpp"

namespace zarvel::game_detection {

namespace gc = game_catalog;

gc::DetectionSnapshot detect_running_games() {
    std::vector<std::string> names;
    for (auto& p : platform::process_list::list_processes()) names.push_back(std::move(p.name));
    // The window lookup is handed over as a callback, not run here, so the catalogue decides
    // whether it runs.
    return gc::detect_from_names(names, [] { return game_overlay::find_minecraft_window().has_value(); });
}

void game_detection_loop(std::uint64_t generation, const DetectRunning& detect, const EmitEvent& emit,
                         WatchTiming timing) {
    std::set<std::string> previous;
    while (game_watch_generation.load() == generation) {
        const gc::DetectionSnapshot snapshot = detect();
        std::set<std::string> current;
        for (const auto& game : snapshot.detected)
            if (gc::is_watched_game(game)) current.insert(game.id);
        for (const auto& game : snapshot.detected)
            if (current.contains(game.id) && !previous.contains(game.id)) {
                emit("zarvel-game-detected", gc::to_json(game));
            }
        for (const auto& id : previous)
            if (!current.contains(id)) emit("zarvel-game-stopped", json::Json(id));
        previous = std::move(current);
        // Splitting the pause lets a bumped counter end the loop within one step (500 ms by
        // default) rather than the full 20 × 500 ms.
        for (int k = 0; k < timing.steps; ++k) {
            if (game_watch_generation.load() != generation) break;
            std::this_thread::sleep_for(timing.step);
        }
    }
}

void game_watch(bool enable, DetectRunning detect, EmitEvent emit, WatchTiming timing) {
    // fetch_add returns the old value, so +1 is the new generation. Disabling bumps it too, which
    // ends the running watcher at its next check.
    const std::uint64_t generation = game_watch_generation.fetch_add(1) + 1;
    if (!enable) return;
    try {
        std::thread([generation, detect = std::move(detect), emit = std::move(emit), timing] {
            set_current_thread_name("zarvel-game-watcher");
            game_detection_loop(generation, detect, emit, timing);
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "zarvel-game-watch: failed to spawn watcher thread: %s\n", e.what());
    }
}

}  // namespace zarvel::game_detection
