// Accounts, sessions, tokens, device proofs, the server clock and the test controls.
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core-stand-in/server.hpp"

namespace standin {

namespace {

// The encoded length includes the NUL that sodium writes, which is cut off afterwards. The variant
// has no padding.
std::string b64url(const std::uint8_t* data, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.size() - 1);
    return out;
}

std::optional<std::vector<std::uint8_t>> from_b64url(std::string_view text) {
    // Every 4 characters decode to at most 3 bytes, and 3 more cover a trailing partial group. For
    // example, 43 characters give 33 bytes of room for a 32-byte key. Text with characters left
    // over after decoding is rejected.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Random UUID with the version nibble set to 4 and the variant bits set to 10, printed as
// lowercase hex in 8-4-4-4-12 groups.
std::string new_uuid() {
    std::uint8_t b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
    // One extra byte is made room for, because sodium_bin2hex writes a trailing NUL; it is trimmed
    // off.
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, n);
    out.resize(n * 2);
    return out;
}

// What the store keys a session by: the SHA-256 of its token, never the token itself.
std::string token_key(std::string_view token) {
    // The same token always gives the same 64-hex-digit key, which is how find_session finds a
    // session whose token the store no longer holds.
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return hex(digest, sizeof digest);
}

// The hash string comes back NUL-padded to crypto_pwhash_STRBYTES, so it is trimmed to its real
// length. nullopt means hashing failed, for example for lack of memory.
std::optional<std::string> hash_secret(std::string_view secret) {
    std::string out(crypto_pwhash_STRBYTES, '\0');
    if (crypto_pwhash_str(out.data(), secret.data(), secret.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool secret_matches(const std::string& hash, std::string_view secret) {
    // An empty hash never matches. A guest, whose password_hash is empty, therefore fails every
    // password check.
    return !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), secret.data(), secret.size()) == 0;
}

// Lowercases ASCII A–Z only; other bytes, including non-ASCII letters, are compared as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// These names are what the request log and the ws-log record; unknown_device is spelled with a
// hyphen.
std::string_view proof_status_name(ProofStatus s) {
    switch (s) {
        case ProofStatus::absent:
            return "absent";
        case ProofStatus::valid:
            return "valid";
        case ProofStatus::invalid:
            return "invalid";
        case ProofStatus::skewed:
            return "skewed";
        case ProofStatus::unknown_device:
            return "unknown-device";
    }
    return "invalid";
}

Json Account::public_json() const {
    // Email is added only when non-empty; neither hash is ever part of this JSON.
    Json j = {{"id", id}, {"handle", handle}, {"display_name", display_name}, {"guest", guest}};
    if (!email.empty()) j["email"] = email;
    return j;
}

bool Account::set_password(std::string_view password) {
    auto h = hash_secret(password);
    if (!h) return false;
    password_hash = std::move(*h);
    return true;
}

bool Account::password_matches(std::string_view password) const {
    return secret_matches(password_hash, password);
}

bool Account::set_twofa_code(std::string_view code) {
    auto h = hash_secret(code);
    if (!h) return false;
    twofa_hash = std::move(*h);
    return true;
}

bool Account::twofa_matches(std::string_view code) const {
    // An empty code never matches, even when a second-step hash is set.
    return twofa_hash && !code.empty() && secret_matches(*twofa_hash, code);
}

// A new random MAC key is made at each start and used to sign tokens in open_session.
State::State(bool test_control) : test_control_(test_control), token_secret_(crypto_auth_KEYBYTES) {
    crypto_auth_keygen(token_secret_.data());
}

// The real time is read outside the lock and the offset is added under it. Every expiry and
// proof-window check goes through this.
std::int64_t State::now() const {
    const auto real =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::lock_guard l(mutex_);
    return static_cast<std::int64_t>(real) + clock_offset_;
}

void State::set_clock_offset(std::int64_t seconds) {
    std::lock_guard l(mutex_);
    clock_offset_ = seconds;
}

// Matches the handle, or a non-empty email, ignoring ASCII case; guests are never found. With
// several matches, the first in id order is returned.
std::optional<Account> State::find_account_by_login(std::string_view login) const {
    const std::string want = lower(login);
    std::lock_guard l(mutex_);
    for (const auto& [id, a] : accounts_)
        if (!a.guest && (lower(a.handle) == want || (!a.email.empty() && lower(a.email) == want))) return a;
    return std::nullopt;
}

std::optional<Account> State::find_account(std::string_view id) const {
    std::lock_guard l(mutex_);
    auto it = accounts_.find(std::string(id));
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

// Handle uniqueness ignores ASCII case and also counts guests. Any id passed in is replaced by a
// new random UUID. The store is saved while the lock is still held.
std::expected<Account, std::string> State::add_account(Account account) {
    std::lock_guard l(mutex_);
    for (const auto& [id, a] : accounts_)
        if (lower(a.handle) == lower(account.handle)) return std::unexpected(std::string("handle_taken"));
    account.id = new_uuid();
    accounts_[account.id] = account;
    save_locked();
    return account;
}

// Inserts or replaces by id, with no uniqueness check on the handle.
void State::update_account(const Account& account) {
    std::lock_guard l(mutex_);
    accounts_[account.id] = account;
    save_locked();
}

// The token is the tag, then base64url of the claims JSON, then base64url of a MAC over those
// first two parts, joined by dots. Only the copy returned to the caller keeps the token: the
// stored copy has it cleared and is keyed by the token's SHA-256.
Session State::open_session(const std::string& account_id,
                            std::optional<std::vector<std::uint8_t>> device_key) {
    // Thirty days is 2,592,000 seconds. now() takes mutex_ itself, so it must run before the lock
    // below; the mutex is not recursive.
    const std::int64_t expires = now() + 30 * 24 * 3600;
    const Json claims = {{"sub", account_id}, {"exp", expires}, {"iss", kIssuer}, {"aud", kAudience}};
    const std::string body = claims.dump();
    const std::string signed_part = std::string(kSessionTag) + "." +
                                    b64url(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    std::uint8_t mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                token_secret_.data());
    Session s{signed_part + "." + b64url(mac, sizeof mac), account_id, expires, std::move(device_key)};
    Session kept = s;
    kept.token.clear();
    std::lock_guard l(mutex_);
    sessions_[token_key(s.token)] = std::move(kept);
    save_locked();
    return s;
}

// Puts the caller's token back into the copy, because the store does not keep tokens. Expiry is
// not checked here; callers compare expires with now().
std::optional<Session> State::find_session(std::string_view token) const {
    std::lock_guard l(mutex_);
    auto it = sessions_.find(token_key(token));
    if (it == sessions_.end()) return std::nullopt;
    Session s = it->second;
    s.token = std::string(token);
    return s;
}

namespace {

constexpr int kStoreVersion = 1;

Json account_record(const Account& a) {
    Json j = {{"id", a.id},
              {"email", a.email},
              {"handle", a.handle},
              {"display_name", a.display_name},
              {"password_hash", a.password_hash},
              {"email_verified", a.email_verified},
              {"guest", a.guest}};
    if (a.twofa_hash) j["twofa_hash"] = *a.twofa_hash;
    return j;
}

// at() throws for a missing field or a wrong type; use_store turns that into an error sentence.
Account account_from(const Json& j) {
    Account a;
    a.id = j.at("id").get<std::string>();
    a.email = j.at("email").get<std::string>();
    a.handle = j.at("handle").get<std::string>();
    a.display_name = j.at("display_name").get<std::string>();
    a.password_hash = j.at("password_hash").get<std::string>();
    a.email_verified = j.at("email_verified").get<bool>();
    a.guest = j.at("guest").get<bool>();
    if (auto t = j.find("twofa_hash"); t != j.end()) a.twofa_hash = t->get<std::string>();
    return a;
}

}  // namespace

// store_ is set before anything is read, so later changes are saved to this path even if reading
// fails. Loaded data replaces memory only when the whole file parses.
std::optional<std::string> State::use_store(std::string path) {
    std::lock_guard l(mutex_);
    store_ = std::move(path);
    // O_NOFOLLOW refuses a symlink at the path. O_NONBLOCK keeps the open from waiting on a FIFO,
    // which the fstat check then rejects as not a regular file.
    const int fd = ::open(store_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;  // a first start: the file comes with the first account
        return "The accounts file cannot be opened: " + std::string(std::strerror(errno));
    }
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
        ::close(fd);
        return std::string("The accounts file is not a regular file of a sensible size");
    }
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // Reads until the expected size, end of file or an error, retrying on EINTR. A file that
    // shrank meanwhile is parsed as far as it was read.
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    try {
        const Json j = Json::parse(text);
        // Everything is parsed into local maps first, so a bad file leaves the accounts and
        // sessions in memory untouched.
        if (j.at("version").get<int>() != kStoreVersion) return std::string("The accounts file has another version");
        std::map<std::string, Account> accounts;
        for (const auto& a : j.at("accounts")) {
            Account account = account_from(a);
            accounts[account.id] = std::move(account);
        }
        std::map<std::string, Session> sessions;
        for (const auto& s : j.at("sessions")) {
            Session session;
            session.account_id = s.at("account_id").get<std::string>();
            session.expires = s.at("expires").get<std::int64_t>();
            // A missing or null device_key loads as a session without a device, matching what
            // save_locked writes.
            if (auto k = s.find("device_key"); k != s.end() && !k->is_null()) {
                session.device_key = from_b64url(k->get<std::string>());
                if (!session.device_key) return std::string("The accounts file holds a damaged device key");
            }
            sessions[s.at("token_sha256").get<std::string>()] = std::move(session);
        }
        accounts_ = std::move(accounts);
        sessions_ = std::move(sessions);
    } catch (const std::exception& e) {
        return "The accounts file cannot be read: " + std::string(e.what());
    }
    return std::nullopt;
}

// Writes the whole state every time: a 0600 temp file beside the store, a full write, fsync and
// close, then a rename over the store. A reader therefore sees either the old file or the new one
// complete. On failure it logs the error and removes the temp file; the in-memory change stays.
void State::save_locked() const {
    if (store_.empty()) return;
    Json accounts = Json::array();
    for (const auto& [id, a] : accounts_) accounts.push_back(account_record(a));
    Json sessions = Json::array();
    for (const auto& [key, s] : sessions_) {
        Json j = {{"token_sha256", key}, {"account_id", s.account_id}, {"expires", s.expires}};
        j["device_key"] = s.device_key ? Json(b64url(s.device_key->data(), s.device_key->size())) : Json(nullptr);
        sessions.push_back(std::move(j));
    }
    const std::string text =
        Json{{"version", kStoreVersion}, {"accounts", std::move(accounts)}, {"sessions", std::move(sessions)}}.dump(1);
    const std::string temp = store_ + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    // Retries writes interrupted by a signal. A zero or negative return for any other reason stops
    // with failure.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    if (ok) ok = ::fsync(fd) == 0;
    // A failing close also counts as failure, since buffered data may not have reached the file.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (ok) ok = std::rename(temp.c_str(), store_.c_str()) == 0;
    if (!ok) {
        std::cerr << "[core-stand-in] the accounts file could not be written: " << std::strerror(errno) << "\n";
        ::unlink(temp.c_str());
    }
}

// 24 random bytes give a 32-character challenge, valid for 300 seconds. now() is called before the
// lock because it takes the same mutex.
std::string State::new_challenge(const std::string& account_id) {
    std::uint8_t b[24];
    randombytes_buf(b, sizeof b);
    std::string c = b64url(b, sizeof b);
    const std::int64_t expiry = now() + 300;
    std::lock_guard l(mutex_);
    challenges_[c] = {account_id, expiry};
    return c;
}

// A challenge works only once: it is erased on lookup even when expired. One whose expiry equals
// the current second is still accepted.
std::optional<std::string> State::take_challenge(std::string_view challenge) {
    const std::int64_t t = now();
    std::lock_guard l(mutex_);
    auto it = challenges_.find(std::string(challenge));
    if (it == challenges_.end()) return std::nullopt;
    auto [account, expiry] = it->second;
    challenges_.erase(it);
    if (expiry < t) return std::nullopt;
    return account;
}

// Only a 32-byte Ed25519 public key is accepted, which is 43 base64url characters.
std::optional<std::vector<std::uint8_t>> State::device_key_from_id(std::string_view id) {
    auto key = from_b64url(id);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    return key;
}

// Expects "<seconds>.<base64url signature>" and checks in order: format, device key, signature,
// time. So a malformed proof is invalid even without a device, and a well-signed but old one is
// skewed. The signed text is the label, method, path and seconds joined by '|'. With the default
// 30-second window and ts 1000, now 1030 is valid and now 1031 is skewed.
ProofStatus State::check_proof(std::string_view proof, const Session* session, std::string_view method,
                               std::string_view path) const {
    const auto dot = proof.find('.');
    if (dot == std::string_view::npos) return ProofStatus::invalid;
    std::int64_t ts = 0;
    const std::string_view ts_text = proof.substr(0, dot);
    // The whole timestamp must parse as an integer; from_chars accepts a leading '-' but not '+'
    // or spaces.
    auto [p, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
    if (ec != std::errc() || p != ts_text.data() + ts_text.size()) return ProofStatus::invalid;
    auto sig = from_b64url(proof.substr(dot + 1));
    if (!sig || sig->size() != crypto_sign_BYTES) return ProofStatus::invalid;
    if (!session || !session->device_key) return ProofStatus::unknown_device;
    const std::string message = std::string(kProofLabel) + "|" + std::string(method) + "|" +
                                std::string(path) + "|" + std::to_string(ts);
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), session->device_key->data()) != 0)
        return ProofStatus::invalid;
    const std::int64_t skew = ts - now();
    if (skew > proof_window_ || skew < -proof_window_) return ProofStatus::skewed;
    return ProofStatus::valid;
}

