/*
 * Exercises the strict JSON reader, the base64 codec and UUID parsing through table-driven cases.
 * The JSON tests cover refusal of duplicate keys and trailing text, and the nesting limit shared
 * by parse_strict and the lighter within_depth scan. They also cover integer accessors that refuse
 * values outside their type. The base64 and UUID tests check that decoders accept only one exact
 * form and that generated v4 UUIDs carry their version and variant digits.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"

using namespace zarvel;

TEST(StrictJson, RefusesDuplicatesAndGarbage) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"a":1,"b":{"a":2}})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"k":1,"k":1}})", false},
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":1} x)", false},
        {"", false},
        {"nul", false},
        {R"("\ud800")", false},  // a lone surrogate escape is no text
    };
    // Duplicate keys count only inside one object: the same key in a nested object or in sibling
    // objects of an array is accepted, while a partial literal or text after a complete value is
    // refused.
    for (const auto& c : cases) {
        auto r = json::parse_strict(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? "ok" : r.error());
    }
    auto dup = json::parse_strict(R"({"a":1,"a":2})");
    ASSERT_FALSE(dup);
    // The error names the offending key in double quotes, which is what the find looks for.
    EXPECT_NE(dup.error().find("duplicate key \"a\""), std::string::npos);
}

TEST(StrictJson, NestingIsBounded) {
    // Builds depth copies of open, then a 1, then depth copies of close; each copy adds as many
    // levels as it has opening brackets.
    auto nested = [](std::size_t depth, const char* open, const char* close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    // kMaxDepth levels are accepted and one more is refused; the mixed case uses kMaxDepth / 2
    // pairs of two levels each, so with a limit of 256 it reaches exactly 128 × 2 = 256, while the
    // 100,000-pair object-and-array case goes 200,000 levels deep.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(json::kMaxDepth, "[", "]"), true},
        {nested(json::kMaxDepth, "{\"a\":", "}"), true},
        {nested(json::kMaxDepth / 2, "[{\"k\":", "}]"), true},
        {nested(json::kMaxDepth + 1, "[", "]"), false},
        {nested(json::kMaxDepth + 1, "{\"a\":", "}"), false},
        {nested(100'000, "[", "]"), false},
        {nested(100'000, "{\"a\":[", "]}"), false},
        {std::string(200'000, '['), false},  // never closed
    };
    for (const auto& c : cases) {
        auto r = json::parse_strict(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
        if (c.ok) {
            // Equality with the input also requires dump to add no whitespace and to keep the key
            // order for these shapes.
            EXPECT_EQ(json::dump(*r), c.text);  // the deepest value taken is copied and written out
            json::Json copy = *r;
            EXPECT_EQ(copy, *r);
        } else {
            // Every refused case, the never-closed run included, must fail with the depth message
            // and not with a syntax error.
            EXPECT_EQ(r.error(), "invalid JSON: nested deeper than 256 levels");
        }
    }
    // Wide is not deep: many siblings at a shallow depth are taken.
    std::string wide = "[";
    // 100,000 empty arrays side by side inside one array are only two levels deep.
    for (int i = 0; i < 100'000; ++i) wide += i ? ",[]" : "[]";
    EXPECT_TRUE(json::parse_strict(wide + "]"));
    EXPECT_TRUE(json::within_depth(wide + "]"));

    // The scan for lenient readers agrees with the strict reader, and brackets inside strings are text.
    for (const auto& c : cases) EXPECT_EQ(json::within_depth(c.text), c.ok) << c.text.substr(0, 40);
    // A thousand brackets inside a string are text and add no depth.
    EXPECT_TRUE(json::within_depth("[\"" + std::string(1000, '[') + "\"]"));
    // With a limit of 2 this holds the outer array and one object; the escaped quote keeps the
    // first string open past its brackets, and the key ending in an escaped backslash still closes
    // its string.
    EXPECT_TRUE(json::within_depth(R"(["\"[[[", {"k\\":"{{"}])", 2));
    // Three nested arrays exceed a limit of 2 before the string inside them is reached.
    EXPECT_FALSE(json::within_depth(R"([[["\\"]]])", 2));
}

TEST(StrictJson, IntegerKindsAndWidths) {
    auto v = [](const char* t) { return *json::parse_strict(t); };
    // 4294967295 is the largest value a u32 holds; one more, a negative, a fraction, a whole
    // number written with a fraction part, or a string are all refused.
    EXPECT_EQ(json::as_u32(v("4294967295")), 4294967295u);
    EXPECT_FALSE(json::as_u32(v("4294967296")));
    EXPECT_FALSE(json::as_u32(v("-1")));
    EXPECT_FALSE(json::as_u32(v("1.5")));
    EXPECT_FALSE(json::as_u32(v("1.0")));
    EXPECT_FALSE(json::as_u32(v("\"1\"")));
    EXPECT_EQ(json::as_i32(v("-2147483648")), INT32_MIN);
    EXPECT_FALSE(json::as_i32(v("2147483648")));
    EXPECT_EQ(json::as_u64(v("18446744073709551615")), UINT64_MAX);
    // The largest u64 exceeds the i64 range, so as_i64 refuses what as_u64 accepts.
    EXPECT_FALSE(json::as_i64(v("18446744073709551615")));
    EXPECT_EQ(json::as_number(v("1.5")), 1.5);
}

TEST(Base64, StrictVariants) {
    // The same bytes encode with padding in the standard alphabet and, in url_unpadded, with the
    // url alphabet and no padding.
    EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
    EXPECT_EQ(base64_encode(std::string_view("\xfb\xff"), Base64::url_unpadded), "-_8");
    EXPECT_TRUE(base64_decode("+/8=", Base64::standard));
    EXPECT_FALSE(base64_decode("+/8", Base64::standard));           // padding missing
    EXPECT_FALSE(base64_decode("-_8=", Base64::standard));          // url alphabet
    EXPECT_FALSE(base64_decode("+/8=garbage!", Base64::standard));  // trailing bytes
    // A space inside the text is refused rather than skipped.
    EXPECT_FALSE(base64_decode("+/8 =", Base64::standard));
    EXPECT_TRUE(base64_decode("-_8", Base64::url_unpadded));
    // Empty input decodes to an empty byte vector, not to a failure.
    EXPECT_EQ(*base64_decode("", Base64::standard), std::vector<std::uint8_t>{});
}

TEST(Uuid, ParseAndGenerate) {
    // Upper-case input is accepted, and to_string writes it back in lower case.
    auto u = parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Refused forms: no hyphens, one digit short, a non-hex digit, braces, and a hyphen in the
    // wrong place.
    for (const char* bad : {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                            "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a16570-867728950e"})
        EXPECT_FALSE(parse_uuid(bad)) << bad;
    auto a = new_uuid_v4(), b = new_uuid_v4();
    EXPECT_NE(a, b);
    const auto s = a.to_string();
    // Index 14 comes after 8 + 1 + 4 + 1 characters and is the version digit; index 19 starts the
    // fourth group and holds the variant, one of 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    // Parsing the written form gives back an equal UUID.
    EXPECT_EQ(parse_uuid(s), a);
}
