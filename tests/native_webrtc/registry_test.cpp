// The transport registry (look-up, store with pruning, remove, a poisoned lock) and the recorders.
#include <gtest/gtest.h>

#include <mutex>

#include "desktop/src/native_webrtc/commands.hpp"
#include "desktop/src/native_webrtc/transport.hpp"

namespace zarvel::native_webrtc {
namespace {

// Guards g_pruned, so concurrent calls to record_pruned cannot race on the vector.
std::mutex g_pruned_mutex;
std::vector<std::string> g_pruned;

// Installed as the pruned-transport closer; records, in call order, the id of each transport the
// registry prunes.
void record_pruned(TransportPtr t) {
    std::lock_guard lock(g_pruned_mutex);
    g_pruned.push_back(t->transport_id);
}

// Makes an unregistered transport with the given id and closed flag.
TransportPtr transport(std::string id, bool closed = false) {
    auto t = std::make_shared<NativeRtcTransport>();
    t->transport_id = std::move(id);
    t->closed.store(closed);
    return t;
}

// Each test starts from an empty registry with the recorder installed. TearDown uninstalls the
// recorder so later tests never call into this file's globals.
class NativeRtcRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        reset_native_registry_for_tests();
        set_pruned_transport_closer(&record_pruned);
        g_pruned.clear();
    }
    void TearDown() override {
        reset_native_registry_for_tests();
        set_pruned_transport_closer(nullptr);
    }
    // Dereferences the count result directly, on the assumption that counting succeeds in these
    // tests.
    static std::size_t count() { return *count_native_transports(""); }
};

TEST_F(NativeRtcRegistry, LookupStoreRemove) {
    auto a = transport("a");
    ASSERT_TRUE(store_native_transport(a));
    auto found = lookup_native_transport("a");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get(), a.get());
    // Lookup is case-sensitive: "A" does not find "a".
    EXPECT_EQ(lookup_native_transport("A").error(), "Zarvel native RTC transport is no longer running");

    auto removed = remove_native_transport("a");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->get(), a.get());
    EXPECT_EQ(lookup_native_transport("a").error(), "Zarvel native RTC transport is no longer running");
    // Removing an absent id still succeeds, but yields a null pointer.
    auto again = remove_native_transport("a");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);

    // A transport ended by its video worker stays registered until removed or pruned.
    auto ended = transport("ended");
    ASSERT_TRUE(store_native_transport(ended));
    ended->closed.store(true);
    EXPECT_TRUE(lookup_native_transport("ended"));
}

struct PruneCase {
    int open;
    int closed;
    std::size_t after;
    std::size_t pruned;
};

TEST_F(NativeRtcRegistry, StorePrunesClosedTransportsFromEightEntriesOn) {
    // Each case is: open entries, closed entries, count after storing one more, and how many were
    // pruned. Pruning starts only when 8 entries are already held. 5 + 2 = 7 entries plus the new
    // one gives 8, with nothing pruned. With 5 + 3 = 8, the 3 closed go, leaving 6. With 8 open,
    // nothing can go, giving 9. With 8 closed, all go, leaving 1.
    const PruneCase cases[] = {{5, 2, 8, 0}, {5, 3, 6, 3}, {8, 0, 9, 0}, {0, 8, 1, 8}};
    for (const auto& c : cases) {
        // SetUp runs again for each case so it starts from an empty registry and an empty record.
        SetUp();
        int n = 0;
        for (int i = 0; i < c.open; ++i) ASSERT_TRUE(store_native_transport(transport("open" + std::to_string(n++))));
        for (int i = 0; i < c.closed; ++i)
            ASSERT_TRUE(store_native_transport(transport("closed" + std::to_string(n++), true)));
        ASSERT_TRUE(store_native_transport(transport("new")));
        EXPECT_EQ(count(), c.after) << c.open << "+" << c.closed;
        EXPECT_EQ(g_pruned.size(), c.pruned) << c.open << "+" << c.closed;
        // Only closed transports are ever handed to the closer.
        for (const auto& id : g_pruned) EXPECT_TRUE(id.starts_with("closed")) << id;
    }
}

TEST_F(NativeRtcRegistry, SameIdReplaces) {
    auto first = transport("x");
    auto second = transport("x");
    ASSERT_TRUE(store_native_transport(first));
    ASSERT_TRUE(store_native_transport(second));
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(lookup_native_transport("x")->get(), second.get());
    // The registry let go of the replaced transport, so this test holds its only reference.
    EXPECT_EQ(first.use_count(), 1);
}

