/*
 * Parses the front end's room control message into the Control variant. find_kind looks up the
 * message's kind tag in the kinds table. read_fields reads that kind's fields in either the object
 * form or the positional form, checks each with read_value and fills left-out ones through
 * absent_value. The result is a JSON array in field declaration order, which build turns into the
 * alternative whose variant index equals the table index. The kinds table, the build switch and
 * the Control variant must stay in the same order, because control_kind also maps the variant
 * index back through the table.
 */
#include "desktop/src/media_room/control.hpp"

#include <array>
#include <span>

#include "common/json.hpp"
#include "common/record.hpp"
#include "desktop/src/media_room/endpoint_ids.hpp"

namespace zarvel::media_room {

namespace {

// How a field's value is read from JSON.
enum class Type { text, opt_text, u8, opt_u8, u16, opt_u16, u64, boolean, value, members, tiles, fetches };
// What an absent field becomes.
enum class Absent { refused, none, no, yes, zero, empty_list };

// One field of a record: its key, how its value is checked, and what it becomes when it is left
// out.
struct FieldSpec {
    std::string_view name;
    Type type;
    Absent absent;
    // Must be given in the positional form even though the object form lets it be left off.
    bool positional_required = false;
};

// A record's field list; its name prefixes every error, for example "Publish: missing field
// `codec`".
struct RecordSpec {
    std::string_view name;
    std::span<const FieldSpec> fields;
};

// The order inside each field table is the order in which build reads f[0], f[1], and so on.
constexpr std::array<FieldSpec, 1> verify_fields{{{"fingerprint", Type::text, Absent::refused}}};
// share_id may be left out of the object form, where it becomes null, but it is flagged
// positional_required so the array form must still carry it. audio has no default; page defaults
// to false.
constexpr std::array<FieldSpec, 3> watch_fields{{{"share_id", Type::opt_text, Absent::none, true},
                                                 {"audio", Type::boolean, Absent::refused},
                                                 {"page", Type::boolean, Absent::no}}};
constexpr std::array<FieldSpec, 1> share_volume_fields{{{"volume", Type::u8, Absent::refused}}};
constexpr std::array<FieldSpec, 1> page_behind_fields{{{"share_id", Type::text, Absent::refused}}};
constexpr std::array<FieldSpec, 2> frames_fields{
    {{"share_id", Type::text, Absent::refused}, {"since", Type::u64, Absent::refused}}};
constexpr std::array<FieldSpec, 1> room_message_fields{{{"body", Type::value, Absent::refused}}};
constexpr std::array<FieldSpec, 1> room_messages_fields{{{"since", Type::u64, Absent::refused}}};
constexpr std::array<FieldSpec, 5> publish_fields{{{"source_id", Type::text, Absent::refused},
                                                   {"codec", Type::text, Absent::refused},
                                                   {"audio", Type::boolean, Absent::refused},
                                                   {"height", Type::opt_u16, Absent::none},
                                                   {"fps", Type::opt_u8, Absent::none}}};
constexpr std::array<FieldSpec, 5> voice_join_fields{{{"input", Type::opt_text, Absent::none},
                                                      {"output", Type::opt_text, Absent::none},
                                                      {"echo_cancellation", Type::boolean, Absent::yes},
                                                      {"noise_suppression", Type::boolean, Absent::yes},
                                                      {"push_to_talk", Type::boolean, Absent::no}}};
constexpr std::array<FieldSpec, 1> on_fields{{{"on", Type::boolean, Absent::refused}}};
constexpr std::array<FieldSpec, 2> voice_volumes_fields{
    {{"output", Type::opt_u16, Absent::none}, {"members", Type::members, Absent::empty_list}}};
constexpr std::array<FieldSpec, 2> select_devices_fields{
    {{"input", Type::opt_text, Absent::none}, {"output", Type::opt_text, Absent::none}}};
constexpr std::array<FieldSpec, 1> push_to_talk_fields{{{"enabled", Type::boolean, Absent::refused}}};
constexpr std::array<FieldSpec, 4> camera_on_fields{{{"device", Type::opt_text, Absent::none},
                                                     {"height", Type::opt_u16, Absent::none},
                                                     {"fps", Type::opt_u8, Absent::none},
                                                     {"generated", Type::boolean, Absent::no}}};
constexpr std::array<FieldSpec, 1> watch_cameras_fields{{{"cameras", Type::tiles, Absent::refused}}};
constexpr std::array<FieldSpec, 1> camera_frames_fields{{{"cameras", Type::fetches, Absent::refused}}};
constexpr std::array<FieldSpec, 1> camera_behind_fields{{{"id", Type::text, Absent::refused}}};

// Elements of the camera lists; a left-out layer or since becomes 0, while id is always required.
constexpr std::array<FieldSpec, 2> tile_fields{
    {{"id", Type::text, Absent::refused}, {"layer", Type::u8, Absent::zero}}};
constexpr std::array<FieldSpec, 2> fetch_fields{
    {{"id", Type::text, Absent::refused}, {"since", Type::u64, Absent::zero}}};
constexpr RecordSpec tile_spec{"CameraTile", tile_fields};
constexpr RecordSpec fetch_spec{"CameraFetch", fetch_fields};

struct KindSpec {
    std::string_view kind;
    RecordSpec record;
};

// Index i here is kind number i: it must match the alternative order of Control and the case
// numbers in build. Moving an entry without moving the variant would build the wrong message.
constexpr std::array<KindSpec, 26> kinds{{
    {"status", {"Status", {}}},
    {"verify", {"Verify", verify_fields}},
    {"watch", {"Watch", watch_fields}},
    {"share_volume", {"ShareVolume", share_volume_fields}},
    {"page_behind", {"PageBehind", page_behind_fields}},
    {"frames", {"Frames", frames_fields}},
    {"room_message", {"RoomMessage", room_message_fields}},
    {"room_messages", {"RoomMessages", room_messages_fields}},
    {"publish", {"Publish", publish_fields}},
    {"stop", {"Stop", {}}},
    {"unpublish", {"Unpublish", {}}},
    {"leave", {"Leave", {}}},
    {"voice_join", {"VoiceJoin", voice_join_fields}},
    {"voice_leave", {"VoiceLeave", {}}},
    {"voice_mute", {"VoiceMute", on_fields}},
    {"voice_deafen", {"VoiceDeafen", on_fields}},
    {"voice_volumes", {"VoiceVolumes", voice_volumes_fields}},
    {"voice_devices", {"VoiceDevices", {}}},
    {"voice_select_devices", {"VoiceSelectDevices", select_devices_fields}},
    {"voice_push_to_talk", {"VoicePushToTalk", push_to_talk_fields}},
    {"camera_devices", {"CameraDevices", {}}},
    {"camera_on", {"CameraOn", camera_on_fields}},
    {"camera_off", {"CameraOff", {}}},
    {"watch_cameras", {"WatchCameras", watch_cameras_fields}},
    {"camera_frames", {"CameraFrames", camera_frames_fields}},
    {"camera_behind", {"CameraBehind", camera_behind_fields}},
}};

// Every kind name in table order, for the message naming an unknown kind.
std::vector<std::string_view> kind_names() {
    std::vector<std::string_view> names;
    for (const auto& k : kinds) names.push_back(k.kind);
    return names;
}

// An error context such as "Watch field `audio`".
std::string where(const RecordSpec& spec, const FieldSpec& field) {
    return std::string(spec.name) + " field `" + std::string(field.name) + "`";
}

// Declared ahead because read_value reaches read_record through read_list for the tiles and
// fetches fields.
Result<Json> read_record(const RecordSpec& spec, const Json& value);

// Each element is read as a whole record; the first bad element stops the list, and its error is
// prefixed with the list field's context.
Result<Json> read_list(const RecordSpec& element, const Json& value, const std::string& context) {
    if (!value.is_array()) return fail(context + ": expected an array");
    Json out = Json::array();
    for (const Json& item : value) {
        auto record = read_record(element, item);
        if (!record) return fail(context + ": " + record.error());
        out.push_back(std::move(*record));
    }
    return out;
}

// Checks one value against the field's type; gives it back in a form the builders trust.
Result<Json> read_value(const RecordSpec& spec, const FieldSpec& field, const Json& value) {
    // An empty result from the json::as_* reader becomes the "expected ..." error. A present one
    // is rewritten as a plain unsigned Json, so build can later take the number through as_u64.
    const std::string context = where(spec, field);
    auto integer = [&](std::optional<std::uint64_t> n, const char* what) -> Result<Json> {
        if (!n) return fail(context + ": expected " + what);
        return Json(*n);
    };
    switch (field.type) {
        case Type::text:
            if (!value.is_string()) return fail(context + ": expected a string");
            return value;
        case Type::opt_text:
            if (!value.is_null() && !value.is_string()) return fail(context + ": expected a string or null");
            return value;
        case Type::u8:
            return integer(json::as_u8(value), "an integer from 0 to 255");
        case Type::u16:
            return integer(json::as_u16(value), "an integer from 0 to 65535");
        case Type::u64:
            return integer(json::as_u64(value), "an integer from 0 to 18446744073709551615");
        case Type::opt_u8:
            // null is accepted before the width check, so an optional integer is either null or a
            // number that fits.
            if (value.is_null()) return value;
            return integer(json::as_u8(value), "an integer from 0 to 255 or null");
        case Type::opt_u16:
            if (value.is_null()) return value;
            return integer(json::as_u16(value), "an integer from 0 to 65535 or null");
        case Type::boolean:
            if (!value.is_boolean()) return fail(context + ": expected a boolean");
            return value;
        // Any JSON is passed through unchecked; this is the body of a room message.
        case Type::value:
            return value;
        // Each element must be a two-item array with a string and a number from 0 to 65535. The
        // identifier is not checked as a UUID here; convert_member_volumes does that later. The
        // array is returned as given.
        case Type::members: {
            if (!value.is_array()) return fail(context + ": expected an array");
            for (const Json& pair : value) {
                if (!pair.is_array() || pair.size() != 2)
                    return fail(context + ": expected a member pair [identifier, volume]");
                if (!pair[0].is_string()) return fail(context + ": expected a member identifier string");
                if (!json::as_u16(pair[1]))
                    return fail(context + ": expected a member volume from 0 to 65535");
            }
            return value;
        }
        case Type::tiles:
            return read_list(tile_spec, value, context);
        case Type::fetches:
            return read_list(fetch_spec, value, context);
    }
    // Reached only for a Type value outside the named enumerators.
    return fail(context + ": unreadable");
}

// Gives the default for a left-out field: for example a left-out echo_cancellation becomes true
// and push_to_talk false. A refused field leaves the switch and becomes the missing-field error.
Result<Json> absent_value(const RecordSpec& spec, const FieldSpec& field) {
    switch (field.absent) {
        case Absent::refused:
            break;
        case Absent::none:
            return Json(nullptr);
        case Absent::no:
            return Json(false);
        case Absent::yes:
            return Json(true);
        case Absent::zero:
            return Json(0);
        case Absent::empty_list:
            return Json::array();
    }
    return fail(std::string(spec.name) + ": missing field `" + std::string(field.name) + "`");
}

// Reads the fields of a record in the object form (`tag_key` names the tag, which is no field) or
// the array form from element `first` on; fields that were left out get their defaults. Gives the
// fields in declaration order, in a form the builders trust.
Result<Json> read_fields(const RecordSpec& spec, const Json& value, std::size_t first, std::string_view tag_key) {
    // Translates each field's absence rule for the generic record reader. A field with no default
    // stays refused, a positional_required one may be left out only in the object form, and every
    // other one may be left out.
    std::vector<record::Field> fields;
    fields.reserve(spec.fields.size());
    for (const auto& f : spec.fields) {
        auto absent = f.absent == Absent::refused ? record::Absent::refused
                      : f.positional_required    ? record::Absent::object_only
                                                 : record::Absent::allowed;
        fields.push_back({f.name, absent});
    }
    const std::string name = "struct " + std::string(spec.name);
    const record::Shape shape{name, fields, true, tag_key};
    // given[i] holds the checked value of field i once the reader reports it; slots still empty
    // afterwards get their defaults.
    std::vector<std::optional<Json>> given(spec.fields.size());
    auto read = record::read(
        value, shape,
        [&](std::size_t i, const Json& v) -> Status {
            auto r = read_value(spec, spec.fields[i], v);
            if (!r) return fail(r.error());
            given[i] = std::move(*r);
            return {};
        },
        first);
    if (!read) return fail(std::string(spec.name) + ": " + read.error());
    Json out = Json::array();
    // The output always has one entry per field, in declaration order. Example:
    // {"kind":"watch","audio":true} gives [null, true, false], where share_id is none, audio is
    // given and page is no.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (given[i]) {
            out.push_back(std::move(*given[i]));
            continue;
        }
        auto filled = absent_value(spec, spec.fields[i]);
        if (!filled) return fail(filled.error());
        out.push_back(std::move(*filled));
    }
    return out;
}

