#include "platform/protect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::platform::protect {

namespace fs = std::filesystem;

ClearBytes::ClearBytes(ClearBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {
    o.bytes_.clear();
}

ClearBytes& ClearBytes::operator=(ClearBytes&& o) noexcept {
    if (this != &o) {
        wipe();
        bytes_ = std::move(o.bytes_);
        o.bytes_.clear();
    }
    return *this;
}

void ClearBytes::wipe() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeader = 2;  // version byte, key source byte
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// After a failed Secret Service attempt the next one waits this long, doubling up to the cap; a
// success forgets the failures. Nothing is remembered as failed for longer.
constexpr auto kFirstBackOff = std::chrono::milliseconds(500);
constexpr auto kMaxBackOff = std::chrono::seconds(8);

using Key = std::array<std::uint8_t, kKeyBytes>;
using Clock = std::chrono::steady_clock;

enum class Fetch { ok, missing, unavailable, damaged };

// How long one Secret Service call may take before it counts as not answering.
std::atomic<long> g_call_limit_ms{10'000};

// The Secret Service side. One worker thread makes every call (so no caller's thread, the UI thread
// least of all, ever talks to the keyring); callers hand it an attempt and wait for its outcome up to
// the call limit. Concurrent callers share one attempt.
struct Keyring {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Key> key;  // found or made; kept until the process ends
    bool busy = false;       // an attempt runs on the worker
    bool create = false;     // the running (or next) attempt stores a new key when none is stored
    bool requested = false;
    std::uint64_t finished = 0;  // attempts finished so far
    Fetch last = Fetch::unavailable;
    std::string last_why;
    Clock::time_point retry_after{};
    std::chrono::milliseconds back_off{0};
    bool worker_started = false;
};

Keyring& keyring() {
    static Keyring* k = new Keyring();  // lives until the process ends, like its worker
    return *k;
}

struct FileKeyCache {
    std::mutex mutex;
    std::optional<Key> key;
    fs::path path;  // the file the cached key came from
    bool fallback_logged = false;
};

FileKeyCache& file_cache() {
    static FileKeyCache* c = new FileKeyCache();
    return *c;
}

const SecretSchema* schema() {
    static const SecretSchema* s = [] {
        auto* out = new SecretSchema{};
        out->name = "local.user-protect.MasterKey";
        out->flags = SECRET_SCHEMA_NONE;
        out->attributes[0].name = "kind";
        out->attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return out;
    }();
    return s;
}

// A session bus that can be reached without starting one (GLib would otherwise try to launch a bus
// through X11 when none is configured). The runtime folder's bus counts only when the folder is this
// user's alone: a socket others could have put there is not trusted with the master key.
bool session_bus_configured(std::string& why) {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    if (auto run = runtime_dir()) {
        struct stat st {};
        if (::stat((*run / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            if (auto own = files::ensure_not_shared_writable(*run); !own) {
                why = "the runtime folder's bus is not trusted: " + own.error();
                return false;
            }
            return true;
        }
    }
    why = "no session bus";
    return false;
}

// Cancels a Secret Service call that has not answered in time.
class Watchdog {
public:
    Watchdog() : cancellable_(g_cancellable_new()) {
        const auto limit = std::chrono::milliseconds(g_call_limit_ms.load());
        thread_ = std::jthread([this, limit](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, stop, limit, [] { return false; });
            if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
        });
    }
    ~Watchdog() {
        thread_.request_stop();
        thread_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::jthread thread_;
};

std::string take_error(GError*& error) {
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

Fetch lookup_key(Key& out, std::string& why) {
    Watchdog dog;
    GError* error = nullptr;
    gchar* stored = secret_password_lookup_sync(schema(), dog.get(), &error, "kind", "master-key", nullptr);
    if (error) {
        why = take_error(error);
        if (stored) secret_password_free(stored);
        return Fetch::unavailable;
    }
    if (!stored) return Fetch::missing;
    auto bytes = base64_decode(stored, Base64::standard);
    secret_password_free(stored);
    if (!bytes || bytes->size() != kKeyBytes) {
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
        why = "the stored key is damaged";
        return Fetch::unavailable;
    }
    std::copy(bytes->begin(), bytes->end(), out.begin());
    sodium_memzero(bytes->data(), bytes->size());
    return Fetch::ok;
}

// One attempt, on the worker: look the key up; with create, store a new one when there is none.
Fetch keyring_attempt(bool create, Key& key, std::string& why) {
    Fetch found = lookup_key(key, why);
    if (found != Fetch::missing || !create) return found;
    Key fresh{};
    random_bytes(fresh);
    std::string text = base64_encode(std::span<const std::uint8_t>(fresh), Base64::standard);
    sodium_memzero(fresh.data(), fresh.size());
    GError* error = nullptr;
    gboolean stored = FALSE;
    {
        Watchdog dog;
        stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "User data protection key",
                                            text.c_str(), dog.get(), &error, "kind", "master-key", nullptr);
    }
    sodium_memzero(text.data(), text.size());
    if (!stored) {
        why = take_error(error);
        return Fetch::unavailable;
    }
    // Read back what is stored, so that a key stored at the same time by another process wins for both.
    found = lookup_key(key, why);
    if (found == Fetch::missing) {
        why = "the new key was not kept";
        found = Fetch::unavailable;
    }
    return found;
}

void keyring_worker() {
    Keyring& k = keyring();
    std::unique_lock lock(k.mutex);
    for (;;) {
        k.cv.wait(lock, [&] { return k.requested; });
        k.requested = false;
        const bool create = k.create;
        lock.unlock();
        Key key{};
        std::string why;
        const Fetch f = keyring_attempt(create, key, why);
        // A failed attempt may have left libsecret's connection to a keyring that went away; the next
        // attempt connects afresh.
        if (f == Fetch::unavailable) secret_service_disconnect();
        lock.lock();
        if (f == Fetch::ok) {
            k.key = key;
            k.back_off = std::chrono::milliseconds(0);
        } else if (f == Fetch::unavailable) {
            k.back_off = k.back_off.count() ? std::min<std::chrono::milliseconds>(k.back_off * 2, kMaxBackOff)
                                            : std::chrono::milliseconds(kFirstBackOff);
            k.retry_after = Clock::now() + k.back_off;
        }
        sodium_memzero(key.data(), key.size());
        k.last = f;
        k.last_why = std::move(why);
        k.create = false;
        k.busy = false;
        ++k.finished;
        k.cv.notify_all();
    }
}

// The Secret Service's master key (copied into out), asking the worker when it is not at hand yet.
Fetch secret_service_key(bool create, Key& out, std::string& why) {
    Keyring& k = keyring();
    std::string no_bus;
    std::unique_lock lock(k.mutex);
    if (k.key) {
        out = *k.key;
        return Fetch::ok;
    }
    if (!session_bus_configured(no_bus)) {
        why = no_bus;
        return Fetch::unavailable;
    }
    // The worker's call gives up after the limit; a caller waits a little longer for its answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_call_limit_ms.load()) + std::chrono::seconds(2);
    for (;;) {
        if (!k.busy) {
            if (Clock::now() < k.retry_after) {
                why = "the Secret Service did not answer moments ago (" + k.last_why + "); it is asked again shortly";
                return Fetch::unavailable;
            }
            if (!k.worker_started) {
                k.worker_started = true;
                std::thread(keyring_worker).detach();
            }
            k.busy = true;
            k.requested = true;
            k.create = create;
            k.cv.notify_all();
        }
        // When the running attempt only looks and finds nothing, a caller that creates starts its own.
        const std::uint64_t seen = k.finished;
        const bool attempt_creates = k.create;
        if (!k.cv.wait_until(lock, deadline, [&] { return k.finished != seen; })) {
            why = "the Secret Service did not answer in time";
            return Fetch::unavailable;
        }
        if (k.key) {
            out = *k.key;
            return Fetch::ok;
        }
        if (k.last == Fetch::missing && create && !attempt_creates) continue;  // now with create
        why = k.last_why;
        return k.last;
    }
}

std::optional<fs::path> key_file_path() {
    auto cfg = config_home();
    if (!cfg) return std::nullopt;
    return *cfg / "user-protect" / "master-key";
}

// Reads the key file. A key file that is a link, another user's or not 32 bytes long is damaged (why
// says how); one that others may read is made private (0600) before use; something else than a
// regular file in its place cannot be read just now.
Fetch read_key_file(const fs::path& path, Key& out, std::string& why) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        const int e = errno;
        if (e == ENOENT) return Fetch::missing;
        if (e == ELOOP) {
            why = "it is a symbolic link";
            return Fetch::damaged;
        }
        why = std::strerror(e);
        return Fetch::unavailable;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        why = std::strerror(errno);
        return Fetch::unavailable;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return Fetch::unavailable;
    }
    if (st.st_uid != ::geteuid()) {
        why = "it belongs to another user";
        return Fetch::damaged;
    }
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd.get(), 0600) != 0) {
            why = std::string("others can read it and it cannot be made private: ") + std::strerror(errno);
            return Fetch::unavailable;
        }
        diag("protect", "the master key file " + path.string() + " could be read by others; it is private (0600) now");
    }
    auto text = files::read_fd(fd.get(), 64);
    if (!text) {
        if (text.error().kind == files::ReadError::too_large) {
            why = "it holds more than 32 bytes";
            return Fetch::damaged;
        }
        why = text.error().message;
        return Fetch::unavailable;
    }
    if (text->size() != kKeyBytes) {
        why = "it holds " + std::to_string(text->size()) + " bytes, 32 expected";
        sodium_memzero(text->data(), text->size());
        return Fetch::damaged;
    }
    std::copy(text->begin(), text->end(), out.begin());
    sodium_memzero(text->data(), text->size());
    return Fetch::ok;
}

