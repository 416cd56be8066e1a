#pragma once
// Bounded reads and folder walks over launcher files (Steam, the Epic Games Launcher). Nothing here
// writes, blocks on a special file or reports an error: what cannot be read is simply left out.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel::game_detection {

namespace fs = std::filesystem;

// The file as UTF-8 text (ill-formed sequences replaced by U+FFFD) when it is a regular file of at
// most max_bytes, also behind a link; a FIFO, device, folder or larger file gives none, without
// ever waiting on it. A file that grows past max_bytes while it is read gives none too.
std::optional<std::string> read_text_file_limited(const fs::path& path, std::uint64_t max_bytes);

// Walks one folder's listing in the order the system gives it. Every entry spends one unit of
// budget, and the walk stops when the budget is spent or visit answers false. visit gets the
// entry's path (for file access) and its file name as text. Returns false when the folder could
// not be listed at all.
using FolderVisitor = std::function<bool(const fs::path& entry, std::string_view file_name)>;
bool walk_folder(const fs::path& folder, std::size_t& budget, const FolderVisitor& visit);

// True when the path names an existing folder (links followed).
bool is_existing_folder(const fs::path& path);

}  // namespace zarvel::game_detection
