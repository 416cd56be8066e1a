#pragma once
// What the core facilities (app, event, image, path, resources, webview, window) share: strict
// reading of a call's arguments, the window a call acts on, and the registration of one facility's
// operations. Main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "shell/app.hpp"

namespace zarvel::shell::facilities::core {

// The JSON arguments of one call, checked against the keys its operation takes. A null member
// counts as absent. Every error names the operation and the key.
class Args {
public:
    // Fails when the call carries a raw body, its arguments are not an object, or it has a key the
    // operation does not take.
    static Result<Args> read(const InvokeCall& call, const std::vector<std::string_view>& keys);

    const std::string& operation() const { return operation_; }
    bool has(std::string_view key) const { return get(key) != nullptr; }
    const json::Json* get(std::string_view key) const;

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::int32_t> i32(std::string_view key) const;
    Result<std::vector<std::string>> texts(std::string_view key) const;
    // A list of byte values (0 to 255) or the bytes in standard base64.
    Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;

    // "The argument "<key>" of <operation> must be <what>".
    std::string wrong(std::string_view key, std::string_view what) const;
    // "The operation <operation> needs the argument "<key>"".
    std::string missing(std::string_view key) const;

private:
    std::string operation_;
    const json::Json* args_ = nullptr;  // the call's; the call outlives the reading
};

// An operation that answers at once with a JSON value or an error sentence.
using Operation = std::function<Result<json::Json>(App& app, const InvokeCall& call)>;

struct OperationEntry {
    std::string_view name;
    Operation run;
};

// Registers "<facility>|<name>" for each entry.
Status register_all(App& app, std::string_view facility, std::vector<OperationEntry> entries);

// The window a call acts on: its "label" argument, else the calling window. Fails when there is no
// such window.
Result<std::string> target_window(App& app, const InvokeCall& call, const Args& args);

// "There is no window labelled "<label>"".
std::string no_window(const std::string& label);
// The sentence of an operation that has nothing to act on without a display.
std::string needs_display(std::string_view operation);

// Event names: non-empty; ASCII letters, digits and - _ : /.
bool is_event_name(std::string_view name);

// The listeners pages registered, per window: the page keeps the handlers, the shell keeps which
// numbers each window holds for which event. Numbers start at 1 and are never reused.
class ListenerBook {
public:
    // A new number; first forgets the listeners of windows that are gone.
    std::uint32_t add(const App& app, const std::string& window, const std::string& event);
    // False when the window holds no such number for that event.
    bool remove(const std::string& window, const std::string& event, std::uint32_t id);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string window;
        std::string event;
        std::uint32_t id;
    };
    std::vector<Entry> entries_;
    std::uint32_t next_ = 1;
};

Status register_app_facility(App& app);
Status register_event_facility(App& app);
Status register_image_facility(App& app);
Status register_path_facility(App& app);
Status register_resources_facility(App& app);
Status register_webview_facility(App& app);
Status register_window_facility(App& app);

}  // namespace zarvel::shell::facilities::core
