// zarvel_api_request and zarvel_auth_request against the Core stand-in: credentials and proofs per
// route kind, the clock resend, error texts, and the session each sign-in stores.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/src/api/api_request.hpp"
#include "desktop/src/api/auth_request.hpp"
#include "desktop/src/api/device_key.hpp"
#include "desktop/src/api/session_store.hpp"
#include "tests/api/api_test_support.hpp"

namespace zarvel::api {
namespace {

using Json = ::zarvel::json::Json;

// The StandIn server records each header as a [name, value] pair; this returns the first exact,
// case-sensitive match, or nullopt.
std::optional<std::string> header_of(const Json& entry, std::string_view name) {
    for (const auto& h : entry["headers"])
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return std::nullopt;
}

// core is built after home and points the client's Core origin at itself until it is destroyed,
// which happens before home.
class CoreCalls : public ::testing::Test {
protected:
    test::ApiHome home;
    test::StandIn core;

    Result<Json> api(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                     std::string window = "main") {
        return api_request_command(window,
                                   ZarvelApiRequestBody{std::move(method), std::move(path), std::move(body)});
    }
    Result<json::Json> auth(ZarvelAuthKind kind, Json body) {
        return auth_request_command("main", ZarvelAuthRequestBody{kind, std::move(body)});
    }
    // Clears the recorded requests after registering, so tests count only their own calls.
    void sign_up(const std::string& handle = "ann") {
        auto r = auth(ZarvelAuthKind::register_account,
                      {{"handle", handle}, {"password", "pw"}, {"display_name", "Ann"}});
        ASSERT_TRUE(r) << r.error();
        core.clear_requests();
    }
    // Requires at least one recorded request, since it takes back().
    Json last_request() { return core.requests().back(); }
};

TEST_F(CoreCalls, SignedRouteCarriesBearerAndProof) {
    sign_up();
    auto token = load_session().value()->session_token;
    ASSERT_TRUE(token);
    // A padded, lower-case method is accepted; the echo route reports the path and query
    // separately.
    auto r = api(" get ", "/v1/zarvel/echo/x?y=1&z=%2F");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["path"], "/v1/zarvel/echo/x");
    EXPECT_EQ((*r)["query"], "y=1&z=%2F");
    auto sent = core.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Bearer " + *token);
    auto proof = header_of(sent[0], "x-zarvel-proof");
    ASSERT_TRUE(proof);
    EXPECT_TRUE(proof->starts_with("v1."));
    // The stand-in checked the proof over the path without the query.
    EXPECT_EQ(sent[0]["proof"], "valid");

    // POST without a body sends {}; GET with a body sends none.
    ASSERT_TRUE(api("POST", "/v1/zarvel/echo/p"));
    // A POST without a body is sent as "{}" with a JSON content type.
    EXPECT_EQ(last_request()["body"], "{}");
    EXPECT_EQ(header_of(last_request(), "Content-Type"), "application/json");
    auto patched = api(" patch ", "/v1/zarvel/echo/q", Json{{"a", 1}});
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ((*patched)["body"], Json({{"a", 1}}));
    EXPECT_EQ((*patched)["method"], "PATCH");
    // GET and DELETE drop any body they are given.
    ASSERT_TRUE(api("GET", "/v1/zarvel/echo/g", Json{{"ignored", true}}));
    EXPECT_EQ(last_request()["body"], "");
    ASSERT_TRUE(api("DELETE", "/v1/zarvel/echo/d", Json{{"ignored", true}}));
    EXPECT_EQ(last_request()["body"], "");
    EXPECT_EQ(last_request()["method"], "DELETE");
}

TEST_F(CoreCalls, PublicAndRefusedRoutes) {
    // Signed out: public routes go bare, signed routes are refused before anything is sent.
    ASSERT_TRUE(api("GET", "/v1/zarvel/auth/status"));
    ASSERT_TRUE(api("POST", "/v1/zarvel/account/appeal", Json{{"text", "hi"}}));
    EXPECT_EQ(api("GET", "/v1/zarvel/me").error(), "Sign in to Zarvel before calling Tovik Core");
    auto sent = core.requests();
    // Only the two public calls reached the server; the refused /me call sent nothing.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& e : sent) {
        EXPECT_FALSE(header_of(e, "Authorization")) << e["path"];
        EXPECT_FALSE(header_of(e, "x-zarvel-proof")) << e["path"];
    }

