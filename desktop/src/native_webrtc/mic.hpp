#pragma once
// Microphone capture for a transport: the device choice (ids made from device names, as in the media
// device list), the stream configuration by cost, the conversion of every device block to mono floats
// and the bounded channel that hands blocks to the audio worker. The audio device layer is an
// interface (the real one is PulseAudio, pulse_mic.cpp).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/src/native_webrtc/transport.hpp"

namespace zarvel::native_webrtc {

enum class SampleFormat : std::uint8_t { f32, i16, u16, f64, i8, i32, i64, u8, u32, u64, i24 };
std::string_view sample_format_name(SampleFormat format);  // "f32", "i16", … "i24"
std::size_t sample_format_bytes(SampleFormat format);

struct InputRange {
    std::uint16_t channels = 1;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::f32;
};

struct InputConfig {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 1;
    SampleFormat format = SampleFormat::f32;
};

struct MicDevice {
    std::optional<std::string> name;  // none when it cannot be read
    std::string handle;               // the layer's own name for it
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;  // stops the capture and releases the callbacks
    virtual Status play() = 0;
};

// Interleaved samples of the stream's format; `bytes` is a whole number of samples.
using MicData = std::function<void(std::span<const std::uint8_t> bytes)>;
using MicError = std::function<void(std::string error)>;

class MicLayer {
public:
    virtual ~MicLayer() = default;
    virtual Result<std::vector<MicDevice>> inputs() = 0;
    virtual std::optional<MicDevice> default_input() = 0;
    virtual Result<std::vector<InputRange>> ranges(const MicDevice& device) = 0;
    virtual Result<InputConfig> default_config(const MicDevice& device) = 0;
    // buffer_frames: a fixed buffer, or the layer's default.
    virtual Result<std::unique_ptr<CaptureStream>> build(const MicDevice& device, const InputConfig& config,
                                                         std::optional<std::uint32_t> buffer_frames, MicData data,
                                                         MicError error) = 0;
};

std::unique_ptr<MicLayer> pulse_mic_layer();

// The mic id rule: the slug of a device name (shared with the media device list).
std::string native_microphone_slug(std::string_view name);

// The device for the transport's requested id, or the default; failures are the Part's sentences.
Result<MicDevice> choose_native_microphone(MicLayer& layer, const std::optional<std::string>& requested);
// 48 kHz from the cheapest range that holds it, else the device's default configuration.
Result<InputConfig> choose_native_mic_config(MicLayer& layer, const MicDevice& device);

// The bounded channel of capture blocks (room for 16). It counts as closed once no sender is left.
class MicChannel {
public:
    static constexpr std::size_t kCapacity = 16;
    class Sender {
    public:
        explicit Sender(std::shared_ptr<MicChannel> channel);
        Sender(const Sender& other);
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        bool try_send(std::vector<float> block);  // false when full or without a receiver

    private:
        std::shared_ptr<MicChannel> channel_;
    };
    enum class Received { block, timeout, closed };
    Received receive(std::vector<float>& block, std::chrono::milliseconds wait);
    void close_receiver();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<float>> blocks_;
    int senders_ = 0;
    bool receiver_gone_ = false;
};

// One device block, interleaved in `format` with `channels` channels, as mono floats in [-1, 1]
// (a last partial frame averages the samples it has).
std::vector<float> native_mic_block(std::span<const std::uint8_t> bytes, SampleFormat format, std::uint16_t channels);

// The data callback of a capture stream: converts, offers without waiting, counts a drop.
MicData native_mic_input(SampleFormat format, std::uint16_t channels, std::shared_ptr<MicChannel::Sender> sender,
                         std::weak_ptr<NativeRtcTransport> transport);

}  // namespace zarvel::native_webrtc
