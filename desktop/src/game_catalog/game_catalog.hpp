#pragma once
// The built-in game catalogue and the running-game snapshot built from it: which catalogue games
// run, by executable name or (Minecraft) by its window, and which of them the watcher reports.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

namespace zarvel::game_catalog {

struct GameCatalogEntry {
    std::string_view id;
    std::string_view title;
    std::span<const std::string_view> exe_names;  // lower case, in match order
    std::string_view platform;
};

// The seven rows, in the order of the snapshot.
std::span<const GameCatalogEntry> game_catalog();

struct DetectedGame {
    std::string id;
    std::string title;
    std::string process_name;
    std::string platform;
    std::uint8_t confidence = 0;
    std::string source;
    bool operator==(const DetectedGame&) const = default;
};

struct DetectionSnapshot {
    std::vector<DetectedGame> detected;
    std::uint64_t process_count = 0;
    std::string source = "native-process-snapshot";
};

// Executable names as a snapshot gives them, ASCII-lower-cased, equal names collapsed.
using NameSet = std::unordered_set<std::string>;

std::optional<DetectedGame> match_catalogue_exes(const GameCatalogEntry& row, const NameSet& names);

// The snapshot of a list of executable names (empty ones skipped, the rest counted) and a window
// probe that is asked only when no process matched Minecraft.
DetectionSnapshot detect_from_names(const std::vector<std::string>& exe_names,
                                    const std::function<bool()>& minecraft_window_open);

// The watcher's filter: Lethal Company, Escape the Backrooms and Minecraft (window, or minecraft.exe).
bool is_watched_game(const DetectedGame& game);

// {id, title, process_name, platform, confidence, source}
json::Json to_json(const DetectedGame& game);
// {detected, process_count, source}
json::Json to_json(const DetectionSnapshot& snapshot);

}  // namespace zarvel::game_catalog
