// The request record readers on any JSON text, in the object and the array form: the API and
// sign-in requests, the room matcher's request, a detectable and the clip settings. A refusal always
// carries a sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "desktop/src/api/api_request.hpp"
#include "desktop/src/api/auth_request.hpp"
#include "desktop/src/clips/clip_settings.hpp"
#include "desktop/src/game_detection/detectables.hpp"
#include "desktop/src/game_detection/rooms.hpp"
#include "fuzz/check.hpp"

namespace z = zarvel;

template <class R>
void refused_in_words(const R& r) {
    if (!r) ZARVEL_FUZZ_CHECK(!r.error().empty());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = z::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const auto& v = *value;
    refused_in_words(z::api::read_api_request_body(v));
    refused_in_words(z::api::read_auth_request_body(v));
    refused_in_words(z::game_detection::read_room_match_request(v));
    refused_in_words(z::game_detection::read_detectable(v));
    refused_in_words(z::clips::read_clips_config(v));
    return 0;
}
