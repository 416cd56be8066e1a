/*
 * Holds the shared checks for calls to Core. It validates the configured origin, confines request
 * paths to canonical /v1/zarvel/ routes, recognises credential, upload-part and sound routes,
 * chooses time limits, and turns HTTP replies into JSON or error text. canonical_core_url first
 * checks the raw route as text, then resolves it against the checked origin and requires the
 * resolved path to equal the raw one, so nothing the URL parser would rewrite gets through. Texts
 * from Core that go into errors are bounded in code points.
 */
#include "desktop/src/api/core_client.hpp"

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "desktop/src/api/core_services.hpp"

namespace zarvel::api {

namespace {

constexpr const char* kOriginError = "Zarvel Core URL must be an http(s) origin";
constexpr const char* kCanonicalError = "Zarvel desktop can only call canonical Zarvel Core routes";

// Always yields at least one piece and keeps empty ones: "a//b" gives "a", "", "b", and "" gives
// one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::vector<std::string_view> route_pieces(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return split(path, '/');
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    // Valid input is copied unchanged. The loop below has no increment of its own and relies on
    // decode_utf8 moving i forward.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) append_utf8(out, decode_utf8(bytes, i));
    return out;
}

bool is_2xx(long status) {
    return status >= 200 && status <= 299;
}

// A text from the Core (or about its reply) as it goes into an error sentence: cut to the bound.
std::string bounded(std::string_view text) {
    if (text.size() <= kMaxCoreTextInError) return std::string(text);  // fewer bytes than code points allowed
    // Over the bound in bytes but within it in code points, the text is kept whole.
    if (count_code_points(text) <= kMaxCoreTextInError) return std::string(text);
    // Keeps bound-1 code points plus the ellipsis, so the result has exactly kMaxCoreTextInError
    // code points.
    return cut_code_points(text, kMaxCoreTextInError - 1) + "\u2026";
}

// A member that is a text not blank after trimming, trimmed and bounded.
std::optional<std::string> trimmed_text_member(const json::Json* doc, const char* key) {
    if (!doc) return std::nullopt;
    const json::Json* v = json::member(*doc, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view t = trim_unicode(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return bounded(t);
}

}  // namespace

Result<url::Url> check_core_origin(std::string_view origin) {
    auto u = url::parse(origin);
    if (!u) return fail(kOriginError);
    // Only http or https with a non-empty host is accepted, with no user info, query or fragment,
    // and with a path of exactly "/".
    if ((u->scheme != "https" && u->scheme != "http") || !u->host || u->host->empty() ||
        !u->username.empty() || !u->password.empty() || u->query || u->fragment || u->path != "/")
        return fail(kOriginError);
    return u;
}

Result<url::Url> canonical_core_url(std::string_view origin, std::string_view route) {
    const std::string_view trimmed = trim_unicode(route);
    const std::string_view part = trimmed.substr(0, trimmed.find('?'));
    // 11 is the length of "/v1/zarvel/". A backslash, '#', "//" or a "." or ".." segment anywhere
    // in the path fails the check.
    bool ok = part.size() >= 11 && part.starts_with("/v1/zarvel/");
    ok = ok && part.find('\\') == std::string_view::npos && part.find('#') == std::string_view::npos &&
         part.find("//") == std::string_view::npos;
    ok = ok && trimmed.find('#') == std::string_view::npos;
    if (ok) {
        for (std::string_view piece : split(part, '/'))
            if (piece == "." || piece == "..") ok = false;
    }
    if (ok) {
        // Lowercasing first means "%2E" is refused just like "%2e". The list covers the percent
        // forms of NUL, '#', '%', '.', '/', ';', '?' and '\'.
        const std::string lower = ascii_lower(part);
        static constexpr std::array<std::string_view, 8> encodings = {"%00", "%23", "%25", "%2e",
                                                                      "%2f", "%3b", "%3f", "%5c"};
        for (std::string_view e : encodings)
            if (lower.find(e) != std::string::npos) ok = false;
    }
    if (!ok) return fail(kCanonicalError);
    auto base = check_core_origin(origin);
    if (!base) return fail(base.error());
    auto resolved = url::parse(trimmed, &*base);
    if (!resolved) return fail("Invalid Zarvel Core route");
    // The resolved origin must equal the base's origin and the resolved path must equal the raw
    // path byte for byte; any route the parser would change fails.
    if (resolved->origin() != base->origin() || resolved->path != part) return fail(kCanonicalError);
    return resolved;
}

// Trailing slashes are dropped and the text lowercased before comparing, so
// "/V1/Zarvel/Auth/Login/" matches. Any path ending in /media/admission counts too.
bool is_credential_route(std::string_view path) {
    // A path that does not decode is taken for one.
    std::optional<std::string> decoded_path = url::percent_decode_strict(path);
    if (!decoded_path || !is_valid_utf8(*decoded_path)) return true;
    std::string& decoded = *decoded_path;
    while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
    const std::string p = ascii_lower(decoded);
    if (p.ends_with("/media/admission")) return true;
    static constexpr std::array<std::string_view, 6> reserved = {
        "/v1/zarvel/auth/login",     "/v1/zarvel/auth/register", "/v1/zarvel/auth/guest",
        "/v1/zarvel/auth/2fa/login", "/v1/zarvel/staff/lock",    "/v1/zarvel/staff/elevate"};
    return std::find(reserved.begin(), reserved.end(), p) != reserved.end();
}

bool is_upload_part_route(std::string_view path) {
    // Matches exactly v1/zarvel/uploads/<id>/parts/<digits>, so "/v1/zarvel/uploads/abc/parts/3"
    // is true and ".../parts/3a" is false.
    auto p = route_pieces(path);
    if (p.size() != 6 || p[0] != "v1" || p[1] != "zarvel" || p[2] != "uploads" || p[3].empty() ||
        p[4] != "parts" || p[5].empty())
        return false;
    return std::all_of(p[5].begin(), p[5].end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_sound_route(std::string_view path) {
    // True for v1/zarvel/bot-sounds/<x>, for developer/applications/<x>/sounds, and for
    // developer/applications/<x>/sounds/<y>/file.
    auto p = route_pieces(path);
    if (p.size() < 4 || p[0] != "v1" || p[1] != "zarvel") return false;
    if (p.size() == 4 && p[2] == "bot-sounds") return true;
    if (p[2] != "developer" || p[3] != "applications") return false;
    if (p.size() == 6) return p[5] == "sounds";
    if (p.size() == 8) return p[5] == "sounds" && p[7] == "file";
    return false;
}

// Sums the byte lengths of strings only, over each element the iteration yields, to a nesting
// depth of 6; anything deeper counts 0.
std::size_t body_text_bytes(const json::Json& value, int depth) {
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if ((value.is_array() || value.is_object()) && depth < 6) {
        std::size_t sum = 0;
        for (const auto& element : value) sum += body_text_bytes(element, depth + 1);
        return sum;
    }
    return 0;
}

std::optional<std::chrono::seconds> api_time_limit(std::string_view path, const json::Json* body) {
    if (is_upload_part_route(path)) return std::chrono::seconds(120);
    if (is_sound_route(path)) return std::chrono::seconds(60);
    if (body) {
        const std::size_t bytes = body_text_bytes(*body, 0);
        // Bodies under 256,001 text bytes get no limit. For example, 1,000,000 bytes gives
        // 1,000,000/125,000 = 8, plus 8, which is 16 s; the ceiling is 292+8 = 300 s.
        if (bytes >= 256'001) return std::chrono::seconds(std::min<std::size_t>(bytes / 125'000, 292) + 8);
    }
    return std::nullopt;
}

// Returns the first header whose name matches case-insensitively, or null.
const std::string* HttpReply::header(std::string_view name) const {
    const std::string want = ascii_lower(name);
    for (const auto& [n, v] : headers)
        if (ascii_lower(n) == want) return &v;
    return nullptr;
}

// A body read error is reported first. A 2xx reply with a blank body becomes an empty object. A
// non-2xx reply becomes "status: message" when the body is a JSON object with a non-blank message,
// and a generic status text otherwise.
Result<json::Json> decode_core_response(const HttpReply& reply) {
    if (reply.body_error) return fail("Zarvel Core response failed: " + bounded(*reply.body_error));
    const std::string body = lossy_utf8(reply.body);
    if (is_2xx(reply.status)) {
        if (trim_unicode(body).empty()) return json::Json::object();
        auto doc = json::parse_strict(body);
        if (!doc) return fail("Zarvel Core JSON decode failed: " + bounded(doc.error()));
        return std::move(*doc);
    }
    auto doc = json::parse_strict(body);
    if (doc && doc->is_object()) {
        if (auto message = trimmed_text_member(&*doc, "message"))
            return fail(std::to_string(reply.status) + ": " + *message);
    }
    return fail("Request failed (" + std::to_string(reply.status) + ")");
}

// A non-2xx reply becomes "zarvel-error:" followed by JSON with code, message and status, with
// null for whatever is missing. For example, a 403 reply with {"code":"x"} gives
// zarvel-error:{"code":"x","message":null,"status":403}.
Result<json::Json> map_core_response(const HttpReply& reply) {
    if (is_2xx(reply.status)) return decode_core_response(reply);
    if (reply.body_error) return fail("Zarvel Core response failed: " + bounded(*reply.body_error));
    auto doc = json::parse_strict(lossy_utf8(reply.body));
    const json::Json* d = doc ? &*doc : nullptr;
    auto code = trimmed_text_member(d, "code");
    auto message = trimmed_text_member(d, "message");
    std::string out = "zarvel-error:{\"code\":";
    out += code ? json::dump(*code) : "null";
    out += ",\"message\":";
    out += message ? json::dump(*message) : "null";
    out += ",\"status\":" + std::to_string(reply.status) + "}";
    return fail(std::move(out));
}

// Returns the text itself when it is present, and fails with a sign-in message when it is absent.
Result<std::string> require_signed_in(const std::optional<std::string>& text) {
    if (!text) return fail("Sign in to Zarvel before calling Tovik Core");
    return *text;
}

std::optional<std::string> clone_optional_text(const std::optional<std::string>& text) {
    return text;
}

// Returns only the serialised origin of the checked api_origin, never a path.
Result<std::string> core_origin_command(std::string_view window) {
    if (auto g = require_main_window(window); !g) return fail(g.error());
    auto origin = check_core_origin(core_origins().api_origin);
    if (!origin) return fail(origin.error());
    return origin->origin();
}

}  // namespace zarvel::api
