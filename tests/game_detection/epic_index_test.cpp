/*
 * Tests the Epic Games manifest reader. Manifests are parsed and validated, and install locations
 * are normalized and refused when they are system folders. scan_epic_manifests reads .item files
 * from folders within read budgets and sorts the records by location length. build_epic_index
 * picks its manifest folders from the home directory's Wine prefix, WINEPREFIX or a configured
 * list.
 */
#include "desktop/src/game_detection/epic_index.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "tests/game_detection/temp_tree.hpp"

namespace zarvel::game_detection {
namespace {

using testing::ScopedEnv;
using testing::TempTree;

// Builds a minimal manifest and splices extra raw key/value text in before the closing brace, so
// tests can add fields, or values the JSON builder would not produce.
std::string manifest(const std::string& app, const std::string& location, const std::string& extra = "") {
    json::Json j = {{"FormatVersion", 0}, {"AppName", app}, {"InstallLocation", location}};
    std::string text = j.dump();
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return text;
}

// Refused: drive roots and bare drives, a path inside C:\Windows, Users and a user's own folder,
// the Program Files folders and their Epic Games folders, ProgramData itself, an Epic Games folder
// at a drive's top, UNC servers and shares, relative paths and a digit drive letter. Deeper game
// folders pass, including ProgramData\Epic Games and forward-slash paths.
TEST(EpicSystemFolder, Table) {
    struct Case {
        const char* location;
        bool refused;
    } cases[] = {
        {"C:\\", true},
        {"C:\\Windows\\Games\\X", true},
        {"C:\\Users\\Bob", true},
        {"C:\\Users", true},
        {"C:\\Program Files\\Epic Games", true},
        {"C:\\Program Files (x86)\\Epic Games\\", true},
        {"C:\\Program Files", true},
        {"C:\\ProgramData", true},
        {"D:\\Epic Games", true},
        {"\\\\server\\share", true},
        {"\\\\server\\", true},
        {"\\\\server", true},
        {"games\\x", true},
        {"C:", true},
        {"1:\\games\\x", true},
        {"C:\\Program Files\\Epic Games\\SomeGame", false},
        {"C:\\Users\\Bob\\Games\\X", false},
        {"C:\\ProgramData\\Epic Games", false},
        {"\\\\server\\share\\games\\x", false},
        {"D:\\Games\\Windows", false},
        {"E:/Epic Games/Fortnite", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_system_folder(normalize_dir(c.location)), c.refused) << c.location;
    EXPECT_EQ(normalize_dir(""), "\\");
    EXPECT_EQ(normalize_dir("C:/Games/X"), "c:\\games\\x\\");
}

TEST(EpicManifest, ShapeAndKeys) {
    const std::string good = manifest("Fortnite", "C:\\Games\\Fortnite");
    // Leading BOMs, even two, and trailing whitespace are skipped, but trailing text or a
    // non-object top level fails. A duplicated AppName fails while other duplicated keys pass.
    // DisplayName must be a string or null, and nested objects are not checked. AppName must be a
    // non-blank string of at most 256 characters. InstallLocation must be non-blank, not a system
    // folder and at most 1024 characters as written ("C:\" plus 1021).
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {good, true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + good, true},
        {good + " \n\t", true},
        {good + " {}", false},
        {"[" + good + "]", false},
        {R"({"AppName":"A","AppName":"B","InstallLocation":"C:\\G\\A"})", false},
        {R"({"AppName":"A","X":1,"X":2,"InstallLocation":"C:\\G\\A"})", true},
        {R"({"AppName":"A","InstallLocation":"C:\\G\\A","DisplayName":5})", false},
        {R"({"AppName":"A","InstallLocation":"C:\\G\\A","DisplayName":null,"LaunchExecutable":null})", true},
        {R"({"AppName":"A","InstallLocation":"C:\\G\\A","Nested":{"AppName":[1]}})", true},
        {R"({"AppName":null,"InstallLocation":"C:\\G\\A"})", false},
        {R"({"InstallLocation":"C:\\G\\A"})", false},
        {R"({"AppName":"  ","InstallLocation":"C:\\G\\A"})", false},
        {R"({"AppName":"A","InstallLocation":"   "})", false},
        {R"({"AppName":"A","InstallLocation":"C:\\Windows\\System32"})", false},
        {manifest(std::string(256, 'a'), "C:\\G\\A"), true},
        {manifest(std::string(257, 'a'), "C:\\G\\A"), false},
        {manifest("A", "C:\\" + std::string(1021, 'g')), true},
        {manifest("A", "C:\\" + std::string(1022, 'g')), false},
        {"not json", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_epic_manifest(c.text).has_value(), c.accepted) << c.text.substr(0, 80);
}

TEST(EpicManifest, Fields) {
    // AppName is trimmed and the location normalized with its doubled slash collapsed. DisplayName
    // is cut to 256 characters, and LaunchExecutable is reduced to its lower-cased file name.
    auto r = read_epic_manifest(manifest(" Sugar ", "C:/Games//Sugar",
                                         "\"DisplayName\":\"" + std::string(300, 'd') +
                                             "\",\"LaunchExecutable\":\"Binaries/Win64/Game.EXE\""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->app_name, "Sugar");
    EXPECT_EQ(r->install_location, "c:\\games\\sugar\\");
    EXPECT_EQ(r->display_name, std::string(256, 'd'));
    EXPECT_EQ(r->launch_exe, "game.exe");

    r = read_epic_manifest(
        manifest("A", "C:\\G\\A", R"("DisplayName":"  ","LaunchExecutable":"Binaries\\")"));
    ASSERT_TRUE(r);
    // A blank display name, or a launch path with no file name, gives nullopt rather than failing
    // the manifest.
    EXPECT_EQ(r->display_name, std::nullopt);
    EXPECT_EQ(r->launch_exe, std::nullopt);
}

TEST(EpicScan, SortedByLocationLengthAndSkips) {
    TempTree t;
    const auto folder = t.root() / "Manifests";
    TempTree::write(folder / "1.item", manifest("short", "C:\\Games\\A"));
    TempTree::write(folder / "2.ITEM",
                    manifest("long", "C:\\Games\\ABC",
                             R"("DisplayName":" Long Game ","LaunchExecutable":"Bin\\Long.exe")"));
    // "C:\Program Files" is a system folder, so this manifest is dropped.
    TempTree::write(folder / "3.item", manifest("system", "C:\\Program Files"));
    // Only the .item extension, in any letter case, is read.
    TempTree::write(folder / "4.json", manifest("other", "C:\\Games\\Other"));
    std::string bom = "\xEF\xBB\xBF" + manifest("bom", "C:\\Games\\Bom@");
    bom.replace(bom.find('@'), 1, "\xff");  // invalid UTF-8 is read as U+FFFD
    TempTree::write(folder / "5.item", bom);
    // 262,145 bytes is one more than 256 KiB; this file is skipped.
    TempTree::write_size(folder / "6.item", 262'145, ' ');
    // A FIFO and a directory named .item are skipped rather than read.
    ASSERT_EQ(::mkfifo((folder / "7.item").c_str(), 0600), 0);
    fs::create_directories(folder / "8.item");

    // Records sort by normalized location length, longest first: bom's 16 bytes (U+FFFD takes
    // three), then abc's 13, then a's 11.
    EXPECT_EQ(scan_epic_manifests(folder),
              (std::vector<EpicRecord>{
                  {"bom", "c:\\games\\bom\xEF\xBF\xBD\\", std::nullopt, std::nullopt},
                  {"long", "c:\\games\\abc\\", std::string("Long Game"), std::string("long.exe")},
                  {"short", "c:\\games\\a\\", std::nullopt, std::nullopt},
              }));
}

TEST(EpicScan, BudgetsAcrossFolders) {
    TempTree t;
    const auto a = t.root() / "A";
    const auto b = t.root() / "B";
    for (int i = 0; i < 5; ++i) {
        TempTree::write(a / (std::to_string(i) + ".item"),
                        manifest("a" + std::to_string(i), "C:\\G\\a" + std::to_string(i)));
        TempTree::write(b / (std::to_string(i) + ".item"),
                        manifest("b" + std::to_string(i), "C:\\G\\b" + std::to_string(i)));
    }
    // Ten manifests across two folders fit within the default budgets.
    EXPECT_EQ(scan_epic_manifests({a, b}).size(), 10u);
    EpicScanLimits limits;
    limits.manifests = 7;
    // The manifest budget spans both folders together, not each folder.
    EXPECT_EQ(scan_epic_manifests({a, b}, limits).size(), 7u);
    limits = {};
    limits.listing_entries = 6;
    // Each listed entry spends the listing budget, so six entries yield six records.
    EXPECT_EQ(scan_epic_manifests({a, b}, limits).size(), 6u);
    // A failed read still spends a manifest read.
    TempTree::write(a / "bad.item", "{");
    limits = {};
    limits.manifests = 6;
    // Folder A now holds six items, so six reads cover them all and the broken one leaves five
    // records.
    EXPECT_EQ(scan_epic_manifests({a}, limits).size(), 5u);
}

TEST(EpicScan, StableAmongEqualLengths) {
    // Records of equal length keep listing order; with one file per folder the order is the folders'.
    TempTree t;
    std::vector<fs::path> folders;
    for (const char* app : {"x", "y", "z"}) {
        folders.push_back(t.root() / app);
        TempTree::write(folders.back() / "m.item", manifest(app, std::string("C:\\G\\") + app));
    }
    const auto index = scan_epic_manifests(folders);
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index[0].app_name, "x");
    EXPECT_EQ(index[1].app_name, "y");
    EXPECT_EQ(index[2].app_name, "z");
}

TEST(EpicPrefixes, DefaultConfiguredAndWinePrefix) {
    TempTree t;
    const auto item = [](const fs::path& prefix, const std::string& app) {
        // Places a manifest where build_epic_index looks inside a Wine prefix.
        TempTree::write(epic_manifest_folder(prefix) / (app + ".item"), manifest(app, "C:\\Games\\" + app));
    };
    item(t.home() / ".wine", "home-wine");
    const auto other = t.root() / "prefix-b";
    item(other, "other");

    auto apps = [] {
        std::vector<std::string> out;
        for (const auto& r : build_epic_index()) out.push_back(r.app_name);
        return out;
    };
    // With no configured list and no WINEPREFIX, only the home directory's .wine prefix is
    // scanned.
    EXPECT_EQ(apps(), std::vector<std::string>{"home-wine"});
    {
        // WINEPREFIX replaces the home prefix while it is set; ScopedEnv restores the variable at
        // the end of the block.
        ScopedEnv env("WINEPREFIX", other.string());
        EXPECT_EQ(apps(), std::vector<std::string>{"other"});
    }
    set_epic_wine_prefixes(std::vector<fs::path>{t.home() / ".wine", other});
    // A configured list scans every prefix in it; passing nullopt returns to the default lookup.
    EXPECT_EQ(apps().size(), 2u);
    set_epic_wine_prefixes(std::nullopt);
    EXPECT_EQ(apps(), std::vector<std::string>{"home-wine"});
    EXPECT_EQ(epic_manifest_folder("/p"),
              fs::path("/p/drive_c/ProgramData/Epic/EpicGamesLauncher/Data/Manifests"));
}

}  // namespace
}  // namespace zarvel::game_detection
