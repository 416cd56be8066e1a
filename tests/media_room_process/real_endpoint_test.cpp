// The pipe against the real screen endpoint, staged from this build's own payload.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "desktop/src/media_room_process/media_room_process.hpp"
#include "tests/media_room_process/proc_util.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::media_room_process {
namespace {

// Builds the 16-element identity 0, 11, 22, … 165; init must hand this exact array back inside its
// pin.
Json identity() {
    Json id = Json::array();
    for (int i = 0; i < 16; ++i) id.push_back(i * 11);
    return id;
}

// One endpoint from the real runtime is checked for its init, status and refusal replies, then for
// the four processes in its process group, and for all of them being gone once stop_room_process
// returns.
TEST(RealEndpoint, AnswersItsCommandsAndEndsWithItsHelpers) {
    test::PrivateHome home;
    auto room = launch_native_room();
    ASSERT_TRUE(room) << room.error();
    auto init = send_room_command(*room, {{"op", "init"}, {"identity", identity()}});
    ASSERT_TRUE(init) << init.error();
    EXPECT_EQ((*init)["pin"]["identity"], identity());
    ASSERT_TRUE((*init)["pin"]["public_key"].is_array());
    EXPECT_EQ((*init)["pin"]["public_key"].size(), 32u);

    auto status = send_room_command(*room, {{"op", "status"}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["connected"], false);
    EXPECT_TRUE((*status)["room"].is_null());

    auto unknown = send_room_command(*room, {{"op", "frobnicate"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown endpoint command frobnicate");
    auto early = send_room_command(*room, {{"op", "publish"}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Not connected to a room");
    auto bad = send_room_command(*room, {{"op", "room_connect"}, {"url", "http://x"}, {"ticket", "t"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid media service address");

    // The endpoint, its screen worker, the quality endpoint and its audio worker share the room's job.
    const int pgid = room->pid();
    // Polled, because the helpers start after launch returns; on timeout the streamed count shows
    // how many were found.
    EXPECT_TRUE(test::wait_for([&] { return test::group_members(pgid).size() == 4; }))
        << test::group_members(pgid).size();
    stop_room_process(*room);
    // Checked without waiting: stop_room_process must have ended the whole group before it
    // returns.
    EXPECT_TRUE(test::group_members(pgid).empty());
}

// The holder is killed with SIGKILL, so none of its own cleanup runs; the endpoint group must
// still end.
TEST(RealEndpoint, EndsWithItsHelpersWhenTheDesktopProgramIsKilled) {
    test::PrivateHome home;
    int out[2];
    // The pipe carries the holder's stdout, from which the test reads the single "<pid> ready"
    // line.
    ASSERT_EQ(::pipe(out), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(ZARVEL_ROOM_HOLDER, "zarvel-test-room-holder", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[256] = {};
    // fgets blocks until the holder has printed and flushed its line; the holder writes nothing
    // after it.
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    std::fclose(in);
    int endpoint = 0;
    char word[64] = {};
    // On a failed launch the holder prints "error …", so sscanf yields fewer than 2 fields and the
    // line is shown.
    ASSERT_EQ(std::sscanf(line, "%d %63s", &endpoint, word), 2) << line;
    EXPECT_STREQ(word, "ready");
    ASSERT_TRUE(test::wait_for([&] { return test::group_members(endpoint).size() == 4; }));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // No stop call here: the group must empty only because its holder died, within wait_for's
    // 20-second default.
    EXPECT_TRUE(test::wait_for([&] { return test::group_members(endpoint).empty(); }))
        << test::group_members(endpoint).size() << " processes left";
}

}  // namespace
}  // namespace zarvel::media_room_process
