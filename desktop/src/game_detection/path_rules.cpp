#include "desktop/src/game_detection/path_rules.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "common/unicode_case.hpp"

namespace zarvel::game_detection {

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) append_utf8(out, decode_utf8(bytes, i));
    return out;
}

std::string normalize_path(std::string_view path) {
    const std::string text = utf8_lossy(path);
    std::string_view rest = trim_unicode(text);
    if (rest.size() >= 4 && (rest.starts_with("\\\\?\\") || rest.starts_with("//?/"))) rest.remove_prefix(4);

    // Separators are handled before lower-casing: lower-casing never yields a separator, so the
    // "output ends with a backslash" test gives the same answer on either side of it. Indexes count
    // characters, and only the first two characters can be exempt, which are ASCII when separators.
    std::string collapsed;
    collapsed.reserve(rest.size());
    std::size_t index = 0;
    std::size_t i = 0;
    while (i < rest.size()) {
        const std::size_t at = i;
        const char32_t c = decode_utf8(rest, i);
        if (c == U'\\' || c == U'/') {
            if (!(index >= 2 && !collapsed.empty() && collapsed.back() == '\\')) collapsed += '\\';
        } else {
            collapsed.append(rest.substr(at, i - at));
        }
        ++index;
    }
    return unicode_lower(collapsed);
}

std::string windows_folder_from(const char* system_root) {
    static const std::string fallback = "c:\\windows\\";
    if (system_root == nullptr) return fallback;
    const std::string_view raw(system_root);
    if (!is_valid_utf8(raw)) return fallback;
    std::string folder = normalize_path(raw);
    if (folder.empty() || folder.back() != '\\') folder += '\\';
    std::size_t second = 0;
    if (!folder.empty()) decode_utf8(folder, second);
    if (folder.size() >= 4 && second < folder.size() && folder[second] == ':') return folder;
    return fallback;
}

const std::string& windows_folder() {
    static const std::string value = windows_folder_from(std::getenv("SystemRoot"));
    return value;
}

}  // namespace zarvel::game_detection
