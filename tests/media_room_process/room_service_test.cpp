// The real screen endpoint in a room of the Core stand-in's media service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/src/media_room_process/media_room_process.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::media_room_process {
namespace {

// The stand-in on a free loopback port, with its test controls.
class StandIn {
public:
    // Port 0 lets the child pick a free port, which it is expected to print as its first stdout
    // line. If pipe fails, port_ stays 0, and the test's ASSERT_GT stops early.
    StandIn() {
        int out[2];
        if (::pipe(out) != 0) return;
        // If fork fails, pid_ is -1. The write end is then closed with no writer left, fgets hits
        // end of file, and the destructor skips the kill.
        pid_ = ::fork();
        // In the child, stdout becomes the pipe's write end. If execl fails, _exit(127) closes it,
        // so the parent's fgets sees end of file and port_ stays 0.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(ZARVEL_STAND_IN, "zarvel-core-stand-in", "--port", "0", "--test-control", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* in = ::fdopen(out[0], "r");
        char line[64] = {};
        // Blocks until the child prints its first line, reading up to 63 characters; atoi gives 0
        // for text that is not a number.
        if (std::fgets(line, sizeof line, in)) port_ = std::atoi(line);
        std::fclose(in);
    }
    // SIGKILL followed by waitpid reaps the child; the pid_ > 0 check skips both when no child was
    // started.
    ~StandIn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

    // POST of a JSON body; the reply's body.
    Json post(const std::string& path, const Json& body) const {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return nullptr;
        }
        const std::string text = body.dump();
        const std::string req =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            std::to_string(text.size()) + "\r\n\r\n" + text;
        ssize_t ignored = ::write(s, req.data(), req.size());
        (void)ignored;
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
        ::close(s);
        auto at = reply.find("\r\n\r\n");
        // The body starts after the first blank line; it is parsed with the third argument false.
        return at == std::string::npos ? Json(nullptr) : Json::parse(reply.substr(at + 4), nullptr, false);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Ids go to the room process as JSON arrays of the UUID's bytes, while the StandIn ticket request
// takes them as strings through to_string.
Json bytes_of(const Uuid& id) {
    Json out = Json::array();
    for (auto b : id.bytes) out.push_back(b);
    return out;
}

// pin holds init's reply. Its identity and public_key fields bind tickets to this endpoint, and
// its identity is the share's owner.
struct Endpoint {
    NativeRoom room;
    Json pin;
    Result<Json> send(Json command) { return send_room_command(room, command); }
};

// Uses EXPECT rather than ASSERT because this function returns a value. On a failed launch or
// init, it returns an Endpoint without a pin and lets the test carry on.
Endpoint start_endpoint() {
    Endpoint e;
    auto room = launch_native_room();
    EXPECT_TRUE(room) << room.error();
    if (!room) return e;
    e.room = std::move(*room);
    // Each endpoint is initialised with a fresh random identity, so two endpoints never share one.
    auto init = send_room_command(e.room, {{"op", "init"}, {"identity", bytes_of(new_uuid_v4())}});
    EXPECT_TRUE(init) << init.error();
    if (init) e.pin = (*init)["pin"];
    return e;
}

TEST(RoomService, ConnectsPublishesTalksAndRenews) {
    test::PrivateHome home;
    StandIn core;
    ASSERT_GT(core.port(), 0);
    const Uuid user = new_uuid_v4(), room_id = new_uuid_v4();
    // A ticket is bound to the user, to one room, and to an endpoint's device identity and signing
    // key. The reply's ws_url and ticket are what connect sends.
    const auto ticket_for = [&](const Json& pin, const Uuid& room) {
        return core.post("/__standin/media/ticket", {{"user_id", user.to_string()},
                                                     {"room_id", room.to_string()},
                                                     {"device", pin["identity"]},
                                                     {"signing_key", pin["public_key"]}});
    };
    // Connects with no vouch and no authorities, passing the test's room id and user as byte
    // arrays.
    const auto connect = [&](Endpoint& e, const Json& grant) {
        return e.send({{"op", "room_connect"},
                       {"url", grant["ws_url"]},
                       {"ticket", grant["ticket"]},
                       {"vouch", nullptr},
                       {"authorities", Json::array()},
                       {"room_id", bytes_of(room_id)},
                       {"user_id", bytes_of(user)}});
    };

    Endpoint a = start_endpoint(), b = start_endpoint();
    // A ticket made for another endpoint, or for another room, is refused.
    auto wrong = connect(a, ticket_for(b.pin, room_id));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Media ticket is for another device");
    auto elsewhere = connect(a, ticket_for(a.pin, new_uuid_v4()));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "Media ticket is for another room");

    // The same endpoint joins after the two refusals, so a refused connect leaves it able to join.
    auto joined = connect(a, ticket_for(a.pin, room_id));
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ((*joined)["connected"], true);
    ASSERT_TRUE(connect(b, ticket_for(b.pin, room_id)));

    // A's share shows in B's room, with the id the desktop will look for.
    const Json share_id = bytes_of(new_uuid_v4());
    // The owner must be A's own identity from its pin.
    Json share = {{"id", share_id},  {"owner", a.pin["identity"]},
                  {"codec", "h264"}, {"width", 1280},
                  {"height", 720},   {"fps", 15},
                  {"layers", 2}};
    auto published = a.send({{"op", "publish"},
                             {"share", share},
                             {"frames", 648000},
                             {"source", "generated"},
                             {"capture_window", nullptr},
                             {"capture_pid", nullptr}});
    ASSERT_TRUE(published) << published.error();
    bool seen = false;
    // Polls up to 200 times, 20 ms apart, which is about 4 s, because the publication reaches B
    // asynchronously.
    for (int i = 0; i < 200 && !seen; ++i) {
        auto status = b.send({{"op", "status"}});
        ASSERT_TRUE(status) << status.error();
        for (const auto& p : (*status)["room"]["publications"]) seen = seen || p["id"] == share_id;
        if (!seen) usleep(20000);
    }
    EXPECT_TRUE(seen);

    ASSERT_TRUE(b.send({{"op", "room_message"}, {"body", {{"text", "hello"}}}}));
    Json messages;
    // A polls from message 0 until something arrives; exactly one message, B's, is then expected.
    for (int i = 0; i < 200; ++i) {
        auto m = a.send({{"op", "room_messages"}, {"since", 0}});
        ASSERT_TRUE(m) << m.error();
        messages = (*m)["messages"];
        if (!messages.empty()) break;
        usleep(20000);
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["body"]["text"], "hello");

    // Renewing takes a freshly issued ticket for the same room; after the first renewal the
    // counter reads 1.
    auto renewed =
        a.send({{"op", "room_renew"}, {"ticket", ticket_for(a.pin, room_id)["ticket"]}, {"vouch", nullptr}});
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ((*renewed)["renewals"], 1);
    // voice_control wraps an inner command; the reply carries the resulting voice state.
    auto mute = a.send({{"op", "voice_control"}, {"command", {{"op", "voice_mute"}, {"on", true}}}});
    ASSERT_TRUE(mute) << mute.error();
    EXPECT_EQ((*mute)["voice"]["muted"], true);
    auto unpublished = a.send({{"op", "unpublish"}});
    ASSERT_TRUE(unpublished) << unpublished.error();
    EXPECT_EQ((*unpublished)["publishing"], false);
}

}  // namespace
}  // namespace zarvel::media_room_process
