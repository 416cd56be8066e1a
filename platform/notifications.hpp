#pragma once
// Desktop notifications through the desktop's notification server (freedesktop notifications over
// the session bus): two lines, no image, no buttons; a click on the notification runs on_click.
#include <functional>
#include <string>

#include "common/result.hpp"

namespace zarvel::notifications {

struct Notification {
    std::string app_id;  // the application identifier: names the desktop entry the server takes the icon from
    std::string app_name;
    std::string title;  // plain text
    std::string body;   // plain text (escaped here: the server reads the body as markup)
    bool audible = false;  // false: the server is asked to play no sound
    std::function<void()> on_click;  // on the GLib main context's thread (the GTK main thread)
};

// Blocks while the server is asked (call it off the main thread). Fails with the server's sentence
// when no server takes the notification.
Status show(Notification notification);

// The body as the notification server gets it: markup special characters escaped.
std::string escape_body(const std::string& body);

}  // namespace zarvel::notifications
