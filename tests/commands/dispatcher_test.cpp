// The command dispatcher: name matching, argument kinds, window guards, run modes, the layer's own
// rows and the rows that are not available.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/src/commands/dispatcher.hpp"
#include "shell/app.hpp"
#include "tests/support/sample_rows.hpp"

namespace zarvel::commands {
namespace {

using Json = ::zarvel::json::Json;
using sample_rows::thread_id;
using sample_rows::thread_name;

// One reply as the page would see it.
struct Answer {
    // The kind says which of the three fields holds the reply: value only for ok, raw only for
    // bytes, error_text only for error; none stays when wait() gives up after its 30 seconds, so
    // the test's kind checks then fail instead of hanging.
    enum Kind { none, ok, bytes, error } kind = none;
    Json value;
    shell::Bytes raw;
    std::string error_text;
};

// Pending collects the reply to one dispatched call. Its state sits behind a shared_ptr that every
// responder copies, so a reply sent later from a task or pool thread still lands in live state.
// The count records how many replies came, so a test can check that a call was answered exactly
// once.
class Pending {
public:
    // Each responder built here writes into the same state. Capturing the shared_ptr by value
    // keeps the state alive for as long as the shell holds the responder.
    shell::InvokeResponder responder() {
        auto state = state_;
        return shell::InvokeResponder([state](shell::InvokeReply reply) {
            std::lock_guard lock(state->mutex);
            // A Json reply becomes ok, a Bytes reply becomes bytes, and anything else is read
            // through std::get as an InvokeError, keeping only its message.
            if (auto* v = std::get_if<Json>(&reply)) {
                state->answer.kind = Answer::ok;
                state->answer.value = *v;
            } else if (auto* b = std::get_if<shell::Bytes>(&reply)) {
                state->answer.kind = Answer::bytes;
                state->answer.raw = *b;
            } else {
                state->answer.kind = Answer::error;
                state->answer.error_text = std::get<shell::InvokeError>(reply).message;
            }
            // The count is raised under the lock before notifying, so a waiter's predicate either
            // sees the finished answer or keeps waiting.
            state->count++;
            state->cv.notify_all();
        });
    }
    // Waits for the answer (a safety bound so a lost answer fails instead of hanging).
    Answer wait() {
        // wait_for with a predicate returns once count is above zero or after 30 seconds. The
        // answer is then copied out under the lock; after a timeout it is still the default Answer
        // with kind none.
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->count > 0; });
        return state_->answer;
    }
    // A check that never blocks, for tests that need to see that a call is still open right after
    // dispatch returns.
    bool answered() {
        std::lock_guard lock(state_->mutex);
        return state_->count > 0;
    }
    // The total number of replies so far, used to check that a task answered exactly once.
    int count() {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

private:
    // The mutex guards answer and count. The condition variable wakes wait() when the responder
    // stores a reply.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        Answer answer;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The fixture builds a headless app holding the windows "main" and "zarvel-tray-panel", plus a
// registry bound from the sample rows. Every call made through send() or call() runs against that
// app.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::AppSettings settings;
        settings.identifier = "com.example.dispatcher-test";
        // build() gives either an app or an error. Using ASSERT here stops the test before app is
        // ever dereferenced.
        auto built = shell::AppBuilder().build(std::move(settings), shell::BackendKind::headless);
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        for (const char* label : {"main", "zarvel-tray-panel"}) {
            shell::WindowDefinition def;
            def.label = label;
            ASSERT_TRUE(app->create_window(std::move(def)));
        }
    }

    // Dispatches one call and answers whether the name was taken.
    bool send(Pending& p, std::string window, std::string command,
              shell::InvokePayload payload = Json::object()) {
        // send() fills one InvokeCall and returns dispatch_command's answer: whether the registry
        // took the name. The reply itself comes later through the Pending's responder, possibly
        // from another thread.
        shell::InvokeCall call;
        call.window = std::move(window);
        call.command = std::move(command);
        call.payload = std::move(payload);
        call.app = app.get();
        call.responder = p.responder();
        return dispatch_command(registry, call);
    }
    // call() expects the name to be taken, then blocks until the reply arrives. It uses a fresh
    // Pending each time, so replies from separate calls never mix.
    Answer call(std::string window, std::string command, shell::InvokePayload payload = Json::object()) {
        Pending p;
        EXPECT_TRUE(send(p, window, command, std::move(payload))) << command;
        return p.wait();
    }

