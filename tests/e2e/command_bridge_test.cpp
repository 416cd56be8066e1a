// The command layer as the pages meet it, in the built test program under Xvfb with a private HOME:
// calls go through the real page bridge of the main window and of the tray panel, and the probe
// reports what each page's promise settled with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "common/json.hpp"

#include "tests/e2e/program.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

// WebKit's first start is slow on a busy machine; a ceiling, not a speed target.
constexpr auto kStart = 90s;

Program::Env desktop_env(Program::Env extra) {
    Program::Env env = {{"NO_AT_BRIDGE", "1"}, {"ZARVEL_TEST_PROBE", "1"}};
    if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
}

bool has_display() {
    return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

// The outcomes the probe reported for the calls made from each window, by window label.
std::map<std::string, json::Json> call_outcomes(Program& program, std::size_t windows) {
    std::map<std::string, json::Json> outcomes;
    const auto end = std::chrono::steady_clock::now() + kStart;
    std::size_t seen = 0;
    while (outcomes.size() < windows && std::chrono::steady_clock::now() < end) {
        auto text = program.stderr_text();
        std::size_t at = 0;
        std::size_t index = 0;
        while ((at = text.find("[test-probe] {\"window\"", at)) != std::string::npos) {
            auto line_end = text.find('\n', at);
            if (index++ >= seen) {
                auto json = json::Json::parse(text.substr(at + 13, line_end - at - 13), nullptr, false);
                if (!json.is_discarded() && json.contains("calls")) outcomes[json.value("window", "")] = json["calls"];
                ++seen;
            }
            at = line_end;
        }
        std::this_thread::sleep_for(100ms);
    }
    return outcomes;
}

// The outcome of one command in a window's list.
json::Json outcome(const json::Json& calls, const std::string& command) {
    for (const auto& c : calls)
        if (c.value("command", "") == command) return c;
    return nullptr;
}

TEST(CommandBridge, MainGetsTheAnswerTheTrayPanelTheGuardAndAnUnknownNameIsRefused) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    PrivateHome home;
    Program app(ZARVEL_DESKTOP_TESTING, desktop_env({{"ZARVEL_TEST_PROBE_CALLS",
                                                      "main:zarvel_clock_offset,main:zarvel_no_such_command,"
                                                      "zarvel-tray-panel:zarvel_clock_offset"}}));
    auto outcomes = call_outcomes(app, 2);
    ASSERT_EQ(outcomes.size(), 2u) << app.stderr_text();

    // From main the command runs and its answer reaches the page: the clock offset, a number (no
    // clock sample taken yet).
    auto main_call = outcome(outcomes["main"], "zarvel_clock_offset");
    ASSERT_TRUE(main_call.is_object()) << outcomes["main"].dump();
    ASSERT_TRUE(main_call.contains("ok")) << main_call.dump();
    EXPECT_TRUE(main_call["ok"].is_number_integer()) << main_call.dump();

    // The same call from the tray panel is stopped by the window guard with its sentence.
    auto tray_call = outcome(outcomes["zarvel-tray-panel"], "zarvel_clock_offset");
    ASSERT_TRUE(tray_call.is_object()) << outcomes["zarvel-tray-panel"].dump();
    EXPECT_EQ(tray_call.value("error", ""), "Zarvel account commands are only available in the main window")
        << tray_call.dump();

    // A name that is no command is refused by the bridge itself, not answered as "not available".
    auto unknown = outcome(outcomes["main"], "zarvel_no_such_command");
    ASSERT_TRUE(unknown.is_object()) << outcomes["main"].dump();
    EXPECT_EQ(unknown.value("error", ""), "\"zarvel_isolation_refused\" is not a command of this program")
        << unknown.dump();

    // Each call reached the command handler from the window that made it.
    auto log = app.stderr_text();
    EXPECT_NE(log.find("[test-probe] invoke main zarvel_clock_offset"), std::string::npos) << log;
    EXPECT_NE(log.find("[test-probe] invoke zarvel-tray-panel zarvel_clock_offset"), std::string::npos)
        << log;
}

// The harness's answers, one JSON value a call, for calls given as (window, command).
std::vector<json::Json> harness_answers(const std::vector<std::pair<std::string, std::string>>& calls) {
    TempDir dir;
    const auto in = dir.path() / "calls.jsonl";
    const auto out = dir.path() / "answers.jsonl";
    std::string lines;
    for (std::size_t i = 0; i < calls.size(); ++i)
        lines += json::Json{{"id", i}, {"window", calls[i].first}, {"command", calls[i].second}}.dump() + "\n";
    write_file(in, lines);
    const std::string command = std::string("'") + ZARVEL_HARNESS_PATH + "' < '" + in.string() + "' > '" +
                                out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<json::Json> answers(calls.size());
    std::istringstream text(read_file(out));
    for (std::string line; std::getline(text, line);) {
        auto j = json::Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("id")) answers.at(j["id"].get<std::size_t>()) = j;
    }
    return answers;
}

TEST(CommandBridge, TheHarnessAnswersAsTheRealBridgeDoes) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    // A sample of every kind of answer: a value, a window guard, a row not built yet, a shell
    // operation granted to main and one refused to the tray panel.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"main", "zarvel_clock_offset"},
        {"zarvel-tray-panel", "zarvel_clock_offset"},
        {"main", "zarvel_clips_list"},
        {"main", "app|name"},
        {"zarvel-tray-panel", "app|name"},
    };
    std::string probe;
    for (const auto& [window, command] : calls) probe += (probe.empty() ? "" : ",") + window + ":" + command;
    PrivateHome home;
    Program app(ZARVEL_DESKTOP_TESTING, desktop_env({{"ZARVEL_TEST_PROBE_CALLS", probe}}));
    auto outcomes = call_outcomes(app, 2);
    ASSERT_EQ(outcomes.size(), 2u) << app.stderr_text();
    const auto answers = harness_answers(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].first + " " + calls[i].second);
        auto bridge = outcome(outcomes[calls[i].first], calls[i].second);
        ASSERT_TRUE(bridge.is_object());
        json::Json harness = answers[i];
        harness.erase("id");
        bridge.erase("command");
        EXPECT_EQ(bridge, harness);
    }
}

}  // namespace
}  // namespace zarvel::test