// Creates the key file without ever replacing one that another process made meanwhile.
Fetch create_key_file(const fs::path& path, Key& out, std::string& why) {
    Key fresh{};
    random_bytes(fresh);
    std::array<std::uint8_t, 6> r{};
    random_bytes(r);
    const fs::path tmp = path.parent_path() / (".master-key." + hex_lower(r) + ".tmp");
    files::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = static_cast<bool>(fd);
    if (ok) {
        ok = ::fchmod(fd.get(), 0600) == 0 &&
             files::write_all(fd.get(),
                              std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()))
                 .has_value() &&
             ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
    }
    sodium_memzero(fresh.data(), fresh.size());
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(tmp.c_str());
    if (!ok) {
        why = "could not write the key file";
        return Fetch::unavailable;
    }
    Fetch f = read_key_file(path, out, why);
    return f == Fetch::missing ? Fetch::unavailable : f;
}

// Moves a damaged key file aside (never deleting it) so that a new key can take its place.
Status move_aside(const fs::path& path) {
    std::array<std::uint8_t, 4> r{};
    random_bytes(r);
    const fs::path aside = path.parent_path() / ("master-key.damaged-" + hex_lower(r));
    if (::rename(path.c_str(), aside.c_str()) != 0) return fail(std::strerror(errno));
    return {};
}

