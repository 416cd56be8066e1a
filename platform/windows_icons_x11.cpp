/*
 * Reads a window's _NET_WM_ICON through the shared X connection as 32-bit values, capped at
 * max_cardinals, and gives an empty vector when the property is unset, has another type or is not
 * 32-bit.
 */
#include <xcb/xcb.h>

#include <cstring>

#include "platform/window_icons.hpp"
#include "platform/windows_x11_connection.hpp"

namespace zarvel::platform::windows {

Result<std::vector<std::uint32_t>> icon_cardinals(WindowId window, std::uint32_t max_cardinals) {
    auto connection = x11::shared();
    if (!connection) return fail(connection.error());
    auto& c = **connection;
    auto reply = c.property(window, c.atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, max_cardinals);
    if (!reply) return fail(reply.error());
    std::vector<std::uint32_t> out;
    if (!*reply || (*reply)->format != 32) return out;
    // The value length is in bytes, so 16 bytes give 4 values.
    const int n = xcb_get_property_value_length(reply->get()) / 4;
    out.resize(static_cast<std::size_t>(n));
    if (n > 0) std::memcpy(out.data(), xcb_get_property_value(reply->get()), out.size() * 4);
    return out;
}

}  // namespace zarvel::platform::windows
