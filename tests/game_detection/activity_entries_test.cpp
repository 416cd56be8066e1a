/*
 * Drives build_activity_entries, which groups running processes into activity entries by Steam
 * library folder, Epic install location, catalogue id, the Steam client's running app and a
 * Minecraft window flag. It then orders the entries and records when each run was first seen. The
 * fixture owns the Steam index, Epic records, detectables map and first_seen map. first_seen
 * persists across build calls within one test, so calls in sequence model successive scans.
 */
#include "desktop/src/game_detection/activity_entries.hpp"

#include <gtest/gtest.h>

namespace zarvel::game_detection {
namespace {

// Arguments follow the aggregate's field order: name, path, start time, then pid. A missing path
// leaves only the name-based rules to apply.
RunningProcess proc(std::uint32_t pid, std::string name, std::optional<std::string> path = std::nullopt,
                    std::uint64_t started = 1000) {
    return RunningProcess{std::move(name), std::move(path), started, pid};
}

class ActivityEntriesTest : public ::testing::Test {
protected:
    SteamIndex steam;
    std::vector<EpicRecord> epic;
    DetectablesMap detectables;
    FirstSeenMap first_seen;

    // Names this program's own executable "zarvel-desktop", uses "c:\windows\" as the system
    // folder and gives 1 as the own pid; the two trailing flags start false.
    ScanContext context(std::optional<std::uint32_t> foreground = std::nullopt,
                        std::optional<std::uint32_t> running_app = std::nullopt) {
        return ScanContext{running_app,      foreground,      steam, epic,  detectables,
                           "zarvel-desktop", "c:\\windows\\", 1,     false, false};
    }
    std::vector<ActivityEntry> build(const std::vector<RunningProcess>& ps, const ScanContext& ctx,
                                     std::uint64_t now = 5000) {
        return build_activity_entries(ps, ctx, first_seen, now);
    }
    // "game" lives in one library and "shared" in two with different app ids. wallpaper_engine and
    // the Proton tool get app ids that the tests expect to yield no entry. The nested Epic
    // location sits inside the outer one, and only the outer record names a launch executable.
    void SetUp() override {
        steam.by_install_dir["game"] = {{"d:\\lib\\", 100}};
        steam.by_install_dir["shared"] = {{"d:\\a\\", 200}, {"d:\\b\\", 201}};
        steam.by_install_dir["wallpaper_engine"] = {{"d:\\lib\\", 431960}};
        steam.by_install_dir["proton 8.0"] = {{"d:\\lib\\", 2348590}};
        steam.tool_apps.insert(2348590);
        steam.names[100] = "The Game";
        steam.names[300] = "Client Game";
        epic.push_back({"Nested", "c:\\epic\\outer\\inner\\", std::string("Inner"), std::nullopt});
        epic.push_back({"Outer", "c:\\epic\\outer\\", std::nullopt, std::string("outer.exe")});
    }
};

// An empty process list yields nothing until the Minecraft window flag is set. The window entry
// then starts at the now passed in (777) and is foreground because the context says so.
TEST_F(ActivityEntriesTest, EmptyListAndMinecraftWindow) {
    EXPECT_TRUE(build({}, context()).empty());
    auto ctx = context();
    ctx.minecraft_window = true;
    ctx.foreground_is_minecraft = true;
    const auto entries = build({}, ctx, 777);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (ActivityEntry{"window", "minecraft", {}, {}, {}, "", true, 777}));

