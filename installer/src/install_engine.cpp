/*
 * Installs or updates the desktop program for the current user. run_install checks the folder and
 * takes the per-user setup lock. It then refuses any folder other than an existing installation's,
 * creates the folder, checks the web view runtime and swaps in the carried program. Finally it
 * writes the uninstaller copy, the records, the launchers and the start-up choice.
 * replace_program_file stages the payload beside the target and renames it over the program once
 * the desktop program's instance lock is free, while SetupLock keeps an exclusive flock until its
 * descriptor is closed.
 */
#include "installer/src/install_engine.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/files.hpp"
#include "common/log.hpp"
#include "installer/src/command_line.hpp"
#include "installer/src/folder_rules.hpp"
#include "installer/src/records.hpp"
#include "installer/src/shortcuts.hpp"

namespace zarvel::installer {

namespace fs = std::filesystem;

namespace {

// Thirty attempts with 500 ms pauses between them give about 14.5 seconds of waiting before the
// replacement gives up.
constexpr int kRenameAttempts = 30;
constexpr std::chrono::milliseconds kRenamePause{500};
constexpr std::string_view kStagingName = ".zarvel-installing.exe";
constexpr std::string_view kRuntimeLibrary = "libwebkit2gtk-4.1.so.0";
constexpr std::string_view kRuntimePackage = "libwebkit2gtk-4.1-0";

// The per-user folder of the desktop program's single-instance lock ($XDG_RUNTIME_DIR/<identifier>,
// else /tmp/<identifier>-<uid>), as the program itself names it.
fs::path instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative XDG_RUNTIME_DIR falls back to a uid-suffixed name under /tmp, so
    // different users get different lock folders.
    if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / kAppIdentifier;
    return fs::path("/tmp") / (std::string(kAppIdentifier) + "-" + std::to_string(::getuid()));
}

// Chooses the folder the same way as instance_folder, but names a separate setup lock file, so the
// setup lock never collides with the program's own lock.
fs::path setup_lock_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute())
        return fs::path(runtime) / (std::string(kAppIdentifier) + "-setup.lock");
    return fs::path("/tmp") / (std::string(kAppIdentifier) + "-setup-" + std::to_string(::getuid()) + ".lock");
}

bool same_components(const fs::path& a, const fs::path& b) {
    // Compares normalised paths, then compares them again with a separator appended, so /opt/Z and
    // /opt/Z/ count as the same folder.
    return a.lexically_normal() == b.lexically_normal() ||
           fs::path(a.lexically_normal().string() + "/").lexically_normal() ==
               fs::path(b.lexically_normal().string() + "/").lexically_normal();
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // The same device and inode mean one file even when it is reached by different paths; any stat
    // failure means the files are not the same.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Copies a file through a temporary name beside the target, so that a reader never sees half a copy.
Status copy_program(const std::string& from, const std::string& to) {
    auto in = files::open_regular(from, false);
    if (!in) return fail(os_error_text(in.error().kind == files::ReadError::missing ? ENOENT : EIO));
    // The .part name sits beside the target, so the final rename stays within one file system.
    const std::string tmp = to + ".part";
    ::unlink(tmp.c_str());
    files::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return fail(os_error_text());
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(in->get(), buf, sizeof buf);
        // An interrupted read is retried; any other error removes the partial file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            return fail(os_error_text(e));
        }
        if (n == 0) break;
        if (auto st = files::write_all(out.get(), {buf, static_cast<std::size_t>(n)}); !st) {
            int e = errno;
            ::unlink(tmp.c_str());
            return fail(os_error_text(e));
        }
    }
    // The copy is made executable and flushed before the rename, so the target name only ever
    // points at a complete file.
    if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0 || ::rename(tmp.c_str(), to.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(e));
    }
    return {};
}

}  // namespace

bool desktop_program_running() {
    const fs::path lock = instance_folder() / "instance.lock";
    files::Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    // A shared lock can be taken only when nobody holds the lock exclusively; in that case it is
    // released at once and the program counts as not running.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    // Only a lock held elsewhere counts as running; any other error counts as not running.
    return errno == EWOULDBLOCK;
}

