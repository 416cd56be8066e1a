// The page protocol and the bridge of the shell, on the headless backend.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace zarvel::shell {
namespace {

using Json = json::Json;

// Accepted calls need a non-empty text "cmd". A missing or null args or headers becomes an empty
// object. A body makes the payload raw bytes and args are ignored. The listed errors are prefixes:
// duplicate keys, empty text and a top-level array fail as unreadable, and the parser's own detail
// follows the ": " prefix.
TEST(ShellProtocol, ReadsCallsAndRefusesMalformedOnes) {
    struct Case {
        const char* text;
        bool raw;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"cmd":"zarvel_clips_status","args":{"a":1},"headers":{"X-Trace":"1"}})", false, nullptr},
        {R"({"cmd":"zarvel_clips_status"})", false, nullptr},
        {R"({"cmd":"zarvel_clips_status","args":null,"headers":null})", false, nullptr},
        {R"({"cmd":"zarvel_overlay_push_hud","args":{"ignored":true}})", true, nullptr},
        {R"({"args":{}})", false, "The call names no command"},
        {R"({"cmd":""})", false, "The call names no command"},
        {R"({"cmd":7})", false, "The call names no command"},
        {R"({"cmd":"x","args":[1,2]})", false, "The arguments of x must be a JSON object"},
        {R"({"cmd":"x","args":"text"})", false, "The arguments of x must be a JSON object"},
        {R"({"cmd":"x","headers":{"a":1}})", false, "The headers of x must be texts"},
        {R"({"cmd":"x","cmd":"y"})", false, "The call could not be read: "},
        {R"(["x"])", false, "The call could not be read"},
        {"", false, "The call could not be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Bytes> body;
        // Any body, whatever the JSON says, turns the call raw.
        if (c.raw) body = Bytes{1, 2, 3};
        auto out = protocol::parse_message(c.text, body);
        if (!c.error) {
            ASSERT_TRUE(std::holds_alternative<protocol::ParsedMessage>(out));
            auto& m = std::get<protocol::ParsedMessage>(out);
            EXPECT_FALSE(m.command.empty());
            if (c.raw) {
                ASSERT_TRUE(std::holds_alternative<Bytes>(m.payload));
                EXPECT_EQ(std::get<Bytes>(m.payload), (Bytes{1, 2, 3}));
            } else {
                ASSERT_TRUE(std::holds_alternative<Json>(m.payload));
                // A non-raw payload is an object even when args were missing or null.
                EXPECT_TRUE(std::get<Json>(m.payload).is_object());
            }
        } else {
            ASSERT_TRUE(std::holds_alternative<InvokeError>(out));
            EXPECT_TRUE(std::get<InvokeError>(out).message.starts_with(c.error))
                << std::get<InvokeError>(out).message;
        }
    }
    // Header names are lowercased; the value is kept as text.
    auto headers = std::get<protocol::ParsedMessage>(
        protocol::parse_message(R"({"cmd":"c","headers":{"X-Trace":"1"}})", std::nullopt));
    ASSERT_EQ(headers.headers.size(), 1u);
    EXPECT_EQ(headers.headers[0].first, "x-trace");
}

// The origin is the scheme and host, both lowercased, plus any port; path, query and fragment are
// dropped. A URL carrying user info, one with no authority, or empty text gives an empty origin.
TEST(ShellProtocol, OriginOfUrls) {
    EXPECT_EQ(protocol::url_origin("zarvel://localhost/index.html"), "zarvel://localhost");
    EXPECT_EQ(protocol::url_origin("ZARVEL://LocalHost"), "zarvel://localhost");
    EXPECT_EQ(protocol::url_origin("zarvel://localhost?x#y"), "zarvel://localhost");
    EXPECT_EQ(protocol::url_origin("https://login.example.com:8443/a"), "https://login.example.com:8443");
    EXPECT_EQ(protocol::url_origin("zarvel://evil@localhost/"), "");
    EXPECT_EQ(protocol::url_origin("about:blank"), "");
    EXPECT_EQ(protocol::url_origin(""), "");
}

// Copies of a responder share one answer: the first resolve or reject wins, pending turns false
// for every copy, and later answers are dropped. A responder destroyed unanswered sends a fixed
// error, and two threads racing to resolve deliver exactly one reply.
TEST(ShellResponder, AnswersOnceAndNeverLeavesACallOpen) {
    std::vector<InvokeReply> got;
    {
        InvokeResponder r([&](InvokeReply reply) { got.push_back(std::move(reply)); });
        InvokeResponder copy = r;
        EXPECT_TRUE(r.pending());
        copy.resolve(Json{{"a", 1}});
        EXPECT_FALSE(r.pending());
        r.reject("late");  // dropped
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<Json>(got[0]), (Json{{"a", 1}}));

    got.clear();
    {
        InvokeResponder forgotten([&](InvokeReply reply) { got.push_back(std::move(reply)); });
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<InvokeError>(got[0]).message, "The command ended without an answer");

    // Answered from another thread.
    std::atomic<int> answers{0};
    InvokeResponder threaded([&](InvokeReply reply) {
        EXPECT_EQ(std::get<Bytes>(reply), (Bytes{9}));
        ++answers;
    });
    std::thread t1([threaded] { threaded.resolve_bytes(Bytes{9}); });
    std::thread t2([threaded] { threaded.resolve_bytes(Bytes{9}); });
    t1.join();
    t2.join();
    EXPECT_EQ(answers.load(), 1);
}

