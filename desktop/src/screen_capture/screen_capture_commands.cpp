// The share source, share frame and share session rows.
#include <thread>

#include "common/record.hpp"
#include "desktop/src/commands/registry.hpp"
#include "desktop/src/screen_capture/share_sessions.hpp"

namespace zarvel::screen_capture {

namespace {

// Null means the field was not given. Any other value must be an integer that as_u64 accepts and
// no larger than max; for example, 300 against max 255 fails, and the message names the key.
Result<std::optional<std::uint64_t>> optional_integer(const json::Json& v, std::string_view key, std::uint64_t max) {
    if (v.is_null()) return std::optional<std::uint64_t>();
    auto n = json::as_u64(v);
    if (!n || *n > max)
        return fail("invalid type: expected an integer within range for `" + std::string(key) + "`");
    return std::optional<std::uint64_t>(*n);
}

// The fields of both requests; the session request adds `frameRate`. Every field stands in the array
// form; the optional ones may be left out of the object.
using record::Absent;
// The order is fixed because read_field selects by index: 0 and 1 are strings, 2 and 3 take up to
// 0xFFFFFFFF, 4 and 5 take up to 255. The frame request uses only the first five.
constexpr record::Field kSessionFields[] = {{"sourceId"},
                                            {"kind"},
                                            {"maxWidth", Absent::object_only},
                                            {"maxHeight", Absent::object_only},
                                            {"jpegQuality", Absent::object_only},
                                            {"frameRate", Absent::object_only}};

// Reads one field (by its index in kSessionFields) into the request.
Status read_field(ZarvelStartShareSessionRequest& r, std::size_t field, const json::Json& v) {
    // The field's name, used only in error messages.
    const std::string_view key = kSessionFields[field].name;
    if (field < 2) {
        if (!v.is_string()) return fail("invalid type: expected a string for `" + std::string(key) + "`");
        (field == 0 ? r.frame.source_id : r.frame.kind) = v.get<std::string>();
        return {};
    }
    // Each limit matches its destination type, so the narrowing casts below cannot truncate; for
    // example, quality 255 fits a uint8_t.
    auto n = optional_integer(v, key, field < 4 ? 0xFFFFFFFFu : 255u);
    if (!n) return fail(std::move(n.error()));
    // A null leaves the value-initialised default set by read_request.
    if (!*n) return {};
    if (field == 2) r.frame.max_width = static_cast<std::uint32_t>(**n);
    if (field == 3) r.frame.max_height = static_cast<std::uint32_t>(**n);
    if (field == 4) r.frame.jpeg_quality = static_cast<std::uint8_t>(**n);
    if (field == 5) r.frame_rate = static_cast<std::uint8_t>(**n);
    return {};
}

Result<ZarvelStartShareSessionRequest> read_request(const json::Json& value, const record::Shape& shape) {
    // Value-initialised so that fields left out or null keep their defaults.
    ZarvelStartShareSessionRequest r{};
    // Each field value arrives with an index that read_field maps through kSessionFields.
    auto read = record::read(value, shape,
                             [&](std::size_t field, const json::Json& v) { return read_field(r, field, v); });
    if (!read) return fail(read.error());
    return r;
}

}  // namespace

Result<ZarvelShareFrameRequest> read_record(const json::Json& value, std::type_identity<ZarvelShareFrameRequest>) {
    // Limiting the shape to the first five fields means frameRate is not a field of this request.
    static constexpr record::Shape shape{"struct ZarvelShareFrameRequest",
                                         std::span(kSessionFields).first<5>()};
    auto r = read_request(value, shape);
    if (!r) return fail(r.error());
    // Only the frame part is returned; frame_rate stays at its default and is discarded.
    return std::move(r->frame);
}

Result<ZarvelStartShareSessionRequest> read_record(const json::Json& value,
                                                   std::type_identity<ZarvelStartShareSessionRequest>) {
    static constexpr record::Shape shape{"struct ZarvelStartShareSessionRequest", kSessionFields};
    return read_request(value, shape);
}

json::Json share_sources_reply(const std::vector<ShareSource>& sources) {
    // One object per source, in the listing's order, with the fields copied unchanged.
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
        // Any exception from the listing or from building the reply becomes a failed result with a
        // fixed text.
        try {
            auto list = sc::list_share_sources();
            if (!list) return fail(std::move(list.error()));
            return sc::share_sources_reply(*list);
        } catch (...) {
            return fail("Share source worker panicked");
        }
    });
    b.bind<"zarvel_capture_share_frame">([](sc::ZarvelShareFrameRequest request) -> Result<Json> {
        // Capture exceptions are turned into a fixed failure text in the same way.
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
        // The thread owns the moved reply and id and is detached, so the reply is sent from that
        // thread after the bound call has returned.
        std::thread([reply = std::move(reply), id = std::move(session_id)] { reply(sc::get_screen_share_session_frame(id)); })
            .detach();
    });
    b.bind<"zarvel_screen_share_session_stats">(
        [](std::string session_id) { return sc::screen_share_session_stats(session_id); });
    b.bind<"zarvel_stop_screen_share_session">(
        [](std::string session_id) { return sc::stop_screen_share_session(session_id); });
}

}  // namespace zarvel::commands
