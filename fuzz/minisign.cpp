// The minisign public key and signature readers on any bytes, and a check of any signature that
// reads against a key that reads (both from the input, split at a form feed) over the key's text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/src/lib/updater/minisign.hpp"
#include "fuzz/check.hpp"

namespace updater = zarvel::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ff = text.find('\f');
    const std::string_view key_text = text.substr(0, ff);
    const std::string_view sig_text = ff == std::string_view::npos ? text : text.substr(ff + 1);

    auto key = updater::parse_public_key(key_text);
    (void)updater::parse_public_key_setting(key_text);
    auto sig = updater::parse_signature(sig_text);
    if (!key) ZARVEL_FUZZ_CHECK(!key.error().empty());
    if (!sig) ZARVEL_FUZZ_CHECK(!sig.error().empty());
    if (key && sig) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(key_text.data());
        (void)updater::verify_signature(*key, *sig, std::span(bytes, key_text.size()));
    }
    return 0;
}
