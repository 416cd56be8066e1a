// The command pipe against the scriptable test endpoint, staged as the screen endpoint of a payload of
// the test's own.
#include "desktop/src/media_room_process/media_room_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>

#include <gtest/gtest.h>

#include "tests/media_room_process/proc_util.hpp"
#include "tests/media_runtime/test_payload.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::media_room_process {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temp directory, a payload whose screen endpoint is the scriptable test
// binary, and a RuntimeStage that stages that payload into the directory.
struct RoomPipe : ::testing::Test {
    test::TempDir local;
    test::TestPayload payload{{test::read_file(ZARVEL_TEST_ENDPOINT), "w", "p", "q", "a"}};
    media_runtime::RuntimeStage stage;

    // reply bounds how long a command waits for its answer and grace how long a stop waits before
    // forcing; the runtime callback captures this and stages only when a launch calls it, so the
    // fixture must outlive the options.
    RoomProcessOptions options(std::chrono::milliseconds reply = 10s, std::chrono::milliseconds grace = 3s) {
        RoomProcessOptions o;
        o.reply_deadline = reply;
        o.stop_grace = grace;
        o.runtime = [this] {
            return stage.ensure(payload.payload,
                                [this] { return std::optional<std::filesystem::path>(local.path()); });
        };
        return o;
    }
    // A failed launch marks the test failed but returns an empty NativeRoom, so later commands
    // fail instead of dereferencing nothing.
    NativeRoom launch(RoomProcessOptions o) {
        auto room = launch_native_room(std::move(o));
        EXPECT_TRUE(room) << room.error();
        return room ? std::move(*room) : NativeRoom();
    }
    NativeRoom launch() { return launch(options()); }
};

// Writes the name into extra under "op"; an "op" key already in extra is overwritten.
Json op(std::string name, Json extra = Json::object()) {
    extra["op"] = std::move(name);
    return extra;
}

// Folds both outcomes into one string so a single EXPECT_EQ checks either, e.g. a null success
// becomes "(ok) null".
std::string error_of(const Result<Json>& r) {
    return r ? "(ok) " + r->dump() : r.error();
}

// Sequences run 0 (reply), 1 (exact echo), 2 (refused), 3 (reply), 4 (echo); the refused command
// still uses number 2, yet the endpoint counts only four frames.
TEST_F(RoomPipe, SequencesCountUpAndRefusedCommandsUseTheirNumber) {
    auto room = launch();
    auto first =
        send_room_command(room, op("reply", {{"frame", {{"sequence", 0}, {"ok", true}, {"value", "a"}}}}));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "a");
    // The command text is {"command":{"op":"echo","x":"…"},"sequence":1}: 39 bytes around the filler.
    const std::size_t frame = 524288,
                      around = std::string(R"({"command":{"op":"echo","x":""},"sequence":1})").size();
    // frame - around is the filler length that makes the serialized command exactly 524288 bytes;
    // "bytes" shows the endpoint got all of it.
    auto exact = send_room_command(room, op("echo", {{"x", std::string(frame - around, 'x')}}));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ((*exact)["bytes"], frame);
    // One filler byte more is refused before anything is written.
    auto over = send_room_command(room, op("echo", {{"x", std::string(frame - around + 1, 'x')}}));
    EXPECT_EQ(error_of(over), "Native room command bound");
    // The refused command still consumed sequence 2, so the counter stands at 3.
    EXPECT_EQ(room.next_sequence(), 3u);
    // The scripted reply must name sequence 3, the number this command is sent with.
    auto after = send_room_command(room, op("reply", {{"frame", {{"sequence", 3}, {"ok", true}}}}));
    EXPECT_TRUE(after) << after.error();
    EXPECT_EQ(*after, nullptr);
    auto count = send_room_command(room, op("echo"));
    ASSERT_TRUE(count);
    EXPECT_EQ((*count)["frames"], 4) << "the refused command never reached the pipe";
}

