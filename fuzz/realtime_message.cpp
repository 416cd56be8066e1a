// The realtime channel's reading of one backend message, on any text: it takes a JSON object no
// deeper than the reader's bound and no larger than the channel's limit, or refuses it; what it takes
// can be written out for the page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/src/realtime/realtime_message.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A small limit as well as a large one, so that the size check is reached.
    for (std::size_t limit : {std::size_t{64}, std::size_t{1} << 20}) {
        auto m = zarvel::realtime::read_incoming_message(text, limit);
        if (!m) continue;
        ZARVEL_FUZZ_CHECK(text.size() <= limit);
        ZARVEL_FUZZ_CHECK(zarvel::json::within_depth(text));
        ZARVEL_FUZZ_CHECK(m->event.is_object());
        (void)zarvel::json::dump(m->event);
    }
    return 0;
}
