/*
 * Picks a capture device and a stream configuration through a MicLayer, then turns each raw device
 * block into mono floats and queues it for one receiver. Device choice comes first, because the
 * configuration is read for the chosen device. The stream's data callback, built by
 * native_mic_input, converts a block with native_mic_block and offers it to a shared
 * MicChannel::Sender without blocking. The receiver pulls blocks with MicChannel::receive until
 * every Sender copy is gone.
 */
#include "desktop/src/native_webrtc/mic.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/text.hpp"
#include "desktop/src/media_devices/media_devices.hpp"

namespace zarvel::native_webrtc {

// Indexed by the enum's numeric value, so this order must match SampleFormat's declaration: f32 is
// 0 and i24 is 10. The byte sizes below use the same order.
std::string_view sample_format_name(SampleFormat f) {
    constexpr std::string_view names[] = {"f32", "i16", "u16", "f64", "i8", "i32", "i64", "u8", "u32", "u64", "i24"};
    return names[static_cast<int>(f)];
}

std::size_t sample_format_bytes(SampleFormat f) {
    constexpr std::size_t sizes[] = {4, 2, 2, 8, 1, 4, 8, 1, 4, 8, 3};
    return sizes[static_cast<int>(f)];
}

std::string native_microphone_slug(std::string_view name) {
    return media::device_slug(name);
}

// A requested id that is empty, or only whitespace after trim_unicode, counts as no request. A
// real id never falls back: an enumeration failure or a missing match returns an error instead of
// the default.
Result<MicDevice> choose_native_microphone(MicLayer& layer, const std::optional<std::string>& requested) {
    const bool has_id = requested && !trim_unicode(*requested).empty();
    if (has_id) {
        auto inputs = layer.inputs();
        if (!inputs) return fail("Unable to enumerate native microphones: " + inputs.error());
        for (std::size_t i = 0; i < inputs->size(); ++i) {
            const MicDevice& d = (*inputs)[i];
            const std::string name = d.name.value_or("");
            const std::string slug = native_microphone_slug(name);
            const std::string& id = *requested;
            // Four id forms are accepted, checked per device in listing order: "audio-input-" plus
            // the slug, the same with the list index in between (device 2 with slug S matches
            // "audio-input-2-S"), the bare slug, or the exact name. The first match wins, so
            // devices sharing a slug resolve to the earlier one unless the index form is used.
            if (id == "audio-input-" + slug || id == "audio-input-" + std::to_string(i) + "-" + slug || id == slug ||
                id == name)
                return d;
        }
        return fail("Selected native microphone is not available");
    }
    // With no request, the layer's default input is used, else the first listed device. An
    // enumeration failure here ends in the same not-found error as an empty list.
    if (auto d = layer.default_input()) return *d;
    auto inputs = layer.inputs();
    if (inputs && !inputs->empty()) return inputs->front();
    return fail("No native microphone input device was found");
}

namespace {

int format_cost(SampleFormat f) {
    switch (f) {
        case SampleFormat::f32:
            return 0;
        case SampleFormat::i16:
            return 1;
        case SampleFormat::u16:
            return 2;
        case SampleFormat::f64:
            return 3;
        default:
            return 10;
    }
}

// Channel count outweighs format. Mono costs 0, stereo 16 and 6 channels 16*6+128 = 224, while
// format costs stay at 10 or below, so a mono range of any format beats stereo f32.
int channel_cost(std::uint16_t channels) {
    if (channels == 1) return 0;
    if (channels == 2) return 16;
    return 16 * channels + 128;
}

}  // namespace

// A failed range query counts as no ranges, which leads to the default configuration. Only ranges
// containing 48000 Hz qualify, and the rate is then fixed at 48000.
Result<InputConfig> choose_native_mic_config(MicLayer& layer, const MicDevice& device) {
    std::vector<InputRange> ranges = layer.ranges(device).value_or(std::vector<InputRange>{});
    std::vector<InputRange> candidates;
    for (const auto& r : ranges)
        if (r.min_rate <= 48000 && r.max_rate >= 48000) candidates.push_back(r);
    // The sort is stable, so the layer's order decides ties. Example: stereo f32 (16+0) against
    // mono i16 (0+1) picks mono i16.
    std::stable_sort(candidates.begin(), candidates.end(), [](const InputRange& a, const InputRange& b) {
        return channel_cost(a.channels) + format_cost(a.format) < channel_cost(b.channels) + format_cost(b.format);
    });
    if (!candidates.empty()) return InputConfig{48000, candidates.front().channels, candidates.front().format};
    auto def = layer.default_config(device);
    if (!def) return fail("Unable to read native microphone config: " + def.error());
    return *def;
}

// --- channel ------------------------------------------------------------------------------------------

MicChannel::Sender::Sender(std::shared_ptr<MicChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex_);
    ++channel_->senders_;
}

MicChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

