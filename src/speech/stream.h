// The speech stream: 16 kHz samples cut into 30 ms frames, a voice gate that passes speech with a
// little audio from before it and after it, segments handed on when speech ends, when the buffer
// is full (cut at its quietest frame) and at the end; the dictation's segment worker that
// transcribes them while the user goes on speaking; and the meeting's live-transcript view.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/resampler.h"
#include "base/channel.h"

namespace tolva {

inline constexpr std::uint32_t kStreamRate = 16'000;
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::size_t kResamplerChunk = 1024;
inline constexpr std::size_t kMaxSegmentSamples = 400'000;
inline constexpr std::size_t kQuietWindowCap = 32'000;
inline constexpr std::size_t kFinalSilenceSamples = 8'000;
inline constexpr std::size_t kPreRollFrames = 15;
inline constexpr std::size_t kHangOverFrames = 15;
inline constexpr std::size_t kOnsetFrames = 2;
inline constexpr std::size_t kPreviewChars = 200;

// A per-frame voice-activity detector.
class VoiceDetector {
public:
    virtual ~VoiceDetector() = default;
    // The samples to keep for this frame, or none.
    virtual std::expected<std::optional<std::vector<float>>, std::string> process(std::span<const float> frame) = 0;
    // Whether process keeps something: by default it runs process.
    virtual std::expected<bool, std::string> is_speech(std::span<const float> frame);
    virtual void reset() = 0;
    // What is still held at the end of the input.
    virtual std::optional<std::vector<float>> flush() = 0;
};

// Smooths a model detector: speech starts after two speech frames in a row and carries up to 15
// frames from before it; it ends after 15 frames without speech.
class VoiceGate final : public VoiceDetector {
public:
    explicit VoiceGate(std::unique_ptr<VoiceDetector> model);
    std::expected<std::optional<std::vector<float>>, std::string> process(std::span<const float> frame) override;
    void reset() override;
    std::optional<std::vector<float>> flush() override;

private:
    std::deque<std::vector<float>> pre_roll_;
    std::vector<float> output_;
    std::unique_ptr<VoiceDetector> model_;
    std::uint64_t hang_over_left_ = 0;
    std::uint64_t onset_count_ = 0;
    bool in_speech_ = false;
};

enum class SegmentKind : std::uint8_t { SpeechEnded = 0, QuietCut = 1, Final = 2 };

struct SegmentEvent {
    std::vector<float> samples;
    SegmentKind kind;
};

using SegmentCallback = std::function<void(SegmentEvent)>;

struct SpeechStream {
    std::vector<float> resampler_input;
    std::vector<float> frame;
    std::unique_ptr<Resampler> resampler; // only when the input is not at 16 kHz
    std::vector<float> segment;
    std::uint64_t frame_count = 0;
    std::unique_ptr<VoiceDetector> gate;
};

// Resets the gate and builds the stream; "Failed to create resampler" when the rate cannot be
// converted.
std::expected<SpeechStream, std::string> create_resampler(std::unique_ptr<VoiceDetector> gate, std::uint32_t rate);

// 16 kHz samples into the frame buffer; every full frame goes through emit_segment.
void push_samples(SpeechStream &stream, std::span<const float> samples, const SegmentCallback &on_segment);
// 16-bit samples (scaled by 2^-15) into the frame buffer.
void push_samples(SpeechStream &stream, std::span<const std::int16_t> samples, const SegmentCallback &on_segment);

// One 480-sample frame through the gate and the segment buffer.
void emit_segment(SpeechStream &stream, std::span<const float> frame, const SegmentCallback &on_segment);

// The end of the quietest whole frame within the last stretch (at most 2 s) before `limit`.
std::size_t find_quiet_cut(std::span<const float> values, std::size_t length, std::size_t limit);

// End of input: what waits in the resampler and the frame buffer goes through, the gate's held
// frames follow, and what remains is handed on with half a second of silence after it.
void flush_stream(SpeechStream &stream, const SegmentCallback &on_segment);

struct NumberedSegment {
    std::vector<float> samples;
    std::uint64_t number = 0;
    // Input samples the pipeline had been fed when the segment was cut: where it ends on the
    // source's own time line.
    std::uint64_t fed_samples = 0;
};

// One transcript entry of a meeting's live text.
struct TranscriptEntry {
    std::string text;
    std::string speaker;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint8_t source = 0;
    bool skip = false;
};

struct LiveTurn {
    std::string text;
    std::uint64_t start_ms = 0;
    std::uint8_t source = 0;

