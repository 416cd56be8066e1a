#pragma once
// Strict base64 and base64url: a decode must consume the whole input, with the padding the variant asks.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel {

enum class Base64 { standard, standard_unpadded, url, url_unpadded };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant = Base64::standard);
std::string base64_encode(std::string_view bytes, Base64 variant = Base64::standard);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 variant = Base64::standard);

std::string hex_lower(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace zarvel
