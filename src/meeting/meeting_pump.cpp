/*
 * Carries captured audio from the tap's channel to the segment writer, keeping a running frame
 * count that serves as time stamp, audio clock and measure of missing time. MeetingTap::start
 * builds the device and two threads; the pump thread runs meeting_audio_consumer, which calls take
 * for each chunk and then finish. The journal and the status are shared under their own mutexes,
 * the audio clock is atomic. Stopping ends the tap thread first, because the consumer looks at the
 * stop flag only when the channel is empty. TapStartTask runs the start in the background and
 * decides under one mutex who gets the result.
 */
#include "meeting/meeting_pump.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <system_error>
#include <pthread.h>
#include <string>
#include <utility>

#include "base/task_runtime.h"
#include "base/log_targets.h"

namespace tolva {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLevelEveryMs = 50;
constexpr std::uint64_t kStatusEveryMs = 1000;
constexpr std::uint64_t kGapMergeMs = 50;

// Rounds down to whole milliseconds: 47 frames give 0, 48 give 1 and 72000 give 1500.
std::uint64_t ms_of(std::uint64_t frames) { return frames * 1000 / kMeetingRate; }

// The sum is one of squares, so ten times the logarithm of its mean is the RMS level: 480 over
// 48000 frames is 0.01, or -20 dB. No frames or pure zeros give the floor of -120 dB, which lies
// below every threshold in evaluate_status.
double db_of(double sum, std::uint64_t frames) {
    if (frames == 0 || sum <= 0) return -120;
    return std::max(10 * std::log10(sum / static_cast<double>(frames)), -120.0);
}

} // namespace

MeetingPump::MeetingPump(std::unique_ptr<platform::SegmentWriter> writer, PumpShared shared, platform::Clock &clock,
                         std::function<void(float)> emit_level)
    : writer_(std::move(writer)), shared_(std::move(shared)), clock_(clock), emit_level_(std::move(emit_level)) {
    // Both timers start here, so the first meter value comes at least 50 ms and the first status
    // step at least 1 s after construction.
    last_level_ms_ = clock_.monotonic_ms();
    last_status_ms_ = last_level_ms_;
}

// Takes interleaved samples, two to a frame, so 960 samples advance the count by 480. The writer
// must not be null; take and write_silence check that before they call.
void MeetingPump::append(const float *samples, std::size_t count) {
    if (count < 2) return;
    const auto pts = static_cast<std::int64_t>(frames_written_);
    // Counted before the writer is asked, and also when it has failed or refuses the block, so a
    // lost block leaves a hole in the file but does not shift the time stamps of later blocks.
    frames_written_ += count / 2;
    if (writer_->failed()) {
        // Logs the failure once; every later block would otherwise repeat it.
        if (!status_logged_) {
            status_logged_ = true;
            log_error(kMeetingTarget, "[tolva/meeting] writer is failed: {}", writer_->error());
        }
        return;
    }
    // The counter stops at its maximum instead of wrapping to 0, which finish would read as no
    // loss.
    if (!writer_->append_audio(samples, count, pts) && dropped_blocks_ < std::numeric_limits<std::uint32_t>::max())
        ++dropped_blocks_;
}

void MeetingPump::write_silence(std::uint64_t frames, std::string_view reason) {
    if (!writer_) return;
    // One second of stereo zeros, made once. Longer silence goes out in slices of at most that
    // size: 105600 frames become 48000, 48000 and 9600.
    static const std::vector<float> zeros(2 * kMeetingRate, 0.0f);
    const std::uint64_t before = ms_of(frames_written_);
    for (std::uint64_t left = frames; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, kMeetingRate);
        append(zeros.data(), static_cast<std::size_t>(n * 2));
        left -= n;
    }
    const std::uint64_t after = ms_of(frames_written_);
    shared_.audio_clock->store(after);
    // A gap is noted only if it moves the clock by at least one whole millisecond. One that begins
    // within 50 ms of the last gap's end extends it: after a gap ending at 1000, one from 1040 to
    // 1100 is merged, while one from 1060 gets its own entry. Merging goes on even when the
    // journal has no room for new entries.
    if (after > before) {
        std::lock_guard lock(shared_.journal->mutex);
        auto &gaps = shared_.journal->journal.gaps;
        if (!gaps.empty() && gaps.back().second + kGapMergeMs >= before)
            gaps.back().second = std::max(gaps.back().second, after);
        else if (gaps.size() < kMaxJournalGaps)
            gaps.emplace_back(before, after);
    }
    log_info(kMeetingTarget, "[tolva/meeting] {}: {} ms of silence", reason, after - before);
}

