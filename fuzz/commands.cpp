// The command layer on any page message: the message is read as the page's bridge sends it
// ({"cmd", "args", "headers"}), then dispatched to rows that take every kind of argument (numbers of
// each width, optional values, texts, records as objects or arrays, lists of records and of texts,
// optional JSON, raw bodies, window-guarded rows). Every call a row takes is answered exactly once,
// with a value or one sentence.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "fuzz/check.hpp"
#include "shell/app.hpp"

namespace zarvel::fuzz_records {

struct MatchRequest {
    std::optional<std::string> game_id;
    std::optional<std::string> region;
};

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

}  // namespace zarvel::fuzz_records

namespace {

using namespace zarvel;
using commands::Binder;
using fuzz_records::MatchRequest;
using Json = json::Json;

void bind_rows(Binder& b) {
    using commands::RawBody;
    using commands::RawReply;
    using commands::Window;
    b.bind<"zarvel_get_native_preview_chunks">([](std::string id, std::uint64_t since) {
        std::string text = id + ":" + std::to_string(since);
        return RawReply{std::vector<std::uint8_t>(text.begin(), text.end())};
    });
    b.bind<"zarvel_set_toggle_keys">([](shell::App&, std::int32_t a, std::int32_t b2) { return Json{a, b2}; });
    b.bind<"zarvel_native_rtc_set_audio_tuning">([](std::string id, std::optional<float> gain,
                                                    std::optional<float> sens, std::optional<bool> a,
                                                    std::optional<bool> n) {
        return Json{{"id", id}, {"gain", gain ? Json(*gain) : Json()}, {"sens", sens ? Json(*sens) : Json()},
                    {"auto", a ? Json(*a) : Json()}, {"ns", n ? Json(*n) : Json()}};
    });
    b.bind<"zarvel_match_room">([](MatchRequest r) {
        return Json{{"gameId", r.game_id ? Json(*r.game_id) : Json()}, {"region", r.region ? Json(*r.region) : Json()}};
    });
    b.bind<"zarvel_clips_notice_done">([](std::uint64_t id) -> Status {
        if (id == 13) return fail("Unlucky notice");
        return {};
    });
    b.bind<"zarvel_overlay_push_hud">([](const RawBody& body) -> Status {
        if (body.json) return fail("Expected a raw byte payload");
        return {};
    });
    b.bind<"zarvel_overlay_push_state">([](bool v, std::uint32_t c, std::uint32_t s, bool call, std::uint32_t p,
                                           std::uint32_t u) { return Json{v, c, s, call, p, u}; });
    b.bind<"zarvel_room_catalog">([](std::optional<std::string> game) { return game; });
    b.bind<"activity_set_detectables">([](std::vector<MatchRequest> list) { return list.size(); });
    b.bind<"game_overlay_set_targets">([](shell::App&, std::vector<std::string> targets) { return targets; });
    b.bind<"zarvel_desktop_notify">([](const commands::Call& call, shell::App&, std::string title, std::string,
                                       bool, std::optional<Json> target) {
        return Json{{"title", title}, {"target", target ? *target : Json()}, {"window", std::string(call.window)}};
    });
    b.bind<"zarvel_e2ee_storage_key">([](const Window&, std::string user, std::optional<std::string>) {
        return Json(user);
    });
    b.bind<"zarvel_voice_popout">([](const Window&, bool) {});
}

struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    shell::InvokeReply reply;
};

struct World {
    std::unique_ptr<shell::App> app;
    commands::Registry registry{bind_rows, false};
    World() {
        shell::AppSettings settings;
        settings.identifier = "com.example.fuzz-commands";
        auto built = shell::AppBuilder().build(std::move(settings), shell::BackendKind::headless);
        ZARVEL_FUZZ_CHECK(built.has_value());
        app = std::move(*built);
        for (const char* label : {"main", "zarvel-tray-panel"}) {
            shell::WindowDefinition def;
            def.label = label;
            ZARVEL_FUZZ_CHECK(app->create_window(std::move(def)));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World;
    if (size < 1) return 0;
    const bool from_tray = data[0] & 1;
    const bool raw = data[0] & 2;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<shell::Bytes> body;
    if (raw) body = shell::Bytes(16, 7);
    auto parsed = shell::protocol::parse_message(text, std::move(body));
    if (auto* error = std::get_if<shell::InvokeError>(&parsed)) {
        ZARVEL_FUZZ_CHECK(!error->message.empty());
        return 0;
    }
    auto& message = std::get<shell::protocol::ParsedMessage>(parsed);
    auto answer = std::make_shared<Answer>();
    shell::InvokeCall call;
    call.window = from_tray ? "zarvel-tray-panel" : "main";
    call.command = message.command;
    call.payload = std::move(message.payload);
    call.headers = std::move(message.headers);
    call.app = world->app.get();
    call.responder = shell::InvokeResponder([answer](shell::InvokeReply reply) {
        std::lock_guard l(answer->mutex);
        answer->count++;
        answer->reply = std::move(reply);
        answer->cv.notify_all();
    });
    if (!commands::dispatch_command(world->registry, call)) return 0;
    call.responder = shell::InvokeResponder();
    std::unique_lock l(answer->mutex);
    ZARVEL_FUZZ_CHECK(answer->cv.wait_for(l, std::chrono::seconds(20), [&] { return answer->count > 0; }));
    ZARVEL_FUZZ_CHECK(answer->count == 1);
    if (auto* v = std::get_if<Json>(&answer->reply)) (void)json::dump(*v);
    if (auto* e = std::get_if<shell::InvokeError>(&answer->reply)) ZARVEL_FUZZ_CHECK(!e->message.empty());
    return 0;
}
