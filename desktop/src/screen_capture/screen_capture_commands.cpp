// The share source, share frame and share session rows.
#include <thread>

#include "desktop/src/commands/registry.hpp"
#include "desktop/src/screen_capture/share_sessions.hpp"

namespace zarvel::screen_capture {

namespace {

Result<std::optional<std::uint64_t>> optional_integer(const json::Json& obj, const char* key, std::uint64_t max) {
    const json::Json* v = json::member(obj, key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>();
    auto n = json::as_u64(*v);
    if (!n || *n > max) return fail(std::string("invalid type: expected an integer within range for `") + key + "`");
    return std::optional<std::uint64_t>(*n);
}

Result<ZarvelShareFrameRequest> read_frame_fields(const json::Json& obj) {
    ZarvelShareFrameRequest r;
    const json::Json* source = json::member(obj, "sourceId");
    const json::Json* kind = json::member(obj, "kind");
    if (source && !source->is_string()) return fail("invalid type: expected a string for `sourceId`");
    if (kind && !kind->is_string()) return fail("invalid type: expected a string for `kind`");
    auto w = optional_integer(obj, "maxWidth", 0xFFFFFFFFu);
    if (!w) return fail(std::move(w.error()));
    auto h = optional_integer(obj, "maxHeight", 0xFFFFFFFFu);
    if (!h) return fail(std::move(h.error()));
    auto q = optional_integer(obj, "jpegQuality", 255);
    if (!q) return fail(std::move(q.error()));
    if (!source) return fail("missing field `sourceId`");
    if (!kind) return fail("missing field `kind`");
    r.source_id = source->get<std::string>();
    r.kind = kind->get<std::string>();
    if (*w) r.max_width = static_cast<std::uint32_t>(**w);
    if (*h) r.max_height = static_cast<std::uint32_t>(**h);
    if (*q) r.jpeg_quality = static_cast<std::uint8_t>(**q);
    return r;
}

}  // namespace

Result<ZarvelShareFrameRequest> read_record(const json::Json& obj, std::type_identity<ZarvelShareFrameRequest>) {
    return read_frame_fields(obj);
}
std::span<const std::string_view> record_fields(std::type_identity<ZarvelShareFrameRequest>) {
    static constexpr std::string_view kFields[] = {"sourceId", "kind", "maxWidth", "maxHeight", "jpegQuality"};
    return kFields;
}

Result<ZarvelStartShareSessionRequest> read_record(const json::Json& obj,
                                                   std::type_identity<ZarvelStartShareSessionRequest>) {
    auto frame = read_frame_fields(obj);
    if (!frame) return fail(std::move(frame.error()));
    auto rate = optional_integer(obj, "frameRate", 255);
    if (!rate) return fail(std::move(rate.error()));
    ZarvelStartShareSessionRequest r{std::move(*frame), std::nullopt};
    if (*rate) r.frame_rate = static_cast<std::uint8_t>(**rate);
    return r;
}
std::span<const std::string_view> record_fields(std::type_identity<ZarvelStartShareSessionRequest>) {
    static constexpr std::string_view kFields[] = {"sourceId", "kind", "maxWidth", "maxHeight", "jpegQuality",
                                                   "frameRate"};
    return kFields;
}

json::Json share_sources_reply(const std::vector<ShareSource>& sources) {
    json::Json out = json::Json::array();
    for (const auto& s : sources) {
        json::Json o = json::Json::object();
        o["id"] = s.id;
        o["kind"] = s.kind;
        o["title"] = s.title;
        o["appName"] = s.app_name;
        o["width"] = s.width;
        o["height"] = s.height;
        o["thumbnailDataUrl"] = s.thumbnail_data_url;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace zarvel::screen_capture

namespace zarvel::commands {

void bind_screen_capture_commands(Binder& b) {
    namespace sc = screen_capture;
    b.bind<"zarvel_list_share_sources">([]() -> Result<Json> {
        try {
            auto list = sc::list_share_sources();
            if (!list) return fail(std::move(list.error()));
            return sc::share_sources_reply(*list);
        } catch (...) {
            return fail("Share source worker panicked");
        }
    });
    b.bind<"zarvel_capture_share_frame">([](sc::ZarvelShareFrameRequest request) -> Result<Json> {
        try {
            auto frame = sc::capture_share_frame(request);
            if (!frame) return fail(std::move(frame.error()));
            return sc::share_frame_json(*frame);
        } catch (...) {
            return fail("Share capture worker panicked");
        }
    });
    b.bind<"zarvel_start_screen_share_session">(
        [](sc::ZarvelStartShareSessionRequest request) { return sc::start_screen_share_session(request); });
    // The wait for a frame (up to 1.2 s) runs on a thread of its own, never on the main thread.
    b.bind<"zarvel_get_screen_share_session_frame">([](Reply<Json> reply, std::string session_id) {
        std::thread([reply = std::move(reply), id = std::move(session_id)] { reply(sc::get_screen_share_session_frame(id)); })
            .detach();
    });
    b.bind<"zarvel_screen_share_session_stats">(
        [](std::string session_id) { return sc::screen_share_session_stats(session_id); });
    b.bind<"zarvel_stop_screen_share_session">(
        [](std::string session_id) { return sc::stop_screen_share_session(session_id); });
}

}  // namespace zarvel::commands
