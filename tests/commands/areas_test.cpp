// The program's whole binding: every row is bound by its area or listed as not available, never both;
// and the command harness answers calls over its JSON lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/src/commands/areas.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::commands {
namespace {

TEST(CommandAreas, EveryRowIsBoundOrListedNeverBoth) {
    Registry registry(bind_command_areas, false);
    for (const auto& problem : registry.problems()) ADD_FAILURE() << problem;
    std::size_t listed = not_available_commands().size(), bound = 0;
    for (std::size_t i = 0; i < kCommandCount; ++i) bound += registry.bound(i) ? 1 : 0;
    EXPECT_EQ(bound + listed, kCommandCount);
}

std::vector<json::Json> run_harness(const std::vector<std::string>& lines) {
    test::TempDir dir;
    test::write_file(dir.path() / "in.jsonl", [&] {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }());
    const auto out = dir.path() / "out.jsonl";
    const std::string cmd = std::string("'") + ZARVEL_HARNESS + "' < '" + (dir.path() / "in.jsonl").string() +
                            "' > '" + out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<json::Json> replies;
    std::istringstream text(test::read_file(out));
    for (std::string line; std::getline(text, line);) {
        auto j = json::parse_strict(line);
        EXPECT_TRUE(j) << line;
        if (j) replies.push_back(*j);
    }
    return replies;
}

TEST(CommandHarness, AnswersASampleOfCalls) {
    test::PrivateHome home;
    Registry registry(bind_command_areas, false);
    // A row whose area is not built, if there is one left.
    std::string unbound;
    for (std::size_t i = 0; i < kCommandCount && unbound.empty(); ++i)
        if (!registry.bound(i)) unbound = std::string(kCommands[i].name);

    std::vector<std::string> lines = {
        R"({"id": 1, "window": "main", "command": "zarvel_overlay_panel", "args": {"open": true}})",
        R"({"id": 2, "command": "zarvel_overlay_panel", "args": {"open": "yes"}})",
        R"({"id": 3, "command": "Zarvel_overlay_panel", "args": {"open": true}})",
        R"({"id": 4, "command": "zarvel_set_render_visible", "args": {"visible": false}})",
        R"(not json)",
    };
    if (!unbound.empty()) lines.push_back(R"({"id": 5, "command": ")" + unbound + R"("})");
    const auto replies = run_harness(lines);
    ASSERT_EQ(replies.size(), lines.size());
    std::map<int, json::Json> by_id;
    int without_id = 0;
    for (const auto& r : replies) {
        if (r.contains("id"))
            by_id[r["id"].get<int>()] = r;
        else
            ++without_id;
    }
    EXPECT_EQ(without_id, 1);
    EXPECT_EQ(by_id[1], (json::Json{{"ok", nullptr}, {"id", 1}}));
    EXPECT_NE(by_id[2]["error"].get<std::string>().find("\"open\""), std::string::npos);
    EXPECT_TRUE(by_id[3].contains("error"));  // not a command: the shell's own refusal
    EXPECT_EQ(by_id[4], (json::Json{{"ok", nullptr}, {"id", 4}}));
    if (!unbound.empty()) {
        EXPECT_EQ(by_id[5]["error"], unbound + " is not available in this build");
    }
}

}  // namespace
}  // namespace zarvel::commands
