// The clip scheme's request readers on any bytes: the Range header (first line of the input, over a
// file size taken from the input's first eight bytes) and the clip path rule (the rest).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/text.hpp"
#include "desktop/src/clips/clip_media.hpp"
#include "fuzz/check.hpp"

namespace clips = zarvel::clips;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t file_size = 0;
    if (size >= 8) {
        std::memcpy(&file_size, data, 8);
        data += 8;
        size -= 8;
    }
    file_size %= (std::uint64_t{1} << 40);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto nl = text.find('\n');
    const std::string_view range = text.substr(0, nl);
    const std::string_view uri = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    const clips::ByteRange span = clips::choose_range(range, file_size);
    ZARVEL_FUZZ_CHECK(span.size == file_size);
    if (span.size != 0 && span.length() != 0) {
        ZARVEL_FUZZ_CHECK(span.start <= span.end);
        ZARVEL_FUZZ_CHECK(span.end < file_size);
    }
    (void)clips::choose_range(std::nullopt, file_size);

    const std::string name = clips::clip_name_from_uri(uri);
    ZARVEL_FUZZ_CHECK(zarvel::is_valid_utf8(name));
    (void)clips::allowed_origin(uri);
    return 0;
}
