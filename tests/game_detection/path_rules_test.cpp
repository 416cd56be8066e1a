#include "desktop/src/game_detection/path_rules.hpp"

#include <gtest/gtest.h>

#include "common/unicode_case.hpp"
#include "desktop/src/game_detection/names.hpp"

namespace zarvel::game_detection {
namespace {

TEST(NormalizePath, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:/Games//Foo/Bar.EXE", "c:\\games\\foo\\bar.exe"},
        {"  C:\\Games\\Foo.exe \t", "c:\\games\\foo.exe"},
        {"\\\\?\\C:\\Program Files\\X.exe", "c:\\program files\\x.exe"},
        {"//?/D:/Lib/Game.exe", "d:\\lib\\game.exe"},
        {"\\\\Server\\Share\\\\Game.exe", "\\\\server\\share\\game.exe"},
        {"//server/share/a", "\\\\server\\share\\a"},
        {"\\\\\\\\x", "\\\\x"},  // a third and fourth leading separator collapse
        {"/home/u/.local/share/Steam/steamapps/common/Game/game.x86_64",
         "\\home\\u\\.local\\share\\steam\\steamapps\\common\\game\\game.x86_64"},
        {"C:\\Spiele\\ÄÖÜ\\İ.EXE", "c:\\spiele\\äöü\\i̇.exe"},  // full lower-casing: İ gives two code points
        {"", ""},
        {"\\\\?\\", ""},
    };
    // Example: "//?/D:/Lib/Game.exe" loses its long-path prefix whichever slash it is written
    // with, leaving "d:\lib\game.exe". The prefix alone normalises to an empty string.
    for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

TEST(NormalizePath, InvalidUtf8IsReplaced) {
    // The invalid byte is replaced by U+FFFD while the rest is still lower-cased.
    EXPECT_EQ(normalize_path("C:\\A\xff.exe"), "c:\\a\xEF\xBF\xBD.exe");
}

TEST(WindowsFolder, FromSystemRoot) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\WINDOWS", "c:\\windows\\"},
        {"C:\\Windows\\", "c:\\windows\\"},
        {"D:\\Win", "d:\\win\\"},
        {"Windows", "c:\\windows\\"},
        {"\\\\server\\win", "c:\\windows\\"},
        {"C:", "c:\\windows\\"},  // "c:\" is too short
        {"\xff:\\bad", "c:\\windows\\"},
    };
    // Only a drive letter followed by ":\" and more text is kept, with a trailing backslash added.
    // A relative name, a UNC path, a bare "C:", a non-ASCII drive or null input all give
    // c:\windows\.
    for (const auto& c : cases) EXPECT_EQ(windows_folder_from(c.in), c.out) << c.in;
    EXPECT_EQ(windows_folder_from(nullptr), "c:\\windows\\");
    // Both calls return the same object, so the folder is computed once and then reused.
    EXPECT_EQ(&windows_folder(), &windows_folder());
}

// The lower-casing is context-aware: a final Σ becomes ς, and the digraph Ǆ maps to ǆ.
TEST(UnicodeLower, FullMapping) {
    EXPECT_EQ(unicode_lower("ABC def"), "abc def");
    EXPECT_EQ(unicode_lower("ΣΊΣΥΦΟΣ"), "σίσυφος");  // word-final sigma
    EXPECT_EQ(unicode_lower("STRASSE Ǆ"), "strasse ǆ");
}

TEST(NameRules, NormalizeExeName) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"C:\\Games\\Foo.EXE", "foo.exe"},
        {"foo.exe", "foo.exe"},
        {"FOO.exe", "foo.exe"},
        {"Binaries/Win64/Game.EXE", "game.exe"},
        {"Launcher", "launcher"},
        {"  a\\ b.exe  ", "b.exe"},
        {"", std::nullopt},
        {"Binaries\\", std::nullopt},
        {"bad\tname.exe", std::nullopt},
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(129, 'a'), std::nullopt},
        {std::string(1000, '\\') + "ok.exe", "ok.exe"},
        {std::string(1020, '\\') + "x.exe", std::nullopt},  // 1,025 bytes in
        {std::string(1019, '\\') + "x.exe", "x.exe"},
    };
    // The base name after the last slash or backslash is trimmed and lower-cased, with a 128-byte
    // limit on it. Control characters, an empty result, or an input longer than 1,024 bytes are
    // refused: 1,020 backslashes + "x.exe" is 1,025 bytes, while 1,019 + 5 is exactly 1,024.
    for (const auto& c : cases) EXPECT_EQ(normalize_exe_name(c.in), c.out) << c.in;
}

TEST(NameRules, CleanNameAndDecimal) {
    // Trimming also removes a no-break space and an ideographic space. The 256 cap counts
    // characters, so 300 two-byte "é" shrink to 256 characters, which is 512 bytes.
    EXPECT_EQ(clean_name("  Half  "), "Half");
    EXPECT_EQ(clean_name(std::string(300, 'n')), std::string(256, 'n'));
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "é";
    EXPECT_EQ(clean_name("\u00a0" + accents + "\u3000"), accents.substr(0, 256 * 2));
    // A leading "+" is allowed and the full 32-bit range parses. 2^32, a bare sign, a minus sign
    // and trailing letters are refused.
    EXPECT_EQ(parse_decimal_u32("+440"), 440u);
    EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_decimal_u32("4294967296"), std::nullopt);
    EXPECT_EQ(parse_decimal_u32("+"), std::nullopt);
    EXPECT_EQ(parse_decimal_u32("-1"), std::nullopt);
    EXPECT_EQ(parse_decimal_u32("12a"), std::nullopt);
}

}  // namespace
}  // namespace zarvel::game_detection
