// The headless backend: windows are plain records, pages are never loaded and scripts never run.
// Events reach the app's event observer only (the common code reports them there for both backends).
#include "shell/backend.hpp"

namespace zarvel::shell {

namespace {

// Keeps all window state in the info_ record. Most operations only edit that record and succeed.
// Only focus, navigate and eval can refuse.
class HeadlessWindow final : public NativeWindow {
public:
    HeadlessWindow(App& app, const WindowDefinition& def) : app_(app) {
        info_.label = def.label;
        const std::string url = resolve_page_url(def.url);
        // A URL that navigation_allowed refuses does not fail the window; it opens on
        // "about:blank" instead. A later navigate() call refuses such a URL outright.
        info_.url = app.navigation_allowed(def.label, url) ? url : std::string("about:blank");
        info_.title = def.title;
        info_.visible = def.visible;
        info_.web_view_visible = true;
        // The window starts focused only when it is both visible and asked to be focused, which
        // matches focus() refusing hidden windows.
        info_.focused = def.visible && def.focused;
    }

    Status show() override {
        info_.visible = true;
        return {};
    }
    Status hide() override {
        info_.visible = false;
        // Hiding also drops the focus, so the record never shows a hidden window as focused.
        info_.focused = false;
        return {};
    }
    Status unminimize() override {
        info_.minimized = false;
        return {};
    }
    Status minimize() override {
        info_.minimized = true;
        return {};
    }
    Status focus() override {
        if (!info_.visible) return fail("A hidden window cannot take the focus");
        info_.focused = true;
        return {};
    }
    Status set_web_view_visible(bool visible) override {
        info_.web_view_visible = visible;
        return {};
    }
    Status navigate(const std::string& url) override {
        if (!app_.navigation_allowed(info_.label, url)) return fail("The window may not go to that page");
        info_.url = url;
        return {};
    }
    void eval(const std::string&, std::function<void(Result<std::string>)> done) override {
        // Always answers at once with a failure. When no callback is given, nothing is reported.
        if (done) done(fail("Scripts do not run in the headless shell"));
    }
    std::string page_url() const override { return info_.url; }
    WindowInfo info() const override { return info_; }
    void* native_handle() const override { return nullptr; }
    // Only reports the label to the app. app_ is a reference, so the App must outlive this window.
    void destroy() override { app_.window_destroyed(info_.label); }

private:
    App& app_;
    WindowInfo info_;
};

class HeadlessBackend final : public Backend {
public:
    Status init(App&) override { return {}; }
    Result<std::unique_ptr<NativeWindow>> create_window(App& app, const WindowDefinition& def) override {
        return std::unique_ptr<NativeWindow>(new HeadlessWindow(app, def));
    }
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() {
    return std::make_unique<HeadlessBackend>();
}

}  // namespace zarvel::shell