void MeetingPump::take(const TapChunk &chunk) {
    // Remembered before started_ changes, because the meeting's very first chunk also starts the
    // time line and has no rebuild before it to make up for.
    const bool meeting_first = !started_;
    if (!started_) {
        started_ = true;
        audio_start_ms_ = clock_.monotonic_ms();
        std::lock_guard lock(shared_.status->mutex);
        shared_.status->audio_flowing = true;
    }
    if (!writer_) return;
    // The floor of 8000 also keeps a rate of 0 out of the division below.
    const std::uint32_t rate = std::max<std::uint32_t>(chunk.rate, 8000);

    // The gap is counted in frames at the device's rate: 441 frames at 44100 Hz become 480 at 48
    // kHz, or 10 ms.
    if (chunk.gap > 0) {
        write_silence(chunk.gap * kMeetingRate / rate, "a dropped callback");
    } else if (chunk.first && !meeting_first) {
        // A rebuilt device's first audio: the time the rebuild took becomes silence.
        const std::uint64_t elapsed = clock_.monotonic_ms() - audio_start_ms_;
        const std::uint64_t written = ms_of(frames_written_);
        // Up to 100 ms of difference is left alone, as chunk arrival times are not exact. With
        // 5200 ms elapsed and 3000 ms written, the target is 5200 * 48 = 249600 frames; 144000
        // exist, so 105600 frames of silence follow.
        if (elapsed > written + 100) {
            log_warn(kMeetingTarget, "[tolva/meeting] {} ms of silence written for a device gap", elapsed - written);
            const std::uint64_t target = elapsed * (kMeetingRate / 1000);
            write_silence(target > frames_written_ ? target - frames_written_ : 0, "a device change");
        }
    }

    std::vector<float> converted;
    // Points at the chunk itself when no conversion is needed, which saves a copy; otherwise it is
    // moved to the converted buffer, which must therefore live as long as the function.
    const std::vector<float> *output = &chunk.samples;
    if (rate != kMeetingRate) {
        // Waiting frames belong to the old rate and cannot go through a resampler for the new one.
        // If creation fails, the rate stays 0 and the next chunk tries again.
        if (!resampler_ || resampler_rate_ != rate) {
            pending_.clear();
            resampler_ = Resampler::create(rate, kMeetingRate, 2);
            resampler_rate_ = resampler_ ? rate : 0;
            if (!resampler_) return;
        }
        // An odd trailing sample is cut off, since it would swap left and right for everything
        // queued after it.
        pending_.insert(pending_.end(), chunk.samples.begin(), chunk.samples.end() - chunk.samples.size() % 2);
        std::size_t used = 0;
        // Whole steps only; the rest waits for the next chunk. With chunks of 480 frames the third
        // brings 1440, so one step of 1024 runs and 416 frames stay.
        while (pending_.size() - used >= 2 * kMeetingResampleStep) {
            resampler_->process(std::span(pending_.data() + used, 2 * kMeetingResampleStep), converted);
            used += 2 * kMeetingResampleStep;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        output = &converted;
    }
    const std::size_t frames = output->size() / 2;
    if (frames == 0) return;

    // The sums of squares feed two separate windows, one for the meter and one for the status,
    // each cleared on its own schedule.
    double left_sum = 0, right_sum = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        left_sum += static_cast<double>((*output)[2 * f]) * (*output)[2 * f];
        right_sum += static_cast<double>((*output)[2 * f + 1]) * (*output)[2 * f + 1];
    }
    level_left_ += left_sum;
    level_right_ += right_sum;
    level_frames_ += frames;
    status_left_ += left_sum;
    status_right_ += right_sum;
    status_frames_ += frames;
    status_system_ += chunk.system_nonzero;

    const std::uint64_t now = clock_.monotonic_ms();
    if (now - last_level_ms_ >= kLevelEveryMs && level_frames_ > 0) {
        const double rms_left = std::sqrt(level_left_ / static_cast<double>(level_frames_));
        const double rms_right = std::sqrt(level_right_ / static_cast<double>(level_frames_));
        // The louder side drives the meter; the tiny floor keeps the logarithm finite in silence.
        // The scale runs from -62 dB (0) to -14 dB (1), and the power of 0.8 lifts the middle: -38
        // dB is 0.5 on the straight scale and about 0.57 after it.
        const double peak = std::max({rms_left, rms_right, 1e-9});
        const double level = std::pow(std::clamp((20 * std::log10(peak) + 62) / 48, 0.0, 1.0), 0.8);
        if (emit_level_) emit_level_(static_cast<float>(level));
        level_left_ = level_right_ = 0;
        level_frames_ = 0;
        last_level_ms_ = now;
    }

    append(output->data(), frames * 2);
    // Stored after append so that the clock covers the block just handed over.
    shared_.audio_clock->store(ms_of(frames_written_));
    if (live_) send_live(*output, frames);

    if (now - last_status_ms_ >= kStatusEveryMs) {
        evaluate_status();
        last_status_ms_ = now;
    }
}

