/*
 * Checks detection of games in the catalogue from a list of process names. detect_from_names turns
 * the names into a snapshot of detected games and calls a window-check callback only when no
 * Minecraft process was found; is_watched_game and to_json then read entries of that snapshot.
 * Each table row pairs the input names and the callback's answer with the expected detections, the
 * process count and the number of callback calls.
 */
#include "desktop/src/game_catalog/game_catalog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gc = zarvel::game_catalog;

namespace {

// Flattens each detection to "id/process_name/confidence", e.g. "cs2/cs2.exe/96", so one vector
// comparison checks the id, the lower-case process name and the confidence at once.
std::vector<std::string> ids(const gc::DetectionSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& g : s.detected)
        out.push_back(g.id + "/" + g.process_name + "/" + std::to_string(g.confidence));
    return out;
}

}  // namespace

TEST(GameCatalog, SnapshotsOfNameLists) {
    struct Case {
        std::vector<std::string> names;
        bool window;
        std::vector<std::string> detected;
        std::uint64_t count;
        int window_asked;
    };
    // process_count counts every non-empty name, duplicates included: three cs2 spellings give 3
    // but one detection, while empty names are not counted. Matching ignores case but needs the
    // whole name, so "cs2" and a ".bak" suffix find nothing. A window hit is appended last with
    // confidence 98.
    const Case cases[] = {
        {{"LethalCompany.exe"}, false, {"lethal-company/lethalcompany.exe/96"}, 1, 1},
        {{"lethal company.exe", "lethalcompany.exe"}, false, {"lethal-company/lethalcompany.exe/96"}, 2, 1},
        {{"cs2.exe", "cs2.exe", "CS2.EXE"}, false, {"cs2/cs2.exe/96"}, 3, 1},
        // Minecraft by process: the windows are not looked at.
        {{"Minecraft.exe"}, true, {"minecraft/minecraft.exe/96"}, 1, 0},
        {{"javaw.exe", "FortniteClient-Win64-Shipping.exe", "RustClient.exe"},
         true,
         {"rust/rustclient.exe/96", "fortnite/fortniteclient-win64-shipping.exe/96",
          "minecraft/minecraft-window/98"},
         3,
         1},
        // A failed snapshot: no names, the window fallback still runs.
        {{}, true, {"minecraft/minecraft-window/98"}, 0, 1},
        {{"", "", "explorer.exe"}, false, {}, 1, 1},
        {{"lethalcompany.exe.bak", "cs2"}, false, {}, 2, 1},
    };
    for (const Case& c : cases) {
        int asked = 0;
        // Counting the calls proves that the window scan is skipped once Minecraft is found by its
        // process.
        const auto s = gc::detect_from_names(c.names, [&] {
            ++asked;
            return c.window;
        });
        EXPECT_EQ(ids(s), c.detected) << c.names.size();
        EXPECT_EQ(s.process_count, c.count);
        EXPECT_EQ(asked, c.window_asked);
        EXPECT_EQ(s.source, "native-process-snapshot");
    }
}

TEST(GameCatalog, WatchedGames) {
    struct Case {
        const char* id;
        const char* process;
        const char* source;
        bool watched;
    };
    // Only lethal-company, escape-the-backrooms and minecraft are watched, and minecraft only
    // through the window scan or its own executable in any letter case; javaw.exe under the
    // minecraft id is not watched.
    const Case cases[] = {
        {"lethal-company", "lethal company.exe", "process-map", true},
        {"escape-the-backrooms", "escapethebackrooms.exe", "process-map", true},
        {"minecraft", "minecraft-window", "window-scan", true},
        {"minecraft", "Minecraft.EXE", "process-map", true},
        {"minecraft", "javaw.exe", "process-map", false},
        {"rust", "rust.exe", "process-map", false},
        {"cs2", "cs2.exe", "process-map", false},
        {"valorant", "valorant-win64-shipping.exe", "process-map", false},
        {"fortnite", "fortniteclient-win64-shipping.exe", "process-map", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gc::is_watched_game({c.id, "", c.process, "", 96, c.source}), c.watched)
            << c.id << c.process;
}

TEST(GameCatalog, JsonOfASnapshot) {
    // The callback answers true, so a window entry follows the process entry; process_count stays
    // 1 because it counts names, not detections.
    const auto s = gc::detect_from_names({"EscapeTheBackrooms-Win64-Shipping.exe"}, [] { return true; });
    const auto j = gc::to_json(s);
    ASSERT_EQ(j["detected"].size(), 2u);
    EXPECT_EQ(j["detected"][0]["process_name"], "escapethebackrooms-win64-shipping.exe");
    EXPECT_EQ(j["detected"][0]["title"], "Escape the Backrooms");
    EXPECT_EQ(j["detected"][0]["platform"], "Steam");
    EXPECT_EQ(j["detected"][1]["id"], "minecraft");
    EXPECT_EQ(j["detected"][1]["source"], "window-scan");
    EXPECT_EQ(j["process_count"], 1);
}
