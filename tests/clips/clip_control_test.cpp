/*
 * Tests the clips control layer: reading and normalising settings, configure_clips deciding what
 * to restart, the watchdog's restart limit, saving and recording from commands and keys, and the
 * notice texts. ClipControlTest replaces clip_platform's key source, poll interval, watchdog
 * period and engine starter. Every engine is therefore a fake one holding stored video, and
 * starts_ counts each start attempt. Keys come from one process-wide FakeKeys set, which the
 * poller reads through FakeSource snapshots. Recorder gathers the host's events and notices from
 * any thread under one mutex. The shared clip_state is cleared before and after each test, and
 * TearDown bumps the poller generation so no watcher outlives its test.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/src/clips/clip_control.hpp"
#include "desktop/src/clips/clip_record.hpp"
#include "desktop/src/lib/generations.hpp"
#include "tests/clips/clip_fixture.hpp"
#include "tests/clips/engine_fixture.hpp"

namespace zarvel::clips {
namespace {

using namespace std::chrono_literals;
using testing::fake_engine;
using testing::store_video;
using testing::ten_seconds;

// Keys held down by the test.
struct FakeKeys {
    // Guards down: the test thread writes the set while the key poller thread reads it.
    std::mutex mutex;
    std::set<std::int32_t> down;
    // Replaces the whole set in one locked step, so a poll sees either the old keys or the new
    // ones, never a mix.
    void set(std::set<std::int32_t> keys) {
        std::lock_guard l(mutex);
        down = std::move(keys);
    }
};
// A function-local static, so the test and each FakeSource, which the platform hook builds without
// arguments, reach the same set.
FakeKeys& fake_keys() {
    static FakeKeys k;
    return k;
}
// Holds a frozen copy of the keys, so every question asked of one snapshot gets answers from the
// same moment.
class FakeSnapshot : public KeySnapshot {
public:
    explicit FakeSnapshot(std::set<std::int32_t> d) : d_(std::move(d)) {}
    bool down(std::int32_t vk) override { return d_.count(vk) > 0; }
    std::set<std::int32_t> d_;
};
class FakeSource : public KeySource {
public:
    // Copies the shared set while holding its mutex; the copy can then be read without locking.
    std::unique_ptr<KeySnapshot> snapshot() override {
        std::lock_guard l(fake_keys().mutex);
        return std::make_unique<FakeSnapshot>(fake_keys().down);
    }
};

// Records events and notices from any thread.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, json::Json>> events;
    std::vector<std::string> notices;
    // Both callbacks capture this, so the Recorder must outlive any host made from it. Each notice
    // is stored as "title|body|tone" so a test can compare one string.
    ClipHost host() {
        return {[this](const std::string& e, const json::Json& p) {
                    std::lock_guard l(mutex);
                    events.emplace_back(e, p);
                },
                [this](const std::string& t, const std::string& b, const std::string& tone) {
                    std::lock_guard l(mutex);
                    notices.push_back(t + "|" + b + "|" + tone);
                }};
    }
    // Waits until `n` events arrived.
    bool wait_events(std::size_t n, std::chrono::milliseconds at_most = 15s) {
        return wait_until([&] { return events.size() >= n; }, at_most);
    }
    // Waits until `n` notices arrived: a notice follows its event from the same thread, so an
    // event seen here does not mean its notice is in yet.
    bool wait_notices(std::size_t n, std::chrono::milliseconds at_most = 15s) {
        return wait_until([&] { return notices.size() >= n; }, at_most);
    }
    // Checks ready under the mutex, because callbacks append from other threads. It rechecks every
    // 10 ms and returns false once at_most has passed without success.
    template <typename Ready>
    bool wait_until(Ready ready, std::chrono::milliseconds at_most) {
        const auto until = std::chrono::steady_clock::now() + at_most;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard l(mutex);
                if (ready()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Returns a copy of the event names taken under the lock, so callers can read it while events
    // keep arriving.
    std::vector<std::string> names() {
        std::lock_guard l(mutex);
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e.first);
        return out;
    }
};

class ClipControlTest : public testing::ClipFolderTest {
protected:
    void SetUp() override {
        ClipFolderTest::SetUp();
        (void)ten_seconds();
        starts_ = 0;
        start_error_.reset();
        auto& p = clip_platform();
        p.keys = [] { return std::make_unique<FakeSource>(); };
        // A 5 ms poll means each 60 ms press spans several polls. The one-hour watchdog period
        // keeps it from running by itself, so tests call clip_watchdog directly.
        p.key_poll = 5ms;
        p.watchdog_every = 1h;
        // Counts every attempt (even a failed one) and keeps the settings it was asked for. It
        // fails with start_error_ when that is set. Otherwise it returns a fake engine already
        // filled by store_video, so status reports buffered time right away.
        p.start_engine = [this](const ClipsConfig& s) -> Result<clip_engine::ClipEngine> {
            ++starts_;
            last_settings_ = s;
            if (start_error_) return fail(*start_error_);
            auto e = fake_engine(s.seconds, 12s);
            store_video(e, ten_seconds(), 0, 300, 0);
            return e;
        };
        // Clears any keys left held by an earlier test, so a new watcher does not see a press at
        // once.
        fake_keys().set({});
        reset_state();
    }
    void TearDown() override {
        reset_state();
        clip_keys_poller_generation.fetch_add(1);  // ends any watcher
        std::this_thread::sleep_for(20ms);
        ClipFolderTest::TearDown();
    }
    // Moves the engine out of the state and empties the optional before stopping it. Clearing
    // settings and restarts makes the next configure_clips act like the first one.
    static void reset_state() {
        auto state = clip_state().lock();
        ASSERT_TRUE(state);
        if ((*state)->engine) {
            auto e = std::move(*(*state)->engine);
            (*state)->engine.reset();
            clip_engine::stop_clip_engine(std::move(e));
        }
        (*state)->settings.reset();
        (*state)->restarts = 0;
    }
    // Parses a fixed valid object, so every other field keeps read_clips_config's defaults (audio
    // on, a 300 s limit, no keys). Only enabled is then overridden.
    static ClipsConfig config(bool enabled = true) {
        auto c = read_clips_config(json::Json::parse(R"({"enabled":true,"seconds":30,"height":1080,"fps":60})"));
        EXPECT_TRUE(c);
        c->enabled = enabled;
        return *c;
    }
    // Writes a failure into the running engine's ring, the way an engine reports a fault. There
    // must be an engine: neither the state nor the engine is checked.
    static void fail_engine(const std::string& why) {
        auto state = clip_state().lock();
        auto ring = (*state)->engine->ring->lock();
        (*ring)->failure = why;
    }
    int starts_ = 0;
    std::optional<std::string> start_error_;
    ClipsConfig last_settings_;
    Recorder recorder_;
};

TEST(ClipSettings, ReadingAndNormalising) {
    // The unknown field "x" is ignored, and the missing audio, limit and keys take their defaults.
    auto minimal = read_clips_config(json::Json::parse(R"({"enabled":true,"seconds":30,"height":720,"fps":30,"x":1})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->audio);
    EXPECT_EQ(minimal->max_record_seconds, 300u);
    EXPECT_FALSE(minimal->key);
    EXPECT_FALSE(minimal->record_key);
    // In the array form fields are matched by position. Here the save key is an object, the record
    // key is null, and the limit is the eighth element.
    auto as_array = read_clips_config(json::Json::parse(R"([false,12,1440,60,false,{"vk":119,"label":"F8"},null,45])"));
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(as_array->key->vk, 119);
    EXPECT_EQ(as_array->key->label, "F8");
    EXPECT_EQ(as_array->max_record_seconds, 45u);
    auto short_array = read_clips_config(json::Json::parse(R"([true,30,720,30])"));
    ASSERT_TRUE(short_array) << short_array.error();
    EXPECT_TRUE(short_array->audio);
    EXPECT_EQ(short_array->max_record_seconds, 300u);

    // Each malformed input must fail with exactly this error text.
    struct Refused {
        const char* json;
        const char* error;
    } refused[] = {
        {R"({"enabled":null,"seconds":30,"height":720,"fps":30})", "\"enabled\" must be true or false"},
        {R"({"seconds":30,"height":720,"fps":30})", "missing field \"enabled\""},
        {R"({"enabled":true,"seconds":30,"height":720,"fps":256})", "\"fps\" must be an integer from 0 to 255"},
        {R"({"enabled":true,"seconds":-1,"height":720,"fps":30})", "\"seconds\" must be an integer from 0 to 4294967295"},
        {R"({"enabled":true,"seconds":1.5,"height":720,"fps":30})", "\"seconds\" must be an integer from 0 to 4294967295"},
        {R"({"enabled":1,"seconds":30,"height":720,"fps":30})", "\"enabled\" must be true or false"},
        {R"({"enabled":true,"seconds":30,"height":720,"fps":30,"key":{"ctrl":true}})", "\"key\": missing field \"vk\""},
        {R"({"enabled":true,"seconds":30,"height":720,"fps":30,"key":{"vk":2147483648}})",
         "\"key\": \"vk\" must be an integer from -2147483648 to 2147483647"},
        // The array form: the four fields before audio stand in it, nothing past the eighth.
        {R"([true,30,720])", "invalid length 3, expected struct ClipsConfig with 8 elements"},
        {R"([true,30,720,30,true,null,null,300,1])", "invalid length 9, expected fewer elements in array"},
        {R"([true,30,720,30,true,[]])", "\"key\": invalid length 0, expected struct ClipKey with 5 elements"},
        {R"("on")", "invalid type: string \"on\", expected struct ClipsConfig"},
    };
    for (const auto& r : refused) {
        auto c = read_clips_config(json::Json::parse(r.json));
        ASSERT_FALSE(c) << r.json;
        EXPECT_EQ(c.error(), r.error);
    }

    // Input fields first, then the expected result. For example, {500, 1079, 59, 100000} becomes
    // 120 s, height 720, 30 fps and a 3600 s limit: each value is capped or drops to the next
    // lower allowed step. All zeros become 10 s, 720, 30 fps and 10 s.
    struct Norm {
        std::uint32_t seconds, height;
        std::uint8_t fps;
        std::uint32_t max;
        std::uint32_t n_seconds, n_height;
        std::uint8_t n_fps;
        std::uint32_t n_max;
    } norms[] = {
        {0, 0, 0, 0, 10, 720, 30, 10},          {500, 1079, 59, 100000, 120, 720, 30, 3600},
        {30, 1080, 60, 300, 30, 1080, 60, 300}, {30, 1439, 144, 3600, 30, 1080, 60, 3600},
        {120, 2160, 255, 10, 120, 1440, 60, 10},
    };
    for (const auto& n : norms) {
        ClipsConfig c;
        c.seconds = n.seconds;
        c.height = n.height;
        c.fps = n.fps;
        c.max_record_seconds = n.max;
        const auto out = normalize_clips_config(c);
        EXPECT_EQ(out.seconds, n.n_seconds);
        EXPECT_EQ(out.height, n.n_height);
        EXPECT_EQ(out.fps, n.n_fps);
        EXPECT_EQ(out.max_record_seconds, n.n_max);
    }
    // Key codes 0, -1 and 255 are dropped from both keys whatever their modifiers or label, while
    // 254 is kept.
    for (std::int32_t vk : {0, -1, 255}) {
        ClipsConfig c;
        c.key = ClipKey{vk, false, false, false, ""};
        c.record_key = ClipKey{vk, true, false, false, "x"};
        EXPECT_FALSE(normalize_clips_config(c).key) << vk;
        EXPECT_FALSE(normalize_clips_config(c).record_key) << vk;
    }
    ClipsConfig kept;
    kept.key = ClipKey{254, false, false, false, ""};
    EXPECT_TRUE(normalize_clips_config(kept).key);
    // The bitrate depends on both height and frame rate: 720p30 gives 4 Mbit/s and 1080p60 gives
    // 12 Mbit/s.
    EXPECT_EQ(clip_bitrate(720, 30), 4'000'000u);
    EXPECT_EQ(clip_bitrate(1080, 60), 12'000'000u);
    EXPECT_EQ(clip_bitrate(1440, 60), 20'000'000u);
}

TEST_F(ClipControlTest, StatusBeforeAnyConfigure) {
    // With no settings yet, status still reports the fixture's folder, zero buffered time and no
    // recording.
    const auto s = clips_status();
    EXPECT_EQ(s, json::Json::parse(R"({"available":true,"recording":false,"bufferedMs":0,"failure":null,"folder":")" +
                                   folder_.string() + R"(","recordingMs":null})"));
}

TEST_F(ClipControlTest, ConfigureRestartsOnlyWhatChanged) {
    const auto host = recorder_.host();
    // Every (re)start of the key watcher bumps clip_keys_poller_generation, so the change in the
    // counter tells how many watcher restarts a configure caused.
    auto gen = [] { return clip_keys_poller_generation.load(); };
    const auto g0 = gen();
    auto s = configure_clips(host, config());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)["recording"], true);
    EXPECT_GE((*s)["bufferedMs"].get<std::uint64_t>(), 11000u);
    EXPECT_EQ(starts_, 1);
    // A first configure starts the engine once and the watcher once.
    EXPECT_EQ(gen(), g0 + 1);
    EXPECT_TRUE(last_settings_.audio);

    ASSERT_TRUE(configure_clips(host, config()));  // the same settings: nothing restarts
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(gen(), g0 + 1);

    auto c = config();
    c.max_record_seconds = 60;  // only the limit
    ASSERT_TRUE(configure_clips(host, c));
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(gen(), g0 + 1);

    // Each of the two configures below restarts the watcher, taking the counter from g0 + 1 to g0
    // + 3. A change to the label alone still counts.
    c.key = ClipKey{0x77, false, false, false, "F8"};  // a key: the watcher only
    ASSERT_TRUE(configure_clips(host, c));
    c.key->label = "F 8";
    ASSERT_TRUE(configure_clips(host, c));
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(gen(), g0 + 3);

    c.audio = false;  // a capture setting: both
    ASSERT_TRUE(configure_clips(host, c));
    EXPECT_EQ(starts_, 2);
    EXPECT_EQ(gen(), g0 + 4);

    // Turning clips off also bumps the generation, which ends the watcher without starting a new
    // one.
    c.enabled = false;  // off: the engine stops, no watcher
    s = configure_clips(host, c);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["recording"], false);
    EXPECT_EQ((*s)["bufferedMs"], 0);
    EXPECT_EQ(starts_, 2);
    EXPECT_EQ(gen(), g0 + 5);

    // A failed start keeps the settings; the same settings again try again, without a watcher.
    start_error_ = "Couldn't find your main screen";
    c.enabled = true;
    auto failed = configure_clips(host, c);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Couldn't find your main screen");
    // A failed start leaves the generation alone: no watcher is started.
    EXPECT_EQ(gen(), g0 + 5);
    {
        auto state = clip_state().lock();
        EXPECT_TRUE((*state)->settings && (*state)->settings->enabled);
        EXPECT_FALSE((*state)->engine);
    }
    start_error_.reset();
    ASSERT_TRUE(configure_clips(host, c));
    // The failed attempt was start 3 and the retry is start 4, even though the settings did not
    // change, because no engine was running.
    EXPECT_EQ(starts_, 4);
    EXPECT_EQ(gen(), g0 + 5);
    EXPECT_EQ(clips_status()["recording"], true);
}

TEST_F(ClipControlTest, TheWatchdogRestartsFiveTimesThenGivesUp) {
    const auto host = recorder_.host();
    ASSERT_TRUE(configure_clips(host, config()));
    // Each of the first five failures is met by a silent restart, so starts_ climbs to 6 and
    // recording stays on.
    for (int i = 1; i <= 5; ++i) {
        fail_engine("Screen capture ended");
        clip_watchdog(host);
        EXPECT_EQ(starts_, 1 + i);
        EXPECT_EQ(clips_status()["recording"], true);
    }
    EXPECT_TRUE(recorder_.events.empty());  // restarts are not reported
    // The sixth failure is past the limit: the engine is not restarted, one failure event is sent
    // with the engine's text, and status shows no failure.
    fail_engine("Screen capture ended");
    clip_watchdog(host);
    EXPECT_EQ(starts_, 6);
    ASSERT_EQ(recorder_.events.size(), 1u);
    EXPECT_EQ(recorder_.events[0].first, "zarvel-clip-failed");
    EXPECT_EQ(recorder_.events[0].second, json::Json("Clips stopped recording: Screen capture ended"));
    const auto s = clips_status();
    EXPECT_EQ(s["recording"], false);
    EXPECT_EQ(s["failure"], nullptr);
    clip_watchdog(host);  // nothing left to look after
    EXPECT_EQ(recorder_.events.size(), 1u);

    // The same settings start a new engine with the restarts back at 0; a failed restart is reported.
    ASSERT_TRUE(configure_clips(host, config()));
    EXPECT_EQ(starts_, 7);
    fail_engine("The video encoder stopped: boom");
    start_error_ = "Couldn't find your screen: no display";
    // The restart attempt fails to start, so the event carries the start error rather than the
    // engine's failure.
    clip_watchdog(host);
    ASSERT_EQ(recorder_.events.size(), 2u);
    EXPECT_EQ(recorder_.events[1].second, json::Json("Clips stopped recording: Couldn't find your screen: no display"));
}

TEST_F(ClipControlTest, APoisonedClipStateRefusesOrAnswersTheNoEngineForm) {
    // Runs in a child process, so poisoning the shared state never reaches other tests. std::_Exit
    // skips destructors, and the exit code carries the result.
    EXPECT_EXIT(
        {
            clip_state().poison();
            const auto host = recorder_.host();
            bool ok = configure_clips(host, config()).error() == "Clips are unavailable" &&
                      save_clip(host, false).error() == "Clips are unavailable" &&
                      toggle_clip_recording(host, false).error() == "Clips are unavailable" &&
                      clips_status()["recording"] == false && clips_status()["failure"] == nullptr;
            clip_watchdog(host);
            stop_clips_on_exit();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ClipControlTest, RecordFromTheCommand) {
    const auto host = recorder_.host();
    // Starting to record before clips are configured is refused. Stopping when nothing is
    // recording succeeds and reports null.
    auto off = record_clips(host, true);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "Turn on clips in Settings first");
    auto nothing = record_clips(host, false);
    ASSERT_TRUE(nothing);
    EXPECT_EQ((*nothing)["recordingMs"], nullptr);

    auto c = config();
    c.audio = false;
    ASSERT_TRUE(configure_clips(host, c));
    auto started = record_clips(host, true);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE((*started)["recordingMs"].is_number());
    auto again = record_clips(host, true);  // already recording: nothing changes
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)["recordingMs"].is_number());
    std::this_thread::sleep_for(500ms);
    auto stopped = record_clips(host, false);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["recordingMs"], nullptr);
    // Still finishing its file: a new start is refused.
    auto busy = toggle_clip_recording(host, false);
    // The file may already be finished by now, so a successful toggle is allowed; the error text
    // is checked only when the toggle is refused.
    if (!busy) {
        EXPECT_EQ(busy.error(), "Already recording");
    }
    // The first three events are start, stop and the saved file. resize drops any later ones, such
    // as those from the toggle above.
    ASSERT_TRUE(recorder_.wait_events(3));
    std::vector<std::string> names = recorder_.names();
    names.resize(3);
    EXPECT_EQ(names, (std::vector<std::string>{"zarvel-clip-recording", "zarvel-clip-recording", "zarvel-clip-saved"}));
    json::Json saved;
    {
        std::lock_guard l(recorder_.mutex);
        EXPECT_EQ(recorder_.events[0].second, true);
        EXPECT_EQ(recorder_.events[1].second, false);
        saved = recorder_.events[2].second;
    }
    EXPECT_EQ(saved["fromKey"], false);
    EXPECT_EQ(saved["hasAudio"], false);
    // Only the recording came from a command, so no notices were sent.
    EXPECT_TRUE(recorder_.notices.empty());  // a command recording shows no notices
    // It starts at the newest key frame (9 s) and lasts until its last poll.
    EXPECT_GE(saved["durationMs"].get<std::uint64_t>(), 3000u);
    EXPECT_TRUE(fs::exists(saved["path"].get<std::string>()));
    EXPECT_EQ(testing::decode_errors(saved["path"].get<std::string>()), "");
}

TEST_F(ClipControlTest, ARecordingEndsAtItsLimitAndWhenClipsAreTurnedOff) {
    const auto host = recorder_.host();
    // Pushing one audio block with a rate set makes the recording include a sound track.
    auto engine = fake_engine(30, 20s);
    store_video(engine, ten_seconds(), 0, 30, 0);  // one key frame at 0, 20 s ago
    {
        auto ring = engine.ring->lock();
        (*ring)->sample_rate = 48000;
        (*ring)->audio.push_back(testing::block(0, 48000, 100));
    }
    std::promise<RecordingOutcome> done;
    auto outcome = done.get_future();
    // A 10 s limit with a 20 ms poll. The only key frame is 20 s old, so the first poll already
    // passes the limit and ends the recording.
    ASSERT_TRUE(start_recording(engine, folder_, "Limit", 10, [&](RecordingOutcome o) { done.set_value(o); }, 20ms));
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto r = outcome.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(r->duration_ms, 20000u);  // the elapsed time of the first poll, past the limit
    EXPECT_TRUE(r->has_audio);
    EXPECT_TRUE(r->path.filename().string().starts_with("Limit "));
    EXPECT_EQ(testing::decode_errors(r->path), "");
    // Once the recording has ended, elapsed time is no longer reported.
    EXPECT_FALSE(recording_elapsed_ms(engine));
    clip_engine::stop_clip_engine(std::move(engine));

    // Turning clips off while recording saves the recording before the engine stops.
    auto c = config();
    c.audio = false;
    ASSERT_TRUE(configure_clips(host, c));
    ASSERT_TRUE(record_clips(host, true));
    c.enabled = false;
    // configure_clips has returned before names() is read, so the saved event has to be sent
    // before turning clips off returns.
    ASSERT_TRUE(configure_clips(host, c));
    const auto names = recorder_.names();
    EXPECT_EQ(names, (std::vector<std::string>{"zarvel-clip-recording", "zarvel-clip-recording", "zarvel-clip-saved"}));
}

TEST(ClipRecordTexts, StartNoticeParts) {
    ClipsConfig with_key;
    with_key.record_key = ClipKey{0x78, false, false, false, "F9"};
    ClipsConfig unlabelled;
    unlabelled.record_key = ClipKey{0x78, false, false, false, ""};
    // 300 s is shown as "5:00" and 45 s as "45 s". A record key with an empty label falls back to
    // generic wording, and no record key points to the app.
    EXPECT_EQ(recording_stop_hint(with_key) + " \u00b7 up to " + recording_limit_text(300), "Press F9 to stop \u00b7 up to 5:00");
    EXPECT_EQ(recording_stop_hint(unlabelled), "Press the record key to stop");
    EXPECT_EQ(recording_stop_hint(ClipsConfig{}) + " \u00b7 up to " + recording_limit_text(45), "Stop it from Zarvel \u00b7 up to 45 s");
    EXPECT_EQ(recording_stop_hint(std::nullopt), "Stop it from Zarvel");
    // 59600 ms is shown as "1:00", rounded up to the whole minute, while 12400 ms is shown as "12
    // s".
    EXPECT_EQ(clip_duration_text(59600) + " \u00b7 in your clips", "1:00 \u00b7 in your clips");
    EXPECT_EQ(clip_duration_text(12400), "12 s");
}

TEST_F(ClipControlTest, TheSaveKeyFiresOncePerPressAndTheRecordKeyToggles) {
    const auto host = recorder_.host();
    auto c = config();
    c.audio = false;
    c.key = ClipKey{0x77, true, false, false, "Ctrl+F8"};
    c.record_key = ClipKey{0x78, false, false, false, "F9"};
    c.max_record_seconds = 45;
    ASSERT_TRUE(configure_clips(host, c));
    // Holding a set for 60 ms spans about a dozen 5 ms polls, so each press lasts long enough to
    // be seen.
    auto press = [](std::set<std::int32_t> keys) {
        fake_keys().set(std::move(keys));
        std::this_thread::sleep_for(60ms);
    };
    press({0x77});  // without Ctrl: nothing
    press({});
    EXPECT_TRUE(recorder_.events.empty());
    // The save fires when the full combination appears. Holding it, adding another key or
    // releasing it adds nothing. Only a release followed by a fresh press saves again.
    press({0x77, 0x11});  // Ctrl+F8 held: one save
    ASSERT_TRUE(recorder_.wait_events(1));
    press({0x77, 0x11});
    press({0x77, 0x11, 0x10});  // Shift added: no longer the combination
    press({});
    press({0x77, 0x11});  // pressed again: a second save
    ASSERT_TRUE(recorder_.wait_events(2));
    ASSERT_TRUE(recorder_.wait_notices(2));
    press({});
    EXPECT_EQ(recorder_.names(), (std::vector<std::string>{"zarvel-clip-saved", "zarvel-clip-saved"}));
    {
        std::lock_guard l(recorder_.mutex);
        EXPECT_EQ(recorder_.events[0].second["fromKey"], true);
        // Two saves in a row get different paths.
        EXPECT_NE(recorder_.events[0].second["path"], recorder_.events[1].second["path"]);
        ASSERT_EQ(recorder_.notices.size(), 2u);
        EXPECT_TRUE(recorder_.notices[0].starts_with("Clip saved|The last "));
    }

    // The record key acts as a toggle: the first press starts a recording and the next press stops
    // it.
    press({0x78});  // record key: starts
    press({});
    ASSERT_TRUE(recorder_.wait_events(3));
    std::this_thread::sleep_for(300ms);
    press({0x78});  // and stops
    press({});
    ASSERT_TRUE(recorder_.wait_events(5));
    ASSERT_TRUE(recorder_.wait_notices(4));
    const auto names = recorder_.names();
    // Events 3 to 5 are start, stop and saved, after the two saves from the save key.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
              (std::vector<std::string>{"zarvel-clip-recording", "zarvel-clip-recording", "zarvel-clip-saved"}));
    std::lock_guard l(recorder_.mutex);
    ASSERT_EQ(recorder_.notices.size(), 4u);
    // The start notice joins the record key's label with the 45 s limit.
    EXPECT_EQ(recorder_.notices[2], "Recording|Press F9 to stop \u00b7 up to 45 s|recording");
    EXPECT_TRUE(recorder_.notices[3].starts_with("Recording saved|")) << recorder_.notices[3];
}

}  // namespace
}  // namespace zarvel::clips
