#pragma once
// Running catalogue games of this session, and the watcher thread that reports the watched ones as
// they start and stop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "desktop/src/game_catalog/game_catalog.hpp"

namespace zarvel::game_detection {

// One process snapshot and, when no process is Minecraft, one look for the Minecraft window.
game_catalog::DetectionSnapshot detect_running_games();

inline std::atomic<std::uint64_t> game_watch_generation{0};

using EmitEvent = std::function<void(const std::string& event, const json::Json& payload)>;
using DetectRunning = std::function<game_catalog::DetectionSnapshot()>;

// The watcher's pause between scans: `steps` sleeps of `step`, the generation checked before each.
struct WatchTiming {
    int steps = 20;
    std::chrono::milliseconds step{500};
};

// The watcher loop of generation G: "zarvel-game-detected" for each watched game that appears,
// "zarvel-game-stopped" with the id for each that went away; runs while the counter equals G.
void game_detection_loop(std::uint64_t generation, const DetectRunning& detect, const EmitEvent& emit,
                         WatchTiming timing = {});

// The command: bumps the counter (ending any watcher) and, when enable, starts the thread
// "zarvel-game-watcher" running the loop with the new value.
void game_watch(bool enable, DetectRunning detect, EmitEvent emit, WatchTiming timing = {});

}  // namespace zarvel::game_detection
