#pragma once
// A notification-area (tray) icon with a tooltip and click callbacks that carry the click position.
//
// Where a StatusNotifierWatcher answers on the session bus, the icon is a StatusNotifierItem of our
// own; otherwise it is a GtkStatusIcon on an XEmbed tray (when GTK has a display). No tray host at
// all is not a failure: the icon then simply is not shown.
//
// Callbacks run on the thread that owns the default GLib main context (the GTK main thread). A
// status notifier host reports a click as Activate (left), SecondaryActivate (middle) or
// ContextMenu (right), each a release; two Activate calls within GTK's double-click time and
// distance are reported as a left double click followed by the second release, as GTK reports a
// double click on an XEmbed icon. Destroying an Icon unregisters it and disconnects its callbacks:
// none runs afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zarvel::tray {

enum class Button { left, middle, right };
enum class ClickKind { press, release, double_click };

// The icon's rectangle in physical screen pixels.
struct IconRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const IconRect&) const = default;
};

struct Click {
    ClickKind kind = ClickKind::release;
    Button button = Button::left;
    double x = 0;  // physical screen pixels
    double y = 0;
    std::optional<IconRect> icon;  // when the host tells where the icon is
};

enum class Host { status_notifier, xembed, none };

struct IconOptions {
    std::string id;       // e.g. "example-tray"
    std::string title;    // the item's title (the program's name)
    std::string tooltip;  // e.g. "Example"
    // The image: width × height pixels of RGBA, row by row (may be empty: no image).
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
    std::function<void(const Click&)> on_click;
};

class Icon {
public:
    virtual ~Icon() = default;
    virtual Host host() const = 0;
    // The bus name the item registered with the watcher (status_notifier only).
    virtual std::string service_name() const = 0;
    virtual Status set_tooltip(const std::string& tooltip) = 0;
    virtual Status set_image(std::vector<std::uint8_t> rgba, int width, int height) = 0;
};

// Fails only for bad options (an image whose size does not match its pixels).
Result<std::unique_ptr<Icon>> create_icon(IconOptions options);

}  // namespace zarvel::tray
