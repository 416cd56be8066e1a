#pragma once
// The door between the page bridge and the program's command handler.
//
// A page calls `window.__ZARVEL__.invoke(command, args)`. The bridge turns that into one InvokeCall
// and hands it to the installed InvokeHandler on the main thread (the headless shell calls it on its
// own loop thread the same way). Before that the bridge itself refuses, without asking the handler:
//   - a message without this start's bridge token (only the top frame of an own page has it);
//   - a call that names no command (missing, not a text, or empty);
//   - a call from a page that is not one of the program's own pages (origin other than
//     kOwnPageOrigin).
// The handler returns true when the name is one of its commands: it then owns the call and must
// answer through the responder exactly once, now or later, from any thread. It returns false when
// the name is not a command: it must leave the call alone, and the bridge answers with its own
// refusal ("… is not a command of this program").
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace zarvel::shell {

class App;

// The origin of the program's own pages.
inline constexpr const char* kOwnPageOrigin = "zarvel://localhost";

using Bytes = std::vector<std::uint8_t>;

// What the page sent: a JSON object of camelCase arguments (an empty object when the page sent
// none), or raw body bytes (the page passed an ArrayBuffer or a typed array as the arguments).
using InvokePayload = std::variant<json::Json, Bytes>;

// One error sentence for the user; the page's promise is rejected with it as a plain string.
struct InvokeError {
    std::string message;
};

// What goes back: a JSON value, raw bytes (the page's promise resolves to an ArrayBuffer; they cross
// the channel as base64), or an error sentence.
using InvokeReply = std::variant<json::Json, Bytes, InvokeError>;

// Delivers one reply to the calling page. Copies share one answer: the first reply wins and later
// ones are dropped with a diagnostic line. Callable from any thread. When the last copy goes away
// unanswered, the page gets "The command ended without an answer" so that no promise stays open
// forever. Thread-safe.
class InvokeResponder {
public:
    using Sink = std::function<void(InvokeReply)>;

    InvokeResponder() = default;  // answers nothing; replies to it are dropped
    explicit InvokeResponder(Sink sink);

    void resolve(json::Json value) const;
    void resolve_bytes(Bytes bytes) const;
    void reject(std::string sentence) const;
    void reply(InvokeReply reply) const;

    // True until a reply was delivered through any copy.
    bool pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct InvokeCall {
    std::string window;   // the calling window's label (exact text)
    std::string command;  // the command name as the page sent it (never empty here)
    InvokePayload payload = json::Json::object();
    // Headers the page passed with the call (`invoke(cmd, args, {headers: {...}})`); names lower-case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string origin;  // the calling page's origin, e.g. "zarvel://localhost"
    std::string url;     // the calling page's URL
    App* app = nullptr;  // the application the call belongs to; lives until the process ends
    InvokeResponder responder;

    bool raw() const { return std::holds_alternative<Bytes>(payload); }
    // The JSON arguments, or nullptr for a raw body.
    const json::Json* args() const { return std::get_if<json::Json>(&payload); }
    const Bytes* body() const { return std::get_if<Bytes>(&payload); }
};

// Called for every accepted call; see the top of this file.
using InvokeHandler = std::function<bool(InvokeCall& call)>;

// The bridge's own refusal for a name that no handler took.
std::string not_a_command_sentence(const std::string& command);

// The page side of the protocol (shared by the GTK and the headless shells).
namespace protocol {

// The page script posts one message per call: {token, json, body64}, where `token` is the shell's
// per-start bridge token, `body64` the raw body in standard base64 (only when the page passed an
// ArrayBuffer or a typed array; the message channel carries no ArrayBuffer) and `json` the JSON text
//   {"cmd": <text>, "args": <object | null>, "headers": {<name>: <text>, …}}
// ("args" and "headers" may be missing). Duplicate keys are refused.
struct ParsedMessage {
    std::string command;
    InvokePayload payload;
    std::vector<std::pair<std::string, std::string>> headers;
};
// A raw body, when given, is the payload and "args" is ignored. Fails with an error sentence for a
// message that cannot be read, names no command, or has ill-formed arguments or headers.
std::variant<ParsedMessage, InvokeError> parse_message(const std::string& json_text,
                                                       std::optional<Bytes> raw_body);
// The same for a message already read as JSON.
std::variant<ParsedMessage, InvokeError> read_message(const json::Json& message,
                                                      std::optional<Bytes> raw_body);

// The origin ("scheme://host[:port]", scheme and host lower-cased) of a URL; empty when it has none.
std::string url_origin(const std::string& url);

}  // namespace protocol

}  // namespace zarvel::shell