// The key file's key (copied into out). With create, a missing key file is made, and a damaged one is
// moved aside and replaced, with a line that says what was wrong and what follows from it.
Fetch file_key(bool create, Key& out, std::string& why) {
    auto path = key_file_path();
    if (!path) {
        why = "no configuration folder";
        return Fetch::unavailable;
    }
    FileKeyCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    if (c.key && c.path == *path) {
        out = *c.key;
        return Fetch::ok;
    }
    c.key.reset();
    // The folder must be this user's alone, whoever made it and with whatever umask.
    if (create) {
        if (auto dir = files::ensure_private_dir(path->parent_path()); !dir) {
            why = dir.error();
            return Fetch::unavailable;
        }
    } else if (std::error_code ec; fs::exists(path->parent_path(), ec)) {
        if (auto dir = files::ensure_private_dir(path->parent_path()); !dir) {
            why = dir.error();
            return Fetch::unavailable;
        }
    }
    Key key{};
    Fetch f = read_key_file(*path, key, why);
    if (f == Fetch::damaged && create) {
        if (auto moved = move_aside(*path); !moved) {
            why = "the key file " + path->string() + " is damaged (" + why + ") and cannot be moved aside: " +
                  moved.error();
            return Fetch::unavailable;
        }
        diag("protect", "the master key file " + path->string() + " is damaged (" + why +
                            "); it was moved aside and a new key is made. What the old key sealed cannot be "
                            "opened any more: sign in again.");
        f = Fetch::missing;
    }
    if (f == Fetch::missing && create) f = create_key_file(*path, key, why);
    if (f == Fetch::ok) {
        c.key = key;
        c.path = *path;
        out = key;
    }
    sodium_memzero(key.data(), key.size());
    return f;
}

}  // namespace

