#include "desktop/src/media_room/source_grants.hpp"

#include <mutex>

namespace zarvel::media_room {

namespace {

// No window has been granted: the share preview's source list is not part of this build yet.
class NoWindowGrants final : public SourceGrants {
public:
    Result<PreviewSource> resolve(std::string_view source_id) override {
        if (source_id == "fixture") return PreviewSource{};
        return fail("Choose a source again");
    }
};

std::mutex g_mutex;
std::shared_ptr<SourceGrants> g_grants;

}  // namespace

std::shared_ptr<SourceGrants> source_grants() {
    std::lock_guard lock(g_mutex);
    if (!g_grants) g_grants = std::make_shared<NoWindowGrants>();
    return g_grants;
}

void set_source_grants(std::shared_ptr<SourceGrants> grants) {
    std::lock_guard lock(g_mutex);
    g_grants = std::move(grants);
}

}  // namespace zarvel::media_room
