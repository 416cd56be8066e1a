#pragma once
// zarvel_api_request: the front end's door to every Core route but sign-in and media admission.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::api {

struct ZarvelApiRequestBody {
    std::string method;
    std::string path;                    // route part and optional query
    std::optional<json::Json> body;  // a JSON null counts as absent
};

// Reads the record from an object {method, path, body?} or an array [method, path, body]; the error
// describes what does not fit.
Result<ZarvelApiRequestBody> read_api_request_body(const json::Json& value);

// Blocks until the reply is in (run it on the blocking pool).
Result<json::Json> api_request_command(std::string_view window, const ZarvelApiRequestBody& request);

}  // namespace zarvel::api
