/*
 * Opens a folder once and then single-name regular files inside it through openat, plus exclusive
 * creation, mode setting and positioned reads. open_regular_at refuses names that could reach
 * outside the folder and a final link, and takes the size from the same descriptor it returns, so
 * size and contents belong to one file.
 */
#include "common/files_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace zarvel::files {

namespace {

// The same mapping as open_regular: ENOENT or ENOTDIR mean missing, and ELOOP, from a refused
// final link, means not_regular.
ReadFailure failure_from_errno(int e) {
    if (e == ENOENT || e == ENOTDIR) return ReadFailure{ReadError::missing, std::strerror(e)};
    if (e == ELOOP) return ReadFailure{ReadError::not_regular, "is a link"};
    return ReadFailure{ReadError::io, std::strerror(e)};
}

}  // namespace

std::expected<Fd, ReadFailure> open_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(failure_from_errno(errno));
    return fd;
}

std::expected<RegularFile, ReadFailure> open_regular_at(int dir_fd, std::string_view name) {
    // A bad name is reported as missing rather than as an error kind of its own.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(ReadFailure{ReadError::missing, "not a plain file name"});
    const std::string n(name);
    Fd fd(::openat(dir_fd, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(failure_from_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailure{ReadError::io, std::strerror(errno)});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ReadFailure{ReadError::not_regular, "not a regular file"});
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<Fd> create_exclusive(const fs::path& path, unsigned mode) {
    // O_EXCL fails if anything, even a dangling link, already has this name; the mode is narrowed
    // by the umask, which set_mode can undo.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(std::strerror(errno));
    return fd;
}

Status set_mode(int fd, unsigned mode) {
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(std::strerror(errno));
    return {};
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> out) {
    // pread takes an off_t, so a larger unsigned offset is refused instead of turning negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return fail("The offset lies beyond what a file can hold.");
    for (;;) {
        // pread leaves the descriptor's own offset unchanged and may return fewer bytes than
        // asked.
        const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
    }
}

}  // namespace zarvel::files
