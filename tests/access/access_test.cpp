/*
 * Checks the permission catalogue and the access table built from it, then the rules that decide
 * whether a call from a window may go through. A single table is built once and shared by every
 * test. Calls are checked both through the narrow checkers (check_shell_operation,
 * check_opener_url, classify_origin, glob_match) and through check_call, which must agree with
 * them. Window labels, operation keys and origins are compared exactly, so the cases include near
 * misses in case and spacing.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "desktop/src/lib/access/access_table.hpp"
#include "desktop/src/lib/access/catalogue.hpp"

namespace zarvel::access {
namespace {

// Built on first use and reused by every test; the dereference assumes build_access_table produced
// a table.
const AccessTable& table() {
    static const AccessTable t = *build_access_table();
    return t;
}

// The one label fills both of the first two Caller fields, so a grant on either one matches it.
Caller own(std::string window) {
    return Caller{window, window, PageContext::own};
}
Caller remote(std::string window) {
    return Caller{window, window, PageContext::remote};
}

// The counts add up to 188 (15+4+5+22+8+1+12+18+78+16+3+2+4), which the total check relies on.
TEST(AccessCatalogue, HasEveryFacilityWithItsOperationsAndPermissions) {
    const std::pair<std::string_view, std::size_t> counts[] = {
        {"app", 15},      {"event", 4},   {"image", 5},    {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12},   {"webview", 18}, {"window", 78}, {"notification", 16},
        {"opener", 3},    {"process", 2}, {"updater", 4}};
    std::size_t total = 0;
    for (const auto& [name, n] : counts) {
        SCOPED_TRACE(name);
        const FacilityEntry* f = find_facility(name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->operations.size(), n);
        // A set drops duplicates, so its size equals the list's size only when no operation name
        // repeats.
        const std::set<std::string_view> ops(f->operations.begin(), f->operations.end());
        EXPECT_EQ(ops.size(), n) << "operation names are unique";
        // Every default operation must be one of the facility's own operations.
        for (std::string_view d : f->default_set) EXPECT_TRUE(ops.count(d)) << d;
        total += n;
    }
    EXPECT_EQ(total, 188u);
    EXPECT_EQ(facility_catalogue().size(), 13u);
    const auto perms = catalogue_permissions();
    // 377 is twice the 188 operations plus one, and exactly one permission carries a scope.
    EXPECT_EQ(perms.size(), 377u);
    EXPECT_EQ(std::count_if(perms.begin(), perms.end(), [](const auto& p) { return p.has_scope; }), 1);
}

TEST(AccessTableShape, HoldsTheProgramsGrantsAndNothingElse) {
    const AccessTable& t = table();
    // There are 107 keys but 120 grant records, so some keys hold several grants, kept as separate
    // records.
    EXPECT_EQ(t.grants.size(), 107u);
    const std::size_t records =
        std::accumulate(t.grants.begin(), t.grants.end(), std::size_t{0},
                        [](std::size_t n, const auto& kv) { return n + kv.second.size(); });
    EXPECT_EQ(records, 120u);
    for (const auto& [key, grants] : t.grants) {
        ASSERT_FALSE(grants.empty()) << key;
        for (const auto& g : grants) {
            EXPECT_EQ(g.context, PageContext::own);
            ASSERT_EQ(g.window_patterns.size(), 1u) << key;
            // A pattern without any of "*?[" has no glob characters, so each grant names exactly
            // one literal window label.
            EXPECT_EQ(g.window_patterns[0].find_first_of("*?["), std::string::npos);
            EXPECT_TRUE(g.webview_patterns.empty());
            EXPECT_FALSE(g.scope);
        }
    }
    // Labels are returned in stored order, so the expectations below also check the order of the
    // grants.
    auto labels = [&](const std::string& key) {
        std::vector<std::string> out;
        for (const auto& g : t.grants.at(key)) out.push_back(g.window_patterns[0]);
        return out;
    };
    EXPECT_EQ(labels("event|listen"),
              (std::vector<std::string>{"zarvel-clip-notice", "main", "zarvel-game-overlay", "zarvel-overlay",
                                        "zarvel-tray-panel"}));
    EXPECT_EQ(labels("event|emit"), (std::vector<std::string>{"main", "zarvel-game-overlay"}));
    // Two grants for the same label stay two records; they are not merged.
    EXPECT_EQ(labels("window|is_maximized"), (std::vector<std::string>{"main", "main"}));
    EXPECT_TRUE(t.denials.empty());
    EXPECT_TRUE(t.operation_scopes.empty());
    ASSERT_EQ(t.facility_scopes.size(), 1u);
    EXPECT_EQ(t.facility_scopes.at("opener").allow.size(), 4u);
    // own_commands_checked is false, which is why own commands pass below from every own page
    // without a grant.
    EXPECT_FALSE(t.own_commands_checked);
    // With no notification grant at all, notification operations are refused for every window in
    // the cases below.
    for (const auto& [key, grants] : t.grants) EXPECT_FALSE(key.starts_with("notification|")) << key;
}

TEST(AccessRules, ShellOperationsNeedAGrantForTheCallingWindow) {
    struct Case {
        std::string window, key;
        bool allowed;
    };
    // Each row gives the window, the operation key and the expected verdict; granted and refused
    // operations sit side by side within a facility.
    const Case cases[] = {
        {"zarvel-tray-panel", "event|listen", true},
        {"zarvel-tray-panel", "event|unlisten", true},
        {"zarvel-tray-panel", "event|emit", false},
        {"zarvel-tray-panel", "event|emit_to", false},
        {"zarvel-game-overlay", "event|emit", true},
        {"zarvel-game-overlay", "event|emit_to", true},
        {"zarvel-game-overlay", "window|inner_size", false},
        {"zarvel-clip-notice", "window|scale_factor", false},
        {"zarvel-clip-notice", "event|listen", true},
        {"main", "window|inner_size", true},
        {"main", "window|outer_size", true},
        {"main", "window|set_size", false},
        {"main", "window|minimize", true},
        {"main", "window|maximize", true},
        {"main", "window|hide", true},
        {"main", "window|close", true},
        {"main", "window|show", false},
        {"main", "window|set_focus", false},
        {"main", "window|unminimize", false},
        {"main", "window|set_always_on_top", false},
        {"main", "window|create", false},
        {"main", "webview|create", false},
        {"main", "app|version", true},
        {"main", "app|show", false},
        {"main", "process|restart", true},
        {"main", "process|exit", false},
        {"zarvel-tray-panel", "process|exit", false},
        {"main", "updater|download_and_install", true},
        {"main", "opener|open_path", false},
        {"main", "notification|notify", false},
        {"zarvel-game-overlay", "notification|notify", false},
        {"main", "menu|popup", true},
        {"Main", "window|inner_size", false},  // labels compare case for case
        {"main ", "window|inner_size", false},
        {"main", "window|nonexistent", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window + " " + c.key);
        // Both checkers must agree; a value means allowed. The last argument false tells
        // check_call that the name is an operation key, not an own command.
        EXPECT_EQ(check_shell_operation(table(), own(c.window), c.key).has_value(), c.allowed);
        EXPECT_EQ(check_call(table(), own(c.window), c.key, json::Json::object(), false).has_value(),
                  c.allowed);
    }
}

// Own pages run own commands, whether or not the window has grants, while remote pages are refused
// everything, even operations that main is granted.
TEST(AccessRules, OwnCommandsPassFromOwnPagesAndRemotePagesGetNothing) {
    for (const char* window :
         {"main", "zarvel-tray-panel", "zarvel-game-overlay", "zarvel-clip-notice", "microsoft-oauth"}) {
        SCOPED_TRACE(window);
        EXPECT_TRUE(check_call(table(), own(window), "zarvel_desktop_action", {}, true));
        EXPECT_TRUE(check_call(table(), own(window), "game_overlay_ready", {}, true));
        EXPECT_FALSE(check_call(table(), remote(window), "zarvel_desktop_action", {}, true));
        EXPECT_FALSE(check_call(table(), remote(window), "event|listen", {}, false));
        EXPECT_FALSE(check_call(table(), remote(window), "window|inner_size", {}, false));
        EXPECT_FALSE(
            check_call(table(), remote(window), "opener|open_url", {{"url", "https://x.example"}}, false));
    }
    // A name that is neither an own command nor an operation key.
    EXPECT_FALSE(check_call(table(), own("main"), "Window|inner_size", {}, false));
    EXPECT_FALSE(check_call(table(), own("main"), "window|Inner_size", {}, false));
    EXPECT_FALSE(check_call(table(), own("main"), "no_such_command", {}, false));
}

// The second argument admits local development-server origins as own; without it the same http
// origin is remote.
TEST(AccessRules, PageOriginsDecideWhatCountsAsOwn) {
    EXPECT_EQ(classify_origin("zarvel://localhost", false), PageContext::own);
    EXPECT_EQ(classify_origin("http://127.0.0.1:5173", false), PageContext::remote);
    EXPECT_EQ(classify_origin("http://127.0.0.1:5173", true), PageContext::own);
    EXPECT_EQ(classify_origin("http://localhost:5173", true), PageContext::own);
    // Only the exact custom-scheme origin with host localhost counts; a longer host, another host,
    // an uppercase scheme or a similar scheme are all remote.
    for (const char* o : {"https://example.com", "zarvel://localhost.example.com", "zarvel://other", "null",
                          "", "ZARVEL://localhost", "zarclip://localhost"})
        EXPECT_EQ(classify_origin(o, true), PageContext::remote) << o;
}

// The opener scope accepts http, https, mailto and tel links, with the scheme matched regardless
// of case, and refuses other schemes, relative paths, bare hosts and empty text.
TEST(AccessRules, TheLinkOpenerOpensOnlyLinksInItsScope) {
    const std::pair<std::string, bool> urls[] = {
        {"https://example.com/a?b", true},
        {"http://example.com", true},
        {"HTTPS://Example.com/", true},
        {"mailto:someone@example.com", true},
        {"tel:+441234", true},
        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},
        {"ftp://example.com/x", false},
        {"javascript:alert(1)", false},
        {"zarvel://localhost/index.html", false},
        {"example.com", false},
        {"/relative/path", false},
        {"", false},
    };
    for (const auto& [u, ok] : urls) {
        SCOPED_TRACE(u);
        EXPECT_EQ(check_opener_url(table(), u).has_value(), ok);
        EXPECT_EQ(check_call(table(), own("main"), "opener|open_url", {{"url", u}}, false).has_value(), ok);
        // From any other window the call is refused before the scope is looked at.
        EXPECT_FALSE(check_call(table(), own("zarvel-tray-panel"), "opener|open_url", {{"url", u}}, false));
    }
    // A url that is not a string, or is missing, is refused rather than converted.
    EXPECT_FALSE(check_call(table(), own("main"), "opener|open_url", {{"url", 5}}, false));
    EXPECT_FALSE(check_call(table(), own("main"), "opener|open_url", json::Json::object(), false));
}

// The pattern must match the whole label: "*" matches any run including none, "?" exactly one
// character, so "a?c" rejects "ac" and "*b*b" rejects text not ending in b.
TEST(AccessGlob, MatchesLabelsAndPatterns) {
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"main", "main", true},
        {"main", "mainx", false},
        {"main", "mai", false},
        {"*", "", true},
        {"zarvel-*", "zarvel-tray-panel", true},
        {"zarvel-*", "zarvel", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"http://*", "http://x/y", true},
        {"*b*b", "abxbb", true},
        {"*b*b", "abxb x", false},
    };
    for (const auto& [p, s, m] : cases) EXPECT_EQ(glob_match(p, s), m) << p << " ~ " << s;
}

}  // namespace
}  // namespace zarvel::access
