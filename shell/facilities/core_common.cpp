/*
 * Holds the pieces the core facilities share: register_all turns each answer-at-once Operation
 * into an App handler that resolves or rejects the call's responder, target_window picks the
 * window a call acts on, and ListenerBook records which listener numbers each window holds. It
 * also builds the shared error sentences and checks event names.
 */
#include "shell/facilities/core_common.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"

namespace zarvel::shell::facilities::core {

namespace {

std::string shown(std::string_view key) {
    return is_valid_utf8(key) ? cut_code_points(key, 60) : std::string("?");
}

}  // namespace

Status register_all(App& app, std::string_view facility, std::vector<OperationEntry> entries) {
    for (auto& entry : entries) {
        std::string key = std::string(facility) + "|" + std::string(entry.name);
        auto run = std::move(entry.run);
        // The handler passes the call's own App into the operation; a value resolves the responder
        // and an error sentence rejects it, so an operation only returns and never answers itself.
        auto ok = app.register_operation(std::move(key), [run](InvokeCall& call) {
            Result<json::Json> reply = run(*call.app, call);
            if (reply)
                call.responder.resolve(std::move(*reply));
            else
                call.responder.reject(std::move(reply.error()));
        });
        // The first key the App refuses ends the loop; entries before it stay registered and those
        // after it are not tried.
        if (!ok) return ok;
    }
    return {};
}

std::string no_window(const std::string& label) {
    return "There is no window labelled \"" + shown(label) + "\"";
}

std::string needs_display(std::string_view operation) {
    return "The operation " + std::string(operation) + " needs a display";
}

Result<std::string> target_window(App& app, const InvokeCall& call, const Args& args) {
    auto label = args.optional_text("label");
    if (!label) return fail(label.error());
    // A null "label" reads as absent, so it falls back to the calling window just like an omitted
    // label; either way the chosen label must name a live window.
    std::string chosen = label->value_or(call.window);
    if (!app.has_window(chosen)) return fail(no_window(chosen));
    return chosen;
}

bool is_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == ':' || c == '/';
    });
}

std::uint32_t ListenerBook::add(const App& app, const std::string& window, const std::string& event) {
    // Pruning happens on each add, so entries of destroyed windows linger only until the next
    // registration by any window.
    std::erase_if(entries_, [&](const Entry& e) { return !app.has_window(e.window); });
    // next_ only ever increases, so a number freed by remove or pruning is not handed out again.
    const std::uint32_t id = next_++;
    entries_.push_back({window, event, id});
    return id;
}

bool ListenerBook::remove(const std::string& window, const std::string& event, std::uint32_t id) {
    // erase_if returns how many entries it removed, so a number that does not match in window,
    // event and id gives zero, which becomes false.
    return std::erase_if(entries_, [&](const Entry& e) {
               return e.id == id && e.window == window && e.event == event;
           }) != 0;
}

}  // namespace zarvel::shell::facilities::core
