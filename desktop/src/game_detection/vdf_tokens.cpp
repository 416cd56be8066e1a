/*
 * Reads the tokens of Steam's key-value text and looks up one value by its nested key path.
 * for_each_vdf_token walks the text once and hands each quoted string, opening brace or closing
 * brace to a callback. vdf_find drives it with a stack of enclosing block names and at most one
 * pending key. A string with no pending key becomes the key. A second string is that key's value,
 * and the pair is then dropped. A brace turns the pending key into a block name, or removes the
 * innermost one.
 */
#include "desktop/src/game_detection/vdf_tokens.hpp"

#include "desktop/src/game_detection/names.hpp"

namespace zarvel::game_detection {

void for_each_vdf_token(std::string_view text, const std::function<void(VdfToken, std::string&)>& on_token) {
    // The buffer is reused for every token, and the callback may move from it. It is therefore
    // cleared before each string and each brace.
    std::string token;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            token.clear();
            ++i;
            while (i < n && text[i] != '"') {
                if (text[i] == '\\') {
                    // A backslash as the last byte sets i to n, which ends both the string and the
                    // outer loop.
                    if (i + 1 >= n) {
                        i = n;
                        break;
                    }
                    const char e = text[i + 1];
                    if (e == '"')
                        token += '"';
                    else if (e == '\\')
                        token += '\\';
                    else if (e == 'n')
                        token += '\n';
                    else if (e == 't')
                        token += '\t';
                    else {
                        token += '\\';
                        token += e;
                    }
                    i += 2;
                } else {
                    token += text[i++];
                }
            }
            // An unterminated string reaches the end of the text and is still reported.
            if (i < n) ++i;  // the closing quote
            on_token(VdfToken::string, token);
        } else if (c == '{' || c == '}') {
            token.clear();
            on_token(c == '{' ? VdfToken::open : VdfToken::close, token);
            ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const std::size_t lf = text.find('\n', i + 2);
            i = lf == std::string_view::npos ? n : lf + 1;
        } else {
            ++i;
        }
    }
}

std::optional<std::string> vdf_find(std::string_view text, const std::vector<std::string_view>& path) {
    if (path.empty()) return std::nullopt;
    std::vector<std::string> blocks;
    std::optional<std::string> pending;
    std::optional<std::string> found;
    // A value matches only at exactly path.size() - 1 open blocks. With the six-element registry
    // path, that is SteamPath inside five nested blocks, each name compared without ASCII case.
    auto block_matches = [&] {
        if (blocks.size() + 1 != path.size()) return false;
        for (std::size_t k = 0; k < blocks.size(); ++k)
            if (!equals_ascii_nocase(blocks[k], path[k])) return false;
        return true;
    };
    for_each_vdf_token(text, [&](VdfToken kind, std::string& s) {
        // After the first match the rest of the tokens are ignored, though the text is still
        // walked to its end.
        if (found) return;
        switch (kind) {
            case VdfToken::string:
                if (!pending) {
                    pending = std::move(s);
                } else {
                    if (block_matches() && equals_ascii_nocase(*pending, path.back())) found = std::move(s);
                    pending.reset();
                }
                break;
            case VdfToken::open:
                // A brace with no key in front still opens a level, named by the empty string, so
                // depth counting stays right.
                blocks.push_back(pending.value_or(std::string()));
                pending.reset();
                break;
            case VdfToken::close:
                // Surplus closing braces are ignored. A key left pending at a brace is discarded,
                // so a string after it is read as a new key.
                if (!blocks.empty()) blocks.pop_back();
                pending.reset();
                break;
        }
    });
    return found;
}

}  // namespace zarvel::game_detection
