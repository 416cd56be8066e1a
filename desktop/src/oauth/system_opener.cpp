// The desktop's default handlers, through the platform's links facility (the pages' link opener uses it too).
#include "desktop/src/oauth/system_opener.hpp"

#include "platform/links.hpp"

namespace zarvel::oauth {

Status open_url_in_browser(const std::string& url) {
    return platform::links::open_with_system(url);
}

Status open_path_with_default_app(const std::filesystem::path& path) {
    return platform::links::open_with_system(path.string());
}

}  // namespace zarvel::oauth
