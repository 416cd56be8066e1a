/*
 * Reads minisign public keys and signatures from their text form and checks them with libsodium's
 * Ed25519. Parsing splits the text with lines_of, base64-decodes the fixed-size records and copies
 * their fields out by offset. Verification first compares key ids, then checks the file signature
 * over the message or its BLAKE2b-512 hash, and last the global signature over the signature and
 * trusted comment. verify_signature_fd feeds a file, read from offset 0, into the same checks.
 */
#include "desktop/src/lib/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/files_at.hpp"

namespace zarvel::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits text into lines ("\n", an optional "\r" before it is dropped); a last line without "\n" counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    // Example: "a\r\nb\n" gives "a" and "b". A final newline adds no empty line, but a blank line
    // in the middle does, and that changes the line counts the parsers require.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    return out;
}

std::unexpected<std::string> malformed_key() {
    return fail("The update-signing key is malformed");
}
std::unexpected<std::string> malformed_signature() {
    return fail("The update's signature is malformed");
}
std::unexpected<std::string> bad_signature() {
    return fail("The update's signature is not valid");
}

Status verify_global(const MinisignPublicKey& key, const MinisignSignature& sig) {
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its "trusted comment: " prefix, so any change to that comment fails here.
    std::vector<std::uint8_t> signed_part(sig.signature.begin(), sig.signature.end());
    signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), signed_part.data(), signed_part.size(),
                                    key.key.data()) != 0)
        return bad_signature();
    return {};
}

Status check_key_id(const MinisignPublicKey& key, const MinisignSignature& sig) {
    // This runs before any signature math, so a file signed with another key gets its own message
    // instead of a generic invalid-signature one.
    if (key.key_id != sig.key_id) return fail("The update was not signed with Zarvel's update key");
    return {};
}

}  // namespace

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    std::string_view key_line;
    // One line is taken as a bare key line. Two lines need the untrusted comment first, and any
    // other count is refused.
    if (lines.size() == 1) {
        key_line = lines[0];
    } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
        key_line = lines[1];
    } else {
        return malformed_key();
    }
    auto raw = base64_decode(key_line);
    // 42 bytes is 2 algorithm bytes, 8 key id bytes and 32 key bytes; keys accept only "Ed".
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return malformed_key();
    MinisignPublicKey k;
    std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, k.key.begin());
    return k;
}

Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_text) {
    auto file = base64_decode(base64_text);
    if (!file) return malformed_key();
    // The setting holds the whole key file base64-encoded once more, so the key line ends up
    // decoded twice.
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    // Exactly four lines are required: comment, signature record, trusted comment, global
    // signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return malformed_signature();
    auto raw = base64_decode(lines[1]);
    // 74 bytes is 2 algorithm bytes, 8 key id bytes and 64 signature bytes. The second byte picks
    // a plain ("Ed") or a prehashed ("ED") signature.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
        return malformed_signature();
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return malformed_signature();
    MinisignSignature s;
    s.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, s.signature.begin());
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), 64, s.global_signature.begin());
    return s;
}

Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig,
                        std::span<const std::uint8_t> message) {
    crypto_init();
    if (auto s = check_key_id(key, sig); !s) return s;
    int rc = 0;
    if (sig.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        // crypto_generichash with no key and a 64-byte output is BLAKE2b-512, the hash that a
        // prehashed signature covers.
        crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        rc =
            crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data());
    }
    if (rc != 0) return bad_signature();
    // The global signature is checked only after the file signature has passed.
    return verify_global(key, sig);
}

Status verify_signature_fd(const MinisignPublicKey& key, const MinisignSignature& sig, int fd,
                           std::uint64_t max_bytes) {
    crypto_init();
    if (auto s = check_key_id(key, sig); !s) return s;
    // Reads go by offset from 0 through read_at, so the descriptor's position does not matter.
    // They use 256 KiB chunks and stop when a read returns 0.
    std::vector<char> buf(256 * 1024);
    std::uint64_t at = 0;
    // The prehashed path hashes chunk by chunk and never applies max_bytes.
    if (sig.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        for (;;) {
            auto n = files::read_at(fd, at, buf);
            if (!n) return fail("Couldn't read the downloaded update: " + n.error());
            if (*n == 0) break;
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), *n);
            at += *n;
        }
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_final(&state, hash.data(), hash.size());
        if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
            return bad_signature();
        return verify_global(key, sig);
    }
    std::vector<std::uint8_t> all;
    for (;;) {
        auto n = files::read_at(fd, at, buf);
        if (!n) return fail("Couldn't read the downloaded update: " + n.error());
        if (*n == 0) break;
        // Example: with max_bytes 10 and 8 bytes held, a 4-byte chunk makes 12 and is refused
        // before it is copied.
        if (all.size() + *n > max_bytes) return fail("The update is too large");
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        at += *n;
    }
    // verify_signature repeats the key id check, which passed above.
    return verify_signature(key, sig, all);
}

}  // namespace zarvel::updater
