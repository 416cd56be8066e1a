// Preview sources and grants over a scripted window system and a clock the test moves.
#include <gtest/gtest.h>

#include <map>

#include "common/json.hpp"
#include "desktop/src/screen_capture/preview_host.hpp"
#include "tests/screen_capture/preview_fakes.hpp"

namespace zarvel::media_preview {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Each test gets a fresh fake window system, a clock fixed at 1000 hours after its epoch that
// tests advance by hand, and a switch that makes the runtime step fail.
struct Grants : ::testing::Test {
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    Clock::time_point now = Clock::time_point(1000h);
    bool runtime_ok = true;
    // The option lambdas capture this, so later changes to now and runtime_ok reach the state
    // without rebuilding it.
    PreviewState state{[this] {
        PreviewOptions o;
        o.now = [this] { return now; };
        o.windows = windows;
        o.own_pid = kOwnPid;
        o.runtime = [this]() -> Result<media_runtime::RuntimeDir> {
            if (runtime_ok) return media_runtime::RuntimeDir();
            return fail("No local app data folder");
        };
        return o;
    }()};

    Json list() {
        auto r = list_sources(state);
        // A failed listing is reported and replaced by an empty value so the test goes on.
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }
    // The grant id listed for the window with that title.
    std::string id_of(const Json& listing, const std::string& title) {
        // Titles are compared exactly and the first match wins.
        for (const auto& s : listing["sources"])
            if (s["title"] == title) return s["id"];
        ADD_FAILURE() << title << " is not listed";
        return "";
    }
    // Flattens the outcome to one string: the error text, "pattern" for the fixture, or the window
    // and pid the grant resolved to.
    std::string resolve(const std::string& id) {
        auto r = resolve_preview_source(state.grant_context(), id);
        if (!r) return r.error();
        if (r->test_pattern) return "pattern";
        return "window " + std::to_string(r->window) + " pid " + std::to_string(r->process_id);
    }
    std::vector<std::string> titles(const Json& listing) {
        std::vector<std::string> out;
        for (const auto& s : listing["sources"]) out.push_back(s["title"]);
        return out;
    }
};

TEST_F(Grants, TheListingsShapeAndTheFixtureFirst) {
    const auto w = windows->add({.title = "Notes"});
    const Json listing = list();
    // Index 1, because the fixture entry comes first.
    const std::string id = listing["sources"][1]["id"];
    // 36 characters is hyphenated UUID text, and position 14 holds the version digit.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << "a version-4 UUID";
    // The whole listing is compared as text, which also pins the key order, maxSeconds of 10 and
    // the scope.
    EXPECT_EQ(json::dump(listing),
              R"({"available":true,"maxSeconds":10,"scope":"local-preview","sources":[{"id":"fixture","title":"Zarvel test pattern"},{"id":")" +
                  id + R"(","title":"Notes"}]})");
    EXPECT_EQ(resolve(id), "window " + std::to_string(w) + " pid 100");

    windows->close(w);
    runtime_ok = false;
    EXPECT_EQ(json::dump(list()),
              R"({"available":false,"maxSeconds":10,"scope":"local-preview","sources":[{"id":"fixture","title":"Zarvel test pattern"}]})")
        << "a runtime that cannot be made ready never fails the listing";
}

TEST_F(Grants, WhichWindowsAreListed) {
    // Titles are measured in UTF-16 units; this four-byte character counts 2, so 128 of them reach
    // the 256 limit exactly.
    const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The size bounds are inclusive, from 160 by 100 up to 1920 by 1080.
    struct Case {
        std::string name;
        FakeWindow window;
        bool listed;
    } cases[] = {
        {"largest", {.width = 1920, .height = 1080}, true},
        {"smallest", {.width = 160, .height = 100}, true},
        {"too wide", {.width = 1921, .height = 600}, false},
        {"too high", {.width = 800, .height = 1081}, false},
        {"too narrow", {.width = 159, .height = 600}, false},
        {"too low", {.width = 800, .height = 99}, false},
        {"title of 256", {.title = std::string(256, 't')}, true},
        {"title of 257", {.title = std::string(257, 't')}, false},
        {"128 astral characters are 256 units", {.title = repeat(astral, 128)}, true},
        {"129 astral characters are 258 units", {.title = repeat(astral, 129)}, false},
        {"empty title", {.title = ""}, false},
        {"unreadable title", {.has_title = false}, false},
        {"own window", {.pid = kOwnPid}, false},
        {"owner unknown", {.pid = 0}, false},
        {"hidden", {.visible = false}, false},
        {"minimised", {.iconic = true}, false},
        {"no rectangle", {.has_rect = false}, false},
    };
    // Each case runs alone in an emptied window system. A case that keeps the default title takes
    // its name as title, so the listed title can be checked.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        windows->order.clear();
        windows->windows.clear();
        FakeWindow w = c.window;
        if (w.title == "Editor") w.title = c.name;
        const std::string title = w.title;
        windows->add(w);
        const Json listing = list();
        // Two sources when listed (the fixture plus the window), otherwise the fixture only.
        ASSERT_EQ(listing["sources"].size(), c.listed ? 2u : 1u);
        if (c.listed) {
            EXPECT_EQ(listing["sources"][1]["title"], title);
        }
    }
}

