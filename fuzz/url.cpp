// The URL parser on any bytes, alone or relative to a base (the input's first line): it answers a
// URL or a sentence, and the serialisation of what it accepts parses back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/url.hpp"
#include "fuzz/check.hpp"

namespace url = zarvel::url;

namespace {

void check_round_trip(const url::Url& u) {
    std::string href = u.href();
    auto again = url::parse(href);
    ZARVEL_FUZZ_CHECK(again.has_value());
    ZARVEL_FUZZ_CHECK(again->href() == href);
    (void)u.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)url::percent_decode(text);
    (void)url::percent_decode_strict(text);
    auto whole = url::parse(text);
    if (whole) check_round_trip(*whole);
    else ZARVEL_FUZZ_CHECK(!whole.error().empty());

    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return 0;
    auto base = url::parse(text.substr(0, nl));
    if (!base) return 0;
    auto relative = url::parse(text.substr(nl + 1), &*base);
    if (relative) check_round_trip(*relative);
    return 0;
}
