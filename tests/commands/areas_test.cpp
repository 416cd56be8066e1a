// The program's whole binding: every row is bound by its area or listed as not available, never both;
// every request record is read at its length only; and the command harness answers calls over its
// JSON lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/src/api/session_store.hpp"
#include "desktop/src/commands/areas.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/record_keys.hpp"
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

std::vector<std::string> keys_of(const json::Json& record) {
    std::vector<std::string> keys;
    if (record.is_object())
        for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Records reach the page with their keys in the order their owners write them: through the harness,
// which carries a reply as the program's JSON text, the same text the real bridge hands the page.
TEST(CommandHarness, RecordRepliesKeepTheirKeyOrder) {
    test::PrivateHome home;
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const auto* account = test::kRecordKeysAccount;
    ASSERT_TRUE(api::save_session({account[0], account[1], account[2], account[3]}));
    Registry registry(bind_command_areas, false);
    std::vector<std::string> lines;
    std::vector<const test::RecordKeysCase*> asked;
    for (const auto& c : test::record_keys_cases()) {
        if (!registry.bound(match_command(c.command))) continue;  // not built
        lines.push_back(std::string(R"({"id": )") + std::to_string(lines.size()) + R"(, "command": ")" + c.command +
                        R"(", "args": )" + c.args + "}");
        asked.push_back(&c);
    }
    const auto replies = run_harness(lines);
    ASSERT_EQ(replies.size(), lines.size());
    for (const auto& reply : replies) {
        const auto& c = *asked.at(reply["id"].get<std::size_t>());
        ASSERT_TRUE(reply.contains("ok")) << c.command << ": " << reply.dump();
        const json::Json& record = reply["ok"].at(json::Json::json_pointer(c.record));
        EXPECT_EQ(keys_of(record), c.keys) << c.command << " " << c.record;
    }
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

// Every request record in its array form, through the program's own binding: an array of the
// record's length passes the reader (the call then fails or succeeds for other reasons: a window
// guard, a source that does not exist), a shorter or a longer one is refused as it stands with the
// reader's sentence, never filled up. Calls come from the tray panel, so rows with the account guard
// stop at the guard once their arguments were read, before anything is sent anywhere.
TEST(CommandAreas, PositionalRecordsAreTakenOnlyAtTheirLength) {
    test::PrivateHome home;
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    Registry registry(bind_command_areas, false);
    auto call = [&](const std::string& command, json::Json args) {
        return test::call_text(registry, "zarvel-tray-panel", command, std::move(args));
    };
    using J = json::Json;
    struct Case {
        const char* command;
        const char* key;
        const char* record;  // as the sentences name it
        J exact;             // an array of the record's length
    };
    const Case cases[] = {
        {"zarvel_api_request", "request", "struct ZarvelApiRequestBody", J::array({"GET", "/v1/zarvel/me", nullptr})},
        {"zarvel_auth_request", "request", "struct ZarvelAuthRequestBody", J::array({"guest", J::object()})},
        {"zarvel_match_room", "request", "struct ZarvelRoomMatchRequest", J::array({nullptr, "EU", nullptr, nullptr})},
        {"zarvel_capture_share_frame", "request", "struct ZarvelShareFrameRequest",
         J::array({"screen:99", "screen", nullptr, nullptr, nullptr})},
        {"zarvel_start_screen_share_session", "request", "struct ZarvelStartShareSessionRequest",
         J::array({"screen:99", "window", nullptr, nullptr, nullptr, nullptr})},
        {"zarvel_native_rtc_add_ice_candidate", "candidate", "struct ZarvelNativeRtcIceCandidate",
         J::array({"candidate:1", nullptr, nullptr, nullptr})},
        {"zarvel_native_rtc_set_remote_description", "description", "struct ZarvelNativeRtcDescription",
         J::array({"answer", "v=0"})},
        {"zarvel_media_room_control", "command", "struct VoiceMute", J::array({"voice_mute", true})},
    };
    for (const Case& c : cases) {
        if (!registry.bound(match_command(c.command))) continue;  // its area is not built
        const std::size_t fields = c.exact.size() - (std::string_view(c.command) == "zarvel_media_room_control");
        auto args = [&](J record) {
            J a{{c.key, std::move(record)}};
            a["transportId"] = "t";
            a["sessionId"] = "s";
            return a;
        };
        const std::string prefix = "error: " + std::string(c.command) + " got an invalid argument \"" + c.key + "\": ";
        const std::string exact = call(c.command, args(c.exact));
        EXPECT_FALSE(exact.starts_with(prefix)) << c.command << ": " << exact;

        J shorter = c.exact;
        shorter.erase(shorter.size() - 1);
        const std::string what = std::string_view(c.command) == "zarvel_media_room_control" ? "VoiceMute: " : "";
        EXPECT_EQ(call(c.command, args(shorter)),
                  prefix + what + "invalid length " + std::to_string(fields - 1) + ", expected " + c.record +
                      " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements"))
            << c.command;

        J longer = c.exact;
        longer.push_back(nullptr);
        EXPECT_EQ(call(c.command, args(longer)),
                  prefix + what + "invalid length " + std::to_string(fields + 1) + ", expected fewer elements in array")
            << c.command;
    }
    // The detectables' list elements: two elements exactly.
    const std::string list_prefix = "error: activity_set_detectables got an invalid argument \"list\": ";
    EXPECT_EQ(call("activity_set_detectables", J{{"list", J::array({J::array({"g", J::array({"g.exe"})})})}}), "null");
    EXPECT_EQ(call("activity_set_detectables", J{{"list", J::array({J::array({"g"})})}}),
              list_prefix + "invalid length 1, expected struct Detectable with 2 elements");
    EXPECT_EQ(call("activity_set_detectables", J{{"list", J::array({J::array({"g", J::array(), 1})})}}),
              list_prefix + "invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace zarvel::commands
