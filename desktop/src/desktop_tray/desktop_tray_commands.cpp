// The desktop-shell command rows: the desktop state the main window pushes, the tray panel's
// quick-menu actions and desktop notifications.
#include "common/json.hpp"

#include <array>
#include <chrono>
#include <future>
#include <string_view>
#include <type_traits>

#include "common/record.hpp"
#include "common/text.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/desktop_tray/desktop_state.hpp"
#include "desktop/src/desktop_tray/tray_icon.hpp"
#include "desktop/src/desktop_tray/tray_mark.hpp"
#include "desktop/src/commands/registry.hpp"
#include "desktop/src/lib/tray_state.hpp"
#include "platform/notifications.hpp"

namespace zarvel {

// DesktopState from the page: an object with all seven keys (others ignored) or an array of the
// seven values in order (common/record.hpp). (Repeated keys never get here: the call's JSON is read
// strictly.)
Result<DesktopState> read_record(const commands::Json& value, std::type_identity<DesktopState>) {
    // The order of kFields fixes the index i that the callback below receives (0 voice, 1 unread,
    // 2 notifications, 3 paused, 4 update, 5 version, 6 light), and an array reads its values in
    // this order, so the switch must be changed together with this list.
    static constexpr record::Field kFields[] = {{"voice"},  {"unread"},  {"notifications"}, {"paused"},
                                                {"update"}, {"version"}, {"light"}};
    static constexpr record::Shape kShape("struct DesktopState", kFields);
    DesktopState s;
    // The callback fills s in place, one field per call; when record::read reports a failure the
    // function fails with that message and the partly filled s is dropped.
    auto read = record::read(value, kShape, [&](std::size_t i, const commands::Json& v) -> Status {
        auto wrong = [&](const char* kind) {
            // The message names the field, e.g. "struct DesktopState: `unread` must be an unsigned
            // 32-bit integer".
            return fail("struct DesktopState: `" + std::string(kFields[i].name) + "` must be " + kind);
        };
        auto text = [&](std::string& out) -> Status {
            if (!v.is_string()) return wrong("a string");
            out = v.get<std::string>();
            return {};
        };
        auto count = [&](std::uint32_t& out) -> Status {
            // A count is accepted only when json::as_u32 yields a value; otherwise the field fails
            // with the integer message.
            auto n = json::as_u32(v);
            if (!n) return wrong("an unsigned 32-bit integer");
            out = *n;
            return {};
        };
        auto flag = [&](bool& out) -> Status {
            if (!v.is_boolean()) return wrong("a boolean");
            out = v.get<bool>();
            return {};
        };
        switch (i) {
            case 0:
                return text(s.voice);
            case 1:
                return count(s.unread);
            case 2:
                return count(s.notifications);
            case 3:
                return flag(s.paused);
            case 4:
                return text(s.update);
            case 5:
                return text(s.version);
            // The default branch handles light, the seventh field.
            default:
                return flag(s.light);
        }
    });
    if (!read) return fail(read.error());
    return s;
}

}  // namespace zarvel

