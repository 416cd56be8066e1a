/*
 * Turns the JSON arguments of the native RTC commands into request records and builds the JSON
 * replies. Each read_record lists its fields as Field entries, each pairing a record::Field (a
 * name and an absence rule) with a lambda that writes into the record being built. read_fields
 * passes them to record::read, which calls a lambda by its field index for each value it reads.
 * The value rules report failures in common/record's wording. normalise_request clamps a create
 * request's numbers into bounds, and the last three functions write the reply objects.
 */
#include "desktop/src/native_webrtc/records.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include "common/record.hpp"

namespace zarvel::native_webrtc {

namespace {

// --- reading errors, in the words of common/record ---------------------------------------------------

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
    // Wraps common/record's message as a failed Status, so each rule below can return it directly.
    return fail(record::invalid_type(v, expected));
}
std::unexpected<std::string> invalid_value(const Json& v, std::string_view expected) {
    return fail(record::invalid_value(v, expected));
}

// --- value rules --------------------------------------------------------------------------------------

Status read_string(const Json& v, std::string& out) {
    // Only a JSON string is accepted; a number or null is not converted.
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

// A null counts as no value and resets the optional; any other non-string value fails.
Status read_opt_string(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

Status read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}

// Delegates to read_bool so that a non-boolean gives the same error wording as the required form.
Status read_opt_bool(const Json& v, std::optional<bool>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    bool b = false;
    if (auto s = read_bool(v, b); !s) return s;
    out = b;
    return {};
}

// Takes both the unsigned and the signed integer forms and checks each against U's maximum, with
// name as the expected text. For example, 300 read as "u8" is above 255 and gives
// invalid_value("u8"), -1 also gives invalid_value, and 1.5 or "8" gives invalid_type.
template <class U>
Status read_uint(const Json& v, U& out, std::string_view name) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<U>::max()) return invalid_value(v, name);
        out = static_cast<U>(n);
        return {};
    }
    if (v.is_number_integer()) {
        // The n < 0 test runs first, so the cast to uint64_t only ever sees a non-negative value.
        const auto n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) return invalid_value(v, name);
        out = static_cast<U>(n);
        return {};
    }
    return invalid_type(v, name);
}

template <class U>
Status read_opt_uint(const Json& v, std::optional<U>& out, std::string_view name) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    U n{};
    if (auto s = read_uint(v, n, name); !s) return s;
    out = n;
    return {};
}

// Builds into a local vector and assigns only after every element has been read, so a failing
// element leaves out unchanged.
template <class T>
Status read_list(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& e : v) {
        if constexpr (std::is_same_v<T, std::string>) {
            std::string s;
            if (auto st = read_string(e, s); !st) return st;
            items.push_back(std::move(s));
        } else {
            // The read_record overload for T is picked by the type_identity tag, so an element is
            // read under the same object-or-array rules as a top-level record.
            auto r = read_record(e, std::type_identity<T>{});
            if (!r) return fail(r.error());
            items.push_back(std::move(*r));
        }
    }
    out = std::move(items);
    return {};
}

template <class T>
Status read_nested(const Json& v, T& out) {
    auto r = read_record(v, std::type_identity<T>{});
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
}

// --- records ------------------------------------------------------------------------------------------

// One field of a record and the rule that reads its value.
struct Field {
    record::Field field;
    // Writes straight into the record its lambda captured by reference, so a Field list may only
    // be used while that record lives.
    std::function<Status(const Json&)> read;
};

// Reads an object (keys in any order, unknown keys skipped) or an array (fields in declaration
// order; a field that may be left out of the object must still stand in the array, unless every
// field after it may be left off its end too).
Status read_fields(const Json& v, std::string_view description, std::span<const Field> fields) {
    // record::read reports fields by their position in this list, so shape_fields must keep the
    // order of fields for fields[i] to pick the right reader.
    std::vector<record::Field> shape_fields;
    shape_fields.reserve(fields.size());
    for (const auto& f : fields) shape_fields.push_back(f.field);
    const record::Shape shape(description, shape_fields);
    return record::read(v, shape, [&](std::size_t i, const Json& value) { return fields[i].read(value); });
}

constexpr auto kOptional = record::Absent::object_only;  // may be left out of the object form
constexpr auto kTrailing = record::Absent::allowed;      // may be left out, and off the array's end

