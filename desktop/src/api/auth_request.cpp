/*
 * Drives the sign-in commands: it reads {kind, body}, posts the body unchanged to the route for
 * the kind, and turns Core's reply into either a two-factor challenge or a stored session. The
 * session token comes from a Set-Cookie header named kSessionCookie when one passes the checks,
 * and otherwise from the body's session_token. Either way it must start with kSessionTag plus a
 * dot, be visible ASCII and be at most kMaxToken bytes. The session is written only in
 * finish_auth_response, after every required reply field has been found valid.
 */
#include "desktop/src/api/auth_request.hpp"

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "desktop/src/api/core_services.hpp"
#include "desktop/src/api/device_key.hpp"
#include "desktop/src/api/session_store.hpp"

namespace zarvel::api {

namespace {

constexpr std::string_view kRecord = "struct ZarvelAuthRequestBody";
constexpr std::size_t kMaxToken = 4096;

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

std::string session_prefix() {
    return std::string(kSessionTag) + ".";
}

Result<ZarvelAuthKind> read_kind(const json::Json& v) {
    // These names appear only in the unknown-variant error text.
    static constexpr std::string_view variants[] = {"login", "register", "guest", "twofa_login"};
    if (!v.is_string()) return fail(record::invalid_type(v, "enum ZarvelAuthKind"));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "login") return ZarvelAuthKind::login;
    if (s == "register") return ZarvelAuthKind::register_account;
    if (s == "guest") return ZarvelAuthKind::guest;
    if (s == "twofa_login") return ZarvelAuthKind::twofa_login;
    return fail(record::unknown_variant(s, variants));
}

}  // namespace

// The return after the switch is reached only for a value outside the four enumerators.
std::string_view auth_route(ZarvelAuthKind kind) {
    switch (kind) {
        case ZarvelAuthKind::login:
            return "/v1/zarvel/auth/login";
        case ZarvelAuthKind::register_account:
            return "/v1/zarvel/auth/register";
        case ZarvelAuthKind::guest:
            return "/v1/zarvel/auth/guest";
        case ZarvelAuthKind::twofa_login:
            return "/v1/zarvel/auth/2fa/login";
    }
    return "/v1/zarvel/auth/login";
}

Result<ZarvelAuthRequestBody> read_auth_request_body(const json::Json& value) {
    static constexpr record::Field fields[] = {{"kind"}, {"body"}};
    static constexpr record::Shape shape{kRecord, fields};
    ZarvelAuthRequestBody out{};
    // Field 0 is kind, 1 is body. The body is taken as is, null included.
    auto read = record::read(value, shape, [&](std::size_t field, const json::Json& v) -> Status {
        if (field == 1) {
            out.body = v;
            return {};
        }
        auto kind = read_kind(v);
        if (!kind) return fail(kind.error());
        out.kind = *kind;
        return {};
    });
    if (!read) return fail(read.error());
    return out;
}

// Header names are compared case-insensitively. A value is skipped if it holds a control byte
// other than tab, or any non-ASCII byte. Only the text before the first ';' counts, so with prefix
// "p.", "name=p.abc; Path=/" gives "p.abc".
std::optional<std::string> session_cookie_value(const HeaderList& headers, std::string_view name,
                                                std::string_view prefix) {
    for (const auto& [header, value] : headers) {
        if (ascii_lower(header) != "set-cookie") continue;
        bool printable = true;
        for (unsigned char c : value)
            if (c != '\t' && (c < 0x20 || c > 0x7e)) printable = false;
        if (!printable) continue;
        std::string_view pair = std::string_view(value).substr(0, value.find(';'));
        // The name must be followed directly by '=', so a longer cookie name that merely starts
        // with it does not match. The size test keeps pair[name.size()] in range.
        if (pair.size() <= name.size() || !pair.starts_with(name) || pair[name.size()] != '=') continue;
        std::string_view candidate = pair.substr(name.size() + 1);
        if (candidate.size() < prefix.size() || !candidate.starts_with(prefix) ||
            candidate.size() > kMaxToken || !visible_ascii(candidate))
            continue;
        return std::string(candidate);
    }
    return std::nullopt;
}