TEST_F(Grants, AtMostSixtyFourInEnumerationOrderAndMalformedTitlesMended) {
    // 65 windows are offered; only the first 64 in enumeration order are listed, w0 through w63
    // after the fixture.
    for (int i = 0; i < 65; ++i) windows->add({.title = "w" + std::to_string(i)});
    const auto listed = titles(list());
    ASSERT_EQ(listed.size(), 65u);  // the fixture and 64 windows
    EXPECT_EQ(listed[1], "w0");
    EXPECT_EQ(listed[64], "w63");

    windows->order.clear();
    // A lone 0xC3 byte is not valid UTF-8; the listing replaces it with U+FFFD rather than
    // dropping the window.
    windows->add({.title = "bad \xC3 byte"});
    EXPECT_EQ(titles(list())[1], "bad \xEF\xBF\xBD byte");
}

TEST_F(Grants, AGrantServesOneResolutionWithinSixtySeconds) {
    const auto a = windows->add({.title = "A", .pid = 7});
    windows->add({.title = "B", .pid = 8});
    windows->add({.title = "C", .pid = 9});
    const Json listing = list();

    // Expiry is inclusive: exactly 60 s after the listing is still valid.
    now += 60s;
    EXPECT_EQ(resolve(id_of(listing, "A")), "window " + std::to_string(a) + " pid 7");
    EXPECT_EQ(resolve(id_of(listing, "A")), "Choose a source again") << "used up";
    // At 60 s plus 1 ns, B is refused as a changed window rather than as an unknown grant.
    now += 1ns;
    EXPECT_EQ(resolve(id_of(listing, "B")), "Selected window changed; choose it again");
    EXPECT_EQ(resolve(id_of(listing, "B")), "Choose a source again") << "a failed resolution uses it up too";

    // A new listing drops every earlier grant.
    now = Clock::time_point(2000h);
    const Json second = list();
    EXPECT_EQ(resolve(id_of(listing, "C")), "Choose a source again");
    // Ids are fresh for each listing, even for the same window.
    EXPECT_NE(id_of(second, "C"), id_of(listing, "C"));
}

TEST_F(Grants, TheWindowMustStillBelongToTheGrantedProcess) {
    const auto a = windows->add({.title = "A", .pid = 7});
    const auto b = windows->add({.title = "B", .pid = 8});
    const Json listing = list();
    // A grant is tied to the window id and its pid at listing time; a changed pid and a vanished
    // window give the same error.
    windows->windows[a].pid = 70;  // the id now names another program's window
    windows->close(b);             // gone
    EXPECT_EQ(resolve(id_of(listing, "A")), "Selected window changed; choose it again");
    EXPECT_EQ(resolve(id_of(listing, "B")), "Selected window changed; choose it again");
    // The title is not compared again.
    const auto c = windows->add({.title = "C", .pid = 9});
    const Json again = list();
    windows->windows[c].title = "renamed";
    EXPECT_EQ(resolve(id_of(again, "C")), "window " + std::to_string(c) + " pid 9");
}

TEST_F(Grants, TheFixtureNeedsNoGrantAndIsCaseSensitive) {
    EXPECT_EQ(resolve("fixture"), "pattern") << "also before any listing";
    // Only the exact text "fixture" is special; other unknown ids, the empty one included, get the
    // generic error.
    EXPECT_EQ(resolve("Fixture"), "Choose a source again");
    EXPECT_EQ(resolve(""), "Choose a source again");
    state.grants.poison();
    EXPECT_EQ(resolve("fixture"), "pattern") << "no lock is taken for the fixture";
}

TEST_F(Grants, APoisonedTableIsReportedByEachUser) {
    windows->add({.title = "A"});
    const Json listing = list();
    // After poisoning, each entry point names its failing part: listing and start say "Preview
    // sources", resolution says "Source grants".
    state.grants.poison();
    auto listed = list_sources(state);
    EXPECT_EQ(listed ? "(ok)" : listed.error(), "Preview sources");
    EXPECT_EQ(resolve(id_of(listing, "A")), "Source grants");
    auto started = start_preview(state, id_of(listing, "A"), "h264", false);
    EXPECT_EQ(started ? "(ok)" : started.error(), "Preview sources");
    // The codec is judged before anything else.
    auto upper = start_preview(state, "fixture", "H264", false);
    // Codec names are case-sensitive: "H264" is refused even for the fixture, ahead of the
    // poisoned table.
    EXPECT_EQ(upper ? "(ok)" : upper.error(), "This preview supports H.264 and HEVC");
}

TEST_F(Grants, AStartWithAnUpperCaseCodecKeepsItsGrant) {
    windows->add({.title = "A", .pid = 7});
    const Json listing = list();
    // A start refused for its codec leaves the grant unused, so a later resolution does not get
    // the used-up error.
    auto refused = start_preview(state, id_of(listing, "A"), "HEVC", false);
    EXPECT_EQ(refused ? "(ok)" : refused.error(), "This preview supports H.264 and HEVC");
    EXPECT_NE(resolve(id_of(listing, "A")), "Choose a source again");
}

TEST(PreviewStartLine, ExactBytes) {
    // The line is compact JSON with keys in alphabetical order and null for an absent window or
    // pid, ended by a newline.
    EXPECT_EQ(preview_start_line(false, "h264", 77, std::nullopt, std::nullopt),
              "{\"audio\":false,\"codec\":\"h264\",\"exclude_pid\":77,\"window\":null,\"window_pid\":null}\n");
    // The largest 32-bit and 64-bit unsigned values are written as full decimal integers.
    EXPECT_EQ(preview_start_line(true, "hevc", 4294967295u, 18446744073709551615ull, 12),
              "{\"audio\":true,\"codec\":\"hevc\",\"exclude_pid\":4294967295,\"window\":18446744073709551615,"
              "\"window_pid\":12}\n");
}

}  // namespace
}  // namespace zarvel::media_preview