    std::unique_ptr<shell::App> app;
    Registry registry{sample_rows::bind_sample_rows, false};
};

// The table's shape: 86 distinct names, 57 main-thread rows and 29 others, 15 of them blocking.
// Name lengths run from 14 to 40 bytes, and no name is 36, 38 or 39 bytes long. The name-matching
// test relies on 36 being unused.
TEST(CommandTable, HasTheRowsTheDispatcherRelliesOn) {
    std::set<std::string_view> names;
    // shortest starts at 100, above any real name length, so the first row's size replaces it.
    std::size_t main_thread = 0, task = 0, blocking = 0, shortest = 100, longest = 0;
    for (const auto& row : kCommands) {
        names.insert(row.name);
        shortest = std::min(shortest, row.name.size());
        longest = std::max(longest, row.name.size());
        // These three lengths must have no command. The 36-byte name in NamesAreMatchedByteForByte
        // counts on that.
        EXPECT_NE(row.name.size(), 36u);
        EXPECT_NE(row.name.size(), 38u);
        EXPECT_NE(row.name.size(), 39u);
        if (row.mode == Mode::main_thread) ++main_thread;
        // task counts every row that is not main_thread, so main_thread + task must equal the
        // number of rows (57 + 29 = 86). blocking is a subset of task.
        if (row.mode != Mode::main_thread) ++task;
        if (row.mode == Mode::task_blocking) ++blocking;
        for (std::size_t i = 0; i < row.argc; ++i) {
            // Arguments of kind window, app, tray_state and raw_body come from the call or the
            // app, not from a JSON key, so they must have an empty key. Every other kind must name
            // its key.
            const bool keyed = row.args[i].kind != Arg::window && row.args[i].kind != Arg::app &&
                               row.args[i].kind != Arg::tray_state && row.args[i].kind != Arg::raw_body;
            EXPECT_EQ(keyed, !row.args[i].key.empty()) << row.name;
        }
        // Every guarded row takes the calling window.
        if (row.guard != Guard::none) {
            // A guard decides by the calling window's label, so a guarded row must receive that
            // label as one of its arguments.
            bool window = false;
            for (std::size_t i = 0; i < row.argc; ++i) window |= row.args[i].kind == Arg::window;
            EXPECT_TRUE(window) << row.name;
        }
    }
    EXPECT_EQ(names.size(), 86u);
    EXPECT_EQ(main_thread, 57u);
    EXPECT_EQ(task, 29u);
    EXPECT_EQ(blocking, 15u);
    EXPECT_EQ(shortest, 14u);
    EXPECT_EQ(longest, 40u);
    // "activity_watch" is the shortest name at 14 bytes and the rtc description row is the longest
    // at 40. match_command and find_command must agree at both ends of the length range.
    EXPECT_EQ(match_command("activity_watch"), find_command("activity_watch"));
    EXPECT_EQ(match_command("zarvel_native_rtc_set_remote_description"),
              find_command("zarvel_native_rtc_set_remote_description"));
}

TEST(CommandTable, GuardFamilies) {
    // 14 rows use the account guard and 4 use the preview guard. The desktop rows each have their
    // own guard, and the OAuth start has none.
    std::size_t account = 0, preview = 0;
    for (const auto& row : kCommands) {
        if (row.guard == Guard::account) ++account;
        if (row.guard == Guard::preview) ++preview;
    }
    EXPECT_EQ(account, 14u);
    EXPECT_EQ(preview, 4u);
    EXPECT_EQ(kCommands[find_command("zarvel_desktop_sync")].guard, Guard::desktop_main);
    EXPECT_EQ(kCommands[find_command("zarvel_desktop_state")].guard, Guard::desktop_main_or_tray);
    EXPECT_EQ(kCommands[find_command("zarvel_desktop_action")].guard, Guard::desktop_main_or_tray);
    EXPECT_EQ(kCommands[find_command("zarvel_start_oauth")].guard, Guard::none);
}

