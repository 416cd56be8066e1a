// The preview rows, and the grant table that a room's publish resolves its source through.
#include <memory>

#include "desktop/src/commands/registry.hpp"
#include "desktop/src/media_room/source_grants.hpp"
#include "desktop/src/screen_capture/preview_host.hpp"

namespace zarvel::media_preview {

namespace {

// A room's publish uses up the same grants as the preview start.
class PreviewRoomGrants final : public media_room::SourceGrants {
public:
    Result<media_room::PreviewSource> resolve(std::string_view source_id) override {
        auto source = resolve_preview_source(preview_state().grant_context(), source_id, "Source grants");
        if (!source) return fail(std::move(source.error()));
        return media_room::PreviewSource{source->test_pattern, source->window, source->process_id};
    }
};

template <class F>
Result<json::Json> preview_task(F&& body) {
    try {
        return body();
    } catch (...) {
        return fail("Preview task");
    }
}

}  // namespace

}  // namespace zarvel::media_preview

namespace zarvel::commands {

void bind_media_preview_commands(Binder& b) {
    namespace mp = media_preview;
    media_room::set_source_grants(std::make_shared<mp::PreviewRoomGrants>());
    // The window guard (main only) is the rows' own, applied by the command layer.
    b.bind<"zarvel_media_preview_sources">([](Window) {
        return mp::preview_task([] { return mp::list_sources(mp::preview_state()); });
    });
    b.bind<"zarvel_media_preview_start">([](Window, std::string source_id, std::string codec, bool audio) {
        return mp::preview_task([&] { return mp::start_preview(mp::preview_state(), source_id, codec, audio); });
    });
    b.bind<"zarvel_media_preview_status">([](Window) { return mp::preview_status(mp::preview_state()); });
    b.bind<"zarvel_media_preview_stop">([](Window) {
        return mp::preview_task([] { return mp::stop_preview(mp::preview_state()); });
    });
}

}  // namespace zarvel::commands
