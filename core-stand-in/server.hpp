#pragma once
// The Core stand-in's route API. Each route file registers its routes with STANDIN_ROUTES:
//
//     #include "core-stand-in/server.hpp"
//     STANDIN_ROUTES(my_routes) {
//         routes.http("GET", "/v1/zarvel/things/*", [](standin::Call& call) {
//             auto who = call.state.authenticate(call);
//             if (!who) return std::move(who.error());
//             return standin::json_response(200, {{"thing", call.pieces[3]}});
//         });
//         routes.websocket("/ws", [](standin::WebSocketCall call) { ... });
//     }
//
// Every .cpp file of core-stand-in/ is linked into the program, so a new file needs no other edit.
// Connections are served one thread each, synchronously; handlers may block.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace standin {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::ordered_json;  // replies keep the order their members are written in
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class State;

// One HTTP request as a route sees it.
struct Call {
    const Request& request;
    std::string method;               // upper case
    std::string path;                 // the target before '?'
    std::string query;                // after '?', without it
    std::vector<std::string> pieces;  // the path split at '/', leading '/' dropped
    State& state;
    std::string header(std::string_view name) const;  // "" when absent
};

// An upgrade request for a websocket route: the socket, the request (already read) and the buffer
// holding any bytes read past it. The handler owns the connection from here on.
struct WebSocketCall {
    tcp::socket socket;
    Request request;
    boost::beast::flat_buffer buffer;
    State& state;
};

using HttpHandler = std::function<Response(Call&)>;
using WebSocketHandler = std::function<void(WebSocketCall)>;

class Routes {
public:
    // Pattern pieces are compared exactly; "*" matches any one piece, a final "**" any rest.
    void http(std::string method, std::string pattern, HttpHandler handler);
    void websocket(std::string path, WebSocketHandler handler);

    const HttpHandler* find_http(const std::string& method, const std::vector<std::string>& pieces) const;
    const WebSocketHandler* find_websocket(const std::string& path) const;

private:
    struct HttpRoute {
        std::string method;
        std::vector<std::string> pattern;
        HttpHandler handler;
    };
    std::vector<HttpRoute> http_;
    std::vector<std::pair<std::string, WebSocketHandler>> websocket_;
};

// ---- replies --------------------------------------------------------------------------------------

Response json_response(unsigned status, const Json& body);
// {"code": code, "message": message}
Response error_response(unsigned status, std::string_view code, std::string_view message);

// ---- shared state ---------------------------------------------------------------------------------

struct Account {
    std::string id;  // UUID
    std::string email;
    std::string handle;
    std::string display_name;
    std::string password_hash;                // crypto_pwhash_str of the password; empty for a guest
    std::optional<std::string> twofa_hash;    // login asks for a second step when set (hash of the code)
    bool email_verified = false;
    bool guest = false;
    Json public_json() const;  // {id, handle, display_name, email?, guest}

    // Passwords and second-step codes are kept only as Argon2id hashes. set_* fail (false) when the
    // hash cannot be made (out of memory).
    bool set_password(std::string_view password);
    bool password_matches(std::string_view password) const;
    bool set_twofa_code(std::string_view code);
    bool twofa_matches(std::string_view code) const;
};

struct Session {
    std::string token;  // only in the answer of open_session: the store keeps the token's SHA-256
    std::string account_id;
    std::int64_t expires = 0;                             // server clock, Unix seconds
    std::optional<std::vector<std::uint8_t>> device_key;  // the Ed25519 public key sent at sign-in
};

// What the stand-in decided about a request's device proof.
enum class ProofStatus { absent, valid, invalid, skewed, unknown_device };
std::string_view proof_status_name(ProofStatus s);

// The fixed texts shared with the desktop program's token and proof formats.
inline constexpr std::string_view kSessionTag = "zrvl";
inline constexpr std::string_view kIssuer = "zarvel-core";
inline constexpr std::string_view kAudience = "zarvel";
inline constexpr std::string_view kProofLabel = "zarvel-device-proof-v1";
inline constexpr std::string_view kWebsocketProofPrefix = "zproof.";
inline constexpr std::string_view kSessionCookie = "__Host-zarvel_session";

class State {
public:
    explicit State(bool test_control);

    // ---- the accounts file: with a store, accounts and sessions are read from it now and written to
    // it (atomically, mode 0600) after every change, so that they outlive a restart. Without one
    // (tests) everything is kept in memory only. Answers an error sentence when the file cannot be read.
    std::optional<std::string> use_store(std::string path);

    // ---- clock: the real clock plus a settable offset
    std::int64_t now() const;
    void set_clock_offset(std::int64_t seconds);
    std::int64_t proof_window() const { return proof_window_; }
    void set_proof_window(std::int64_t seconds) { proof_window_ = seconds; }

    // ---- accounts and sessions (all guarded by the state's own lock)
    std::optional<Account> find_account_by_login(std::string_view login) const;
    std::optional<Account> find_account(std::string_view id) const;
    std::expected<Account, std::string> add_account(Account account);  // error: "handle_taken"
    void update_account(const Account& account);
    // Issues a session token with the claims the desktop checks.
    Session open_session(const std::string& account_id, std::optional<std::vector<std::uint8_t>> device_key);
    std::optional<Session> find_session(std::string_view token) const;
    std::string new_challenge(const std::string& account_id);
    std::optional<std::string> take_challenge(std::string_view challenge);

    // ---- checks
    // Verifies a proof "<seconds>.<signature>" over method and path with the device key.
    ProofStatus check_proof(std::string_view proof, const Session* session, std::string_view method,
                            std::string_view path) const;
    // The bearer session and its valid device proof, or the 401 reply to send.
    std::expected<Session, Response> authenticate(Call& call);
    // The device key id sent with a sign-in (base64url, 32 bytes), if any and well formed.
    static std::optional<std::vector<std::uint8_t>> device_key_from_id(std::string_view id);

    // ---- test control
    bool test_control() const { return test_control_; }
    // Where sign-in replies carry the token: "cookie", "body" or "both".
    std::string token_delivery = "both";
    struct ScriptedReply {
        unsigned status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string content_type = "application/json";
        int delay_ms = 0;  // waits this long before answering
    };
    void script_reply(std::string method, std::string path, ScriptedReply reply, int times);
    std::optional<ScriptedReply> take_scripted(const std::string& method, const std::string& path);
    void log_request(Json entry);
    Json request_log() const;
    void clear_request_log();

private:
    mutable std::mutex mutex_;
    bool test_control_;
    std::int64_t clock_offset_ = 0;
    std::int64_t proof_window_ = 30;
    std::vector<std::uint8_t> token_secret_;
    std::map<std::string, Account> accounts_;                                 // by id
    std::map<std::string, Session> sessions_;                                 // by token SHA-256 (hex)
    std::map<std::string, std::pair<std::string, std::int64_t>> challenges_;  // challenge -> account, expiry
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<ScriptedReply, int>>> scripted_;
    std::vector<Json> log_;
    std::string store_;  // the accounts file, or empty

    void save_locked() const;  // with mutex_ held
};

// ---- registration ---------------------------------------------------------------------------------

struct RouteFile {
    RouteFile(const char* name, void (*add)(Routes&));
};
// Calls every registered route file's function.
void add_all_routes(Routes& routes);

}  // namespace standin

#define STANDIN_ROUTES(name)                                         \
    static void name(standin::Routes& routes);                       \
    static const standin::RouteFile name##_route_file(#name, &name); \
    static void name([[maybe_unused]] standin::Routes& routes)
