#pragma once
// Watching, without grabbing, for any pointer-button press and the Escape key anywhere on the
// screen (X11 XInput2 raw events on the root window, over a connection of its own). Every press still
// reaches the program it was meant for. Only the Escape key is recognised; no other key is looked at,
// logged or kept.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"

namespace zarvel::input_watch {

struct Handlers {
    // A button went down; the pointer's position in root-window pixels at that moment.
    std::function<void(std::int32_t x, std::int32_t y)> on_press;
    // Escape went down.
    std::function<void()> on_escape;
};

class Watch {
public:
    virtual ~Watch() = default;  // stops the watching thread and waits for it (at most one 100 ms step)
};

// Starts a thread that calls the handlers (on that thread) until the Watch is dropped. Fails when
// there is no X display or it lacks XInput 2.
Result<std::unique_ptr<Watch>> start(Handlers handlers);

}  // namespace zarvel::input_watch
