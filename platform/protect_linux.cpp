#include "platform/protect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <sodium.h>

#include <array>
#include <chrono>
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
// How long a Secret Service call may take before it counts as not answering.
constexpr auto kSecretServiceWait = std::chrono::seconds(10);

using Key = std::array<std::uint8_t, kKeyBytes>;

enum class Fetch { ok, missing, unavailable };

struct KeyCache {
    std::mutex mutex;
    std::optional<Key> secret_service_key;
    bool secret_service_failed = false;
    std::optional<Key> file_key;
    std::filesystem::path file_key_path;  // the file the cached key came from
    bool fallback_logged = false;
};

KeyCache& cache() {
    static KeyCache* c = new KeyCache();  // lives until the process ends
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
// through X11 when none is configured).
bool session_bus_configured() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    if (auto run = runtime_dir()) {
        struct stat st {};
        if (::stat((*run / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    }
    return false;
}

// Cancels a Secret Service call that has not answered in time.
class Watchdog {
public:
    Watchdog() : cancellable_(g_cancellable_new()) {
        thread_ = std::jthread([this](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, stop, kSecretServiceWait, [] { return false; });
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

// Looks the master key up in the Secret Service; with create, stores a new one when there is none.
// Caller holds the cache lock.
Fetch secret_service_key(KeyCache& c, bool create, std::string& why) {
    if (c.secret_service_key) return Fetch::ok;
    if (c.secret_service_failed) {
        why = "the Secret Service did not answer earlier";
        return Fetch::unavailable;
    }
    if (!session_bus_configured()) {
        c.secret_service_failed = true;
        why = "no session bus";
        return Fetch::unavailable;
    }
    auto lookup = [&](Key& out) -> Fetch {
        Watchdog dog;
        GError* error = nullptr;
        gchar* stored =
            secret_password_lookup_sync(schema(), dog.get(), &error, "kind", "master-key", nullptr);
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
    };
    Key key{};
    Fetch found = lookup(key);
    if (found == Fetch::missing && create) {
        Key fresh{};
        random_bytes(fresh);
        std::string text = base64_encode(std::span<const std::uint8_t>(fresh), Base64::standard);
        sodium_memzero(fresh.data(), fresh.size());
        GError* error = nullptr;
        gboolean stored = FALSE;
        {
            Watchdog dog;
            stored =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "User data protection key",
                                           text.c_str(), dog.get(), &error, "kind", "master-key", nullptr);
        }
        sodium_memzero(text.data(), text.size());
        if (!stored) {
            why = take_error(error);
            found = Fetch::unavailable;
        } else {
            // Read back what is stored, so that a key stored at the same time by another process wins
            // for both.
            found = lookup(key);
            if (found == Fetch::missing) {
                why = "the new key was not kept";
                found = Fetch::unavailable;
            }
        }
    }
    if (found == Fetch::ok) c.secret_service_key = key;
    if (found == Fetch::unavailable) c.secret_service_failed = true;
    sodium_memzero(key.data(), key.size());
    return found;
}

std::optional<fs::path> key_file_path() {
    auto cfg = config_home();
    if (!cfg) return std::nullopt;
    return *cfg / "user-protect" / "master-key";
}

Fetch read_key_file(const fs::path& path, Key& out, std::string& why) {
    auto text = files::read_regular_file(path, 64);
    if (!text) {
        if (text.error().kind == files::ReadError::missing) return Fetch::missing;
        why = text.error().message;
        return Fetch::unavailable;
    }
    if (text->size() != kKeyBytes) {
        sodium_memzero(text->data(), text->size());
        why = "the key file is damaged";
        return Fetch::unavailable;
    }
    std::copy(text->begin(), text->end(), out.begin());
    sodium_memzero(text->data(), text->size());
    return Fetch::ok;
}

// Creates the key file without ever replacing one that another process made meanwhile.
Fetch create_key_file(const fs::path& path, Key& out, std::string& why) {
    if (auto dir = files::ensure_private_dir(path.parent_path()); !dir) {
        why = dir.error();
        return Fetch::unavailable;
    }
    Key fresh{};
    random_bytes(fresh);
    std::array<std::uint8_t, 6> r{};
    random_bytes(r);
    const fs::path tmp = path.parent_path() / (".master-key." + hex_lower(r) + ".tmp");
    files::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = static_cast<bool>(fd);
    if (ok) {
        ok = files::write_all(fd.get(),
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

// Caller holds the cache lock.
Fetch file_key(KeyCache& c, bool create, std::string& why) {
    auto path = key_file_path();
    if (!path) {
        why = "no configuration folder";
        return Fetch::unavailable;
    }
    if (c.file_key && c.file_key_path == *path) return Fetch::ok;
    c.file_key.reset();
    Key key{};
    Fetch f = read_key_file(*path, key, why);
    if (f == Fetch::missing && create) f = create_key_file(*path, key, why);
    if (f == Fetch::ok) {
        c.file_key = key;
        c.file_key_path = *path;
    }
    sodium_memzero(key.data(), key.size());
    return f;
}

}  // namespace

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
    KeyCache& c = cache();
    std::lock_guard lock(c.mutex);
    std::string why;
    if (secret_service_key(c, true, why) == Fetch::ok)
        return seal_with_key(*c.secret_service_key, KeySource::secret_service, clear);
    std::string file_why;
    if (file_key(c, true, file_why) != Fetch::ok) {
        diag("protect", "no master key can be had: " + why + "; " + file_why);
        return std::nullopt;
    }
    if (!c.fallback_logged) {
        c.fallback_logged = true;
        auto path = key_file_path();
        diag("protect", "no Secret Service answered (" + why + "); keeping the master key in " +
                            (path ? path->string() : std::string("the key file")));
    }
    return seal_with_key(*c.file_key, KeySource::key_file, clear);
}

std::expected<ClearBytes, OpenError> unprotect_bytes(std::span<const std::uint8_t> blob) {
    auto source = blob_source(blob);
    if (!source) return std::unexpected(OpenError::foreign);
    KeyCache& c = cache();
    std::lock_guard lock(c.mutex);
    std::string why;
    const Fetch f =
        *source == KeySource::secret_service ? secret_service_key(c, false, why) : file_key(c, false, why);
    if (f == Fetch::missing) return std::unexpected(OpenError::foreign);
    if (f == Fetch::unavailable) return std::unexpected(OpenError::unavailable);
    const Key& key = *source == KeySource::secret_service ? *c.secret_service_key : *c.file_key;
    auto opened = open_with_key(key, blob);
    if (!opened) return std::unexpected(OpenError::foreign);
    return std::move(*opened);
}

}  // namespace zarvel::platform::protect