    // The detectables map the Java process to "minecraft": only that entry.
    detectables["javaw.exe"] = "minecraft";
    // A catalogue entry for minecraft displaces the window entry, so the same game is not listed
    // twice.
    const auto with_java = build({proc(5, "javaw.exe")}, ctx);
    ASSERT_EQ(with_java.size(), 1u);
    EXPECT_EQ(with_java[0].source, "exe");
    EXPECT_EQ(with_java[0].catalog_id, "minecraft");
}

TEST(ActivityExclusion, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> path;
        const char* own;
        bool excluded;
    } cases[] = {
        {"steam.exe", {}, "", true},
        {"steamwebhelper.exe", {}, "", true},
        {"unitycrashhandler64.exe", {}, "", true},
        {"steam", {}, "", true},
        {"easyanticheat_eos.exe", {}, "", true},
        {"beservice_x64.exe", {}, "", true},
        {"xbeservice.exe", {}, "", false},
        {"steam.exe2", {}, "", false},
        {"zarvel-desktop", {}, "zarvel-desktop", true},
        {"zarvel-desktop", {}, "", false},
        {"notepad.exe", "c:\\windows\\system32\\notepad.exe", "", true},
        {"notepad.exe", {}, "", false},
        {"game.exe", "c:\\windowsgames\\game.exe", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_excluded_process(c.name, c.path, c.own, "c:\\windows\\"), c.excluded) << c.name;
    // An empty system folder excludes no path.
    EXPECT_FALSE(is_excluded_process("notepad.exe", "c:\\windows\\notepad.exe", "", ""));
}

TEST_F(ActivityEntriesTest, SteamClientEntryNeedsTheClient) {
    const auto ctx = context(std::nullopt, 300);
    // A running app id alone gives no entry: a Steam client process must also be in the list.
    EXPECT_TRUE(build({proc(9, "other.exe")}, ctx).empty());
    // The client counts even when it is this program's own pid; it never becomes an entry itself.
    const auto entries = build({proc(1, "steam.exe")}, ctx, 6000);
    ASSERT_EQ(entries.size(), 1u);
    // The client entry carries the app id and its name from the index but no executable; its start
    // is the now passed in.
    EXPECT_EQ(entries[0], (ActivityEntry{"steam", {}, 300u, {}, "Client Game", "", false, 6000}));
    // The native Linux client counts too.
    EXPECT_EQ(build({proc(2, "steam")}, ctx, 7000).size(), 1u);
    // Ignored and tool apps give no client entry.
    EXPECT_TRUE(build({proc(2, "steam.exe")}, context(std::nullopt, 431960)).empty());
    // 431960 is the wallpaper_engine app and 2348590 is listed as a tool app; neither is reported
    // as the client's activity.
    EXPECT_TRUE(build({proc(2, "steam.exe")}, context(std::nullopt, 2348590)).empty());
}

TEST_F(ActivityEntriesTest, SteamGroupRepresentative) {
    const std::string dir = "d:\\lib\\steamapps\\common\\game\\";
    detectables["helper.exe"] = "cat-game";
    // All three processes resolve to app 100 through the "game" folder; helper.exe is the only
    // name in the detectables.
    const std::vector<RunningProcess> ps = {proc(10, "helper.exe", dir + "helper.exe", 500),
                                            proc(11, "game.exe", dir + "bin\\game.exe", 400),
                                            proc(9, "other.exe", dir + "other.exe", 400)};
    // Earliest start, then the smaller pid.
    auto entries = build(ps, context());
    ASSERT_EQ(entries.size(), 1u);
    // other.exe and game.exe both start at 400, so the smaller pid, 9, picks other.exe, and the
    // group's start is its earliest, 400.
    EXPECT_EQ(entries[0],
              (ActivityEntry{"steam", "cat-game", 100u, {}, "The Game", "other.exe", false, 400}));
    // The foreground process wins; the catalogue id comes from the first known name in that order.
    entries = build(ps, context(10, 100));
    ASSERT_EQ(entries.size(), 1u);
    // With pid 10 in the foreground, helper.exe represents the group and the entry is marked
    // foreground; the start stays the group's earliest.
    EXPECT_EQ(entries[0],
              (ActivityEntry{"steam", "cat-game", 100u, {}, "The Game", "helper.exe", true, 400}));
}

TEST_F(ActivityEntriesTest, SteamRuleResolution) {
    // The z library path is in no known library, so the folder's first listed app, 200, is used.
    // wallpaper_engine and the Proton folder give nothing even though their executables are in the
    // detectables. An unknown folder, or an executable directly under common, falls to the
    // catalogue. A path under an Epic install location becomes an Epic entry even with
    // steamapps\common in it.
    struct Case {
        std::string path;
        std::optional<std::uint32_t> app;
        std::string source;  // empty: no entry
    } cases[] = {
        {"d:\\b\\steamapps\\common\\shared\\x.exe", 201u, "steam"},
        {"d:\\z\\steamapps\\common\\shared\\x.exe", 200u, "steam"},
        {"d:\\lib\\steamapps\\common\\wallpaper_engine\\x.exe", {}, ""},
        {"d:\\lib\\steamapps\\common\\proton 8.0\\files\\bin\\wine64-preloader", {}, ""},
        {"d:\\lib\\steamapps\\common\\unknown\\x.exe", {}, "exe"},
        {"d:\\lib\\steamapps\\common\\x.exe", {}, "exe"},
        {"c:\\epic\\outer\\steamapps\\common\\unknown\\x.exe", {}, "epic"},
    };
    detectables["x.exe"] = "cat-x";
    detectables["wine64-preloader"] = "cat-x";
    for (const auto& c : cases) {
        // Clearing first_seen keeps one case's run from carrying into the next.
        first_seen.clear();
        const auto entries = build(
            {proc(20, c.path.ends_with("preloader") ? "wine64-preloader" : "x.exe", c.path)}, context());
        if (c.source.empty()) {
            EXPECT_TRUE(entries.empty()) << c.path;
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << c.path;
        EXPECT_EQ(entries[0].source, c.source) << c.path;
        EXPECT_EQ(entries[0].steam_app_id, c.app) << c.path;
        EXPECT_EQ(entries[0].catalog_id, "cat-x") << c.path;
    }
}

TEST_F(ActivityEntriesTest, SteamGroupSuppressesClientEntry) {
    // The game of the client's running app (100) absorbs the client entry, leaving only the group
    // with its executable.
    const auto entries =
        build({proc(3, "steam.exe"), proc(4, "game.exe", "d:\\lib\\steamapps\\common\\game\\game.exe", 100)},
              context(std::nullopt, 100));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].exe, "game.exe");
    // An Epic or catalogue entry of the same game does not prevent it.
    detectables["cat.exe"] = "cat";
    // A catalogue group does not suppress the client entry, so both appear.
    EXPECT_EQ(build({proc(3, "steam.exe"), proc(5, "cat.exe")}, context(std::nullopt, 100)).size(), 2u);
}

