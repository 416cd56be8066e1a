#include "desktop/src/game_detection/launcher_files.hpp"

#include <system_error>

#include "common/files.hpp"
#include "desktop/src/game_detection/path_rules.hpp"

namespace zarvel::game_detection {

std::optional<std::string> read_text_file_limited(const fs::path& path, std::uint64_t max_bytes) {
    // Examine first, following links, so that nothing but a regular file is ever opened; the open
    // itself is non-blocking and checks the descriptor again, which closes the race with a swap.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > max_bytes) return std::nullopt;
    const std::size_t cap = max_bytes > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(max_bytes);
    auto bytes = files::read_regular_file(path, cap, /*no_follow=*/false);
    if (!bytes) return std::nullopt;
    return utf8_lossy(*bytes);
}

bool walk_folder(const fs::path& folder, std::size_t& budget, const FolderVisitor& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    const fs::directory_iterator end;
    while (it != end && budget > 0) {
        --budget;
        const fs::path entry = it->path();
        const std::string name = utf8_lossy(entry.filename().native());
        if (!visit(entry, name)) break;
        it.increment(ec);
        if (ec) break;
    }
    return true;
}

bool is_existing_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace zarvel::game_detection
