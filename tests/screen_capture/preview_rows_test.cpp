// The four preview rows through the command harness: their window guard after the arguments, the
// codec refused before anything else, the idle and stopped objects, and a listing without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "common/json.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::media_preview {
namespace {

TEST(PreviewRows, AnswerThroughTheCommandLayer) {
    test::PrivateHome home;
    // DISPLAY is unset, so there is no X server, and the listing offers the fixture only.
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::TempDir dir;
    const std::vector<std::string> lines = {
        R"({"id":1,"window":"main","command":"zarvel_media_preview_status"})",
        R"({"id":2,"window":"zarvel-tray-panel","command":"zarvel_media_preview_status"})",
        R"({"id":3,"window":"main","command":"zarvel_media_preview_start","args":{"sourceId":"fixture","codec":"H264","audio":false}})",
        R"({"id":4,"window":"zarvel-tray-panel","command":"zarvel_media_preview_start","args":{"sourceId":"fixture","codec":"h264"}})",
        R"({"id":5,"window":"zarvel-tray-panel","command":"zarvel_media_preview_stop"})",
        R"({"id":6,"window":"main","command":"zarvel_media_preview_stop"})",
        R"({"id":7,"window":"main","command":"zarvel_media_preview_sources"})",
        R"({"id":8,"window":"main","command":"zarvel_media_preview_start","args":{"sourceId":"not-a-grant","codec":"hevc","audio":true}})",
    };
    std::string input;
    // The harness takes one JSON request per line on its input.
    for (const auto& l : lines) input += l + "\n";
    test::write_file(dir.path() / "in.jsonl", input);
    const auto out = dir.path() / "out.jsonl";
    // The paths are wrapped in single quotes for the shell, and stderr is discarded so only
    // replies reach the output file.
    const std::string cmd = std::string("'") + ZARVEL_HARNESS + "' < '" + (dir.path() / "in.jsonl").string() +
                            "' > '" + out.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::map<int, std::string> by_id;
    std::istringstream text(test::read_file(out));
    // Replies are keyed by id with the id removed, so the check does not depend on the order of
    // the replies.
    for (std::string line; std::getline(text, line);) {
        auto j = json::parse_strict(line);
        ASSERT_TRUE(j) << line;
        const int id = (*j)["id"];
        j->erase("id");
        by_id[id] = json::dump(*j);
    }
    const std::string guard = R"({"error":"Preview controls are only available in the main Zarvel window"})";
    EXPECT_EQ(by_id[1], R"({"ok":{"encrypted":false,"state":"idle"}})");
    EXPECT_EQ(by_id[2], guard);
    // Upper-case "H264" is refused by the codec check even from the main window.
    EXPECT_EQ(by_id[3], R"({"error":"This preview supports H.264 and HEVC"})");
    // Id 4 comes from the tray panel but lacks "audio", and it gets the missing-argument error
    // rather than the window guard.
    EXPECT_EQ(by_id[4], R"({"error":"zarvel_media_preview_start needs the argument \"audio\""})")
        << "arguments are read before the window is checked";
    EXPECT_EQ(by_id[5], guard);
    // A stop from the main window with nothing running answers the stopped object.
    EXPECT_EQ(by_id[6], R"({"ok":{"encrypted":false,"state":"stopped"}})");
    // Without a display the listing is still available, with its 10 second limit and local-preview
    // scope.
    EXPECT_EQ(by_id[7], R"({"ok":{"available":true,"maxSeconds":10,"scope":"local-preview","sources":[{"id":"fixture","title":"Zarvel test pattern"}]}})");
    // An id that was never granted is answered like a used grant.
    EXPECT_EQ(by_id[8], R"({"error":"Choose a source again"})");
}

}  // namespace
}  // namespace zarvel::media_preview
