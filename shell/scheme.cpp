/*
 * Implements the header lookup of a scheme request, the one-answer responder and the path cut from
 * a scheme URI. Every copy of a SchemeResponder shares one State through a shared_ptr; its mutex
 * guards the answered flag and the moving out of the sink, and the sink itself runs after the lock
 * is released. When the last copy goes, State's destructor answers 500 with an empty body unless
 * respond already ran.
 */
#include "shell/scheme.hpp"

#include <mutex>

#include "common/text.hpp"

namespace zarvel::shell {

// Both names are lowercased for each comparison, so "Content-Type" matches "content-type"; the
// view points into this request's headers and is valid only while they are.
std::optional<std::string_view> SchemeRequest::header(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    for (const auto& h : headers)
        if (ascii_lower(h.name) == wanted) return std::string_view(h.value);
    return std::nullopt;
}

struct SchemeResponder::State {
    std::mutex mutex;
    Sink sink;
    bool answered = false;

    // A default-constructed responder has no State at all, so only responders made with a sink
    // reach this fallback answer.
    ~State() {
        if (!answered && sink) sink(SchemeResponse{500, {}, {}, nullptr});
    }
};

SchemeResponder::SchemeResponder(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

// Without State nothing happens; a second call finds answered set and returns, so the first
// response wins.
void SchemeResponder::respond(SchemeResponse response) const {
    if (!state_) return;
    Sink sink;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        // The sink is moved out under the lock and called outside it.
        sink = std::move(state_->sink);
    }
    if (sink) sink(std::move(response));
}

bool SchemeResponder::pending() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->answered;
}

std::string uri_path(std::string_view uri) {
    auto scheme_end = uri.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
    if (scheme_end != std::string_view::npos) {
        auto slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    auto end = rest.find_first_of("?#");
    rest = rest.substr(0, end);
    if (rest.empty()) return "/";
    return std::string(rest);
}

}  // namespace zarvel::shell
