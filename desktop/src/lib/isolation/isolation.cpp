/*
 * Serves the isolation page and opens the calls it relays. new_call_key makes the AES-256-GCM key.
 * serve_isolation_page writes that key, base64-encoded, and the main page's origin into the relay
 * script of a page served under a fresh CSP nonce, and main_frame_script gives the main frame the
 * isolation origin. Returning calls go through open_sealed_call, which decodes them, decrypts with
 * aes_gcm_open and checks the inner call against the outer name. Every refusal is logged with its
 * reason but reported with one fixed sentence.
 */
#include "desktop/src/lib/isolation/isolation.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "desktop/src/lib/isolation/page_files.hpp"

namespace zarvel::isolation {

namespace {

// The nonce length aes_gcm_open accepts, and the length of the tag that ends each sealed blob.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Replaces every marker in one pass, so that text put in is never scanned again.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(text.size());
    // Only an '@' can start a marker. Values are tried in list order and the first matching marker
    // wins; an '@' that starts no marker is copied as is.
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text[i] == '@') {
            for (const auto& [marker, value] : values) {
                if (text.substr(i).starts_with(marker)) {
                    out += value;
                    i += marker.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// A JSON string body without its quotes, with '<' escaped so that it cannot end the script element.
std::string script_string(std::string_view text) {
    std::string quoted = json::dump(json::Json(std::string(text)));
    std::string out;
    for (char c : std::string_view(quoted).substr(1, quoted.size() - 2)) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

std::string path_of(std::string_view uri) {
    std::string_view rest = uri.substr(0, uri.find_first_of("?#"));
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
        rest.remove_prefix(sep + 3);
        const auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return std::string(rest.empty() ? std::string_view("/") : rest);
}

// The reason goes only to the log. The caller always receives kNotSealedSentence, so a page cannot
// tell which check failed.
std::unexpected<std::string> refuse(std::string_view why) {
    diag("isolation", "refused a call: " + std::string(why));
    return fail(std::string(kNotSealedSentence));
}

}  // namespace

// Filled with random bytes. A call sealed under any other key fails the tag check in aes_gcm_open.
CallKey new_call_key() {
    CallKey key{};
    random_bytes(key);
    return key;
}

std::string isolation_origin(std::string_view scheme) {
    return std::string(scheme) + "://localhost";
}

std::string_view filter_script() {
    return page_files::kFilterScript;
}

std::string main_frame_script(std::string_view scheme) {
    const std::string origin = script_string(isolation_origin(scheme));
    return fill(page_files::kMainFrameScript, {{"@ZARVEL_ISOLATION_ORIGIN@", origin}});
}

PageResponse serve_isolation_page(std::string_view uri, CallKeyView key, std::string_view main_origin) {
    const std::string path = path_of(uri);
    PageResponse r;
    if (path == "/index.js") {
        r.status = 200;
        r.headers = {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}};
        r.body = std::string(page_files::kFilterScript);
        return r;
    }
    // Any other path gets only the no-store header and no body, with the status left at
    // PageResponse's default.
    if (path != "/" && path != "/index.html") {
        r.headers = {{"Cache-Control", "no-store"}};
        return r;
    }
    // 18 random bytes give a 24-character base64 nonce with no padding, new for each page served.
    // The CSP header below admits only scripts that carry it.
    std::array<std::uint8_t, 18> nonce_bytes{};
    random_bytes(nonce_bytes);
    const std::string nonce = base64_encode(nonce_bytes);
    const std::string key_text = base64_encode(std::span<const std::uint8_t>(key));
    const std::string origin_text = script_string(main_origin);
    const std::string relay = fill(page_files::kIsolationScript,
                                   {{"@ZARVEL_MAIN_ORIGIN@", origin_text}, {"@ZARVEL_CALL_KEY@", key_text}});
    r.status = 200;
    r.body = fill(page_files::kIndexHtml, {{"@ZARVEL_NONCE@", nonce},
                                           {"@ZARVEL_ISOLATION_SCRIPT@", relay},
                                           {"@ZARVEL_FILTER_SCRIPT@", page_files::kFilterScript}});
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce + "'"},
                 {"Cache-Control", "no-store"}};
    return r;
}

// Only tests that a "sealed" member exists; its shape is checked in open_sealed_call.
bool is_sealed_message(const json::Json& message) {
    return message.is_object() && message.contains("sealed");
}

Result<std::string> aes_gcm_open(CallKeyView key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> sealed) {
    // A sealed blob is ciphertext followed by the 16-byte tag. A 40-byte blob opens to 24 bytes of
    // plain text, and anything under 16 bytes cannot hold the tag.
    if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes)
        return fail("The sealed data is malformed.");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx) return fail("The cipher could not be prepared.");
    const std::size_t text_len = sealed.size() - kTagBytes;
    std::string out(text_len, '\0');
    int len = 0, final_len = 0;
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    // The nonce length is set between choosing the cipher and supplying key and nonce, because
    // OpenSSL needs the length fixed before the nonce is used.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return fail("The cipher could not be prepared.");
    // An empty ciphertext skips the update, so only the tag is checked.
    if (text_len > 0 &&
        EVP_DecryptUpdate(ctx.get(), out_bytes, &len, sealed.data(), static_cast<int>(text_len)) != 1)
        return fail("The sealed data does not open.");
    std::array<std::uint8_t, kTagBytes> tag{};
    std::copy(sealed.end() - kTagBytes, sealed.end(), tag.begin());
    // The tag must be set before EVP_DecryptFinal_ex, which is where a wrong key or altered data
    // fails. On that failure the buffer is wiped, so no unauthenticated output is left behind.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out_bytes + len, &final_len) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail("The sealed data does not open.");
    }
    out.resize(static_cast<std::size_t>(len + final_len));
    return out;
}

