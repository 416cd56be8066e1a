// Accounts, sessions, tokens, device proofs, the server clock and the test controls.
#include <sodium.h>

#include <charconv>
#include <chrono>

#include "core-stand-in/server.hpp"

namespace standin {

namespace {

std::string b64url(const std::uint8_t* data, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.size() - 1);
    return out;
}

std::optional<std::vector<std::uint8_t>> from_b64url(std::string_view text) {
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

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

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
    Json j = {{"id", id}, {"handle", handle}, {"display_name", display_name}, {"guest", guest}};
    if (!email.empty()) j["email"] = email;
    return j;
}

State::State(bool test_control) : test_control_(test_control), token_secret_(crypto_auth_KEYBYTES) {
    crypto_auth_keygen(token_secret_.data());
}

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

std::expected<Account, std::string> State::add_account(Account account) {
    std::lock_guard l(mutex_);
    for (const auto& [id, a] : accounts_)
        if (lower(a.handle) == lower(account.handle)) return std::unexpected(std::string("handle_taken"));
    account.id = new_uuid();
    accounts_[account.id] = account;
    return account;
}

void State::update_account(const Account& account) {
    std::lock_guard l(mutex_);
    accounts_[account.id] = account;
}

Session State::open_session(const std::string& account_id,
                            std::optional<std::vector<std::uint8_t>> device_key) {
    const std::int64_t expires = now() + 30 * 24 * 3600;
    const Json claims = {{"sub", account_id}, {"exp", expires}, {"iss", kIssuer}, {"aud", kAudience}};
    const std::string body = claims.dump();
    const std::string signed_part = std::string(kSessionTag) + "." +
                                    b64url(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    std::uint8_t mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                token_secret_.data());
    Session s{signed_part + "." + b64url(mac, sizeof mac), account_id, expires, std::move(device_key)};
    std::lock_guard l(mutex_);
    sessions_[s.token] = s;
    return s;
}

std::optional<Session> State::find_session(std::string_view token) const {
    std::lock_guard l(mutex_);
    auto it = sessions_.find(std::string(token));
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

std::string State::new_challenge(const std::string& account_id) {
    std::uint8_t b[24];
    randombytes_buf(b, sizeof b);
    std::string c = b64url(b, sizeof b);
    const std::int64_t expiry = now() + 300;
    std::lock_guard l(mutex_);
    challenges_[c] = {account_id, expiry};
    return c;
}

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

std::optional<std::vector<std::uint8_t>> State::device_key_from_id(std::string_view id) {
    auto key = from_b64url(id);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    return key;
}

ProofStatus State::check_proof(std::string_view proof, const Session* session, std::string_view method,
                               std::string_view path) const {
    const auto dot = proof.find('.');
    if (dot == std::string_view::npos) return ProofStatus::invalid;
    std::int64_t ts = 0;
    const std::string_view ts_text = proof.substr(0, dot);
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

std::expected<Session, Response> State::authenticate(Call& call) {
    const std::string auth = call.header("authorization");
    if (!auth.starts_with("Bearer "))
        return std::unexpected(error_response(401, "unauthorized", "Sign in to continue"));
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

void State::script_reply(std::string method, std::string path, ScriptedReply reply, int times) {
    std::lock_guard l(mutex_);
    scripted_[{std::move(method), std::move(path)}].emplace_back(std::move(reply), times);
}

std::optional<State::ScriptedReply> State::take_scripted(const std::string& method, const std::string& path) {
    std::lock_guard l(mutex_);
    auto it = scripted_.find({method, path});
    if (it == scripted_.end() || it->second.empty()) return std::nullopt;
    auto& [reply, times] = it->second.front();
    ScriptedReply out = reply;
    if (times > 0 && --times == 0) it->second.erase(it->second.begin());
    return out;
}

void State::log_request(Json entry) {
    std::lock_guard l(mutex_);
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
