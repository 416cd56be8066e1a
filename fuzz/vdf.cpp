// The key-value text tokenizer and its path lookup on any bytes (the Steam client's registry file,
// library list and app manifests are read through it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/game_detection/vdf_tokens.hpp"
#include "fuzz/check.hpp"

namespace gd = zarvel::game_detection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t string_bytes = 0;
    gd::for_each_vdf_token(text, [&](gd::VdfToken kind, std::string& value) {
        if (kind == gd::VdfToken::string) string_bytes += value.size();
        else ZARVEL_FUZZ_CHECK(value.empty());
    });
    // Escapes only ever shorten a string: the strings never hold more bytes than the text.
    ZARVEL_FUZZ_CHECK(string_bytes <= size);
    (void)gd::vdf_find(text, {"Registry", "HKCU", "Software", "Valve", "Steam", "SteamPath"});
    (void)gd::vdf_find(text, {"AppState", "installdir"});
    (void)gd::vdf_find(text, {});
    return 0;
}
