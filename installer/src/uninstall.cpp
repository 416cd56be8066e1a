/*
 * Removes an installation this installer made. It refuses unless detect_existing reports an
 * installation of its own, and unless the requested folder passes validate_install_folder and
 * resolves to the same directory as the recorded one. If this program's file lies inside that
 * folder, it copies itself to a private temporary folder, starts the copy detached and returns;
 * the copy then does the removal from outside. The removal waits a second and takes the setup
 * lock. It then deletes the listed files, launchers and records, and tries to remove the folder.
 * Hooks replace the sleep, the running check, the own path and the lock wait.
 */
#include "installer/src/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "installer/src/folder_rules.hpp"
#include "installer/src/install_engine.hpp"
#include "installer/src/launch.hpp"
#include "installer/src/records.hpp"
#include "installer/src/shortcuts.hpp"

namespace zarvel::installer {

namespace fs = std::filesystem;

namespace {

// Only these names are deleted; any other file keeps the folder non-empty, so the final rmdir
// fails quietly.
constexpr const char* kRemovedFiles[] = {"Zarvel.exe", "zarvel-desktop.exe", "uninstall.exe", "version.txt",
                                         "zarvel-notification.png"};

// Every refusal exits with 1 and carries one message.
UninstallOutcome refuse(std::string message) { return {1, std::move(message)}; }

// The folder's final path as the file system reports it.
std::optional<fs::path> canonical_folder(const std::string& text, int& error) {
    // realpath resolves links and relative parts; on failure its errno goes back through error.
    char* real = ::realpath(text.c_str(), nullptr);
    if (!real) {
        error = errno;
        return std::nullopt;
    }
    fs::path p(real);
    std::free(real);
    struct stat st {};
    // A path that exists but is not a directory is reported as ENOTDIR.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return std::nullopt;
    }
    return p;
}

// Compares whole components: /opt/z/bin/u is inside /opt/z, but /opt/zz/u is not, since "zz"
// differs from "z". A file with fewer components than the folder is not inside it.
bool inside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

// A private folder for the uninstaller's copy: nobody else can put a file where it will be started.
std::optional<fs::path> private_temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and non-empty, else /tmp; mkdtemp fills in the Xs and creates the
    // folder with mode 0700.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarvel-uninstall-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return fs::path(pattern);
}

}  // namespace

UninstallOutcome uninstall(const std::optional<std::string>& folder_argument, const UninstallHooks& hooks) {
    // 1, 2. Our installation.
    auto existing = detect_existing();
    if (!existing) return refuse("Couldn't locate Zarvel. Run Setup to repair its installation record.");
    if (!existing->ours)
        return refuse("This installation belongs to the standard Windows installer. Remove it from Settings > Apps.");
    // 3. The folder rule.
    const std::string folder_text = trim_folder_argument(folder_argument ? *folder_argument : existing->dir);
    if (auto st = validate_install_folder(folder_text); !st) return refuse(st.error());
    // 4, 5. Canonical folders.
    int error = 0;
    auto folder = canonical_folder(folder_text, error);
    if (!folder) return refuse("Couldn't open the install folder: " + os_error_text(error));
    auto recorded = canonical_folder(trim_folder_argument(existing->dir), error);
    // Comparing canonical paths lets links and different spellings of the same folder match.
    if (!recorded) return refuse(os_error_text(error));
    // 6. They are one folder.
    if (*folder != *recorded) return refuse("The requested folder doesn't match Zarvel's installation.");
    // 7. This program's own file.
    std::optional<std::string> self;
    // A hook returning nullopt ends in the ENOENT refusal below.
    if (hooks.own_path) {
        self = hooks.own_path();
    } else if (auto p = own_program_path()) {
        self = *p;
    } else {
        return refuse(p.error());
    }
    if (!self) return refuse(os_error_text(ENOENT));
    // Only the parent folder is canonicalised; the file name is appended as is.
    auto self_canonical = canonical_folder(fs::path(*self).parent_path().string(), error);
    if (!self_canonical) return refuse(os_error_text(error));
    const fs::path self_path = *self_canonical / fs::path(*self).filename();

    // 8. From inside the folder: a copy elsewhere does the removal.
    if (inside(self_path, *folder)) {
        auto temp = private_temp_folder();
        if (!temp) return refuse("Couldn't prepare the uninstaller: " + os_error_text());
        // The process id keeps the name distinct; overwrite_existing replaces any file of that
        // name.
        const fs::path copy = *temp / ("zarvel-uninstall-" + std::to_string(::getpid()) + ".exe");
        std::error_code ec;
        fs::copy_file(self_path, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) return refuse("Couldn't prepare the uninstaller: " + os_error_text(ec.value()));
        // Sets the permission bits to 0700 so the copy can be executed; an error here is not
        // checked.
        fs::permissions(copy, fs::perms::owner_all, ec);
        // The copy gets "--uninstall <canonical folder>", so select_mode puts it in uninstall
        // mode. This process reports 0 without removing anything, and the copy shows its own
        // errors.
        if (auto st = start_detached(copy.string(), {"--uninstall", folder->string()}); !st) return refuse(st.error());
        return {0, ""};
    }

    // 9. The removal.
    auto sleep = hooks.sleep ? hooks.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    auto running = hooks.program_running ? hooks.program_running : desktop_program_running;
    // An uninstaller inside the folder that started this copy through step 8 gets a second to exit
    // before its file is deleted.
    sleep(std::chrono::seconds(1));
    // Waits at most lock_wait (60000 ms by default); a failure returns the lock's own message.
    auto lock = SetupLock::take(hooks.lock_wait);
    if (!lock) return refuse(lock.error());
    for (const char* name : kRemovedFiles) {
        const fs::path path = *folder / name;
        struct stat st {};
        // Missing entries and directories with these names are skipped, so a repeated run doesn't
        // fail on them.
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // A running program is not pulled from under the user: it is asked to quit first.
        int e = 0;
        // Only the program's executables are checked. On EBUSY the names earlier in the list are
        // already gone and stay gone.
        if (std::string_view(name) == kProgramName || std::string_view(name) == kOlderProgramName) {
            if (running()) e = EBUSY;
        }
        if (e == 0 && ::unlink(path.c_str()) != 0) e = errno;
        if (e != 0)
            return refuse("Couldn't remove " + std::string(name) + ". Quit Zarvel from the tray and try again. " +
                          os_error_text(e));
    }
    // Reached only after every listed file is removed; these steps and the rmdir ignore failures.
    remove_shortcuts();
    remove_registry_records();
    clear_run_at_startup();
    ::rmdir(folder->c_str());
    return {0, ""};
}

}  // namespace zarvel::installer