TEST_F(NativeRtcRegistry, CallLookupPrefersAnOpenVideoTransport) {
    struct Track : SampleTrack {
        Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override { return {}; }
    };
    auto closed_video = transport("a", true);
    closed_video->call_id = "call";
    closed_video->video_track = std::make_shared<Track>();
    auto audio_only = transport("b");
    audio_only->call_id = "call";
    auto open_video = transport("c");
    open_video->call_id = "call";
    open_video->video_track = std::make_shared<Track>();
    for (auto& t : {closed_video, audio_only, open_video}) ASSERT_TRUE(store_native_transport(t));
    // An open transport with a video track wins over a closed video transport and an audio-only
    // one, whatever their order in the registry.
    EXPECT_EQ(find_native_transport_for_call("call")->get(), open_video.get());
    ASSERT_TRUE(remove_native_transport("c"));
    // Once the open video transport is gone, another transport of the call is returned instead of
    // nothing.
    auto fallback = find_native_transport_for_call("call");
    ASSERT_TRUE(fallback && *fallback);
    EXPECT_NE(fallback->get(), open_video.get());
    // An unknown call is a success holding null, not an error.
    EXPECT_EQ(*find_native_transport_for_call("other"), nullptr);
}

TEST(NativeRtcRecorders, ErrorsAndDrops) {
    NativeRtcTransport t;
    // Each transport error replaces last_error and adds one missed deadline, so three errors give
    // 3.
    record_native_transport_error(t, "A");
    record_native_transport_error(t, "B");
    record_native_transport_error(t, "C");
    {
        auto s = t.stats.lock();
        EXPECT_EQ((*s)->last_error, "C");
        EXPECT_EQ((*s)->missed_deadlines, 3u);
    }
    // A video drop with no message counts a dropped frame and keeps the earlier last_error.
    record_native_video_drop(t, std::nullopt);
    {
        auto s = t.stats.lock();
        EXPECT_EQ((*s)->last_error, "C");
        EXPECT_EQ((*s)->dropped_frames, 1u);
        (*s)->missed_deadlines = UINT64_MAX;
    }
    record_native_video_drop(t, "D");
    // The missed-deadline counter is already at its maximum, and it stays there instead of
    // wrapping to 0.
    record_native_transport_error(t, "E");
    // An audio error sets last_error and counts one dropped audio frame.
    record_native_audio_error(t, "F");
    auto s = t.stats.lock();
    EXPECT_EQ((*s)->last_error, "F");
    EXPECT_EQ((*s)->dropped_frames, 2u);
    EXPECT_EQ((*s)->missed_deadlines, UINT64_MAX);
    EXPECT_EQ((*s)->audio_dropped_frames, 1u);
}

TEST(NativeRtcRecorders, PoisonedStatsRecordNothing) {
    NativeRtcTransport t;
    t.stats.poison();
    // With stats poisoned, the recorders neither record nor fail, and the lock stays unavailable.
    record_native_transport_error(t, "A");
    record_native_video_drop(t, "B");
    EXPECT_FALSE(t.stats.lock());
}

TEST(NativeRtcRecord, NewRecordDefaults) {
    NativeRtcTransport t;
    EXPECT_EQ(**t.state->lock(), "new");
    // The gain of 1000 milli is 1.0, and a sensitivity of -550 tenths is -55.0 dB. The current
    // bitrate starts equal to the configured bitrate.
    EXPECT_EQ(t.gain_milli.load(), 1000u);
    EXPECT_EQ(t.sensitivity_decibels_x10.load(), -550);
    EXPECT_EQ(t.current_bitrate.load(), t.bitrate);
    EXPECT_TRUE(t.auto_sensitivity.load());
    EXPECT_TRUE(t.noise_suppression.load());
    EXPECT_FALSE(t.keyframe_requested.load());
    EXPECT_EQ(t.preview.next_sequence.load(), 1u);
}

// Poisoning lasts for the rest of the process: each check runs in a child process.
TEST(NativeRtcRegistryDeathTest, PoisonedRegistryRefusesEveryOperation) {
    // The child exits with 0 only if every registry operation returns its own prefixed
    // poisoned-lock sentence and the call lookup fails.
    EXPECT_EXIT(
        {
            poison_native_registry_for_tests();
            const std::string tail = "poisoned lock: another task failed inside";
            bool ok = lookup_native_transport("x").error() == "Unable to read Zarvel native RTC transports: " + tail &&
                      store_native_transport(transport("x")).error() ==
                          "Unable to store Zarvel native RTC transport: " + tail &&
                      remove_native_transport("x").error() == "Unable to remove Zarvel native RTC transport: " + tail &&
                      native_rtc_status().error() == "Unable to read Zarvel native RTC registry: " + tail &&
                      !find_native_transport_for_call("x");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarvel::native_webrtc
