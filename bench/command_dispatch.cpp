// A page call through the command layer: the bridge message read, the row found, its arguments
// decoded (numbers, a record given as an array, a list of records) and the row answered, next to the
// bare JSON reading of the same message.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "desktop/src/commands/dispatcher.hpp"
#include "shell/app.hpp"

namespace zarvel::bench_records {

struct MatchRequest {
    std::optional<std::string> game_id;
    std::optional<std::string> region;
};

inline Result<MatchRequest> read_record(const json::Json& v, std::type_identity<MatchRequest>) {
    if (!v.is_object()) return fail("expected an object");
    MatchRequest r;
    for (auto [key, out] : {std::pair{"gameId", &r.game_id}, std::pair{"region", &r.region}}) {
        const json::Json* m = json::member(v, key);
        if (!m || m->is_null()) continue;
        if (!m->is_string()) return fail(std::string(key) + " must be a string");
        *out = m->get<std::string>();
    }
    return r;
}

inline std::span<const std::string_view> record_fields(std::type_identity<MatchRequest>) {
    static constexpr std::string_view fields[] = {"gameId", "region"};
    return fields;
}

}  // namespace zarvel::bench_records

namespace {

using namespace zarvel;
using bench_records::MatchRequest;

void bind_rows(commands::Binder& b) {
    b.bind<"zarvel_overlay_push_state">([](bool, std::uint32_t c, std::uint32_t, bool, std::uint32_t,
                                           std::uint32_t) -> Status { return c > 100 ? Status{fail("x")} : Status{}; });
    b.bind<"zarvel_match_room">([](MatchRequest r) { return r.region.value_or(""); });
    b.bind<"activity_set_detectables">([](std::vector<MatchRequest> list) { return list.size(); });
}

struct World {
    std::unique_ptr<shell::App> app;
    commands::Registry registry{bind_rows, false};
    World() {
        shell::AppSettings settings;
        settings.identifier = "com.example.bench-commands";
        auto built = shell::AppBuilder().build(std::move(settings), shell::BackendKind::headless);
        if (built) app = std::move(*built);
    }
};

std::string message_for(int which) {
    if (which == 0)
        return R"({"cmd":"zarvel_overlay_push_state","args":{"inVoice":true,"voiceCount":4,"speaking":1,)"
               R"("inCall":false,"pingMs":35,"teamUnread":2}})";
    if (which == 1) return R"({"cmd":"zarvel_match_room","args":{"request":["rust","eu"]}})";
    std::string list = R"({"cmd":"activity_set_detectables","args":{"list":[)";
    for (int i = 0; i < 100; ++i) list += (i ? "," : "") + std::string(R"({"gameId":"game)") + std::to_string(i) + R"(","region":"eu"})";
    return list + "]}}";
}

void dispatch(benchmark::State& state) {
    static World* world = new World;
    const std::string text = message_for(static_cast<int>(state.range(0)));
    int answered = 0;
    for (auto _ : state) {
        auto parsed = shell::protocol::parse_message(text, std::nullopt);
        auto& m = std::get<shell::protocol::ParsedMessage>(parsed);
        shell::InvokeCall call;
        call.window = "main";
        call.command = std::move(m.command);
        call.payload = std::move(m.payload);
        call.app = world->app.get();
        call.responder = shell::InvokeResponder([&answered](shell::InvokeReply) { ++answered; });
        commands::dispatch_command(world->registry, call);
    }
    if (static_cast<benchmark::IterationCount>(answered) != state.iterations()) state.SkipWithError("a call was not answered at once");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void bare_read(benchmark::State& state) {
    const std::string text = message_for(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(json::parse_strict(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(dispatch)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(bare_read)->Arg(0)->Arg(1)->Arg(2);