TEST(CommandTable, IsolationCommandListIsTheTable) {
    // The isolation script must quote every name in the table and open as a JavaScript Set
    // literal. command_names() must list exactly kCommandCount names.
    const auto names = command_names();
    ASSERT_EQ(names.size(), kCommandCount);
    const std::string script = isolation_command_set_script();
    for (auto n : names) EXPECT_NE(script.find("\"" + std::string(n) + "\""), std::string::npos) << n;
    EXPECT_TRUE(script.starts_with("const COMMANDS = new Set(["));
}

TEST_F(DispatcherTest, NamesAreMatchedByteForByte) {
    struct Case {
        std::string name;
        bool handled;
    };
    // Near misses around two real names: extra spaces, changed case, one byte short, a trailing
    // NUL kept by the 20-byte string constructor, empty, 13 bytes (below the shortest), 41 bytes
    // (above the longest), and a 24-byte name that is not a command.
    const Case cases[] = {
        {"zarvel_clips_status", true},
        {"zarvel_clips_status ", false},
        {" zarvel_clips_status", false},
        {"Zarvel_clips_status", false},
        {"ZARVEL_CLIPS_STATUS", false},
        {"zarvel_clips_statu", false},
        {std::string("zarvel_clips_status\0", 20), false},
        {"", false},
        {std::string(13, 'a'), false},
        {"activity_watc", false},       // 13 bytes
        {std::string(36, 'z'), false},  // a length no command has
        {"zarvel_native_rtc_set_remote_descriptio", false},
        {"zarvel_native_rtc_set_remote_descriptionx", false},  // 41 bytes
        {"zarvel_isolation_refused", false},                   // 24 bytes, a length commands have
        {"activity_watch", true},
        {"zarvel_native_rtc_set_remote_description", true},
    };
    for (const auto& c : cases) {
        Pending p;
        shell::InvokeCall call;
        call.window = "main";
        call.command = c.name;
        call.app = app.get();
        call.responder = p.responder();
        EXPECT_EQ(dispatch_command(registry, call), c.handled) << "'" << c.name << "'";
        // A refused name is handed back untouched: no reply, the responder still pending, and the
        // command string not moved out. The shell can then answer it on its own.
        if (!c.handled) {
            // Released untouched: no reply, and the call still holds its responder for the shell.
            EXPECT_FALSE(p.answered()) << c.name;
            EXPECT_TRUE(call.responder.pending());
            EXPECT_EQ(call.command, c.name);
        }
    }
}

