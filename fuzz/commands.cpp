// The command layer on any page message: the message is read as the page's bridge sends it
// ({"cmd", "args", "headers"}), then dispatched to the sample rows (tests/support/sample_rows.hpp),
// which take every kind of argument. Every call a row takes is answered exactly once, with a value or
// one sentence.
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

#include "desktop/src/commands/dispatcher.hpp"
#include "fuzz/check.hpp"
#include "shell/app.hpp"
#include "tests/support/sample_rows.hpp"

namespace {

using namespace zarvel;
using Json = json::Json;

// Fuzzes command dispatch. One World, a headless app with the main and tray panel windows plus a
// registry of the sample rows, is built on the first input and kept for the whole run. Bit 0 of an
// input's first byte picks the calling window, bit 1 attaches a 16-byte body, and the remaining
// bytes are the message text. A parse error must carry text. A dispatched call is answered through
// a responder that counts each reply into an Answer under its mutex, and the target then requires
// exactly one reply within 20 seconds.
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    shell::InvokeReply reply;
};

struct World {
    std::unique_ptr<shell::App> app;
    commands::Registry registry{sample_rows::bind_sample_rows, false};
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
    // Shared so that the responder, wherever the row keeps it, still reaches a live Answer after
    // this function returns.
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
    // When dispatch answers false, no reply is awaited.
    if (!commands::dispatch_command(world->registry, call)) return 0;
    // Replaces this function's copy of the responder, so only the copies held by the dispatched
    // call remain.
    call.responder = shell::InvokeResponder();
    std::unique_lock l(answer->mutex);
    ZARVEL_FUZZ_CHECK(answer->cv.wait_for(l, std::chrono::seconds(20), [&] { return answer->count > 0; }));
    ZARVEL_FUZZ_CHECK(answer->count == 1);
    // Dumping a JSON reply runs the serializer on whatever the row answered.
    if (auto* v = std::get_if<Json>(&answer->reply)) (void)json::dump(*v);
    if (auto* e = std::get_if<shell::InvokeError>(&answer->reply)) ZARVEL_FUZZ_CHECK(!e->message.empty());
    return 0;
}
