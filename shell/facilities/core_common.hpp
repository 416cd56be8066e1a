#pragma once
// What the core facilities (app, event, image, path, resources, webview, window) share: the window a
// call acts on and the registration of one facility's operations (their arguments are read by
// shell/facilities/args.hpp). Main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/facilities/args.hpp"

namespace zarvel::shell::facilities::core {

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