    bool operator==(const LiveTurn &) const = default;
};

struct LiveView {
    std::string tail[2];
    std::vector<LiveTurn> turns;
    bool flag = false;
    bool busy[2] = {false, false};
};

inline constexpr std::size_t kLiveTailChars = 80;
inline constexpr std::uint64_t kTurnGapMs = 19'999;
inline constexpr std::size_t kTurnMaxChars = 600;
inline constexpr std::size_t kLiveTurns = 50;

// Shared by the two pipelines of one meeting.
struct LiveTranscript {
    std::mutex lock;
    std::deque<TranscriptEntry> entries;
    // Per source: segments queued for transcription and segments done.
    std::shared_ptr<std::atomic<std::uint64_t>> queued[2];
    std::shared_ptr<std::atomic<std::uint64_t>> done[2];
    std::mutex busy_lock;
    bool last_busy[2] = {false, false};
    std::atomic<bool> flag{false};
    std::function<void(const LiveView &)> publish;

    LiveTranscript();
};

LiveView build_live_view(LiveTranscript &live);
// Builds and publishes the view only when a busy flag differs from the last published pair.
void publish_live_view_if_busy_changed(LiveTranscript &live);

// The end of a text, at most `n` characters, starting at a word where it can.
std::string live_tail(std::string_view text, std::size_t n);

// What joins one stream to its segment worker.
struct StreamPipeline {
    Sender<NumberedSegment> sender; // empty once the input has ended
    std::vector<float> all_segments;
    std::optional<SpeechStream> stream;
    std::thread worker;
    std::uint64_t segments_sent = 0;
    // Input samples fed through resample_into_stream so far.
    std::uint64_t fed_samples = 0;
    // Meeting pipelines only.
    std::shared_ptr<std::atomic<std::uint64_t>> time_ms;
    std::shared_ptr<LiveTranscript> live;
};

// The segment callback: the samples join the all-segments buffer, take the next number and go
// to the worker (dropped, still counted, when there is none).
void send_segment(StreamPipeline &pipeline, SegmentEvent event);

// Input-rate samples of one meeting source through the stream, in 1,024-sample resampler steps.
void resample_into_stream(StreamPipeline &pipeline, std::span<const float> samples);

// End of input for a pipeline: flushes the stream, ends the worker's input and joins it.
void finish_stream(StreamPipeline &pipeline);

// The dictation's side of its segment worker.
struct SegmentResult {
    std::optional<std::string> text; // none: the segment failed
};

struct DictationSegments {
    std::atomic<bool> cancel{false};
    std::mutex preview_lock;
    std::string preview;
    std::mutex results_lock;
    std::vector<SegmentResult> results;
};

struct SegmentWorkerHooks {
    std::function<std::expected<std::string, std::string>(std::span<const float>)> transcribe;
    std::function<std::string(const std::string &)> clean; // the dictation's text clean-up
    std::function<bool()> is_current;                     // the dictation is still the current one
    std::function<void(const std::string &)> publish_live_text;
};

// The dictation segment worker: transcribes segments in order until the input ends or the
// dictation is cancelled, previews the cleaned text and records every raw result.
void run_segment_worker(Receiver<NumberedSegment> segments, DictationSegments &dictation,
                        const SegmentWorkerHooks &hooks);

// The dictation registered as running, if any.
struct CurrentDictation {
    std::mutex lock;
    std::optional<std::uint64_t> session;
};

bool is_current_dictation(CurrentDictation &state, std::uint64_t session);

} // namespace tolva
