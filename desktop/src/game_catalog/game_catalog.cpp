/*
 * Holds the seven built-in catalogue rows in a fixed array and matches them against a set of
 * lower-cased executable names. detect_from_names lower-cases and counts the non-empty names, then
 * asks match_catalogue_exes about each row in catalogue order. Only when no row produced the
 * "minecraft" id does it fall back to the window probe. is_watched_game filters the resulting
 * games, and the two to_json overloads serialise one game and a whole snapshot, the snapshot
 * reusing the per-game form.
 */
#include "desktop/src/game_catalog/game_catalog.hpp"

#include <array>

#include "common/text.hpp"

namespace zarvel::game_catalog {

namespace {

// The rows in kCatalog refer to these arrays through spans, so the arrays must stay
// namespace-scope constants that outlive every returned row.
constexpr std::string_view kLethal[] = {"lethalcompany.exe", "lethal company.exe"};
constexpr std::string_view kBackrooms[] = {"escapethebackrooms.exe", "escapethebackrooms-win64-shipping.exe"};
constexpr std::string_view kRust[] = {"rustclient.exe", "rust.exe"};
constexpr std::string_view kCs2[] = {"cs2.exe"};
constexpr std::string_view kMinecraft[] = {"minecraft.exe"};
constexpr std::string_view kValorant[] = {"valorant-win64-shipping.exe"};
constexpr std::string_view kFortnite[] = {"fortniteclient-win64-shipping.exe"};

// Row order is the order in which detect_from_names appends matches to the snapshot.
constexpr std::array<GameCatalogEntry, 7> kCatalog = {{
    {"lethal-company", "Lethal Company", kLethal, "Steam"},
    {"escape-the-backrooms", "Escape the Backrooms", kBackrooms, "Steam"},
    {"rust", "Rust", kRust, "Steam"},
    {"cs2", "Counter-Strike 2", kCs2, "Steam"},
    {"minecraft", "Minecraft", kMinecraft, "Minecraft"},
    {"valorant", "Valorant", kValorant, "Riot"},
    {"fortnite", "Fortnite", kFortnite, "Epic Games"},
}};

}  // namespace

std::span<const GameCatalogEntry> game_catalog() {
    return kCatalog;
}

// Tries the row's names in list order and reports the first one present in the set, so a row
// yields at most one game even when several of its executables run. Confidence is fixed at 96 and
// the source at "process-map".
std::optional<DetectedGame> match_catalogue_exes(const GameCatalogEntry& row, const NameSet& names) {
    if (names.empty()) return std::nullopt;
    for (const std::string_view exe : row.exe_names) {
        // The catalogue name is lower-cased again before the lookup, so a mixed-case name in a row
        // would still match the lower-cased set.
        if (names.contains(ascii_lower(exe)))
            return DetectedGame{
                std::string(row.id), std::string(row.title), std::string(exe), std::string(row.platform), 96,
                "process-map"};
    }
    return std::nullopt;
}

DetectionSnapshot detect_from_names(const std::vector<std::string>& exe_names,
                                    const std::function<bool()>& minecraft_window_open) {
    DetectionSnapshot snapshot;
    NameSet names;
    // process_count counts every non-empty name, duplicates included, while the set collapses
    // them: ["a.exe", "A.exe", ""] gives a count of 2 and one set entry.
    for (const std::string& name : exe_names) {
        if (name.empty()) continue;
        ++snapshot.process_count;
        names.insert(ascii_lower(name));
    }
    bool minecraft = false;
    for (const GameCatalogEntry& row : kCatalog) {
        if (auto game = match_catalogue_exes(row, names)) {
            minecraft = minecraft || game->id == "minecraft";
            snapshot.detected.push_back(std::move(*game));
        }
    }
    // The probe may be empty and is called only when no process matched Minecraft; the window
    // match is appended last with confidence 98 and source "window-scan".
    if (!minecraft && minecraft_window_open && minecraft_window_open())
        snapshot.detected.push_back(
            {"minecraft", "Minecraft", "minecraft-window", "Minecraft", 98, "window-scan"});
    return snapshot;
}

// A "minecraft" game counts only when it came from the window scan or its process name is
// minecraft.exe in any letter case; every other id outside the three returns false.
bool is_watched_game(const DetectedGame& game) {
    if (game.id == "lethal-company" || game.id == "escape-the-backrooms") return true;
    if (game.id == "minecraft")
        return game.source == "window-scan" || ascii_lower(game.process_name) == "minecraft.exe";
    return false;
}

json::Json to_json(const DetectedGame& g) {
    json::Json out = json::Json::object();
    out["id"] = g.id;
    out["title"] = g.title;
    out["process_name"] = g.process_name;
    out["platform"] = g.platform;
    out["confidence"] = g.confidence;
    out["source"] = g.source;
    return out;
}

json::Json to_json(const DetectionSnapshot& s) {
    json::Json detected = json::Json::array();
    for (const auto& g : s.detected) detected.push_back(to_json(g));
    json::Json out = json::Json::object();
    out["detected"] = std::move(detected);
    out["process_count"] = s.process_count;
    out["source"] = s.source;
    return out;
}

}  // namespace zarvel::game_catalog
