/*
 * Builds the media device list. Each name from the audio layer is made valid UTF-8 and trimmed,
 * gets an id from its lowercase ASCII slug, and is marked default when it equals the layer's
 * default name. list_media_devices lists capture devices before render devices, to_json shapes the
 * reply, and media_devices_reply turns any exception into empty lists so the command always
 * answers.
 */
#include "desktop/src/media_devices/media_devices.hpp"

#include "common/text.hpp"

namespace zarvel::media {

namespace {

// Bounds the slug after the hyphens have been collapsed; the cut is made in bytes, which are all
// ASCII by then.
constexpr std::size_t kSlugLimit = 48;

std::string_view trim_hyphens(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    while (!s.empty() && s.back() == '-') s.remove_suffix(1);
    return s;
}

// The name as valid UTF-8: a malformed sequence reads as U+FFFD.
std::string well_formed(std::string_view name) {
    if (is_valid_utf8(name)) return std::string(name);
    std::string out;
    // decode_utf8 advances i past each sequence it reads, so the loop always moves forward.
    for (std::size_t i = 0; i < name.size();) append_utf8(out, decode_utf8(name, i));
    return out;
}

}  // namespace

// Each code point outside ASCII letters and digits becomes one hyphen, and runs of hyphens
// collapse to one. For example, "USB Mic (2)" maps to "usb-mic--2-", collapses to "usb-mic-2-" and
// trims to "usb-mic-2". A name with no letters or digits gives an empty slug.
std::string device_slug(std::string_view label) {
    std::string mapped;
    for (std::size_t i = 0; i < label.size();) {
        const char32_t c = decode_utf8(label, i);
        if (c >= 'A' && c <= 'Z')
            mapped += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            mapped += static_cast<char>(c);
        else
            mapped += '-';
    }
    std::string collapsed;
    for (char c : mapped)
        if (c != '-' || collapsed.empty() || collapsed.back() != '-') collapsed += c;
    std::string_view slug = trim_hyphens(collapsed);
    // Cutting at 48 characters can leave a trailing hyphen, so the result is trimmed a second
    // time.
    slug = trim_hyphens(slug.substr(0, kSlugLimit));
    return std::string(slug);
}

std::string audio_device_id(Direction direction, std::string_view label) {
    return std::string(direction == Direction::capture ? "audio-input" : "audio-output") + "-" +
           device_slug(label);
}

// A failed device query gives an empty list, although the default name is still queried. Devices
// of the other direction or without a name are skipped, and two devices whose labels are equal get
// the same id, since nothing removes duplicates.
std::vector<AudioDeviceEntry> list_audio_devices(Direction direction, const AudioLayer& layer) {
    const std::optional<std::string> default_name = layer.default_name(direction);
    auto devices = layer.devices(direction);
    std::vector<AudioDeviceEntry> out;
    if (!devices) return out;
    for (const auto& d : *devices) {
        if (d.direction != direction || !d.name) continue;
        const std::string name = well_formed(*d.name);
        const std::string label(trim_unicode(name));
        if (label.empty()) continue;
        AudioDeviceEntry e;
        e.id = audio_device_id(direction, label);
        e.label = label;
        e.kind = direction == Direction::capture ? "audioinput" : "audiooutput";
        // The default name is compared as the layer gives it against the cleaned label, so a
        // default whose name needed cleaning is not marked.
        e.is_default = default_name && *default_name == label;
        out.push_back(std::move(e));
    }
    return out;
}

MediaDeviceList list_media_devices(const AudioLayer& layer) {
    MediaDeviceList list;
    list.audio_inputs = list_audio_devices(Direction::capture, layer);
    list.audio_outputs = list_audio_devices(Direction::render, layer);
    list.source = std::string(kDeviceSource);
    return list;
}

MediaDeviceList list_media_devices() {
    return list_media_devices(pulse_audio_layer());
}

json::Json to_json(const MediaDeviceList& list) {
    const auto entries = [](const std::vector<AudioDeviceEntry>& v) {
        json::Json a = json::Json::array();
        for (const auto& e : v)
            a.push_back({{"id", e.id}, {"label", e.label}, {"kind", e.kind}, {"isDefault", e.is_default}});
        return a;
    };
    // videoInputs is always an empty array.
    return {{"audioInputs", entries(list.audio_inputs)},
            {"audioOutputs", entries(list.audio_outputs)},
            {"videoInputs", json::Json::array()},
            {"source", list.source}};
}

json::Json media_devices_reply(const std::function<MediaDeviceList()>& list) {
    try {
        return to_json(list());
    } catch (...) {
        MediaDeviceList empty;
        empty.source = std::string(kDeviceSource);
        return to_json(empty);
    }
}

}  // namespace zarvel::media
