// The native RTC request readers on any JSON text: create and answer requests, descriptions,
// candidates and relay servers, keyed or positional; a request that reads normalises into bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "desktop/src/native_webrtc/records.hpp"
#include "fuzz/check.hpp"

namespace nw = zarvel::native_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = zarvel::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const auto& v = *value;
    if (auto r = nw::read_record(v, std::type_identity<nw::ZarvelNativeRtcCreateRequest>{})) {
        const auto n = nw::normalise_request(*r);
        ZARVEL_FUZZ_CHECK(n.audio_bitrate >= 16000 && n.audio_bitrate <= 128000);
        ZARVEL_FUZZ_CHECK(n.bitrate >= 500000 && n.bitrate <= 30000000);
        ZARVEL_FUZZ_CHECK(n.frame_rate >= 5 && n.frame_rate <= 60);
        ZARVEL_FUZZ_CHECK(n.max_width >= 320 && n.max_width <= 3840);
        ZARVEL_FUZZ_CHECK(n.max_height >= 180 && n.max_height <= 2160);
    } else {
        ZARVEL_FUZZ_CHECK(!r.error().empty());
    }
    (void)nw::read_record(v, std::type_identity<nw::ZarvelNativeRtcAnswerRequest>{});
    (void)nw::read_record(v, std::type_identity<nw::ZarvelNativeRtcDescription>{});
    (void)nw::read_record(v, std::type_identity<nw::ZarvelNativeRtcIceCandidate>{});
    (void)nw::read_record(v, std::type_identity<nw::ZarvelIceServer>{});
    return 0;
}
