// The host's output lines turned into the preview status, over outputs held in memory and delivered in
// pieces of every size.
#include <gtest/gtest.h>

#include <cstring>

#include "common/json.hpp"
#include "desktop/src/screen_capture/preview_status.hpp"

namespace zarvel::media_preview {
namespace {

using json::Json;

// The generation every reader in this file runs as; a status must carry it for the reader to
// write.
const std::string kGen = "0b9e5b0a-3f5e-4c1e-9a43-2f1d7c8e9b10";

// An output delivered `piece` bytes per read.
PreviewLineReader::Source memory(std::string text, std::size_t piece) {
    // Both the text and the position are shared, so every copy of the source reads from the same
    // place.
    auto data = std::make_shared<std::string>(std::move(text));
    auto at = std::make_shared<std::size_t>(0);
    return [data, at, piece](std::span<char> into) -> std::ptrdiff_t {
        // Each read hands over at most piece bytes, never more than the buffer holds, and 0 once
        // everything has been delivered, which marks the end of output.
        const std::size_t n = std::min({piece, into.size(), data->size() - *at});
        std::memcpy(into.data(), data->data() + *at, n);
        *at += n;
        return static_cast<std::ptrdiff_t>(n);
    };
}

std::string pad_line(std::size_t bytes) {
    const std::string head = R"({"pad":")", tail = "\",\"state\":\"running\"}\n";
    // The head is 8 bytes and the tail 21 (its line feed included), so pad_line(4096) holds 4067 x
    // characters and is exactly 4096 bytes long.
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// The status after the whole output was read by a reader of generation kGen.
std::string run(const std::string& output, std::size_t piece, Json before = Json()) {
    // By default the status is a starting one of kGen, the state the desktop leaves before the
    // host writes anything.
    Poisonable<Json> status(before.is_null() ? Json{{"encrypted", false}, {"generation", kGen}, {"state", "starting"}}
                                             : before);
    PreviewLineReader reader(memory(output, piece));
    read_status_lines(status, kGen, reader);
    auto s = status.lock();
    // Dumping sorts the keys, which lets the expectations be written as fixed strings.
    return json::dump(**s);
}

// What the end of output leaves when no stopped or failed object was taken last.
const std::string kFailed = R"({"encrypted":false,"error":"Native preview closed unexpectedly","generation":")" +
                            kGen + R"(","state":"failed"})";

TEST(PreviewStatusLines, WhatEachOutputLeaves) {
    const std::string g = R"(","state":")";
    struct Case {
        std::string name;
        std::string output;
        std::string expect;
    } cases[] = {
        {"no output", "", kFailed},
        {"a kept line then the end", "{\"state\":\"running\",\"b\":1,\"a\":{\"z\":1,\"y\":2}}\n", kFailed},
        {"stopped by the host", "{\"state\":\"stopped\",\"frames\":3}\n",
         R"({"frames":3,"generation":")" + kGen + g + "stopped\"}"},
        {"failed by the host, keys sorted at every level",
         "{\"state\":\"failed\",\"error\":\"gone\",\"z\":{\"b\":1,\"a\":[{\"d\":1,\"c\":2}]}}\n",
         R"({"error":"gone","generation":")" + kGen + R"(","state":"failed","z":{"a":[{"c":2,"d":1}],"b":1}})"},
        {"the host's own generation is overwritten", "{\"generation\":\"other\",\"state\":\"stopped\"}\n",
         R"({"generation":")" + kGen + g + "stopped\"}"},
        {"diagnostics are skipped", "{\"state\":\"stopped\"}\n{\"diagnostic\":true,\"state\":\"running\"}\n",
         R"({"generation":")" + kGen + g + "stopped\"}"},
        {"diagnostic false is a status", "{\"diagnostic\":false,\"state\":\"stopped\"}\n",
         R"({"diagnostic":false,"generation":")" + kGen + g + "stopped\"}"},
        {"non-objects are skipped", "{\"state\":\"stopped\"}\n[1,2]\n\"text\"\n7\ntrue\n",
         R"({"generation":")" + kGen + g + "stopped\"}"},
        {"null becomes the generation alone, then the end fails it", "null\n", kFailed},
        {"a carriage return before the line feed", "{\"state\":\"stopped\"}\r\n",
         R"({"generation":")" + kGen + g + "stopped\"}"},
        {"an empty line ends the reading", "{\"state\":\"running\"}\n\n{\"state\":\"stopped\"}\n", kFailed},
        {"not JSON ends the reading", "{\"state\":\"stopped\"}\nnot json\n{\"state\":\"running\"}\n",
         R"({"generation":")" + kGen + g + "stopped\"}"},
        {"a duplicate key is not taken", "{\"state\":\"stopped\",\"state\":\"running\"}\n", kFailed},
        {"the output ends mid-line", "{\"state\":\"stopped\"}\n{\"state\":\"run", R"({"generation":")" + kGen + g + "stopped\"}"},
        {"a status that ended mid-line", "{\"state\":\"stopped\"}", kFailed},
        {"4096 bytes are kept", pad_line(4096) + "{\"state\":\"stopped\"}\n",
         R"({"generation":")" + kGen + g + "stopped\"}"},
        {"4097 bytes end the reading", pad_line(4097) + "{\"state\":\"stopped\"}\n", kFailed},
        {"4097 bytes after a stopped status", "{\"state\":\"stopped\"}\n" + pad_line(4097),
         R"({"generation":")" + kGen + g + "stopped\"}"},
        {"a failed object at the end of the output", pad_line(100) + "{\"state\":\"failed\",\"error\":\"e\"}\n",
         R"({"error":"e","generation":")" + kGen + g + "failed\"}"},
    };
    for (const auto& c : cases) {
        // Each output is cut into pieces of 1, 7, 4096 and 100000 bytes, so lines are split across
        // reads at every kind of boundary.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100000}}) {
            SCOPED_TRACE(c.name + ", read " + std::to_string(piece) + " at a time");
            EXPECT_EQ(run(c.output, piece), c.expect);
        }
    }
}