void MeetingPump::send_live(const std::vector<float> &interleaved, std::size_t frames) {
    LiveBlock block;
    block.left.resize(frames);
    block.right.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        block.left[f] = interleaved[2 * f];
        block.right[f] = interleaved[2 * f + 1];
    }
    // A full queue loses the block for the live text only; the recording has it.
    if (live_->blocks.try_send(std::move(block)) == SendResult::Full) live_->dropped->fetch_add(1);
}

// Judges one window of about a second. Ten windows with a live microphone but no system audio
// report it missing; twenty with a silent microphone while the other side is loud report the
// microphone. The shown flags make each report happen on a change rather than in every window.
void MeetingPump::evaluate_status() {
    enum class Change { None, MissingSet, MissingCleared, SilentSet, SilentCleared } change = Change::None;
    const std::uint64_t n = status_frames_;
    const double mic = db_of(status_left_, n);
    if (n > 0) {
        const bool other_loud = status_right_ > 0 && db_of(status_right_, n) > -60;
        bool mic_ok_step = true;
        if (status_system_ > 0) {
            system_heard_ = true;
            no_system_count_ = 0;
            if (system_missing_shown_) {
                system_missing_shown_ = false;
                change = Change::MissingCleared;
            }
            // The other side must be above -60 dB for a quiet microphone to count. Windows in
            // which both sides are quiet neither add to the count nor clear it.
            if (mic < -100 && other_loud) {
                mic_ok_step = false;
                if (++silent_mic_count_ >= 20 && !mic_silent_shown_) {
                    mic_silent_shown_ = true;
                    if (change == Change::None) change = Change::SilentSet;
                }
            }
        } else if (mic > -90 && ++no_system_count_ >= 10 && !system_missing_shown_) {
            system_missing_shown_ = true;
            change = Change::MissingSet;
        }
        if (mic_ok_step && mic >= -100) {
            silent_mic_count_ = 0;
            if (mic_silent_shown_) {
                mic_silent_shown_ = false;
                if (change == Change::None) change = Change::SilentCleared;
            }
        }
    }
    // Once system audio has been heard this stays true for the rest of the meeting.
    if (system_heard_) {
        std::lock_guard lock(shared_.journal->mutex);
        shared_.journal->journal.system_heard = true;
    }
    if (change != Change::None) {
        std::lock_guard lock(shared_.status->mutex);
        switch (change) {
        case Change::MissingSet: shared_.status->system_audio_missing = true; break;
        case Change::MissingCleared: shared_.status->system_audio_missing = false; break;
        case Change::SilentSet: shared_.status->microphone_silent = true; break;
        case Change::SilentCleared: shared_.status->microphone_silent = false; break;
        case Change::None: break;
        }
    }
    status_frames_ = status_system_ = 0;
    status_left_ = status_right_ = 0;
}

