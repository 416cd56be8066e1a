#pragma once
// The token level of Steam's key-value text files (app manifests, the library list, the client's
// registry file): quoted strings with a few escapes, braces and line comments. Everything else
// outside a string is ignored.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::game_detection {

enum class VdfToken { string, open, close };

// Walks the text and calls on_token for each token; the string is set for string tokens only.
// A string runs to the next unescaped double quote or to the end of the text. Escapes: \" gives ",
// \\ gives \, \n a line feed, \t a tab; any other backslash pair is kept as it stands, and a
// backslash that ends the text ends the string. "//" starts a comment that runs to the line feed.
void for_each_vdf_token(std::string_view text, const std::function<void(VdfToken, std::string&)>& on_token);

// The first string value whose key path (block names from the outermost down to the key itself)
// equals path, the names compared ignoring ASCII case.
std::optional<std::string> vdf_find(std::string_view text, const std::vector<std::string_view>& path);

}  // namespace zarvel::game_detection
