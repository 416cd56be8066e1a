/*
 * Registers a fixed set of command rows onto a commands::Binder, each body turning what the
 * dispatcher handed it back into its reply, so a test can compare the reply with the call's
 * arguments. MatchRequest reaches its rows through the read_record overload below, which the
 * binder finds by its std::type_identity tag. TrayState reaches the tray rows as a std::shared_ptr
 * parameter, and the thread helpers let a row report which thread ran it. bind_sample_rows is the
 * only entry point, and it binds every row on each call.
 */
#pragma once
// A sample of command rows bound to bodies that echo what they were given, one row or more for every
// kind of argument (numbers of each width, optional values, texts, a record as an object or an array,
// lists of records and of texts, optional JSON, raw bodies, the tray state, window-guarded rows) and
// for each run mode. The dispatcher's tests, its fuzz target and its benchmark all bind these.
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "desktop/src/commands/registry.hpp"

namespace zarvel::sample_rows {

// A record with a reader and its field order, like the areas' request records.
struct MatchRequest {
    std::optional<std::string> game_id;
    std::optional<std::string> region;
};

// Reads through record::read with a callback per field, where field index 0 is gameId and 1 is
// region, in the order of fields. A null leaves that optional empty, any other non-string fails
// with that field's own message, and a failure from record::read itself is passed on as this
// Result's error.
inline Result<MatchRequest> read_record(const json::Json& v, std::type_identity<MatchRequest>) {
    static constexpr record::Field fields[] = {{"gameId", record::Absent::object_only},
                                               {"region", record::Absent::object_only}};
    static constexpr record::Shape shape{"struct MatchRequest", fields};
    MatchRequest r;
    auto read = record::read(v, shape, [&](std::size_t field, const json::Json& value) -> Status {
        if (value.is_null()) return {};
        if (!value.is_string()) return fail(field == 0 ? "gameId must be a string" : "region must be a string");
        (field == 0 ? r.game_id : r.region) = value.get<std::string>();
        return {};
    });
    if (!read) return fail(read.error());
    return r;
}

// The state the tray rows take (App::manage it to give them one).
struct TrayState {
    // A default of 7 lets a test see, through zarvel_desktop_state, that the state object reached
    // the row.
    int value = 7;
};

// std::thread::id has only stream output, so the id is formatted through an ostringstream to get
// comparable text.
inline std::string thread_id() {
    std::ostringstream o;
    o << std::this_thread::get_id();
    return o.str();
}

// The buffer starts zeroed, so a call that writes nothing gives an empty name rather than garbage.
inline std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

inline void bind_sample_rows(commands::Binder& b) {
    using commands::Call;
    using commands::RawBody;
    using commands::RawReply;
    using commands::Window;
    using Json = json::Json;
    // Answers raw bytes of call_id, a colon and since: "c1" with 5 gives the four bytes "c1:5".
    b.bind<"zarvel_get_native_preview_chunks">([](std::string call_id, std::uint64_t since) {
        std::string text = call_id + ":" + std::to_string(since);
        return RawReply{std::vector<std::uint8_t>(text.begin(), text.end())};
    });
    // Replies with the two numbers as a JSON array in argument order, showing how each width was
    // converted.
    b.bind<"zarvel_set_toggle_keys">([](shell::App&, std::int32_t mute, std::int32_t deafen) {
        return Json{mute, deafen};
    });
    // Each absent optional becomes JSON null in the reply, so a test can tell an omitted argument
    // from a given one.
    b.bind<"zarvel_native_rtc_set_audio_tuning">([](std::string id, std::optional<float> gain,
                                                    std::optional<float> sens, std::optional<bool> autos,
                                                    std::optional<bool> ns) -> Result<Json> {
        Json out = {{"id", id}};
        out["gain"] = gain ? Json(*gain) : Json(nullptr);
        out["sens"] = sens ? Json(*sens) : Json(nullptr);
        out["auto"] = autos ? Json(*autos) : Json(nullptr);
        out["ns"] = ns ? Json(*ns) : Json(nullptr);
        return out;
    });
    // Echoes the record's two fields, with null for any field the reader left empty.
    b.bind<"zarvel_match_room">([](MatchRequest r) {
        return Json{{"gameId", r.game_id ? Json(*r.game_id) : Json(nullptr)},
                    {"region", r.region ? Json(*r.region) : Json(nullptr)}};
    });
    b.bind<"zarvel_clips_status">([] { return Json{{"available", true}}; });
    // Only id 13 fails, giving a test one known failing Status; every other id succeeds with an
    // empty Status.
    b.bind<"zarvel_clips_notice_done">([](std::uint64_t id) -> Status {
        if (id == 13) return fail("Unlucky notice");
        return {};
    });
    // Rejects a JSON payload and any byte payload under 16 bytes, so a test can reach both failure
    // messages and the success path.
    b.bind<"zarvel_overlay_push_hud">([](const RawBody& body) -> Status {
        if (body.json) return fail("Expected a raw byte payload");
        if (body.bytes.size() < 16) return fail("HUD payload too short");
        return {};
    });
    b.bind<"zarvel_overlay_push_state">(
        [](bool in_voice, std::uint32_t count, std::uint32_t speaking, bool in_call, std::uint32_t ping,
           std::uint32_t unread) { return Json{in_voice, count, speaking, in_call, ping, unread}; });
    b.bind<"zarvel_room_catalog">([](std::optional<std::string> game) { return game; });
    // Replies with the number of records read from the list.
    b.bind<"activity_set_detectables">([](std::vector<MatchRequest> list) { return list.size(); });
    b.bind<"game_overlay_set_targets">([](shell::App&, std::vector<std::string> targets) { return targets; });
    // The unnamed title-like text and flag are accepted but not echoed; the reply adds call.window
    // so a test sees the calling window.
    b.bind<"zarvel_desktop_notify">(
        [](const Call& call, shell::App&, std::string title, std::string, bool, std::optional<Json> target) {
            return Json{{"title", title},
                        {"target", target ? *target : Json(nullptr)},
                        {"window", std::string(call.window)}};
        });
    // Guarded rows.
    b.bind<"zarvel_e2ee_storage_key">(
        [](const Window&, std::string user, std::optional<std::string>) { return Json(user); });
    // A negative 64-bit value checks that signed results keep their sign in the reply.
    b.bind<"zarvel_clock_offset">([](const Window&) { return std::int64_t{-5}; });
    b.bind<"zarvel_media_preview_status">([](const Window&) { return Json{{"state", "idle"}}; });
    b.bind<"zarvel_desktop_state">([](const Window&, std::shared_ptr<TrayState> tray) {
        return Json{{"value", tray->value}};
    });
    // Succeeds only when next is a JSON object; anything else fails with "bad state".
    b.bind<"zarvel_desktop_sync">([](const Window&, std::shared_ptr<TrayState>, Json next) {
        return next.is_object() ? Status{} : Status{fail("bad state")};
    });
    // Bodies returning void; their replies show how a row with no result is answered.
    b.bind<"zarvel_desktop_action">([](const Window&, std::string) {});
    b.bind<"zarvel_voice_popout">([](const Window&, bool) {});
    b.bind<"zarvel_app_frame">([](const Window&) {});
    // kind falls back to "channel" when absent; the thread name and id show which thread the
    // dispatcher ran this row on.
    b.bind<"zarvel_media_room_join">([](const Window& w, std::optional<std::string> kind,
                                        std::optional<std::string>, std::optional<std::string>,
                                        std::optional<std::string>) {
        return Json{{"kind", kind.value_or("channel")},
                    {"thread", thread_name()},
                    {"thread_id", thread_id()},
                    {"window", w.label}};
    });
}

}  // namespace zarvel::sample_rows