TEST_F(ActivityEntriesTest, EpicRules) {
    // helper.exe and outer.exe fall under the outer location only; inner.exe is under both
    // locations.
    const std::vector<RunningProcess> ps = {
        proc(30, "helper.exe", "c:\\epic\\outer\\helper.exe", 10),
        proc(31, "outer.exe", "c:\\epic\\outer\\bin\\outer.exe", 20),
        proc(32, "inner.exe", "c:\\epic\\outer\\inner\\inner.exe", 30),
    };
    auto entries = build(ps, context());
    ASSERT_EQ(entries.size(), 2u);
    // The launch executable is the representative; the earliest start is the group's.
    EXPECT_EQ(entries[0], (ActivityEntry{"epic", {}, {}, "Outer", {}, "outer.exe", false, 10}));
    // The longer install location claims the nested game.
    EXPECT_EQ(entries[1], (ActivityEntry{"epic", {}, {}, "Nested", "Inner", "inner.exe", false, 30}));
    // Unless another process is in the foreground.
    entries = build(ps, context(30));
    // A foreground process is preferred over the launch executable.
    EXPECT_EQ(entries[0].exe, "helper.exe");
    EXPECT_TRUE(entries[0].foreground);
}

TEST_F(ActivityEntriesTest, CatalogueGroupsShareAnId) {
    detectables["a.exe"] = "one";
    detectables["b.exe"] = "one";
    const auto entries =
        build({proc(41, "b.exe", std::nullopt, 7), proc(40, "a.exe", std::nullopt, 9)}, context());
    // b.exe starts first (7), so it represents the group although its pid is larger.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (ActivityEntry{"exe", "one", {}, {}, {}, "b.exe", false, 7}));
    // The first_seen key joins the source and the catalogue id; its value is the build's now
    // (5000), not the process start.
    EXPECT_EQ(first_seen, (FirstSeenMap{{"exe:one", 5000}}));
}

