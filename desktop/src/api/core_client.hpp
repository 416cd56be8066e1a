#pragma once
// The Core origin check, the canonical-route check, the route classes that pick a request's time
// limit, the one HTTP client every Core request shares, and the two ways of turning a Core reply into
// a JSON value or an error text.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "common/url.hpp"

namespace zarvel::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---- route rules ----------------------------------------------------------------------------------

// The origin as a parsed URL, or "Zarvel Core URL must be an http(s) origin".
Result<url::Url> check_core_origin(std::string_view origin);
// The route text (route part and optional query) resolved under the origin; refuses every route that
// is not in canonical form under /v1/zarvel/.
Result<url::Url> canonical_core_url(std::string_view origin, std::string_view route);

// Only a dedicated command may call these routes (sign-in, staff, media admission).
bool is_credential_route(std::string_view path);
bool is_upload_part_route(std::string_view path);
bool is_sound_route(std::string_view path);
// Bytes in the value's texts, counted through at most six levels of arrays and objects.
std::size_t body_text_bytes(const json::Json& value, int depth = 0);
// A general API request's own time limit, or nothing when the client's 8 s hold.
std::optional<std::chrono::seconds> api_time_limit(std::string_view path, const json::Json* body);

// ---- the shared client ----------------------------------------------------------------------------

struct HttpRequest {
    std::string method;  // upper case
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> time_limit;  // none: the client's 8 s
};

struct HttpReply {
    long status = 0;
    HeaderList headers;  // in the order received; names as sent
    std::string body;
    // Set when the reply's head arrived but its body could not be read whole.
    std::optional<std::string> body_error;

    const std::string* header(std::string_view name) const;  // first of that name, any case
};

class CoreClient {
public:
    virtual ~CoreClient() = default;
    // Sends one request and waits for the reply (run it on the blocking pool). The error is the
    // client's own text for a transport failure (connection, TLS, time limit).
    virtual Result<HttpReply> send(const HttpRequest& request) const = 0;
};

// The largest reply body taken in, counted both as it arrives on the wire and after decompression; a
// larger one fails the request with kReplyTooLarge as the client's text.
inline constexpr std::size_t kMaxCoreReplyBytes = 16 * 1024 * 1024;
inline constexpr const char* kReplyTooLarge = "the reply is larger than 16 MiB";

// The process-wide client (8 s per request, 3 s to connect, idle connections closed after 50 s, no
// redirects, decompression), or "Unable to create Zarvel Core client: {}".
Result<std::shared_ptr<const CoreClient>> core_client();

// ---- replies --------------------------------------------------------------------------------------

// The most code points of a Core-supplied text (its message, code or a reader's complaint about its
// body) that go into an error sentence; a longer text is cut and ends with "…".
inline constexpr std::size_t kMaxCoreTextInError = 1024;

// A 2xx reply's JSON value (an empty object for a blank body), or "zarvel-error:" with the Core error
// object {code, message, status}.
Result<json::Json> map_core_response(const HttpReply& reply);
// A 2xx reply's JSON value, or "<status>: <message>" / "Request failed (<status>)".
Result<json::Json> decode_core_response(const HttpReply& reply);

// The text, or "Sign in to Zarvel before calling Tovik Core" when absent.
Result<std::string> require_signed_in(const std::optional<std::string>& text);
std::optional<std::string> clone_optional_text(const std::optional<std::string>& text);

// The command zarvel_core_origin: the origin's serialisation without a trailing slash.
Result<std::string> core_origin_command(std::string_view window);

// For tests: points the Core origin record at another origin (the stand-in's loopback port).
void set_core_origin_for_tests(std::optional<std::string> origin);

}  // namespace zarvel::api