// Each case asks the endpoint to send back the given frame as its reply, so only the reader's
// handling of that shape is tested.
TEST_F(RoomPipe, ReplyShapes) {
    auto room = launch();
    // 300 characters alternating "r" (1 byte) and "ä" (2 bytes in UTF-8), 450 bytes; the expected
    // reason is its first 384 bytes, 128 whole "rä" pairs.
    const std::string reason300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += (i % 2 ? "\xC3\xA4" : "r");
        return s;
    }();
    struct Case {
        std::string name;
        Json frame;  // "SEQ" in a sequence member is replaced by the command's number
        std::string expect;
    } cases[] = {
        {"ok without value", {{"sequence", "SEQ"}, {"ok", true}}, "(ok) null"},
        {"ok with value", {{"sequence", "SEQ"}, {"ok", true}, {"value", {{"k", 1}}}}, "(ok) {\"k\":1}"},
        {"ok as a number", {{"sequence", "SEQ"}, {"ok", 1}, {"value", 2}}, "Native room command rejected"},
        {"no ok", {{"sequence", "SEQ"}, {"reason", 5}}, "Native room command rejected"},
        {"reason", {{"sequence", "SEQ"}, {"ok", false}, {"reason", "No such share"}}, "No such share"},
        {"long reason",
         {{"sequence", "SEQ"}, {"ok", false}, {"reason", reason300}},
         reason300.substr(0, 128 * 3)},
        {"sequence as text", {{"sequence", "TEXT"}, {"ok", true}}, "Native room sequence mismatch"},
        {"sequence as float", {{"sequence", "FLOAT"}, {"ok", true}}, "Native room sequence mismatch"},
        {"sequence ahead", {{"sequence", "AHEAD"}, {"ok", true}}, "Native room sequence mismatch"},
        {"no sequence", {{"ok", true}}, "Native room sequence mismatch"},
        {"not an object", Json::array({1, 2}), "Native room sequence mismatch"},
    };
    // Taken by reference because the placeholder in each frame is rewritten in place.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before sending, since the send uses this number; the scripted frame then names the
        // reply command's own sequence.
        const auto n = room.next_sequence();
        if (c.frame.is_object() && c.frame.contains("sequence")) {
            const std::string tag = c.frame["sequence"];
            if (tag == "SEQ") c.frame["sequence"] = n;
            if (tag == "TEXT") c.frame["sequence"] = std::to_string(n);
            // For n = 5 this gives 5.0: the right value but not an integer, and still a mismatch.
            if (tag == "FLOAT") c.frame["sequence"] = static_cast<double>(n);
            if (tag == "AHEAD") c.frame["sequence"] = n + 1;
        }
        // All cases share one room, so every failure must leave the pipe usable for the next case.
        EXPECT_EQ(error_of(send_room_command(room, op("reply", {{"frame", c.frame}}))), c.expect);
    }
    // The room is unchanged by failed commands.
    EXPECT_TRUE(send_room_command(room, op("echo")));
}

// pad asks for a reply of the given size: 524288 bytes passes, 524289 ends the reader.
TEST_F(RoomPipe, LargestReplyPassesAndOneByteMoreEndsTheReader) {
    auto room = launch();
    auto exact = send_room_command(room, op("pad", {{"size", 524288}}));
    EXPECT_EQ(error_of(exact), "(ok) \"padded\"");
    auto over = send_room_command(room, op("pad", {{"size", 524289}}));
    EXPECT_EQ(error_of(over), "Native room response bound");
    // The reader has ended: the next command fails without a reply to wait for. The endpoint may
    // still run (the wait meets the deadline) or may already have ended on its broken output pipe
    // (the write fails first); either way no answer is taken from a reader that gave up.
    auto next = send_room_command(room, op("echo"));
    const auto next_error = error_of(next);
    EXPECT_TRUE(next_error == "Native room response deadline" || next_error == "Native room pipe closed")
        << next_error;
}