std::optional<std::string> body_session_token(const std::optional<std::string>& cookie,
                                              const json::Json& body) {
    // A cookie wins even when the body also carries a token.
    if (cookie) return cookie;
    const json::Json* t = json::member(body, "session_token");
    if (!t || !t->is_string()) return std::nullopt;
    const auto& s = t->get_ref<const std::string&>();
    // The body token must be more than 4 bytes and at most kMaxToken, start with the session
    // prefix and be visible ASCII; otherwise none.
    if (s.size() <= 4 || s.size() > kMaxToken || !s.starts_with(session_prefix()) || !visible_ascii(s))
        return std::nullopt;
    return s;
}

Result<json::Json> finish_auth_response(const json::Json& value,
                                                    const std::optional<std::string>& cookie) {
    // Only a boolean true counts. In that case the reply must carry a string challenge, and
    // nothing is stored.
    if (const json::Json* twofa = json::member(value, "twofa_required");
        twofa && twofa->is_boolean() && twofa->get<bool>()) {
        const json::Json* challenge = json::member(value, "challenge");
        if (!challenge || !challenge->is_string()) return fail("Zarvel authentication challenge was invalid");
        json::Json out = json::Json::object();
        out["challenge"] = challenge->get<std::string>();
        out["twofa_required"] = true;
        return out;
    }
    constexpr const char* invalid = "Zarvel authentication response was invalid";
    const json::Json* user = json::member(value, "user");
    if (!user || !user->is_object()) return fail(invalid);
    const json::Json* id = json::member(*user, "id");
    const json::Json* handle = json::member(*user, "handle");
    const json::Json* display_name = json::member(*user, "display_name");
    if (!id || !id->is_string() || !handle || !handle->is_string() || !display_name ||
        !display_name->is_string())
        return fail(invalid);
    auto token = body_session_token(cookie, value);
    // Without a token, the reply fails before anything is stored.
    if (!token) return fail(invalid);
    const json::Json* verified = json::member(value, "email_verified");
    // email_verified is checked before store_session, so a reply that is invalid here stores no
    // session.
    if (!verified || !verified->is_boolean()) return fail(invalid);
    auto stored = store_session(id->get_ref<const std::string&>(), handle->get_ref<const std::string&>(),
                                display_name->get_ref<const std::string&>(), *token);
    if (!stored) return fail(stored.error());
    json::Json out = json::Json::object();
    out["email_verified"] = verified->get<bool>();
    // The answer returns the user object as received; the token is never passed back to the front
    // end.
    out["user"] = *user;
    return out;
}

Result<json::Json> auth_request_command(std::string_view window,
                                                    const ZarvelAuthRequestBody& request) {
    if (auto g = require_main_window(window); !g) return fail(g.error());
    // The origins are fetched without a user id, unlike api_request_command.
    CoreOrigins config = core_origins();
    auto target = canonical_core_url(config.api_origin, auth_route(request.kind));
    if (!target) return fail(target.error());
    auto client = core_client();
    if (!client) return fail(client.error());

    HttpRequest http;
    http.method = "POST";
    http.url = target->href();
    // Sign-in calls use a fixed 8-second limit instead of api_time_limit.
    http.time_limit = std::chrono::seconds(8);
    http.body = json::dump(request.body);
    http.headers.emplace_back("Content-Type", "application/json");
    if (auto id = device_key_id()) http.headers.emplace_back("x-zarvel-device-key", *id);

    auto reply = (*client)->send(http);
    if (!reply) return fail("Zarvel Core request failed: " + reply.error());
    parse_http_date_offset(reply->headers);
    // The cookie is read before the status is mapped; it is used only when map_core_response
    // succeeds, which needs a 2xx reply.
    auto cookie = session_cookie_value(reply->headers, kSessionCookie, session_prefix());
    auto value = map_core_response(*reply);
    if (!value) return fail(value.error());
    return finish_auth_response(*value, cookie);
}

}  // namespace zarvel::api
