// The canonical-route check on any route text (first line: under a fixed origin; a second line, when
// present, is the origin itself): a route it accepts stays on the origin, under /v1/zarvel/, and the
// accepted URL's own route passes the check again unchanged. The route classes never crash on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/api/core_client.hpp"
#include "fuzz/check.hpp"

namespace api = zarvel::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto nl = text.find('\n');
    const std::string_view route = text.substr(0, nl);
    const std::string_view origin =
        nl == std::string_view::npos ? std::string_view("https://core.example.test") : text.substr(nl + 1);

    (void)api::check_core_origin(origin);
    auto url = api::canonical_core_url(origin, route);
    if (!url) {
        ZARVEL_FUZZ_CHECK(!url.error().empty());
    } else {
        auto base = api::check_core_origin(origin);
        ZARVEL_FUZZ_CHECK(base.has_value());
        ZARVEL_FUZZ_CHECK(url->origin() == base->origin());
        ZARVEL_FUZZ_CHECK(url->path.starts_with("/v1/zarvel/"));
        const std::string href = url->href();
        const std::string own = href.substr(url->origin().size());
        auto again = api::canonical_core_url(origin, own);
        ZARVEL_FUZZ_CHECK(again.has_value());
        ZARVEL_FUZZ_CHECK(again->href() == href);
        (void)api::is_credential_route(url->path);
        (void)api::is_upload_part_route(url->path);
        (void)api::is_sound_route(url->path);
        (void)api::api_time_limit(url->path, nullptr);
    }
    (void)api::is_credential_route(route);
    return 0;
}
