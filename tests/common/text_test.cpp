/*
 * Checks UTF-8 validation, Unicode-aware trimming and cutting, the shortening of OS thread names,
 * and that Poisonable marks itself poisoned when an exception unwinds through a held lock.
 */
#include <gtest/gtest.h>

#include "common/poison.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

using namespace zarvel;

TEST(Text, Utf8Validity) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"plain", true},       {"caf\xc3\xa9", true},      {"\xf0\x9f\x8e\xae", true}, {"\xef\xbf\xbd", true},
        {"\xc3", false},       {"\xc0\xaf", false},        {"\xed\xa0\x80", false},    {"\xf4\x90\x80\x80", false},
        {"\x80", false},       {"a\xe2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, TrimAndCut) {
    EXPECT_EQ(trim_unicode("\xe3\x80\x80 name\xc2\xa0\t"), "name");
    EXPECT_EQ(trim_unicode(" \xe2\x80\x83 "), "");
    EXPECT_EQ(trim_unicode("a b"), "a b");
    // Cuts count code points, not bytes: a limit of 2 keeps the first letter and the whole
    // multibyte sequence after it, and a limit past the end returns the text unchanged.
    EXPECT_EQ(cut_code_points("h\xc3\xa9llo", 2), "h\xc3\xa9");
    EXPECT_EQ(cut_code_points("\xf0\x9f\x8e\xae\xf0\x9f\x8e\xae", 1), "\xf0\x9f\x8e\xae");
    EXPECT_EQ(cut_code_points("ab", 5), "ab");
    // Three bytes would split the last two-byte sequence, so the cut backs off to two bytes.
    EXPECT_EQ(cut_bytes_on_boundary("ab\xc3\xa9", 3), "ab");
    EXPECT_EQ(count_code_points("h\xc3\xa9"), 2u);
    // Names are cut to 15 characters, which fits the Linux thread name limit of 16 bytes including
    // the terminating NUL.
    EXPECT_EQ(thread_name_for_os("zarvel-game-overlay"), "zarvel-game-ove");
    EXPECT_EQ(thread_name_for_os("zarvel-ptt"), "zarvel-ptt");
}

TEST(Poisonable, AnExceptionWhileHeldPoisons) {
    Poisonable<int> p(1);
    {
        auto g = p.lock();
        ASSERT_TRUE(g);
        **g = 2;
    }
    EXPECT_FALSE(p.poisoned());
    try {
        auto g = p.lock();
        // The guard is still alive when the exception leaves the block, and that unwinding is what
        // poisons the value; after it, lock gives an empty result.
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(p.poisoned());
    EXPECT_FALSE(p.lock());
}