// A fresh room per case, since most cases end the reader or the endpoint; raw writes a declared
// length and text, then optionally exits or closes its output.
TEST_F(RoomPipe, ReaderErrors) {
    struct Case {
        std::string name;
        Json command;
        std::string expect;
    } cases[] = {
        {"length zero", op("raw", {{"length", 0}}), "Native room response bound"},
        {"ends inside a frame", op("raw", {{"length", 40}, {"text", "{\"seq"}, {"then", "exit"}}),
         "Incomplete room response"},
        {"not JSON", op("raw", {{"length", 5}, {"text", "{nope"}}), "Room response shape"},
        {"two values", op("raw", {{"length", 5}, {"text", "{} {}"}}), "Room response shape"},
        {"duplicate key", op("raw", {{"length", 14}, {"text", "{\"a\":1,\"a\":2} "}}), "Room response shape"},
        {"ends without a reply", op("exit"), "Native room closed"},
        {"output closed", op("raw", {{"length", 1}, {"text", ""}, {"then", "close"}}),
         "Incomplete room response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto room = launch();
        EXPECT_EQ(error_of(send_room_command(room, c.command)), c.expect);
    }
    // After the endpoint ended, the next command usually fails at the write already.
    auto room = launch();
    EXPECT_EQ(error_of(send_room_command(room, op("exit"))), "Native room closed");
    // alive counts a zombie as gone, so the wait ends once the endpoint has exited.
    ASSERT_TRUE(test::wait_for([&] { return !test::alive(room.pid()); }));
    EXPECT_EQ(error_of(send_room_command(room, op("echo"))), "Native room pipe closed");
}

// With a 300 ms deadline, silent leaves the command without any reply.
TEST_F(RoomPipe, NoReplyMeetsTheDeadline) {
    auto room = launch(options(300ms));
    EXPECT_EQ(error_of(send_room_command(room, op("silent"))), "Native room response deadline");
}

// A 3000 ms delay against a 2 s deadline lands the late reply about 1 s into the next command's 2
// s wait.
TEST_F(RoomPipe, ALateReplyIsSkipped) {
    // The late reply arrives half a deadline into the next command's wait.
    auto room = launch(options(2s));
    EXPECT_EQ(error_of(send_room_command(room, op("late", {{"ms", 3000}}))), "Native room response deadline");
    // A reply that comes after its command gave up is not taken as the answer to the next one.
    auto next =
        send_room_command(room, op("reply", {{"frame", {{"sequence", 1}, {"ok", true}, {"value", "mine"}}}}));
    EXPECT_EQ(error_of(next), "(ok) \"mine\"");
    auto after = send_room_command(room, op("echo"));
    EXPECT_TRUE(after) << after.error();
}

// The scoped variables hold for the test's duration; env reports the environment the endpoint
// actually received through the room's filter.
TEST_F(RoomPipe, EnvironmentIsFiltered) {
    test::ScopedEnv temp("Temp", "/tmp/zarvel-temp"), path("PATH", "/usr/bin:/bin"),
        preload("LD_LIBRARY_PATH", "/nowhere"), other("ZARVEL_SECRET_THING", "x"), home("HOME", "/home/x"),
        display("DISPLAY", ":7");
    auto room = launch();
    auto env = send_room_command(room, op("env"));
    ASSERT_TRUE(env) << env.error();
    const Json& e = (*env)["env"];
    // Passed through under its own mixed-case name.
    EXPECT_EQ(e.value("Temp", ""), "/tmp/zarvel-temp");
    EXPECT_EQ(e.value("HOME", ""), "/home/x");
    EXPECT_EQ(e.value("DISPLAY", ""), ":7");
    EXPECT_FALSE(e.contains("PATH"));
    EXPECT_FALSE(e.contains("LD_LIBRARY_PATH"));
    EXPECT_FALSE(e.contains("ZARVEL_SECRET_THING"));

    struct Name {
        const char* name;
        bool allowed;
    } names[] = {{"TEMP", true},         {"temp", true},  {"TMPDIR", true},   {"XDG_RUNTIME_DIR", true},
                 {"LocalAppData", true}, {"PATH", false}, {"Path", false},    {"LD_PRELOAD", false},
                 {"TEMP2", false},       {"", false},     {"HOME\xff", false}};
    // room_env_allowed is checked directly: TEMP matches in any letter case, PATH is refused in
    // any case, and TEMP2, the empty name and HOME with an extra byte are refused.
    for (const auto& n : names) EXPECT_EQ(room_env_allowed(n.name), n.allowed) << n.name;
}

// A 60 s grace against a 30 s bound: finishing sooner shows stop did not wait out the grace once
// the endpoint left at end of input.
TEST_F(RoomPipe, StopEndsAnEndpointThatLeavesAtEndOfInputWithoutTheGrace) {
    auto room = launch(options(10s, 60s));
    const auto pid = room.pid();
    ASSERT_TRUE(send_room_command(room, op("echo")));
    const auto started = std::chrono::steady_clock::now();
    stop_room_process(room);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the grace is not waited out";
    EXPECT_FALSE(test::alive(pid));
    // State 0 means no /proc entry at all: reaped, not merely a zombie.
    EXPECT_EQ(test::process_state(pid), 0) << "reaped";
    // stop empties the room, so a later command reports "Native room closed".
    EXPECT_FALSE(room);
    EXPECT_EQ(error_of(send_room_command(room, op("echo"))), "Native room closed");
}

// ignore_eof keeps the endpoint running after its input closes, so stop must force it after the
// 300 ms grace and still reap it.
TEST_F(RoomPipe, StopKillsAnEndpointThatIgnoresItsInputEnding) {
    auto room = launch(options(10s, 300ms));
    const auto pid = room.pid();
    ASSERT_TRUE(send_room_command(room, op("ignore_eof")));
    stop_room_process(room);
    EXPECT_EQ(test::process_state(pid), 0);
}

// The grandchild keeps the output pipe open and the endpoint ignores end of input, so stop can't
// rely on either ending by itself.
TEST_F(RoomPipe, AGrandchildHoldingTheOutputNeitherHangsTheStopNorSurvivesIt) {
    auto room = launch(options(10s, 300ms));
    const auto pgid = room.pid();
    auto gc = send_room_command(room, op("grandchild"));
    ASSERT_TRUE(gc) << gc.error();
    const int grandchild = (*gc)["pid"];
    ASSERT_TRUE(send_room_command(room, op("ignore_eof")));
    stop_room_process(room);
    EXPECT_TRUE(test::wait_for([&] { return !test::alive(grandchild); }));
    // Once the grandchild is gone, no living process may remain in the endpoint's group.
    EXPECT_TRUE(test::group_members(pgid).empty());
}

// The escaped grandchild is out of reach of a kill sent to the process group, yet the test still
// requires it to die with the room.
TEST_F(RoomPipe, NothingTheEndpointStartsOutlivesTheRoom) {
    auto room = launch(options(10s, 300ms));
    // One grandchild leaves the endpoint's process group and session, one stays.
    auto escaped = send_room_command(room, op("grandchild", {{"escape", true}}));
    auto stayed = send_room_command(room, op("grandchild"));
    ASSERT_TRUE(escaped && stayed);
    const int pids[] = {(*escaped)["pid"], (*stayed)["pid"]};
    for (int pid : pids) {
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(test::alive(pid));
    }
    // Two members: the endpoint and the grandchild that stayed.
    EXPECT_TRUE(test::group_members(room.pid()).size() == 2) << "the escaped one is in no group of ours";
    stop_room_process(room);  // returns although both still held the output pipe
    for (int pid : pids) EXPECT_TRUE(test::wait_for([&] { return !test::alive(pid); })) << pid;
}

// The endpoint is one of the 16, so 20 spawns give 15 started and 5 refused; with all 16 still
// alive, one more spawn is refused too.
TEST_F(RoomPipe, AtMostSixteenProcessesLiveInTheRoomsJob) {
    auto room = launch();
    auto tried = send_room_command(room, op("spawn", {{"count", 20}}));
    ASSERT_TRUE(tried) << tried.error();
    EXPECT_EQ((*tried)["started"], 15) << "the endpoint is the first of the 16";
    EXPECT_EQ((*tried)["refused"], 5);
    // A place frees up when one of them ends, not before.
    auto again = send_room_command(room, op("spawn", {{"count", 1}}));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["refused"], 1);
    const int endpoint = room.pid();
    stop_room_process(room);
    EXPECT_FALSE(test::alive(endpoint));
}