void set_secret_service_call_limit(std::chrono::milliseconds limit) {
    g_call_limit_ms.store(static_cast<long>(limit.count()));
}

void forget_keys_for_tests() {
    {
        Keyring& k = keyring();
        std::lock_guard lock(k.mutex);
        if (k.key) sodium_memzero(k.key->data(), k.key->size());
        k.key.reset();
        k.retry_after = {};
        k.back_off = std::chrono::milliseconds(0);
    }
    FileKeyCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    if (c.key) sodium_memzero(c.key->data(), c.key->size());
    c.key.reset();
}

std::vector<std::uint8_t> seal_with_key(std::span<const std::uint8_t, kKeyBytes> key, KeySource source,
                                        std::span<const std::uint8_t> clear) {
    crypto_init();
    std::vector<std::uint8_t> out(kHeader + kNonce + clear.size() + kTag);
    out[0] = kVersion;
    out[1] = static_cast<std::uint8_t>(source);
    random_bytes(std::span(out.data() + kHeader, kNonce));
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kHeader + kNonce, &written, clear.data(),
                                               clear.size(), out.data(), kHeader, nullptr,
                                               out.data() + kHeader, key.data());
    out.resize(kHeader + kNonce + written);
    return out;
}

std::optional<KeySource> blob_source(std::span<const std::uint8_t> blob) {
    if (blob.size() < kHeader + kNonce + kTag || blob[0] != kVersion) return std::nullopt;
    if (blob[1] == static_cast<std::uint8_t>(KeySource::secret_service)) return KeySource::secret_service;
    if (blob[1] == static_cast<std::uint8_t>(KeySource::key_file)) return KeySource::key_file;
    return std::nullopt;
}

std::optional<ClearBytes> open_with_key(std::span<const std::uint8_t, kKeyBytes> key,
                                        std::span<const std::uint8_t> blob) {
    crypto_init();
    if (!blob_source(blob)) return std::nullopt;
    const std::size_t body = blob.size() - kHeader - kNonce;
    std::vector<std::uint8_t> clear(body - kTag);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(clear.data(), &written, nullptr,
                                                   blob.data() + kHeader + kNonce, body, blob.data(), kHeader,
                                                   blob.data() + kHeader, key.data()) != 0) {
        sodium_memzero(clear.data(), clear.size());
        return std::nullopt;
    }
    clear.resize(written);
    return ClearBytes(std::move(clear));
}

std::optional<std::vector<std::uint8_t>> protect_bytes(std::span<const std::uint8_t> clear) {
    Key key{};
    std::string why;
    if (secret_service_key(true, key, why) == Fetch::ok) {
        auto sealed = seal_with_key(key, KeySource::secret_service, clear);
        sodium_memzero(key.data(), key.size());
        return sealed;
    }
    std::string file_why;
    if (file_key(true, key, file_why) != Fetch::ok) {
        diag("protect", "no master key can be had: " + why + "; " + file_why);
        return std::nullopt;
    }
    {
        FileKeyCache& c = file_cache();
        std::lock_guard lock(c.mutex);
        if (!c.fallback_logged) {
            c.fallback_logged = true;
            diag("protect", "no Secret Service answered (" + why + "); keeping the master key in " + c.path.string());
        }
    }
    auto sealed = seal_with_key(key, KeySource::key_file, clear);
    sodium_memzero(key.data(), key.size());
    return sealed;
}

std::expected<ClearBytes, OpenError> unprotect_bytes(std::span<const std::uint8_t> blob) {
    auto source = blob_source(blob);
    if (!source) return std::unexpected(OpenError::foreign);
    Key key{};
    std::string why;
    const Fetch f =
        *source == KeySource::secret_service ? secret_service_key(false, key, why) : file_key(false, key, why);
    // A key that is gone or damaged can never open the blob: the blob counts as another user's.
    if (f == Fetch::missing || f == Fetch::damaged) return std::unexpected(OpenError::foreign);
    if (f == Fetch::unavailable) return std::unexpected(OpenError::unavailable);
    auto opened = open_with_key(key, blob);
    sodium_memzero(key.data(), key.size());
    if (!opened) return std::unexpected(OpenError::foreign);
    return std::move(*opened);
}

}  // namespace zarvel::platform::protect
