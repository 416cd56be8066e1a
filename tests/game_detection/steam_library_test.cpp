/*
 * Tests how Steam library folders, installed state, ACF values and the Steam root are read from
 * files in a TempTree. steam_library_folders puts the root first and adds each path line of
 * libraryfolders.vdf once; steam_app_installed checks a library's manifest for the installed flag
 * and an existing install folder. acf_value reads one raw value from manifest text, and
 * find_steam_root and steam_registry_value read the HOME-based locations that TempTree redirects.
 */
#include "desktop/src/game_detection/steam_library.hpp"

#include <gtest/gtest.h>

#include "tests/game_detection/steam_fixture.hpp"

namespace zarvel::game_detection {
namespace {

using namespace testing;

TEST(SteamLibraryFolders, RootAloneWithoutLibraryList) {
    TempTree t;
    const auto root = t.root() / "Steam";
    fs::create_directories(root / "steamapps");
    // With steamapps present but no libraryfolders.vdf, the result is the root alone.
    EXPECT_EQ(steam_library_folders(root), std::vector<fs::path>{root});
}

TEST(SteamLibraryFolders, RootFirstEachFolderOnce) {
    TempTree t;
    const auto root = t.root() / "Steam";
    const auto lib1 = t.root() / "Lib1";
    const auto lib2 = t.root() / "Lib2";
    TempTree::write(root / "steamapps" / "libraryfolders.vdf",
                    library_folders_vdf({lib1.string(), root.string() + "/", lib2.string(),
                                         lib1.string() + "//", t.root().string() + "//Lib2/"}));
    // Trailing and doubled slashes are ignored when comparing, so the five listed paths collapse
    // to lib1, lib2 and the root, which comes first although the file lists lib1 before it.
    EXPECT_EQ(steam_library_folders(root), (std::vector<fs::path>{root, lib1, lib2}));
}

TEST(SteamLibraryFolders, LineRules) {
    TempTree t;
    const auto root = t.root() / "Steam";
    TempTree::write(root / "steamapps" / "libraryfolders.vdf",
                    "\"libraryfolders\"\n{\n"
                    "  \"path\"   \"D:\\\\SteamLibrary\"  \n"      // doubled in the file, single in the value
                    "\"path\"\"/unterminated\n"                    // no closing quote
                    "\"Path\"  \"/upper-case-key\"\n"              // the key is matched in lower case only
                    "\t\"0\" { \"path\" \"/nested/anywhere\" }\n"  // does not start the line: skipped
                    "\t\t\"path\"\t\"/deep\"\r\n"
                    "}\n");
    // Of the five path lines only the first and the last count; the last shows that tabs and a
    // trailing carriage return are accepted.
    EXPECT_EQ(steam_library_folders(root),
              (std::vector<fs::path>{root, fs::path("D:\\SteamLibrary"), fs::path("/deep")}));
}

TEST(SteamLibraryFolders, UnreadableListLeavesRoot) {
    TempTree t;
    const auto root = t.root() / "Steam";
    TempTree::write(root / "steamapps" / "libraryfolders.vdf", "\"path\" \"/lib\xff\"\n");
    // One stray 0xff byte makes the whole file unreadable, not just its line.
    EXPECT_EQ(steam_library_folders(root), std::vector<fs::path>{root});
    // Over the read bound: not parsed.
    TempTree::write(root / "steamapps" / "libraryfolders.vdf",
                    "\"path\" \"/lib\"\n" + std::string(kLibraryFoldersMaxBytes, ' '));
    EXPECT_EQ(steam_library_folders(root), std::vector<fs::path>{root});
}

// The flags must be a whole number, optional plus sign, with the 4 bit set: 6 and 1028 have it, 2
// and 1026 do not.
TEST(SteamAppInstalled, StateFlagsAndInstallDir) {
    struct Case {
        std::string flags;
        std::string dir;
        bool installed;
    } cases[] = {
        {"4", "Game", true},       {"6", "Game", true},     {"1028", "Game", true}, {"+4", "Game", true},
        {"2", "Game", false},      {"1026", "Game", false}, {"-4", "Game", false},  {"", "Game", false},
        {"4x", "Game", false},     {"4", "", false},        {"4", ".", false},      {"4", "..", false},
        {"4", "..\\..\\x", false}, {"4", "a/b", false},
    };
    for (const auto& c : cases) {
        // A fresh tree per case keeps earlier manifests from leaking in.
        TempTree t;
        const auto lib = t.root() / "Lib";
        fs::create_directories(lib / "steamapps" / "common" / "Game");
        // a/b exists on disk, so its rejection comes from the separator in installdir, not from a
        // missing folder.
        fs::create_directories(lib / "steamapps" / "common" / "a" / "b");
        write_manifest(lib, "appmanifest_10.acf", app_manifest("10", c.dir, "G", c.flags));
        EXPECT_EQ(steam_app_installed({lib}, 10), c.installed) << c.flags << " " << c.dir;
    }
}

TEST(SteamAppInstalled, LibrariesInOrderAndFolderMustExist) {
    TempTree t;
    const auto lib1 = t.root() / "Lib1";
    const auto lib2 = t.root() / "Lib2";
    fs::create_directories(lib1 / "steamapps");
    add_app(lib2, 20, "Second", "S");
    // Lib1 has no manifest for app 20, so the search moves on to Lib2.
    EXPECT_TRUE(steam_app_installed({lib1, lib2}, 20));
    EXPECT_FALSE(steam_app_installed({lib1, lib2}, 21));

    add_app(lib1, 30, "Gone", "G", "4", /*make_folder=*/false);
    // The manifest says installed, but with no install folder the app counts as not installed.
    EXPECT_FALSE(steam_app_installed({lib1}, 30));
    // Keys in other letter case are found.
    write_manifest(lib1, "appmanifest_40.acf",
                   "\"AppState\"\n{\n\"stateflags\" \"4\"\n\"INSTALLDIR\" \"Forty\"\n}\n");
    fs::create_directories(lib1 / "steamapps" / "common" / "Forty");
    EXPECT_TRUE(steam_app_installed({lib1}, 40));
}

TEST(AcfValue, FirstLineWinsVerbatim) {
    // The key matches in any letter case and the first matching line wins, so the second name line
    // is never read.
    const std::string text =
        "\"AppState\"\n{\n\t\"Name\"\t\"A \\\"B\\\" C\"\r\n\t\"name\"\t\"Second\"\n\t\"solo\"\n}\n";
    EXPECT_EQ(acf_value(text, "NAME"), "A \\");  // split at every quote, escapes not decoded
    // A key with no value on its line gives nothing.
    EXPECT_EQ(acf_value(text, "solo"), std::nullopt);
    EXPECT_EQ(acf_value("\"k\" \"v\"\r\n", "k"), "v");
    // A value with no closing quote runs to the end of the text.
    EXPECT_EQ(acf_value("\"k\" \"v", "k"), "v");
}

TEST(SteamRoot, RegistryValueThenLinuxLocations) {
    TempTree t;
    // HOME points at an empty folder, so no candidate exists yet.
    EXPECT_EQ(find_steam_root(), std::nullopt);

    const auto data_steam = t.home() / ".local" / "share" / "Steam";
    fs::create_directories(data_steam);
    EXPECT_EQ(find_steam_root(), data_steam);

    // ~/.steam/steam is usually a link to the real folder; the real path is what processes report.
    fs::create_directories(t.home() / ".steam");
    fs::create_directory_symlink(data_steam, t.home() / ".steam" / "steam");
    EXPECT_EQ(find_steam_root(), data_steam);

    const auto elsewhere = t.root() / "opt" / "Steam";
    fs::create_directories(elsewhere);
    TempTree::write(t.home() / ".steam" / "registry.vdf",
                    "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{"
                    "\n\t\t\t\t\"Steam\"\n"
                    "\t\t\t\t{\n\t\t\t\t\t\"RunningAppID\"\t\t\"570\"\n\t\t\t\t\t\"SteamPath\"\t\t\"" +
                        elsewhere.string() + "\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n");
    // SteamPath names a folder that exists, and it takes precedence over the HOME locations.
    EXPECT_EQ(find_steam_root(), elsewhere);
    // The registry key is matched in any letter case: runningappid finds RunningAppID.
    EXPECT_EQ(steam_registry_value("runningappid"), "570");

    // A value naming no folder falls through to the next candidate.
    fs::remove_all(elsewhere);
    EXPECT_EQ(find_steam_root(), data_steam);
}

}  // namespace
}  // namespace zarvel::game_detection
