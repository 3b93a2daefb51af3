/*
 * Turns one delivery of capture buffers into a chunk of interleaved stereo, microphone left and
 * system audio right, and tries to queue it. What must last between deliveries sits in the
 * TapContext: the expected next sample time, the mark for the first chunk, the dropped count and
 * the once-only layout log. A chunk the full queue refuses is counted and dropped, and its frames
 * show up later as a gap.
 */
#include "meeting/meeting_tap_io.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "base/log_targets.h"

namespace tolva {

namespace {

constexpr std::size_t kMaxTapBuffers = 8;

// The negated test also sends NaN to 0. Anything below 1 gives 0, so 0.6 is not rounded up, while
// 2.5 gives 3. The upper test is needed because converting a double of 2^64 or more to the integer
// type is undefined.
std::uint64_t round_tap_gap(double delta) {
    if (!(delta >= 1)) return 0;
    const double rounded = std::round(delta);
    if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

} // namespace

int meeting_tap_io_proc(std::span<const TapBuffer> buffers, const TapTimeStamp &time, TapContext &context) {
    const std::size_t n = buffers.size();
    if (n == 0) return 0;
    const std::size_t counted = std::min(n, kMaxTapBuffers);
    // A reported channel count of 0 is taken as 1, which keeps the divisions below from dividing
    // by zero.
    auto channels = [&](std::size_t i) -> std::size_t { return std::max<std::uint32_t>(buffers[i].channels, 1); };

    // With one buffer the system audio shares it after channel 0; with more it is the last one looked at.
    std::optional<std::size_t> system_buffer;
    std::size_t system_first = 0;
    if (n == 1) {
        if (channels(0) >= 2) {
            system_buffer = 0;
            system_first = 1;
        }
    } else {
        // Three buffers give index 2; ten give index 7, because of the limit of eight.
        system_buffer = counted - 1;
    }

    // Logs once per context; start_meeting_tap makes a new context, so a rebuilt device logs its
    // layout again.
    if (!context.layout_logged.exchange(true)) {
        std::string list;
        for (std::size_t i = 0; i < n; ++i) {
            if (i) list += ", ";
            list += std::to_string(channels(i)) + "ch/" + std::to_string(buffers[i].bytes) + "B";
        }
        log_info(kMeetingTarget, "[tolva/meeting] {} input buffer(s): {}; microphone is buffer {}, system audio {}", n,
                 list, 0, system_buffer ? "Some(" + std::to_string(*system_buffer) + ")" : std::string("None"));
    }

    const TapBuffer &mic = buffers[0];
    const std::size_t mic_channels = channels(0);
    if (!mic.data || mic.bytes < 4 * mic_channels) return 0;
    // Samples are 4-byte floats: 4096 bytes in 2 channels make 512 frames. The microphone sets the
    // length of the chunk.
    const std::size_t frames = mic.bytes / (4 * mic_channels);

    const float *system = nullptr;
    std::size_t system_channels = 0;
    std::size_t system_usable = 0;
    if (system_buffer && buffers[*system_buffer].data) {
        const TapBuffer &buffer = buffers[*system_buffer];
        system = buffer.data;
        system_channels = channels(*system_buffer);
        const std::size_t own_frames = buffer.bytes / (4 * system_channels);
        // A shorter system buffer is filled up with silence. With 512 frames wanted and 480
        // present in 2 channels, 960 samples are usable, and frame 480 onwards reads as 0.
        system_usable = system_channels * std::min(frames, own_frames);
    }

    // NaN stands for no expected time yet. If 48000 was expected and 48512 arrives, the gap is 512
    // frames; an early time gives 0.
    std::uint64_t gap = 0;
    if (time.sample_time_valid && !std::isnan(context.next_sample_time))
        gap = round_tap_gap(time.sample_time - context.next_sample_time);

    TapChunk chunk;
    chunk.samples.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const float left = mic.data[f * mic_channels];
        float right = 0;
        if (system && system_channels > system_first) {
            double sum = 0;
            for (std::size_t c = system_first; c < system_channels; ++c) {
                const std::size_t at = f * system_channels + c;
                sum += at < system_usable ? system[at] : 0.0f;
            }
            // The mean of the system channels: a single 3-channel buffer averages channels 1 and
            // 2, leaving out the microphone in channel 0.
            right = static_cast<float>(sum / static_cast<double>(system_channels - system_first));
        }
        chunk.samples[2 * f] = std::clamp(left, -1.0f, 1.0f);
        chunk.samples[2 * f + 1] = std::clamp(right, -1.0f, 1.0f);
        if (chunk.samples[2 * f + 1] != 0) ++chunk.system_nonzero;
    }
    chunk.gap = gap;
    chunk.rate = context.rate;
    chunk.first = context.first_pending.exchange(false);
    // Kept aside because the chunk is moved into the queue call; if the queue is full, the mark is
    // put back for the next chunk.
    const bool first = chunk.first;

    switch (context.chunks.try_send(std::move(chunk))) {
    case SendResult::Sent:
        if (time.sample_time_valid) context.next_sample_time = time.sample_time + static_cast<double>(frames);
        break;
    case SendResult::Full:
        // Left where it was, the expected time makes the next delivered chunk report these frames as its gap.
        context.dropped.fetch_add(1);
        if (first) context.first_pending.store(true);
        break;
    case SendResult::Closed:
        break;
    }
    return 0;
}

} // namespace tolva
