/*
 * Takes the echo of played sound out of captured sound with WebRTC's audio-processing module,
 * which works on frames of 10 ms. Callers may pass blocks of whatever length: both directions
 * queue their samples, hand over whole frames and keep the rest for the next call. The played
 * sound goes in as one channel and only teaches the module; the captured sound comes back
 * interleaved at the end of the caller's vector.
 */
#include "platform/linux/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

namespace tolva::platform {

std::expected<std::unique_ptr<EchoCanceller>, std::string> EchoCanceller::make() {
    webrtc::Config config;
    // The config owns the objects set on it, so nothing here deletes them.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<EchoCanceller> made(new EchoCanceller());
    made->module_.reset(webrtc::AudioProcessing::Create(config));
    if (!made->module_) return std::unexpected(std::string("the audio-processing module could not be made"));
    if (int error = made->module_->echo_cancellation()->Enable(true); error != webrtc::AudioProcessing::kNoError)
        return std::unexpected("the echo canceller refused to start (error " + std::to_string(error) + ")");
    return made;
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::enabled() const { return module_ && module_->echo_cancellation()->is_enabled(); }

// Drops only the samples still short of a frame; the module keeps what it has learned.
void EchoCanceller::clear() {
    capture_waiting_.clear();
    reverse_waiting_.clear();
}

void EchoCanceller::capture(const float *samples, std::size_t count, std::uint32_t channels, std::uint32_t rate,
                            int delay_ms, std::vector<float> &out) {
    // Leftover samples in the old layout would be misread in the new one.
    if (channels != capture_channels_ || rate != capture_rate_) {
        capture_waiting_.clear();
        capture_channels_ = channels;
        capture_rate_ = rate;
    }
    capture_waiting_.insert(capture_waiting_.end(), samples, samples + count);
    const std::size_t frames = rate / 100;
    // Counts samples over all channels: 48000 Hz in stereo gives 480 frames and a step of 960, so
    // 1000 waiting samples make one pass and leave 40.
    const std::size_t step = frames * channels;
    if (step == 0) return;
    planes_.resize(step);
    std::vector<float *> channel(channels);
    // Taken after the resize, which may move the storage.
    for (std::uint32_t c = 0; c < channels; ++c) channel[c] = planes_.data() + c * frames;
    const webrtc::StreamConfig format(static_cast<int>(rate), static_cast<int>(channels));
    std::size_t at = 0;
    for (; capture_waiting_.size() - at >= step; at += step) {
        const float *in = capture_waiting_.data() + at;
        for (std::size_t i = 0; i < frames; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) channel[c][i] = in[i * channels + c];
        // WebRTC wants the delay anew before every ProcessStream call while echo cancellation is
        // on.
        module_->set_stream_delay_ms(delay_ms);
        // A frame the module refuses goes out as it came.
        module_->ProcessStream(channel.data(), format, format, channel.data());
        const std::size_t base = out.size();
        out.resize(base + step);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) out[base + i * channels + c] = channel[c][i];
    }
    capture_waiting_.erase(capture_waiting_.begin(), capture_waiting_.begin() + static_cast<std::ptrdiff_t>(at));
}

void EchoCanceller::reverse(const float *samples, std::size_t count, std::uint32_t rate) {
    reverse_waiting_.insert(reverse_waiting_.end(), samples, samples + count);
    const std::size_t frames = rate / 100;
    if (frames == 0) return;
    const webrtc::StreamConfig format(static_cast<int>(rate), 1);
    std::size_t at = 0;
    for (; reverse_waiting_.size() - at >= frames; at += frames) {
        // Processed in place, since these samples are erased below.
        float *plane = reverse_waiting_.data() + at;
        module_->ProcessReverseStream(&plane, format, format, &plane);
    }
    reverse_waiting_.erase(reverse_waiting_.begin(), reverse_waiting_.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace tolva::platform
