// The shortcut parser on any text: it answers no binding, a binding with only known modifier bits
// and a key of its tables, or one sentence; and it never reads past the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/src/game_overlay/hotkeys.hpp"
#include "fuzz/check.hpp"

namespace go = zarvel::game_overlay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto r = go::parse_hotkey(text);
    if (!r) {
        ZARVEL_FUZZ_CHECK(!r.error().empty());
    } else if (*r) {
        ZARVEL_FUZZ_CHECK(((*r)->modifiers & ~15u) == 0);
        const std::uint32_t k = (*r)->key;
        ZARVEL_FUZZ_CHECK(k == 9 || k == 32 || (k >= 33 && k <= 36) || k == 45 || k == 46 ||
                          (k >= 48 && k <= 57) || (k >= 65 && k <= 90) || (k >= 112 && k <= 135) ||
                          (k >= 186 && k <= 192) || (k >= 219 && k <= 222));
        if ((*r)->modifiers == 0)
            ZARVEL_FUZZ_CHECK((k >= 33 && k <= 36) || k == 45 || k == 46 || (k >= 112 && k <= 135));
    }
    return 0;
}
