/*
 * Implements the update flow. read_updater_settings turns the plug-in settings into
 * UpdaterSettings. check_for_update asks the endpoints in order and keeps the first usable
 * record's entry when it is newer. download_update saves that package under a random name in a
 * private folder, verifies its minisign signature through a read-only descriptor, and only then
 * makes it executable; start_installer spawns it from that same descriptor. Updater keeps the last
 * found release and the verified package under one mutex, so a download needs an earlier check and
 * an install needs an earlier download.
 */
#include "desktop/src/lib/updater/updater.hpp"

#include <array>
#include <system_error>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/files_at.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "desktop/src/lib/updater/minisign.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::updater {

namespace {

// The one message shared by download_update and download_locked whenever there is nothing newer to
// install.
std::unexpected<std::string> no_update() {
    return fail("There is no newer version to install");
}

}  // namespace

// Without a data home it falls back to the system temp folder; if that lookup fails too, ec is
// set, the base is an empty path and the result is the relative path "zarvel-updates".
fs::path UpdaterEnvironment::default_download_dir() {
    if (auto data = platform::data_home()) return *data / "Zarvel" / "updates";
    std::error_code ec;
    return fs::temp_directory_path(ec) / "zarvel-updates";
}

// Both members must exist with the right types, and a single non-string endpoint rejects the whole
// settings instead of being skipped. An empty endpoints array passes here; check_for_update
// refuses it later.
Result<UpdaterSettings> read_updater_settings(const json::Json& settings) {
    UpdaterSettings s;
    const auto* endpoints = json::member(settings, "endpoints");
    const auto* pubkey = json::member(settings, "pubkey");
    if (!endpoints || !endpoints->is_array() || !pubkey || !pubkey->is_string())
        return fail("The updater settings are incomplete");
    for (const auto& e : *endpoints) {
        if (!e.is_string()) return fail("The updater settings are incomplete");
        s.endpoints.push_back(e.get<std::string>());
    }
    s.pubkey = pubkey->get<std::string>();
    return s;
}

// A fetch or parse failure on one endpoint moves on to the next, and only the last error is
// reported once all have failed. The first record that parses decides the outcome: an equal or
// older version ends the search with an empty optional, even if a later endpoint might offer
// something newer.
Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings,
                                                const UpdaterEnvironment& env) {
    const auto current = parse_version(env.current_version);
    if (!current) return fail("This program's version is not valid");
    if (settings.endpoints.empty()) return fail("Couldn't check for updates: no update server is set");
    std::string last_error;
    for (const auto& endpoint : settings.endpoints) {
        auto body = https_get(endpoint, kMaxReleaseRecordBytes, env.fetch);
        if (!body) {
            last_error = body.error();
            diag("updater", "endpoint " + endpoint + ": " + last_error);
            continue;
        }
        auto release = parse_release(*body, env.platform);
        if (!release) {
            last_error = release.error();
            diag("updater", "endpoint " + endpoint + ": " + last_error);
            continue;
        }
        // Equal versions count as no update, just like older ones.
        if (compare_versions(*parse_version(release->version), *current) <= 0)
            return std::optional<Release>();
        return std::optional<Release>(std::move(*release));
    }
    return fail("Couldn't check for updates: " + last_error);
}

