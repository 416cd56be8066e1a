// The canonical-route check, the credential routes, the time-limit classes and the reply mappings.
#include <gtest/gtest.h>

#include "desktop/src/api/core_client.hpp"

namespace zarvel::api {
namespace {

// The origin given to canonical_core_url in the route table; every route that resolves is expected
// to come back as this origin followed by the route's path and query.
constexpr const char* kOrigin = "https://core.example.test";
// The one error text for every refused route, whatever the reason; OriginCheck also expects it
// when both the route and the origin are bad.
constexpr const char* kCanonical = "Zarvel desktop can only call canonical Zarvel Core routes";

// One row of the route table: the route as given, then either the expected href or the expected
// error text, chosen by ok.
struct RouteCase {
    std::string route;
    std::string want;  // the resolved URL, or the error text
    bool ok;
};

TEST(RouteRules, CanonicalRoutes) {
    // Per the rows, the path must begin with exactly "/v1/zarvel/" in lower case. An empty, "." or
    // ".." segment, a backslash, a percent-encoded '/', '.' or ';', a fragment, or a raw space,
    // non-ASCII byte, quote or tab in the path is refused. Absolute URLs are refused too. The
    // query may hold "%2F" or "//", a space in the query is sent as %20, and blanks around the
    // whole route are trimmed.
    const std::vector<RouteCase> cases = {
        {"/v1/zarvel/", "https://core.example.test/v1/zarvel/", true},
        {"/v1/zarvel", kCanonical, false},
        {"/V1/zarvel/x", kCanonical, false},
        {"/v1/zarvel/a//b", kCanonical, false},
        {"/v1/zarvel/a/./b", kCanonical, false},
        {"/v1/zarvel/a/../b", kCanonical, false},
        {"/v1/zarvel/a\\b", kCanonical, false},
        {"/v1/zarvel/a%2Fb", kCanonical, false},
        {"/v1/zarvel/a%2e", kCanonical, false},
        {"/v1/zarvel/a%3B", kCanonical, false},
        {"/v1/zarvel/a?x=%2F", "https://core.example.test/v1/zarvel/a?x=%2F", true},
        {"/v1/zarvel/a?x=//", "https://core.example.test/v1/zarvel/a?x=//", true},
        {"/v1/zarvel/a?x#y", kCanonical, false},
        {"/v1/zarvel/a#y", kCanonical, false},
        {"/v1/zarvel/a b", kCanonical, false},
        {"/v1/zarvel/caf\xc3\xa9", kCanonical, false},
        {"/v1/zarvel/a\"b", kCanonical, false},
        {"/v1/zarvel/a\tb", kCanonical, false},
        {"  /v1/zarvel/me  ", "https://core.example.test/v1/zarvel/me", true},
        {"/v1/zarvel/rooms/abc?limit=20", "https://core.example.test/v1/zarvel/rooms/abc?limit=20", true},
        {"/v1/zarvel/a?q=a b", "https://core.example.test/v1/zarvel/a?q=a%20b", true},
        {"https://other.test/v1/zarvel/a", kCanonical, false},
    };
    // Each row must fail or pass on its own; the route is streamed into every message so a failing
    // row can be found.
    for (const auto& c : cases) {
        auto r = canonical_core_url(kOrigin, c.route);
        if (c.ok) {
            ASSERT_TRUE(r) << c.route << ": " << r.error();
            EXPECT_EQ(r->href(), c.want) << c.route;
        } else {
            // The streamed message is built only when the assertion fails, that is when r
            // unexpectedly holds a URL, so r->href() is then valid.
            ASSERT_FALSE(r) << c.route << " resolved to " << r->href();
            EXPECT_EQ(r.error(), c.want) << c.route;
        }
    }
}

TEST(RouteRules, OriginCheck) {
    // Accepted: an http or https scheme, a host with an optional port, and at most a lone trailing
    // slash. A path, user info, an empty query, a fragment or text that is not a URL is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://core.example.test", true},
        {"https://core.example.test/", true},
        {"http://127.0.0.1:18410", true},
        {"ftp://core.example.test", false},
        {"https://core.example.test/api", false},
        {"https://user@core.example.test", false},
        {"https://core.example.test?", false},
        {"https://core.example.test#f", false},
        {"not a url", false},
    };
    for (const auto& [origin, ok] : cases) {
        auto r = check_core_origin(origin);
        EXPECT_EQ(r.has_value(), ok) << origin;
        // The error text is checked only for rows expected to fail; an unexpected success is
        // already reported by the has_value check above.
        if (!ok && !r) {
            EXPECT_EQ(r.error(), "Zarvel Core URL must be an http(s) origin");
        }
    }
    // canonical_core_url checks the origin as well, with the same error text as check_core_origin.
    auto bad = canonical_core_url("https://core.example.test/api", "/v1/zarvel/me");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Zarvel Core URL must be an http(s) origin");
    // The route check comes before the origin check.
    EXPECT_EQ(canonical_core_url("bogus", "/v2/x").error(), kCanonical);
}

// One table for the route classes: reserved routes, upload parts and sound routes.
TEST(RouteRules, RouteClassesAndTimeLimits) {
    // credential is the expected is_credential_route result; limit is the expected api_time_limit
    // in seconds when no body is given, where nullopt means the path gets no limit of its own.
    struct Case {
        std::string path;
        bool credential;
        std::optional<int> limit;
    };
    // Per the rows, credential matching ignores case and trailing slashes and decodes escapes
    // ("logi%6e" counts as "login"). The escapes "%zz", "%4" and "%ff" are treated as credential
    // routes. An upload part gets 120 s only with a non-empty upload id and an all-digit part
    // number. A bot sound route gets 60 s with at most one segment after "bot-sounds/". Developer
    // sounds get 60 s for the collection and for ".../file".
    const std::vector<Case> cases = {
        {"/v1/zarvel/auth/login", true, std::nullopt},
        {"/V1/ZARVEL/AUTH/LOGIN/", true, std::nullopt},
        {"/v1/zarvel/auth/logi%6e", true, std::nullopt},
        {"/v1/zarvel/auth/register", true, std::nullopt},
        {"/v1/zarvel/auth/guest", true, std::nullopt},
        {"/v1/zarvel/auth/2fa/login", true, std::nullopt},
        {"/v1/zarvel/staff/lock", true, std::nullopt},
        {"/v1/zarvel/staff/elevate//", true, std::nullopt},
        {"/v1/zarvel/parties/7/media/admission", true, std::nullopt},
        {"/v1/zarvel/x%zz", true, std::nullopt},
        {"/v1/zarvel/x%4", true, std::nullopt},
        {"/v1/zarvel/x%ff", true, std::nullopt},
        {"/v1/zarvel/auth/refresh", false, std::nullopt},
        {"/v1/zarvel/uploads/u1/parts/0", false, 120},
        {"/v1/zarvel/uploads/u1/parts/1a", false, std::nullopt},
        {"/v1/zarvel/uploads/u1/parts/", false, std::nullopt},
        {"/v1/zarvel/uploads//parts/3", false, std::nullopt},
        {"/v1/zarvel/bot-sounds/x", false, 60},
        {"/v1/zarvel/bot-sounds/", false, 60},
        {"/v1/zarvel/bot-sounds/x/y", false, std::nullopt},
        {"/v1/zarvel/developer/applications/a/sounds", false, 60},
        {"/v1/zarvel/developer/applications/a/sounds/b/file", false, 60},
        {"/v1/zarvel/developer/applications/a/sounds/b", false, std::nullopt},
        {"/v1/zarvel/me", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_credential_route(c.path), c.credential) << c.path;
        // A null body leaves the path as the only input, so this checks the route classes alone.
        auto limit = api_time_limit(c.path, nullptr);
        EXPECT_EQ(limit.has_value(), c.limit.has_value()) << c.path;
        // The counts are compared only when both sides have a limit; a mismatch in presence is
        // already caught by the line above.
        if (limit && c.limit) {
            EXPECT_EQ(limit->count(), *c.limit) << c.path;
        }
    }
}

TEST(RouteRules, BodySizeTimeLimit) {
    // A path with no class of its own, so any limit here comes from the body alone.
    auto limit_for = [](const json::Json& body) { return api_time_limit("/v1/zarvel/me", &body); };
    // The member name "a" is not counted, so exactly 256,000 bytes of text gets no limit, while
    // 256,001 bytes gets 10 s.
    EXPECT_FALSE(limit_for(json::Json{{"a", std::string(256'000, 'x')}}));
    EXPECT_EQ(limit_for(json::Json{{"a", std::string(256'001, 'x')}})->count(), 10);
    // Texts are summed across array elements: 500,000 + 500,000 = 1,000,000 bytes gives 16 s.
    EXPECT_EQ(
        limit_for(json::Json::array({std::string(500'000, 'x'), std::string(500'000, 'y')}))->count(),
        16);
    EXPECT_EQ(limit_for(json::Json(std::string(40'000'000, 'x')))->count(), 300);
    // Member names, numbers and texts nested deeper than six levels do not count.
    json::Json names = json::Json::object();
    // A 300,000-byte member name adds nothing, so the body still gets no limit.
    names[std::string(300'000, 'k')] = 1;
    EXPECT_FALSE(limit_for(names));
    json::Json deep = std::string(300'000, 'x');
    // Seven array levels put the text deeper than six, so body_text_bytes counts 0; six levels,
    // below, still count all 300,000 bytes.
    for (int i = 0; i < 7; ++i) deep = json::Json::array({deep});
    EXPECT_EQ(body_text_bytes(deep), 0u);
    json::Json shallow = std::string(300'000, 'x');
    for (int i = 0; i < 6; ++i) shallow = json::Json::array({shallow});
    EXPECT_EQ(body_text_bytes(shallow), 300'000u);
    // An upload part keeps 120 s whatever the body.
    json::Json big = std::string(40'000'000, 'x');
    // The upload-part class wins over body size: 40,000,000 bytes would give 300 s on another
    // path, but here it stays 120 s.
    EXPECT_EQ(api_time_limit("/v1/zarvel/uploads/u/parts/1", &big)->count(), 120);
}

// Builds a reply with only status and body set; body_error and any other fields keep their
// defaults.
HttpReply reply(long status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(CoreReplies, MapAndDecode) {
    // A 2xx reply with an empty or blank body maps to an empty JSON object rather than a decode
    // error.
    EXPECT_EQ(*map_core_response(reply(200, "  \n")), json::Json::object());
    EXPECT_EQ(*map_core_response(reply(204, "")), json::Json::object());
    EXPECT_EQ(*map_core_response(reply(200, R"({"a":[1,2]})")), json::Json({{"a", {1, 2}}}));
    auto bad_json = map_core_response(reply(200, "<html>"));
    ASSERT_FALSE(bad_json);
    EXPECT_TRUE(bad_json.error().starts_with("Zarvel Core JSON decode failed: ")) << bad_json.error();

    // mapped is map_core_response's error: "zarvel-error:" followed by JSON with code, message and
    // status. decoded is decode_core_response's sentence for the user.
    struct Case {
        long status;
        std::string body;
        std::string mapped;
        std::string decoded;
    };
    // Per the rows, code and message are trimmed, and a blank or non-string value becomes null.
    // The sentence is "status: message" only when a message is left, and "Request failed (status)"
    // otherwise; a code alone never shows in it. A 3xx status such as 301 is an error as well.
    const std::vector<Case> cases = {
        {502, "<html>bad gateway</html>", R"(zarvel-error:{"code":null,"message":null,"status":502})",
         "Request failed (502)"},
        {404, R"({"code":"  gone ","message":""})",
         R"(zarvel-error:{"code":"gone","message":null,"status":404})", "Request failed (404)"},
        {403, R"({"message":"   "})", R"(zarvel-error:{"code":null,"message":null,"status":403})",
         "Request failed (403)"},
        {409, R"({"code":"taken","message":" That \"handle\" is taken "})",
         R"(zarvel-error:{"code":"taken","message":"That \"handle\" is taken","status":409})",
         "409: That \"handle\" is taken"},
        {403, R"({"message":"   msg  "})", R"(zarvel-error:{"code":null,"message":"msg","status":403})",
         "403: msg"},
        {400, R"({"code":5,"message":["x"]})", R"(zarvel-error:{"code":null,"message":null,"status":400})",
         "Request failed (400)"},
        {301, "", R"(zarvel-error:{"code":null,"message":null,"status":301})", "Request failed (301)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map_core_response(reply(c.status, c.body)).error(), c.mapped) << c.body;
        EXPECT_EQ(decode_core_response(reply(c.status, c.body)).error(), c.decoded) << c.body;
    }
    // With body_error set, the reply fails with the transport text even though the status is 200
    // and the partial body looks like the start of JSON.
    HttpReply cut = reply(200, "{\"a\"");
    cut.body_error = "connection reset";
    EXPECT_EQ(map_core_response(cut).error(), "Zarvel Core response failed: connection reset");
}

// A Core message (or code) far past the bound makes a sentence of bounded length, cut on a whole code
// point and marked as cut; one exactly at the bound is kept whole. So is a reader's complaint about a
// huge 2xx body that is not JSON.
TEST(CoreReplies, TextsFromTheCoreAreCutInSentences) {
    // Exactly at the bound, the message is kept whole; one more code point triggers the cut.
    const std::string at_bound(kMaxCoreTextInError, 'm');
    std::string huge;
    // 2,000,000 copies of 'é', each 2 bytes in UTF-8, so the cut must not split a code point.
    for (int i = 0; i < 2'000'000; ++i) huge += "\u00e9";  // 2-byte code points, 4 MB
    const std::string ellipsis = "\u2026";
    struct Case {
        std::string message;
        std::string decoded;
    };
    std::string accents;
    // kMaxCoreTextInError − 1 code points plus the ellipsis. For example, with a bound of N, N+1
    // 'm's become N−1 'm's and "…", which is N code points in all.
    for (std::size_t i = 0; i + 1 < kMaxCoreTextInError; ++i) accents += "\u00e9";
    const std::vector<Case> cases = {
        {at_bound, "400: " + at_bound},
        {at_bound + "x", "400: " + std::string(kMaxCoreTextInError - 1, 'm') + ellipsis},
        {huge, "400: " + accents + ellipsis},
    };
    for (const auto& c : cases) {
        // code and message carry the same text, so both fields are checked for the same cut.
        const std::string body = json::Json({{"code", c.message}, {"message", c.message}}).dump();
        const auto decoded = decode_core_response(reply(400, body));
        EXPECT_EQ(decoded.error(), c.decoded);
        const auto mapped = map_core_response(reply(400, body));
        // Skips the 13 bytes of "zarvel-error:" so the rest can be parsed strictly as JSON.
        auto parsed = json::parse_strict(std::string_view(mapped.error()).substr(13));
        ASSERT_TRUE(parsed) << mapped.error().substr(0, 200);
        // substr(5) drops "400: ", leaving the cut text that the mapped JSON must hold in both
        // fields.
        EXPECT_EQ(parsed->at("message"), c.decoded.substr(5));
        EXPECT_EQ(parsed->at("code"), c.decoded.substr(5));
    }
    // An unterminated array holding 5,000,000 'y's. The parser's complaint is cut as well, keeping
    // the error within 200 + 3 × kMaxCoreTextInError bytes.
    const auto not_json = decode_core_response(reply(200, "[\"" + std::string(5'000'000, 'y')));
    ASSERT_FALSE(not_json);
    EXPECT_LE(not_json.error().size(), 200u + 3 * kMaxCoreTextInError);
    EXPECT_TRUE(not_json.error().starts_with("Zarvel Core JSON decode failed: "));
}

TEST(CoreReplies, SignedInAndOrigin) {
    // An empty token still counts as signed in and is passed through unchanged; only a missing
    // token is refused.
    EXPECT_EQ(require_signed_in(std::nullopt).error(), "Sign in to Zarvel before calling Tovik Core");
    EXPECT_EQ(*require_signed_in(std::string()), "");
    EXPECT_EQ(core_origin_command("zarvel-tray-panel").error(),
              "Zarvel account commands are only available in the main window");
    // The default port 443 and the trailing slash are dropped from the returned origin, while an
    // explicit non-default port such as 18410 is kept.
    set_core_origin_for_tests("https://core.example.test:443/");
    EXPECT_EQ(*core_origin_command("main"), "https://core.example.test");
    set_core_origin_for_tests("http://127.0.0.1:18410");
    EXPECT_EQ(*core_origin_command("main"), "http://127.0.0.1:18410");
    // Resets the override so the origin set here does not carry over into later tests.
    set_core_origin_for_tests(std::nullopt);
}

}  // namespace
}  // namespace zarvel::api
