// The endpoint's reply frames on any bytes: frames are read one after another until the reader's
// final error; every frame it takes is at most the frame bound, and it only ever ends with one of its
// four sentences.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "desktop/src/media_room_process/room_frame.hpp"
#include "fuzz/check.hpp"

namespace room = zarvel::media_room_process;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    const room::ReadExact read = [&](std::span<std::uint8_t> into) {
        const std::size_t n = std::min(into.size(), size - at);
        if (n > 0) std::memcpy(into.data(), data + at, n);
        at += n;
        return n == into.size() ? zarvel::platform::ReadStatus::data : zarvel::platform::ReadStatus::end;
    };
    std::size_t frames = 0;
    for (;;) {
        const std::size_t before = at;
        auto item = room::read_reply_frame(read);
        ZARVEL_FUZZ_CHECK(item.has_value());
        if (auto* error = std::get_if<std::string>(&*item)) {
            ZARVEL_FUZZ_CHECK(*error == "Native room closed" || *error == "Native room response bound" ||
                              *error == "Incomplete room response" || *error == "Room response shape");
            break;
        }
        ZARVEL_FUZZ_CHECK(at - before > 4 && at - before <= 4 + room::kMaxFrameBytes);
        ++frames;
    }
    ZARVEL_FUZZ_CHECK(frames * 5 <= size);
    return 0;
}
