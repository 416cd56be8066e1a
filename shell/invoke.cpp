/*
 * Implements the reply channel that command handlers answer through, and reads the page's call
 * message into a command, a payload and lower-cased headers. All copies of an InvokeResponder
 * share one State. The first reply takes the sink under the mutex, and the State's destructor
 * sends a fallback error when nothing answered. url_origin reduces a page URL to its lower-cased
 * scheme and authority.
 */
#include "shell/invoke.hpp"

#include <mutex>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zarvel::shell {

struct InvokeResponder::State {
    std::mutex mutex;
    Sink sink;
    bool answered = false;

    // Runs when the last responder copy lets go. The sink is still present only if no reply moved
    // it out, so an answered call gets nothing more.
    ~State() {
        if (!answered && sink) sink(InvokeError{"The command ended without an answer"});
    }
};

InvokeResponder::InvokeResponder(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void InvokeResponder::reply(InvokeReply reply) const {
    // A default-constructed responder has no State, so its replies are dropped without a
    // diagnostic.
    if (!state_) return;
    Sink sink;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->answered) {
            diag("shell", "a command answered twice; the second answer was dropped");
            return;
        }
        state_->answered = true;
        // Moving the sink out under the lock marks the call answered and empties the State. The
        // sink is then called after the lock is released, so it never runs while holding the
        // mutex.
        sink = std::move(state_->sink);
    }
    if (sink) sink(std::move(reply));
}

void InvokeResponder::resolve(json::Json value) const {
    reply(InvokeReply{std::move(value)});
}
void InvokeResponder::resolve_bytes(Bytes bytes) const {
    reply(InvokeReply{std::move(bytes)});
}
void InvokeResponder::reject(std::string sentence) const {
    reply(InvokeReply{InvokeError{std::move(sentence)}});
}

bool InvokeResponder::pending() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->answered;
}

std::string not_a_command_sentence(const std::string& command) {
    // A command that is not valid UTF-8 is shown as "?". Any other command is cut to 120 code
    // points before being quoted.
    std::string shown = is_valid_utf8(command) ? cut_code_points(command, 120) : std::string("?");
    return "\"" + shown + "\" is not a command of this program";
}

namespace protocol {

std::variant<ParsedMessage, InvokeError> parse_message(const std::string& json_text,
                                                       std::optional<Bytes> raw_body) {
    auto parsed = json::parse_strict(json_text);
    if (!parsed) return InvokeError{"The call could not be read: " + parsed.error()};
    return read_message(*parsed, std::move(raw_body));
}

std::variant<ParsedMessage, InvokeError> read_message(const json::Json& message,
                                                      std::optional<Bytes> raw_body) {
    if (!message.is_object()) return InvokeError{"The call could not be read"};

    const json::Json* cmd = json::member(message, "cmd");
    if (!cmd || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return InvokeError{"The call names no command"};
    ParsedMessage out;
    out.command = cmd->get<std::string>();

    // A raw body takes precedence: "args" is then not looked at, even when it is ill-formed.
    if (raw_body) {
        out.payload = std::move(*raw_body);
    } else {
        const json::Json* args = json::member(message, "args");
        // Missing or null "args" become an empty object, so JSON handlers always receive an
        // object.
        if (!args || args->is_null()) {
            out.payload = json::Json::object();
        } else if (args->is_object()) {
            out.payload = *args;
        } else {
            return InvokeError{"The arguments of " + cut_code_points(out.command, 120) +
                               " must be a JSON object"};
        }
    }

    if (const json::Json* headers = json::member(message, "headers"); headers && !headers->is_null()) {
        if (!headers->is_object())
            return InvokeError{"The headers of " + cut_code_points(out.command, 120) + " must be texts"};
        for (const auto& [name, value] : headers->items()) {
            // One non-text value or empty name refuses the whole call. Names are lower-cased, so
            // "A" and "a" are both kept, as two "a" entries.
            if (!value.is_string() || name.empty())
                return InvokeError{"The headers of " + cut_code_points(out.command, 120) + " must be texts"};
            out.headers.emplace_back(ascii_lower(name), value.get<std::string>());
        }
    }
    return out;
}

std::string url_origin(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme = ascii_lower(url.substr(0, colon));
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return {};
    auto start = colon + 3;
    // The authority ends at the first "/", "?" or "#" after "://", or at the end of the URL.
    auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.empty() || authority.find('@') != std::string::npos) return {};
    return scheme + "://" + ascii_lower(authority);
}

}  // namespace protocol

}  // namespace zarvel::shell
