#pragma once
// GTK helpers of the window and web-view facilities: scale factors and monitor records in physical
// pixels. Main thread.
#include <gtk/gtk.h>

#include "common/json.hpp"

namespace zarvel::shell::facilities::core {

// The window's scale factor (1 when GTK reports none).
int window_scale(GtkWindow* window);
int monitor_scale(GdkMonitor* monitor);
// The monitor that shows most of the window (by its position while it is not on screen).
GdkMonitor* monitor_of_window(GtkWindow* window);
// The monitor whose physical-pixel area holds the point; nullptr when none does.
GdkMonitor* monitor_at_physical_point(GdkDisplay* display, int x, int y);
// {name, position:{x,y}, size:{width,height}, workArea:{position, size}, scaleFactor}, in physical
// pixels; null for no monitor.
json::Json monitor_json(GdkMonitor* monitor);

}  // namespace zarvel::shell::facilities::core
