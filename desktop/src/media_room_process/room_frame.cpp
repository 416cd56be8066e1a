/*
 * Reads one reply frame through the caller's exact-read callback: a 4-byte big-endian length, then
 * that many bytes parsed as a single strict JSON value. A cancelled read at either step yields
 * nothing, and any other failure becomes one of four fixed error texts. The body buffer is wiped
 * with sodium_memzero once it has been parsed or abandoned.
 */
#include "desktop/src/media_room_process/room_frame.hpp"

#include <sodium.h>

#include <array>
#include <vector>

namespace zarvel::media_room_process {

std::optional<std::variant<Json, std::string>> read_reply_frame(const ReadExact& read_exact) {
    using Item = std::variant<Json, std::string>;
    std::array<std::uint8_t, 4> head{};
    auto status = read_exact(head);
    if (status == platform::ReadStatus::cancelled) return std::nullopt;
    if (status != platform::ReadStatus::data) return Item(std::string("Native room closed"));
    // A head of 00 00 01 2C gives n = 300.
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    // The bound is checked before the body is allocated, so a bad header never sizes the buffer.
    if (n == 0 || n > kMaxFrameBytes) return Item(std::string("Native room response bound"));
    std::vector<std::uint8_t> body(n, 0);
    status = read_exact(body);
    if (status != platform::ReadStatus::data) {
        sodium_memzero(body.data(), body.size());
        if (status == platform::ReadStatus::cancelled) return std::nullopt;
        return Item(std::string("Incomplete room response"));
    }
    auto value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    sodium_memzero(body.data(), body.size());
    if (!value) return Item(std::string("Room response shape"));
    return Item(std::move(*value));
}

}  // namespace zarvel::media_room_process
