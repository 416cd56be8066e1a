#pragma once
// The stored account session: the one signed-in account, its token protected on disk in
// session.json, a cache of the last load, and the session generation counter that every sign-in and
// sign-out advances.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::api {

// The four characters that begin every session token (followed there by a dot); the realtime
// handshake sends them as a protocol item of their own.
inline constexpr std::string_view kSessionTag = "zrvl";
// The issuer and audience every session token must name.
inline constexpr std::string_view kTokenIssuer = "zarvel-core";
inline constexpr std::string_view kTokenAudience = "zarvel";

struct StoredZarvelSession {
    std::string user_id;  // canonical lower-case hyphenated UUID when written by store_session
    std::string handle;   // without leading '@'
    std::string display_name;
    std::optional<std::string> session_token;  // in clear; absent means no token
    friend bool operator==(const StoredZarvelSession&, const StoredZarvelSession&) = default;
};

// What follows "Unable to read Zarvel session: " (and the other read failures) when the keyring that
// holds the master key does not answer: the stored session is not signed out, it opens later.
inline constexpr const char* kKeyringNotAvailable = "the desktop keyring is not available just now";

// The session as the front end sees it (never the token).
struct SessionInfo {
    std::string user_id;
    std::string handle;
    std::string display_name;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

SessionInfo session_info(const StoredZarvelSession& s);
// {"user_id", "handle", "display_name"} in this order.
json::Json serialize_session_info(const SessionInfo& info);

// The number of sign-ins and sign-outs so far. Work for the signed-in account reads it first and
// drops its result when it has moved on.
std::uint64_t session_generation();

// <data folder>/session.json, or "Unable to resolve Zarvel session directory".
Result<std::filesystem::path> session_file_path();

// The stored session (its token may be absent), nothing when signed out, or a read/decode error.
Result<std::optional<StoredZarvelSession>> load_session();
// Writes session.json from a session whose token is in clear.
Status save_session(const StoredZarvelSession& session);
// Checks the sign-in's user id and token, writes the session, advances the generation and closes
// every realtime connection.
Result<SessionInfo> store_session(std::string_view user_id, std::string_view handle,
                                  std::string_view display_name, std::string_view token);
void clear_session_cache();

// The token check of store_session: three parts, the tag, strict base64url claims naming this user,
// the issuer and audience, and an expiry after now_unix.
bool session_token_acceptable(std::string_view token, std::string_view user_id_text, std::int64_t now_unix);
// The most code points kept of a handle or a display name: a sign-in reply's longer ones are cut, a
// profile update with a longer one is refused. So session.json stays far below the reader's bound.
inline constexpr std::size_t kMaxProfileField = 256;

// Trims Unicode white space and drops every leading '@' (white space after them stays).
std::string normalize_handle(std::string_view handle);
std::string normalize_display_name(std::string_view name);

// Commands.
Result<std::optional<SessionInfo>> get_session_command(std::string_view window);
Status clear_session_command(std::string_view window);
Result<SessionInfo> update_session_profile_command(std::string_view window, std::string_view handle,
                                                   std::string_view display_name,
                                                   std::string_view expected_user_id);

// For tests: marks the write lock unusable, as an abnormal end while holding it would.
void poison_session_write_lock_for_tests();

}  // namespace zarvel::api
