#pragma once
// Files that matter are written atomically (temporary file, fsync, rename); private folders are 0700
// and private files 0600. Reads of outside files never block and never follow a link to a special file:
// a non-blocking open, then a check that it is a regular file of bounded size.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::files {

namespace fs = std::filesystem;

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Creates the folder and its missing parents; the folder itself is set to 0700 and must be a real
// folder (not a link) owned by this user. Parents it creates are 0700 too, whatever the umask; the
// folder that holds it must pass ensure_not_shared_writable.
Status ensure_private_dir(const fs::path& dir);

// An existing folder that nobody but this user (and the administrator) can change: one that others
// may write into is refused, unless it is this user's, when their write access is taken away (a
// runtime folder left 0777 becomes 0755). A sticky folder (such as /tmp) is fine as it is.
Status ensure_not_shared_writable(const fs::path& dir);

// Writes bytes to a temporary file beside path, fsyncs it, renames it over path, fsyncs the folder.
// The temporary file is removed on failure.
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0600);

enum class ReadError { missing, not_regular, too_large, io };
struct ReadFailure {
    ReadError kind;
    std::string message;
};

// Opens path read-only, non-blocking, without following a final link; refuses anything but a
// regular file. With no_follow false a final link to a regular file is followed.
std::expected<Fd, ReadFailure> open_regular(const fs::path& path, bool no_follow = true);
// Reads a whole regular file of at most max_bytes.
std::expected<std::string, ReadFailure> read_regular_file(const fs::path& path, std::size_t max_bytes,
                                                         bool no_follow = true);
// Reads all of an open descriptor, at most max_bytes (more is a too_large failure).
std::expected<std::string, ReadFailure> read_fd(int fd, std::size_t max_bytes);

// Writes all bytes to fd, retrying on EINTR and short writes.
Status write_all(int fd, std::string_view bytes);

}  // namespace zarvel::files
