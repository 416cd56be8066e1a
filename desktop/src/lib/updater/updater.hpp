#pragma once
// The updater: asks the release endpoints in turn, takes this platform's entry of the first release
// record that one of them gives, and, when that release is newer than this program, downloads its
// package into a private folder, checks its minisign signature against the built-in public key
// (right key id, valid signature) and only then makes it executable and starts it with "/UPDATE".
// Every address must be https, redirects included.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/files.hpp"
#include "common/result.hpp"
#include "desktop/src/lib/updater/fetch.hpp"
#include "desktop/src/lib/updater/release.hpp"
#include "platform/process.hpp"

namespace zarvel::updater {

namespace fs = std::filesystem;

// The plug-in's settings: {"endpoints": [text, …], "pubkey": base64 of a minisign public key file}.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};
Result<UpdaterSettings> read_updater_settings(const json::Json& settings);

// Where the updater runs: this program's version and what the platform decides.
struct UpdaterEnvironment {
    std::string current_version;
    std::string platform = std::string(platform_key());
    FetchOptions fetch;
    fs::path download_dir = default_download_dir();
    std::vector<std::string> installer_args = {"/UPDATE"};

    // <data home>/Zarvel/updates (a private folder; made when a package is downloaded).
    static fs::path default_download_dir();
};

inline constexpr std::uint64_t kMaxReleaseRecordBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

// The newer release, nothing when the endpoints offer this version or an older one, or the reason no
// endpoint gave a usable record.
Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings,
                                                const UpdaterEnvironment& env);

// A downloaded package whose signature was verified, open read-only and executable.
struct VerifiedPackage {
    files::Fd fd;
    fs::path path;
    std::string version;
};
// Downloads and verifies; a package that fails is removed and never made executable.
Result<VerifiedPackage> download_update(const UpdaterSettings& settings, const UpdaterEnvironment& env,
                                        const Release& release);
// Starts the verified installer from the descriptor it was verified through, with the installer
// arguments; it outlives this program.
Result<platform::Child> start_installer(const VerifiedPackage& package, const UpdaterEnvironment& env);

// The plug-in's state between its operations: the release the last check found, the verified
// package. Thread-safe.
class Updater {
public:
    Updater(UpdaterSettings settings, UpdaterEnvironment env);

    // null, or {"version", "currentVersion", "notes", "pubDate"}.
    Result<json::Json> check();
    // Downloads and verifies the release the last check found; null.
    Result<json::Json> download();
    // Starts the verified installer; null. The program should then exit so that it can be replaced.
    Result<json::Json> install();
    Result<json::Json> download_and_install();
    // By operation name: "check", "download", "install", "download_and_install".
    Result<json::Json> call(std::string_view operation);

private:
    Result<json::Json> download_locked();
    Result<json::Json> install_locked();

    UpdaterSettings settings_;
    UpdaterEnvironment env_;
    std::mutex mutex_;
    std::optional<Release> found_;
    std::optional<VerifiedPackage> verified_;
};

}  // namespace zarvel::updater
