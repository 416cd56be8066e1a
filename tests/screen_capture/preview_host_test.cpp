// The preview host process and its pipe protocol against the scriptable test host, staged as the
// preview program of a payload of the test's own.
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "desktop/src/screen_capture/preview_host.hpp"
#include "tests/media_room_process/proc_util.hpp"
#include "tests/media_runtime/test_payload.hpp"
#include "tests/screen_capture/preview_fakes.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::media_preview {
namespace {

using json::Json;
using namespace std::chrono_literals;

// This process's children that have not been reaped (zombies included).
std::vector<int> own_children() {
    std::vector<int> out;
    const int self = ::getpid();
    // Scans each all-digit /proc entry and keeps those whose stat line names this process as
    // parent, so a child that ended but was not yet waited for still counts.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        // A process that ended between the listing and the read gives no line and is skipped.
        if (!std::getline(in, line)) continue;
        // The command name in parentheses may itself hold spaces or ')', so the last ')' is used;
        // one space follows it, hence close + 2 lands on the state letter, which is followed by
        // the parent pid.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        if (rest >> state >> ppid && ppid == self) out.push_back(std::stoi(name));
    }
    return out;
}

// Success becomes its compact JSON and failure becomes "error: " plus the message, so both kinds
// of answer compare as one string.
std::string text_of(const Result<Json>& r) {
    return r ? json::dump(*r) : "error: " + r.error();
}

struct PreviewHostTest : ::testing::Test {
    test::TempDir local;
    // The scriptable host built for these tests is read into the payload's third entry, which the
    // staged runtime then runs as the preview program.
    test::TestPayload payload{{"e", "w", test::read_file(ZARVEL_TEST_PREVIEW_HOST), "q", "a"}};
    media_runtime::RuntimeStage stage;
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    // emplace ends the previous scope before setting the new steps, so each host_script call
    // decides what the next started host does.
    std::optional<test::ScopedEnv> script;
    // Declared after windows, stage, payload and local because make_state reads them, and members
    // are initialised in declaration order.
    std::unique_ptr<PreviewState> state = make_state();

    // The own pid given here comes back as exclude_pid in the start line (4242 in the expectations
    // below), and grace bounds how long a stop waits before killing the host.
    std::unique_ptr<PreviewState> make_state(std::chrono::milliseconds grace = 3000ms) {
        PreviewOptions o;
        o.windows = windows;
        o.own_pid = kOwnPid;
        o.stop_grace = grace;
        // The runtime is staged on demand into this test's own temporary folder, which the inner
        // callback supplies.
        o.runtime = [this] {
            return stage.ensure(payload.payload, [this] { return std::optional<std::filesystem::path>(local.path()); });
        };
        return std::make_unique<PreviewState>(std::move(o));
    }
    void host_script(const std::string& steps) { script.emplace("ZARVEL_TEST_PREVIEW_SCRIPT", steps); }
    Json status() {
        auto s = preview_status(*state);
        // A failed status read fails the test and yields a null Json, so state_text then gives an
        // empty string.
        EXPECT_TRUE(s) << s.error();
        return s ? *s : Json();
    }
    std::string state_text() {
        const Json s = status();
        return s.contains("state") && s["state"].is_string() ? s["state"].get<std::string>() : "";
    }
    bool wait_state(const std::string& want) {
        // Polls the status through test::wait_for and gives false if the wanted state never
        // appears.
        return test::wait_for([&] { return state_text() == want; });
    }
    void TearDown() override {
        // Resetting the state first ends any host; then every child must be reaped, so a leftover
        // host fails the test.
        state.reset();
        EXPECT_TRUE(test::wait_for([] { return own_children().empty(); })) << "a host was left behind";
    }
};

TEST_F(PreviewHostTest, TheStartLineForTheFixtureAndForAGrantedWindow) {
    host_script("echo-start\nwait-stop\nemit {\"state\":\"stopped\"}");
    // Before any start the status is idle and carries no generation.
    EXPECT_EQ(text_of(preview_status(*state)), R"({"encrypted":false,"state":"idle"})");
    auto started = start_preview(*state, "fixture", "h264", false);
    ASSERT_TRUE(started) << started.error();
    const std::string generation = (*started)["generation"];
    // 36 characters is the length of a hyphenated UUID string, the same shape as kGen in the
    // status tests.
    EXPECT_EQ(generation.size(), 36u);
    ASSERT_TRUE(wait_state("started"));
    // The host echoed the start line it received: for the fixture both window and window_pid are
    // null.
    EXPECT_EQ(json::dump(status()),
              R"({"generation":")" + generation +
                  R"(","line":"{\"audio\":false,\"codec\":\"h264\",\"exclude_pid\":4242,\"window\":null,\"window_pid\":null}","state":"started"})");
    // The stop answers the desktop's own stopped object, not the host's emitted one, and it
    // carries no generation.
    EXPECT_EQ(text_of(stop_preview(*state)), R"({"encrypted":false,"state":"stopped"})");

    const auto w = windows->add({.title = "Editor", .pid = 3131});
    auto listing = list_sources(*state);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ((*listing)["available"], true);
    // Entry 0 is the fixture; entry 1 is the grant id for the added window.
    const std::string id = (*listing)["sources"][1]["id"];
    started = start_preview(*state, id, "hevc", true);
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE((*started)["generation"], generation) << "each start has a generation of its own";
    ASSERT_TRUE(wait_state("started"));
    // A granted window puts its id and owning pid (3131) in the start line, along with the chosen
    // codec and audio flag.
    EXPECT_EQ(status()["line"], "{\"audio\":true,\"codec\":\"hevc\",\"exclude_pid\":4242,\"window\":" +
                                    std::to_string(w) + ",\"window_pid\":3131}");
    EXPECT_EQ(text_of(stop_preview(*state)), R"({"encrypted":false,"state":"stopped"})");
    // A grant serves one start only; reusing the id after the stop is refused.
    EXPECT_EQ(text_of(start_preview(*state, id, "h264", false)), "error: Choose a source again");
}

