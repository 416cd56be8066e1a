// Test controls (only with --test-control): scripted replies per route, the request log, the clock.
#include "core-stand-in/server.hpp"

STANDIN_ROUTES(control_routes) {
    using namespace standin;
    // A body that does not parse becomes JSON null, which each handler's is_object check rejects.
    auto parse = [](const Call& call) -> Json {
        try {
            return Json::parse(call.request.body());
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    // Wraps a handler so that, without test control, the route answers 404 exactly like an unknown
    // path.
    auto guarded = [](HttpHandler h) {
        return [h = std::move(h)](Call& call) {
            if (!call.state.test_control()) return error_response(404, "not_found", "No such route");
            return h(call);
        };
    };
    // {"method", "path", "status", "headers": [[name, value]…] or {name: value}, "body" (JSON) or
    //  "body_text", "content_type", "delay_ms", "times" (default 1; 0 = every time)}
    routes.http("POST", "/__standin/reply", guarded([parse](Call& call) {
                    Json j = parse(call);
                    if (!j.is_object() || !j.contains("method") || !j.contains("path"))
                        return error_response(400, "bad_request", "method and path are needed");
                    State::ScriptedReply r;
                    // The status defaults to 200 when absent.
                    r.status = j.value("status", 200u);
                    // Headers may be given as an object of name to value or as an array of [name,
                    // value] pairs; any other shape adds no headers.
                    if (j.contains("headers")) {
                        const Json& h = j["headers"];
                        if (h.is_object())
                            for (auto it = h.begin(); it != h.end(); ++it)
                                r.headers.emplace_back(it.key(), it.value().get<std::string>());
                        else if (h.is_array())
                            for (const auto& pair : h)
                                r.headers.emplace_back(pair.at(0).get<std::string>(),
                                                       pair.at(1).get<std::string>());
                    }
                    // body_text is sent verbatim and takes precedence over body, which is
                    // serialised back to compact JSON text.
                    if (j.contains("body_text"))
                        r.body = j["body_text"].get<std::string>();
                    else if (j.contains("body"))
                        r.body = j["body"].dump();
                    // The content type defaults to application/json, even when body_text is used.
                    r.content_type = j.value("content_type", std::string("application/json"));
                    r.delay_ms = j.value("delay_ms", 0);
                    call.state.script_reply(j["method"].get<std::string>(), j["path"].get<std::string>(),
                                            std::move(r), j.value("times", 1));
                    return json_response(200, {{"ok", true}});
                }));
    // Returns the state's request log as it stands; /requests/clear empties it.
    routes.http("GET", "/__standin/requests",
                guarded([](Call& call) { return json_response(200, call.state.request_log()); }));
    routes.http("POST", "/__standin/requests/clear", guarded([](Call& call) {
                    call.state.clear_request_log();
                    return json_response(200, {{"ok", true}});
                }));
    routes.http("POST", "/__standin/clock", guarded([parse](Call& call) {
                    Json j = parse(call);
                    // The offset must be an integer number of seconds, for example {"offset":
                    // 3600}. The reply's "now" is read after setting it, so it already includes
                    // the offset.
                    if (!j.is_object() || !j.contains("offset") || !j["offset"].is_number_integer())
                        return error_response(400, "bad_request", "offset (seconds) is needed");
                    call.state.set_clock_offset(j["offset"].get<std::int64_t>());
                    return json_response(200, {{"ok", true}, {"now", call.state.now()}});
                }));
    routes.http("POST", "/__standin/token-delivery", guarded([parse](Call& call) {
                    Json j = parse(call);
                    // A non-object body or a missing "delivery" gives an empty string, which the
                    // check below rejects.
                    std::string how = j.is_object() ? j.value("delivery", std::string()) : std::string();
                    if (how != "cookie" && how != "body" && how != "both")
                        return error_response(400, "bad_request", "delivery is cookie, body or both");
                    // This takes effect for every later sign-in reply, because session_reply reads
                    // this field on each call.
                    call.state.token_delivery = how;
                    return json_response(200, {{"ok", true}});
                }));
}
