#pragma once
// Inside the X11 realisation of the windows facility only: a connection with its atom cache.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace zarvel::platform::windows::x11 {

template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class Connection {
public:
    static Result<std::unique_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }
    const xcb_screen_t* screen() const { return screen_; }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }

    // The atom of a name (interned once); XCB_ATOM_NONE when the server refuses.
    xcb_atom_t atom(std::string_view name);
    // The name of an atom; empty when unknown.
    std::string atom_name(xcb_atom_t atom);

    // A property's raw reply (any type when type is XCB_ATOM_ANY); nothing when unset. Fails when the
    // window is gone.
    Result<Reply<xcb_get_property_reply_t>> property(xcb_window_t window, xcb_atom_t property,
                                                     xcb_atom_t type, std::uint32_t max_longs = 1u << 20);
    Result<std::vector<std::uint32_t>> cardinals(xcb_window_t window, std::string_view name,
                                                 xcb_atom_t type);

private:
    Connection(xcb_connection_t* c, const xcb_screen_t* screen);
    xcb_connection_t* c_;
    const xcb_screen_t* screen_;
    xcb_window_t root_;
    std::mutex atoms_mutex_;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// The process-wide shared connection (opened again when the server went away).
Result<std::shared_ptr<Connection>> shared();

// "window 0x1234 is gone" style sentence for a failed request.
std::string request_error(std::string_view what, const xcb_generic_error_t* error);

}  // namespace zarvel::platform::windows::x11
