// Render visibility of the auxiliary windows on a headless shell: which windows are touched, a
// window on screen is never lowered, and the lowering 2 s after a hidden panel's page has loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "desktop/src/render/render.hpp"
#include "shell/app.hpp"

namespace zarvel::render {
namespace {

using namespace std::chrono_literals;

TEST(RenderVisibility, LabelsOnScreenWindowsAndTheDelayedLowering) {
    EXPECT_TRUE(is_auxiliary_window("zarvel-tray-panel"));
    EXPECT_TRUE(is_auxiliary_window("zarvel-overlay"));
    for (const char* other : {"main", "zarvel-game-overlay", "Zarvel-tray-panel", "zarvel-tray-panel ", ""})
        EXPECT_FALSE(is_auxiliary_window(other)) << other;

    shell::AppSettings settings;
    settings.identifier = "com.example.render";
    auto built = shell::AppBuilder().build(std::move(settings), shell::BackendKind::headless);
    ASSERT_TRUE(built) << built.error();
    shell::App& app = **built;

    // Runs fn on the main thread and waits for it, after everything posted before it.
    auto on_main = [&](std::function<void()> fn) {
        std::promise<void> done;
        app.post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    };
    auto web_view = [&](const char* label) {
        bool visible = false;
        on_main([&] { visible = app.window_info(label)->web_view_visible; });
        return visible;
    };

    auto steps = [&] {
        on_main([&] {
            for (const char* label : {"main", "zarvel-tray-panel", "zarvel-game-overlay"}) {
                shell::WindowDefinition def;
                def.label = label;
                def.visible = std::string(label) != "zarvel-tray-panel";
                EXPECT_TRUE(app.create_window(std::move(def)));
            }
            (void)app.hide_window("main");
            (void)app.hide_window("zarvel-game-overlay");
        });
        // Other windows are left alone, hidden or not.
        render_flag(app, "main", false);
        render_flag(app, "zarvel-game-overlay", false);
        EXPECT_TRUE(web_view("main"));
        EXPECT_TRUE(web_view("zarvel-game-overlay"));

        // On screen: not lowered; hidden: lowered; asked visible: back.
        on_main([&] { (void)app.show_window("zarvel-tray-panel"); });
        render_flag(app, "zarvel-tray-panel", false);
        EXPECT_TRUE(web_view("zarvel-tray-panel"));
        on_main([&] { (void)app.hide_window("zarvel-tray-panel"); });
        render_flag(app, "zarvel-tray-panel", false);
        EXPECT_FALSE(web_view("zarvel-tray-panel"));
        render_flag(app, "zarvel-tray-panel", true);
        EXPECT_TRUE(web_view("zarvel-tray-panel"));

        // Loaded while hidden: lowered about 2 s later, not before.
        const auto start = std::chrono::steady_clock::now();
        start_render_task(app, "zarvel-tray-panel");
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(web_view("zarvel-tray-panel"));
        while (web_view("zarvel-tray-panel") && std::chrono::steady_clock::now() - start < 20s)
            std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(web_view("zarvel-tray-panel"));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);

        // Shown within the 2 s: it stays at the normal target.
        render_flag(app, "zarvel-tray-panel", true);
        start_render_task(app, "zarvel-tray-panel");
        on_main([&] { (void)app.show_window("zarvel-tray-panel"); });
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(web_view("zarvel-tray-panel"));
        // A task for another window does nothing.
        on_main([&] { (void)app.hide_window("zarvel-tray-panel"); });
        start_render_task(app, "main");
        std::this_thread::sleep_for(2500ms);
        EXPECT_TRUE(web_view("main"));
    };

    std::thread driver;
    app.run([&](shell::App& a, const shell::RunEvent& e) {
        if (e.kind != shell::RunEventKind::ready) return;
        driver = std::thread([&] {
            steps();
            a.exit(0);
        });
    });
    if (driver.joinable()) driver.join();
}

}  // namespace
}  // namespace zarvel::render
