#pragma once
// The endpoint's reply frames: a 4-byte big-endian length (1 to 524,288) and one JSON value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "platform/process.hpp"

namespace zarvel::media_room_process {

using Json = json::Json;

inline constexpr std::size_t kMaxFrameBytes = 524288;

// Fills the whole span from the endpoint's output, or says why it could not.
using ReadExact = std::function<platform::ReadStatus(std::span<std::uint8_t>)>;
// One reply frame: the reply value, or the error text that ends the reader ("Native room closed",
// "Native room response bound", "Incomplete room response", "Room response shape"); nothing when the
// read was cancelled.
std::optional<std::variant<Json, std::string>> read_reply_frame(const ReadExact& read_exact);

}  // namespace zarvel::media_room_process