// Fields 2..13 of the create request.
void create_tail_fields(ZarvelNativeRtcCreateRequest& r, std::vector<Field>& f) {
    f.push_back({{"sourceId", kOptional}, [&r](const Json& v) { return read_opt_string(v, r.source_id); }});
    f.push_back({{"kind", kOptional}, [&r](const Json& v) { return read_opt_string(v, r.kind); }});
    f.push_back({{"audioEnabled", kOptional}, [&r](const Json& v) { return read_opt_bool(v, r.audio_enabled); }});
    f.push_back({{"audioDeviceId", kOptional}, [&r](const Json& v) { return read_opt_string(v, r.audio_device_id); }});
    f.push_back({{"audioBitrate", kOptional}, [&r](const Json& v) { return read_opt_uint(v, r.audio_bitrate, "u32"); }});
    f.push_back({{"audioMuted", kOptional}, [&r](const Json& v) { return read_opt_bool(v, r.audio_muted); }});
    f.push_back({{"maxWidth", kOptional}, [&r](const Json& v) { return read_opt_uint(v, r.max_width, "u32"); }});
    f.push_back({{"maxHeight", kOptional}, [&r](const Json& v) { return read_opt_uint(v, r.max_height, "u32"); }});
    f.push_back({{"frameRate", kOptional}, [&r](const Json& v) { return read_opt_uint(v, r.frame_rate, "u8"); }});
    f.push_back({{"bitrate", kOptional}, [&r](const Json& v) { return read_opt_uint(v, r.bitrate, "u32"); }});
    // Only these two may be cut off an array's end: an array that stops after bitrate leaves
    // ice_servers empty and relay_only false.
    f.push_back({{"iceServers", kTrailing}, [&r](const Json& v) { return read_list(v, r.ice_servers); }});
    // Read with read_bool, not the optional rule, so an explicit null here is rejected even though
    // the key may be left out.
    f.push_back({{"relayOnly", kTrailing}, [&r](const Json& v) { return read_bool(v, r.relay_only); }});
}

}  // namespace

// All three fields are required in both the object and the array form.
Result<ZarvelIceServer> read_record(const Json& v, std::type_identity<ZarvelIceServer>) {
    ZarvelIceServer r;
    Field f[] = {
        {{"urls"}, [&r](const Json& x) { return read_list(x, r.urls); }},
        {{"username"}, [&r](const Json& x) { return read_string(x, r.username); }},
        {{"credential"}, [&r](const Json& x) { return read_string(x, r.credential); }},
    };
    // The record is returned only when every field has been read; otherwise read_fields' message
    // is passed on.
    if (auto s = read_fields(v, "struct ZarvelIceServer", f); !s) return fail(s.error());
    return r;
}

Result<ZarvelNativeRtcDescription> read_record(const Json& v, std::type_identity<ZarvelNativeRtcDescription>) {
    ZarvelNativeRtcDescription r;
    Field f[] = {
        {{"type"}, [&r](const Json& x) { return read_string(x, r.type); }},
        {{"sdp"}, [&r](const Json& x) { return read_string(x, r.sdp); }},
    };
    if (auto s = read_fields(v, "struct ZarvelNativeRtcDescription", f); !s) return fail(s.error());
    return r;
}

// Only candidate is required. sdpMLineIndex is checked against the u16 range, so 70000 is
// rejected.
Result<ZarvelNativeRtcIceCandidate> read_record(const Json& v, std::type_identity<ZarvelNativeRtcIceCandidate>) {
    ZarvelNativeRtcIceCandidate r;
    Field f[] = {
        {{"candidate"}, [&r](const Json& x) { return read_string(x, r.candidate); }},
        {{"sdpMid", kOptional}, [&r](const Json& x) { return read_opt_string(x, r.sdp_mid); }},
        {{"sdpMLineIndex", kOptional}, [&r](const Json& x) { return read_opt_uint(x, r.sdp_mline_index, "u16"); }},
        {{"usernameFragment", kOptional}, [&r](const Json& x) { return read_opt_string(x, r.username_fragment); }},
    };
    if (auto s = read_fields(v, "struct ZarvelNativeRtcIceCandidate", f); !s) return fail(s.error());
    return r;
}