// Checks in order: a Bearer token, a known session, not expired on the server clock, then the
// proof. Without a proof header, a session bound to a device key is refused with proof_required
// and one without is accepted. A skewed proof gets clock_skew plus the server's current time in a
// header; invalid and unknown-device both give invalid_proof.
std::expected<Session, Response> State::authenticate(Call& call) {
    const std::string auth = call.header("authorization");
    if (!auth.starts_with("Bearer "))
        return std::unexpected(error_response(401, "unauthorized", "Sign in to continue"));
    // 7 is the length of "Bearer ".
    auto session = find_session(std::string_view(auth).substr(7));
    if (!session) return std::unexpected(error_response(401, "unauthorized", "Sign in to continue"));
    if (session->expires <= now())
        return std::unexpected(error_response(401, "session_expired", "Sign in again"));
    const std::string proof = call.header("x-zarvel-proof");
    if (proof.empty()) {
        if (session->device_key)
            return std::unexpected(
                error_response(401, "proof_required", "This request needs a device proof"));
        return *session;
    }
    if (!proof.starts_with("v1."))
        return std::unexpected(error_response(401, "invalid_proof", "The device proof is not valid"));
    switch (check_proof(std::string_view(proof).substr(3), &*session, call.method, call.path)) {
        case ProofStatus::valid:
            return *session;
        case ProofStatus::skewed: {
            Response r = error_response(401, "clock_skew", "Your clock is off");
            r.set("x-zarvel-clock", std::to_string(now()));
            return std::unexpected(std::move(r));
        }
        default:
            return std::unexpected(error_response(401, "invalid_proof", "The device proof is not valid"));
    }
}