TEST_F(PreviewHostTest, OnlyOneHostAtATimeAndOneThatEndedIsReplaced) {
    host_script("echo-start\nwait-stop");
    ASSERT_TRUE(start_preview(*state, "fixture", "h264", false));
    windows->add({.title = "Editor"});
    auto listing = list_sources(*state);
    const std::string id = (*listing)["sources"][1]["id"];
    // A start is refused while a host runs, even with a valid grant.
    EXPECT_EQ(text_of(start_preview(*state, id, "h264", false)), "error: Stop the current preview first");
    // The refused attempt still used up the grant.
    EXPECT_EQ(text_of(start_preview(*state, id, "h264", false)), "error: Choose a source again")
        << "the refused start used its grant";
    ASSERT_TRUE(stop_preview(*state));

    // A host that ends by itself: its output ended without a final status.
    host_script("echo-start\nexit 0");
    auto first = start_preview(*state, "fixture", "h264", false);
    ASSERT_TRUE(first);
    // The host ended without a final status, so the reader leaves the generic failure for this
    // generation.
    ASSERT_TRUE(wait_state("failed"));
    EXPECT_EQ(json::dump(status()), R"({"encrypted":false,"error":"Native preview closed unexpectedly","generation":")" +
                                        (*first)["generation"].get<std::string>() + R"(","state":"failed"})");
    // This host writes a stopped status with an extra key and then ends.
    host_script("emit {\"state\":\"stopped\",\"by\":\"host\"}");
    auto second = start_preview(*state, "fixture", "h264", false);
    ASSERT_TRUE(second) << "no stop needed after the host ended: " << second.error();
    ASSERT_TRUE(wait_state("stopped"));
    // The host's object replaces the desktop's, so "encrypted" is absent and "by" is kept, with
    // the generation added.
    EXPECT_EQ(json::dump(status()), R"({"by":"host","generation":")" + (*second)["generation"].get<std::string>() +
                                        R"(","state":"stopped"})")
        << "a host that says stopped and ends keeps its status";
}

TEST_F(PreviewHostTest, DiagnosticsAndNonObjectsAreSkippedAndTheLineLimitHolds) {
    // A diagnostic, an array and a number are all skipped; pad 4096 writes a line of exactly 4096
    // bytes, including its line feed.
    host_script("emit {\"diagnostic\":true,\"state\":\"noise\"}\nemit [1]\nemit 5\npad 4096\nwait-stop");
    ASSERT_TRUE(start_preview(*state, "fixture", "h264", false));
    ASSERT_TRUE(wait_state("padded"));
    // The padding is 4096 minus the 28 bytes of {"pad":" and ","state":"padded"} plus the line
    // feed.
    EXPECT_EQ(status()["pad"].get<std::string>().size(), 4096u - 28u);
    ASSERT_TRUE(stop_preview(*state));

    // One byte over the limit ends the reading, so the stopped line after it is never taken, even
    // though the host is still waiting.
    host_script("pad 4097\nemit {\"state\":\"stopped\"}\nwait-stop");
    auto started = start_preview(*state, "fixture", "h264", false);
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_state("failed")) << "4097 bytes end the reading while the host still runs";
    // The failure belongs to this start's generation.
    EXPECT_EQ(status()["generation"], (*started)["generation"]);
    ASSERT_TRUE(stop_preview(*state));

    // The last object the host writes before its output ends is kept as it is, rather than the
    // generic failure.
    host_script("emit {\"state\":\"running\"}\nemit {\"state\":\"failed\",\"error\":\"Capture lost\"}");
    started = start_preview(*state, "fixture", "h264", false);
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_state("failed"));
    EXPECT_EQ(status()["error"], "Capture lost") << "the host's failure at the end of its output is kept";
    ASSERT_TRUE(stop_preview(*state));
}

