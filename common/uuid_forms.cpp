/*
 * Rewrites each accepted form as the hyphenated 36-character text. parse_uuid then makes every
 * hex-digit check.
 */
#include "common/uuid_forms.hpp"

#include "common/text.hpp"

namespace zarvel {

std::optional<Uuid> parse_uuid_any_form(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_uuid(text.substr(1, 36));
    // 45 is the 9-character prefix plus 36 characters.
    if (text.size() == 45 && ascii_lower(text.substr(0, 9)) == "urn:uuid:") return parse_uuid(text.substr(9));
    if (text.size() == 36) return parse_uuid(text);
    if (text.size() != 32) return std::nullopt;
    std::string hyphenated;
    hyphenated.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
        const char c = text[i];
        // A hyphen here would land in a digit slot of the rebuilt text, which parse_uuid rejects
        // too. This check just stops sooner.
        if (c == '-') return std::nullopt;
        hyphenated += c;
    }
    return parse_uuid(hyphenated);
}

}  // namespace zarvel
