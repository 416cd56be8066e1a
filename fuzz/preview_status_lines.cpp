// The preview host's output as the output reader takes it: any bytes, read in pieces of a size taken
// from the first byte. Whatever arrives, the status stays an object of this reader's generation (or
// the failed object), and no kept line was longer than the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/json.hpp"
#include "desktop/src/screen_capture/preview_status.hpp"
#include "fuzz/check.hpp"

namespace mp = zarvel::media_preview;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64 * 97;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string generation = "7d1c2f0e-9b8a-4c3d-8e7f-6a5b4c3d2e1f";

    zarvel::Poisonable<zarvel::json::Json> status(mp::starting_status(generation));
    std::size_t at = 0;
    mp::PreviewLineReader reader([&](std::span<char> into) -> std::ptrdiff_t {
        const std::size_t n = std::min({piece, into.size(), rest.size() - at});
        std::memcpy(into.data(), rest.data() + at, n);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
    });
    mp::read_status_lines(status, generation, reader);

    auto s = status.lock();
    ZARVEL_FUZZ_CHECK(s.has_value());
    const auto& value = **s;
    ZARVEL_FUZZ_CHECK(value.is_object());
    const auto* g = zarvel::json::member(value, "generation");
    ZARVEL_FUZZ_CHECK(g && g->is_string() && *g == generation);
    ZARVEL_FUZZ_CHECK(!value.contains("diagnostic") || value["diagnostic"] != true);
    return 0;
}