// Each fence is forced through job_fence; a launch either enforces the same 15 and 5 split or
// fails with "Native room job limits".
TEST_F(RoomPipe, EachWayOfHoldingTheLimitHoldsItOrTheLaunchFails) {
    // The program takes whichever way the machine allows; here each is asked for alone. The process
    // limit of a user namespace does not bind root, so as root that way must refuse the launch.
    for (auto fence : {platform::JobFence::cgroup, platform::JobFence::rlimit}) {
        SCOPED_TRACE(fence == platform::JobFence::cgroup ? "cgroup" : "rlimit");
        auto o = options();
        o.job_fence = fence;
        auto room = launch_native_room(o);
        // As root the rlimit way has to refuse the launch outright.
        if (fence == platform::JobFence::rlimit && ::getuid() == 0) {
            ASSERT_FALSE(room);
            EXPECT_EQ(room.error(), "Native room job limits");
            continue;
        }
        // Where no pids cgroup can be made, the launch fails with that error and this way is
        // skipped with a note.
        if (!room) {
            EXPECT_EQ(room.error(), "Native room job limits");
            std::printf("[ note ] no pids cgroup can be made here; that way is not tried\n");
            continue;
        }
        auto tried = send_room_command(*room, op("spawn", {{"count", 20}}));
        ASSERT_TRUE(tried) << tried.error();
        EXPECT_EQ((*tried)["started"], 15);
        EXPECT_EQ((*tried)["refused"], 5);
    }
}

