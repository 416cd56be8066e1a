// The desktop's default handlers, through the same opener the pages' link opener uses.
#include "desktop/src/oauth/system_opener.hpp"

#include "shell/plugins.hpp"

namespace zarvel::oauth {

Status open_url_in_browser(const std::string& url) {
    return shell::plugins::open_with_desktop(url);
}

Status open_path_with_default_app(const std::filesystem::path& path) {
    return shell::plugins::open_with_desktop(path.string());
}

}  // namespace zarvel::oauth
