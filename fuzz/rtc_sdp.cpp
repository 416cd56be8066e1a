// The checks of a remote peer's session description and candidate lines on any bytes: the first
// byte picks the description type, the rest is the SDP text and, line by line, candidate attributes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/native_webrtc/sdp_check.hpp"
#include "fuzz/check.hpp"

namespace nw = zarvel::native_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr const char* kTypes[] = {"offer", "answer", "pranswer", "Offer"};
    const std::string type = kTypes[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto parsed = nw::parse_native_description({type, text});
    if (parsed) {
        ZARVEL_FUZZ_CHECK(parsed->sdp == text);
        ZARVEL_FUZZ_CHECK(nw::precheck_sdp(text).has_value());
    }
    if (auto fp = nw::sdp_fingerprint(text)) ZARVEL_FUZZ_CHECK(fp->size() == 95);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.starts_with("a=candidate:")) line.remove_prefix(12);
        if (nw::check_candidate_attribute(line)) ZARVEL_FUZZ_CHECK(line.find('\r') == std::string_view::npos);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}
