/*
 * Carries mono samples from a producer to the output stream's callback through a queue guarded by
 * its own mutex. The producer appends at the back; the callback takes one sample per frame from
 * the front, copies it to every channel and plays silence when the queue runs dry. Start-up goes
 * from device to configuration to queue to callbacks to stream, and the stream's callback shares
 * ownership of the queue with the returned value.
 */
#include "audio/playback.h"

#include "base/log.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace tolva {

// The size of scratch sets how many samples are wanted and stays as it is: with 480 wanted and 300
// queued, 300 are moved and the last 180 become zero.
void drain_into(std::deque<float> &queue, std::vector<float> &scratch) {
    std::size_t taken = std::min(scratch.size(), queue.size());
    std::copy_n(queue.begin(), taken, scratch.begin());
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
    std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(taken), scratch.end(), 0.0f);
}

// A channel count of zero becomes one, because take divides by it.
PlaybackCallbacks::PlaybackCallbacks(std::shared_ptr<PlaybackQueue> queue, std::uint16_t channels)
    : queue_(std::move(queue)), channels_(channels == 0 ? 1 : channels) {}

void PlaybackCallbacks::take(std::size_t values) {
    scratch_.resize(values / channels_);
    // The lock covers only the move out of the queue; converting and spreading over channels then
    // run on scratch_ without holding up the producer.
    std::lock_guard lock(queue_->lock);
    drain_into(queue_->samples, scratch_);
}

void PlaybackCallbacks::fill(std::span<float> buffer) {
    take(buffer.size());
    for (std::size_t frame = 0; frame < scratch_.size(); ++frame)
        std::fill_n(buffer.begin() + frame * channels_, channels_, scratch_[frame]);
    // A trailing part of a frame gets silence rather than stale memory.
    std::fill(buffer.begin() + scratch_.size() * channels_, buffer.end(), 0.0f);
}

void PlaybackCallbacks::fill(std::span<std::int16_t> buffer) {
    take(buffer.size());
    for (std::size_t frame = 0; frame < scratch_.size(); ++frame) {
        // A NaN passes the clamps and its cast is undefined: it plays as silence.
        const float sample = std::isnan(scratch_[frame]) ? 0.0f : scratch_[frame];
        // Scaling by 32767 keeps full scale inside 16 bits: 1.0 gives 32767 and -1.0 gives -32767,
        // where 32768 would not fit on the positive side.
        float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
        auto value = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        std::fill_n(buffer.begin() + frame * channels_, channels_, value);
    }
    std::fill(buffer.begin() + scratch_.size() * channels_, buffer.end(), std::int16_t{0});
}

void PlaybackCallbacks::fill(const platform::OutputBuffer &buffer) {
    std::visit([this](auto span) { fill(span); }, buffer);
}

void PlaybackCallbacks::on_error(const std::string &error) {
    log_target("tolva_app_lib::playback")->warn("[tolva/jam] output stream error: {}", error);
}

std::size_t enqueue_limited(PlaybackQueue &queue, std::span<const float> samples) {
    std::lock_guard lock(queue.lock);
    // With a capacity of 10, 8 samples queued and 5 offered, room is 2, so the first 2 are kept
    // and 3 are dropped. The full case is tested before the subtraction, which would otherwise
    // wrap around below zero.
    const std::size_t room = queue.capacity == 0 ? samples.size()
                             : queue.samples.size() >= queue.capacity ? 0
                                                                     : queue.capacity - queue.samples.size();
    const std::size_t kept = std::min(room, samples.size());
    queue.samples.insert(queue.samples.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(kept));
    queue.dropped += samples.size() - kept;
    return samples.size() - kept;
}

std::expected<FallbackPlayback, std::string> start_fallback_playback(platform::AudioOutput &output) {
    auto device = output.default_output_device();
    if (!device) return std::unexpected("No speakers are connected.");
    auto config = output.default_output_config(*device);
    if (!config) return std::unexpected("The speakers could not be opened (" + config.error() + ").");
    if (config->format != platform::SampleFormat::F32 && config->format != platform::SampleFormat::I16)
        return std::unexpected("These speakers' sample format (" + std::string(platform::sample_format_name(config->format)) +
                               ") is not supported.");
    auto queue = std::make_shared<PlaybackQueue>();
    // At 48000 Hz this is 1440000 samples; the queue is mono, so the channel count plays no part.
    queue->capacity = static_cast<std::size_t>(config->sample_rate) * 30;
    auto callbacks = std::make_shared<PlaybackCallbacks>(queue, config->channels);
    // The stream is built and started in one step here, so a failure of either reads as not opened.
    auto stream = output.build_output_stream(
        *device, *config, [callbacks](const platform::OutputBuffer &buffer) { callbacks->fill(buffer); },
        PlaybackCallbacks::on_error);
    if (!stream) return std::unexpected("The speakers could not be opened (" + stream.error() + ").");
    log_target("tolva_app_lib::playback")
        ->info("[tolva/jam] playing through the default output at {} Hz (no echo cancellation)", config->sample_rate);
    return FallbackPlayback{std::move(*stream), std::move(queue), config->sample_rate};
}

} // namespace tolva