    sign_up();
    ASSERT_TRUE(api("GET", "/v1/zarvel/auth/status"));
    EXPECT_FALSE(header_of(last_request(), "Authorization"));
    EXPECT_FALSE(header_of(last_request(), "x-zarvel-proof"));
    auto appeal = api("POST", "/v1/zarvel/account/appeal", Json{{"text", "hi"}});
    ASSERT_TRUE(appeal) << appeal.error();
    EXPECT_EQ((*appeal)["signed_in"], true);
    EXPECT_EQ(last_request()["proof"], "valid");
    core.clear_requests();

    struct Refusal {
        std::string method, path, error;
    };
    // Credential routes are refused whatever their case and with a trailing slash; a path with
    // ".." is not canonical.
    const std::vector<Refusal> refused = {
        {"HEAD", "/nope", "Unsupported Zarvel API method"},
        {"OPTIONS", "/v1/zarvel/me", "Unsupported Zarvel API method"},
        {"POST", "/v1/zarvel/auth/login", "Use a dedicated Zarvel credential command"},
        {"POST", "/v1/zarvel/auth/Login/", "Use a dedicated Zarvel credential command"},
        {"POST", "/v1/zarvel/parties/p/media/admission", "Use a dedicated Zarvel credential command"},
        {"GET", "/v1/zarvel/a/../b", "Zarvel desktop can only call canonical Zarvel Core routes"},
    };
    for (const auto& r : refused) EXPECT_EQ(api(r.method, r.path).error(), r.error) << r.path;
    EXPECT_EQ(api("GET", "/v1/zarvel/me", std::nullopt, "zarvel-tray-panel").error(),
              "Zarvel account commands are only available in the main window");
    // Every refusal, including the tray panel's, happens before a request is sent.
    EXPECT_TRUE(core.requests().empty());
}

TEST_F(CoreCalls, ClockComplaintIsResentOnce) {
    sign_up();
    // The local offset starts at 0 while the server runs 120 s ahead, so the first proof is
    // rejected as skewed, and the resend uses the server's clock taken from that reply.
    set_clock_offset(0);
    core.set_clock_offset(120);
    auto r = api("GET", "/v1/zarvel/me");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["user"]["handle"], "ann");
    auto sent = core.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["proof"], "skewed");
    EXPECT_EQ(sent[1]["proof"], "valid");
    EXPECT_NEAR(static_cast<double>(clock_offset()), 120.0, 1.0);
    // Later requests are on the server's clock from the start.
    core.clear_requests();
    ASSERT_TRUE(api("GET", "/v1/zarvel/me"));
    EXPECT_EQ(core.requests().size(), 1u);

    // A second complaint is final and becomes the error text; the resend's Date is not used.
    core.clear_requests();
    // Scripted twice because both the first request and the resend receive the complaint.
    for (int i = 0; i < 2; ++i)
        core.script({{"method", "GET"},
                     {"path", "/v1/zarvel/echo/c"},
                     {"status", 401},
                     {"headers", {{"x-zarvel-clock", "1"}}},
                     {"body", {{"code", "clock_skew"}, {"message", "Your clock is off"}}}});
    EXPECT_EQ(api("GET", "/v1/zarvel/echo/c").error(),
              R"(zarvel-error:{"code":"clock_skew","message":"Your clock is off","status":401})");
    // Exactly two requests: the client resends only once.
    EXPECT_EQ(core.requests().size(), 2u);

    // A 401 without the clock header is not resent.
    core.clear_requests();
    // The body has no message, so the error text reports message as null.
    core.script(
        {{"method", "GET"}, {"path", "/v1/zarvel/echo/n"}, {"status", 401}, {"body", {{"code", "nope"}}}});
    EXPECT_EQ(api("GET", "/v1/zarvel/echo/n").error(),
              R"(zarvel-error:{"code":"nope","message":null,"status":401})");
    EXPECT_EQ(core.requests().size(), 1u);
}

