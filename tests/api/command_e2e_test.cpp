// End to end through the command layer: zarvel-command-harness (the program's command layer behind a
// headless shell) against the Core stand-in on the built-in origin's port. Sign in, read the session,
// call the API, sign out.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/json.hpp"
#include "common/url.hpp"
#include "tests/api/api_test_support.hpp"

// Declared here so posix_spawn can pass the test's own environment to the harness, which then sees
// the private home that ApiHome set up.
extern char** environ;

namespace zarvel::api {
namespace {

using Json = ::zarvel::json::Json;

// Drives the harness over its standard input and output. Each call and each reply is one JSON
// object on one line, and replies are matched to calls by an id that increases with each call.
class Harness {
public:
    // One pipe feeds the harness's stdin and another carries its stdout. The child closes the
    // write end of its input and the read end of its output, so when the parent closes to_ the
    // harness really sees end of input.
    Harness() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(ZARVEL_HARNESS_PATH), nullptr};
        const int rc = posix_spawn(&pid_, ZARVEL_HARNESS_PATH, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends were closed in the parent just above, so only the harness holds them.
        // Once the harness exits, fgets on from_ sees end of file instead of waiting.
        if (rc != 0) throw std::runtime_error("the harness could not be started");
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    // Closing to_ first gives the harness end of input, so it exits and waitpid returns. SIGKILL
    // is sent only when waitpid itself fails.
    ~Harness() {
        if (to_) std::fclose(to_);  // end of input: the harness finishes and exits
        if (from_) std::fclose(from_);
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0) ::kill(pid_, SIGKILL);
    }
    // Sends one call and waits for its reply ({"ok": …} or {"error": …}); event lines are skipped.
    Json call(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
        return call_seeing(command, std::move(args), window).first;
    }
    // The same, with the event lines that came before the reply.
    std::pair<Json, std::vector<Json>> call_seeing(const std::string& command, Json args = Json::object(),
                                                   const std::string& window = "main") {
        std::vector<Json> events;
        // Ids start at 1 and are never reused, so a late reply left over from an earlier call can
        // never be taken for this one.
        const int id = ++next_;
        const std::string line =
            Json{{"id", id}, {"window", window}, {"command", command}, {"args", args}}.dump() + "\n";
        std::fputs(line.c_str(), to_);
        std::fflush(to_);
        // A reply must fit in one fgets of up to 64 KiB.
        char buf[1 << 16];
        while (std::fgets(buf, sizeof buf, from_)) {
            // Parsing with exceptions off turns a line that is not JSON into a discarded value.
            // That value is neither an object with an id nor an event, so it is dropped.
            auto reply = Json::parse(buf, nullptr, false);
            // Only an object carrying this call's id ends the wait. The id is erased so tests
            // compare against the bare {"ok": …} or {"error": …}.
            if (reply.is_object() && reply.contains("id") && reply["id"] == id) {
                reply.erase("id");
                return {reply, events};
            }
            if (reply.is_object() && reply.contains("event")) events.push_back(reply);
        }
        // If the harness's output ends before the reply (the harness exited), the call answers an
        // error object instead of blocking.
        return {{{"error", "harness: no reply"}}, events};
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    int next_ = 0;
};

TEST(CommandLayer, SignInCallSignOut) {
    auto origin = url::parse(ZARVEL_BUILTIN_ORIGIN);
    if (!origin || origin->scheme != "http" || origin->host != "127.0.0.1" || !origin->port)
        GTEST_SKIP() << "the built-in Core origin is not a loopback stand-in port";
    test::ApiHome home;
    test::StandIn core({"--port", std::to_string(*origin->port)});
    Harness h;

    // With no session stored yet, get_session answers ok with null.
    EXPECT_EQ(h.call("zarvel_get_session"), Json({{"ok", nullptr}}));
    auto signed_in = h.call("zarvel_auth_request",
                            {{"request",
                              {{"kind", "register"},
                               {"body", {{"handle", "ann"}, {"password", "pw"}, {"display_name", "Ann"}}}}}});
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    EXPECT_EQ(signed_in["ok"]["email_verified"], false);
    EXPECT_EQ(signed_in["ok"]["user"]["handle"], "ann");
    const std::string user_id = signed_in["ok"]["user"]["id"];

    EXPECT_EQ(h.call("zarvel_get_session"),
              Json({{"ok", {{"user_id", user_id}, {"handle", "ann"}, {"display_name", "Ann"}}}}));
    // The same command sent from another window is refused, because only "main" may use account
    // commands.
    EXPECT_EQ(h.call("zarvel_get_session", Json::object(), "zarvel-tray-panel"),
              Json({{"error", "Zarvel account commands are only available in the main window"}}));
    EXPECT_EQ(h.call("zarvel_core_origin"), Json({{"ok", std::string(ZARVEL_BUILTIN_ORIGIN)}}));
    EXPECT_EQ(h.call("zarvel_clock_offset"), Json({{"ok", 0}}));

    core.clear_requests();
    auto me = h.call("zarvel_api_request", {{"request", {{"method", "GET"}, {"path", "/v1/zarvel/me"}}}});
    ASSERT_TRUE(me.contains("ok")) << me.dump();
    EXPECT_EQ(me["ok"]["user"]["id"], user_id);
    auto sent = core.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["proof"], "valid");
    // The record also comes as an array in field order.
    auto echo = h.call("zarvel_api_request",
                       {{"request", Json::array({"post", "/v1/zarvel/echo/x?q=1", {{"a", 1}}})}});
    ASSERT_TRUE(echo.contains("ok")) << echo.dump();
    EXPECT_EQ(echo["ok"]["body"], Json({{"a", 1}}));
    auto refused =
        h.call("zarvel_api_request", {{"request", {{"method", "POST"}, {"path", "/v1/zarvel/auth/login"}}}});
    // A credential route is refused before anything is sent. Sign-in must go through
    // zarvel_auth_request instead.
    EXPECT_EQ(refused, Json({{"error", "Use a dedicated Zarvel credential command"}}));
    auto not_found =
        h.call("zarvel_api_request", {{"request", {{"method", "GET"}, {"path", "/v1/zarvel/nothing"}}}});
    // A 404 from Core comes back as a single error string: a fixed prefix followed by the JSON of
    // code, message and status.
    EXPECT_EQ(
        not_found,
        Json({{"error", R"(zarvel-error:{"code":"not_found","message":"No such route","status":404})"}}));