// Each case expects either a value echoed by the sample body or a rejection containing a given
// fragment. Most fragments are the quoted key, since argument errors name it.
TEST_F(DispatcherTest, ArgumentEdgeCases) {
    struct Case {
        std::string command;
        Json args;
        std::optional<Json> ok;           // the answer's value, or
        std::string error_contains = {};  // a part of the rejection
    };
    // The largest uint64 must pass as a u64 argument. The cases also refuse -1, 1.5 and even 1.0,
    // so an integer argument takes no float, not even a whole one.
    const Json max64 = Json(std::numeric_limits<std::uint64_t>::max());
    // Worked bounds: i32 takes -2147483648 through 2147483647 and refuses one beyond either end.
    // u32 takes 4294967295 but not 4294967296. bool refuses 1. An optional f32 given the integer 2
    // comes back as 2.0. A record given as an array is read in field order and must have exactly
    // its length.
    const Case cases[] = {
        // u64
        {"zarvel_clips_notice_done", {{"id", 0}}, Json(nullptr)},
        {"zarvel_clips_notice_done", {{"id", max64}}, Json(nullptr)},
        {"zarvel_clips_notice_done", {{"id", -1}}, {}, "\"id\""},
        {"zarvel_clips_notice_done", {{"id", 1.5}}, {}, "\"id\""},
        {"zarvel_clips_notice_done", {{"id", 1.0}}, {}, "\"id\""},
        {"zarvel_clips_notice_done", {{"id", "1"}}, {}, "\"id\""},
        {"zarvel_clips_notice_done", Json::object(), {}, "needs the argument \"id\""},
        {"zarvel_clips_notice_done", {{"id", nullptr}}, {}, "\"id\""},
        {"zarvel_clips_notice_done", {{"id", 13}}, {}, "Unlucky notice"},  // the body's own sentence
        // i32
        {"zarvel_set_toggle_keys", {{"muteVk", -1}, {"deafenVk", 2147483647}}, Json{-1, 2147483647}},
        {"zarvel_set_toggle_keys", {{"muteVk", -2147483648LL}, {"deafenVk", 0}}, Json{-2147483648LL, 0}},
        {"zarvel_set_toggle_keys", {{"muteVk", 2147483648LL}, {"deafenVk", 0}}, {}, "\"muteVk\""},
        {"zarvel_set_toggle_keys", {{"muteVk", -2147483649LL}, {"deafenVk", 0}}, {}, "\"muteVk\""},
        {"zarvel_set_toggle_keys", {{"muteVk", 1.5}, {"deafenVk", 0}}, {}, "\"muteVk\""},
        // the first failing argument ends the call: deafenVk is not looked at
        {"zarvel_set_toggle_keys", {{"muteVk", true}, {"deafenVk", "x"}}, {}, "\"muteVk\""},
        {"zarvel_set_toggle_keys", {{"muteVk", 1}}, {}, "\"deafenVk\""},
        // u32 and bool
        {"zarvel_overlay_push_state",
         {{"inVoice", true},
          {"voiceCount", 4294967295LL},
          {"speaking", 0},
          {"inCall", false},
          {"pingMs", 1},
          {"teamUnread", 2}},
         Json{true, 4294967295LL, 0, false, 1, 2}},
        {"zarvel_overlay_push_state",
         {{"inVoice", true},
          {"voiceCount", 4294967296LL},
          {"speaking", 0},
          {"inCall", false},
          {"pingMs", 1},
          {"teamUnread", 2}},
         {},
         "\"voiceCount\""},
        {"zarvel_overlay_push_state",
         {{"inVoice", 1},
          {"voiceCount", 1},
          {"speaking", 0},
          {"inCall", false},
          {"pingMs", 1},
          {"teamUnread", 2}},
         {},
         "\"inVoice\""},
        // optional f32 and optional bool
        {"zarvel_native_rtc_set_audio_tuning",
         {{"transportId", "t"}, {"gain", nullptr}},
         Json{{"id", "t"}, {"gain", nullptr}, {"sens", nullptr}, {"auto", nullptr}, {"ns", nullptr}}},
        {"zarvel_native_rtc_set_audio_tuning",
         {{"transportId", "t"}, {"gain", 2}, {"sensitivityDb", -12.5}, {"autoSensitivity", false}},
         Json{{"id", "t"}, {"gain", 2.0}, {"sens", -12.5}, {"auto", false}, {"ns", nullptr}}},
        {"zarvel_native_rtc_set_audio_tuning", {{"transportId", "t"}, {"gain", "1"}}, {}, "\"gain\""},
        {"zarvel_native_rtc_set_audio_tuning",
         {{"transportId", "t"}, {"noiseSuppression", "yes"}},
         {},
         "\"noiseSuppression\""},
        {"zarvel_native_rtc_set_audio_tuning", {{"gain", 1}}, {}, "\"transportId\""},
        // optional string
        {"zarvel_room_catalog", Json::object(), Json(nullptr)},
        {"zarvel_room_catalog", {{"gameId", nullptr}}, Json(nullptr)},
        {"zarvel_room_catalog", {{"gameId", "rust"}}, Json("rust")},
        {"zarvel_room_catalog", {{"gameId", 5}}, {}, "\"gameId\""},
        // records, as an object or as an array in field order
        {"zarvel_match_room",
         {{"request", {{"gameId", "rust"}, {"region", "eu"}}}},
         Json{{"gameId", "rust"}, {"region", "eu"}}},
        {"zarvel_match_room",
         {{"request", Json::array({"rust", "eu"})}},
         Json{{"gameId", "rust"}, {"region", "eu"}}},
        {"zarvel_match_room",
         {{"request", Json::array({"rust", nullptr})}},
         Json{{"gameId", "rust"}, {"region", nullptr}}},
        // a short array is refused as it stands, never filled up
        {"zarvel_match_room",
         {{"request", Json::array({"rust"})}},
         {},
         "zarvel_match_room got an invalid argument \"request\": invalid length 1, expected struct MatchRequest "
         "with 2 elements"},
        {"zarvel_match_room",
         {{"request", Json::array({"rust", "eu", "x"})}},
         {},
         "zarvel_match_room got an invalid argument \"request\": invalid length 3, expected fewer elements in "
         "array"},
        {"zarvel_match_room", {{"request", {{"gameId", 3}}}}, {}, "gameId must be a string"},
        {"zarvel_match_room", {{"request", "rust"}}, {}, "\"request\""},
        {"zarvel_match_room", Json::object(), {}, "needs the argument \"request\""},
        // lists
        {"activity_set_detectables",
         {{"list", Json::array({{{"gameId", "a"}}, Json::array({"b", nullptr})})}},
         Json(2)},
        {"activity_set_detectables", {{"list", {{"gameId", "a"}}}}, {}, "expected a list"},
        {"activity_set_detectables", {{"list", Json::array({1})}}, {}, "\"list\""},
        {"game_overlay_set_targets", {{"targets", Json::array({"a.exe", "b"})}}, Json::array({"a.exe", "b"})},
        {"game_overlay_set_targets", {{"targets", Json::array({"a.exe", 2})}}, {}, "\"targets\""},
        // optional JSON, and extra keys next to the command's own
        {"zarvel_desktop_notify",
         {{"title", "T"}, {"body", "B"}, {"audible", false}, {"target", {{"room", 1}}}, {"extra", 1}},
         Json{{"title", "T"}, {"target", {{"room", 1}}}, {"window", "main"}}},
        {"zarvel_desktop_notify",
         {{"title", "T"}, {"body", "B"}, {"audible", false}, {"target", nullptr}},
         Json{{"title", "T"}, {"target", nullptr}, {"window", "main"}}},
        // a command without JSON arguments ignores unrelated keys
        {"zarvel_clips_status", {{"whatever", 1}}, Json{{"available", true}}},
    };
    // The trace tags every failure with the command and its arguments. An ASSERT failing inside
    // the loop ends the whole test, so later cases do not run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        Answer a = call("main", c.command, c.args);
        if (c.ok) {
            ASSERT_EQ(a.kind, Answer::ok) << a.error_text;
            EXPECT_EQ(a.value, *c.ok);
        } else {
            ASSERT_EQ(a.kind, Answer::error) << a.value.dump();
            EXPECT_NE(a.error_text.find(c.error_contains), std::string::npos) << a.error_text;
        }
    }
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndTheKey) {
    // since is -1, which an unsigned reader refuses, so the sentence must name both the command
    // and the key.
    Answer a = call("main", "zarvel_get_native_preview_chunks", Json{{"callId", "c"}, {"since", -1}});
    ASSERT_EQ(a.kind, Answer::error);
    EXPECT_NE(a.error_text.find("zarvel_get_native_preview_chunks"), std::string::npos);
    EXPECT_NE(a.error_text.find("since"), std::string::npos);
}