TEST_F(CoreCalls, ErrorsAndSessionChanges) {
    sign_up();
    // A non-JSON error body leaves code and message null, but the status is still reported.
    core.script({{"method", "GET"},
                 {"path", "/v1/zarvel/echo/h"},
                 {"status", 502},
                 {"body_text", "<html>bad</html>"},
                 {"content_type", "text/html"}});
    EXPECT_EQ(api("GET", "/v1/zarvel/echo/h").error(),
              R"(zarvel-error:{"code":null,"message":null,"status":502})");
    // The first reply's Date counts even for a 500.
    core.set_clock_offset(-500);
    core.script(
        {{"method", "GET"}, {"path", "/v1/zarvel/echo/e"}, {"status", 500}, {"body", {{"code", " boom "}}}});
    EXPECT_EQ(api("GET", "/v1/zarvel/echo/e").error(),
              R"(zarvel-error:{"code":"boom","message":null,"status":500})");
    EXPECT_NEAR(static_cast<double>(clock_offset()), -500.0, 1.0);
    core.set_clock_offset(0);
    // An empty 204 reply becomes an empty JSON object; a non-JSON 200 reply is a decode error.
    core.script({{"method", "GET"}, {"path", "/v1/zarvel/echo/empty"}, {"status", 204}, {"body_text", ""}});
    EXPECT_EQ(api("GET", "/v1/zarvel/echo/empty").value(), Json::object());
    core.script(
        {{"method", "GET"}, {"path", "/v1/zarvel/echo/txt"}, {"status", 200}, {"body_text", "plain"}});
    EXPECT_TRUE(api("GET", "/v1/zarvel/echo/txt").error().starts_with("Zarvel Core JSON decode failed: "));

    // A sign-out while the call waits: the reply is dropped.
    core.script(
        {{"method", "GET"}, {"path", "/v1/zarvel/echo/slow"}, {"delay_ms", 400}, {"body", {{"ok", true}}}});
    // Signs out 100 ms into a reply delayed by 400 ms, so the sign-out falls inside the wait; the
    // test depends on that timing.
    std::thread signer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)clear_session_command("main");
    });
    auto slow = api("GET", "/v1/zarvel/echo/slow");
    signer.join();
    EXPECT_EQ(slow.error(), "Zarvel session changed");

    // Nobody listens at the origin: a transport failure.
    set_core_origin_for_tests("http://127.0.0.1:9");
    auto down = api("GET", "/v1/zarvel/auth/status");
    set_core_origin_for_tests(core.origin());
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("Zarvel Core request failed: ")) << down.error();
}

TEST_F(CoreCalls, SignInStoresTheSession) {
    const auto generation = session_generation();
    auto r = auth(ZarvelAuthKind::register_account,
                  {{"handle", "ann"}, {"password", "pw"}, {"display_name", "Ann"}});
    ASSERT_TRUE(r) << r.error();
    // The answer's first member is email_verified, ahead of user.
    EXPECT_EQ(r->begin().key(), "email_verified");
    EXPECT_EQ((*r)["user"]["handle"], "ann");
    EXPECT_EQ((*r)["user"]["guest"], false);  // members the session does not keep stay in the answer
    EXPECT_EQ(session_generation(), generation + 1);
    auto sent = core.requests();
    ASSERT_EQ(sent.size(), 1u);
    // A sign-in carries the device key header but no bearer token or proof.
    EXPECT_EQ(header_of(sent[0], "x-zarvel-device-key"), device_key_id());
    EXPECT_FALSE(header_of(sent[0], "Authorization"));
    EXPECT_FALSE(header_of(sent[0], "x-zarvel-proof"));
    const auto info = get_session_command("main").value();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->handle, "ann");

    // Token in the body only.
    core.call("POST", "/__standin/token-delivery", {{"delivery", "body"}});
    ASSERT_TRUE(auth(ZarvelAuthKind::guest, Json::object()));
    EXPECT_TRUE(get_session_command("main").value()->handle.starts_with("guest-"));

    // Wrong password: the Core error text, and the session stays.
    auto wrong = auth(ZarvelAuthKind::login, {{"login", "ann"}, {"password", "no"}});
    EXPECT_EQ(
        wrong.error(),
        R"(zarvel-error:{"code":"invalid_credentials","message":"Wrong handle or password","status":401})");
    EXPECT_TRUE(get_session_command("main").value()->handle.starts_with("guest-"));
    EXPECT_EQ(auth_request_command("zarvel-tray-panel", {ZarvelAuthKind::guest, Json::object()}).error(),
              "Zarvel account commands are only available in the main window");
}