TEST_F(PreviewHostTest, AStaleReaderNeverOverwritesANewerStart) {
    // The first host leaves a process behind that holds its output and writes after the next start.
    host_script("echo-start\nlate 1500 {\"state\":\"stale\"}\nwait-stop");
    auto first = start_preview(*state, "fixture", "h264", false);
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_state("started"));
    auto stopped = stop_preview(*state);
    EXPECT_EQ(text_of(stopped), R"({"encrypted":false,"state":"stopped"})");

    host_script("emit {\"state\":\"running\"}\nwait-stop");
    auto second = start_preview(*state, "fixture", "h264", false);
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_state("running"));
    std::this_thread::sleep_for(2500ms);  // the late line has been written meanwhile
    // The status is exactly the second start's: the stale line did not replace or add anything.
    EXPECT_EQ(json::dump(status()), R"({"generation":")" + (*second)["generation"].get<std::string>() +
                                        R"(","state":"running"})");
    ASSERT_TRUE(stop_preview(*state));
    // A short pause lets any reader still running act before the final check, which must still
    // read stopped.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(text_of(preview_status(*state)), R"({"encrypted":false,"state":"stopped"})");
}

TEST_F(PreviewHostTest, AHostThatIgnoresTheStopIsKilledAfterTheGrace) {
    // This host never reads its input, so only the kill after the grace can end it.
    host_script("echo-start\nsleep 600000");
    ASSERT_TRUE(start_preview(*state, "fixture", "h264", false));
    ASSERT_TRUE(wait_state("started"));
    // The single child is the host itself.
    ASSERT_EQ(own_children().size(), 1u);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(stop_preview(*state)), R"({"encrypted":false,"state":"stopped"})");
    const auto took = std::chrono::steady_clock::now() - begin;
    // The grace is 3000 ms; 100 ms of slack allows for clock and scheduling noise.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(own_children().empty()) << "killed and reaped before the stop answered";

    // A host that honours the stop ends long before the grace.
    host_script("wait-stop");
    ASSERT_TRUE(start_preview(*state, "fixture", "h264", false));
    const auto quick = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_preview(*state));
    // wait-stop ends as soon as the stop arrives, well within the 3000 ms grace.
    EXPECT_LT(std::chrono::steady_clock::now() - quick, 2500ms);
    // Stopping with nothing running still answers stopped.
    EXPECT_EQ(text_of(stop_preview(*state)), R"({"encrypted":false,"state":"stopped"})") << "nothing running";
}

TEST_F(PreviewHostTest, AStartThatFailsAfterTheHostStartedLeavesNoHost) {
    host_script("echo-start\nsleep 600000");
    // With the runtime slot poisoned the start fails; because the script keeps any host alive for
    // ten minutes, having no children left shows a started host was killed and reaped.
    state->runtime_slot.poison();
    EXPECT_EQ(text_of(start_preview(*state, "fixture", "h264", false)), "error: Preview runtime");
    EXPECT_TRUE(own_children().empty()) << "the host was killed and reaped";
    // The failed start left the status at idle.
    EXPECT_EQ(text_of(preview_status(*state)), R"({"encrypted":false,"state":"idle"})");

    // Replacing the state ends the previous one before a fresh one is made.
    state = make_state();
    // A poisoned status makes both start and stop fail with the same message.
    state->status->poison();
    EXPECT_EQ(text_of(start_preview(*state, "fixture", "h264", false)), "error: Preview status");
    EXPECT_TRUE(own_children().empty());
    EXPECT_EQ(text_of(stop_preview(*state)), "error: Preview status");

    state = make_state();
    // A poisoned owner lock fails start and stop alike.
    state->owner.poison();
    EXPECT_EQ(text_of(start_preview(*state, "fixture", "h264", false)), "error: Preview owner");
    EXPECT_EQ(text_of(stop_preview(*state)), "error: Preview owner");
}

TEST_F(PreviewHostTest, RuntimeFailuresAreAnsweredUnchanged) {
    // The third entry is not a program, so staging the runtime fails and start passes that error
    // through as it is.
    test::TestPayload broken{{"e", "w", "not a program", "q", "a"}};
    media_runtime::RuntimeStage other;
    PreviewOptions o;
    o.windows = windows;
    o.runtime = [&] {
        return other.ensure(broken.payload, [this] { return std::optional<std::filesystem::path>(local.path()); });
    };
    PreviewState bad(std::move(o));
    EXPECT_EQ(text_of(start_preview(bad, "fixture", "h264", false)), "error: Build the native media preview first");
    PreviewOptions none;
    none.windows = windows;
    // A runtime that cannot find its folder returns its own message, which start repeats word for
    // word.
    none.runtime = []() -> Result<media_runtime::RuntimeDir> { return fail("No local app data folder"); };
    PreviewState missing(std::move(none));
    EXPECT_EQ(text_of(start_preview(missing, "fixture", "h264", false)), "error: No local app data folder");
    auto listing = list_sources(missing);
    ASSERT_TRUE(listing);
    // Listing still succeeds without a runtime, but reports the preview as unavailable.
    EXPECT_EQ((*listing)["available"], false);
}

}  // namespace
}  // namespace zarvel::media_preview