TEST(PreviewStatusLines, TheLargestLineIsStoredWhole) {
    const std::string line = pad_line(4096);
    Poisonable<Json> status(Json{{"generation", kGen}});
    // Reads of 3000 bytes split each 4096-byte line over two reads, and the second line starts
    // partway through a read.
    PreviewLineReader reader(memory(line + line, 3000));
    std::string got;
    ASSERT_TRUE(reader.next(got));
    // The returned line keeps its line feed, since pad_line ends with one.
    EXPECT_EQ(got, line);
    ASSERT_TRUE(reader.next(got));
    EXPECT_EQ(got, line);
    // Once both lines are returned, the next call reports the end.
    EXPECT_FALSE(reader.next(got));
}

TEST(PreviewStatusLines, AStaleReaderNeverWritesAndStopsAtItsNextLine) {
    const Json stopped = {{"encrypted", false}, {"state", "stopped"}};
    // A status without kGen, here a stopped one, is left untouched.
    EXPECT_EQ(run("{\"state\":\"late\"}\n", 5, stopped), json::dump(stopped));
    const Json newer = {{"encrypted", false}, {"generation", "newer"}, {"state", "starting"}};
    // The status of a newer start is left as it was, for later lines as well.
    EXPECT_EQ(run("{\"state\":\"late\"}\n{\"state\":\"later\"}\n", 5, newer), json::dump(newer));
    EXPECT_EQ(run("", 5, newer), json::dump(newer)) << "the end of output leaves another start's status";

    // The reader reads no further once a line found another generation.
    std::size_t reads = 0;
    Poisonable<Json> status(newer);
    // The first line, {"a":1} plus its line feed, is exactly 8 bytes, so it arrives whole in the
    // first read.
    auto source = memory("{\"a\":1}\n" + std::string(20000, ' '), 8);
    PreviewLineReader reader([&](std::span<char> into) {
        ++reads;
        return source(into);
    });
    read_status_lines(status, kGen, reader);
    // At most two reads means the 20000 spaces after it were never drained.
    EXPECT_LE(reads, 2u);
}

TEST(PreviewStatusLines, APoisonedStatusEndsTheReaderWithoutWriting) {
    Poisonable<Json> status(Json{{"generation", kGen}, {"state", "starting"}});
    status.poison();
    PreviewLineReader reader(memory("{\"state\":\"running\"}\n", 100));
    read_status_lines(status, kGen, reader);
    // The reader returned without writing, and the status is still poisoned.
    EXPECT_TRUE(status.poisoned());
}

TEST(PreviewStatusLines, TheDesktopsOwnObjects) {
    EXPECT_EQ(json::dump(idle_status()), R"({"encrypted":false,"state":"idle"})");
    EXPECT_EQ(json::dump(starting_status("g")), R"({"encrypted":false,"generation":"g","state":"starting"})");
    EXPECT_EQ(json::dump(stopped_status()), R"({"encrypted":false,"state":"stopped"})");
    EXPECT_EQ(json::dump(failed_status("g")),
              R"({"encrypted":false,"error":"Native preview closed unexpectedly","generation":"g","state":"failed"})");
}

}  // namespace
}  // namespace zarvel::media_preview