// A list element (CameraTile, CameraFetch): an object or a positional array.
Result<Json> read_record(const RecordSpec& spec, const Json& value) {
    // List elements carry no kind tag, so the positional form starts at element 0 and no key is
    // set aside.
    return read_fields(spec, value, 0, {});
}

// get<std::string> relies on read_value having already passed only a string or null here.
std::optional<std::string> opt_text(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}
// The as_u64 result is dereferenced unchecked. This relies on read_value having accepted only
// numbers that fit T, so the cast drops nothing; the same holds for int_of.
template <class T>
std::optional<T> opt_int(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return static_cast<T>(*json::as_u64(v));
}
template <class T>
T int_of(const Json& v) {
    return static_cast<T>(*json::as_u64(v));
}

// kind is an index into kinds, and f is read_fields' array for that kind. The default branch
// serves kind 25, CameraBehind.
Control build(std::size_t kind, const Json& f) {
    using namespace control;
    switch (kind) {
        case 0:
            return Status{};
        case 1:
            return Verify{f[0].get<std::string>()};
        case 2:
            return Watch{opt_text(f[0]), f[1].get<bool>(), f[2].get<bool>()};
        case 3:
            return ShareVolume{int_of<std::uint8_t>(f[0])};
        case 4:
            return PageBehind{f[0].get<std::string>()};
        case 5:
            return Frames{f[0].get<std::string>(), int_of<std::uint64_t>(f[1])};
        case 6:
            return RoomMessage{f[0]};
        case 7:
            return RoomMessages{int_of<std::uint64_t>(f[0])};
        case 8:
            return Publish{f[0].get<std::string>(), f[1].get<std::string>(), f[2].get<bool>(),
                           opt_int<std::uint16_t>(f[3]), opt_int<std::uint8_t>(f[4])};
        case 9:
            return Stop{};
        case 10:
            return Unpublish{};
        case 11:
            return Leave{};
        case 12:
            return VoiceJoin{opt_text(f[0]), opt_text(f[1]), f[2].get<bool>(), f[3].get<bool>(),
                             f[4].get<bool>()};
        case 13:
            return VoiceLeave{};
        case 14:
            return VoiceMute{f[0].get<bool>()};
        case 15:
            return VoiceDeafen{f[0].get<bool>()};
        // Each pair was checked as [string, u16] by read_value, so the get and the narrowing cast
        // cannot fail.
        case 16: {
            VoiceVolumes v{opt_int<std::uint16_t>(f[0]), {}};
            for (const Json& pair : f[1])
                v.members.emplace_back(pair[0].get<std::string>(), int_of<std::uint16_t>(pair[1]));
            return v;
        }
        case 17:
            return VoiceDevices{};
        case 18:
            return VoiceSelectDevices{opt_text(f[0]), opt_text(f[1])};
        case 19:
            return VoicePushToTalk{f[0].get<bool>()};
        case 20:
            return CameraDevices{};
        case 21:
            return CameraOn{opt_text(f[0]), opt_int<std::uint16_t>(f[1]), opt_int<std::uint8_t>(f[2]),
                            f[3].get<bool>()};
        case 22:
            return CameraOff{};
        // Each element is read_record's positional array for a CameraTile: [id, layer].
        case 23: {
            WatchCameras w;
            for (const Json& t : f[0])
                w.cameras.push_back({t[0].get<std::string>(), int_of<std::uint8_t>(t[1])});
            return w;
        }
        case 24: {
            CameraFrames c;
            for (const Json& t : f[0])
                c.cameras.push_back({t[0].get<std::string>(), int_of<std::uint64_t>(t[1])});
            return c;
        }
        default:
            return CameraBehind{f[0].get<std::string>()};
    }
}

