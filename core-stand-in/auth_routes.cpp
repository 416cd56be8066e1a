// The sign-in routes: register, login (with an optional second step), guest and two-factor login.
#include <sodium.h>

#include "core-stand-in/server.hpp"

namespace standin {
namespace {

// Parses the whole request body as JSON and turns any parse failure into an empty optional, so
// each route can answer 400 instead of letting the exception escape.
std::optional<Json> json_body(const Call& call) {
    try {
        return Json::parse(call.request.body());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives an empty string when j is not an object, the key is absent, or its value is not a string.
// A body like {"handle": 5} is therefore treated the same as one with no handle, and callers read
// empty as missing.
std::string text_member(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The signed-in reply: the session cookie and/or the body token, the user and email_verified.
Response session_reply(Call& call, const Account& account) {
    // The device key header is optional, but a present one that does not parse fails the request
    // with 400 before any session is opened.
    std::optional<std::vector<std::uint8_t>> device;
    if (std::string id = call.header("x-zarvel-device-key"); !id.empty()) {
        device = State::device_key_from_id(id);
        if (!device) return error_response(400, "invalid_device_key", "The device key is not valid");
    }
    Session s = call.state.open_session(account.id, std::move(device));
    // token_delivery holds "cookie", "body" or "both"; both the command line and the control route
    // accept only these. With "cookie" the token is left out of the body, with "body" no
    // Set-Cookie is sent, and with "both" it goes in both places.
    const std::string& how = call.state.token_delivery;
    Json body = {{"user", account.public_json()}, {"email_verified", account.email_verified}};
    if (how != "cookie") body["session_token"] = s.token;
    Response r = json_response(200, body);
    if (how != "body")
        r.insert(http::field::set_cookie,
                 std::string(kSessionCookie) + "=" + s.token + "; Path=/; Secure; HttpOnly; SameSite=Lax");
    return r;
}

}  // namespace
}  // namespace standin

STANDIN_ROUTES(auth_routes) {
    using namespace standin;
    routes.http("POST", "/v1/zarvel/auth/register", [](Call& call) {
        auto body = json_body(call);
        if (!body || !body->is_object()) return error_response(400, "bad_request", "Send a JSON object");
        Account a;
        a.email = text_member(*body, "email");
        a.handle = text_member(*body, "handle");
        a.display_name = text_member(*body, "display_name");
        const std::string password = text_member(*body, "password");
        // Defaulting the display name to the handle happens before the check, so an empty handle
        // still fails on the next line.
        if (a.display_name.empty()) a.display_name = a.handle;
        if (a.handle.empty() || password.empty())
            return error_response(422, "invalid_account", "A handle and a password are needed");
        if (!a.set_password(password)) return error_response(500, "internal", "Try again");
        // A second-factor code is stored only when one is sent; a failure to store it is answered
        // like a password failure.
        if (std::string code = text_member(*body, "twofa_code"); !code.empty() && !a.set_twofa_code(code))
            return error_response(500, "internal", "Try again");
        // add_account gives nothing when the handle is taken. The session is built from the
        // returned account, not from the local a.
        auto added = call.state.add_account(a);
        if (!added) return error_response(409, "handle_taken", "That handle is taken");
        return session_reply(call, *added);
    });
    routes.http("POST", "/v1/zarvel/auth/login", [](Call& call) {
        auto body = json_body(call);
        if (!body || !body->is_object()) return error_response(400, "bad_request", "Send a JSON object");
        // The name to sign in with is taken from "login", then "handle", then "email", whichever
        // is the first non-empty one.
        std::string login = text_member(*body, "login");
        if (login.empty()) login = text_member(*body, "handle");
        if (login.empty()) login = text_member(*body, "email");
        auto account = call.state.find_account_by_login(login);
        const std::string password = text_member(*body, "password");
        // An unknown account, an empty password and a wrong password all get the same 401, so the
        // reply does not tell them apart.
        if (!account || password.empty() || !account->password_matches(password))
            return error_response(401, "invalid_credentials", "Wrong handle or password");
        // With a second factor set, a correct password opens no session. It gets a challenge
        // instead, which /2fa/login takes together with the code.
        if (account->twofa_hash)
            return json_response(
                200, {{"twofa_required", true}, {"challenge", call.state.new_challenge(account->id)}});
        return session_reply(call, *account);
    });
    routes.http("POST", "/v1/zarvel/auth/2fa/login", [](Call& call) {
        auto body = json_body(call);
        if (!body || !body->is_object()) return error_response(400, "bad_request", "Send a JSON object");
        // A missing challenge member arrives here as an empty string; any challenge that does not
        // resolve to an account id is answered with 401.
        auto id = call.state.take_challenge(text_member(*body, "challenge"));
        if (!id) return error_response(401, "invalid_challenge", "Sign in again");
        auto account = call.state.find_account(*id);
        if (!account || !account->twofa_matches(text_member(*body, "code")))
            return error_response(401, "invalid_code", "That code is not right");
        return session_reply(call, *account);
    });
    routes.http("POST", "/v1/zarvel/auth/guest", [](Call& call) {
        // A guest body is optional: one that does not parse is not an error, it only means no
        // display name.
        auto body = json_body(call);
        Account a;
        a.guest = true;
        // 4 random bytes become 8 hex characters, plus the terminating NUL in the 9-byte buffer,
        // giving handles like "guest-" followed by 8 hex digits. A collision is possible and is
        // answered by the 409 below.
        std::uint8_t b[4];
        randombytes_buf(b, sizeof b);
        char hex[9];
        sodium_bin2hex(hex, sizeof hex, b, sizeof b);
        a.handle = std::string("guest-") + hex;
        a.display_name = body ? text_member(*body, "display_name") : std::string();
        if (a.display_name.empty()) a.display_name = "Guest";
        auto added = call.state.add_account(a);
        if (!added) return error_response(409, "handle_taken", "Try again");
        return session_reply(call, *added);
    });
}
