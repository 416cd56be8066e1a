// The signed API routes the desktop calls, and an echo route for tests.
#include "core-stand-in/server.hpp"

namespace standin {
namespace {

// An empty body becomes JSON null. Text that does not parse becomes a JSON string of the raw text,
// so callers always get a Json value.
Json parsed_or_null(const std::string& text) {
    if (text.empty()) return nullptr;
    try {
        return Json::parse(text);
    } catch (const std::exception&) {
        return text;
    }
}

}  // namespace
}  // namespace standin

STANDIN_ROUTES(api_routes) {
    using namespace standin;
    routes.http("GET", "/v1/zarvel/me", [](Call& call) {
        auto who = call.state.authenticate(call);
        // When authentication fails, its error is already a full response and is returned as it
        // is.
        if (!who) return std::move(who.error());
        auto account = call.state.find_account(who->account_id);
        if (!account) return error_response(404, "not_found", "No such account");
        return json_response(200, {{"user", account->public_json()}});
    });
    routes.http("PATCH", "/v1/zarvel/me", [](Call& call) {
        auto who = call.state.authenticate(call);
        if (!who) return std::move(who.error());
        auto account = call.state.find_account(who->account_id);
        if (!account) return error_response(404, "not_found", "No such account");
        Json body = parsed_or_null(call.request.body());
        // Only string-valued "handle" and "display_name" are applied. A body that is not an
        // object, or fields of another type, leave the account as it was. It is still passed to
        // update_account and answered with 200.
        if (body.is_object()) {
            if (auto h = body.find("handle"); h != body.end() && h->is_string()) account->handle = *h;
            if (auto d = body.find("display_name"); d != body.end() && d->is_string())
                account->display_name = *d;
        }
        call.state.update_account(*account);
        return json_response(200, {{"user", account->public_json()}});
    });
    // Answers what it received, once the bearer token and device proof pass.
    routes.http("*", "/v1/zarvel/echo/**", [](Call& call) {
        auto who = call.state.authenticate(call);
        if (!who) return std::move(who.error());
        // who->account_id shows which account the token and device proof resolved to.
        return json_response(200, {{"method", call.method},
                                   {"path", call.path},
                                   {"query", call.query},
                                   {"body", parsed_or_null(call.request.body())},
                                   {"user_id", who->account_id}});
    });
    // An appeal may come from a signed-out user; a signed-in one is checked like any signed route.
    routes.http("POST", "/v1/zarvel/account/appeal", [](Call& call) {
        // The presence of a non-empty Authorization header picks the path. If that header fails
        // authentication, the request gets the error and is not treated as signed out.
        if (!call.header("authorization").empty()) {
            auto who = call.state.authenticate(call);
            if (!who) return std::move(who.error());
            return json_response(200, {{"received", true}, {"signed_in", true}});
        }
        return json_response(200, {{"received", true}, {"signed_in", false}});
    });
}

// Public sign-in helpers and everything else: last in the table.
STANDIN_ROUTES(fallback_routes) {
    using namespace standin;
    routes.http("GET", "/v1/zarvel/auth/status", [](Call& call) {
        // No authentication is needed here. The reply carries the server's current time from
        // state.now().
        return json_response(200, {{"ok", true}, {"time", call.state.now()}});
    });
    routes.http("*", "/v1/zarvel/**", [](Call& call) {
        // Authentication runs before the 404. An unauthenticated request to an unknown route
        // therefore gets the authentication error, and only an authenticated one gets the 404.
        auto who = call.state.authenticate(call);
        if (!who) return std::move(who.error());
        return error_response(404, "not_found", "No such route");
    });
}