// A linear search of the table; a name that is not in it gets record::unknown_variant's message,
// which is given every known name.
Result<std::size_t> find_kind(const Json& tag) {
    if (!tag.is_string()) return fail("Control field `kind`: expected a string naming the kind");
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i].kind == name) return i;
    return fail("Control: " + record::unknown_variant(name, kind_names()));
}

}  // namespace

// Relies on the kinds table following the Control variant's alternative order.
std::string_view control_kind(const Control& message) {
    return kinds[message.index()].kind;
}

// Array form: element 0 is the kind, and that kind's fields start at element 1, so ["verify","ab"]
// gives Verify with fingerprint "ab".
Result<Control> parse_control(const Json& value) {
    if (value.is_array()) {
        if (value.empty()) return fail("Control: missing the kind");
        auto kind = find_kind(value[0]);
        if (!kind) return fail(kind.error());
        auto fields = read_fields(kinds[*kind].record, value, 1, {});
        if (!fields) return fail(fields.error());
        return build(*kind, *fields);
    }
    if (!value.is_object()) return fail("Control: expected an object or an array");
    const Json* tag = json::member(value, "kind");
    if (!tag) return fail("Control: missing field `kind`");
    auto kind = find_kind(*tag);
    if (!kind) return fail(kind.error());
    const RecordSpec& spec = kinds[*kind].record;
    if (spec.fields.empty()) return build(*kind, Json::array());
    // Passing "kind" as the tag key keeps the tag from being read as a field.
    auto fields = read_fields(spec, value, 0, "kind");
    if (!fields) return fail(fields.error());
    return build(*kind, *fields);
}

// Stops at the first identifier that is not a UUID; the error names neither its position nor its
// text.
Result<std::vector<std::pair<Uuid, std::uint16_t>>> convert_member_volumes(
    const std::vector<MemberPair>& members) {
    std::vector<std::pair<Uuid, std::uint16_t>> out;
    out.reserve(members.size());
    for (const auto& [member, volume] : members) {
        auto id = parse_uuid_any(member);
        if (!id) return fail("Member identifier");
        out.emplace_back(*id, volume);
    }
    return out;
}

}  // namespace zarvel::media_room
