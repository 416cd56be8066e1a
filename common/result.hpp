#pragma once
// Failures are values: the error is one short English sentence meant for the user.
#include <expected>
#include <string>
#include <utility>

namespace zarvel {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace zarvel