Result<OpenedCall> open_sealed_call(const json::Json& message, CallKeyView key) {
    if (!message.is_object()) return refuse("not an object");
    const auto cmd = message.find("cmd");
    const auto sealed = message.find("sealed");
    if (cmd == message.end() || !cmd->is_string() || sealed == message.end() || !sealed->is_object())
        return refuse("not a sealed call");
    const auto nonce_text = sealed->find("nonce");
    const auto data_text = sealed->find("data");
    if (nonce_text == sealed->end() || !nonce_text->is_string() || data_text == sealed->end() ||
        !data_text->is_string())
        return refuse("not a sealed call");
    auto nonce = base64_decode(nonce_text->get_ref<const std::string&>());
    auto data = base64_decode(data_text->get_ref<const std::string&>());
    if (!nonce || !data) return refuse("bad base64");
    auto plain = aes_gcm_open(key, *nonce, *data);
    if (!plain) return refuse("it does not open under this start's key");
    if (!is_valid_utf8(*plain)) return refuse("the plaintext is not UTF-8");
    auto inner = json::parse_strict(*plain);
    if (!inner || !inner->is_object()) return refuse("the plaintext is not a call");
    const auto inner_cmd = inner->find("cmd");
    // Requiring the sealed name to equal the outer cmd keeps the name the call is routed by the
    // same one the key holder sealed.
    if (inner_cmd == inner->end() || !inner_cmd->is_string() || *inner_cmd != *cmd)
        return refuse("the sealed name differs from the outer one");

    OpenedCall call;
    call.command = cmd->get<std::string>();
    // An optional body travels as base64 text. It is decoded into call.body and then erased, so
    // call.message holds the rest of the inner object.
    if (const auto body = inner->find("body"); body != inner->end()) {
        if (!body->is_string()) return refuse("the body is not base64");
        auto bytes = base64_decode(body->get_ref<const std::string&>());
        if (!bytes) return refuse("the body is not base64");
        call.body = std::move(*bytes);
        inner->erase("body");
    }
    call.message = std::move(*inner);
    return call;
}

}  // namespace zarvel::isolation