Result<VerifiedPackage> download_update(const UpdaterSettings& settings, const UpdaterEnvironment& env,
                                        const Release& release) {
    const auto current = parse_version(env.current_version);
    const auto offered = parse_version(release.version);
    // The version order is checked again here, so a Release from any source cannot install an
    // equal or older version; a version that does not parse also counts as no update.
    if (!current || !offered || compare_versions(*offered, *current) <= 0) return no_update();
    // The key and the signature are parsed before anything touches the disk, so a malformed one
    // leaves no file behind.
    auto key = parse_public_key_setting(settings.pubkey);
    if (!key) return fail(key.error());
    auto sig = parse_signature(release.signature);
    if (!sig) return fail(sig.error());

    if (auto d = files::ensure_private_dir(env.download_dir); !d)
        return fail("Couldn't save the update: " + d.error());
    // Eight random bytes give a 16-character lowercase hex suffix. create_exclusive below fails on
    // an existing name rather than reusing that file.
    std::array<std::uint8_t, 8> r{};
    random_bytes(r);
    const fs::path path = env.download_dir / ("zarvel-update-" + hex_lower(r));
    // Removal errors are ignored; every failure path after the file is created calls this before
    // returning.
    auto remove = [&] {
        std::error_code ec;
        fs::remove(path, ec);
    };
    {
        // The write descriptor lives only inside this block, so the writer is closed before the
        // file is reopened for verification.
        auto out = files::create_exclusive(path, 0600);
        if (!out) return fail("Couldn't save the update: " + out.error());
        if (auto s = https_download(release.url, out->get(), kMaxPackageBytes, env.fetch); !s) {
            remove();
            return fail(s.error());
        }
    }
    // Verified through a read-only descriptor that no one else can write to, then started from it.
    auto in = files::open_regular(path);
    if (!in) {
        remove();
        return fail("Couldn't read the downloaded update: " + in.error().message);
    }
    // Verification reads through the read-only descriptor with the same byte limit as the
    // download.
    if (auto v = verify_signature_fd(*key, *sig, in->get(), kMaxPackageBytes); !v) {
        remove();
        diag("updater", "refused the package of " + release.version + ": " + v.error());
        return fail(v.error());
    }
    // The mode is changed through the verified descriptor, and only after the signature check has
    // passed.
    if (auto m = files::set_mode(in->get(), 0700); !m) {
        remove();
        return fail("Couldn't prepare the update: " + m.error());
    }
    // The descriptor moves into the package, so start_installer runs the very file that was
    // verified.
    return VerifiedPackage{std::move(*in), path, release.version};
}

// end_with_parent is false so the installer keeps running after this program exits; arg0 is only
// the file name.
Result<platform::Child> start_installer(const VerifiedPackage& package, const UpdaterEnvironment& env) {
    platform::SpawnOptions o;
    o.program_fd = package.fd.get();
    o.arg0 = package.path.filename().string();
    o.args = env.installer_args;
    o.end_with_parent = false;
    auto child = platform::spawn(o);
    if (!child) return fail("Couldn't start the update: " + child.error());
    return child;
}

Updater::Updater(UpdaterSettings settings, UpdaterEnvironment env)
    : settings_(std::move(settings)), env_(std::move(env)) {}

Result<json::Json> Updater::check() {
    std::lock_guard lock(mutex_);
    auto found = check_for_update(settings_, env_);
    if (!found) return fail(found.error());
    // found_ is replaced even when nothing newer was found, so a download after such a check fails
    // with no_update. verified_ is left as it is.
    found_ = *found;
    if (!found_) return json::Json(nullptr);
    return json::Json{{"version", found_->version},
                          {"currentVersion", env_.current_version},
                          {"notes", found_->notes},
                          {"pubDate", found_->pub_date}};
}

Result<json::Json> Updater::download_locked() {
    if (!found_) return no_update();
    // A package already verified for the found version is reused instead of being downloaded
    // again. A failed download leaves any earlier verified_ in place.
    if (verified_ && verified_->version == found_->version) return json::Json(nullptr);
    auto package = download_update(settings_, env_, *found_);
    if (!package) return fail(package.error());
    verified_ = std::move(*package);
    return json::Json(nullptr);
}

Result<json::Json> Updater::install_locked() {
    // Install uses whatever package is verified, without looking at found_. The package is kept
    // afterwards, so install can be called again.
    if (!verified_) return fail("Download the update first");
    auto child = start_installer(*verified_, env_);
    if (!child) return fail(child.error());
    return json::Json(nullptr);
}

Result<json::Json> Updater::download() {
    std::lock_guard lock(mutex_);
    return download_locked();
}

Result<json::Json> Updater::install() {
    std::lock_guard lock(mutex_);
    return install_locked();
}

// The lock is held across both steps, so no check can replace found_ between the download and the
// install.
Result<json::Json> Updater::download_and_install() {
    std::lock_guard lock(mutex_);
    if (auto d = download_locked(); !d) return d;
    return install_locked();
}

Result<json::Json> Updater::call(std::string_view operation) {
    if (operation == "check") return check();
    if (operation == "download") return download();
    if (operation == "install") return install();
    if (operation == "download_and_install") return download_and_install();
    // Any other name fails with a message; the mutex is not taken in that case.
    return fail("The updater has no operation \"" + std::string(operation) + "\"");
}

}  // namespace zarvel::updater
