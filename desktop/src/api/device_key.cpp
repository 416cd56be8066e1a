/*
 * Keeps one libsodium signing key per device. The key is derived from a 32-byte seed, which is
 * stored sealed by the platform protect layer in the data folder's device-key file. device_key
 * loads or creates the key once under a mutex and retries later only when the keyring could not be
 * reached. The signing functions sign "label|method|path|timestamp" messages, with the timestamp
 * being local time plus a clock offset that parse_http_date_offset learns from a reply's Date
 * header. The results are shaped into HTTP or WebSocket proof tokens.
 */
#include "desktop/src/api/device_key.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "desktop/src/api/core_services.hpp"
#include "platform/protect.hpp"

namespace zarvel::api {

namespace {

constexpr std::size_t kSeedBytes = crypto_sign_SEEDBYTES;  // 32
static_assert(kSeedBytes == 32);

struct DeviceKey {
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
};

// The device key once decided. A failure that the keyring caused (its master key could not be reached
// just now) leaves it undecided, so the next use tries again; every other outcome is kept until exit.
std::mutex g_key_mutex;
// Flips to true once and never back. g_key is then allocated and never freed, so references handed
// out stay valid.
bool g_key_decided = false;
// Keeps the keyring-unavailable notice to one line per process.
bool g_key_retry_logged = false;
std::optional<DeviceKey>* g_key = nullptr;
// Seconds added to the local clock when signing. It is a single independent value, so relaxed
// ordering is enough.
std::atomic<std::int64_t> g_clock_offset{0};

// final false means the keyring could not be reached, so the next use retries. A default-built
// Loaded is a final decision of "no key".
struct Loaded {
    std::optional<DeviceKey> key;
    bool final = true;
};

std::int64_t local_unix_seconds() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Clock readings before 1970 are clamped to 0.
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Derivation is deterministic, so the same seed always yields the same key pair. That is why only
// the seed is stored.
DeviceKey from_seed(std::span<const std::uint8_t> seed) {
    DeviceKey k;
    crypto_sign_seed_keypair(k.public_key.data(), k.secret.data(), seed.data());
    return k;
}

// A folder or write failure is final with no key. A sealing failure is not final, so a later use
// tries again.
Loaded make_new_key(const std::filesystem::path& dir, const std::filesystem::path& file) {
    // The key goes only into a data folder the session store would write to as well: this user's own
    // folder, not a link, 0700.
    if (auto folder = files::ensure_private_dir(dir); !folder) {
        diag("api", "the device key is not kept in the data folder: " + folder.error());
        return {};
    }
    std::array<std::uint8_t, kSeedBytes> seed{};
    random_bytes(seed);
    DeviceKey key = from_seed(seed);
    auto sealed = platform::protect::protect_bytes(seed);
    // The seed copy is wiped whatever the outcome; the derived pair in key remains.
    sodium_memzero(seed.data(), seed.size());
    if (!sealed) {
        // No master key just now (the keyring did not answer): the next use tries again.
        return {std::nullopt, false};
    }
    auto written = files::write_file_atomic(
        file, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), 0600);
    if (!written) {
        diag("api", "the device key cannot be saved: " + written.error());
        return {};
    }
    return {key, true};
}

// An unsealable 32-byte seed gives that key. An unavailable unseal key means retry later. Any
// other unseal result, or a missing or over-4096-byte file, gets a fresh key. Any other read error
// is final with no key.
Loaded load_device_key() {
    crypto_init();
    auto dir = data_folder();
    if (!dir) return {};
    const auto file = *dir / "device-key";
    auto bytes = files::read_regular_file(file, 4096);
    if (bytes) {
        auto clear = platform::protect::unprotect_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        if (clear && clear->size() == kSeedBytes) return {from_seed(clear->bytes()), true};
        if (!clear && clear.error() == platform::protect::OpenError::unavailable) {
            // Its key cannot be reached just now; the file opens once it can, so keep it.
            return {std::nullopt, false};
        }
        // Sealed for someone else, damaged, or the wrong length: a new device key replaces it.
    } else if (bytes.error().kind != files::ReadError::missing &&
               bytes.error().kind != files::ReadError::too_large) {
        diag("api", "the device key cannot be read: " + bytes.error().message);
        return {};
    }
    return make_new_key(*dir, file);
}

// A caller that received the empty none must call again to see a decision made later.
const std::optional<DeviceKey>& device_key() {
    std::lock_guard lock(g_key_mutex);
    if (!g_key_decided) {
        Loaded loaded = load_device_key();
        if (loaded.final) {
            g_key = new std::optional<DeviceKey>(std::move(loaded.key));  // kept until the process ends
            g_key_decided = true;
        } else if (!g_key_retry_logged) {
            g_key_retry_logged = true;
            diag("api", "the device key cannot be had just now (the keyring did not answer); requests go "
                        "without a device proof until it can");
        }
    }
    static const std::optional<DeviceKey> none;
    return g_key_decided ? *g_key : none;
}

// Rejects signs and spaces before from_chars runs, since from_chars would accept a leading '-'.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Succeeds only if the whole text is consumed; an overflow gives result_out_of_range and so
// nullopt.
template <class T>
std::optional<T> parse_int(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// For example, "07" within 1 to 31 gives 7, while "32" or "-1" gives nullopt.
std::optional<std::int64_t> bounded_digits(std::string_view s, std::int64_t lo, std::int64_t hi) {
    if (!all_digits(s)) return std::nullopt;
    auto v = parse_int<std::int64_t>(s);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> device_key_id() {
    const auto& k = device_key();
    if (!k) return std::nullopt;
    // The 32-byte public key becomes 43 unpadded base64url characters.
    return base64_encode(std::span<const std::uint8_t>(k->public_key), Base64::url_unpadded);
}

std::string proof_message(std::string_view method, std::string_view path, std::int64_t timestamp) {
    std::string m;
    // The extra 24 bytes cover the four separators and up to 20 characters of any int64 timestamp.
    m.reserve(kProofLabel.size() + method.size() + path.size() + 24);
    m.append(kProofLabel).append("|").append(method).append("|").append(path).append("|");
    m.append(std::to_string(timestamp));
    return m;
}

std::optional<RequestProof> sign_request_proof(std::string_view method, std::string_view path) {
    const auto& k = device_key();
    if (!k) return std::nullopt;
    // The sum is done in unsigned arithmetic, so wraparound replaces signed overflow. A local time
    // of 1000 with an offset of -5 signs 995.
    const auto ts =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(local_unix_seconds()) +
                                  static_cast<std::uint64_t>(g_clock_offset.load(std::memory_order_relaxed)));
    const std::string message = proof_message(method, path, ts);
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), k->secret.data());
    return RequestProof{ts, base64_encode(std::span<const std::uint8_t>(sig), Base64::url_unpadded)};
}

