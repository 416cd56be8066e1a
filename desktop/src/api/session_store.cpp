/*
 * Reads and writes the single signed-in session in session.json, with the token sealed by the
 * platform protection layer and stored as base64. load_session caches its last result under the
 * file path, the file's size and modification time, and the generation, so an unchanged file is
 * parsed and unsealed once. Every save and clear drops the cache. store_session,
 * clear_session_command and update_session_profile_command take one process-wide write lock.
 * Sign-in and sign-out also advance the generation and close every realtime connection. A keyring
 * that does not answer comes back as an error and is never cached, while a token that cannot be
 * opened reads as signed out.
 */
#include "desktop/src/api/session_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/poison.hpp"
#include "common/text.hpp"
#include "common/uuid_forms.hpp"
#include "desktop/src/api/core_services.hpp"
#include "desktop/src/realtime/realtime_registry.hpp"
#include "platform/protect.hpp"

namespace zarvel::api {

namespace {

// A session file is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxSessionFile = 1 << 20;

// Part of the cache key. A cache entry filled before a sign-in or sign-out never matches
// afterwards, even when the file stamp is unchanged.
std::atomic<std::uint64_t> g_generation{0};

// Size and nanosecond modification time, as stat gives them. An equal stamp is what lets
// load_session reuse the cached result.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// result is empty both when the file held no usable session and when it vanished between stat and
// read.
struct CacheEntry {
    std::filesystem::path path;
    std::uint64_t generation = 0;
    FileStamp stamp;
    std::optional<StoredZarvelSession> result;
};

// lock() gives nothing once the cache is poisoned. Every caller then skips the cache instead of
// failing.
Poisonable<std::optional<CacheEntry>>& session_cache() {
    static auto* c = new Poisonable<std::optional<CacheEntry>>();  // lives until the process ends
    return *c;
}

// Only the lock matters; the int it guards is never read.
Poisonable<int>& write_lock() {
    static auto* l = new Poisonable<int>();  // lives until the process ends
    return *l;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// A clock set before the epoch counts as 0.
std::int64_t now_unix() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// A clear token as the file may hold it: the tag and a dot, and exactly three parts.
bool stored_token_shape_ok(std::string_view token) {
    // The size check also keeps the index at the tag's length in range. "zrvl.a.b" passes, while
    // "zrvl.a.b.c" (three dots) and "zrvlx.a.b" fail.
    if (token.size() < 5 || !token.starts_with(kSessionTag) || token[kSessionTag.size()] != '.') return false;
    std::size_t dots = 0;
    for (char c : token) dots += c == '.';
    return dots == 2;
}

// Requires the three text fields as strings. A missing or null session_token leaves the token
// absent rather than failing.
Result<StoredZarvelSession> decode_session_file(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail("expected a JSON object");
    StoredZarvelSession s;
    auto text_field = [&](const char* key, std::string& out) -> Status {
        const json::Json* v = json::member(*doc, key);
        if (!v) return fail(std::string("missing field \"") + key + "\"");
        if (!v->is_string()) return fail(std::string("field \"") + key + "\" must be a string");
        out = v->get<std::string>();
        return {};
    };
    if (auto r = text_field("user_id", s.user_id); !r) return fail(r.error());
    if (auto r = text_field("handle", s.handle); !r) return fail(r.error());
    if (auto r = text_field("display_name", s.display_name); !r) return fail(r.error());
    if (const json::Json* t = json::member(*doc, "session_token"); t && !t->is_null()) {
        if (!t->is_string()) return fail("field \"session_token\" must be a string or null");
        s.session_token = t->get<std::string>();
    }
    return s;
}

// The stored token text (base64 of the protected bytes) back to the clear token; nothing when it does
// not decode, open or have the token's shape; `unavailable` when its master key cannot be reached just
// now (it may open at the next load).
struct OpenedToken {
    std::optional<std::string> token;
    bool unavailable = false;
};
// load_session treats failed base64 and failed shape as "not usable" but treats unavailable as a
// retryable error, so keeping the two apart matters.
OpenedToken open_stored_token(std::string_view stored) {
    auto sealed = base64_decode(stored, Base64::standard);
    if (!sealed) return {};
    auto clear = platform::protect::unprotect_bytes(*sealed);
    if (!clear) return {std::nullopt, clear.error() == platform::protect::OpenError::unavailable};
    std::string token(clear->text());
    // The bytes open but are not a token: bad UTF-8 or the wrong shape give an empty result with
    // unavailable false.
    if (!is_valid_utf8(token) || !stored_token_shape_ok(token)) return {};
    return {std::move(token)};
}

// When the cache is poisoned, the result is still returned to the caller, just not remembered.
void fill_cache(const std::filesystem::path& path, std::uint64_t generation, const FileStamp& stamp,
                const std::optional<StoredZarvelSession>& result) {
    auto c = session_cache().lock();
    if (!c) return;
    **c = CacheEntry{path, generation, stamp, result};
}

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

SessionInfo session_info(const StoredZarvelSession& s) {
    return SessionInfo{s.user_id, s.handle, s.display_name};
}

json::Json serialize_session_info(const SessionInfo& info) {
    json::Json j = json::Json::object();
    j["user_id"] = info.user_id;
    j["handle"] = info.handle;
    j["display_name"] = info.display_name;
    return j;
}

std::uint64_t session_generation() {
    return g_generation.load();
}

Result<std::filesystem::path> session_file_path() {
    auto dir = data_folder();
    if (!dir) return fail("Unable to resolve Zarvel session directory");
    return *dir / "session.json";
}

void clear_session_cache() {
    auto c = session_cache().lock();
    if (!c) return;
    (*c)->reset();
}

// Reads the generation before stat and read. If a sign-in lands meanwhile, the entry is stored
// under the old number and the next call re-reads.
Result<std::optional<StoredZarvelSession>> load_session() {
    auto path = session_file_path();
    if (!path) return fail(path.error());
    const std::uint64_t generation = g_generation.load();
    auto stamp = file_stamp(*path);
    // Any stat failure, not only a missing file, reads as signed out and drops the cache.
    if (!stamp) {
        clear_session_cache();
        return std::optional<StoredZarvelSession>();
    }
    // Reuses the entry only when generation, path and stamp all match.
    if (auto c = session_cache().lock()) {
        const auto& entry = **c;
        if (entry && entry->generation == generation && entry->path == *path && entry->stamp == *stamp)
            return entry->result;
    }
    std::optional<StoredZarvelSession> result;
    auto text = files::read_regular_file(*path, kMaxSessionFile);
    // A file that disappears after the stat gives an empty result, which is cached under the
    // earlier stamp.
    if (!text) {
        if (text.error().kind != files::ReadError::missing)
            return fail("Unable to read Zarvel session: " + text.error().message);
    } else {
        auto decoded = decode_session_file(*text);
        if (!decoded) return fail("Unable to decode Zarvel session: " + decoded.error());
        // A token text that will not open makes the whole session read as absent, and that result
        // is cached until the file or generation changes.
        bool usable = true;
        if (decoded->session_token && !decoded->session_token->empty()) {
            auto opened = open_stored_token(*decoded->session_token);
            // A keyring that is slow or away is no sign-out: nothing is cached, the next load asks again.
            if (opened.unavailable) return fail(std::string("Unable to read Zarvel session: ") + kKeyringNotAvailable);
            if (opened.token)
                decoded->session_token = std::move(*opened.token);
            else
                usable = false;
        } else {
            // An empty token string is normalized to an absent one.
            decoded->session_token.reset();
        }
        if (usable) result = std::move(*decoded);
    }
    fill_cache(*path, generation, *stamp, result);
    return result;
}

Status save_session(const StoredZarvelSession& session) {
    auto path = session_file_path();
    if (!path) return fail(path.error());
    if (auto dir = files::ensure_private_dir(path->parent_path()); !dir)
        return fail("Unable to create Zarvel session directory: " + dir.error());
    // An absent or empty token is written as JSON null. Otherwise the sealed bytes are
    // base64-encoded and then quoted by json::dump.
    std::string token_field = "null";
    if (session.session_token && !session.session_token->empty()) {
        const std::string& t = *session.session_token;
        auto sealed = platform::protect::protect_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
        if (!sealed) return fail("Unable to protect Zarvel session token");
        token_field = json::dump(base64_encode(*sealed, Base64::standard));
    }
    // The fields are written in a fixed order, each value escaped by json::dump.
    std::string out = "{\n  \"user_id\": " + json::dump(session.user_id) +
                      ",\n  \"handle\": " + json::dump(session.handle) +
                      ",\n  \"display_name\": " + json::dump(session.display_name) +
                      ",\n  \"session_token\": " + token_field + "\n}";
    auto written = files::write_file_atomic(*path, out, 0600);
    // Drops the cache whether or not the write succeeded, so the next load goes back to the disk.
    clear_session_cache();
    if (!written) return fail("Unable to save Zarvel session: " + written.error());
    return {};
}

// Splits on every dot and keeps empty parts. "zrvl.abc." gives three parts with an empty third and
// is refused, and "zrvl.a.b.c" gives four.
bool session_token_acceptable(std::string_view token, std::string_view user_id_text, std::int64_t now) {
    auto user = parse_uuid_any_form(trim_unicode(user_id_text));
    if (!user) return false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = token.find('.', start);
        parts.push_back(
            token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3 || parts[0] != kSessionTag || parts[2].empty()) return false;
    auto claims_bytes = base64_decode(parts[1], Base64::url_unpadded);
    if (!claims_bytes) return false;
    auto claims = json::parse_strict(
        std::string_view(reinterpret_cast<const char*>(claims_bytes->data()), claims_bytes->size()));
    if (!claims || !claims->is_object()) return false;
    const json::Json* sub = json::member(*claims, "sub");
    const json::Json* exp = json::member(*claims, "exp");
    const json::Json* iss = json::member(*claims, "iss");
    const json::Json* aud = json::member(*claims, "aud");
    if (!sub || !exp || !iss || !aud) return false;
    if (!sub->is_string() || !iss->is_string() || !aud->is_string()) return false;
    // exp must convert through as_i64; a value that does not convert refuses the token.
    auto expiry = json::as_i64(*exp);
    if (!expiry) return false;
    auto subject = parse_uuid_any_form(sub->get_ref<const std::string&>());
    // sub and the given user id are compared as parsed UUIDs, so their text forms may differ.
    if (!subject || *subject != *user) return false;
    // An expiry equal to now is already expired.
    if (*expiry <= now) return false;
    return iss->get_ref<const std::string&>() == kTokenIssuer &&
           aud->get_ref<const std::string&>() == kTokenAudience;
}

std::string normalize_handle(std::string_view handle) {
    std::string_view h = trim_unicode(handle);
    while (!h.empty() && h.front() == '@') h.remove_prefix(1);
    return std::string(h);
}

std::string normalize_display_name(std::string_view name) {
    return std::string(trim_unicode(name));
}

// Validates everything before taking the write lock. Over-long names from the backend are cut to
// kMaxProfileField code points, where a profile update would refuse them.
Result<SessionInfo> store_session(std::string_view user_id, std::string_view handle,
                                  std::string_view display_name, std::string_view token) {
    constexpr const char* invalid = "Zarvel authentication response was invalid";
    auto user = parse_uuid_any_form(trim_unicode(user_id));
    // The raw user_id goes to session_token_acceptable, which trims it itself.
    if (!user || !session_token_acceptable(token, user_id, now_unix())) return fail(invalid);
    std::string h = normalize_handle(handle);
    std::string d = normalize_display_name(display_name);
    if (h.empty() || d.empty()) return fail(invalid);
    // The backend's texts are kept only up to the bound, so the stored session stays readable.
    if (count_code_points(h) > kMaxProfileField) h = cut_code_points(h, kMaxProfileField);
    if (count_code_points(d) > kMaxProfileField) d = cut_code_points(d, kMaxProfileField);

    auto lock = write_lock().lock();
    if (!lock) return fail("Unable to store Zarvel session safely");
    // The user id is stored in the parsed UUID's to_string form, whatever form the backend sent.
    StoredZarvelSession s{user->to_string(), std::move(h), std::move(d), std::string(token)};
    if (auto saved = save_session(s); !saved) return fail(saved.error());
    // Advances the generation and closes realtime connections only after the save succeeds, so a
    // failed sign-in leaves the previous account's work running.
    g_generation.fetch_add(1);
    realtime::close_all_realtime();
    return session_info(s);
}

Result<std::optional<SessionInfo>> get_session_command(std::string_view window) {
    if (auto g = require_main_window(window); !g) return fail(g.error());
    auto s = load_session();
    if (!s) return fail(s.error());
    // A stored session without a token reads as signed out to the front end.
    if (!*s || !(*s)->session_token) return std::optional<SessionInfo>();
    return std::optional<SessionInfo>(session_info(**s));
}

Status clear_session_command(std::string_view window) {
    if (auto g = require_main_window(window); !g) return g;
    auto lock = write_lock().lock();
    if (!lock) return fail("Unable to clear Zarvel session safely");
    // Advances the generation and closes realtime connections before anything that can fail, so a
    // sign-out attempt always ends the old account's work.
    g_generation.fetch_add(1);
    realtime::close_all_realtime();
    auto path = session_file_path();
    if (!path) return fail(path.error());
    Status outcome;
    struct stat st {};
    // Removes the file only when lstat finds an entry. ENOENT is tolerated in case the file went
    // away between the two calls.
    if (::lstat(path->c_str(), &st) == 0 && ::unlink(path->c_str()) != 0 && errno != ENOENT)
        outcome = fail("Unable to clear Zarvel session: " + errno_text());
    clear_session_cache();
    return outcome;
}

Result<SessionInfo> update_session_profile_command(std::string_view window, std::string_view handle,
                                                   std::string_view display_name,
                                                   std::string_view expected_user_id) {
    if (auto g = require_main_window(window); !g) return fail(g.error());
    // Holds the write lock across load and save, so a sign-in or sign-out cannot land between
    // them. The generation stays put because the account does not change.
    auto lock = write_lock().lock();
    if (!lock) return fail("Unable to update Zarvel session safely");
    auto loaded = load_session();
    if (!loaded) return fail(loaded.error());
    if (!*loaded || !(*loaded)->session_token) return fail("Sign in to Zarvel before updating your profile");
    StoredZarvelSession s = std::move(**loaded);
    auto expected = parse_uuid_any_form(expected_user_id);
    auto stored = parse_uuid_any_form(s.user_id);
    // Compares parsed UUIDs, so any text form of the expected id matches. This refuses an update
    // aimed at an account that has since been replaced.
    if (!expected || !stored || *expected != *stored) return fail("Zarvel session changed");
    std::string h = normalize_handle(handle);
    std::string d = normalize_display_name(display_name);
    if (h.empty() || d.empty()) return fail("Zarvel profile details cannot be empty");
    // Refuses, rather than cuts, names over the bound, with the bound in the message.
    if (count_code_points(h) > kMaxProfileField || count_code_points(d) > kMaxProfileField)
        return fail("Zarvel profile details can have at most " + std::to_string(kMaxProfileField) +
                    " characters");
    s.handle = std::move(h);
    s.display_name = std::move(d);
    if (auto saved = save_session(s); !saved) return fail(saved.error());
    return session_info(s);
}

// After this, every store, clear and profile update fails with its "safely" message.
void poison_session_write_lock_for_tests() {
    write_lock().poison();
}

}  // namespace zarvel::api
