// zarvel-command-harness: the command layer of zarvel-desktop behind a headless shell, driven by JSON
// lines. For end-to-end tests and for checking commands by hand.
//
// Each input line is one call:
//     {"window": "main", "command": "zarvel_clips_status", "args": {…}}
// with optional members "id" (any JSON value, echoed in the reply) and "body" (standard base64: the
// call carries these raw bytes instead of JSON arguments). "window" defaults to "main", "args" to {}.
//
// Each reply is one line, in the order the replies arrive (task commands may answer late):
//     {"ok": <value>}            a JSON answer
//     {"bytes": "<base64>"}      a raw-bytes answer
//     {"error": "<sentence>"}    a rejection
// with "id" added when the call had one. Every event a command sends to the pages is one line
//     {"event": "<name>", "target": <window label or null>, "payload": <value>}
// A line that is not a call is answered {"error": "harness: …"}. At the end of the input the harness
// waits for every open call, then exits with 0.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/commands/areas.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "shell/app.hpp"
#include "desktop/src/lib/lib.hpp"

namespace {

using Json = zarvel::json::Json;
using namespace zarvel;
namespace zjson = zarvel::json;

std::mutex g_out_mutex;

void write_line(const Json& line) {
    const std::string text = zjson::dump(line) + "\n";
    std::lock_guard lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

struct Harness {
    shell::App* app = nullptr;
    std::atomic<long> open_calls{0};
    std::atomic<bool> input_done{false};

    void maybe_finish() {
        if (input_done.load() && open_calls.load() == 0) app->exit(0);
    }

    // On the main thread: one input line.
    void handle(const std::string& line) {
        auto parsed = zjson::parse_strict(line);
        if (!parsed || !parsed->is_object()) {
            write_line({{"error", "harness: each line must be one JSON object"}});
            return;
        }
        const Json& msg = *parsed;
        const Json* id = zjson::member(msg, "id");
        auto reply = [id = id ? std::optional<Json>(*id) : std::nullopt](Json out) {
            if (id) out["id"] = *id;
            write_line(out);
        };
        const Json* window = zjson::member(msg, "window");
        const Json* command = zjson::member(msg, "command");
        const Json* args = zjson::member(msg, "args");
        const Json* body = zjson::member(msg, "body");
        if (!command || !command->is_string())
            return reply({{"error", "harness: \"command\" must be a text"}});
        if (window && !window->is_string()) return reply({{"error", "harness: \"window\" must be a text"}});
        if (args && !args->is_object()) return reply({{"error", "harness: \"args\" must be an object"}});
        shell::InvokePayload payload = args ? *args : Json::object();
        if (body) {
            if (!body->is_string()) return reply({{"error", "harness: \"body\" must be base64 text"}});
            auto bytes = base64_decode(body->get<std::string>());
            if (!bytes) return reply({{"error", "harness: \"body\" is not standard base64"}});
            payload = shell::Bytes(bytes->begin(), bytes->end());
        }

        open_calls.fetch_add(1);
        app->invoke(window ? window->get<std::string>() : "main", command->get<std::string>(),
                    std::move(payload), [this, reply](shell::InvokeReply r) {
                        if (auto* v = std::get_if<Json>(&r))
                            reply({{"ok", *v}});
                        else if (auto* b = std::get_if<shell::Bytes>(&r))
                            reply({{"bytes", base64_encode(std::span<const std::uint8_t>(*b))}});
                        else
                            reply({{"error", std::get<shell::InvokeError>(r).message}});
                        open_calls.fetch_sub(1);
                        app->post([this] { maybe_finish(); });
                    });
    }
};

}  // namespace

int main() {
    auto context = config::context_thread_main(config::frontend_asset_table());
    if (!context) {
        std::cerr << "[command-harness] building the configuration failed: " << context.error() << "\n";
        return 101;
    }

    auto registry = std::make_shared<const commands::Registry>(commands::bind_command_areas);
    shell::AppBuilder builder;
    builder.invoke_handler(commands::make_invoke_handler(registry));
    // The program's own settings and set-up hook: the main window, the tray panel and TrayState.
    auto shared = std::make_shared<const config::AppContext>(std::move(*context));
    shell::AppSettings settings = lib::shell_settings(shared);
    builder.setup([shared](shell::App& a) { return lib::setup(a, *shared); });
    // The same access rules as calls from the program's pages.
    builder.access_gate([shared](const shell::InvokeCall& call) { return lib::check_page_call(*shared, call); });
    auto built = builder.build(std::move(settings), shell::BackendKind::headless);
    if (!built) {
        std::cerr << "[command-harness] error while building Zarvel: " << built.error() << "\n";
        return 101;
    }
    std::unique_ptr<shell::App> app = std::move(*built);
    Harness harness;
    harness.app = app.get();
    app->set_event_observer(
        [](const std::string& event, const std::optional<std::string>& target, const Json& payload) {
            write_line(
                {{"event", event}, {"target", target ? Json(*target) : Json(nullptr)}, {"payload", payload}});
        });

    std::thread reader;
    const int code = app->run([&](shell::App& a, const shell::RunEvent& ev) {
        if (ev.kind != shell::RunEventKind::ready) return;
        reader = std::thread([&harness, &a] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                a.post([&harness, line] { harness.handle(line); });
            }
            a.post([&harness] {
                harness.input_done = true;
                harness.maybe_finish();
            });
        });
    });
    if (reader.joinable()) reader.join();
    runtime::stop_runtime();
    return code;
}
