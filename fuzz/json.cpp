// The strict JSON reader on any bytes: it answers a value or a sentence, never crashes, and what it
// accepts is written out in a form it reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = zarvel::json::parse_strict(text);
    if (!parsed) {
        ZARVEL_FUZZ_CHECK(!parsed.error().empty());
        if (parsed.error().find("nested deeper") != std::string::npos)
            ZARVEL_FUZZ_CHECK(!zarvel::json::within_depth(text));
        return 0;
    }
    ZARVEL_FUZZ_CHECK(zarvel::json::within_depth(text));
    (void)zarvel::json::as_u64(*parsed);
    (void)zarvel::json::as_i32(*parsed);
    (void)zarvel::json::as_number(*parsed);
    std::string written = zarvel::json::dump(*parsed);
    auto again = zarvel::json::parse_strict(written);
    ZARVEL_FUZZ_CHECK(again.has_value());
    ZARVEL_FUZZ_CHECK(zarvel::json::dump(*again) == written);
    return 0;
}
