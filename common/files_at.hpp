#pragma once
// Opening files by name inside an already opened folder, without ever following a link, and reading
// an open file at an offset. A name opened this way cannot leave the folder through a symbolic link,
// and an open never blocks on a FIFO or a device.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace zarvel::files {

// Opens a folder for use as the base of open_regular_at (links in the folder's own path are followed).
std::expected<Fd, ReadFailure> open_dir(const fs::path& dir);

struct RegularFile {
    Fd fd;
    std::uint64_t size = 0;  // from fstat of the open descriptor
};

// Opens `name` (one path component: no '/', not "." or "..") directly inside the folder `dir_fd`,
// read-only, non-blocking, refusing a final symbolic link, then checks that what was opened is a
// regular file. O_NONBLOCK is dropped again once the file is known to be regular.
std::expected<RegularFile, ReadFailure> open_regular_at(int dir_fd, std::string_view name);

// Creates a new file (never an existing one, never through a link) for writing, with this mode.
Result<Fd> create_exclusive(const fs::path& path, unsigned mode = 0600);
// Sets the mode of an open file.
Status set_mode(int fd, unsigned mode);

// Reads up to out.size() bytes at offset, retrying interrupted reads; 0 means the end of the file.
Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> out);

}  // namespace zarvel::files
