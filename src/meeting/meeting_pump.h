// The pump of a running meeting: takes the capture's chunks, fills every hole with silence so that the
// recording's time line keeps to the wall clock, converts to 48 kHz stereo and hands it to the audio
// writer, and keeps the meeting informed (level meter, whether either side seems missing, the audio
// clock and the journal's gaps).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "meeting/meeting_parts.h"
#include "meeting/meeting_tap.h"
#include "meeting/meeting_tap_io.h"
#include "platform/clock.h"
#include "platform/segment_writer.h"
#include "audio/resampler.h"

namespace tolva {

inline constexpr std::uint32_t kMeetingRate = 48000;
// Input frames per channel the resampler takes at a time.
inline constexpr std::size_t kMeetingResampleStep = 1024;
inline constexpr std::chrono::milliseconds kWriterFinishLimit{10'000};
// Gaps the journal keeps at most; later ones are silence without a record.
inline constexpr std::size_t kMaxJournalGaps = 256;

// One block of the pump's output for the live text: the microphone and the system audio, 48 kHz.
struct LiveBlock {
    std::vector<float> left;
    std::vector<float> right;
};

// Where the pump hands its output for the live text: a bounded queue that never makes it wait, and
// the count of blocks it found full (the live text is behind).
struct LiveFeed {
    Sender<LiveBlock> blocks;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
};

inline constexpr std::size_t kLiveQueueBlocks = 64;

struct PumpShared {
    std::shared_ptr<SharedJournal> journal;
    std::shared_ptr<MeetingAudioStatus> status;
    // Milliseconds of audio handed to the writer.
    std::shared_ptr<std::atomic<std::uint64_t>> audio_clock;
};

class MeetingPump {
public:
    MeetingPump(std::unique_ptr<platform::SegmentWriter> writer, PumpShared shared, platform::Clock &clock,
                std::function<void(float)> emit_level);

    // One chunk of the capture.
    void take(const TapChunk &chunk);
    // From now on a copy of every converted block goes to the live text. Released by finish, which
    // ends the live text's input.
    void set_live_feed(LiveFeed feed) { live_ = std::move(feed); }
    // Appends `frames` of silence at 48 kHz and records the gap in the journal.
    void write_silence(std::uint64_t frames, std::string_view reason);
    // Closes the writer (noting dropped blocks in the journal), waiting at most 10 s for it; the pump
    // writes nothing afterwards.
    void finish();

    std::uint64_t frames_written() const { return frames_written_; }
    std::uint32_t dropped_blocks() const { return dropped_blocks_; }

private:
    void append(const float *samples, std::size_t count);
    void send_live(const std::vector<float> &interleaved, std::size_t frames);
    void evaluate_status();

    std::unique_ptr<platform::SegmentWriter> writer_;
    PumpShared shared_;
    std::optional<LiveFeed> live_;
    platform::Clock &clock_;
    std::function<void(float)> emit_level_;

    std::uint64_t frames_written_ = 0;
    std::uint32_t dropped_blocks_ = 0;
    bool status_logged_ = false;

    std::unique_ptr<Resampler> resampler_;
    std::uint32_t resampler_rate_ = 0;
    std::vector<float> pending_; // interleaved input frames waiting for a whole step

    bool started_ = false;
    std::uint64_t audio_start_ms_ = 0;

    double level_left_ = 0, level_right_ = 0;
    std::uint64_t level_frames_ = 0;
    std::uint64_t last_level_ms_ = 0;

    std::uint64_t status_frames_ = 0, status_system_ = 0;
    double status_left_ = 0, status_right_ = 0;
    std::uint64_t last_status_ms_ = 0;
    std::uint32_t no_system_count_ = 0, silent_mic_count_ = 0;
    bool system_heard_ = false, system_missing_shown_ = false, mic_silent_shown_ = false;
};

// Body of the pump thread: waits for chunks in 200 ms steps, leaves when the stop flag is seen during
// a wait or when every sender is gone, and finishes the writer last.
void meeting_audio_consumer(Receiver<TapChunk> &chunks, MeetingPump &pump, const std::atomic<bool> &stop);

} // namespace tolva

namespace tolva {

// The running capture of a meeting as the meeting run sees it: the capture device, the tap thread that
// rebuilds it and the pump thread that writes what it captures.
class MeetingTap {
public:
    struct Input {
        platform::MeetingTapBackend *backend = nullptr;
        platform::Clock *clock = nullptr;
        std::unique_ptr<MeetingPump> pump;
        std::shared_ptr<MeetingAudioStatus> status;
        std::optional<std::string> microphone;
    };

    // Builds the first capture device and starts both threads. On failure the pump is finished (its
    // writer closed) and nothing stays running.
    static std::expected<std::unique_ptr<MeetingTap>, std::string> start(Input input);
    // Returns once both threads have ended: the device is stopped first, then the pump writes what is
    // still queued and finishes the writer.
    void stop();
    ~MeetingTap();

    // Chunks that did not fit into the queue, over the devices released so far.
    std::uint64_t dropped_chunks() const { return dropped_total_->load(); }

private:
    MeetingTap() = default;
    std::unique_ptr<platform::DeviceEventWatch> watch_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> rebuild_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Notify> wake_ = std::make_shared<Notify>();
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_total_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::thread pump_thread_;
    std::thread tap_thread_;
};

class TaskRuntime;

// `MeetingTap::start` on the task runtime, which the meeting run waits for with a limit: the first
// build may wait for the sound server as long as it likes.
class TapStartTask {
public:
    using Result = std::expected<std::unique_ptr<MeetingTap>, std::string>;

    // `on_done` runs once the start has finished, whoever takes its result.
    static std::shared_ptr<TapStartTask> spawn(TaskRuntime &tasks, MeetingTap::Input input,
                                               std::function<void()> on_done = {});
    // The start's result, taken, once it has finished within `limit` on `clock`; none while it runs.
    // A start that failed by throwing gives the failure's text as its error.
    std::optional<Result> wait(platform::Clock &clock, std::chrono::milliseconds limit);

private:
    friend void reap_late_tap(const std::shared_ptr<TapStartTask> &task);
    void finish(Result result);

    TaskRuntime *tasks_ = nullptr;
    std::function<void()> on_done_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Result> result_;
    bool reaped_ = false;
};

// Hands over a start whose caller stopped waiting: once it has finished, what it built is stopped on
// the task runtime; an error is dropped. Never waits.
void reap_late_tap(const std::shared_ptr<TapStartTask> &task);

} // namespace tolva
