// The command rows of the clips area.
#include <exception>
#include <string>
#include <vector>

#include "desktop/src/clips/clip_library.hpp"
#include "desktop/src/lib/commands/registry.hpp"

namespace zarvel::commands {

void bind_clips_commands(Binder& b) {
    b.bind<"zarvel_clips_list">([]() -> Result<std::vector<Json>> {
        try {
            std::vector<Json> out;
            for (const auto& clip : clips::collect_clip_files()) out.push_back(clips::to_json(clip));
            return out;
        } catch (const std::exception& e) {
            return fail(std::string("Couldn't list your clips: ") + e.what());
        }
    });
    b.bind<"zarvel_clips_delete">([](std::string name) { return clips::delete_clip(name); });
    b.bind<"zarvel_clips_reveal">([](std::string name) { return clips::reveal_clip(name); });
    b.bind<"zarvel_clips_open_folder">([]() { return clips::open_clips_folder(); });
}

}  // namespace zarvel::commands