TEST_F(DispatcherTest, RawBodiesAndRawReplies) {
    // Raw bytes in: the body sees them; a JSON payload reaches the body, which refuses it.
    EXPECT_EQ(call("main", "zarvel_overlay_push_hud", shell::Bytes(16, 0)).kind, Answer::ok);
    Answer json_body = call("main", "zarvel_overlay_push_hud", Json::object());
    EXPECT_EQ(json_body.error_text, "Expected a raw byte payload");
    EXPECT_EQ(call("main", "zarvel_overlay_push_hud", shell::Bytes(3, 0)).error_text,
              "HUD payload too short");

    // Raw bytes out, with no JSON around them.
    Answer raw = call("main", "zarvel_get_native_preview_chunks", Json{{"callId", "c"}, {"since", 0}});
    ASSERT_EQ(raw.kind, Answer::bytes);
    EXPECT_EQ(std::string(raw.raw.begin(), raw.raw.end()), "c:0");

    // A JSON command called with a byte payload fails on its first JSON argument; a command
    // without JSON arguments runs normally.
    Answer bytes_for_json = call("main", "zarvel_get_native_preview_chunks", shell::Bytes{1, 2, 3});
    ASSERT_EQ(bytes_for_json.kind, Answer::error);
    EXPECT_NE(bytes_for_json.error_text.find("\"callId\""), std::string::npos);
    EXPECT_EQ(call("main", "zarvel_clips_status", shell::Bytes{1, 2, 3}).kind, Answer::ok);
}

