/*
 * Tests the Steam manifest index: the manifest text reader, the library scan and its limits on
 * manifests, libraries, listing entries and bytes, the build from a Steam root found under HOME,
 * the marking of compatibility tools, the split of a process path into library and install folder,
 * and the timed refresh. Each scan test writes manifests into a fresh TempTree, calls
 * scan_steam_manifests or a builder, and checks the resulting index through the small helpers
 * below. The helpers count or search installs across every install folder at once.
 */
#include "desktop/src/game_detection/steam_index.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/src/game_detection/path_rules.hpp"
#include "tests/game_detection/steam_fixture.hpp"

namespace zarvel::game_detection {
namespace {

using namespace testing;

// Builds the library key the way the index stores it: the normalized path with one trailing
// backslash, so a scanned library compares equal to the SteamInstall a test expects.
std::string root_key(const fs::path& library) {
    return normalize_path(library.string()) + "\\";
}

// Sums the lists of all folders, so one app listed in two libraries counts twice.
std::size_t install_count(const SteamIndex& index) {
    std::size_t n = 0;
    for (const auto& [dir, list] : index.by_install_dir) n += list.size();
    return n;
}

// Searches every folder's list and returns true at the first install carrying the app id.
bool has_app(const SteamIndex& index, std::uint32_t app_id) {
    for (const auto& [dir, list] : index.by_install_dir)
        for (const auto& i : list)
            if (i.app_id == app_id) return true;
    return false;
}

// Each case pairs manifest text with the appid, installdir and name the reader must return; an
// empty optional means that key must not be found at all.
TEST(AppManifestReader, Table) {
    struct Case {
        std::string text;
        std::optional<std::string> appid, installdir, name;
    } cases[] = {
        {"\"AppState\" { \"AppID\" \"7\" \"InstallDir\" \"Dir\" \"Name\" \"N\" }", "7", "Dir", "N"},
        // Keys only in a nested block (depth 2) are not read.
        {"\"AppState\" { \"x\" { \"appid\" \"7\" \"installdir\" \"D\" } }", {}, {}, {}},
        // At depth 0 neither.
        {"\"appid\" \"7\"", {}, {}, {}},
        // A comment that mentions a key is skipped; '/' alone is ignored.
        {"\"AppState\" {\n// \"installdir\" \"Commented\"\n / \"installdir\" \"Real\" }", {}, "Real", {}},
        // Escapes inside strings: \" \\ \n \t kept as their characters, others kept with the backslash.
        {"\"AppState\" { \"name\" \"a\\\"b\\\\c\\nd\\te\\qf\" }", {}, {}, "a\"b\\c\nd\te\\qf"},
        // The last pair of a key wins; a brace drops a pending key.
        {"\"AppState\" { \"appid\" \"1\" \"appid\" \"2\" \"name\" { } \"installdir\" \"X\" }", "2", "X", {}},
        // A string that runs to the end of the text still counts.
        {"\"AppState\" { \"appid\" \"9", "9", {}, {}},
        {"\"AppState\" { \"appid\" \"9\\", std::optional<std::string>("9"), {}, {}},
    };
    // The last two cases show that an unterminated string, even one ending in a lone backslash,
    // still yields the digits read so far.
    for (const auto& c : cases) {
        const auto v = read_app_manifest_values(c.text);
        EXPECT_EQ(v.appid, c.appid) << c.text;
        EXPECT_EQ(v.installdir, c.installdir) << c.text;
        EXPECT_EQ(v.name, c.name) << c.text;
    }
}

// The test expects an appid that parses as a whole number from 1 to 4294967295, with an optional
// plus sign and surrounding spaces, and an installdir that is a single path part of at most 260
// characters; anything else is left out of the index.
TEST(SteamScan, AcceptanceRules) {
    TempTree t;
    const auto lib = t.root() / "Lib";
    struct Case {
        std::string appid;
        std::string installdir;
        bool accepted;
    } cases[] = {
        {"440", "dir-a", true},
        {"+441", "dir-b", true},
        {" 442 ", "dir-c", true},
        {"4294967295", "dir-d", true},
        {"0", "dir-e", false},
        {"-5", "dir-f", false},
        {"+", "dir-g", false},
        {"4294967296", "dir-h", false},
        {"12a", "dir-i", false},
        {"450", "", false},
        {"451", ".", false},
        {"452", "..", false},
        {"453", "a/b", false},
        {"454", "..\\\\up", false},
        {"455", std::string(261, 'x'), false},
        {"456", std::string(260, 'y'), true},
        {"457", " My Game ", true},
    };
    // Each case gets its own manifest file, numbered by position, so one rejected case cannot hide
    // another.
    int n = 0;
    for (const auto& c : cases)
        write_manifest(lib, "appmanifest_" + std::to_string(n++) + ".acf",
                       app_manifest(c.appid, c.installdir, "N"));
    // A manifest with an installdir but no appid must not appear under any folder key.
    write_manifest(lib, "appmanifest_99.acf", "\"AppState\" { \"installdir\" \"noid\" }");

    const SteamIndex index = scan_steam_manifests({lib});
    // Six cases are accepted: 440, 441, 442, 4294967295, 456 and 457.
    EXPECT_EQ(install_count(index), 6u);
    const std::string key = root_key(lib);
    EXPECT_EQ(index.by_install_dir.at("dir-a"), (std::vector<SteamInstall>{{key, 440}}));
    EXPECT_EQ(index.by_install_dir.at("dir-b").front().app_id, 441u);
    EXPECT_EQ(index.by_install_dir.at("dir-c").front().app_id, 442u);
    EXPECT_EQ(index.by_install_dir.at("dir-d").front().app_id, 4294967295u);
    EXPECT_EQ(index.by_install_dir.at(std::string(260, 'y')).front().app_id, 456u);
    // The folder key is trimmed and lower-cased: " My Game " is found as "my game".
    EXPECT_EQ(index.by_install_dir.at("my game").front().app_id, 457u);
    EXPECT_FALSE(index.by_install_dir.contains("noid"));
    // A scan on its own leaves unknown_dirs empty; the refresh test is where it gets filled.
    EXPECT_TRUE(index.unknown_dirs.empty());
}

// Manifest file names match in any letter case but must end in .acf, and an app found in two
// libraries is listed once per library, in library order.
TEST(SteamScan, FileNamesNamesAndLibraries) {
    TempTree t;
    const auto lib1 = t.root() / "Lib1";
    const auto lib2 = t.root() / "Lib2";
    write_manifest(lib1, "AppManifest_10.ACF", app_manifest("10", "Shared", "  First Name  "));
    write_manifest(lib1, "appmanifest_11.acf.bak", app_manifest("11", "Backup", "B"));
    write_manifest(lib1, "notes.txt", app_manifest("12", "Notes", "T"));
    write_manifest(lib2, "appmanifest_10.acf", app_manifest("10", "Shared", "Second Name"));
    write_manifest(lib2, "appmanifest_13.acf", app_manifest("13", "Blank", "   "));
    TempTree::write_size(lib2 / "steamapps" / "appmanifest_14.acf", 262'145, ' ');  // over the byte bound

    // The missing library in the middle neither ends the scan nor hides Lib2.
    const SteamIndex index = scan_steam_manifests({lib1, t.root() / "missing", lib2});
    EXPECT_EQ(index.by_install_dir.at("shared"),
              (std::vector<SteamInstall>{{root_key(lib1), 10}, {root_key(lib2), 10}}));
    EXPECT_FALSE(index.by_install_dir.contains("backup"));
    EXPECT_FALSE(index.by_install_dir.contains("notes"));
    // The first library's name wins for app 10 and is trimmed; Lib2's "Second Name" is ignored.
    EXPECT_EQ(index.names.at(10), "First Name");
    EXPECT_TRUE(index.by_install_dir.contains("blank"));
    // A name of only spaces is not stored, yet the install itself is still indexed under "blank".
    EXPECT_FALSE(index.names.contains(13));
    // Three installs: Shared twice and Blank; the oversized appmanifest_14 adds nothing.
    EXPECT_EQ(install_count(index), 3u);
}

TEST(SteamScan, ManifestBudgetEndsTheWholeScan) {
    TempTree t;
    const auto a = t.root() / "A";
    const auto b = t.root() / "B";
    const auto c = t.root() / "C";
    for (int i = 0; i < 3000; ++i)
        write_manifest(a, "appmanifest_" + std::to_string(i) + ".acf",
                       app_manifest(std::to_string(100000 + i), "a" + std::to_string(i), "N"));
    for (int i = 0; i < 3000; ++i)
        write_manifest(b, "appmanifest_" + std::to_string(i) + ".acf",
                       app_manifest(std::to_string(200000 + i), "b" + std::to_string(i), "N"));
    add_app(c, 999, "late", "Late");
    // Two libraries of 3000 manifests each against a total of 5000: the scan stops partway through
    // B, so library C, though valid, is never read.
    const SteamIndex index = scan_steam_manifests({a, b, c});
    EXPECT_EQ(install_count(index), 5000u);
    EXPECT_FALSE(has_app(index, 999));
}

TEST(SteamScan, LibraryBudget) {
    TempTree t;
    std::vector<fs::path> libraries;
    for (int i = 0; i < 65; ++i) {
        libraries.push_back(t.root() / ("L" + std::to_string(i)));
        add_app(libraries.back(), 1000 + i, "g" + std::to_string(i), "G");
    }
    // A library that cannot be listed still counts.
    libraries.insert(libraries.begin(), t.root() / "unlistable");
    // The unlistable path comes first, so it and L0 to L62 make 64 libraries; 63 installs, with
    // L62 present and L63 absent, show that the unlistable one used up a place.
    const SteamIndex index = scan_steam_manifests(libraries);
    EXPECT_EQ(install_count(index), 63u);
    EXPECT_TRUE(has_app(index, 1000 + 62));
    EXPECT_FALSE(has_app(index, 1000 + 63));
}

TEST(SteamScan, ListingBudgetPerFolderAndByteBound) {
    TempTree t;
    const auto a = t.root() / "A";
    const auto b = t.root() / "B";
    for (int i = 0; i < 11; ++i) {
        add_app(a, 100 + i, "a" + std::to_string(i), "N");
        add_app(b, 200 + i, "b" + std::to_string(i), "N");
    }
    // Every entry counts: "common" is listed too, so 12 entries per folder.
    SteamScanLimits limits;
    limits.listing_entries = 11;
    // With common present each folder has 12 entries, and listing order decides whether common
    // falls within the first 11, so each folder yields 10 or 11 manifests and the total lies
    // between 20 and 22.
    const std::size_t seen = install_count(scan_steam_manifests({a, b}, limits));
    EXPECT_GE(seen, 20u);
    EXPECT_LE(seen, 22u);
    fs::remove_all(a / "steamapps" / "common");
    fs::remove_all(b / "steamapps" / "common");
    // Without common, 11 entries fit a budget of 11 exactly and all 22 apps are seen; a budget of
    // 10 cuts each folder to 10.
    EXPECT_EQ(install_count(scan_steam_manifests({a, b}, limits)), 22u);
    limits.listing_entries = 10;
    EXPECT_EQ(install_count(scan_steam_manifests({a, b}, limits)), 20u);

    const std::string text = app_manifest("5", "exact", "N");
    limits = {};
    // A manifest exactly at the byte bound is read; the second, whose installdir is seven
    // characters longer, is over it and skipped.
    limits.manifest_bytes = text.size();
    TempTree::write(a / "steamapps" / "appmanifest_5.acf", text);
    TempTree::write(b / "steamapps" / "appmanifest_6.acf", app_manifest("6", "exactly-over", "N"));
    const SteamIndex bounded = scan_steam_manifests({a, b}, limits);
    EXPECT_TRUE(has_app(bounded, 5));
    EXPECT_FALSE(has_app(bounded, 6));
}

TEST(SteamScan, SpecialFilesDoNotStallTheScan) {
    TempTree t;
    const auto lib = t.root() / "Lib";
    add_app(lib, 70, "Real", "Real");
    // Opening a FIFO for reading blocks until a writer appears, so the scan must skip it and the
    // symlink to it and still index app 70.
    ASSERT_EQ(::mkfifo((lib / "steamapps" / "appmanifest_71.acf").c_str(), 0600), 0);
    fs::create_symlink(lib / "steamapps" / "appmanifest_71.acf", lib / "steamapps" / "appmanifest_72.acf");
    const SteamIndex index = scan_steam_manifests({lib});
    EXPECT_EQ(install_count(index), 1u);
    EXPECT_TRUE(has_app(index, 70));
}

TEST(SteamBuild, OversizedLibraryListScansRootOnly) {
    TempTree t;
    const auto root = t.root() / "Steam";
    const auto lib = t.root() / "Lib";
    add_app(root, 1, "RootGame", "R");
    add_app(lib, 2, "LibGame", "L");
    std::string vdf = library_folders_vdf({root.string(), lib.string()});
    TempTree::write(root / "steamapps" / "libraryfolders.vdf", vdf);
    EXPECT_EQ(install_count(build_steam_index_for_root(root)), 2u);
    // Padding with a trailing // comment keeps the content valid but makes the file 1048577 bytes,
    // past the read bound, so only the root's own apps are found.
    vdf += "//" + std::string(1'048'577 - vdf.size() - 2, 'p');
    ASSERT_EQ(vdf.size(), 1'048'577u);
    TempTree::write(root / "steamapps" / "libraryfolders.vdf", vdf);
    const SteamIndex only_root = build_steam_index_for_root(root);
    EXPECT_TRUE(has_app(only_root, 1));
    EXPECT_FALSE(has_app(only_root, 2));
}

TEST(SteamBuild, FindsRootUnderHome) {
    TempTree t;
    // HOME points into an empty tree, so no Steam root exists and the index is empty.
    EXPECT_TRUE(build_steam_index().by_install_dir.empty());
    const auto root = t.home() / ".local" / "share" / "Steam";
    add_app(root, 3, "HomeGame", "H");
    const SteamIndex index = build_steam_index();
    // The root found under HOME is stored with its normalized key, and the folder key is
    // lower-cased.
    EXPECT_EQ(index.by_install_dir.at("homegame"), (std::vector<SteamInstall>{{root_key(root), 3}}));
}

TEST(SteamTools, CompatibilityToolsAreMarked) {
    TempTree t;
    const auto lib = t.root() / "Lib";
    add_app(lib, 2348590, "Proton 8.0", "Proton 8.0");
    add_app(lib, 1628350, "SteamLinuxRuntime_sniper", "Steam Linux Runtime 3.0 (sniper)");
    add_app(lib, 9999991, "Proton 42.0", "Proton 42.0");             // unknown id, caught by its name
    add_app(lib, 9999992, "SteamLinuxRuntime_future", "Runtime X");  // caught by its folder
    add_app(lib, 228980, "Steamworks Shared", "Steamworks Common Redistributables");
    add_app(lib, 620, "Portal 2", "Portal 2");
    add_app(lib, 621, "Protonic", "Protonic Adventures");
    const SteamIndex index = scan_steam_manifests({lib});
    // Tools are recognised by known id, by a Proton name or by a SteamLinuxRuntime folder; Portal
    // 2 and Protonic Adventures are not tools, so a name merely starting with the letters Proton
    // is not enough.
    EXPECT_EQ(index.tool_apps,
              (std::unordered_set<std::uint32_t>{2348590, 1628350, 9999991, 9999992, 228980}));
    // Tools stay in the index, so their folders never count as unknown.
    EXPECT_TRUE(index.by_install_dir.contains("proton 8.0"));
}

// Paths arrive normalized, lower case with backslashes; a split yields the library root with its
// trailing backslash and the folder right after steamapps\common, and only when something follows
// that folder.
TEST(SplitSteamInstallPath, Table) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        const char* path;
        Split out;
    } cases[] = {
        {"d:\\lib\\steamapps\\common\\game\\bin\\game.exe",
         std::pair{std::string("d:\\lib\\"), std::string("game")}},
        {"d:\\lib\\steamapps\\common\\", std::nullopt},
        {"d:\\lib\\steamapps\\common\\tool.exe", std::nullopt},
        {"d:\\lib\\steamapps\\common\\\\x.exe", std::nullopt},
        {"d:\\a\\steamapps\\common\\g\\steamapps\\common\\h\\x.exe",
         std::pair{std::string("d:\\a\\"), std::string("g")}},
        {"\\home\\u\\steam\\steamapps\\common\\game\\game.x86_64",
         std::pair{std::string("\\home\\u\\steam\\"), std::string("game")}},
        {"c:\\games\\x.exe", std::nullopt},
    };
    // With two steamapps\common parts in one path, the first one decides.
    for (const auto& c : cases) EXPECT_EQ(split_steam_install_path(c.path), c.out) << c.path;
}

TEST(UnknownSteamInstallKey, KnownAndUnknownFolders) {
    SteamIndex index;
    index.by_install_dir["known"].push_back({"d:\\games\\steamlibrary\\", 5});
    // An unknown folder gives the library root plus the folder name, without steamapps\common.
    EXPECT_EQ(unknown_steam_install_key(index, "d:\\games\\steamlibrary\\steamapps\\common\\newgame\\g.exe"),
              "d:\\games\\steamlibrary\\newgame");
    // The lookup is by folder name alone: "known" is registered under d:\games\steamlibrary yet
    // still counts as known under e:\other.
    EXPECT_EQ(unknown_steam_install_key(index, "e:\\other\\steamapps\\common\\known\\g.exe"), std::nullopt);
    EXPECT_EQ(unknown_steam_install_key(index, "c:\\games\\g.exe"), std::nullopt);
}

TEST(RefreshSteamIndex, AgeAndEarlyRebuilds) {
    using namespace std::chrono;
    const auto t0 = steady_clock::time_point(hours(1));
    int builds = 0;
    auto now = t0;
    auto builder = [&] {
        ++builds;
        SteamIndex index;
        index.by_install_dir["known"].push_back({"d:\\lib\\", 1});
        index.unknown_dirs.insert("stale");  // a fresh build must arrive without these
        index.built_at = now;
        return index;
    };
    std::optional<SteamIndex> index;
    const std::string unknown = "d:\\lib\\steamapps\\common\\newgame\\g.exe";
    const std::string known = "d:\\lib\\steamapps\\common\\known\\g.exe";

    // With no index the first call builds and returns true; the builder's stale entry is gone
    // afterwards, so a build replaces unknown_dirs with only what refresh records.
    EXPECT_TRUE(refresh_steam_index(index, {known}, now, builder));
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(index->unknown_dirs.empty());

    now = t0 + seconds(10);
    // Ten seconds later every path is known, so there is no rebuild.
    EXPECT_FALSE(refresh_steam_index(index, {known}, now, builder));
    // An unknown folder forces an early rebuild of a fresh index; the path given twice is recorded
    // once.
    EXPECT_TRUE(refresh_steam_index(index, {known, unknown, unknown}, now, builder));
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(index->unknown_dirs, (std::unordered_set<std::string>{"d:\\lib\\newgame"}));
    // The recorded folder causes no further early rebuild.
    now = t0 + seconds(20);
    EXPECT_FALSE(refresh_steam_index(index, {unknown}, now, builder));
    EXPECT_EQ(builds, 2);

    // 299 whole seconds after the last build: not stale; 300: rebuilt, and the set is forgotten.
    now = t0 + seconds(10) + seconds(299) + milliseconds(999);
    // built_at is t0 + 10 s from the second build, so age counts from there: 299.999 s is still
    // fresh, 300 s is stale.
    EXPECT_FALSE(refresh_steam_index(index, {unknown}, now, builder));
    now = t0 + seconds(10) + seconds(300);
    EXPECT_TRUE(refresh_steam_index(index, {unknown}, now, builder));
    EXPECT_EQ(builds, 3);
    EXPECT_TRUE(index->unknown_dirs.empty());
}

}  // namespace
}  // namespace zarvel::game_detection
