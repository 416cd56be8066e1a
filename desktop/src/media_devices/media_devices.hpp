#pragma once
// The media device list: the system's audio capture and render devices for the front end's device
// pickers, each with an id made from its name (the native RTC transports resolve microphone choices
// by the same rule).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::media {

enum class Direction { capture, render };

struct AudioDeviceEntry {
    std::string id;
    std::string label;
    std::string kind;
    bool is_default = false;
};

struct MediaDeviceList {
    std::vector<AudioDeviceEntry> audio_inputs;
    std::vector<AudioDeviceEntry> audio_outputs;
    std::string source;
};

// The fixed text naming the device layer.
inline constexpr std::string_view kDeviceSource = "pulseaudio";

// The slug of a trimmed device name: a-z, 0-9 and single inner hyphens, at most 48 characters.
std::string device_slug(std::string_view label);
// "audio-input-<slug>" or "audio-output-<slug>".
std::string audio_device_id(Direction direction, std::string_view label);

// What the audio device layer tells about one device.
struct LayerDevice {
    std::optional<std::string> name;  // the friendly name; none when it cannot be read
    Direction direction;
};
// The device layer as the list needs it (the real one is PulseAudio; tests hand in their own).
struct AudioLayer {
    std::function<std::optional<std::string>(Direction)> default_name;
    std::function<Result<std::vector<LayerDevice>>(Direction)> devices;
};
AudioLayer pulse_audio_layer();

std::vector<AudioDeviceEntry> list_audio_devices(Direction direction, const AudioLayer& layer);
MediaDeviceList list_media_devices(const AudioLayer& layer);
MediaDeviceList list_media_devices();

// {"audioInputs", "audioOutputs", "videoInputs", "source"}, keys in that order.
json::Json to_json(const MediaDeviceList& list);

// The command's body: never fails; an abnormal end of the listing answers empty lists.
json::Json media_devices_reply(const std::function<MediaDeviceList()>& list = [] {
    return list_media_devices();
});

}  // namespace zarvel::media
