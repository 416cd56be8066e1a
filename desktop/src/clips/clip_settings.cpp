#include "desktop/src/clips/clip_settings.hpp"

#include <algorithm>
#include <array>

namespace zarvel::clips {

namespace {

using json::Json;

std::string quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// The record as an object: an array is taken as the fields in their declared order.
Result<Json> as_object(const Json& value, std::span<const std::string_view> fields, std::string_view what) {
    if (value.is_object()) return value;
    if (value.is_array()) {
        if (value.size() > fields.size()) return fail(std::string(what) + " has more fields than it names");
        Json obj = Json::object();
        for (std::size_t i = 0; i < value.size(); ++i) obj[std::string(fields[i])] = value[i];
        return obj;
    }
    return fail(std::string(what) + " must be an object");
}

Result<bool> boolean(const Json& obj, std::string_view key, std::optional<bool> otherwise) {
    const Json* v = json::member(obj, key);
    if (!v) {
        if (otherwise) return *otherwise;
        return fail("missing field " + quoted(key));
    }
    if (!v->is_boolean()) return fail(quoted(key) + " must be true or false");
    return v->get<bool>();
}

template <class T, class Read>
Result<T> integer(const Json& obj, std::string_view key, std::optional<T> otherwise, Read read, std::string_view range) {
    const Json* v = json::member(obj, key);
    if (!v) {
        if (otherwise) return *otherwise;
        return fail("missing field " + quoted(key));
    }
    auto n = read(*v);
    if (!n) return fail(quoted(key) + " must be an integer from " + std::string(range));
    return *n;
}

constexpr std::array<std::string_view, 5> kKeyFields = {"vk", "ctrl", "alt", "shift", "label"};
constexpr std::array<std::string_view, 8> kConfigFields = {"enabled", "seconds", "height", "fps",
                                                           "audio",   "key",     "recordKey", "maxRecordSeconds"};

Result<std::optional<ClipKey>> optional_key(const Json& obj, std::string_view key) {
    const Json* v = json::member(obj, key);
    if (!v || v->is_null()) return std::optional<ClipKey>();
    auto k = read_clip_key(*v);
    if (!k) return fail(quoted(key) + ": " + k.error());
    return std::optional<ClipKey>(std::move(*k));
}

}  // namespace

Result<ClipKey> read_clip_key(const Json& value) {
    auto obj = as_object(value, kKeyFields, "a clip key");
    if (!obj) return fail(obj.error());
    ClipKey k;
    auto vk = integer<std::int32_t>(*obj, "vk", std::nullopt, json::as_i32, "-2147483648 to 2147483647");
    if (!vk) return fail(vk.error());
    k.vk = *vk;
    for (auto [name, field] : {std::pair{"ctrl", &k.ctrl}, std::pair{"alt", &k.alt}, std::pair{"shift", &k.shift}}) {
        auto b = boolean(*obj, name, false);
        if (!b) return fail(b.error());
        *field = *b;
    }
    if (const Json* label = json::member(*obj, "label")) {
        if (!label->is_string()) return fail("\"label\" must be a text");
        k.label = label->get<std::string>();
    }
    return k;
}

Result<ClipsConfig> read_clips_config(const Json& value) {
    auto obj = as_object(value, kConfigFields, "the clip settings");
    if (!obj) return fail(obj.error());
    ClipsConfig c;
    auto enabled = boolean(*obj, "enabled", std::nullopt);
    if (!enabled) return fail(enabled.error());
    c.enabled = *enabled;
    auto seconds = integer<std::uint32_t>(*obj, "seconds", std::nullopt, json::as_u32, "0 to 4294967295");
    if (!seconds) return fail(seconds.error());
    c.seconds = *seconds;
    auto height = integer<std::uint32_t>(*obj, "height", std::nullopt, json::as_u32, "0 to 4294967295");
    if (!height) return fail(height.error());
    c.height = *height;
    auto fps = integer<std::uint8_t>(*obj, "fps", std::nullopt, json::as_u8, "0 to 255");
    if (!fps) return fail(fps.error());
    c.fps = *fps;
    auto audio = boolean(*obj, "audio", true);
    if (!audio) return fail(audio.error());
    c.audio = *audio;
    auto key = optional_key(*obj, "key");
    if (!key) return fail(key.error());
    c.key = std::move(*key);
    auto record_key = optional_key(*obj, "recordKey");
    if (!record_key) return fail(record_key.error());
    c.record_key = std::move(*record_key);
    auto max = integer<std::uint32_t>(*obj, "maxRecordSeconds", 300u, json::as_u32, "0 to 4294967295");
    if (!max) return fail(max.error());
    c.max_record_seconds = *max;
    return c;
}

Result<ClipsConfig> read_record(const Json& value, std::type_identity<ClipsConfig>) {
    return read_clips_config(value);
}

ClipsConfig normalize_clips_config(ClipsConfig c) {
    c.seconds = std::clamp<std::uint32_t>(c.seconds, 10, 120);
    c.height = c.height < 1080 ? 720 : c.height < 1440 ? 1080 : 1440;
    c.fps = c.fps < 60 ? 30 : 60;
    c.max_record_seconds = std::clamp<std::uint32_t>(c.max_record_seconds, 10, 3600);
    for (auto* k : {&c.key, &c.record_key})
        if (*k && ((*k)->vk < 1 || (*k)->vk > 254)) k->reset();
    return c;
}

bool capture_settings_differ(const ClipsConfig& a, const ClipsConfig& b) {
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