TEST_F(DispatcherTest, WindowGuardsComeAfterTheArguments) {
    // The managed TrayState lets the desktop rows get their tray_state argument, so their cases
    // test the guard alone.
    app->manage(std::make_shared<sample_rows::TrayState>());
    // Window labels are compared exactly, so "Main" and "main " fail the account guard just like
    // the tray panel does. The tray panel passes the desktop state and action guards but not the
    // sync guard.
    const std::string account = "Zarvel account commands are only available in the main window";
    const std::string desktop = "This window cannot control the desktop shell";
    struct Case {
        std::string window, command;
        Json args;
        std::string error;  // empty: answered
    };
    const Case cases[] = {
        {"zarvel-tray-panel", "zarvel_e2ee_storage_key", {{"userId", "u"}}, account},
        {"main", "zarvel_e2ee_storage_key", {{"userId", "u"}}, ""},
        {"Main", "zarvel_e2ee_storage_key", {{"userId", "u"}}, account},
        {"main ", "zarvel_e2ee_storage_key", {{"userId", "u"}}, account},
        {"zarvel-tray-panel", "zarvel_clock_offset", Json::object(), account},
        {"zarvel-game-overlay", "zarvel_media_room_join", Json::object(), account},
        {"zarvel-clip-notice", "zarvel_media_preview_status", Json::object(),
         "Preview controls are only available in the main Zarvel window"},
        {"zarvel-tray-panel", "zarvel_desktop_state", Json::object(), ""},
        {"main", "zarvel_desktop_state", Json::object(), ""},
        {"zarvel-game-overlay", "zarvel_desktop_state", Json::object(), desktop},
        {"zarvel-tray-panel", "zarvel_desktop_action", {{"action", "open"}}, ""},
        {"zarvel-clip-notice", "zarvel_desktop_action", {{"action", "open"}}, desktop},
        {"zarvel-tray-panel", "zarvel_desktop_sync", {{"next", Json::object()}}, desktop},
        {"main", "zarvel_desktop_sync", {{"next", Json::object()}}, ""},
        {"zarvel-tray-panel", "zarvel_voice_popout", {{"enter", true}}, "Only the main window pops out"},
        {"zarvel-tray-panel", "zarvel_app_frame", Json::object(), "Only the main window owns a caption"},
        {"main", "zarvel_app_frame", Json::object(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window + " " + c.command);
        Answer a = call(c.window, c.command, c.args);
        if (c.error.empty()) {
            EXPECT_EQ(a.kind, Answer::ok) << a.error_text;
        } else {
            ASSERT_EQ(a.kind, Answer::error);
            EXPECT_EQ(a.error_text, c.error);
        }
    }
    // A bad argument from another window gets the argument's error, not the guard's sentence.
    Answer missing = call("zarvel-tray-panel", "zarvel_e2ee_storage_key", Json::object());
    ASSERT_EQ(missing.kind, Answer::error);
    EXPECT_NE(missing.error_text.find("\"userId\""), std::string::npos);
    Answer popout = call("zarvel-game-overlay", "zarvel_voice_popout", Json::object());
    EXPECT_NE(popout.error_text.find("\"enter\""), std::string::npos);
    Answer sync = call("zarvel-tray-panel", "zarvel_desktop_sync", Json::object());
    EXPECT_NE(sync.error_text.find("\"next\""), std::string::npos);
}

TEST_F(DispatcherTest, MissingTrayStateIsAnArgumentFailure) {
    // Until a TrayState is managed, the tray_state argument cannot be filled, and the call is
    // refused as an argument failure. After managing TrayState{42}, the body reports value 42.
    Answer a = call("main", "zarvel_desktop_state", Json::object());
    ASSERT_EQ(a.kind, Answer::error);
    EXPECT_NE(a.error_text.find("tray state"), std::string::npos);
    app->manage(std::make_shared<sample_rows::TrayState>(sample_rows::TrayState{42}));
    EXPECT_EQ(call("main", "zarvel_desktop_state", Json::object()).value, Json({{"value", 42}}));
}

TEST_F(DispatcherTest, TaskRepliesArriveWhileTheMainThreadStaysFree) {
    // A task row whose body waits until the main thread has answered a later main-thread call.
    std::promise<void> release;
    // The body waits on a shared_future, captured by value, until the test releases it. This keeps
    // the task open while a later main-thread call goes through.
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> task_thread;
    Registry reg(
        [&](Binder& b) {
            // The task body returns its transportId, "t1", and reports the name of the thread it
            // ran on.
            b.bind<"zarvel_native_rtc_stats">([&, released](std::string id) {
                released.wait();
                task_thread.set_value(thread_name());
                return Json(id);
            });
            b.bind<"zarvel_native_rtc_status">([] { return Json("status"); });
        },
        false);
    auto send_to = [&](Pending& p, const std::string& command, Json args) {
        shell::InvokeCall c;
        c.window = "main";
        c.command = command;
        c.payload = std::move(args);
        c.app = app.get();
        c.responder = p.responder();
        return dispatch_command(reg, c);
    };
    Pending task, later;
    ASSERT_TRUE(send_to(task, "zarvel_native_rtc_stats", {{"transportId", "t1"}}));
    // dispatch_command returns true at once for a task row. The reply comes later from the task.
    EXPECT_FALSE(task.answered());  // the call stays open; dispatch returned at once
    ASSERT_TRUE(send_to(later, "zarvel_native_rtc_status", Json::object()));
    // A main-thread row is answered inside dispatch_command, on the test's thread, even while the
    // earlier task is still blocked.
    ASSERT_TRUE(later.answered());  // answered on this thread, before the task
    EXPECT_EQ(later.wait().value, Json("status"));
    EXPECT_FALSE(task.answered());
    release.set_value();
    EXPECT_EQ(task.wait().value, Json("t1"));
    // The task ran on the thread named "zarvel-runtime" and answered exactly once.
    EXPECT_EQ(task_thread.get_future().get(), "zarvel-runtime");
    EXPECT_EQ(task.count(), 1);
}

TEST_F(DispatcherTest, BlockingRowsRunOnTheBlockingPool) {
    // The sample body echoes kind and reports its thread. A blocking row must run neither on the
    // runtime thread nor on the test's own thread.
    Answer a = call("main", "zarvel_media_room_join", Json{{"kind", "party"}});
    ASSERT_EQ(a.kind, Answer::ok) << a.error_text;
    EXPECT_EQ(a.value["kind"], "party");
    EXPECT_NE(a.value["thread"], "zarvel-runtime");
    EXPECT_NE(a.value["thread_id"], thread_id());
}

TEST_F(DispatcherTest, TaskArgumentFailuresRejectFromTheTask) {
    Pending p;
    // For a task row, dispatch still takes the call. The argument failure on kind arrives later as
    // a rejection through the responder.
    ASSERT_TRUE(send(p, "main", "zarvel_media_room_join", Json{{"kind", 3}}));
    Answer a = p.wait();
    ASSERT_EQ(a.kind, Answer::error);
    EXPECT_NE(a.error_text.find("\"kind\""), std::string::npos);
}

TEST_F(DispatcherTest, ExceptionsBecomeOneSentence) {
    // The body throws. The reply carries only the command's name and a fixed sentence, never the
    // exception's text "boom".
    Registry reg(
        [](Binder& b) { b.bind<"zarvel_clips_status">([]() -> Json { throw std::runtime_error("boom"); }); },
        false);
    Pending p;
    shell::InvokeCall c;
    c.window = "main";
    c.command = "zarvel_clips_status";
    c.responder = p.responder();
    ASSERT_TRUE(dispatch_command(reg, c));
    EXPECT_EQ(p.wait().error_text, "zarvel_clips_status failed unexpectedly");
}

TEST_F(DispatcherTest, RowsOfAreasNotBuiltAnswerThatTheyAreNotAvailable) {
    // An empty binder leaves only the layer's own rows bound. Each not-available name is still
    // taken and must answer with an error, never a success.
    Registry bare({}, false);  // only the layer's own rows
    for (auto name : not_available_commands()) {
        Pending p;
        shell::InvokeCall c;
        c.window = "main";
        c.command = std::string(name);
        c.app = app.get();
        c.responder = p.responder();
        ASSERT_TRUE(dispatch_command(bare, c)) << name;
        Answer a = p.wait();
        ASSERT_EQ(a.kind, Answer::error) << name << " must not fake success";
        EXPECT_EQ(a.error_text, std::string(name) + " is not available in this build");
    }
}

TEST_F(DispatcherTest, TheLayersOwnRows) {
    // Even a bare registry binds zarvel_overlay_panel but not zarvel_clips_save. Calling the panel
    // without open fails, because its bool is required.
    Registry bare({}, false);
    EXPECT_TRUE(bare.bound(find_command("zarvel_overlay_panel")));
    EXPECT_FALSE(bare.bound(find_command("zarvel_clips_save")));
    EXPECT_EQ(call("main", "zarvel_overlay_panel", Json{{"open", true}}).value, Json(nullptr));
    EXPECT_EQ(call("main", "zarvel_overlay_panel_hotkey", Json{{"enable", false}}).value, Json(nullptr));
    EXPECT_EQ(call("main", "zarvel_overlay_panel", Json::object()).kind, Answer::error);  // bool is required

    // The tray panel is hidden through the app first. After zarvel_set_render_visible is called
    // with visible false, the test expects the panel's web view to be reported visible.
    ASSERT_TRUE(app->set_web_view_visible("zarvel-tray-panel", false));
    EXPECT_EQ(call("zarvel-tray-panel", "zarvel_set_render_visible", Json{{"visible", false}}).value,
              Json(nullptr));
    EXPECT_TRUE(app->window_info("zarvel-tray-panel")->web_view_visible);
}

TEST(CommandTable, ARowBoundOutsideItsAreaIsAProblem) {
    // enter_area names the area that the following binds must belong to. Binding the device-list
    // row while in clips makes one problem. enter_area({}) stops the check, so clips_status bound
    // afterward adds none.
    const Registry registry(
        [](Binder& b) {
            b.enter_area("clips");
            b.bind<"zarvel_clips_delete">([](std::string) {});  // its own area: fine
            b.bind<"zarvel_media_devices">([] {});               // the device list's row
            b.enter_area({});
            b.bind<"zarvel_clips_status">([] {});  // unchecked, as tests bind rows of their own
        },
        false);
    std::vector<std::string> misplaced;
    // Only problems about misplaced rows are kept, and exactly one is expected, naming the row,
    // the area it was bound in, and the area its row names.
    for (const auto& p : registry.problems())
        if (p.find(" is bound in ") != std::string::npos) misplaced.push_back(p);
    EXPECT_EQ(misplaced, std::vector<std::string>{
                             "zarvel_media_devices is bound in clips, but its row names the area media_devices"});
    // The layer's own rows name the layer.
    for (const auto& row : kCommands) {
        // The two layer rows bound by every registry carry the area "commands".
        if (row.name == "zarvel_overlay_panel" || row.name == "zarvel_set_render_visible") {
            EXPECT_EQ(row.area, "commands") << row.name;
        }
    }
}

}  // namespace
}  // namespace zarvel::commands
