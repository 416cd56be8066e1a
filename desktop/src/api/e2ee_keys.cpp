/*
 * Keeps each account's 32-byte end-to-end-encryption key sealed by the platform protection layer,
 * in one file per user under the data folder. e2ee_key_path maps every accepted form of a user id
 * to the same lower-case hex file name. The storage command checks the window and the signed-in
 * account, returns a key already on disk when it opens, and only otherwise seals the offered fresh
 * key and writes it atomically. Forgetting deletes the file and counts an absent file as done.
 */
#include "desktop/src/api/e2ee_keys.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/uuid_forms.hpp"
#include "desktop/src/api/core_services.hpp"
#include "desktop/src/api/session_store.hpp"
#include "platform/protect.hpp"

namespace zarvel::api {

namespace {

// The raw key length. Opened bytes of any other length count as no stored key, and a fresh key of
// any other length is refused.
constexpr std::size_t kKeyBytes = 32;

// Zeroes a decoded key buffer when it goes away.
struct WipedBytes {
    // Holds the decoded fresh key so that every return path below, including the "Malformed key"
    // ones, wipes it.
    std::vector<std::uint8_t> bytes;
    ~WipedBytes() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

}  // namespace

// Goes through the parsed bytes rather than the text, so upper-case, hyphenated and bare forms of
// one UUID all name one file.
Result<std::filesystem::path> e2ee_key_path(std::string_view user_id) {
    auto user = parse_uuid_any_form(user_id);
    if (!user) return fail("Invalid user");
    auto dir = data_folder();
    if (!dir) return fail("Unable to resolve the Zarvel data directory");
    return *dir / "e2ee" / (hex_lower(user->bytes) + ".key");
}

Result<std::optional<std::string>> e2ee_storage_key_command(std::string_view window, std::string_view user_id,
                                                            const std::optional<std::string>& fresh) {
    if (auto g = require_main_window(window); !g) return fail(g.error());
    auto session = load_session();
    if (!session) return fail(session.error());
    if (!*session) return fail("Sign in to Zarvel first");
    // Compares the text as given, not parsed UUIDs, so the caller must pass the same form the
    // stored session holds.
    if (user_id != (*session)->user_id) return fail("Encryption keys belong to the signed-in account");
    auto path = e2ee_key_path(user_id);
    if (!path) return fail(path.error());

    // Reads at most 64 KiB. A missing file falls through to the fresh key; any other read error
    // ends the command.
    auto stored = files::read_regular_file(*path, 64 * 1024);
    if (stored) {
        auto clear = platform::protect::unprotect_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()));
        // A key this user cannot open stays where it is, untouched; one whose master key cannot be
        // reached just now opens later.
        if (!clear && clear.error() == platform::protect::OpenError::unavailable)
            return fail(std::string("Unable to read the encryption key: ") + kKeyringNotAvailable);
        if (!clear) return fail("This PC's encryption key could not be opened");
        // 32 bytes give 44 characters of padded base64.
        if (clear->size() == kKeyBytes)
            return std::optional<std::string>(base64_encode(clear->bytes(), Base64::standard));
        // Opened but not a key: counts as no key.
    } else if (stored.error().kind != files::ReadError::missing) {
        return fail("Unable to read the encryption key: " + stored.error().message);
    }

    // Without a fresh key the answer is a successful empty result, so a caller can ask whether a
    // key exists without making one.
    if (!fresh) return std::optional<std::string>();
    auto decoded = base64_decode(*fresh, Base64::standard);
    if (!decoded) return fail("Malformed key");
    WipedBytes key{std::move(*decoded)};
    if (key.bytes.size() != kKeyBytes) return fail("Malformed key");
    auto sealed = platform::protect::protect_bytes(key.bytes);
    if (!sealed) return fail("Unable to protect the encryption key");
    // The private directory must exist before the atomic write, which leaves the file with mode
    // 0600.
    if (auto dir = files::ensure_private_dir(path->parent_path()); !dir)
        return fail("Unable to save the encryption key: " + dir.error());
    auto written = files::write_file_atomic(
        *path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), 0600);
    if (!written) return fail("Unable to save the encryption key: " + written.error());
    // Answers in the same encoding as the stored-key branch, so the first call and every later
    // call return the same text.
    return std::optional<std::string>(base64_encode(key.bytes, Base64::standard));
}

Status e2ee_forget_command(std::string_view window, std::string_view user_id) {
    if (auto g = require_main_window(window); !g) return g;
    auto path = e2ee_key_path(user_id);
    if (!path) return fail(path.error());
    // ENOENT counts as success, so forgetting twice succeeds. Unlike storing, this needs only the
    // main window and a parseable user id.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return fail(std::string("Unable to delete the encryption key: ") + std::strerror(errno));
    return {};
}

}  // namespace zarvel::api
