// The Minecraft window finder over the session's windows.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "desktop/src/game_overlay/minecraft_window.hpp"
#include "platform/process_list.hpp"
#include "platform/windows.hpp"

namespace zarvel::game_overlay {

namespace {

namespace pw = platform::windows;

// Answers the finder's questions from the session's window list. A failed lookup becomes false or
// nullopt.
class SessionWindowFacts final : public WindowFacts {
public:
    bool visible(WindowId w) override {
        const auto viewable = pw::is_viewable(w);
        if (viewable && *viewable) return true;
        // A window that is not viewable still counts as visible when it is minimised.
        return minimised(w);
    }
    bool minimised(WindowId w) override {
        const auto m = pw::is_minimised(w);
        return m && *m;
    }
    std::optional<std::uint32_t> pid(WindowId w) override {
        // The owner pid is tried first and the window's own pid property second. A zero from
        // either counts as unknown.
        if (auto owner = pw::owner_pid(w); owner && *owner != 0) return *owner;
        if (auto set = pw::net_wm_pid(w); set && *set && **set != 0) return **set;
        return std::nullopt;
    }
    std::optional<std::string> class_name(WindowId w) override {
        // class_name and instance_name are asked in turn for the same window, and load_class
        // fetches the class once for both.
        load_class(w);
        return cls_ ? std::optional(cls_->name) : std::nullopt;
    }
    std::optional<std::string> instance_name(WindowId w) override {
        load_class(w);
        return cls_ ? std::optional(cls_->instance) : std::nullopt;
    }
    std::optional<std::string> title(WindowId w) override {
        auto t = pw::title(w);
        if (!t) return std::nullopt;
        return std::move(*t);
    }
    std::optional<std::string> image_path(std::uint32_t pid) override {
        return platform::process_list::query_process(pid).path;
    }

private:
    // loaded_ keeps the initial cls_window_ of 0 from passing for a window whose class is already
    // cached. A failed fetch is cached as nullopt too.
    void load_class(WindowId w) {
        if (cls_window_ == w && loaded_) return;
        cls_window_ = w;
        loaded_ = true;
        auto c = pw::window_class(w);
        cls_ = c ? std::optional(std::move(*c)) : std::nullopt;
    }
    WindowId cls_window_ = 0;
    bool loaded_ = false;
    std::optional<pw::WindowClass> cls_;
};

}  // namespace

bool find_minecraft_window(MinecraftWindowSearch& search) {
    auto windows = pw::list_windows();
    if (!windows) return false;
    // The list comes bottom-most first, so it is reversed to let the topmost match win.
    std::reverse(windows->begin(), windows->end());  // topmost first
    SessionWindowFacts facts;
    find_minecraft_window(*windows, facts, search);
    return search.found_window.has_value();
}

std::optional<WindowId> find_minecraft_window() {
    // This overload excludes this process's own windows and also considers minimised ones.
    MinecraftWindowSearch search{std::nullopt, static_cast<std::uint32_t>(::getpid()), false};
    find_minecraft_window(search);
    return search.found_window;
}

}  // namespace zarvel::game_overlay
