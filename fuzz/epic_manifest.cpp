// The Epic Games Launcher ".item" manifest reader on any bytes: a record or nothing, and a record
// keeps within the bounds the index promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "desktop/src/game_detection/epic_index.hpp"
#include "fuzz/check.hpp"

namespace gd = zarvel::game_detection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = gd::read_epic_manifest(text);
    if (!record) return 0;
    ZARVEL_FUZZ_CHECK(!record->app_name.empty());
    ZARVEL_FUZZ_CHECK(zarvel::is_valid_utf8(record->app_name));
    ZARVEL_FUZZ_CHECK(zarvel::count_code_points(record->app_name) <= 256);
    ZARVEL_FUZZ_CHECK(!gd::is_system_folder(record->install_location));
    if (record->display_name) ZARVEL_FUZZ_CHECK(!record->display_name->empty());
    return 0;
}
