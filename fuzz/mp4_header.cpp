// The clip library's MP4 box reader on arbitrary bytes: it reads the header and the sample tables
// without reading past the input, and what it reports stays within what the bytes can hold.
#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/src/clips/mp4_boxes.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvel::clips::mp4;
    const std::span<const std::uint8_t> bytes(data, size);
    for (auto detail : {Mp4Detail::header, Mp4Detail::tables}) {
        auto info = read_mp4_bytes(bytes, detail);
        if (!info) continue;
        ZARVEL_FUZZ_CHECK(info->top_level.size() * 8 <= size);
        for (const auto& t : info->tracks) {
            ZARVEL_FUZZ_CHECK(t.sizes.size() * 4 <= size);
            ZARVEL_FUZZ_CHECK(t.times.size() * 8 <= size);
            ZARVEL_FUZZ_CHECK(t.chunk_offsets.size() * 4 <= size);
        }
        (void)duration_ms(info->movie_duration, info->movie_timescale);
    }
    return 0;
}
