#pragma once
// zarvel_auth_request: login, register, guest and two-factor login, and the session they store.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/result.hpp"
#include "desktop/src/api/core_client.hpp"

namespace zarvel::api {

enum class ZarvelAuthKind { login, register_account, guest, twofa_login };

struct ZarvelAuthRequestBody {
    ZarvelAuthKind kind = ZarvelAuthKind::login;
    json::Json body;  // sent unchanged (null is sent as null)
};

inline constexpr std::string_view kSessionCookie = "__Host-zarvel_session";

std::string_view auth_route(ZarvelAuthKind kind);

// Reads {kind, body} or [kind, body]; the error describes what does not fit.
Result<ZarvelAuthRequestBody> read_auth_request_body(const json::Json& value);

// The first acceptable value of the named cookie among the Set-Cookie headers.
std::optional<std::string> session_cookie_value(const HeaderList& headers, std::string_view name,
                                                std::string_view prefix);
// The cookie value when there is one, else the body's acceptable session_token.
std::optional<std::string> body_session_token(const std::optional<std::string>& cookie,
                                              const json::Json& body);
// The two-factor answer {challenge, twofa_required} (nothing stored), or the signed-in answer
// {email_verified, user} after the session is stored.
Result<json::Json> finish_auth_response(const json::Json& value,
                                                    const std::optional<std::string>& cookie);

// Blocks until the reply is in (run it on the blocking pool).
Result<json::Json> auth_request_command(std::string_view window,
                                                    const ZarvelAuthRequestBody& request);

}  // namespace zarvel::api
