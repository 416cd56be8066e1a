// The frame and pop-out operations on a real GTK window (under xvfb-run).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/src/native_frame/gtk_window_ops.hpp"

namespace zarvel::native_frame {
namespace {

class GtkFrame : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
    }
    NativeHandle handle() { return NativeHandle{window_}; }
    // Runs the main context until the window is on screen (bounded).
    bool eventually_mapped() {
        for (int i = 0; i < 500 && !gtk_widget_get_mapped(window_); ++i) {
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            g_usleep(10000);
        }
        return gtk_widget_get_mapped(window_);
    }
    GtkWidget* window_ = nullptr;
};

TEST_F(GtkFrame, InstalledOncePerWindowAndDecorationsGoOff) {
    EXPECT_EQ(gtk_frame_installations(handle()), 0);
    ASSERT_TRUE(install_gtk_frame(handle()));
    ASSERT_TRUE(install_gtk_frame(handle()));
    EXPECT_EQ(gtk_frame_installations(handle()), 1);
    ASSERT_TRUE(set_gtk_decorations(handle(), false));
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window_)));
    EXPECT_EQ(install_gtk_frame(NativeHandle{}).error(), "Could not initialize the fullscreen window frame");
}

TEST_F(GtkFrame, PopoutAndBackRestoreTheWindow) {
    PopoutSlot slot;
    auto ops = gtk_window_ops(handle());
    ASSERT_TRUE(voice_popout("main", true, ops, slot));
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    EXPECT_EQ(w, 380);
    EXPECT_EQ(h, 300);
    ASSERT_TRUE((**slot.lock()).has_value());
    EXPECT_EQ((**slot.lock())->inner_size, (PhysicalSize{1000, 700}));

    ASSERT_TRUE(voice_popout("main", false, ops, slot));
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 700);
    EXPECT_FALSE((**slot.lock()).has_value());
}

// A shown window on a display without a window manager: the operations wait for the X server's
// answers (and for nothing a window manager would do), and queries read what the server applied.
TEST_F(GtkFrame, PopoutAndBackOnAShownWindow) {
    gtk_window_move(GTK_WINDOW(window_), 120, 90);
    gtk_widget_show(window_);
    ASSERT_TRUE(eventually_mapped());
    auto ops = gtk_window_ops(handle());
    PopoutSlot slot;
    ASSERT_TRUE(voice_popout("main", true, ops, slot));
    auto geometry = **slot.lock();
    ASSERT_TRUE(geometry.has_value());
    EXPECT_EQ(geometry->inner_size, (PhysicalSize{1000, 700}));
    EXPECT_EQ(geometry->outer_position, (PhysicalPosition{120, 90}));
    EXPECT_EQ(*ops.inner_size(), (PhysicalSize{380, 300}));
    auto monitor = *ops.current_monitor();
    ASSERT_TRUE(monitor.has_value());
    EXPECT_EQ(*ops.outer_position(), popout_position(*monitor));

    ASSERT_TRUE(voice_popout("main", false, ops, slot));
    EXPECT_EQ(*ops.inner_size(), (PhysicalSize{1000, 700}));
    EXPECT_EQ(*ops.outer_position(), (PhysicalPosition{120, 90}));
    EXPECT_FALSE(*ops.is_maximized());
}

}  // namespace
}  // namespace zarvel::native_frame