    const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    // Offering a key stores it and answers it. The next call, made without an offer, reads the
    // same key back.
    EXPECT_EQ(h.call("zarvel_e2ee_storage_key", {{"userId", user_id}, {"fresh", key}}), Json({{"ok", key}}));
    EXPECT_EQ(h.call("zarvel_e2ee_storage_key", {{"userId", user_id}}), Json({{"ok", key}}));
    EXPECT_EQ(h.call("zarvel_call_runtime_status")["ok"]["readyForVoiceSignaling"], true);

    // After sign-out, API calls are refused locally with a sign-in message, and the runtime status
    // reports no local session.
    EXPECT_EQ(h.call("zarvel_clear_session"), Json({{"ok", nullptr}}));
    EXPECT_EQ(h.call("zarvel_get_session"), Json({{"ok", nullptr}}));
    EXPECT_EQ(h.call("zarvel_api_request", {{"request", {{"method", "GET"}, {"path", "/v1/zarvel/me"}}}}),
              Json({{"error", "Sign in to Zarvel before calling Tovik Core"}}));
    EXPECT_EQ(h.call("zarvel_call_runtime_status")["ok"]["hasLocalSession"], false);
}

// The page hears a connection's "connected" before the connect's answer, every time.
TEST(CommandLayer, RealtimeConnectedComesBeforeTheAnswer) {
    auto origin = url::parse(ZARVEL_BUILTIN_ORIGIN);
    if (!origin || origin->scheme != "http" || origin->host != "127.0.0.1" || !origin->port)
        GTEST_SKIP() << "the built-in Core origin is not a loopback stand-in port";
    test::ApiHome home;
    test::StandIn core({"--port", std::to_string(*origin->port)});
    Harness h;
    auto signed_in =
        h.call("zarvel_auth_request", {{"request", {{"kind", "guest"}, {"body", {{"display_name", "G"}}}}}});
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    // Twenty rounds make an ordering that only sometimes puts the status event after the answer
    // likely to show up.
    for (int round = 0; round < 20; ++round) {
        // Each round builds a distinct UUID-shaped id. For example, round 3 gives
        // "01234563-89ab-cdef-0123-456781000003" and round 13 gives
        // "01234563-89ab-cdef-0123-456781000013".
        const std::string id = "0123456" + std::to_string(round % 10) + "-89ab-cdef-0123-45678" +
                               std::to_string(1000000 + round).substr(0, 7);
        // Only events that arrived before the answer are collected, so a "connected" sent after
        // the answer fails the round.
        auto [reply, events] = h.call_seeing("zarvel_realtime_connect", {{"connectionId", id}});
        ASSERT_EQ(reply, Json({{"ok", nullptr}})) << reply.dump();
        bool connected = false;
        for (const auto& e : events)
            if (e["event"] == "zarvel-realtime-status" && e["payload"]["connectionId"] == id &&
                e["payload"]["status"] == "connected")
                connected = true;
        EXPECT_TRUE(connected) << "round " << round;
        // Each connection is closed before the next round, so no more than one is open at a time.
        EXPECT_EQ(h.call("zarvel_realtime_close", {{"connectionId", id}}), Json({{"ok", nullptr}}));
    }
}

}  // namespace
}  // namespace zarvel::api
