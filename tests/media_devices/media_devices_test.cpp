/*
 * Checks how audio device names become the entries of a media device list and its JSON reply.
 * device_slug and audio_device_id are checked against a table of names, list_media_devices against
 * a fake AudioLayer built from two lambdas, and media_devices_reply against a producer that
 * throws. The last test starts its own sound server with one null sink and one null source, then
 * polls the real layer until they appear.
 */
#include "desktop/src/media_devices/media_devices.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace zarvel::media {
namespace {

// Expected rules: letters and digits are lowercased, each run of anything else (non-ASCII bytes
// included) becomes one hyphen, hyphens are trimmed at both ends, and at most 48 characters are
// kept.
TEST(DeviceSlug, Table) {
    struct Case {
        std::string name, slug;
    } cases[] = {
        {"Line In (2- USB Audio)", "line-in-2-usb-audio"},
        {"Mikrofon (\xC3\x84rger)", "mikrofon-rger"},
        {"\xE9\xBA\xA6\xE5\x85\x8B\xE9\xA3\x8E", ""},
        {"!!! ---", ""},
        {std::string(60, 'A'), std::string(48, 'a')},
        {std::string(47, 'b') + " c", std::string(47, 'b')},
        {"Speakers 2.0 -- HDMI", "speakers-2-0-hdmi"},
        {"x\xF0\x9F\x8E\xA7y", "x-y"},
    };
    // Worked cut: 47 'b' then " c" slugs to 47 b, a hyphen and c, which is 49 characters; cutting
    // at 48 leaves a trailing hyphen, which the trim removes.
    for (const auto& c : cases) EXPECT_EQ(device_slug(c.name), c.slug) << c.name;
    // The id is the direction's prefix followed by the slug, so a slug with nothing in it leaves
    // the bare prefix, as the render case shows.
    EXPECT_EQ(audio_device_id(Direction::capture, "Line In (2- USB Audio)"),
              "audio-input-line-in-2-usb-audio");
    EXPECT_EQ(audio_device_id(Direction::render, "\xE9\xBA\xA6"), "audio-output-");
}

// The first lambda answers the default name for each direction, and the second returns the same
// list for either direction. list_media_devices must therefore sort entries by each device's own
// direction. Captures are by value, so the layer does not depend on the arguments' lifetimes.
AudioLayer fake(std::optional<std::string> default_capture, std::optional<std::string> default_render,
                Result<std::vector<LayerDevice>> devices) {
    return {[=](Direction d) { return d == Direction::capture ? default_capture : default_render; },
            [=](Direction) { return devices; }};
}

TEST(DeviceList, EntriesFollowTheLayer) {
    auto layer = fake("Mic", " Speakers ",
                      std::vector<LayerDevice>{{"  Line In (2- USB Audio)  ", Direction::capture},
                                               {"Mic", Direction::capture},
                                               {" Speakers ", Direction::render},
                                               {std::nullopt, Direction::capture},
                                               {" \t\xE3\x80\x80", Direction::capture},
                                               {"Mic", Direction::capture},
                                               {"Headset", Direction::render}});
    // Capture entries keep the layer's order with names trimmed; the nameless device and the
    // whitespace-only name are dropped, so 3 of the 6 capture entries remain.
    auto list = list_media_devices(layer);
    ASSERT_EQ(list.audio_inputs.size(), 3u);
    EXPECT_EQ(list.audio_inputs[0].label, "Line In (2- USB Audio)");
    EXPECT_EQ(list.audio_inputs[0].id, "audio-input-line-in-2-usb-audio");
    EXPECT_EQ(list.audio_inputs[0].kind, "audioinput");
    EXPECT_FALSE(list.audio_inputs[0].is_default);
    // The same name twice: the same id twice, both default.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(list.audio_inputs[i].id, "audio-input-mic");
        EXPECT_TRUE(list.audio_inputs[i].is_default);
    }
    ASSERT_EQ(list.audio_outputs.size(), 2u);
    EXPECT_EQ(list.audio_outputs[0].label, "Speakers");
    EXPECT_FALSE(list.audio_outputs[0].is_default) << "the default's untrimmed name never equals a label";
    EXPECT_EQ(list.audio_outputs[1].kind, "audiooutput");