std::optional<std::string> http_proof_token(std::string_view method, std::string_view path) {
    auto p = sign_request_proof(method, path);
    if (!p) return std::nullopt;
    // For example, a timestamp of 995 gives "v1.995." followed by the 86-character signature.
    return "v1." + std::to_string(p->timestamp) + "." + p->signature;
}

std::optional<std::string> websocket_proof_token() {
    // Every WebSocket proof signs the fixed pair GET and /ws.
    auto p = sign_request_proof("GET", "/ws");
    if (!p) return std::nullopt;
    return std::string(kWebsocketProofPrefix) + std::to_string(p->timestamp) + "." + p->signature;
}

std::int64_t clock_offset() {
    return g_clock_offset.load(std::memory_order_relaxed);
}
void set_clock_offset(std::int64_t seconds) {
    g_clock_offset.store(seconds, std::memory_order_relaxed);
}

// Text with characters outside printable ASCII or tab is rejected outright.
std::optional<std::int64_t> parse_http_date(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    // Splits on runs of spaces and tabs, so repeated whitespace yields no empty fields.
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        if (i == value.size()) break;
        std::size_t j = i;
        while (j < value.size() && value[j] != ' ' && value[j] != '\t') ++j;
        fields.push_back(value.substr(i, j - i));
        i = j;
    }
    // The first field (weekday) is never checked; only the count of six and a final "GMT" are
    // required.
    if (fields.size() != 6 || fields[5] != "GMT") return std::nullopt;
    auto day = bounded_digits(fields[1], 1, 31);
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (fields[2] == months[static_cast<std::size_t>(m)]) month = m + 1;
    // The year may be any int64, negatives included, since it skips all_digits.
    auto year = parse_int<std::int64_t>(fields[3]);
    if (!day || !month || !year) return std::nullopt;
    const std::string_view t = fields[4];
    const auto c1 = t.find(':');
    // The time field must hold exactly two colons; a third makes the find succeed and the date
    // fails.
    const auto c2 = c1 == std::string_view::npos ? c1 : t.find(':', c1 + 1);
    if (c2 == std::string_view::npos || t.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
    auto hour = bounded_digits(t.substr(0, c1), 0, 23);
    auto minute = bounded_digits(t.substr(c1 + 1, c2 - c1 - 1), 0, 59);
    auto second = bounded_digits(t.substr(c2 + 1), 0, 60);
    if (!hour || !minute || !second) return std::nullopt;

    // Days since 1970-01-01 in the proleptic Gregorian calendar, computed wide enough for any year.
    __int128 y = static_cast<__int128>(*year) - (month <= 2 ? 1 : 0);
    // 400-year eras of 146097 days each; floored for negative years so that yoe stays between 0
    // and 399.
    const __int128 era = (y >= 0 ? y : y - 399) / 400;
    const __int128 yoe = y - era * 400;
    const __int128 mp = month > 2 ? month - 3 : month + 9;
    const __int128 doy = (153 * mp + 2) / 5 + *day - 1;
    const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const __int128 days = era * 146097 + doe - 719468;
    const __int128 secs = days * 86400 + *hour * 3600 + *minute * 60 + *second;
    // Very large years can overflow int64 seconds even though __int128 holds them; such dates give
    // nullopt.
    if (secs > INT64_MAX || secs < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(secs);
}

// Only the first Date header is used. An unparseable one leaves the offset as it was.
void parse_http_date_offset(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (ascii_lower(name) != "date") continue;
        auto when = parse_http_date(value);
        if (!when) return;
        const __int128 diff = static_cast<__int128>(*when) - local_unix_seconds();
        if (diff > INT64_MAX || diff < INT64_MIN) return;
        std::int64_t offset = static_cast<std::int64_t>(diff);
        // Differences under 3 seconds count as none. A server at 1010 against a local 1000 gives
        // 10, while a difference of 2 stores 0.
        if (diff > -3 && diff < 3) offset = 0;
        g_clock_offset.store(offset, std::memory_order_relaxed);
        return;
    }
}

}  // namespace zarvel::api
