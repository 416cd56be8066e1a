/*
 * Tests parse_hotkey through a helper that flattens its three outcomes into one string per case:
 * an error sentence, "off" for no binding, or modifiers and key. The tables cover accepted
 * spellings and aliases, each error sentence word for word, and the length rule.
 */
#include "desktop/src/game_overlay/hotkeys.hpp"

#include <gtest/gtest.h>

namespace go = zarvel::game_overlay;

namespace {

// "m,k" for a binding, "off" for none, else the sentence.
std::string parse(std::string_view text) {
    // A failed parse returns its sentence; a success holding no binding means the text was blank.
    const auto r = go::parse_hotkey(text);
    if (!r) return r.error();
    if (!*r) return "off";
    return std::to_string((*r)->modifiers) + "," + std::to_string((*r)->key);
}

}  // namespace

TEST(Hotkeys, Grammar) {
    struct Case {
        std::string text;
        std::string result;
    };
    // From the table, the modifier bits are Alt 1, Ctrl 2, Shift 4 and Win 8, so Win+Shift gives
    // 12; letters map to their upper-case character code, so f and F both give 70.
    const Case cases[] = {
        {"Shift+F1", "4,112"},
        {"ctrl + alt + P", "3,80"},
        {"F13", "0,124"},
        {"Home", "0,36"},
        {"Alt+`", "1,192"},
        {"A+Ctrl", "2,65"},
        {"  \t ", "off"},
        {"", "off"},
        {"f1", "0,112"},
        {"F24", "0,135"},
        {"Delete", "0,46"},
        {"del", "0,46"},
        {"Ins", "0,45"},
        {"PgDn", "0,34"},
        {"Win+Shift+Grave", "12,192"},
        {"Ctrl+;", "2,186"},
        {"Ctrl+:", "2,186"},
        {"Ctrl+\"", "2,222"},
        {"Super+PageUp", "8,33"},
        {"Ctrl+f", "2,70"},
        {"Alt", "\"Alt\" needs a key, not just Ctrl, Alt, Shift or Win"},
        {"Tab",
         "\"Tab\" needs Ctrl, Alt, Shift or Win: on its own it would stop that key working in the game"},
        {"f", "\"f\" needs Ctrl, Alt, Shift or Win: on its own it would stop that key working in the game"},
        {"`", "\"`\" needs Ctrl, Alt, Shift or Win: on its own it would stop that key working in the game"},
        {"Space",
         "\"Space\" needs Ctrl, Alt, Shift or Win: on its own it would stop that key working in the game"},
        {"Ctrl+Q+W", "\"Ctrl+Q+W\" has more than one key"},
        {"Ctrl+A+Blah", "\"Blah\" isn't a key that can be used for a shortcut"},
        {"Ctrl+Esc", "\"Esc\" isn't a key that can be used for a shortcut"},
        {"Ctrl+*", "\"*\" isn't a key that can be used for a shortcut"},
        {"Ctrl+é", "\"é\" isn't a key that can be used for a shortcut"},
        {"Ctrl+Page Up", "\"Page Up\" isn't a key that can be used for a shortcut"},
        {"Ctrl+F0", "\"F0\" isn't a key that can be used for a shortcut"},
        {"Ctrl+F01", "\"F01\" isn't a key that can be used for a shortcut"},
        {"Ctrl+F25", "\"F25\" isn't a key that can be used for a shortcut"},
        {"Ctrl+Fx", "\"Fx\" isn't a key that can be used for a shortcut"},
        {"Ctrl+", "\"Ctrl+\" has an empty part"},
        {"+A", "\"+A\" has an empty part"},
        {"Ctrl++", "\"Ctrl++\" has an empty part"},
        {"Ctrl+ +A", "\"Ctrl+ +A\" has an empty part"},
        {"CTRL+ctrl+A", "\"CTRL+ctrl+A\" has ctrl twice"},
        {"Win+Meta+A", "\"Win+Meta+A\" has Meta twice"},
        {"Ctrl+Control+X", "\"Ctrl+Control+X\" has Control twice"},
        {"  Shift + F1  ", "4,112"},
    };
    // Parts may come in any order and letter case, a key alone is refused, and a repeated modifier
    // is named by its second spelling, as ctrl in CTRL+ctrl.
    for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.result) << c.text;
}

TEST(Hotkeys, LengthLimitCountsCharactersAfterTrimming) {
    const std::string at_limit = "Ctrl+" + std::string(59, ' ') + "A";  // 65 characters
    EXPECT_EQ(parse(at_limit), "That shortcut is too long");
    std::string sixty_four = "Ctrl+" + std::string(58, ' ') + "A";
    EXPECT_EQ(parse(sixty_four), "2,65");
    // Only leading and trailing spaces are cut before the count; inner spaces stay, so the limit
    // is 64.
    EXPECT_EQ(parse("   " + sixty_four + "   "), "2,65");
    // 65 characters that would be invalid anyway still get the length sentence first.
    EXPECT_EQ(parse(std::string(65, 'x')), "That shortcut is too long");
    // Characters, not bytes: 64 two-byte letters pass the length test.
    std::string wide;
    for (int k = 0; k < 64; ++k) wide += "é";
    // 128 bytes but 64 characters, so the length test passes and the unknown-key sentence follows.
    EXPECT_EQ(parse(wide), "\"" + wide + "\" isn't a key that can be used for a shortcut");
}
