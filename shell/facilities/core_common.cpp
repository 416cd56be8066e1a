#include "shell/facilities/core_common.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace zarvel::shell::facilities::core {

namespace {

std::string shown(std::string_view key) {
    return is_valid_utf8(key) ? cut_code_points(key, 60) : std::string("?");
}

}  // namespace

Result<Args> Args::read(const InvokeCall& call, const std::vector<std::string_view>& keys) {
    Args args;
    args.operation_ = call.command;
    if (call.raw()) return fail("The operation " + call.command + " takes no raw body");
    const json::Json* given = call.args();
    if (given && !given->is_null()) {
        if (!given->is_object()) return fail("The arguments of " + call.command + " must be an object");
        for (const auto& [key, value] : given->items()) {
            if (std::find(keys.begin(), keys.end(), std::string_view(key)) == keys.end())
                return fail("The operation " + call.command + " takes no argument \"" + shown(key) + "\"");
        }
        args.args_ = given;
    }
    return args;
}

const json::Json* Args::get(std::string_view key) const {
    if (!args_) return nullptr;
    const json::Json* value = json::member(*args_, key);
    return value && !value->is_null() ? value : nullptr;
}

std::string Args::wrong(std::string_view key, std::string_view what) const {
    return "The argument \"" + std::string(key) + "\" of " + operation_ + " must be " + std::string(what);
}

std::string Args::missing(std::string_view key) const {
    return "The operation " + operation_ + " needs the argument \"" + std::string(key) + "\"";
}

Result<std::string> Args::text(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    if (!v->is_string()) return fail(wrong(key, "a text"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    if (!has(key)) return std::optional<std::string>{};
    auto value = text(key);
    if (!value) return fail(value.error());
    return std::optional<std::string>(std::move(*value));
}

Result<bool> Args::boolean(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    if (!v->is_boolean()) return fail(wrong(key, "true or false"));
    return v->get<bool>();
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    auto n = json::as_u32(*v);
    if (!n) return fail(wrong(key, "a whole number from 0 to 4294967295"));
    return *n;
}

Result<std::int32_t> Args::i32(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    auto n = json::as_i32(*v);
    if (!n) return fail(wrong(key, "a whole number"));
    return *n;
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    if (!v->is_array()) return fail(wrong(key, "a list of texts"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string()) return fail(wrong(key, "a list of texts"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    if (v->is_string()) {
        auto decoded = base64_decode(v->get_ref<const std::string&>());
        if (!decoded) return fail(wrong(key, "a list of bytes or base64 text"));
        return std::move(*decoded);
    }
    if (!v->is_array()) return fail(wrong(key, "a list of bytes or base64 text"));
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        auto b = json::as_u8(item);
        if (!b) return fail(wrong(key, "a list of bytes or base64 text"));
        out.push_back(*b);
    }
    return out;
}

Status register_all(App& app, std::string_view facility, std::vector<OperationEntry> entries) {
    for (auto& entry : entries) {
        std::string key = std::string(facility) + "|" + std::string(entry.name);
        auto run = std::move(entry.run);
        auto ok = app.register_operation(std::move(key), [run](InvokeCall& call) {
            Result<json::Json> reply = run(*call.app, call);
            if (reply)
                call.responder.resolve(std::move(*reply));
            else
                call.responder.reject(std::move(reply.error()));
        });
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
    std::erase_if(entries_, [&](const Entry& e) { return !app.has_window(e.window); });
    const std::uint32_t id = next_++;
    entries_.push_back({window, event, id});
    return id;
}

bool ListenerBook::remove(const std::string& window, const std::string& event, std::uint32_t id) {
    return std::erase_if(entries_, [&](const Entry& e) {
               return e.id == id && e.window == window && e.event == event;
           }) != 0;
}

}  // namespace zarvel::shell::facilities::core
