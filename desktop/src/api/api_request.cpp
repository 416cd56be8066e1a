/*
 * Reads the zarvel_api_request argument record and turns it into one HTTP call to Core. The call
 * checks the window, loads the stored session and origins, validates the method and the path,
 * refuses credential routes, and adds the bearer token and the device proof where they apply. It
 * then sends the request and maps the reply. A session generation is read at the start and
 * compared before sending and after the reply, so the call fails if the session changed in
 * between.
 */
#include "desktop/src/api/api_request.hpp"

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "desktop/src/api/core_client.hpp"
#include "desktop/src/api/core_services.hpp"
#include "desktop/src/api/device_key.hpp"
#include "desktop/src/api/session_store.hpp"

namespace zarvel::api {

namespace {

constexpr std::string_view kRecord = "struct ZarvelApiRequestBody";

// True only when every byte is in 0x21..0x7e, which rules out spaces, control bytes and non-ASCII.
// An empty string gives true.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Only a-z are changed, so " pAtch " becomes "PATCH" after the trim. Non-ASCII bytes stay as they
// are and then fail the method list.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

Result<ZarvelApiRequestBody> read_api_request_body(const json::Json& value) {
    // The body is optional, but the array form holds all three.
    static constexpr record::Field fields[] = {
        {"method"}, {"path"}, {"body", record::Absent::object_only}};
    static constexpr record::Shape shape{kRecord, fields};
    ZarvelApiRequestBody out;
    // The field index follows the fields array: 0 is method, 1 is path, 2 is body. A null body
    // leaves body unset.
    auto read = record::read(value, shape, [&](std::size_t field, const json::Json& v) -> Status {
        if (field == 2) {
            if (!v.is_null()) out.body = v;
            return {};
        }
        if (!v.is_string()) return fail(record::invalid_type(v, "a string"));
        (field == 0 ? out.method : out.path) = v.get<std::string>();
        return {};
    });
    if (!read) return fail(read.error());
    return out;
}

Result<json::Json> api_request_command(std::string_view window, const ZarvelApiRequestBody& request) {
    if (auto g = require_main_window(window); !g) return fail(g.error());
    const std::uint64_t generation = session_generation();
    std::optional<StoredZarvelSession> session;
    if (auto loaded = load_session()) session = std::move(*loaded);
    // The origins depend on the stored user id when there is a session.
    CoreOrigins config = core_origins(session ? std::optional<std::string>(session->user_id) : std::nullopt);

    const std::string method = ascii_upper(trim_unicode(request.method));
    static constexpr std::array<std::string_view, 5> methods = {"GET", "DELETE", "POST", "PUT", "PATCH"};
    // Anything outside the five methods fails before any network work.
    if (std::find(methods.begin(), methods.end(), method) == methods.end())
        return fail("Unsupported Zarvel API method");

    auto target = canonical_core_url(config.api_origin, request.path);
    if (!target) return fail(target.error());
    const std::string route_path = target->path;
    // route_path is the resolved URL's path without its query. Credential and media-admission
    // routes must go through their own commands.
    if (is_credential_route(route_path)) return fail("Use a dedicated Zarvel credential command");
    // Public routes skip the sign-in check and the bearer token. The appeal route counts as public
    // only when config.text is absent.
    const bool is_public = route_path.starts_with("/v1/zarvel/auth/") ||
                           (route_path == "/v1/zarvel/account/appeal" && !config.text);

    auto client = core_client();
    if (!client) return fail(client.error());

    HttpRequest http;
    http.method = method;
    http.url = target->href();
    const json::Json* sized_body = request.body ? &*request.body : nullptr;
    // The limit is sized from the route and the body. Without one, the client's default applies.
    if (auto limit = api_time_limit(route_path, sized_body)) http.time_limit = *limit;

    if (!is_public) {
        auto signed_in = require_signed_in(config.text);
        if (!signed_in) return fail(signed_in.error());
        if (session && session->session_token) {
            const std::string_view token = trim_unicode(*session->session_token);
            // A token that could break the header line is not sent.
            if (!token.empty() && visible_ascii(token))
                http.headers.emplace_back("Authorization", "Bearer " + std::string(token));
        }
    }
    if (method == "POST" || method == "PUT" || method == "PATCH") {
        // POST, PUT and PATCH always carry a body, "{}" when none was given.
        http.body = request.body ? json::dump(*request.body) : std::string("{}");
        http.headers.emplace_back("Content-Type", "application/json");
    }

    if (session_generation() != generation) return fail("Zarvel session changed");

    std::optional<HttpRequest> resend;
    // The resend copy is taken before the proof header is added, so a retry carries only its own
    // fresh proof, not two.
    if (!is_public && device_key_id()) {
        resend = http;
        if (auto proof = http_proof_token(method, route_path))
            http.headers.emplace_back("x-zarvel-proof", *proof);
    }

    Result<json::Json> outcome = fail("");
    auto first = (*client)->send(http);
    if (!first) {
        outcome = fail("Zarvel Core request failed: " + first.error());
    } else {
        parse_http_date_offset(first->headers);
        const HttpReply* final_reply = &*first;
        Result<HttpReply> second = fail("");
        bool resent = false;
        // Retries once, and only when the reply is 401 with an x-zarvel-clock header and a device
        // key exists. The first reply's headers have already gone through parse_http_date_offset.
        if (first->status == 401 && first->header("x-zarvel-clock") && resend) {
            if (auto proof = http_proof_token(method, route_path)) {
                resend->headers.emplace_back("x-zarvel-proof", *proof);
                second = (*client)->send(*resend);
                resent = true;
            }
        }
        // When no second proof could be made, resent stays false and the first reply is mapped.
        if (resent) {
            if (second)
                outcome = map_core_response(*second);
            else
                outcome = fail("Zarvel Core request failed: " + second.error());
        } else {
            outcome = map_core_response(*final_reply);
        }
    }
    // Checked again after the reply, so a sign-out or switch during the request discards its
    // result.
    if (session_generation() != generation) return fail("Zarvel session changed");
    return outcome;
}

}  // namespace zarvel::api