// terminate ends the endpoint and its grandchild without any stop call; afterwards commands fail
// with some native-room error that depends on timing.
TEST_F(RoomPipe, CancelHandleEndsTheRoomsProcesses) {
    auto room = launch();
    auto gc = send_room_command(room, op("grandchild"));
    ASSERT_TRUE(gc);
    const int grandchild = (*gc)["pid"];
    auto cancel = native_room_cancel_handle(room);
    ASSERT_TRUE(cancel) << cancel.error();
    cancel->terminate();
    EXPECT_TRUE(test::wait_for([&] { return !test::alive(grandchild) && !test::alive(room.pid()); }));
    // substr(0, 11) is "Native room", so any error of that family is accepted.
    EXPECT_EQ(error_of(send_room_command(room, op("echo"))).substr(0, 11), "Native room");
    stop_room_process(room);
    cancel->terminate();  // after the room is gone this touches nothing
    // Once stop has emptied the room, no cancel handle can be made.
    EXPECT_FALSE(native_room_cancel_handle(room));
}

TEST_F(RoomPipe, LaunchFailures) {
    {
        auto o = options();
        // A failing runtime callback's message comes back from the launch unchanged.
        o.runtime = [] { return Result<media_runtime::RuntimeDir>(fail("No local app data folder")); };
        auto r = launch_native_room(o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "No local app data folder");
    }
    {  // the staged endpoint is no program at all
        // The endpoint entry is plain text rather than a program, so starting it fails with the
        // build hint.
        test::TestPayload junk{{"not a program", "w", "p", "q", "a"}};
        test::TempDir here;
        media_runtime::RuntimeStage s;
        auto o = options();
        o.runtime = [&] {
            return s.ensure(junk.payload, [&] { return std::optional<std::filesystem::path>(here.path()); });
        };
        auto r = launch_native_room(o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Build the Windows native media endpoints first");
    }
}

}  // namespace
}  // namespace zarvel::media_room_process
