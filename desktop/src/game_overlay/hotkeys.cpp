/*
 * Turns a typed overlay shortcut such as "Ctrl+Shift+F1" into modifier bits and one key code, or
 * into a message naming what is wrong. parse_hotkey trims the text, splits it at each '+' and
 * trims each part. modifier_bit claims modifier names. A part of one code point goes to
 * single_char_key, and longer parts go to named_key. Exactly one key is required, each modifier
 * may appear once, and a key without modifiers must pass allowed_alone.
 */
#include "desktop/src/game_overlay/hotkeys.hpp"

#include <vector>

#include "common/text.hpp"

namespace zarvel::game_overlay {

namespace {

// The name arrives already lowercased by parse_hotkey, so "CTRL" and "Control" both give
// kModControl.
std::optional<std::uint32_t> modifier_bit(std::string_view lower) {
    if (lower == "alt") return kModAlt;
    if (lower == "ctrl" || lower == "control") return kModControl;
    if (lower == "shift") return kModShift;
    if (lower == "win" || lower == "meta" || lower == "super") return kModWin;
    return std::nullopt;
}

std::optional<std::uint32_t> single_char_key(char32_t c) {
    // Letters map to the uppercase ASCII code, so "a" and "A" both give 65. Digits keep their
    // ASCII code.
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c);
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
    switch (c) {
        // A character and its shifted partner share one code, for example ';' and ':' both give
        // 186. Any character not listed, including every non-ASCII one, is rejected.
        case ';':
        case ':':
            return 186;
        case '=':
            return 187;
        case ',':
        case '<':
            return 188;
        case '-':
        case '_':
            return 189;
        case '.':
        case '>':
            return 190;
        case '/':
        case '?':
            return 191;
        case '`':
        case '~':
            return 192;
        case '[':
        case '{':
            return 219;
        case '\\':
        case '|':
            return 220;
        case ']':
        case '}':
            return 221;
        case '\'':
        case '"':
            return 222;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint32_t> named_key(std::string_view lower) {
    if (lower.size() >= 2 && lower[0] == 'f') {
        const std::string_view digits = lower.substr(1);
        // After the 'f', one or two digits with no leading zero are accepted, so "f01", "f0" and
        // "f123" are rejected. "f12" gives 111 + 12 = 123, and the range check keeps F1 to F24,
        // which is 112 to 135.
        if (digits.size() > 2 || digits[0] == '0') return std::nullopt;
        std::uint32_t n = 0;
        for (char d : digits) {
            if (d < '0' || d > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint32_t>(d - '0');
        }
        if (n < 1 || n > 24) return std::nullopt;
        return 111 + n;
    }
    struct Name {
        std::string_view text;
        std::uint32_t key;
    };
    static constexpr Name kNames[] = {
        {"tab", 9},       {"space", 32},  {"pgup", 33},   {"pageup", 33},    {"pgdn", 34},
        {"pagedown", 34}, {"end", 35},    {"home", 36},   {"ins", 45},       {"insert", 45},
        {"del", 46},      {"delete", 46}, {"grave", 192}, {"backtick", 192}, {"backquote", 192},
    };
    for (const Name& n : kNames)
        if (n.text == lower) return n.key;
    return std::nullopt;
}

bool allowed_alone(std::uint32_t key) {
    // The codes allowed alone are those named_key gives for page up, page down, end, home, insert,
    // delete and F1 to F24.
    return (key >= 33 && key <= 36) || key == 45 || key == 46 || (key >= 112 && key <= 135);
}

std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

}  // namespace

Result<std::optional<HotkeyBinding>> parse_hotkey(std::string_view raw) {
    const std::string_view text = trim_unicode(raw);
    // Empty or all-whitespace text is a success with no binding, meaning the shortcut is off.
    if (text.empty()) return std::optional<HotkeyBinding>{};
    if (count_code_points(text) > 64) return fail("That shortcut is too long");

    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // Each '+' ends a part, so "Ctrl++" gives "Ctrl", "" and "" and then fails on the empty part.
    // A '+' can therefore never be the key.
    for (;;) {
        const std::size_t plus = text.find('+', at);
        parts.push_back(text.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at));
        if (plus == std::string_view::npos) break;
        at = plus + 1;
    }
    std::uint32_t modifiers = 0;
    std::optional<std::uint32_t> key;
    for (const std::string_view raw_part : parts) {
        const std::string_view part = trim_unicode(raw_part);
        if (part.empty()) return fail(quoted(text) + " has an empty part");
        const std::string lower = ascii_lower(part);
        if (const auto bit = modifier_bit(lower)) {
            if (modifiers & *bit) return fail(quoted(text) + " has " + std::string(part) + " twice");
            modifiers |= *bit;
            continue;
        }
        std::optional<std::uint32_t> code;
        if (count_code_points(part) == 1) {
            std::size_t i = 0;
            code = single_char_key(decode_utf8(part, i));
        } else {
            code = named_key(lower);
        }
        // An unusable part is reported before a second key would be. So "Ctrl+A+Foo" fails on
        // "Foo", not on having two keys.
        if (!code) return fail(quoted(part) + " isn't a key that can be used for a shortcut");
        if (key) return fail(quoted(text) + " has more than one key");
        key = code;
    }
    if (!key) return fail(quoted(text) + " needs a key, not just Ctrl, Alt, Shift or Win");
    if (modifiers == 0 && !allowed_alone(*key))
        return fail(quoted(text) +
                    " needs Ctrl, Alt, Shift or Win: on its own it would stop that key working in the game");
    // For "shift+f1" the result is modifiers 4 and key 112.
    return std::optional<HotkeyBinding>(HotkeyBinding{modifiers, *key});
}

}  // namespace zarvel::game_overlay
