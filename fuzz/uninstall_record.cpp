// What other installers leave in the uninstall records, on any bytes: the command line splitter
// (and that quoting what it gives back round-trips), the icon folder and the folder rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "installer/src/command_line.hpp"
#include "installer/src/folder_rules.hpp"

namespace inst = zarvel::installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto items = inst::split_command_line(text);
    if (items.size() > 1 && items[0].find('"') == std::string::npos) {
        std::vector<std::string> args(items.begin() + 1, items.end());
        auto again = inst::split_command_line(inst::join_command_line(items[0], args));
        ZARVEL_FUZZ_CHECK(again == items || (items[0].empty() && again.size() == items.size()));
    }
    (void)inst::parse_uninstall_command(text);
    (void)inst::is_our_uninstall_command(text);
    if (auto folder = inst::icon_folder(text)) ZARVEL_FUZZ_CHECK(!folder->empty());
    const std::string trimmed = inst::trim_folder_argument(text);
    ZARVEL_FUZZ_CHECK(trimmed.size() <= text.size());
    (void)inst::validate_install_folder(trimmed);
    return 0;
}
