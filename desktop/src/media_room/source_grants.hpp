#pragma once
// The share sources a room may publish: the generated test pattern ("fixture") or a window that the
// share preview's source list granted. The grant table belongs to the screen-capture area; until it
// plugs its table in here, no window is granted and every other id answers "Choose a source again".
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::media_room {

struct PreviewSource {
    bool test_pattern = true;
    std::uint64_t window = 0;      // the captured top-level window
    std::uint32_t process_id = 0;  // its owner process as recorded in the grant
};

class SourceGrants {
public:
    virtual ~SourceGrants() = default;
    // "fixture" gives the test pattern; any other id uses up its grant (one resolution per grant).
    virtual Result<PreviewSource> resolve(std::string_view source_id) = 0;
};

// The grants in use (the built-in table without windows unless another was installed).
std::shared_ptr<SourceGrants> source_grants();
// Installs the grant table (the screen-capture area, or a test); null restores the built-in one.
void set_source_grants(std::shared_ptr<SourceGrants> grants);

}  // namespace zarvel::media_room
