/*
 * Checks the pure target rules. normalize_targets turns a user's list into lower-case exe file
 * names plus a Minecraft-window flag. overlay_target_for maps a foreground-window kind, the
 * attachment state and whether the call came from the timer to Keep, Detach or Attach.
 * exe_file_name reduces a path to its bare file name. No tracker or platform port is involved, so
 * each case is a plain value comparison.
 */
#include "desktop/src/game_overlay/targets.hpp"

#include <gtest/gtest.h>

namespace go = zarvel::game_overlay;

TEST(OverlayTargets, Normalisation) {
    const auto t = go::normalize_targets({"  C:\\Games\\Foo.EXE ", "D:/games/Bar.exe", "Window:Minecraft",
                                          "window:steam", "C:\\Games\\", "c:foo.exe", "C:\\Games\\ foo.exe",
                                          "GAME.EXE", " game.exe ", "C:\\x\\Game.exe", "minecraft",
                                          "window:", std::string("nul\0.exe", 8), "ÄPFEL.EXE", "   "});
    // The result is a set, so GAME.EXE, game.exe and C:\x\Game.exe collapse into one entry. A
    // blank entry, window: with no name, window:steam, a path ending in a separator and the string
    // with an embedded NUL add nothing, while the bare word minecraft stays an ordinary file name.
    EXPECT_EQ(t.file_names,
              (std::unordered_set<std::string>{"foo.exe", "bar.exe", "game.exe", "minecraft", "äpfel.exe"}));
    EXPECT_TRUE(t.minecraft);
    EXPECT_EQ(go::normalize_targets({}), go::OverlayTargets{});
}

TEST(OverlayTargets, OnlyTheFirst256AndAtMost128Characters) {
    // The 299 blank entries fill the first 256 slots, so game.exe and window:minecraft at
    // positions 300 and 301 are never read and the result stays empty.
    std::vector<std::string> list(299, "   ");
    list.push_back("game.exe");
    list.push_back("window:minecraft");
    EXPECT_EQ(go::normalize_targets(list), go::OverlayTargets{});
    // 124 letters plus .exe is exactly 128 characters. The padded copy is accepted because the
    // length is judged after trimming, and the 129-character variant is rejected.
    const std::string at_limit = std::string(124, 'a') + ".exe";
    const auto t = go::normalize_targets({"  " + at_limit + "  ", "b" + at_limit});
    EXPECT_EQ(t.file_names, (std::unordered_set<std::string>{at_limit}));
}

TEST(OverlayTargets, Decisions) {
    go::OverlayTargets t;
    t.file_names = {"game.exe", "javaw.exe"};
    t.minecraft = true;
    go::OverlayTargets no_minecraft;
    no_minecraft.file_names = {"game.exe"};
    struct Case {
        const char* what;
        const go::OverlayTargets& targets;
        go::ForegroundWindowKind fg;
        bool attached;
        bool timer;
        go::TargetDecision decision;
    };
    // With the minecraft flag set, javaw.exe is both a listed name and a Minecraft window, and it
    // attaches under its file name. The NoWindow rows show the timer flag turning Keep into
    // Detach.
    const Case cases[] = {
        {"no window, event", t, go::NoWindow{}, true, false, go::Keep{}},
        {"no window, timer", t, go::NoWindow{}, true, true, go::Detach{}},
        {"overlay, attached", t, go::OverlayWindow{}, true, false, go::Keep{}},
        {"overlay, detached", t, go::OverlayWindow{}, false, true, go::Detach{}},
        {"own process", t, go::OwnProcess{}, true, false, go::Detach{}},
        {"target", t, go::OtherProcess{"game.exe", false}, false, false, go::Attach{"game.exe"}},
        {"java by name first", t, go::OtherProcess{"javaw.exe", true}, false, false, go::Attach{"javaw.exe"}},
        {"minecraft window", t, go::OtherProcess{"java", true}, false, false, go::Attach{"window:minecraft"}},
        {"minecraft window, flag off", no_minecraft, go::OtherProcess{"java", true}, false, false,
         go::Detach{}},
        {"no name", t, go::OtherProcess{std::nullopt, false}, true, false, go::Detach{}},
        {"other", t, go::OtherProcess{"editor", false}, true, true, go::Detach{}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(go::overlay_target_for(c.targets, c.fg, c.attached, c.timer), c.decision) << c.what;
    EXPECT_EQ(go::exe_file_name("  C:\\Games\\Foo.EXE "), "foo.exe");
    EXPECT_EQ(go::exe_file_name("/usr/bin/"), "");
}
