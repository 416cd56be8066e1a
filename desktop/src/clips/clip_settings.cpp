/*
 * Turns the clip settings and key bindings the front end sends into ClipsConfig and ClipKey
 * values, and keeps the one process-wide clip state. Each reader walks a record::Shape and
 * receives every given field by index through a callback. The take_* helpers write those fields
 * into a default-filled struct or return an error that names the field, and read_fields then
 * refuses required fields that never arrived. normalize_clips_config forces the values into their
 * allowed sets.
 */
#include "desktop/src/clips/clip_settings.hpp"

#include <algorithm>
#include <vector>

#include "common/record.hpp"

namespace zarvel::clips {

namespace {

using json::Json;

std::string quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

Status take_bool(std::string_view key, const Json& v, bool& out) {
    if (!v.is_boolean()) return fail(quoted(key) + " must be true or false");
    out = v.get<bool>();
    return {};
}

template <class T, class Read>
Status take_integer(std::string_view key, const Json& v, T& out, Read read, std::string_view range) {
    auto n = read(v);
    if (!n) return fail(quoted(key) + " must be an integer from " + std::string(range));
    out = *n;
    return {};
}

Status take_key(std::string_view key, const Json& v, std::optional<ClipKey>& out) {
    // null removes the binding. Any other value must be a whole key record, and its error is
    // prefixed with the field name.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    auto k = read_clip_key(v);
    if (!k) return fail(quoted(key) + ": " + k.error());
    out = std::move(*k);
    return {};
}

// Reads a record of the shape (common/record.hpp). Its fields that are not `allowed` to be left out
// stand first, so an array never leaves one off; an object without one is refused here, in these
// words, once its keys are read.
template <class Take>
Status read_fields(const Json& value, const record::Shape& shape, Take take) {
    // Fields that are allowed to be absent and never arrive keep the struct's defaults. For
    // example, audio stays true and max_record_seconds stays 300.
    std::vector<bool> given(shape.fields.size(), false);
    auto read = record::read(value, shape, [&](std::size_t i, const Json& v) -> Status {
        given[i] = true;
        return take(i, v);
    });
    if (!read) return read;
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (shape.fields[i].absent != record::Absent::allowed && !given[i])
            return fail("missing field " + quoted(shape.fields[i].name));
    return {};
}

constexpr auto kNeeded = record::Absent::object_only;  // checked by read_fields()
constexpr auto kDefault = record::Absent::allowed;

constexpr record::Field kKeyFields[] = {
    {"vk", kNeeded}, {"ctrl", kDefault}, {"alt", kDefault}, {"shift", kDefault}, {"label", kDefault}};
constexpr record::Shape kKeyShape("struct ClipKey", kKeyFields);

constexpr record::Field kConfigFields[] = {
    {"enabled", kNeeded}, {"seconds", kNeeded}, {"height", kNeeded},    {"fps", kNeeded},
    {"audio", kDefault},  {"key", kDefault},    {"recordKey", kDefault}, {"maxRecordSeconds", kDefault}};
constexpr record::Shape kConfigShape("struct ClipsConfig", kConfigFields);

}  // namespace

Result<ClipKey> read_clip_key(const Json& value) {
    ClipKey k;
    // The case numbers follow the order of kKeyFields, so index 4, the default case, is label.
    // Reordering one without the other mixes up the fields.
    auto read = read_fields(value, kKeyShape, [&](std::size_t i, const Json& v) -> Status {
        switch (i) {
            case 0:
                return take_integer("vk", v, k.vk, json::as_i32, "-2147483648 to 2147483647");
            case 1:
                return take_bool("ctrl", v, k.ctrl);
            case 2:
                return take_bool("alt", v, k.alt);
            case 3:
                return take_bool("shift", v, k.shift);
            default:
                if (!v.is_string()) return fail("\"label\" must be a text");
                k.label = v.get<std::string>();
                return {};
        }
    });
    if (!read) return fail(read.error());
    return k;
}

Result<ClipsConfig> read_clips_config(const Json& value) {
    ClipsConfig c;
    // The indexes follow kConfigFields, so index 7, the default case, is maxRecordSeconds.
    auto read = read_fields(value, kConfigShape, [&](std::size_t i, const Json& v) -> Status {
        switch (i) {
            case 0:
                return take_bool("enabled", v, c.enabled);
            case 1:
                return take_integer("seconds", v, c.seconds, json::as_u32, "0 to 4294967295");
            case 2:
                return take_integer("height", v, c.height, json::as_u32, "0 to 4294967295");
            case 3:
                return take_integer("fps", v, c.fps, json::as_u8, "0 to 255");
            case 4:
                return take_bool("audio", v, c.audio);
            case 5:
                return take_key("key", v, c.key);
            case 6:
                return take_key("recordKey", v, c.record_key);
            default:
                return take_integer("maxRecordSeconds", v, c.max_record_seconds, json::as_u32, "0 to 4294967295");
        }
    });
    if (!read) return fail(read.error());
    return c;
}

Result<ClipsConfig> read_record(const Json& value, std::type_identity<ClipsConfig>) {
    return read_clips_config(value);
}

ClipsConfig normalize_clips_config(ClipsConfig c) {
    c.seconds = std::clamp<std::uint32_t>(c.seconds, 10, 120);
    // Examples: seconds 5 becomes 10. Height 1200 becomes 1080, 2000 becomes 1440, and 0 becomes
    // 720. Fps 45 becomes 30.
    c.height = c.height < 1080 ? 720 : c.height < 1440 ? 1080 : 1440;
    c.fps = c.fps < 60 ? 30 : 60;
    c.max_record_seconds = std::clamp<std::uint32_t>(c.max_record_seconds, 10, 3600);
    for (auto* k : {&c.key, &c.record_key})
        if (*k && ((*k)->vk < 1 || (*k)->vk > 254)) k->reset();
    return c;
}

bool capture_settings_differ(const ClipsConfig& a, const ClipsConfig& b) {
    // The bindings and max_record_seconds are not compared, so settings that differ only in those
    // give false.
    return a.enabled != b.enabled || a.seconds != b.seconds || a.height != b.height || a.fps != b.fps ||
           a.audio != b.audio;
}

Poisonable<ClipState>& clip_state() {
    // Kept until the process ends, never destroyed: an engine still in it at exit is not torn down
    // behind the exit hook's back.
    static auto* state = new Poisonable<ClipState>();
    return *state;
}

}  // namespace zarvel::clips