// callId comes first and is required, followed by the twelve tail fields.
Result<ZarvelNativeRtcCreateRequest> read_record(const Json& v, std::type_identity<ZarvelNativeRtcCreateRequest>) {
    ZarvelNativeRtcCreateRequest r;
    std::vector<Field> f;
    f.push_back({{"callId"}, [&r](const Json& x) { return read_string(x, r.call_id); }});
    create_tail_fields(r, f);
    if (auto s = read_fields(v, "struct ZarvelNativeRtcCreateRequest", f); !s) return fail(s.error());
    return r;
}

Result<ZarvelNativeRtcAnswerRequest> read_record(const Json& v, std::type_identity<ZarvelNativeRtcAnswerRequest>) {
    ZarvelNativeRtcAnswerRequest r;
    std::vector<Field> f;
    // callId and the tail fields go into r.create, so the answer path can reuse the create
    // request's handling.
    f.push_back({{"callId"}, [&r](const Json& x) { return read_string(x, r.create.call_id); }});
    f.push_back({{"remoteDescription"}, [&r](const Json& x) { return read_nested(x, r.remote_description); }});
    create_tail_fields(r.create, f);
    if (auto s = read_fields(v, "struct ZarvelNativeRtcAnswerRequest", f); !s) return fail(s.error());
    return r;
}

// Starts from NormalisedRequest's defaults (42000, 1280x720, 3000000, 30), so an absent value
// keeps its default and a present one is clamped. For example, a max_width of 5000 becomes 3840
// and a frame_rate of 2 becomes 5. The source, kind, device, ICE servers and relay flag are not
// read here.
NormalisedRequest normalise_request(const ZarvelNativeRtcCreateRequest& request) {
    auto hold = [](auto value, auto lo, auto hi) { return std::min(std::max(value, lo), hi); };
    NormalisedRequest n;
    if (request.audio_bitrate) n.audio_bitrate = hold(*request.audio_bitrate, 16000u, 128000u);
    if (request.max_width) n.max_width = hold(*request.max_width, 320u, 3840u);
    if (request.max_height) n.max_height = hold(*request.max_height, 180u, 2160u);
    if (request.bitrate) n.bitrate = hold(*request.bitrate, 500000u, 30000000u);
    // frame_rate is widened to unsigned so that hold compares values of one type. The result fits
    // back in uint8_t because the upper bound is 60.
    if (request.frame_rate)
        n.frame_rate = static_cast<std::uint8_t>(hold(static_cast<unsigned>(*request.frame_rate), 5u, 60u));
    // An absent audio flag counts as false.
    n.audio_enabled = request.audio_enabled.value_or(false);
    n.muted = request.audio_muted.value_or(false);
    return n;
}

Json description_json(SdpType type, const std::string& sdp) {
    Json j = Json::object();
    j["type"] = std::string(sdp_type_text(type));
    j["sdp"] = sdp;
    return j;
}

// Each absent optional is written as null rather than left out, so all four keys are always
// present.
Json candidate_json(const IceCandidate& c) {
    Json j = Json::object();
    j["candidate"] = c.candidate;
    j["sdpMid"] = c.sdp_mid ? Json(*c.sdp_mid) : Json(nullptr);
    j["sdpMLineIndex"] = c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json(nullptr);
    j["usernameFragment"] = c.username_fragment ? Json(*c.username_fragment) : Json(nullptr);
    return j;
}

Json native_transport_info(const NativeRtcTransport& t, const SessionDescription& local) {
    std::string state = "unknown";
    // When lock() yields nothing, the reply reports "unknown" instead of failing.
    if (auto cell = t.state->lock()) state = **cell;
    Json j = Json::object();
    j["transportId"] = t.transport_id;
    j["callId"] = t.call_id;
    j["localDescription"] = description_json(local.type, local.sdp);
    j["state"] = state;
    j["sourceId"] = t.source_id ? Json(*t.source_id) : Json(nullptr);
    j["kind"] = t.kind ? Json(*t.kind) : Json(nullptr);
    j["audioEnabled"] = t.audio_enabled;
    j["audioBitrate"] = t.audio_bitrate;
    j["frameRate"] = t.frame_rate;
    j["bitrate"] = t.bitrate;
    j["startedAtMs"] = t.started_at_ms;
    return j;
}

}  // namespace zarvel::native_webrtc