MicChannel::Sender::~Sender() {
    std::lock_guard lock(channel_->mutex_);
    // Waking every waiter when the last Sender leaves lets a blocked receive return closed at once
    // rather than at its timeout.
    if (--channel_->senders_ == 0) channel_->ready_.notify_all();
}

// Never blocks. With 16 blocks queued, or after close_receiver, the block is dropped and false is
// returned.
bool MicChannel::Sender::try_send(std::vector<float> block) {
    std::lock_guard lock(channel_->mutex_);
    if (channel_->receiver_gone_ || channel_->blocks_.size() >= kCapacity) return false;
    channel_->blocks_.push_back(std::move(block));
    channel_->ready_.notify_one();
    return true;
}

MicChannel::Received MicChannel::receive(std::vector<float>& block, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !blocks_.empty() || senders_ == 0; });
    // Queued blocks are handed out before closed is reported, so nothing sent before the last
    // Sender left is lost.
    if (!blocks_.empty()) {
        block = std::move(blocks_.front());
        blocks_.pop_front();
        return Received::block;
    }
    return senders_ == 0 ? Received::closed : Received::timeout;
}

// After this, every try_send fails; clearing the queue frees the blocks already held.
void MicChannel::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    blocks_.clear();
}

// --- conversion ---------------------------------------------------------------------------------------

namespace {

template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// i16 and i8 are divided by their largest positive value, so the most negative value lands just
// below -1 (-32768/32767) and the caller clamps it. i32 and i64 are scaled by 2^-31 and 2^-63.
// Unsigned formats are shifted to be centred on 0, e.g. u8 128 gives 128/255*2-1 ≈ 0.004.
float sample_at(const std::uint8_t* p, SampleFormat f) {
    switch (f) {
        case SampleFormat::f32:
            return load<float>(p);
        case SampleFormat::i16:
            return static_cast<float>(load<std::int16_t>(p)) / 32767.0f;
        case SampleFormat::u16:
            return static_cast<float>(load<std::uint16_t>(p)) / 65535.0f * 2.0f - 1.0f;
        case SampleFormat::f64:
            return static_cast<float>(load<double>(p));
        case SampleFormat::i8:
            return static_cast<float>(load<std::int8_t>(p)) / 127.0f;
        case SampleFormat::i32:
            return static_cast<float>(load<std::int32_t>(p)) * 0x1p-31f;
        case SampleFormat::i64:
            return static_cast<float>(load<std::int64_t>(p)) * 0x1p-63f;
        case SampleFormat::u8:
            return static_cast<float>(load<std::uint8_t>(p)) / 255.0f * 2.0f - 1.0f;
        case SampleFormat::u32:
            return static_cast<float>(load<std::uint32_t>(p)) * 0x1p-32f * 2.0f - 1.0f;
        case SampleFormat::u64:
            return static_cast<float>(load<std::uint64_t>(p)) * 0x1p-64f * 2.0f - 1.0f;
        case SampleFormat::i24:
            return 0.0f;
    }
    return 0.0f;
}

}  // namespace

// Averages each frame's channels. Example: 10 bytes of stereo i16 give n = 5 samples and frames
// starting at 0, 2 and 4; the last frame has count 1. Bytes past the last whole sample are
// ignored, and channels 0 is treated as 1.
std::vector<float> native_mic_block(std::span<const std::uint8_t> bytes, SampleFormat format, std::uint16_t channels) {
    const std::size_t width = sample_format_bytes(format);
    const std::size_t n = bytes.size() / width;
    const std::size_t c = std::max<std::uint16_t>(channels, 1);
    std::vector<float> block;
    if (n == 0) return block;
    block.reserve(n / c + 1);
    for (std::size_t start = 0; start < n; start += c) {
        const std::size_t count = std::min(c, n - start);
        float sum = 0.0f;
        for (std::size_t k = 0; k < count; ++k) {
            const float v = sample_at(bytes.data() + (start + k) * width, format);
            // A NaN adds nothing but still counts in the divisor. Clamping before the sum keeps
            // the mean within [-1, 1].
            sum += std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
        }
        block.push_back(sum / static_cast<float>(count));
    }
    return block;
}

// The callback owns a shared Sender, so the channel stays open while the stream holds the
// callback. It keeps only a weak reference, so it never keeps the transport alive.
MicData native_mic_input(SampleFormat format, std::uint16_t channels, std::shared_ptr<MicChannel::Sender> sender,
                         std::weak_ptr<NativeRtcTransport> transport) {
    return [format, channels, sender = std::move(sender), transport = std::move(transport)](
               std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        if (sender->try_send(native_mic_block(bytes, format, channels))) return;
        // A refused block is counted only while the transport exists and its stats can be locked.
        // The count saturates rather than wrapping, and empty input counts nothing.
        if (auto t = transport.lock())
            if (auto stats = t->stats.lock())
                (*stats)->audio_dropped_frames = saturating_add((*stats)->audio_dropped_frames, 1);
    };
}

}  // namespace zarvel::native_webrtc