// Replies are queued per exact method and path. take_scripted decrements times only when it is
// positive, so times of 0 or less keeps serving that reply forever.
void State::script_reply(std::string method, std::string path, ScriptedReply reply, int times) {
    std::lock_guard l(mutex_);
    scripted_[{std::move(method), std::move(path)}].emplace_back(std::move(reply), times);
}

std::optional<State::ScriptedReply> State::take_scripted(const std::string& method, const std::string& path) {
    std::lock_guard l(mutex_);
    auto it = scripted_.find({method, path});
    if (it == scripted_.end() || it->second.empty()) return std::nullopt;
    // Only the front entry is served. For example, with times 2 it is served twice, and then the
    // next queued reply takes over.
    auto& [reply, times] = it->second.front();
    ScriptedReply out = reply;
    if (times > 0 && --times == 0) it->second.erase(it->second.begin());
    return out;
}

void State::log_request(Json entry) {
    std::lock_guard l(mutex_);
    // Capped at 10,000 entries; later requests are not logged until clear_request_log empties the
    // log.
    if (log_.size() < 10'000) log_.push_back(std::move(entry));
}

Json State::request_log() const {
    std::lock_guard l(mutex_);
    return Json(log_);
}

void State::clear_request_log() {
    std::lock_guard l(mutex_);
    log_.clear();
}

}  // namespace standin