// A second call does nothing, because the writer is gone after the first, and a later take stops
// at its own check for the writer. The live feed goes first so that its input ends even without a
// writer.
void MeetingPump::finish() {
    live_.reset();
    if (!writer_) return;
    if (dropped_blocks_ > 0) {
        std::lock_guard lock(shared_.journal->mutex);
        shared_.journal->journal.aac_dropped = dropped_blocks_;
    }
    resampler_.reset();
    if (writer_->failed()) {
        writer_.reset();
        return;
    }
    // The writer finishes on a thread of its own so that one that never ends holds up the meeting's
    // end by 10 s at most; that thread keeps the writer until it is done.
    struct Finishing {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    // Shared, because the wait below can give up while the thread still needs the mutex and the
    // condition variable.
    auto finishing = std::make_shared<Finishing>();
    std::shared_ptr<platform::SegmentWriter> writer(std::move(writer_));
    dedicated_threads().start("tolva-mtg-finish", [writer, finishing] {
        writer->finish();
        std::lock_guard lock(finishing->mutex);
        finishing->done = true;
        finishing->done_cv.notify_all();
    });
    std::unique_lock lock(finishing->mutex);
    // At the program's end the writer's thread, which the exit joins, finishes the file alone.
    if (!clock_.wait_until(lock, finishing->done_cv, clock_.deadline_in(kWriterFinishLimit),
                           [&] { return finishing->done; }) &&
        !clock_.waits_ended())
        log_error(kMeetingTarget, "[tolva/meeting] the writer did not finish within 10 s");
}

void meeting_audio_consumer(Receiver<TapChunk> &chunks, MeetingPump &pump, const std::atomic<bool> &stop) {
    for (;;) {
        TapChunk chunk;
        const auto status = chunks.recv_for(chunk, 200ms);
        if (status == Receiver<TapChunk>::Status::Closed) break;
        if (status == Receiver<TapChunk>::Status::Empty) {
            // Looked at only after an empty wait, so queued chunks are still written after a stop.
            if (stop.load()) break;
            continue;
        }
        pump.take(chunk);
    }
    pump.finish();
}

} // namespace tolva

