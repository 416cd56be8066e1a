// The media status reports: the call runtime status follows the stored session; the fixed two keep
// their keys in their order.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "desktop/src/api/session_store.hpp"
#include "desktop/src/media_room/media_status.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::media_room {
namespace {

constexpr const char* kUser = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Each save replaces the stored session and the three flags are read again after it, so the test
// shows the status following whatever session was saved last rather than an earlier one.
TEST(MediaStatus, CallRuntimeStatusFollowsTheStoredSession) {
    // No session bus: the data protection keeps its key file in the private home.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::PrivateHome home;
    // Packs only the three session-dependent flags into a tuple, so each step checks all of them
    // in one expectation.
    auto flags = [] {
        auto j = call_runtime_status();
        return std::tuple(j["hasLocalSession"].get<bool>(), j["realtimeConfigured"].get<bool>(),
                          j["readyForVoiceSignaling"].get<bool>());
    };
    EXPECT_EQ(flags(), std::tuple(false, false, false));
    ASSERT_TRUE(api::save_session({kUser, "ann", "Ann", std::nullopt}));
    // A session with no token is enough for hasLocalSession but leaves realtime off.
    EXPECT_EQ(flags(), std::tuple(true, false, false));
    ASSERT_TRUE(api::save_session({kUser, "ann", "Ann", "zrvl.a.1234567890123"}));  // 20 bytes
    // The 20-byte token still reads as not configured, while the 21-byte one below turns on
    // realtimeConfigured and readyForVoiceSignaling together, so the cut between off and on lies
    // between those two lengths.
    EXPECT_EQ(flags(), std::tuple(true, false, false));
    ASSERT_TRUE(api::save_session({kUser, "ann", "Ann", "zrvl.a.12345678901234  "}));  // 21 bytes and spaces
    EXPECT_EQ(flags(), std::tuple(true, true, true));

    auto j = call_runtime_status();
    std::vector<std::string> keys;
    // Keys are collected in the order the object yields them, so the comparison below checks their
    // order as well as their names.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"signalingEngine", "mediaTransport", "hasLocalSession",
                                        "realtimeConfigured", "nativeScreenCapture", "nativeAudioPipeline",
                                        "nativeVideoPipeline", "readyForVoiceSignaling", "nextNativeSteps"}));
    EXPECT_EQ(j["signalingEngine"], "tovik-realtime-websocket");
    EXPECT_TRUE(j["nativeVideoPipeline"].get<bool>());
    auto profile = media_runtime_profile();
    EXPECT_FALSE(profile["nativeVideoCapture"].get<bool>());
    EXPECT_EQ(profile["defaultScreenWidth"], 960);
    EXPECT_EQ(profile["hdScreenWidth"], 1280);
    EXPECT_EQ(profile["defaultScreenFps"], 15);
    EXPECT_EQ(profile["hdScreenFps"], 30);
    EXPECT_EQ(profile["videoEngine"], "native-device-discovery + webview-webrtc-transport");
    EXPECT_EQ(profile["notes"].size(), 4u);
    auto core = media_core_status();
    EXPECT_EQ(core["callState"], "tovik-core-call-state-ready");
    EXPECT_EQ(core["notes"].size(), 3u);
    // For the core status only the first key's place is checked.
    EXPECT_EQ(core.begin().key(), "screenCaptureSessions");
}

}  // namespace
}  // namespace zarvel::media_room
