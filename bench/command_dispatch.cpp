// A page call through the command layer: the bridge message read, the row found, its arguments
// decoded (numbers and flags, a record given as an array, a list of 100 texts) and the row answered, next to the
// bare JSON reading of the same message.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "common/record.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "shell/app.hpp"

namespace zarvel::bench_records {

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

}  // namespace zarvel::bench_records

namespace {

using namespace zarvel;
using bench_records::MatchRequest;

void bind_rows(commands::Binder& b) {
    b.bind<"zarvel_overlay_push_state">([](bool, std::uint32_t c, std::uint32_t, bool, std::uint32_t,
                                           std::uint32_t) -> Status { return c > 100 ? Status{fail("x")} : Status{}; });
    b.bind<"zarvel_match_room">([](MatchRequest r) { return r.region.value_or(""); });
    b.bind<"game_overlay_set_targets">([](shell::App&, std::vector<std::string> targets) { return targets.size(); });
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
    std::string list = R"({"cmd":"game_overlay_set_targets","args":{"targets":[)";
    for (int i = 0; i < 100; ++i) list += (i ? ",\"game" : "\"game") + std::to_string(i) + ".exe\"";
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