namespace zarvel::desktop_tray {

namespace {

constexpr const char* kMain = "main";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr const char* kTrayStateEvent = "zarvel-tray-state";
constexpr const char* kDesktopActionEvent = "zarvel-desktop-action";
constexpr const char* kNotificationOpenEvent = "zarvel-notification-open";

// Uses the same seven key names that read_record accepts, so an object the panel receives can be
// sent back as a DesktopState.
commands::Json state_json(const DesktopState& s) {
    commands::Json j = commands::Json::object();
    j["voice"] = s.voice;
    j["unread"] = s.unread;
    j["notifications"] = s.notifications;
    j["paused"] = s.paused;
    j["update"] = s.update;
    j["version"] = s.version;
    j["light"] = s.light;
    return j;
}

// Does nothing when the set-up hook has stored no ShowMainHook or its function is empty.
void show_main(shell::App& app) {
    if (auto hook = app.state<ShowMainHook>(); hook && hook->show) hook->show(app);
}

}  // namespace

// With voice "idle" and no unread items the plain window icon is set; otherwise the drawn mark is
// set. When draw_tray_mark yields nothing the previous image stays, and with no window icon only
// the tooltip changes. Failures of set_image and set_tooltip are ignored.
void redraw_tray_icon(shell::App& app, const DesktopState& state) {
    auto holder = app.state<TrayIconHolder>();
    if (!holder || !holder->icon) return;
    const auto icon = config::default_window_icon();
    if (!icon.empty()) {
        const std::uint32_t n = unread_items(state);
        // e.g. voice "muted" with 0 unread items, or "idle" with 3, takes the mark branch.
        if (state.voice == "idle" && n == 0) {
            (void)holder->icon->set_image(std::vector<std::uint8_t>(icon.begin(), icon.end()), config::kIconSize,
                                          config::kIconSize);
        } else if (auto mark = draw_tray_mark(icon, config::kIconSize, config::kIconSize, state.voice, n)) {
            (void)holder->icon->set_image(std::move(*mark), kTrayMarkSize, kTrayMarkSize);
        }
    }
    (void)holder->icon->set_tooltip(tray_tooltip(state));
}

namespace {

// Validates, caps, swaps the stored state under the lock, redraws outside it only on a change, and
// always relays the result to the panel.
Status sync(shell::App& app, TrayState& tray, DesktopState next) {
    if (!valid_voice(next.voice)) return fail("Invalid voice status");
    // paused always comes from the process-wide switch, so a value the page sends for it is
    // replaced.
    next = capped_state(std::move(next), notifications_paused());
    bool changed = false;
    {
        auto guard = tray.state.lock();
        if (!guard) return fail(kPoisoned);
        // Compared against the stored state before it is overwritten, so a repeat of the same
        // voice and counts skips the redraw.
        changed = tray_changed(**guard, next);
        **guard = next;
    }
    if (changed) redraw_tray_icon(app, next);
    // Sent even without a redraw, so the panel also sees changes to update, version, light and
    // paused, which tray_changed does not look at.
    app.emit_to(kTrayPanel, kTrayStateEvent, state_json(next));
    return {};
}

// Answers a JSON copy of the stored state, taken under the lock.
Result<commands::Json> state_copy(TrayState& tray) {
    auto guard = tray.state.lock();
    if (!guard) return fail(kPoisoned);
    return state_json(**guard);
}

// Every call hides a present panel first, including an unknown name, which still fails afterwards.
Status action(shell::App& app, const std::string& name) {
    if (app.has_window(kTrayPanel)) hide_tray_panel(app);
    switch (desktop_action_kind(name)) {
        case DesktopAction::open:
            show_main(app);
            return {};
        case DesktopAction::hide:
            // Does nothing when there is no main window; the result of the hide is ignored.
            if (app.has_window(kMain)) (void)app.hide_window(kMain);
            return {};
        case DesktopAction::quit:
            app.exit(0);
            return {};
        case DesktopAction::dismiss:
            return {};
        case DesktopAction::show_and_forward:
            show_main(app);
            app.emit_to(kMain, kDesktopActionEvent, name);
            return {};
        case DesktopAction::forward:
            app.emit_to(kMain, kDesktopActionEvent, name);
            return {};
        // Flips the process switch, then writes the new value into the stored state and relays it
        // to the panel. Without a TrayState the switch still flips and the call succeeds.
        case DesktopAction::pause_notifications: {
            const bool paused = toggle_notifications_paused();
            auto tray = app.state<TrayState>();
            if (!tray) return {};
            auto guard = tray->state.lock();
            if (!guard) return fail(kPoisoned);
            (*guard)->paused = paused;
            app.emit_to(kTrayPanel, kTrayStateEvent, state_json(**guard));
            return {};
        }
        case DesktopAction::unknown:
            break;
    }
    return fail("Unknown desktop action");
}

// Whether main has the keyboard focus; nothing when that cannot be read (asked on the main thread).
std::optional<bool> main_focused(shell::App& app, bool& exists) {
    // Answers the pair (main exists, main's focus), with no focus when the window's info cannot be
    // read.
    auto ask = [&app]() -> std::pair<bool, std::optional<bool>> {
        if (!app.has_window(kMain)) return {false, std::nullopt};
        auto info = app.window_info(kMain);
        if (!info) return {true, std::nullopt};
        return {true, info->focused};
    };
    std::pair<bool, std::optional<bool>> answer;
    if (app.on_main_thread()) {
        answer = ask();
    } else {
        // The promise is held by a shared_ptr so the posted closure keeps it alive even after this
        // call has given up waiting.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::optional<bool>>>>();
        auto future = promise->get_future();
        app.post([promise, ask] { promise->set_value(ask()); });
        // After 3 s without an answer main is taken to exist with unknown focus, which makes
        // notify hold the notification back.
        if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            exists = true;
            return std::nullopt;
        }
        answer = future.get();
    }
    exists = answer.first;
    return answer.second;
}

// True when the notification was shown or the pause swallowed it; false when main holds it back; a
// failure when the platform cannot show it.
Result<bool> notify(shell::App& app, std::string title, std::string body, bool audible,
                    std::optional<commands::Json> target) {
    if (notifications_paused()) return true;
    bool exists = false;
    const auto focused = main_focused(app, exists);
    // Shown only when main is absent or known to be unfocused; main focused, or with unreadable
    // focus, gives false.
    if (exists && (!focused || *focused)) return false;
    notifications::Notification n;
    n.app_id = app.identifier();
    // An empty product name falls back to "Zarvel".
    n.app_name = app.settings().product_name.empty() ? "Zarvel" : app.settings().product_name;
    // Title and body are cut to 120 and 240 code points.
    n.title = cut_code_points(title, 120);
    n.body = cut_code_points(body, 240);
    n.audible = audible;
    shell::App* a = &app;
    n.on_click = [a, target = std::move(target)] {
        show_main(*a);
        // A missing or null target only shows main; any other value is forwarded to main
        // unchanged.
        if (target && !target->is_null()) a->emit_to(kMain, kNotificationOpenEvent, *target);
    };
    if (auto shown = notifications::show(std::move(n)); !shown) return fail(shown.error());
    return true;
}

}  // namespace

}  // namespace zarvel::desktop_tray

namespace zarvel::commands {

void bind_desktop_tray_commands(Binder& b) {
    namespace dt = desktop_tray;
    // Window-bound commands reach the App through the calling window's w.app; notify receives the
    // App directly.
    b.bind<"zarvel_desktop_sync">([](const Window& w, std::shared_ptr<TrayState> tray, DesktopState next) {
        return dt::sync(*w.app, *tray, std::move(next));
    });
    b.bind<"zarvel_desktop_state">(
        [](const Window&, std::shared_ptr<TrayState> tray) { return dt::state_copy(*tray); });
    b.bind<"zarvel_desktop_action">([](const Window& w, std::string action) { return dt::action(*w.app, action); });
    b.bind<"zarvel_desktop_notify">([](shell::App& app, std::string title, std::string body, bool audible,
                                       std::optional<Json> target) {
        return dt::notify(app, std::move(title), std::move(body), audible, std::move(target));
    });
}

}  // namespace zarvel::commands
