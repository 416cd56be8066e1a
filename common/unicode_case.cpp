/*
 * Lower-cases text with a byte loop for ASCII and with ICU's full case mapping in the root locale
 * otherwise.
 */
#include "common/unicode_case.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zarvel {

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    // Texts too long for ICU's int32_t lengths also take the byte loop, so their non-ASCII bytes
    // stay unchanged.
    if (ascii || text.size() > static_cast<std::size_t>(INT32_MAX)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace zarvel