namespace tolva {

std::expected<std::unique_ptr<MeetingTap>, std::string> MeetingTap::start(Input input) {
    auto [sender, receiver] = make_channel<TapChunk>(kTapQueueChunks);
    auto device = start_meeting_tap(*input.backend, sender, input.microphone);
    if (!device) {
        // The pump thread does not exist yet, so the writer has to be closed here.
        input.pump->finish();
        return std::unexpected(device.error());
    }
    std::unique_ptr<MeetingTap> tap(new MeetingTap());
    platform::Clock *clock = input.clock;
    TapEventSink sink = [status = input.status, clock](const TapEvent &event) {
        note_tap_event(*status, *clock, event);
    };
    tap->watch_ = input.backend->watch(
        [rebuild = tap->rebuild_, sink](const platform::DeviceEvent &event) { on_device_event(event, *rebuild, sink); });

    // Shared rather than moved into the thread, so that the pump is still at hand to finish if the
    // thread cannot be created.
    std::shared_ptr<MeetingPump> pump(std::move(input.pump));
    try {
        tap->pump_thread_ = std::thread([receiver = std::move(receiver), pump, stop = tap->stop_]() mutable {
            pthread_setname_np(pthread_self(), "tolva-meeting-p");
            meeting_audio_consumer(receiver, *pump, *stop);
        });
    } catch (const std::system_error &error) {
        tap->watch_.reset();
        stop_meeting_tap(*device);
        pump->finish();
        return std::unexpected(std::string("could not spawn meeting pump thread: ") + error.what());
    }
    try {
        tap->tap_thread_ = std::thread(run_tap_thread,
                                       TapThreadInput{input.backend, clock, std::move(*device), std::move(sender),
                                                      input.microphone, tap->stop_, tap->rebuild_,
                                                      tap->dropped_total_, sink, tap->wake_});
    } catch (const std::system_error &error) {
        // The pump thread is already running: with the flag set it empties the channel and
        // finishes the writer itself, and the join waits for that.
        tap->watch_.reset();
        tap->stop_->store(true);
        tap->pump_thread_.join();
        return std::unexpected(std::string("could not spawn meeting supervisor thread: ") + error.what());
    }
    return tap;
}

// The flag is set before the wake so that a woken thread finds it. A repeated call is harmless,
// since joined threads are no longer joinable; the destructor relies on this.
void MeetingTap::stop() {
    watch_.reset();
    stop_->store(true);
    wake_->notify_one();
    if (tap_thread_.joinable()) tap_thread_.join();
    if (pump_thread_.joinable()) pump_thread_.join();
}

MeetingTap::~MeetingTap() { stop(); }

namespace {

void stop_late(TaskRuntime &tasks, std::unique_ptr<MeetingTap> tap) {
    log_info(kMeetingTarget, "[tolva/meeting] reaping late MeetingTap after cancel/timeout");
    // A shared pointer makes the task's lambda copyable. The stop joins two threads, so it runs on
    // a task and not in the caller.
    std::shared_ptr<MeetingTap> late(std::move(tap));
    tasks.spawn([late] { late->stop(); });
}

} // namespace

std::shared_ptr<TapStartTask> TapStartTask::spawn(TaskRuntime &tasks, MeetingTap::Input input,
                                                 std::function<void()> on_done) {
    auto task = std::make_shared<TapStartTask>();
    task->tasks_ = &tasks;
    task->on_done_ = std::move(on_done);
    // The input owns the pump through a unique pointer and cannot be copied; the shared holder
    // lets the lambda be copied all the same.
    auto moved = std::make_shared<MeetingTap::Input>(std::move(input));
    tasks.spawn([task, moved] {
        // This text remains the result when something other than a std::exception is thrown.
        Result result = std::unexpected(std::string("the capture's start failed"));
        try {
            result = MeetingTap::start(std::move(*moved));
        } catch (const std::exception &error) {
            result = std::unexpected(std::string(error.what()));
        } catch (...) {
        }
        task->finish(std::move(result));
    });
    return task;
}

void TapStartTask::finish(Result result) {
    std::unique_lock lock(mutex_);
    // The mutex settles the race with reap_late_tap: either the mark is seen here and the tap is
    // stopped, or the result is stored and the reaper finds it.
    if (reaped_) {
        lock.unlock();
        if (result) stop_late(*tasks_, std::move(*result));
    } else {
        result_ = std::move(result);
        lock.unlock();
        done_.notify_all();
    }
    // Runs after the result is stored and without the lock, so the callback may call wait and find
    // it.
    if (on_done_) on_done_();
}

std::optional<TapStartTask::Result> TapStartTask::wait(platform::Clock &clock, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!clock.wait_until(lock, done_, clock.deadline_in(limit), [&] { return result_.has_value(); }))
        return std::nullopt;
    // Empties the slot, so the result is handed out once. A limit of 0 ms makes the call a plain
    // poll.
    return std::exchange(result_, std::nullopt);
}

void reap_late_tap(const std::shared_ptr<TapStartTask> &task) {
    std::unique_lock lock(task->mutex_);
    if (!task->result_) {
        task->reaped_ = true;
        return;
    }
    auto result = std::exchange(task->result_, std::nullopt);
    lock.unlock();
    if (*result) stop_late(*task->tasks_, std::move(**result));
}

} // namespace tolva
