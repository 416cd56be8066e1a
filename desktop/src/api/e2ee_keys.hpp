#pragma once
// The end-to-end-encryption storage key of each account, kept protected in <data folder>/e2ee/.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::api {

// <data folder>/e2ee/<32 lower-case hex digits>.key, or "Invalid user" /
// "Unable to resolve the Zarvel data directory".
Result<std::filesystem::path> e2ee_key_path(std::string_view user_id);

// The stored key as padded standard base64, else the offered fresh key once stored, else nothing.
Result<std::optional<std::string>> e2ee_storage_key_command(std::string_view window, std::string_view user_id,
                                                            const std::optional<std::string>& fresh);
Status e2ee_forget_command(std::string_view window, std::string_view user_id);

}  // namespace zarvel::api
