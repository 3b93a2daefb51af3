/*
 * Places the voice engine's frames on a recording's timeline and later shuts that audio path down.
 * The callback that attach_jam_watch puts in the Jam's frame sink turns each frame's engine time
 * into a sample position, then passes the samples to the relay and, as floats, to the capture.
 * end_jam_audio clears the callback first, then stops the engine and lets go of the speakers. The
 * engine pointer is read and swapped under audio_lock, so the queries on JamState answer false
 * once it is gone.
 */
#include "jam/jam_state.h"

#include <algorithm>

#include "platform/clock.h"
#include "recording/recording.h"

namespace tolva {
namespace jam {

JamState::JamState(JamWindow window, std::uint64_t started_ms, JamFrameSink frame_sink,
                   std::shared_ptr<OwnerTokenSlot> relay_owner, std::shared_ptr<JamAudio> audio,
                   std::shared_ptr<FallbackPlayback> speakers)
    : window(std::move(window)), started_ms(started_ms), frame_sink(std::move(frame_sink)),
      relay_owner(std::move(relay_owner)), jam_audio(std::move(audio)), speaker_out(std::move(speakers)) {}

// A reading at or before started_ms gives 0, since the unsigned subtraction would otherwise wrap;
// 4,250 against a start of 1,000 gives 3,250.
std::uint64_t JamState::clock_ms(platform::Clock &clock) const {
    const std::uint64_t now = clock.monotonic_ms();
    return now > started_ms ? now - started_ms : 0;
}

bool JamState::engine_held() {
    std::lock_guard lock(audio_lock);
    return jam_audio != nullptr;
}

// The lock is kept through the call, so end_jam_audio cannot take the engine away between the null
// test and its use.
bool JamState::echo_cancelled() {
    std::lock_guard lock(audio_lock);
    return jam_audio != nullptr && jam_audio->echo_cancelling();
}

} // namespace jam

namespace {

constexpr std::int64_t kSamplesPerMs = 16;
constexpr std::uint32_t kJamFrameRate = 16'000;

// Where the engine's frames land on the recording's timeline: the engine's clock is tied to the
// recording clock at the first frame, and frames never overlap.
struct FramePlacement {
    bool offset_known = false;
    std::int64_t offset_ms = 0;
    std::uint64_t position = 0; // in 16 kHz samples
    bool first = true;
};

} // namespace

void attach_jam_watch(const std::shared_ptr<ActiveRecording> &session, const std::shared_ptr<jam::JamState> &jam,
                      platform::Clock &clock) {
    // The session holds the Jam and the Jam holds the sink, so a strong pointer in the callback
    // would close a reference cycle.
    std::weak_ptr<ActiveRecording> weak = session;
    auto placement = std::make_shared<FramePlacement>();
    jam::FrameCallback callback = [weak, placement, &clock](std::uint64_t start_ms, std::span<const std::int16_t> samples) {
        auto rec = weak.lock();
        if (!rec) return;
        const std::uint64_t now = recording_clock_ms(*rec->clock, clock);
        FramePlacement &p = *placement;
        if (!p.offset_known) {
            // A first frame stamped 200 at recording time 5,000 gives 4,800, so a frame stamped
            // 220 is placed at 5,020 ms.
            p.offset_ms = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(start_ms);
            p.offset_known = true;
        }
        const std::int64_t placed_ms = std::max<std::int64_t>(static_cast<std::int64_t>(start_ms) + p.offset_ms, 0);
        // 5,020 ms is sample 80,320; if the previous frame ended at 80,400, this one starts there
        // instead. A later stamp leaves a gap.
        p.position = std::max(static_cast<std::uint64_t>(placed_ms * kSamplesPerMs), p.position);
        const std::uint64_t at_ms = p.position * 1000 / kJamFrameRate;
        const std::uint64_t end_ms = (p.position + samples.size()) * 1000 / kJamFrameRate;
        p.position += samples.size();

        PcmChunk chunk{std::vector<std::int16_t>(samples.begin(), samples.end()), static_cast<std::uint32_t>(at_ms)};
        relay_send_audio(rec->relay.commands, RelayCommand{RelayCommand::Audio{std::move(chunk)}});
        {
            std::lock_guard lock(rec->audio_time_lock);
            rec->audio_time_ms = end_ms;
        }
        // Converted from `samples`, because the chunk's copy has been moved to the relay.
        std::vector<float> floats(samples.size());
        std::transform(samples.begin(), samples.end(), floats.begin(),
                       [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
        append_capture_audio(*rec->capture_shared, floats.data(), floats.size(), kJamFrameRate,
                             p.first ? std::optional<std::uint64_t>(at_ms) : std::nullopt);
        p.first = false;
    };
    std::lock_guard lock(jam->frame_sink->lock);
    jam->frame_sink->callback = std::move(callback);
}

void end_jam_audio(jam::JamState &jam) {
    {
        std::lock_guard lock(jam.frame_sink->lock);
        jam.frame_sink->callback.reset();
    }
    std::shared_ptr<jam::JamAudio> engine;
    {
        std::lock_guard lock(jam.audio_lock);
        engine = std::exchange(jam.jam_audio, nullptr);
    }
    // Stopped outside audio_lock, so callers of engine_held do not wait for it.
    if (engine) engine->stop();
    std::shared_ptr<FallbackPlayback> speakers;
    {
        std::lock_guard lock(jam.speaker_lock);
        speakers = std::exchange(jam.speaker_out, nullptr);
    }
    // Dropping the stream closes the speakers.
    speakers.reset();
}

} // namespace tolva
