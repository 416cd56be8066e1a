// The desktop state and the tray actions: the pure rules (caps, change test, tooltips, action
// names, the pause switch) and the four desktop-shell rows through the command layer on a headless
// shell, with the events they send.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>

#include "desktop/src/desktop_tray/desktop_state.hpp"
#include "desktop/src/desktop_tray/tray_icon.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "desktop/src/lib/tray_state.hpp"
#include "shell/invoke.hpp"

namespace zarvel::commands {
// Binder for the desktop-tray rows; the fixture's Registry is built from it, so every call in
// these tests is dispatched to the rows it binds.
void bind_desktop_tray_commands(Binder& b);
}

namespace zarvel::desktop_tray {
namespace {

using Json = ::zarvel::json::Json;

// Sets only the voice and the two counts; every other field keeps DesktopState's defaults, which
// the tooltip and change cases below rely on.
DesktopState state(std::string voice, std::uint32_t unread = 0, std::uint32_t notifications = 0) {
    DesktopState s;
    s.voice = std::move(voice);
    s.unread = unread;
    s.notifications = notifications;
    return s;
}

TEST(DesktopState, TooltipTexts) {
    struct Case {
        DesktopState s;
        const char* want;
    };
    // The name stands alone when idle with nothing unread; otherwise parts join with a middle dot,
    // and the unread figure is unread plus notifications. For example, deafened with 0 and 2 reads
    // "2 unread items", and 9999 plus 9999 reads 19998.
    const Case cases[] = {
        {state("idle"), "Zarvel"},
        {state("muted"), "Zarvel \u00b7 Microphone muted"},
        {state("idle", 12), "Zarvel \u00b7 12 unread items"},
        {state("speaking", 1), "Zarvel \u00b7 You\u2019re speaking \u00b7 1 unread items"},
        {state("deafened", 0, 2), "Zarvel \u00b7 Audio deafened \u00b7 2 unread items"},
        {state("connected", 9999, 9999), "Zarvel \u00b7 Voice connected \u00b7 19998 unread items"},
    };
    // The voice is streamed so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.s), c.want) << c.s.voice;
}

TEST(DesktopState, CapsVoicesAndWhatCountsAsAChange) {
    // Input over both caps: 12000 unread and a 40-character version, with paused set.
    DesktopState in = state("idle", 12000, 5);
    in.version = std::string(40, 'v');
    in.paused = true;
    // capped_state cuts unread to 9999 and the version to 32 characters; the second argument, not
    // the input, sets paused.
    DesktopState out = capped_state(in, false);
    EXPECT_EQ(out.unread, 9999u);
    EXPECT_EQ(out.notifications, 5u);
    EXPECT_EQ(out.version, std::string(32, 'v'));
    EXPECT_FALSE(out.paused);  // the switch decides
    // The tooltip reads the capped values: 9999 unread plus 5 notifications gives 10004.
    EXPECT_EQ(tray_tooltip(out), "Zarvel \u00b7 10004 unread items");
    // 32 characters of two bytes each stay whole.
    std::string wide;
    for (int i = 0; i < 32; ++i) wide += "\u00e9";
    // 33 two-byte characters, 66 bytes: the cap counts characters, so the cut lands after the 32nd
    // whole character.
    in.version = wide + "\u00e9";
    EXPECT_EQ(capped_state(in, true).version, wide);
    // With true as the switch value, paused comes out true even though the input is the same.
    EXPECT_TRUE(capped_state(in, true).paused);

    // Only these five lowercase names pass; wrong case, an unknown word, the empty string and a
    // trailing space are refused.
    for (const char* v : {"idle", "muted", "speaking", "deafened", "connected"}) EXPECT_TRUE(valid_voice(v)) << v;
    for (const char* v : {"Muted", "away", "", "idle "}) EXPECT_FALSE(valid_voice(v)) << v;

    // tray_changed looks only at voice, unread and notifications. Differing update, version, light
    // and paused give false, while a change to any one of the three gives true.
    const DesktopState base = state("muted", 1, 2);
    DesktopState other = base;
    other.update = "ready";
    other.version = "2.0";
    other.light = true;
    other.paused = true;
    EXPECT_FALSE(tray_changed(base, other));
    EXPECT_TRUE(tray_changed(base, state("idle", 1, 2)));
    EXPECT_TRUE(tray_changed(base, state("muted", 0, 2)));
    EXPECT_TRUE(tray_changed(base, state("muted", 1, 3)));
}

TEST(DesktopState, ActionNamesAndThePauseSwitch) {
    struct Case {
        const char* name;
        DesktopAction want;
    };
    // Names match exactly and case-sensitively; four names show main and forward, the two toggles
    // only forward, and anything else, including the empty string, is unknown.
    const Case cases[] = {
        {"open", DesktopAction::open},
        {"hide", DesktopAction::hide},
        {"quit", DesktopAction::quit},
        {"dismiss", DesktopAction::dismiss},
        {"updates", DesktopAction::show_and_forward},
        {"messages", DesktopAction::show_and_forward},
        {"settings", DesktopAction::show_and_forward},
        {"matchmaking", DesktopAction::show_and_forward},
        {"toggle-mute", DesktopAction::forward},
        {"toggle-deafen", DesktopAction::forward},
        {"pause-notifications", DesktopAction::pause_notifications},
        {"close", DesktopAction::unknown},
        {"Open", DesktopAction::unknown},
        {"", DesktopAction::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_action_kind(c.name), c.want) << c.name;

    // The switch is process-wide. It is flipped twice so it ends where it began, whatever that
    // was, and the other tests are not left paused.
    const bool start = notifications_paused();
    EXPECT_EQ(toggle_notifications_paused(), !start);
    EXPECT_EQ(notifications_paused(), !start);
    EXPECT_EQ(toggle_notifications_paused(), start);
}

// ---- the rows through the command layer ------------------------------------------------------------

struct Answer {
    // Filled by the responder: ok with value on a Json reply, error with the message on an
    // InvokeError. Both stay default if no reply comes in time.
    bool ok = false;
    Json value;
    std::string error;
};

// One event as the observer saw it, kept in order under the fixture's mutex.
struct Emitted {
    std::string event;
    std::optional<std::string> target;
    Json payload;
};

// A headless app with three labelled windows, a managed TrayState, a ShowMainHook that only
// counts, and an observer that records each event sent.
class DesktopRows : public ::testing::Test {
protected:
    void SetUp() override {
        shell::AppSettings settings;
        settings.identifier = "com.example.desktop-rows";
        auto built = shell::AppBuilder().build(std::move(settings), shell::BackendKind::headless);
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        // Windows with these labels let the rows tell callers apart; main may sync, the tray panel
        // and the overlay may not.
        for (const char* label : {"main", "zarvel-tray-panel", "zarvel-game-overlay"}) {
            shell::WindowDefinition def;
            def.label = label;
            ASSERT_TRUE(app->create_window(std::move(def)));
        }
        tray = std::make_shared<TrayState>();
        app->manage(tray);
        // Counts rather than showing anything, so a test can see which actions ask for main.
        app->manage(std::make_shared<ShowMainHook>(ShowMainHook{[this](shell::App&) { ++shown_main; }}));
        app->set_event_observer([this](const std::string& event, const std::optional<std::string>& target,
                                       const Json& payload) {
            std::lock_guard lock(mutex);
            events.push_back({event, target, payload});
        });
        // Paused is process-wide and may be left on by an earlier test, so each test starts
        // unpaused.
        if (notifications_paused()) toggle_notifications_paused();
    }

    // Dispatches one command as if sent from the window's page and blocks up to 30 seconds for the
    // responder, which may run on another thread. On a timeout the Answer stays default.
    Answer call(const std::string& window, const std::string& command, Json args) {
        struct Wait {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            Answer a;
        };
        auto w = std::make_shared<Wait>();
        shell::InvokeCall c;
        c.window = window;
        c.command = command;
        c.payload = std::move(args);
        c.app = app.get();
        // The responder holds its own reference to Wait, so a reply arriving after call has
        // returned still writes to live memory.
        c.responder = shell::InvokeResponder([w](shell::InvokeReply reply) {
            std::lock_guard lock(w->m);
            if (auto* v = std::get_if<Json>(&reply)) {
                w->a.ok = true;
                w->a.value = *v;
            } else if (auto* e = std::get_if<shell::InvokeError>(&reply)) {
                w->a.error = e->message;
            }
            w->done = true;
            w->cv.notify_all();
        });
        // False means the registry has no row for the command.
        EXPECT_TRUE(commands::dispatch_command(registry, c)) << command;
        std::unique_lock lock(w->m);
        w->cv.wait_for(lock, std::chrono::seconds(30), [&] { return w->done; });
        return w->a;
    }

    // Events are sent from the shell's loop: runs it until what was posted so far is done.
    std::vector<Emitted> take_events() {
        // Exit is posted on ready rather than called, so it queues behind everything already
        // posted and the loop drains those first.
        app->run([](shell::App& a, const shell::RunEvent& e) {
            if (e.kind == shell::RunEventKind::ready) a.post([&a] { a.exit(0); });
        });
        std::lock_guard lock(mutex);
        // Exchanging empties the list, so each call returns only the events sent since the
        // previous one.
        return std::exchange(events, {});
    }

    // The object form of the record with all seven fields; paused false, update idle, empty
    // version and light false match kDefault.
    static Json record(const char* voice, Json unread = 0, Json notifications = 0) {
        return {{"voice", voice}, {"unread", unread}, {"notifications", notifications}, {"paused", false},
                {"update", "idle"}, {"version", ""}, {"light", false}};
    }

    std::unique_ptr<shell::App> app;
    std::shared_ptr<TrayState> tray;
    commands::Registry registry{commands::bind_desktop_tray_commands, false};
    int shown_main = 0;
    std::mutex mutex;
    std::vector<Emitted> events;
};

// What zarvel_desktop_state returns before any sync.
const Json kDefault = {{"voice", "idle"}, {"unread", 0},      {"notifications", 0}, {"paused", false},
                       {"update", "idle"}, {"version", ""}, {"light", false}};

TEST_F(DesktopRows, StateStartsAtTheDefaultAndSyncStoresCapsAndRelays) {
    auto a = call("zarvel-tray-panel", "zarvel_desktop_state", Json::object());
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, kDefault);

    // 12000 unread and 40 characters should be capped to 9999 and 32. Paused true should give way
    // to the switch, which is off, and the extra key should be dropped from the stored record.
    Json next = record("muted", 12000, 5);
    next["version"] = std::string(40, 'x');
    next["paused"] = true;
    next["extra"] = "dropped";
    a = call("main", "zarvel_desktop_sync", {{"next", next}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value.is_null());
    Json stored = record("muted", 9999, 5);
    stored["version"] = std::string(32, 'x');
    EXPECT_EQ(call("main", "zarvel_desktop_state", Json::object()).value, stored);
    // A sync sends exactly one event, to the tray panel only, carrying the stored record rather
    // than the page's.
    auto sent = take_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "zarvel-tray-state");
    EXPECT_EQ(sent[0].target, "zarvel-tray-panel");
    EXPECT_EQ(sent[0].payload, stored);

    // The array form of the record.
    a = call("main", "zarvel_desktop_sync",
             {{"next", Json::array({"connected", 1, 2, false, "ready", "1.2.3", true})}});
    // Positional order of the array form: voice, unread, notifications, paused, update, version,
    // light.
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(tray->state.lock().value()->voice, "connected");
    EXPECT_EQ(tray->state.lock().value()->update, "ready");
    EXPECT_TRUE(tray->state.lock().value()->light);
}

TEST_F(DesktopRows, RefusedCallersVoicesAndRecordsChangeNothing) {
    struct Case {
        const char* window;
        Json next;
        const char* error_part;
    };
    // Only main may sync. Voices are checked by exact name, unread rejects -1 and 1.5, and
    // 4294967296 is one past the largest 32-bit count. The array must hold exactly seven elements,
    // each field must be present, and paused must be a boolean.
    const Case cases[] = {
        {"zarvel-tray-panel", record("muted"), "This window cannot control the desktop shell"},
        {"zarvel-game-overlay", record("muted"), "This window cannot control the desktop shell"},
        {"main", record("Muted"), "Invalid voice status"},
        {"main", record("away"), "Invalid voice status"},
        {"main", record("idle", -1), "unread"},
        {"main", record("idle", 0, 4294967296LL), "notifications"},
        {"main", record("idle", 1.5), "unread"},
        {"main", Json::array({"idle", 0, 0, false, "idle", ""}),
         "invalid length 6, expected struct DesktopState with 7 elements"},
        {"main", Json::array({"idle", 0, 0, false, "idle", "", false, 1}),
         "invalid length 8, expected fewer elements in array"},
        {"main", Json{{"voice", "idle"}, {"unread", 0}}, "missing field `notifications`"},
        {"main", Json("idle"), "invalid type: string \"idle\", expected struct DesktopState"},
        {"main", [] { Json r = record("idle"); r["paused"] = "no"; return r; }(),
         "struct DesktopState: `paused` must be a boolean"},
    };
    // Only a part of each error is matched, so the rest of the wording may change.
    for (const auto& c : cases) {
        auto a = call(c.window, "zarvel_desktop_sync", {{"next", c.next}});
        EXPECT_FALSE(a.ok) << c.next;
        EXPECT_NE(a.error.find(c.error_part), std::string::npos) << c.next << ": " << a.error;
    }
    // No refused call stored anything or sent an event.
    EXPECT_EQ(call("main", "zarvel_desktop_state", Json::object()).value, kDefault);
    EXPECT_TRUE(take_events().empty());
    // The overlay is refused both reads and actions, while the tray panel may read, as the first
    // test showed.
    EXPECT_EQ(call("zarvel-game-overlay", "zarvel_desktop_state", Json::object()).error,
              "This window cannot control the desktop shell");
    EXPECT_EQ(call("zarvel-game-overlay", "zarvel_desktop_action", {{"action", "open"}}).error,
              "This window cannot control the desktop shell");
    // The refused open never reached the show-main hook.
    EXPECT_EQ(shown_main, 0);

    // A page's call that names a key of the record twice is refused when it is read, before any row.
    auto parsed = shell::protocol::parse_message(
        R"({"cmd":"zarvel_desktop_sync","payload":{"next":{"voice":"idle","voice":"muted","unread":0,)"
        R"("notifications":0,"paused":false,"update":"idle","version":"","light":false}}})",
        std::nullopt);
    // parse_message refuses the message itself, so no row is dispatched.
    ASSERT_TRUE(std::holds_alternative<shell::InvokeError>(parsed));
    EXPECT_NE(std::get<shell::InvokeError>(parsed).message.find("duplicate key"), std::string::npos);

    // A poisoned lock fails every reader and writer.
    tray->state.poison();
    EXPECT_EQ(call("main", "zarvel_desktop_sync", {{"next", record("muted")}}).error,
              "poisoned lock: another task failed inside");
    EXPECT_EQ(call("main", "zarvel_desktop_state", Json::object()).error, "poisoned lock: another task failed inside");
    // The switch is flipped before the lock fails. That leaves it on here, and the next SetUp
    // turns it off.
    EXPECT_EQ(call("main", "zarvel_desktop_action", {{"action", "pause-notifications"}}).error,
              "poisoned lock: another task failed inside");
    EXPECT_TRUE(notifications_paused());  // the switch stays flipped
}

TEST_F(DesktopRows, Actions) {
    // toggle-mute tells main without showing it; settings shows main first.
    auto a = call("zarvel-tray-panel", "zarvel_desktop_action", {{"action", "toggle-mute"}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(shown_main, 0);
    // settings shows main before forwarding, unlike toggle-mute.
    ASSERT_TRUE(call("zarvel-tray-panel", "zarvel_desktop_action", {{"action", "settings"}}).ok);
    EXPECT_EQ(shown_main, 1);
    // open shows main, whichever window asks.
    ASSERT_TRUE(call("main", "zarvel_desktop_action", {{"action", "open"}}).ok);
    EXPECT_EQ(shown_main, 2);
    ASSERT_TRUE(call("main", "zarvel_desktop_action", {{"action", "dismiss"}}).ok);

    // pause-notifications twice: on, then off, each relayed with the new value.
    ASSERT_TRUE(call("zarvel-tray-panel", "zarvel_desktop_action", {{"action", "pause-notifications"}}).ok);
    EXPECT_TRUE(notifications_paused());
    // Toggling also writes the new value into the stored record.
    EXPECT_TRUE(tray->state.lock().value()->paused);
    ASSERT_TRUE(call("zarvel-tray-panel", "zarvel_desktop_action", {{"action", "pause-notifications"}}).ok);
    EXPECT_FALSE(notifications_paused());
    // While paused, a sync stores the switch's value, not the page's.
    ASSERT_TRUE(call("main", "zarvel_desktop_action", {{"action", "pause-notifications"}}).ok);
    ASSERT_TRUE(call("main", "zarvel_desktop_sync", {{"next", record("idle")}}).ok);
    EXPECT_TRUE(tray->state.lock().value()->paused);
    // Turned off again so the test leaves the switch as SetUp found it.
    toggle_notifications_paused();

    // An unknown action still hides the panel first.
    ASSERT_TRUE(app->show_window("zarvel-tray-panel"));
    // The generation rises each time the panel is hidden.
    const auto generation = tray_panel_generation();
    EXPECT_EQ(call("zarvel-tray-panel", "zarvel_desktop_action", {{"action", "close"}}).error,
              "Unknown desktop action");
    EXPECT_GT(tray_panel_generation(), generation);
    EXPECT_FALSE(app->window_info("zarvel-tray-panel")->visible);

    // The payloads are kDefault with only paused varying, since no sync ran before the toggles.
    // open, dismiss and the unknown action add no events.
    const auto sent = take_events();
    std::vector<std::string> seen;
    // Each event is flattened to event@target=payload, with * for no target, so one comparison
    // checks order, targets and payloads.
    for (const auto& e : sent) seen.push_back(e.event + "@" + e.target.value_or("*") + "=" + e.payload.dump());
    Json paused = kDefault, unpaused = kDefault;
    paused["paused"] = true;
    const std::vector<std::string> want = {
        R"(zarvel-desktop-action@main="toggle-mute")",
        R"(zarvel-desktop-action@main="settings")",
        "zarvel-tray-state@zarvel-tray-panel=" + paused.dump(),
        "zarvel-tray-state@zarvel-tray-panel=" + unpaused.dump(),
        "zarvel-tray-state@zarvel-tray-panel=" + paused.dump(),
        "zarvel-tray-state@zarvel-tray-panel=" + paused.dump(),  // the sync while paused
    };
    EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace zarvel::desktop_tray
