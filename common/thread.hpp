#pragma once
// Thread names: Linux allows 15 bytes; longer names are cut, not renamed.
#include <string>
#include <string_view>

namespace zarvel {

std::string thread_name_for_os(std::string_view name);
void set_current_thread_name(std::string_view name);

}  // namespace zarvel