// A headless app with one own-page window "main" and a recording handler.
struct BridgeFixture : ::testing::Test {
    // Every command the handler was asked about, in order, including ones it declined.
    std::vector<std::string> handled;
    std::unique_ptr<App> app;

    void SetUp() override {
        AppBuilder builder;
        // The handler takes only "echo" and declines everything else by returning false. Its reply
        // echoes the window label, the origin, the raw flag, and the args when args() returns a
        // non-null pointer.
        builder.invoke_handler([this](InvokeCall& call) {
            handled.push_back(call.command);
            if (call.command != "echo") return false;
            Json reply = {{"window", call.window}, {"origin", call.origin}, {"raw", call.raw()}};
            if (auto* args = call.args()) reply["args"] = *args;
            call.responder.resolve(reply);
            return true;
        });
        AppSettings settings;
        settings.identifier = "test.bridge";
        auto built = builder.build(std::move(settings), BackendKind::headless);
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        WindowDefinition main;
        main.label = "main";
        // The window gets only a label, so it opens with the default url.
        ASSERT_TRUE(app->create_window(main));
    }

    // The reply callback is expected to have run before receive_message returns, so got is checked
    // right away; if it never ran, a placeholder error is returned so the caller still has a
    // value.
    InvokeReply send(const std::string& url, const std::string& token, const std::string& json,
                     std::optional<std::string> body = std::nullopt) {
        std::optional<InvokeReply> got;
        app->receive_message("main", url, token, json, std::move(body),
                             [&](InvokeReply r) { got = std::move(r); });
        EXPECT_TRUE(got.has_value());
        return got ? *got : InvokeReply{InvokeError{"no answer"}};
    }
};

// The origin is reported without the path. A base64 body marks the call raw, and a body with
// broken padding is refused before the handler is asked.
TEST_F(BridgeFixture, HandsOwnPageCallsToTheHandler) {
    auto reply =
        send("zarvel://localhost/index.html", app->bridge_token(), R"({"cmd":"echo","args":{"k":"v"}})");
    ASSERT_TRUE(std::holds_alternative<Json>(reply));
    const Json& v = std::get<Json>(reply);
    EXPECT_EQ(v["window"], "main");
    EXPECT_EQ(v["origin"], "zarvel://localhost");
    EXPECT_EQ(v["args"], (Json{{"k", "v"}}));
    EXPECT_EQ(v["raw"], false);

    auto raw = send("zarvel://localhost/", app->bridge_token(), R"({"cmd":"echo"})", "AQ==");
    EXPECT_EQ(std::get<Json>(raw)["raw"], true);
    auto bad = send("zarvel://localhost/", app->bridge_token(), R"({"cmd":"echo"})", "AQ=");
    EXPECT_EQ(std::get<InvokeError>(bad).message, "The call's body could not be read");
}

TEST_F(BridgeFixture, RefusesWithoutAskingTheHandler) {
    struct Case {
        std::string url, token, json, error;
    };
    // A token with one extra character is refused, so the match is on the exact text.
    const std::string good = app->bridge_token();
    const Case cases[] = {
        {"zarvel://localhost/index.html", "", R"({"cmd":"echo"})", "The call was refused"},
        {"zarvel://localhost/index.html", good + "x", R"({"cmd":"echo"})", "The call was refused"},
        {"https://login.example.com/", good, R"({"cmd":"echo"})",
         "Only the program's own pages can call its commands"},
        {"zarvel://other/", good, R"({"cmd":"echo"})", "Only the program's own pages can call its commands"},
        {"zarvel://localhost/", good, R"({"cmd":""})", "The call names no command"},
        {"zarvel://localhost/", good, R"({"args":{}})", "The call names no command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.json);
        auto reply = send(c.url, c.token, c.json);
        ASSERT_TRUE(std::holds_alternative<InvokeError>(reply));
        EXPECT_EQ(std::get<InvokeError>(reply).message, c.error);
    }
    EXPECT_TRUE(handled.empty());
}

// When the handler returns false, the shell answers that the name is not a command, and the
// handler has been asked exactly once.
TEST_F(BridgeFixture, NameTheHandlerDoesNotTakeIsRefusedByTheShell) {
    auto reply = send("zarvel://localhost/", app->bridge_token(), R"({"cmd":"zarvel_isolation_refused"})");
    ASSERT_TRUE(std::holds_alternative<InvokeError>(reply));
    EXPECT_EQ(std::get<InvokeError>(reply).message,
              "\"zarvel_isolation_refused\" is not a command of this program");
    EXPECT_EQ(handled, std::vector<std::string>{"zarvel_isolation_refused"});

    // The harness road: the same handler, the same refusal.
    std::optional<InvokeReply> got;
    // invoke goes through the same handler and answers before it returns; an empty command name is
    // refused by the shell before the handler is asked.
    app->invoke("main", "nope", Json::object(), [&](InvokeReply r) { got = std::move(r); });
    ASSERT_TRUE(got && std::holds_alternative<InvokeError>(*got));
    got.reset();
    app->invoke("main", "", Json::object(), [&](InvokeReply r) { got = std::move(r); });
    EXPECT_EQ(std::get<InvokeError>(*got).message, "The call names no command");
}

}  // namespace
}  // namespace zarvel::shell
