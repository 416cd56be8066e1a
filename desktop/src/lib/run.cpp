// Start-up of zarvel-desktop: configuration, plug-ins, hooks, build, event loop.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "common/log.hpp"
#include "common/stack_thread.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/commands/areas.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "desktop/src/lib/access/access_table.hpp"
#include "desktop/src/lib/isolation/isolation.hpp"
#include "desktop/src/lib/updater/updater_plugin.hpp"
#include "common/json.hpp"
#include "desktop/src/lib/lib.hpp"
#include "desktop/src/lib/own_session_bus.hpp"
#include "desktop/src/lib/test_seams.hpp"
#include "shell/plugins.hpp"

namespace zarvel::lib {

namespace {

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    // The remaining threads end with the process; nothing is torn down one by one.
    std::_Exit(code);
}

[[noreturn]] void startup_failure(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(101);
}

int logical(double pixels) {
    return static_cast<int>(std::lround(pixels));
}

shell::WindowDefinition window_definition(const config::WindowDefinition& def) {
    shell::WindowDefinition out;
    out.label = def.label;
    out.url = def.page;
    out.title = def.title;
    out.size = {logical(def.size.width), logical(def.size.height)};
    if (def.min_size.width > 0 || def.min_size.height > 0)
        out.min_size = shell::Size{logical(def.min_size.width), logical(def.min_size.height)};
    if (def.max_size) out.max_size = shell::Size{logical(def.max_size->width), logical(def.max_size->height)};
    out.visible = def.visible;
    out.focused = def.focus;
    out.resizable = def.resizable;
    out.decorations = def.decorations;
    out.transparent = def.transparent;
    out.always_on_top = def.always_on_top;
    out.skip_taskbar = def.skip_taskbar;
    out.background = {def.background_color.r, def.background_color.g, def.background_color.b,
                      def.background_color.a};
    return out;
}

shell::SchemeResponse page_response(config::AssetResponse asset) {
    shell::SchemeResponse out;
    out.status = asset.status;
    if (!asset.mime_type.empty()) out.headers.push_back({"Content-Type", asset.mime_type});
    for (auto& [name, value] : asset.headers) out.headers.push_back({std::move(name), std::move(value)});
    out.body = std::move(asset.body);
    return out;
}

// The configuration thread's body: the whole AppContext in one call, or the reason it failed.
Result<std::shared_ptr<const config::AppContext>> build_configuration() {
    std::optional<Result<config::AppContext>> built;
    auto started = run_on_thread_with_stack(kConfigThreadStack, "zarvel-config", [&built] {
        try {
            if (auto fault = test_config_fault()) {
                built.emplace(fail(*fault));
                return;
            }
            built.emplace(config::context_thread_main(config::frontend_asset_table()));
        } catch (const std::exception& e) {
            built.emplace(fail(e.what()));
        } catch (...) {
            built.emplace(fail("unknown failure"));
        }
    });
    if (!started) startup_failure("error while starting the configuration thread: " + started.error());
    if (!built || !*built) return fail(built ? built->error() : std::string("no result"));
    return std::make_shared<const config::AppContext>(std::move(**built));
}

}  // namespace

shell::AppSettings shell_settings(std::shared_ptr<const config::AppContext> context) {
    shell::AppSettings settings;
    const auto& configuration = context->configuration;
    settings.identifier = configuration.identifier;
    settings.product_name = configuration.product_name;
    settings.version = configuration.version;
    for (const auto& def : configuration.windows) {
        settings.windows.push_back(window_definition(def));
        if (def.label == kMainWindow) settings.windows.back().on_page_load = &on_main_page_load;
        install_test_probe(settings.windows.back());
    }
    settings.pages = [context](shell::SchemeRequest request, shell::SchemeResponder responder) {
        responder.respond(page_response(config::serve_asset(*context->assets, shell::uri_path(request.uri),
                                                            context->page_policy_input())));
    };
    return settings;
}

Status check_page_call(const config::AppContext& context, const shell::InvokeCall& call) {
    access::Caller caller;
    caller.window = call.window;
    caller.webview = call.window;
    caller.page = access::classify_origin(call.origin, false);
    // A name of the "<facility>|<operation>" form is a shell operation; anything else takes the road
    // of the program's own commands, where the dispatcher refuses the names it does not have.
    const bool own_command = !access::parse_operation_key(call.command).has_value();
    static const json::Json kNoArguments = json::Json::object();
    return access::check_call(context.access, caller, call.command, call.args() ? *call.args() : kNoArguments,
                              own_command);
}