    auto j = to_json(list);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The key order is compared, so the JSON object must keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"audioInputs", "audioOutputs", "videoInputs", "source"}));
    EXPECT_TRUE(j["videoInputs"].is_array() && j["videoInputs"].empty());
    EXPECT_EQ(j["source"], kDeviceSource);
    EXPECT_EQ(j["audioInputs"][1].dump(),
              R"({"id":"audio-input-mic","label":"Mic","kind":"audioinput","isDefault":true})");
}

TEST(DeviceList, FailuresGiveEmptyListsAndNeverAnError) {
    // One direction failing leaves the other alone.
    AudioLayer layer{[](Direction) { return std::optional<std::string>(); },
                     [](Direction d) -> Result<std::vector<LayerDevice>> {
                         if (d == Direction::capture) return fail("enumeration failed");
                         return std::vector<LayerDevice>{{"Out", Direction::render}};
                     }};
    auto list = list_media_devices(layer);
    EXPECT_TRUE(list.audio_inputs.empty());
    ASSERT_EQ(list.audio_outputs.size(), 1u);
    // The default lambda returns no name, so no entry can be default.
    EXPECT_FALSE(list.audio_outputs[0].is_default);

    // The producer throws instead of returning a list; the reply still carries all four keys and
    // the same source value.
    auto reply = media_devices_reply([]() -> MediaDeviceList { throw std::runtime_error("layer broke"); });
    EXPECT_EQ(reply.dump(), R"({"audioInputs":[],"audioOutputs":[],"videoInputs":[],"source":"pulseaudio"})");
}

// A sound server of the test's own: a null sink and a null source under a private HOME.
class PulseServer {
public:
    // The ScopedEnv keeps PULSE_SERVER unset while the object lives, so an address from the outer
    // environment cannot redirect the test's clients.
    PulseServer() : env_("PULSE_SERVER", std::nullopt) {}
    // Returns false without forking when the binary is not executable. Otherwise it reports
    // whether the daemonizing launch exited with status 0.
    bool start() {
        if (::access("/usr/bin/pulseaudio", X_OK) != 0) return false;
        return run({"pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--disable-shm=yes",
                    "--load=module-native-protocol-unix",
                    "--load=module-null-sink sink_name=test "
                    "sink_properties=device.description=Zarvel_Test_Sink",
                    "--load=module-null-source source_name=mic description=Zarvel_Test_Mic"}) == 0;
    }
    ~PulseServer() { run({"pulseaudio", "--kill"}); }

private:
    // The child runs /usr/bin/pulseaudio with args as argv, so args[0] is argv[0], and exits with
    // 127 if execv returns. Taking args by value gives the non-const data() pointers that argv
    // needs.
    static int run(std::vector<std::string> args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/pulseaudio", argv.data());
            ::_exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        // Yields the child's exit code, or -1 when it did not exit normally (for example, when
        // killed by a signal).
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    test::ScopedEnv env_;
};

TEST(DeviceList, RealSoundServer) {
    test::PrivateHome home;
    {  // no server: empty lists, no error
        auto empty = list_media_devices();
        EXPECT_TRUE(empty.audio_inputs.empty());
        EXPECT_TRUE(empty.audio_outputs.empty());
        EXPECT_EQ(empty.source, kDeviceSource);
    }
    PulseServer server;
    ASSERT_TRUE(server.start()) << "pulseaudio did not start";
    MediaDeviceList list;
    // The sink may appear only after start returns, so this polls up to 100 times with 50 ms
    // pauses, about 5 s, before failing.
    for (int i = 0; i < 100 && list.audio_outputs.empty(); ++i) {
        list = list_media_devices();
        if (list.audio_outputs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(list.audio_outputs.size(), 1u);
    EXPECT_EQ(list.audio_outputs[0].label, "Zarvel_Test_Sink");
    EXPECT_EQ(list.audio_outputs[0].id, "audio-output-zarvel-test-sink");
    EXPECT_TRUE(list.audio_outputs[0].is_default);
    // The sink's monitor is loopback, not a microphone.
    ASSERT_EQ(list.audio_inputs.size(), 1u);
    EXPECT_EQ(list.audio_inputs[0].label, "Zarvel_Test_Mic");
    EXPECT_EQ(list.audio_inputs[0].id, "audio-input-zarvel-test-mic");
    EXPECT_EQ(list.audio_inputs[0].kind, "audioinput");
}

}  // namespace
}  // namespace zarvel::media
