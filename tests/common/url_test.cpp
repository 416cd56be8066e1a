// The URL parser every origin, route and sign-in check relies on.
#include "common/url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zarvel::url {
namespace {

// One case: the input, an optional base to resolve it against, and the expected serialised href.
struct Case {
    const char* input;
    const char* base;
    const char* href;  // nullptr: the parse fails
};

TEST(Url, ParsesAndSerialisesLikeTheStandard) {
    // Expected results follow the WHATWG URL rules: scheme and host lower-cased, dot segments
    // removed, surrounding whitespace dropped, backslashes taken as slashes in special schemes,
    // %2e taken as a dot, and 0x7f.1 read as a hex first part with 1 filling the last three bytes,
    // giving 127.0.0.1. Port 99999 is above 65535 and fails, and a path with no base fails.
    const Case cases[] = {
        {"https://EXAMPLE.com:443/a/./b/../c?x=1#f", nullptr, "https://example.com/a/c?x=1#f"},
        {"http://127.0.0.1:18410", nullptr, "http://127.0.0.1:18410/"},
        {"  wss://[0:0::1]:8443/ws \n", nullptr, "wss://[::1]:8443/ws"},
        {"https://0x7f.1/", nullptr, "https://127.0.0.1/"},
        {"https://m\xc3\xbcnchen.de/", nullptr, "https://xn--mnchen-3ya.de/"},
        {"http://h/a b?c d#e f", nullptr, "http://h/a%20b?c%20d#e%20f"},
        {"https://a.com\\b\\c", nullptr, "https://a.com/b/c"},
        {"https://x.com/%2e%2E/y", nullptr, "https://x.com/y"},
        {"https://u:p@h/", nullptr, "https://u:p@h/"},
        {"https://h/p?", nullptr, "https://h/p?"},
        {"about:blank", nullptr, "about:blank"},
        {"file:///tmp/x", nullptr, "file:///tmp/x"},
        {"https://h:99999/", nullptr, nullptr},
        {"https://a b/", nullptr, nullptr},
        {"https://%zz.com/", nullptr, nullptr},
        {"https://[::1/", nullptr, nullptr},
        {"/v1/x", nullptr, nullptr},
        {"/v1/zarvel/me?x=%2F", "http://127.0.0.1:1/", "http://127.0.0.1:1/v1/zarvel/me?x=%2F"},
        {"//evil.com/x", "http://h/", "http://evil.com/x"},
        {"?q", "http://h/a/b", "http://h/a/b?q"},
        {"c/d", "http://h/a/b", "http://h/a/c/d"},
        {"../../../z", "http://h/a/b", "http://h/z"},
    };
    for (const auto& c : cases) {
        std::optional<Url> base;
        // The base is parsed once and passed by pointer; without a base, relative inputs must
        // fail.
        if (c.base) base = *parse(c.base);
        auto u = parse(c.input, base ? &*base : nullptr);
        if (!c.href) {
            EXPECT_FALSE(u) << c.input;
            continue;
        }
        ASSERT_TRUE(u) << c.input << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.input;
    }
}

TEST(Url, KeepsOnlyPortsThatAreNotTheDefault) {
    // A port equal to the scheme's default is dropped, 443 for wss and 80 for ws, while 80 on
    // https is kept.
    EXPECT_FALSE(parse("wss://h:443/")->port);
    EXPECT_FALSE(parse("ws://h:80/")->port);
    EXPECT_EQ(parse("https://h:80/")->port, 80);
    EXPECT_EQ(parse("https://h:8443/")->origin(), "https://h:8443");
    // about:blank has an opaque origin, which serialises as null.
    EXPECT_EQ(parse("about:blank")->origin(), "null");
}

TEST(Url, TellsAnEmptyQueryFromNone) {
    // query and fragment are optional: a bare ? or # gives an empty string, and no ? gives none at
    // all.
    EXPECT_EQ(parse("https://h/p?")->query, "");
    EXPECT_FALSE(parse("https://h/p")->query);
    EXPECT_EQ(parse("https://h/p#")->fragment, "");
}

TEST(Url, PercentDecodersStrictAndLenient) {
    struct Case {
        const char* text;
        const char* lenient;  // where the strict decoder refuses; else both give `strict`
        std::optional<std::string> strict;
    };
    // The lenient decoder keeps any % not followed by two hex digits as text, so %%41 becomes %
    // then A, while the strict one refuses the whole input; %00 decodes to a NUL byte in both.
    const Case cases[] = {
        {"a%20b%2F", "a b/", "a b/"},
        {"%41%4a%4A", "AJJ", "AJJ"},
        {"", "", ""},
        {"100%", "100%", std::nullopt},
        {"a%2", "a%2", std::nullopt},
        {"%zz", "%zz", std::nullopt},
        {"%%41", "%A", std::nullopt},
        {"%00", nullptr, std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::percent_decode_strict(c.text), c.strict) << c.text;
        if (c.strict) {
            EXPECT_EQ(url::percent_decode(c.text), *c.strict) << c.text;
        } else {
            EXPECT_EQ(url::percent_decode(c.text), c.lenient) << c.text;
        }
    }
}

}  // namespace
}  // namespace zarvel::url