bool webview2_runtime_installed() {
    // RTLD_NOLOAD first checks whether the library is already loaded; failing that, a real load
    // proves the library can be found.
    void* lib = ::dlopen(std::string(kRuntimeLibrary).c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (!lib) lib = ::dlopen(std::string(kRuntimeLibrary).c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return false;
    ::dlclose(lib);
    return true;
}

Status ensure_webview2_runtime() {
    if (webview2_runtime_installed()) return {};
    return fail("Zarvel needs the web view runtime: install the Debian package " + std::string(kRuntimePackage) +
                ", then run Setup again.");
}

Result<SetupLock> SetupLock::take(std::chrono::milliseconds wait) {
    const fs::path path = setup_lock_path();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("Couldn't take the setup lock: " + os_error_text());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return fail("Couldn't take the setup lock: it is not a file of this user.");
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    // Polls a non-blocking exclusive lock every 50 ms until the wait runs out, so a 60000 ms wait
    // allows about 1200 tries; EINTR is retried like a busy lock.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int e = errno;
            ::close(fd);
            return fail("Couldn't take the setup lock: " + os_error_text(e));
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::close(fd);
            return fail("Another Zarvel Setup is running. Wait for it to finish, then try again.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The descriptor, and with it the lock, moves into the returned SetupLock and is released when
    // that object closes it.
    return SetupLock(fd);
}

SetupLock::~SetupLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> own_program_path() {
    std::error_code ec;
    // /proc/self/exe names this process's own executable file.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error_text(ec.value()));
    return p.string();
}

Status replace_program_file(std::string_view folder, std::string_view program, std::span<const unsigned char> payload,
                            const InstallHooks& hooks) {
    const std::string staging = join_folder(folder, kStagingName);
    {
        ::unlink(staging.c_str());
        // The earlier unlink means a leftover staging entry, even a symbolic link, neither blocks
        // nor redirects this O_NOFOLLOW create.
        files::Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
        if (!fd) return fail("Couldn't stage the app files: " + os_error_text());
        // One write of the whole carried range (write_all only continues a short write).
        if (auto st = files::write_all(fd.get(), {reinterpret_cast<const char*>(payload.data()), payload.size()}); !st)
            return fail("Couldn't stage the app files: " + os_error_text());
        if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0)
            return fail("Couldn't stage the app files: " + os_error_text());
    }
    // Hooks left empty fall back to the real instance-lock check and a real sleep.
    auto running = hooks.program_running ? hooks.program_running : desktop_program_running;
    auto sleep = hooks.sleep ? hooks.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const std::string target(program);
    std::string last_error;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        // A running program would keep its old file open and go on running it: the move waits for it.
        if (running()) {
            // A running program is recorded as busy, so the final message can explain the failure.
            last_error = os_error_text(EBUSY);
        } else if (::rename(staging.c_str(), target.c_str()) == 0) {
            // Syncing the folder makes the rename itself durable, not only the file's contents.
            files::Fd dir(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir) ::fsync(dir.get());
            return {};
        } else {
            last_error = os_error_text();
        }
        // No pause follows the last attempt.
        if (attempt < kRenameAttempts) sleep(kRenamePause);
    }
    ::unlink(staging.c_str());
    // After all attempts fail, the staging file has been removed and the old program stays in
    // place.
    return fail("Quit Zarvel from the tray, then try again. Your existing app was kept. " + last_error);
}

Status run_install(std::string_view folder_text, bool desktop_shortcut, bool launch_at_startup, bool is_update,
                   const InstallHooks& hooks) {
    // 1. Folder.
    const std::string folder = trim_folder_argument(folder_text);
    // The folder rule runs before the lock is taken, so a refused folder never waits for another
    // installer.
    if (auto st = validate_install_folder(folder); !st) return st;

    auto lock = SetupLock::take(hooks.lock_wait);
    // The lock lives in this scope until run_install returns, covering every later step.
    if (!lock) return fail(lock.error());

    // 2. Installed elsewhere.
    if (auto existing = detect_existing()) {
        // Exact: on this file system folders differing in letter case are different folders.
        if (trim_folder_argument(existing->dir) != folder)
            return fail("Zarvel is already installed in " + existing->dir + ". Reopen Setup to repair that installation.");
    }
    // 3. The folder.
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            int e = ec ? ec.value() : ENOTDIR;
            return fail("Couldn't create the install folder: " + os_error_text(e));
        }
    }
    // 4. The web view runtime.
    if (auto st = ensure_webview2_runtime(); !st) return st;
    // 5. The program file lies directly in the folder.
    const std::string program = find_app_executable(folder);
    // Checks that the chosen program file lies directly in the folder; a folder text with a
    // trailing separator still matches.
    if (!same_components(fs::path(program).parent_path(), fs::path(folder))) return fail("Invalid app payload or target.");
    // 6. The program.
    if (auto st = replace_program_file(folder, program, carried_program(), hooks); !st) return st;

    // 7. Another installer's record stays in charge of uninstalling.
    bool foreign = false;
    // Runs after the program is placed: if another installer's record names an uninstall program
    // that exists, that record keeps ownership and only the foreign version mark is written.
    if (auto again = detect_existing(); again && !again->ours) {
        if (auto items = parse_uninstall_command(again->uninstall); items && !items->empty() && is_regular_file(items->front()))
            foreign = true;
    }
    if (foreign) {
        mark_foreign_install_version();
    } else {
        // 8. The uninstaller: a copy of this installer (unless this installer is that copy).
        auto self = own_program_path();
        if (!self) return fail(self.error());
        const std::string uninstaller = join_folder(folder, kUninstallerName);
        // When this process already runs from the uninstaller copy, copying the file onto itself
        // is skipped.
        if (!same_file(*self, uninstaller))
            if (auto st = copy_program(*self, uninstaller); !st) return fail("Couldn't repair the uninstaller: " + st.error());
        // 9. The uninstall record.
        if (auto st = write_uninstall_record(folder); !st) return st;
    }
    // 10. Notification identity.
    if (auto st = write_notification_identity(folder); !st) return st;
    // 11. Launchers.
    place_shortcuts(program, folder, desktop_shortcut);
    // 12. Start-up entry.
    if (launch_at_startup) {
        if (auto st = set_run_at_startup(program); !st) return st;
    } else if (!is_update) {
        // A fresh install without start-up clears any old entry; an update without it leaves the
        // entry untouched.
        clear_run_at_startup();
    }
    return {};
}

}  // namespace zarvel::installer
