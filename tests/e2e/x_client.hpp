#pragma once
// A small X client for the end-to-end tests: finds a program's top-level window and looks at it the
// way a window manager would, and sends it the close request a window manager sends.
#include <sys/types.h>

#include <optional>
#include <string>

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

private:
    void* display_ = nullptr;
};

}  // namespace zarvel::test
