// The Steam library list and app manifest readers on any bytes: the library list is read from a
// file of a temporary Steam root, the app manifest's values straight from the text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "desktop/src/game_detection/steam_library.hpp"
#include "fuzz/check.hpp"

namespace fs = std::filesystem;
namespace gd = zarvel::game_detection;

namespace {

const fs::path& steam_root() {
    static const fs::path root = [] {
        std::string templ = (fs::temp_directory_path() / "zarvel-fuzz-steam-XXXXXX").string();
        char* made = mkdtemp(templ.data());
        if (!made) std::abort();
        fs::create_directories(fs::path(made) / "steamapps");
        return fs::path(made);
    }();
    return root;
}

struct RemoveRoot {
    ~RemoveRoot() {
        std::error_code ec;
        fs::remove_all(steam_root(), ec);
    }
} remove_root;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"installdir", "StateFlags", "appid", "name", ""}) (void)gd::acf_value(text, key);

    {
        std::ofstream out(steam_root() / "steamapps" / "libraryfolders.vdf", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto folders = gd::steam_library_folders(steam_root());
    ZARVEL_FUZZ_CHECK(!folders.empty() && folders.front() == steam_root());
    for (std::size_t i = 1; i < folders.size(); ++i) ZARVEL_FUZZ_CHECK(!gd::same_path(folders[i], folders[0]));
    return 0;
}