TEST_F(ActivityEntriesTest, DisplayOrder) {
    detectables["e1.exe"] = "e1";
    detectables["e2.exe"] = "e2";
    // pid 50 is in the foreground and app 300 is running, so the client entry appears alongside
    // the rest.
    auto ctx = context(50, 300);
    ctx.minecraft_window = true;
    const std::vector<RunningProcess> ps = {
        proc(3, "steam.exe"),
        proc(50, "e2.exe", std::nullopt, 9000),  // foreground, started last
        proc(51, "e1.exe", std::nullopt, 5000),
        proc(52, "outer.exe", "c:\\epic\\outer\\outer.exe", 5000),
        proc(53, "game.exe", "d:\\lib\\steamapps\\common\\game\\game.exe", 5000),
    };
    // The foreground entry leads although it started last. The other five all start at 5000 and
    // come out as epic, exe, Steam client, Steam group, then window.
    const auto entries = build(ps, ctx, 5000);
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(e.source + ":" + e.exe);
    // The Steam client entry (exe empty) sorts before the Steam group at the same start.
    EXPECT_EQ(order, (std::vector<std::string>{"exe:e2.exe", "epic:outer.exe", "exe:e1.exe",
                                               "steam:", "steam:game.exe", "window:"}));
}

TEST_F(ActivityEntriesTest, FirstSeenRunsAndPruning) {
    auto ctx = context(std::nullopt, 300);
    const std::vector<RunningProcess> with_client = {proc(3, "steam.exe")};
    // The client entry's start is the first time its key was seen (1000), and it is kept while the
    // client keeps appearing.
    EXPECT_EQ(build(with_client, ctx, 1000)[0].started_at_ms, 1000u);
    EXPECT_EQ(build(with_client, ctx, 2000)[0].started_at_ms, 1000u);
    // A scan without the entry drops its key from first_seen, so the next appearance starts a new
    // run at 4000.
    EXPECT_TRUE(build({}, ctx, 3000).empty());
    EXPECT_TRUE(first_seen.empty());
    EXPECT_EQ(build(with_client, ctx, 4000)[0].started_at_ms, 4000u);

    // A Steam entry and the client entry of one app share the key, so the run goes on.
    first_seen.clear();
    const auto ctx100 = context(std::nullopt, 100);
    // Seeds the shared key through the Steam group entry at 1000.
    build({proc(3, "steam.exe"), proc(4, "game.exe", "d:\\lib\\steamapps\\common\\game\\game.exe", 1)},
          ctx100, 1000);
    const auto client = build({proc(3, "steam.exe")}, ctx100, 2000);
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0].exe, "");
    // The client entry inherits the group's first-seen time because they share a key.
    EXPECT_EQ(client[0].started_at_ms, 1000u);
}

TEST(ActivityJson, KeysInOrder) {
    const ActivityEntry e{"steam", {}, 7u, {}, "Name", "g.exe", true, 12};
    // Keys are camelCase in a fixed order, and empty optionals are written as null.
    EXPECT_EQ(
        to_json(e).dump(),
        R"({"source":"steam","catalogId":null,"steamAppId":7,"epicAppName":null,"nameHint":"Name","exe":"g.exe","foreground":true,"startedAtMs":12})");
}

}  // namespace
}  // namespace zarvel::game_detection
