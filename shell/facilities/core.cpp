// The shell's core facilities: application information, events, images, paths, resources, web views
// and windows. This file registers them all and holds the two smallest (app and resources).
#include <memory>

#include "shell/facilities.hpp"
#include "shell/facilities/core_common.hpp"

namespace zarvel::shell::facilities {

namespace core {

namespace {

using Json = json::Json;

// The version of this shell (its bridge protocol and facilities), apart from the program's own.
constexpr const char* kShellVersion = "0.1.0";
// How this build is packaged for Linux: as a Debian package.
constexpr const char* kBundleType = "deb";

// Wraps a value that depends only on the App as an operation that takes no arguments; because it
// reads them with core wording and an empty key list, an empty object or null passes, while any
// key fails.
Operation fixed(std::function<Json(const App&)> value) {
    return [value](App& app, const InvokeCall& call) -> Result<Json> {
        auto args = Args::read(Wording::core, call, {});
        if (!args) return fail(args.error());
        return value(app);
    };
}

}  // namespace

Status register_app_facility(App& app) {
    // The book is shared by the register_listener and remove_listener closures, so numbers handed
    // out by one can be found by the other for the life of those registrations.
    auto book = std::make_shared<ListenerBook>();
    return register_all(
        app, "app",
        {
            {"name", fixed([](const App& a) { return Json(a.settings().product_name); })},
            {"version", fixed([](const App& a) { return Json(a.settings().version); })},
            {"shell_version", fixed([](const App&) { return Json(kShellVersion); })},
            {"identifier", fixed([](const App& a) { return Json(a.settings().identifier); })},
            {"bundle_type", fixed([](const App&) { return Json(kBundleType); })},
            {"supports_multiple_windows", fixed([](const App&) { return Json(true); })},
            // Application events reach the page's own listeners; the shell keeps the numbers.
            {"register_listener",
             [book](App& a, const InvokeCall& call) -> Result<Json> {
                 auto args = Args::read(Wording::core, call, {"event"});
                 if (!args) return fail(args.error());
                 auto event = args->text("event");
                 if (!event) return fail(event.error());
                 // The name is checked after it is known to be text, so a number gives the "a
                 // text" sentence and "a b" gives "an event name".
                 if (!is_event_name(*event)) return fail(args->wrong("event", "an event name"));
                 // The listener is recorded for the calling window, and the new number is the
                 // reply the page keeps for remove_listener.
                 return book->add(a, call.window, *event);
             }},
            {"remove_listener",
             [book](App&, const InvokeCall& call) -> Result<Json> {
                 auto args = Args::read(Wording::core, call, {"event", "id"});
                 if (!args) return fail(args.error());
                 auto event = args->text("event");
                 if (!event) return fail(event.error());
                 auto id = args->u32("id");
                 if (!id) return fail(id.error());
                 // Removal needs the calling window, the event and the number to match, so a
                 // window cannot remove another window's listener, and a number given with the
                 // wrong event fails.
                 if (!book->remove(call.window, *event, *id))
                     return fail("This window has no listener " + std::to_string(*id) + " for that event");
                 // Success replies with JSON null; the reply carries no value.
                 return nullptr;
             }},
        });
}

Status register_resources_facility(App& app) {
    return register_all(app, "resources", {{"close", [](App& a, const InvokeCall& call) -> Result<Json> {
                                                auto args = Args::read(Wording::core, call, {"rid"});
                                                if (!args) return fail(args.error());
                                                // The number is read with u32, so a value above
                                                // 4294967295 is refused as not a whole number in
                                                // range.
                                                auto rid = args->u32("rid");
                                                if (!rid) return fail(rid.error());
                                                if (!a.resources().close(*rid))
                                                    return fail("There is no resource with that number");
                                                return nullptr;
                                            }}});
}

}  // namespace core

Status register_core_facilities(App& app) {
    for (auto* step :
         {&core::register_app_facility, &core::register_event_facility, &core::register_image_facility,
          &core::register_path_facility, &core::register_resources_facility, &core::register_webview_facility,
          &core::register_window_facility}) {
        // Registration stops at the first step that fails and returns its status; facilities
        // registered by earlier steps stay registered.
        if (auto ok = step(app); !ok) return ok;
    }
    return {};
}

}  // namespace zarvel::shell::facilities