std::variant<shell::protocol::ParsedMessage, shell::InvokeError> open_page_message(
    const config::AppContext& context, const std::string& json_text, std::optional<shell::Bytes> raw_body) {
    const shell::InvokeError refused{std::string(isolation::kNotSealedSentence)};
    // A sealed call carries its body inside the seal: a body beside it did not come through the frame.
    if (raw_body) return refused;
    auto message = json::parse_strict(json_text);
    if (!message || !isolation::is_sealed_message(*message)) {
        diag("isolation", "a call that was not sealed by the isolation page was refused");
        return refused;
    }
    auto opened = isolation::open_sealed_call(*message, context.isolation.per_start_key);
    if (!opened) return shell::InvokeError{opened.error()};
    return shell::protocol::read_message(opened->message, std::move(opened->body));
}

void serve_isolation_request(const config::AppContext& context, const shell::App* app,
                             const shell::SchemeRequest& request, const shell::SchemeResponder& responder) {
    // The page carries this start's call key: it is served only into a window that shows one of the
    // program's own pages.
    std::optional<shell::WindowInfo> window;
    if (app && !request.window.empty()) window = app->window_info(request.window);
    if (!window || shell::protocol::url_origin(window->url) != shell::kOwnPageOrigin)
        return responder.respond(shell::SchemeResponse{403, {{"Cache-Control", "no-store"}}, {}, nullptr});
    auto page = isolation::serve_isolation_page(request.uri, context.isolation.per_start_key,
                                                shell::kOwnPageOrigin);
    shell::SchemeResponse out;
    out.status = page.status;
    for (auto& [name, value] : page.headers) out.headers.push_back({std::move(name), std::move(value)});
    out.body.assign(page.body.begin(), page.body.end());
    responder.respond(std::move(out));
}

void run() {
    // 0. A session bus of our own under an X server that has none (before any thread or bus use).
    start_own_session_bus_if_none();

    // 1. The configuration and the asset table, on a thread with an 8 MiB stack.
    auto context = build_configuration();
    if (!context) startup_failure("error while building the configuration of Zarvel: " + context.error());
    std::shared_ptr<const config::AppContext> ctx = *context;

    // 2-3. The builder and the plug-ins, in this order.
    shell::AppBuilder builder;
    json::Json updater_settings = json::Json::object();
    if (auto it = ctx->configuration.plugins.find("updater"); it != ctx->configuration.plugins.end())
        updater_settings = *it;
    builder.plugin(shell::plugins::notification())
        .plugin(shell::plugins::opener())
        .plugin(shell::plugins::process())
        .plugin(shell::plugins::single_instance(&on_second_instance))
        .plugin(updater::updater_plugin(std::move(updater_settings)));

    // 4-7. The hooks, the clip scheme and the command handler.
    builder.setup([ctx](shell::App& app) { return setup(app, *ctx); });
    builder.on_window_event(&on_main_window_event);
    builder.register_asynchronous_uri_scheme(kClipScheme, &spawn_clip_request_thread);
    auto registry = std::make_shared<const commands::Registry>(&commands::bind_command_areas);
    builder.invoke_handler(wrap_invoke_handler(commands::make_invoke_handler(registry)));

    // Every page call: filtered and sealed in the isolation frame, opened here under this start's key,
    // then checked against the access rules before it reaches a shell operation or the dispatcher.
    auto built_app = std::make_shared<shell::App*>(nullptr);
    builder.register_asynchronous_uri_scheme(
        ctx->isolation.scheme, [ctx, built_app](shell::SchemeRequest request, shell::SchemeResponder responder) {
            serve_isolation_request(*ctx, *built_app, request, responder);
        });
    builder.page_script(isolation::main_frame_script(ctx->isolation.scheme));
    builder.message_opener([ctx](const std::string& json_text, std::optional<shell::Bytes> body) {
        return open_page_message(*ctx, json_text, std::move(body));
    });
    builder.access_gate(
        wrap_access_gate([ctx](const shell::InvokeCall& call) { return check_page_call(*ctx, call); }));

    // 8. The application.
    auto app = builder.build(shell_settings(ctx));
    if (!app) startup_failure("error while building Zarvel: " + app.error());
    *built_app = app->get();
    // The configuration, for the commands that report the application's identity (read-only).
    (*app)->manage(std::const_pointer_cast<config::AppContext>(ctx));

    // 9. The event loop, until exit.
    int code = (*app)->run(&app_exit_hook);
    end_process(code);
}

}  // namespace zarvel::lib
