/*
 * Provides a PreviewWindows fake that tests fill in directly. Each added window takes the next id
 * from 0x400001 and goes to the end of the top-most-first order. Every query looks the id up in
 * the map and answers false, 0 or no value for an id that was closed or never added. The has_rect
 * and has_title flags make the rect and title queries answer no value.
 */
#pragma once
// A scripted window system for the preview tests: windows with the facts the listing asks for.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "desktop/src/screen_capture/preview_sources.hpp"

namespace zarvel::media_preview {

// Tests pass this as the preview state's own pid, so a window carrying it stands for the app's own
// window.
inline constexpr std::uint32_t kOwnPid = 4242;

struct FakeWindow {
    std::string title = "Editor";
    std::int32_t width = 800, height = 600;
    std::uint32_t pid = 100;
    bool visible = true, iconic = false, has_rect = true, has_title = true;
};

class FakeWindows final : public PreviewWindows {
public:
    std::vector<std::uint64_t> order;  // top-most first
    std::map<std::uint64_t, FakeWindow> windows;
    std::uint64_t next_id = 0x400001;

    std::uint64_t add(FakeWindow w) {
        const std::uint64_t id = next_id++;
        order.push_back(id);
        windows[id] = std::move(w);
        return id;
    }
    void close(std::uint64_t id) {
        windows.erase(id);
        std::erase(order, id);
    }

    std::vector<std::uint64_t> top_level_windows() override { return order; }
    bool visible(std::uint64_t w) override { return find(w) && find(w)->visible; }
    bool iconic(std::uint64_t w) override { return find(w) && find(w)->iconic; }
    std::uint32_t process_id(std::uint64_t w) override { return find(w) ? find(w)->pid : 0; }
    std::optional<std::string> title(std::uint64_t w) override {
        if (!find(w) || !find(w)->has_title) return std::nullopt;
        return find(w)->title;
    }
    std::optional<WindowRect> rect(std::uint64_t w) override {
        if (!find(w) || !find(w)->has_rect) return std::nullopt;
        // The rectangle starts at (-10, 5); e.g. 800 by 600 gives {-10, 5, 790, 605}, so only
        // width and height vary.
        return WindowRect{-10, 5, -10 + find(w)->width, 5 + find(w)->height};
    }

private:
    FakeWindow* find(std::uint64_t w) {
        auto it = windows.find(w);
        return it == windows.end() ? nullptr : &it->second;
    }
};

}  // namespace zarvel::media_preview
