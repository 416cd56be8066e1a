// The room control reader on any JSON text, in the object and the positional form. A refusal always
// carries a sentence; a message it takes names one of its kinds, and its member volumes convert whole
// or fail with the one sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "desktop/src/media_room/control.hpp"
#include "fuzz/check.hpp"

namespace room = zarvel::media_room;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = zarvel::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto message = room::parse_control(*value);
    if (!message) {
        ZARVEL_FUZZ_CHECK(!message.error().empty());
        return 0;
    }
    ZARVEL_FUZZ_CHECK(!room::control_kind(*message).empty());
    if (const auto* volumes = std::get_if<room::control::VoiceVolumes>(&*message)) {
        auto converted = room::convert_member_volumes(volumes->members);
        if (converted)
            ZARVEL_FUZZ_CHECK(converted->size() == volumes->members.size());
        else
            ZARVEL_FUZZ_CHECK(converted.error() == "Member identifier");
    }
    return 0;
}
