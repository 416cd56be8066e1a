#pragma once
// Test windows on $DISPLAY, made over a connection of the test's own, and the display's monitors.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvel::test {

struct TestWindowSpec {
    std::string title{};          // _NET_WM_NAME (UTF-8) and WM_NAME
    std::string instance = "test";
    std::string class_name = "TestApp";
    std::int16_t x = 0, y = 0;
    std::uint16_t width = 400, height = 300;
    std::uint32_t color = 0x336699;        // background, 0xRRGGBB
    bool iconic = false;                   // marked WM_STATE iconic and _NET_WM_STATE_HIDDEN
    std::optional<std::uint32_t> net_wm_pid{};// what the client claims in _NET_WM_PID
    std::string type{};                    // "_NET_WM_WINDOW_TYPE_..." when set
    bool override_redirect = false;
    bool map = true;
    bool latin1_title = false;             // WM_NAME only, as Latin-1 STRING
};

class TestWindows {
public:
    TestWindows();
    ~TestWindows();
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;
    bool ok() const { return c_ != nullptr; }

    std::uint32_t create(const TestWindowSpec& spec);
    void destroy(std::uint32_t window);
    // Fills the window (or the rectangle) with a colour, 0xRRGGBB.
    void fill(std::uint32_t window, std::uint32_t color);
    void fill_rect(std::uint32_t window, std::uint32_t color, std::int16_t x, std::int16_t y, std::uint16_t w,
                   std::uint16_t h);
    void raise(std::uint32_t window);
    void lower(std::uint32_t window);
    void unmap(std::uint32_t window);
    void map(std::uint32_t window);
    void focus(std::uint32_t window);
    void set_title(std::uint32_t window, const std::string& title);
    void set_cardinals(std::uint32_t window, const std::string& name, const std::vector<std::uint32_t>& values);
    void configure(std::uint32_t window, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h);
    // Adds a RandR monitor (as xrandr --setmonitor does); with_output gives it the display's first
    // output, which then stops forming a monitor of its own. Removed again with remove_monitor.
    bool add_monitor(const std::string& name, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                     bool primary, bool with_output);
    void remove_monitor(const std::string& name);
    // Waits until the server has handled every request so far.
    void sync();

private:
    void* c_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t gc_ = 0;
    std::vector<std::uint32_t> windows_;
};

}  // namespace zarvel::test
