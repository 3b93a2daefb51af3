// The Jam microphone's road to the relay: echo-cancelled blocks at whatever rate and channel count
// the voice engine records become 30 ms frames of 16 kHz mono 16-bit samples on one timeline that
// follows the monotonic clock, with one level per frame.
#pragma once

#include "base/channel.h"
#include "recording/microphone.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolva {

class Resampler;

namespace jam {

// The relay's microphone frames, made from the same converter steps as the recording's.
inline constexpr std::uint32_t kFrameRate = kRelayRate;
inline constexpr std::size_t kFrameSamples = kRelayChunkSamples;
inline constexpr std::size_t kConverterChunk = kResampleStep;
// Microphone audio that starts this much later than what was already produced is a hole.
inline constexpr std::uint64_t kGapMs = 500;
inline constexpr std::size_t kPcmQueueBlocks = 64;
inline constexpr std::chrono::milliseconds kPcmWake{200};

inline constexpr std::string_view kJamAudioTarget = "tolva_app_lib::jam_audio";

// Members without initialisers: the variant must be able to make a Block by default inside its class.
struct PcmMessage {
    // Samples interleaved frame by frame; `at_ms` is the monotonic time the block reached the tap.
    struct Block {
        std::vector<float> samples;
        std::uint32_t channels;
        std::uint32_t rate;
        std::uint64_t at_ms;
    };
    // The engine restarted at `at_ms` (monotonic).
    struct Restarted {
        std::uint64_t at_ms;
    };
    std::variant<Block, Restarted> what;
};

// Start time in ms from the engine's opening, and 480 samples at 16 kHz.
using FrameCallback = std::function<void(std::uint64_t start_ms, std::span<const std::int16_t> samples)>;
using LevelCallback = std::function<void(float level)>;

class MicConverter {
public:
    // The first block's end, in ms from the engine's opening, anchors the timeline.
    explicit MicConverter(std::uint64_t first_end_ms);
    ~MicConverter();
    MicConverter(MicConverter &&) noexcept;

    // One block that ended `end_ms` after the engine's opening: frames and levels for whatever
    // 480-sample runs it completes.
    void convert(const PcmMessage::Block &block, std::uint64_t end_ms, const FrameCallback &frame, const LevelCallback &level);
    // Re-anchors the timeline at `ms`, never backwards; what waits is dropped.
    void restart_at(std::uint64_t ms);

    std::uint64_t position() const { return position_; }
    std::size_t pending() const { return pending_.size(); }

private:
    bool set_up_converter(std::uint32_t rate);
    void reduce_to_mono(const PcmMessage::Block &block);
    bool resample();
    void cut_frames(const FrameCallback &frame, const LevelCallback &level);

    std::vector<float> mono_;
    std::vector<float> converter_input_;
    std::vector<float> pending_;
    std::unique_ptr<Resampler> converter_;
    bool converter_ready_ = false;
    std::uint32_t converter_rate_ = 0;
    std::uint64_t position_; // in 16 kHz samples from the engine's opening; only grows
};

// The body of "tolva-jam-pcm": converts what the queue brings until `stop` is seen or the queue closes.
// Message times are monotonic ms; frame times count from `start_ms`, the engine's opening.
void jam_mic_to_16k(Receiver<PcmMessage> &queue, std::uint64_t start_ms, const std::atomic<bool> &stop,
                    const FrameCallback &frame, const LevelCallback &level);

} // namespace jam
} // namespace tolva
