// This build's carried media programs and their manifest, embedded by the generated blob source.
#include <cstdint>

#include "desktop/src/media_runtime/media_runtime.hpp"

// Each symbol is a byte array with C linkage, so its name stays unmangled, and with hidden
// visibility, so it is not exported. The arrays are defined by the embedded blob.
#define ZARVEL_BLOB(sym) extern "C" __attribute__((visibility("hidden"))) const std::uint8_t sym[]
// Each begin/end pair bounds one embedded region; its length is end minus begin.
ZARVEL_BLOB(zarvel_media_manifest_begin);
ZARVEL_BLOB(zarvel_media_manifest_end);
ZARVEL_BLOB(zarvel_media_p0_begin);
ZARVEL_BLOB(zarvel_media_p0_end);
ZARVEL_BLOB(zarvel_media_p1_begin);
ZARVEL_BLOB(zarvel_media_p1_end);
ZARVEL_BLOB(zarvel_media_p2_begin);
ZARVEL_BLOB(zarvel_media_p2_end);
ZARVEL_BLOB(zarvel_media_p3_begin);
ZARVEL_BLOB(zarvel_media_p3_end);
ZARVEL_BLOB(zarvel_media_p4_begin);
ZARVEL_BLOB(zarvel_media_p4_end);
#undef ZARVEL_BLOB

namespace zarvel::media_runtime {

namespace {

// The span refers to the embedded bytes and copies nothing; end must not come before begin.
std::span<const std::uint8_t> bytes(const std::uint8_t* begin, const std::uint8_t* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

// A function-local static is built once, on the first call, and every later call returns the same
// object. The manifest is viewed as text in place, and the program at index i is paired with
// kProgramNames[i].
const Payload& builtin_payload() {
    static const Payload payload{
        std::string_view(reinterpret_cast<const char*>(zarvel_media_manifest_begin),
                         static_cast<std::size_t>(zarvel_media_manifest_end - zarvel_media_manifest_begin)),
        {{
            {kProgramNames[0], bytes(zarvel_media_p0_begin, zarvel_media_p0_end)},
            {kProgramNames[1], bytes(zarvel_media_p1_begin, zarvel_media_p1_end)},
            {kProgramNames[2], bytes(zarvel_media_p2_begin, zarvel_media_p2_end)},
            {kProgramNames[3], bytes(zarvel_media_p3_begin, zarvel_media_p3_end)},
            {kProgramNames[4], bytes(zarvel_media_p4_begin, zarvel_media_p4_end)},
        }}};
    return payload;
}

}  // namespace zarvel::media_runtime
