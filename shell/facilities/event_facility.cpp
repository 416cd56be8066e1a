// The event facility: pages emit events to every window or to one, and register the numbers of
// their listeners (the handlers themselves stay in the page script).
#include <memory>

#include "shell/facilities/core_common.hpp"

namespace zarvel::shell::facilities::core {

namespace {

using Json = json::Json;

// Reads the required "event" text and keeps it only if is_event_name accepts it. A missing or
// non-text value fails with the error Args reports, and a bad name fails with a message listing
// the allowed characters.
Result<std::string> event_argument(const Args& args) {
    auto event = args.text("event");
    if (!event) return fail(event.error());
    if (!is_event_name(*event))
        return fail(args.wrong("event", "an event name of letters, digits, -, _, : or /"));
    return event;
}

// A missing "payload" becomes JSON null, so emit and emit_to always pass a value; a present one is
// copied as given.
Json payload_argument(const Args& args) {
    const Json* payload = args.get("payload");
    return payload ? *payload : Json(nullptr);
}

}  // namespace

Status register_event_facility(App& app) {
    // Only the listen and unlisten closures capture this book, so a listener added through one can
    // be removed through the other for as long as the operations stay registered.
    auto book = std::make_shared<ListenerBook>();
    return register_all(
        app, "event",
        {
            {"emit",
             [](App& a, const InvokeCall& call) -> Result<Json> {
                 auto args = Args::read(Wording::core, call, {"event", "payload"});
                 if (!args) return fail(args.error());
                 auto event = event_argument(*args);
                 if (!event) return fail(event.error());
                 a.emit(*event, payload_argument(*args));
                 return nullptr;
             }},
            {"emit_to",
             [](App& a, const InvokeCall& call) -> Result<Json> {
                 auto args = Args::read(Wording::core, call, {"target", "event", "payload"});
                 if (!args) return fail(args.error());
                 auto target = args->text("target");
                 if (!target) return fail(target.error());
                 // A label read successfully can still be empty; that is refused before the event
                 // name is checked.
                 if (target->empty()) return fail(args->wrong("target", "a window label"));
                 auto event = event_argument(*args);
                 if (!event) return fail(event.error());
                 // Like an emit to every window, an event for a window that is not open reaches nobody.
                 a.emit_to(*target, *event, payload_argument(*args));
                 return nullptr;
             }},
            {"listen",
             [book](App& a, const InvokeCall& call) -> Result<Json> {
                 auto args = Args::read(Wording::core, call, {"event"});
                 if (!args) return fail(args.error());
                 auto event = event_argument(*args);
                 if (!event) return fail(event.error());
                 // The book files the listener under the calling window and the event, and
                 // whatever add returns is the page's reply.
                 return book->add(a, call.window, *event);
             }},
            {"unlisten",
             [book](App&, const InvokeCall& call) -> Result<Json> {
                 auto args = Args::read(Wording::core, call, {"event", "eventId"});
                 if (!args) return fail(args.error());
                 auto event = event_argument(*args);
                 if (!event) return fail(event.error());
                 auto id = args->u32("eventId");
                 if (!id) return fail(id.error());
                 // Removal is keyed by the calling window too, so one window cannot drop another
                 // window's listener that has the same event and number.
                 if (!book->remove(call.window, *event, *id))
                     return fail("This window has no listener " + std::to_string(*id) + " for that event");
                 return nullptr;
             }},
        });
}

}  // namespace zarvel::shell::facilities::core
