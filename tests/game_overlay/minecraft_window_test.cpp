/*
 * Tests find_minecraft_window against FakeFacts, an in-memory WindowFacts whose windows are keyed
 * by id. The run helper passes the ids in ascending map order and reads the result from
 * found_window. FakeFacts records every pid whose image path was asked for, so a test can tell
 * whether the search had to look at the process.
 */
#include "desktop/src/game_overlay/minecraft_window.hpp"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace go = zarvel::game_overlay;

namespace {

// The defaults describe a visible, non-minimised GLFW30 window with no pid and an empty title, so
// each case sets only what differs.
struct FakeWindow {
    bool visible = true;
    bool minimised = false;
    std::optional<std::uint32_t> pid;
    std::string cls = "GLFW30";
    std::string instance = "";
    std::string title;
};

class FakeFacts final : public go::WindowFacts {
public:
    std::map<go::WindowId, FakeWindow> windows;
    std::map<std::uint32_t, std::string> images;
    std::vector<std::uint32_t> opened;

    bool visible(go::WindowId w) override { return windows.at(w).visible; }
    bool minimised(go::WindowId w) override { return windows.at(w).minimised; }
    std::optional<std::uint32_t> pid(go::WindowId w) override { return windows.at(w).pid; }
    std::optional<std::string> class_name(go::WindowId w) override { return windows.at(w).cls; }
    std::optional<std::string> instance_name(go::WindowId w) override { return windows.at(w).instance; }
    std::optional<std::string> title(go::WindowId w) override { return windows.at(w).title; }
    // The pid is logged before the lookup, so a request for a pid with no image is recorded too.
    std::optional<std::string> image_path(std::uint32_t pid) override {
        opened.push_back(pid);
        auto it = images.find(pid);
        if (it == images.end()) return std::nullopt;
        return it->second;
    }
};

std::optional<go::WindowId> run(FakeFacts& facts, bool skip_minimised = false) {
    std::vector<go::WindowId> order;
    for (const auto& [id, w] : facts.windows) order.push_back(id);
    // The 1 is the pid treated as the searcher's own: the own-process case uses it and must not
    // match.
    go::MinecraftWindowSearch search{std::nullopt, 1, skip_minimised};
    go::find_minecraft_window(order, facts, search);
    return search.found_window;
}

}  // namespace

TEST(MinecraftWindow, OneWindowCases) {
    struct Case {
        const char* what;
        FakeWindow window;
        std::optional<std::string> image;
        bool match;
        bool process_opened;
    };
    // A title starting with Minecraft matches without opening the process; otherwise a GLFW30
    // window needs a java or javaw image, which is why the lower-case cases all read the image.
    const Case cases[] = {
        {"title", {true, false, 7, "GLFW30", "", "Minecraft 1.20.1"}, std::nullopt, true, false},
        {"lower-case title of a java process",
         {true, false, 7, "GLFW30", "", "minecraft"},
         "/usr/lib/jvm/bin/java",
         true,
         true},
        {"lower-case title, javaw.exe",
         {true, false, 7, "GLFW30", "", "game"},
         "C:\\Java\\BIN\\JAVAW.EXE",
         true,
         true},
        {"lower-case title, other program",
         {true, false, 7, "GLFW30", "", "minecraft"},
         "/usr/bin/game",
         false,
         true},
        {"process cannot be read", {true, false, 7, "GLFW30", "", "x"}, std::nullopt, false, true},
        {"not a GLFW window",
         {true, false, 7, "firefox", "Navigator", "Minecraft Wiki"},
         "/usr/bin/java",
         false,
         false},
        {"class in other case", {true, false, 7, "glfw30", "", "Minecraft"}, std::nullopt, false, false},
        {"GLFW's X11 class",
         {true, false, 7, "Minecraft* 1.20.1", "Minecraft* 1.20.1", "Minecraft* 1.20.1"},
         std::nullopt,
         true,
         false},
        {"own process", {true, false, 1, "GLFW30", "", "Minecraft"}, std::nullopt, false, false},
        {"hidden", {false, false, 7, "GLFW30", "", "Minecraft"}, std::nullopt, false, false},
        {"minimised counts", {true, true, 7, "GLFW30", "", "Minecraft"}, std::nullopt, true, false},
        {"no pid, title", {true, false, std::nullopt, "GLFW30", "", "Minecraft"}, std::nullopt, true, false},
    };
    // The class must be GLFW30 exactly: glfw30 fails even with a Minecraft title.
    for (const Case& c : cases) {
        FakeFacts facts;
        facts.windows[5] = c.window;
        if (c.image) facts.images[7] = *c.image;
        // Only window 5 exists and only pid 7 has an image, so every image case refers to the same
        // process.
        EXPECT_EQ(run(facts).has_value(), c.match) << c.what;
        EXPECT_EQ(!facts.opened.empty(), c.process_opened) << c.what;
    }
}

TEST(MinecraftWindow, FirstMatchInOrderAndSkipMinimised) {
    FakeFacts facts;
    facts.windows[3] = {true, true, 7, "GLFW30", "", "Minecraft"};
    facts.windows[4] = {true, false, 8, "GLFW30", "", "Minecraft 1.21"};
    facts.windows[9] = {true, false, 9, "GLFW30", "", "Minecraft"};
    // Window 3 is minimised yet wins by order; with skip_minimised the search moves to 4 and stops
    // there, never reaching 9.
    EXPECT_EQ(run(facts), 3u);
    EXPECT_EQ(run(facts, /*skip_minimised=*/true), 4u);
    facts.windows.clear();
    EXPECT_EQ(run(facts), std::nullopt);
}

TEST(MinecraftWindow, JavaImages) {
    // Only java or javaw, with or without .exe, in any letter case, counts, and only after a path
    // separator: bare java.exe, javac, java.sh and myjava.exe are refused.
    for (const char* yes : {"/usr/bin/java", "/opt/jdk/bin/javaw", "c:\\x\\java.exe", "C:\\X\\JAVAW.EXE"})
        EXPECT_TRUE(go::is_java_image(yes)) << yes;
    for (const char* no : {"/usr/bin/javac", "java.exe", "/usr/bin/java.sh", "c:\\x\\myjava.exe", ""})
        EXPECT_FALSE(go::is_java_image(no)) << no;
}
