#pragma once
// Opening a URL in the user's default browser and a file with the default program of its type.
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace zarvel::oauth {

// The error is the system's text.
Status open_url_in_browser(const std::string& url);
Status open_path_with_default_app(const std::filesystem::path& path);

}  // namespace zarvel::oauth
