#pragma once
// A small X client for the end-to-end tests: finds a program's top-level window and looks at it the
// way a window manager would, and sends it the close request a window manager sends.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zarvel::test {

struct XWindowState {
    unsigned long id = 0;
    bool viewable = false;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;  // from WM_NORMAL_HINTS (0 when not set)
    std::string title;
};

class XClient {
public:
    XClient();  // opens $DISPLAY
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return display_ != nullptr; }

    // The top-level window of process pid titled title (as set in _NET_WM_NAME or WM_NAME).
    std::optional<XWindowState> find(pid_t pid, const std::string& title);
    // Sends WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager does on a click of the close button.
    void request_close(unsigned long window);

    // --- a window manager's view of a client window ---
    // Like find, but anywhere in the window tree: a reparenting window manager puts each top-level
    // window into a frame window of its own.
    std::optional<XWindowState> find_client(pid_t pid, const std::string& title);
    // The client area in root coordinates.
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Geometry> client_geometry(unsigned long window);
    // The default screen's size (at 0, 0).
    std::optional<Geometry> screen_geometry();
    // A property of 32-bit items (CARDINAL, or any type: _MOTIF_WM_HINTS), or nothing when unset.
    std::optional<std::vector<long>> long_property(unsigned long window, const std::string& name);
    // The names of the atoms of an ATOM-list property (empty when unset), e.g. _NET_WM_STATE.
    std::vector<std::string> atom_property(unsigned long window, const std::string& name);
    // Asks the window manager to add or remove one or two _NET_WM_STATE states (e.g.
    // "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"), as a click on a title bar does.
    void request_wm_state(unsigned long window, bool add, const std::string& first,
                          const std::string& second = {});
    // Whether an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK on the root window).
    bool window_manager_running();

private:
    void* display_ = nullptr;
};

}  // namespace zarvel::test
