// A page call through the command layer: the bridge message read, the row found among the sample rows
// (tests/support/sample_rows.hpp), its arguments decoded (numbers and flags, a record given as an
// array, a list of 100 texts) and the row answered, next to the bare JSON reading of the same message.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "desktop/src/commands/dispatcher.hpp"
#include "shell/app.hpp"
#include "tests/support/sample_rows.hpp"

namespace {

using namespace zarvel;

struct World {
    std::unique_ptr<shell::App> app;
    commands::Registry registry{sample_rows::bind_sample_rows, false};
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