TEST_F(CoreCalls, TwoFactorStoresNothingUntilTheSecondStep) {
    // Registering with a twofa_code enables the second step for later logins by bo.
    ASSERT_TRUE(
        auth(ZarvelAuthKind::register_account,
             {{"handle", "bo"}, {"password", "pw"}, {"display_name", "Bo"}, {"twofa_code", "123456"}}));
    ASSERT_TRUE(clear_session_command("main"));
    const auto generation = session_generation();
    auto first = auth(ZarvelAuthKind::login, {{"login", "bo"}, {"password", "pw"}});
    ASSERT_TRUE(first) << first.error();
    // The first step answers with a challenge first and stores no session.
    EXPECT_EQ(first->begin().key(), "challenge");
    EXPECT_EQ((*first)["twofa_required"], true);
    EXPECT_EQ(session_generation(), generation);
    EXPECT_EQ(get_session_command("main").value(), std::nullopt);
    auto second =
        auth(ZarvelAuthKind::twofa_login, {{"challenge", (*first)["challenge"]}, {"code", "123456"}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(get_session_command("main").value()->handle, "bo");
}

TEST_F(CoreCalls, TokenSources) {
    // The signature text ("cookie" or "body") shows which token was stored.
    const std::string user = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    const std::string good = test::make_token(test::good_claims(user), "cookie");
    const std::string body_token = test::make_token(test::good_claims(user), "body");
    // Scripts the next login reply with the given headers and body, then logs in with an empty
    // body.
    auto scripted_login = [&](Json headers, Json body) {
        core.script(
            {{"method", "POST"}, {"path", "/v1/zarvel/auth/login"}, {"headers", headers}, {"body", body}});
        return auth(ZarvelAuthKind::login, Json::object());
    };
    const Json user_json = {{"id", user}, {"handle", "@cy"}, {"display_name", " Cy "}, {"extra", 1}};
    const Json reply = {{"user", user_json}, {"email_verified", true}, {"session_token", body_token}};
    struct Case {
        Json headers;
        Json body;
        std::optional<std::string> stored;  // the token stored, or nothing (refused)
        const char* why;
    };
    // A cookie is used only if its name is exact, its value starts with "zrvl." and it is at most
    // 4096 bytes ("zrvl." plus 4092 is 4097); otherwise the body token is used, and without any
    // usable token, or with an invalid user or email_verified, nothing is stored.
    const std::vector<Case> cases = {
        {Json::array({{"Set-Cookie", "__Host-zarvel_session=" + good + "; Path=/; Secure"}}), reply, good,
         "the cookie wins"},
        {Json::array({{"Set-Cookie", "__Host-zarvel_session=zrvl." + std::string(4092, 'x')}}), reply,
         body_token, "a cookie of 4097 bytes is ignored"},
        {Json::array({{"Set-Cookie", "__Host-zarvel_session =" + good}}), reply, body_token,
         "space before ="},
        {Json::array({{"Set-Cookie", "__Host-zarvel_session=abc" + good}}), reply, body_token, "no tag"},
        {Json::array({{"Set-Cookie", "other=1"},
                      {"Set-Cookie", "__Host-zarvel_session=" + good},
                      {"Set-Cookie", "__Host-zarvel_session=" + body_token}}),
         reply, good, "the first acceptable cookie"},
        {Json::array(), {{"user", user_json}, {"email_verified", true}}, std::nullopt, "no token anywhere"},
        {Json::array(),
         {{"user", user_json}, {"email_verified", "yes"}, {"session_token", body_token}},
         std::nullopt,
         "email_verified not a truth value"},
        {Json::array(),
         {{"user", {{"id", user}, {"handle", "cy"}}},
          {"email_verified", true},
          {"session_token", body_token}},
         std::nullopt,
         "no display name"},
        {Json::array(),
         {{"user", user_json},
          {"email_verified", true},
          {"session_token",
           test::make_token(
               {{"sub", user}, {"exp", test::unix_now() + 60}, {"iss", "x"}, {"aud", "zarvel"}})}},
         std::nullopt,
         "a malformed token"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(clear_session_command("main"));
        const auto generation = session_generation();
        auto r = scripted_login(c.headers, c.body);
        if (c.stored) {
            ASSERT_TRUE(r) << c.why << ": " << r.error();
            EXPECT_EQ((*r)["user"], user_json) << c.why;
            EXPECT_EQ(load_session().value()->session_token, c.stored) << c.why;
            EXPECT_EQ(get_session_command("main").value(), (SessionInfo{user, "cy", "Cy"})) << c.why;
            EXPECT_EQ(session_generation(), generation + 1);
        } else {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error(), "Zarvel authentication response was invalid") << c.why;
            EXPECT_FALSE(load_session().value()) << c.why;
            EXPECT_EQ(session_generation(), generation);
        }
    }
    // A challenge that is a number instead of a string is refused.
    core.script({{"method", "POST"},
                 {"path", "/v1/zarvel/auth/login"},
                 {"body", {{"twofa_required", true}, {"challenge", 5}}}});
    EXPECT_EQ(auth(ZarvelAuthKind::login, Json::object()).error(),
              "Zarvel authentication challenge was invalid");
}

}  // namespace
}  // namespace zarvel::api
