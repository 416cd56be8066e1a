/*
 * Stages the programs a build carries into a folder named after its manifest, and verifies a
 * folder against that manifest. RuntimeStage::ensure parses the manifest and creates the root and
 * folder. It checks each carried program against its listed digest and rewrites only the files
 * whose content differs. It then retires the root's other folders, records the folder under a
 * mutex, and always finishes by calling verify_runtime_dir. Verification opens both folders and
 * all five programs without following links, takes shared non-blocking locks, hashes each program
 * through its own descriptor, and records its identity for check_unchanged. Retiring needs an
 * exclusive lock, so it skips any folder a held RuntimeDir still share-locks.
 */
#include "desktop/src/media_runtime/media_runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::media_runtime {

namespace {

// This cap applies to the size from fstat, to the bytes counted while hashing, and to
// read_existing.
constexpr std::uint64_t kMaxProgramBytes = 134217728;  // 128 MiB
// Hashing reads through pread in chunks of this size, reusing one buffer for all five programs.
constexpr std::size_t kReadChunk = 65536;
// Removal stops silently below this depth; anything deeper stays, and the AT_REMOVEDIR of each
// enclosing folder then fails.
constexpr int kMaxRemoveDepth = 32;

struct Manifest {
    std::uint32_t screen_protocol = 0;
    std::map<std::string, std::string> files;
};

// Exactly {"screen_protocol": u32, "files": {name: text}}, nothing else, nothing repeated.
Result<Manifest> parse_manifest(std::string_view text) {
    // Every shape error gives the same text.
    const auto bad = [] { return fail("Invalid pinned native runtime"); };
    auto doc = json::parse_strict(text);
    // With exactly two members, and both required names found below, no other key can be present.
    if (!doc || !doc->is_object() || doc->size() != 2) return bad();
    const json::Json* protocol = json::member(*doc, "screen_protocol");
    const json::Json* files = json::member(*doc, "files");
    if (!protocol || !files || !files->is_object()) return bad();
    auto version = json::as_u32(*protocol);
    if (!version) return bad();
    Manifest m;
    m.screen_protocol = *version;
    // Digests are stored as written; they are later compared as strings with lower-case hex
    // output, so an upper-case digest never matches.
    for (const auto& [name, digest] : files->items()) {
        if (!digest.is_string()) return bad();
        m.files.emplace(name, digest.get<std::string>());
    }
    return m;
}

std::string digest_hex(std::span<const std::uint8_t> bytes) {
    return hex_lower(sha256(bytes));
}

// openat with O_NOFOLLOW reports a final link as ELOOP, and a path part that is not a folder as
// ENOTDIR; both lead to the "Linked native runtime directory rejected" text.
bool is_link_error(int e) {
    return e == ELOOP || e == ENOTDIR;
}

// Opens a folder read-only without following a final link; fails when it is a link or no folder.
int open_dir_nofollow(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in an open folder, without "." and ".."; none when it cannot be read.
std::vector<std::string> entry_names(int dir_fd) {
    std::vector<std::string> names;
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
    // duplicate is handed over and the caller's dir_fd stays open.
    int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return names;
    DIR* d = ::fdopendir(dup_fd);
    if (!d) {
        ::close(dup_fd);
        return names;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// Removes everything inside an open folder, never following a link (links are removed as themselves).
void remove_contents(int dir_fd, int depth) {
    if (depth > kMaxRemoveDepth) return;
    const std::vector<std::string> names = entry_names(dir_fd);
    for (const auto& n : names) {
        struct stat st {};
        // Entries that vanish or cannot be stat'ed are skipped.
        if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A folder must be emptied first because AT_REMOVEDIR removes only empty folders; when
            // it cannot be opened, the unlinkat below fails and the folder stays.
            files::Fd sub(open_dir_nofollow(dir_fd, n.c_str()));
            if (sub) remove_contents(sub.get(), depth + 1);
            ::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir_fd, n.c_str(), 0);
        }
    }
}

// Moves every other folder of the root aside and deletes it, unless some process still holds it (a
// running build keeps a shared lock on its runtime folder). Every failure is ignored.
void retire_old_folders(int root_fd, const std::string& keep) {
    std::vector<std::string> names = entry_names(root_fd);
    // The current runtime folder is never retired.
    std::erase(names, keep);
    for (const auto& n : names) {
        struct stat st {};
        // Only real folders are retired; files and links in the root are left alone.
        if (::fstatat(root_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        files::Fd dir(open_dir_nofollow(root_fd, n.c_str()));
        if (!dir) continue;
        // The lock fails while any holder of a RuntimeDir keeps its shared lock on this folder, so
        // a folder in use is skipped and tried again on a later staging.
        if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The dot-prefixed unique name takes the folder out of the runtime folder names before its
        // contents are deleted.
        const std::string retired = ".retired-" + new_uuid_v4().to_string();
        if (::renameat(root_fd, n.c_str(), root_fd, retired.c_str()) != 0) continue;
        // Delete only what was moved: the folder under the new name must be the one locked here.
        struct stat held {
        }, moved{};
        // The name could have been swapped between the open and the rename, so device and inode of
        // the locked descriptor must match the renamed entry.
        if (::fstat(dir.get(), &held) != 0 ||
            ::fstatat(root_fd, retired.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
            held.st_dev != moved.st_dev || held.st_ino != moved.st_ino)
            continue;
        // Contents are removed through the locked descriptor, not through a path.
        remove_contents(dir.get(), 0);
        ::unlinkat(root_fd, retired.c_str(), AT_REMOVEDIR);
    }
}

Status make_dir(const fs::path& p) {
    // An existing entry is accepted here without a type check; open_dir_nofollow later rejects one
    // that is not a folder.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return fail("Native runtime folder");
    return {};
}

// Reads a whole regular file of the folder (never through a link); nothing when it cannot be read.
std::optional<std::string> read_existing(int dir_fd, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which S_ISREG then rejects.
    files::Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = files::read_fd(fd.get(), kMaxProgramBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Writes the carried bytes beside the program under a unique temporary name and renames it over the
// program. Our temporary file never outlives a failure.
Status stage_program(int dir_fd, const CarriedProgram& program) {
    const std::string name(program.name);
    // For "zarvel-screen-worker" this is "zarvel-screen-worker.<uuid>.partial", which cannot
    // collide with a program name.
    const std::string tmp = name + "." + new_uuid_v4().to_string() + ".partial";
    // O_EXCL guarantees a fresh file. Mode 0500 is owner read and execute, yet writing still works
    // through this descriptor because the open created the file.
    files::Fd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
    if (!fd) return fail("Native runtime write failed");
    const auto drop = [&](std::string text) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return fail(std::move(text));
    };
    std::string_view bytes(reinterpret_cast<const char*>(program.bytes.data()), program.bytes.size());
    // fsync comes before the rename so the file under the program's name is complete on disk.
    // release() hands the descriptor to close so Fd does not close it twice, and a failed close
    // counts as a failed write.
    if (!files::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
        return drop("Native runtime write failed");
    // renameat replaces the program's name in one step, so readers see the old file or the new
    // one.
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0)
        return drop("Native runtime image is in use or locked");
    return {};
}

}  // namespace

// Takes the first 16 of the 64 lower-case hex digits of the manifest's SHA-256.
std::string runtime_folder_name(std::string_view manifest) {
    return sha256_hex(manifest).substr(0, 16);
}

Status RuntimeDir::check_unchanged(Program p) const {
    const auto i = static_cast<std::size_t>(p);
    struct stat st {};
    // A default-constructed record is empty, so it fails here before any descriptor is used.
    if (empty() || ::fstat(program_fd(p), &st) != 0)
        return fail("Native runtime image is missing or being modified");
    const Identity& id = identity_[i];
    // The held descriptor always names the verified inode, so a change shows up as a different
    // size or modification time, for example after an in-place write.
    if (static_cast<std::uint64_t>(st.st_dev) != id.dev || static_cast<std::uint64_t>(st.st_ino) != id.ino ||
        static_cast<std::uint64_t>(st.st_size) != id.size || st.st_mtim.tv_sec != id.mtime_sec ||
        st.st_mtim.tv_nsec != id.mtime_nsec)
        return fail("Native runtime image is missing or being modified");
    return {};
}

Result<RuntimeDir> verify_runtime_dir(const Payload& payload, const fs::path& folder) {
    auto manifest = parse_manifest(payload.manifest);
    if (!manifest) return std::unexpected(manifest.error());
    // With exactly five entries and each of the five names present, no extra name can be listed.
    if (manifest->screen_protocol != kScreenProtocol || manifest->files.size() != kProgramCount)
        return fail("Native media runtime version mismatch");
    for (auto name : kProgramNames)
        if (!manifest->files.contains(std::string(name)))
            return fail("Native media runtime version mismatch");

    const fs::path parent = folder.parent_path();
    // Rejects paths such as "/runtime/" (empty filename) and "/" (its own parent).
    if (folder.filename().empty() || parent.empty() || parent == folder)
        return fail("Native runtime directory");

    RuntimeDir out;
    out.folder_ = folder;
    // The media-runtime folder, then the runtime folder inside it (opened relative to the first).
    for (std::size_t i = 0; i < 2; ++i) {
        // The first pass opens the parent by path; the second opens the folder by name relative to
        // the parent's descriptor, so the folder is found inside the parent that was checked.
        // O_NOFOLLOW covers only the last part of the parent's path.
        const int at = i == 0 ? AT_FDCWD : out.handles_[0].get();
        const std::string name = i == 0 ? parent.string() : folder.filename().string();
        files::Fd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd) {
            if (errno == ELOOP) return fail("Linked native runtime directory rejected");
            return fail("Stage the matched native media development runtime first");
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail("Native runtime directory metadata");
        // The open has no O_DIRECTORY flag, so a non-folder is caught here.
        if (!S_ISDIR(st.st_mode)) return fail("Linked native runtime directory rejected");
        // The shared lock keeps retire_old_folders from deleting the folder while this record
        // lives; it fails while a retiring process holds the exclusive lock.
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
            return fail("Stage the matched native media development runtime first");
        out.handles_[i] = std::move(fd);
    }
    std::vector<std::uint8_t> chunk(kReadChunk);
    // Program p goes into handle 2 + p and identity p, matching program_fd and check_unchanged.
    for (std::size_t p = 0; p < kProgramCount; ++p) {
        const std::string name(kProgramNames[p]);
        files::Fd fd(::openat(out.handles_[1].get(), name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd) {
            if (errno == ELOOP) return fail("Native runtime file rejected");
            return fail("Native runtime image is missing or being modified");
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail("Native runtime file metadata");
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxProgramBytes)
            return fail("Native runtime file rejected");
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
            return fail("Native runtime image is missing or being modified");
        Sha256Stream hash;
        std::uint64_t total = 0;
        for (off_t offset = 0;;) {
            ssize_t n = ::pread(fd.get(), chunk.data(), chunk.size(), offset);
            // A read interrupted by a signal is retried at the same offset.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("Native runtime read failed");
            if (n == 0) break;
            hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
            offset += n;
            total += static_cast<std::uint64_t>(n);
            // Counting the bytes actually read also catches a file that grew after the fstat
            // above.
            if (total > kMaxProgramBytes) return fail("Native runtime file rejected");
        }
        // at() cannot throw here because every program name was checked against the manifest
        // above.
        if (hex_lower(hash.finish()) != manifest->files.at(name))
            return fail("Native runtime hash mismatch; rebuild the app and stage its matched images");
        // The identity comes from the stat taken before hashing, which check_unchanged later
        // compares against.
        out.identity_[p] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        out.handles_[2 + p] = std::move(fd);
    }
    return out;
}

std::optional<fs::path> RuntimeStage::staged() const {
    std::lock_guard l(mutex_);
    return staged_;
}

Result<RuntimeDir> RuntimeStage::ensure(const Payload& payload,
                                        const std::function<std::optional<fs::path>()>& local_data) {
    // After the first success, calls only verify the recorded folder; a failure is returned as is,
    // with no restaging.
    if (auto done = staged()) return verify_runtime_dir(payload, *done);

    auto base = local_data();
    if (!base || base->empty()) return fail("No local app data folder");
    const fs::path root = *base / "Zarvel" / "media-runtime";
    auto manifest = parse_manifest(payload.manifest);
    if (!manifest) return std::unexpected(manifest.error());

    const std::string name = runtime_folder_name(payload.manifest);
    const fs::path folder = root / name;
    std::error_code ec;
    // Creates the parents of the media-runtime folder, which make_dir cannot do.
    fs::create_directories(*base / "Zarvel", ec);
    if (ec) return fail("Native runtime folder");
    if (auto s = make_dir(root); !s) return std::unexpected(s.error());
    if (auto s = make_dir(folder); !s) return std::unexpected(s.error());
    files::Fd root_fd(open_dir_nofollow(AT_FDCWD, root.c_str()));
    if (!root_fd)
        return fail(is_link_error(errno) ? "Linked native runtime directory rejected"
                                         : "Native runtime folder");
    files::Fd dir_fd(open_dir_nofollow(root_fd.get(), name.c_str()));
    if (!dir_fd)
        return fail(is_link_error(errno) ? "Linked native runtime directory rejected"
                                         : "Native runtime folder");

    bool wrote = false;
    for (const auto& program : payload.programs) {
        auto listed = manifest->files.find(std::string(program.name));
        if (listed == manifest->files.end()) return fail("Native runtime image is not in the manifest");
        // The carried bytes must match their own manifest before anything is written.
        if (digest_hex(program.bytes) != listed->second)
            return fail("This build's native media runtime does not match its manifest");
        auto existing = read_existing(dir_fd.get(), std::string(program.name));
        // An existing file that already hashes to the listed digest is kept, so staging the same
        // build twice writes nothing.
        if (existing && sha256_hex(*existing) == listed->second) continue;
        if (auto s = stage_program(dir_fd.get(), program); !s) return std::unexpected(s.error());
        wrote = true;
    }
    // Syncing the folder makes the renames durable; it runs only when a program was written.
    if (wrote) ::fsync(dir_fd.get());

    retire_old_folders(root_fd.get(), name);
    {
        std::lock_guard l(mutex_);
        // If two threads stage at once, the first recorded folder wins; each still verifies the
        // folder it staged.
        if (!staged_) staged_ = folder;
    }
    return verify_runtime_dir(payload, folder);
}

namespace {

RuntimeStage& process_stage() {
    // One stage per process, built on first use.
    static RuntimeStage stage;
    return stage;
}

}  // namespace

Result<RuntimeDir> ensure_native_runtime() {
    return process_stage().ensure(builtin_payload(), [] { return platform::data_home(); });
}

Result<RuntimeDir> verify_native_runtime_dir(const fs::path& folder) {
    return verify_runtime_dir(builtin_payload(), folder);
}

}  // namespace zarvel::media_runtime
