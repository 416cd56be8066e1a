/*
 * Owned descriptors, private folders, and whole-file writes and reads over POSIX calls. Fd closes
 * its descriptor on destruction unless release hands it out, which write_file_atomic uses to see
 * close errors. ensure_private_dir creates missing ancestors at 0700, then relies on
 * ensure_not_shared_writable for the folder holding the target. Writes go through a temporary file
 * renamed over the target; reads go through open_regular, which checks the file type, and read_fd,
 * which enforces the size limit.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/crypto.hpp"
#include "common/base64.hpp"

namespace zarvel::files {

Fd& Fd::operator=(Fd&& o) noexcept {
    // A self-move must leave the descriptor open; otherwise the old descriptor is closed before
    // the new one is taken.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int f = fd_;
    // Set to -1 so the destructor and later moves leave the handed-out descriptor alone.
    fd_ = -1;
    return f;
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

Status ensure_not_shared_writable(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail("Could not read the folder " + dir.string() + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("The path " + dir.string() + " is not a folder.");
    // Accepted when neither group nor others can write, or when the sticky bit is set.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return {};
    if (st.st_uid != ::geteuid())
        return fail("The folder " + dir.string() + " can be changed by other users.");
    // The mask 07755 clears group and other write bits and the file-type bits, keeping the rest:
    // 0777 becomes 0755.
    if (::chmod(dir.c_str(), st.st_mode & 07755) != 0)
        return fail("The folder " + dir.string() + " can be changed by other users: " + errno_text(errno));
    return {};
}

namespace {

// mkdir with exactly this mode (the umask may have taken bits away); EEXIST is no error.
bool make_folder(const fs::path& dir, mode_t mode) {
    // An existing folder keeps whatever mode it had; only a new one is chmodded, because mkdir's
    // mode is narrowed by the umask.
    if (::mkdir(dir.c_str(), mode) != 0) return errno == EEXIST;
    ::chmod(dir.c_str(), mode);
    return true;
}

}  // namespace

Status ensure_private_dir(const fs::path& dir) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        // Missing parents, outermost first, each private to this user.
        std::vector<fs::path> missing;
        std::error_code ec;
        // Collects ancestors from the innermost outwards; an exists() error counts as missing, and
        // the root, being its own parent, ends the walk.
        for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (!make_folder(*it, 0700))
                return fail("Could not create the folder " + it->string() + ": " + errno_text(errno));
        if (auto shared = ensure_not_shared_writable(parent); !shared) return shared;
    }
    if (!make_folder(dir, 0700)) return fail("Could not create the folder " + dir.string() + ": " + errno_text(errno));
    struct stat st {};
    // lstat, so a link standing where the folder should be shows as a non-folder and is refused.
    if (::lstat(dir.c_str(), &st) != 0) return fail("Could not read the folder " + dir.string() + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("The path " + dir.string() + " is not a folder.");
    if (st.st_uid != ::geteuid()) return fail("The folder " + dir.string() + " belongs to another user.");
    // A folder with any other permission bits is reset to exactly 0700.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail("Could not protect the folder " + dir.string() + ": " + errno_text(errno));
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    std::array<std::uint8_t, 6> r{};
    random_bytes(r);
    // Six random bytes give a 12-character hex suffix; the temporary file sits in the same folder
    // so the rename stays on one filesystem.
    const fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + hex_lower(r) + ".tmp");
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail("Could not write " + path.string() + ": " + errno_text(errno));
    auto cleanup = [&](std::string why) {
        ::unlink(tmp.c_str());
        return fail("Could not write " + path.string() + ": " + why);
    };
    // The mode passed to open is narrowed by the umask, so it is set again explicitly.
    if (::fchmod(fd.get(), mode) != 0) return cleanup(errno_text(errno));
    if (auto w = write_all(fd.get(), bytes); !w) return cleanup(w.error());
    if (::fsync(fd.get()) != 0) return cleanup(errno_text(errno));
    // Closed through release so a close error is reported and the destructor does not close the
    // descriptor a second time.
    if (::close(fd.release()) != 0) return cleanup(errno_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(errno_text(errno));
    Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself durable; a failure here is not reported.
    if (dir) ::fsync(dir.get());
    return {};
}

std::expected<Fd, ReadFailure> open_regular(const fs::path& path, bool no_follow) {
    // O_NONBLOCK keeps open from hanging on a FIFO with no writer; O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (no_follow) flags |= O_NOFOLLOW;
    Fd fd(::open(path.c_str(), flags));
    if (!fd) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return std::unexpected(ReadFailure{ReadError::missing, errno_text(e)});
        if (e == ELOOP) return std::unexpected(ReadFailure{ReadError::not_regular, "is a link"});
        return std::unexpected(ReadFailure{ReadError::io, errno_text(e)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailure{ReadError::io, errno_text(errno)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadError::not_regular, "not a regular file"});
    // Reads of a regular file do not block; drop O_NONBLOCK so reads behave plainly.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::expected<std::string, ReadFailure> read_fd(int fd, std::size_t max_bytes) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A regular file already larger than the limit is refused before any read; other
        // descriptors are only checked as data arrives.
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
            return std::unexpected(ReadFailure{ReadError::too_large, "file too large"});
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure{ReadError::io, errno_text(errno)});
        }
        if (n == 0) break;
        // Catches growth after fstat and non-regular input: with max_bytes 100, a first read of
        // 150 bytes fails with too_large.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            return std::unexpected(ReadFailure{ReadError::too_large, "file too large"});
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::string, ReadFailure> read_regular_file(const fs::path& path, std::size_t max_bytes,
                                                         bool no_follow) {
    auto fd = open_regular(path, no_follow);
    if (!fd) return std::unexpected(fd.error());
    return read_fd(fd->get(), max_bytes);
}

}  // namespace zarvel::files
