/*
 * Exposes the linker-placed program and icon bytes as read-only spans, each running from its begin
 * symbol up to its end symbol.
 */
#include "installer/src/carried.hpp"

#include "installer/src/install_engine.hpp"
#include "installer/src/records.hpp"

namespace zarvel::installer {

std::span<const unsigned char> carried_program() {
    return {zarvel_carried_program_begin, zarvel_carried_program_end};
}

std::span<const unsigned char> notification_icon() {
    return {zarvel_notification_icon_begin, zarvel_notification_icon_end};
}

}  // namespace zarvel::installer
