// One dictation session from its start to its text: warm-up, start sound, listening until the key
// lets go (plus a short tail), the cap or a cancel, the microphone released, and the text from the
// segments transcribed while the user spoke, or from the whole buffer when one of them failed.
#include <condition_variable>

#include "base/log.h"
#include "speech/speech_log.h"
#include "state/controller.h"
#include "state/publication.h"
#include "base/text_cleanup.h"
#include "base/unicode.h"
#include "dictation/dictation_session.h"

namespace tolva {

namespace {

constexpr double kStartSoundWaitS = 0.35;
constexpr double kStartSoundLongestS = 5;
constexpr double kFailureNoticeS = 5;

std::shared_ptr<spdlog::logger> session_log() { return log_target(kDictateTarget); }

// Waits on the app clock until `receiver` holds a value or is closed, or the deadline passes;
// true when the receiver is ready.
template <class T> bool wait_ready(platform::Clock &clock, Receiver<T> &receiver, std::uint64_t deadline_ms) {
    struct Wake {
        std::mutex lock;
        std::condition_variable cv;
    };
    auto wake = std::make_shared<Wake>();
    receiver.set_on_change([wake] {
        std::lock_guard lock(wake->lock);
        wake->cv.notify_all();
    });
    std::unique_lock lock(wake->lock);
    const bool ready = clock.wait_until(lock, wake->cv, deadline_ms, [&] { return receiver.ready(); });
    lock.unlock();
    receiver.set_on_change(nullptr);
    return ready;
}

enum class Stopped { Finish, Cancel, Closed, Cap };

Stopped wait_for_stop(platform::Clock &clock, DictationStart &start) {
    // A program that ends drops the dictation, as its quit does; it has not reached the cap.
    if (!wait_ready(clock, start.stop, start.pressed_at_ms + kDictationCapMs))
        return clock.waits_ended() ? Stopped::Cancel : Stopped::Cap;
    bool cancel = false;
    if (start.stop.try_recv(cancel) != Receiver<bool>::Status::Item) return Stopped::Closed;
    return cancel ? Stopped::Cancel : Stopped::Finish;
}

void play_start_sound(App &app) {
    auto played = play_sound_answered(app, "Tink");
    if (!played || !*played) return;
    const double length = std::clamp(**played, 0.0, kStartSoundLongestS);
    app.clock().sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(length, kStartSoundWaitS) * 1000)));
}

// The microphone leaves the session: closed when dictation had opened it, otherwise only the
// session's sink comes off it. Nothing when a newer session owns the sink.
void stop_listening(Dictator &dictator, std::uint64_t id) {
    std::uint64_t owner = id;
    if (!dictator.sink_owner.compare_exchange_strong(owner, 0)) return;
    if (auto mic = dictator.ctl->take_microphone()) {
        mic->capture.reset();
        return;
    }
    dictator.ctl->with_microphone([](MicStream *mic) {
        if (mic) set_mic_sink(*mic->route, std::nullopt);
    });
}

void enter_transcribing(Controller &ctl) {
    ctl.publish([](Snapshot &s) {
        if (s.phase != Phase::Dictating) return false;
        s.phase = Phase::Transcribing;
        return true;
    });
}

struct TranscriptOutcome {
    std::string text;
    std::uint64_t segments = 0;
    bool whole_buffer = false;
};

// The segment texts in order when every segment sent has one.
std::optional<std::string> joined_segment_texts(RecordingHandle &recording) {
    std::lock_guard lock(recording.segments.results_lock);
    const auto &results = recording.segments.results;
    if (results.size() != recording.pipeline.segments_sent) return std::nullopt;
    std::string joined;
    for (const auto &result : results) {
        if (!result.text) return std::nullopt;
        std::string text = trim_white_space(*result.text);
        if (text.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined += text;
    }
    return joined;
}

// Blocking: ends the stream and its worker, then turns what they heard into one clean text.
std::expected<TranscriptOutcome, std::string> transcribe_recording(Dictator &dictator, RecordingHandle &recording) {
    finish_stream(recording.pipeline);
    if (recording.worker_failed.load()) return std::unexpected(std::string("the segment worker panicked"));
    TranscriptOutcome outcome;
    outcome.segments = recording.pipeline.segments_sent;
    if (recording.pipeline.all_segments.empty()) return outcome;
    if (auto joined = joined_segment_texts(recording)) {
        outcome.text = postprocess_transcript(*joined, recording.text_options);
        return outcome;
    }
    log_target(kStreamTarget)->warn("[tolva/dictate] a segment failed; transcribing the whole buffer instead");
    auto whole = transcribe_samples(dictator.speech, recording.pipeline.all_segments);
    if (!whole) return std::unexpected(whole.error());
    outcome.text = postprocess_transcript(*whole, recording.text_options);
    outcome.whole_buffer = true;
    return outcome;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
    return count;
}

void end_with_notice(Dictator &dictator, std::uint64_t id, std::string text) {
    end_dictation(dictator, id, DictationNotice{std::move(text), kFailureNoticeS});
}

// Detaches the sink and, while the session is still current, ends it quietly as a tap or cancel.
void drop_session(Dictator &dictator, std::uint64_t id, std::uint64_t held_ms) {
    detach_sink(dictator, id);
    if (!is_current_session(dictator, id)) return;
    session_log()->info("[tolva/dictate] dropped ({} ms: a tap or a cancel)", held_ms);
    end_dictation(dictator, id, std::nullopt);
}

std::expected<std::shared_ptr<RecordingHandle>, std::string> start_recording(Dictator &dictator, std::uint64_t id,
                                                                            bool &task_failed) {
    try {
        return start_listening(dictator, id);
    } catch (const std::exception &failure) {
        task_failed = true;
        return std::unexpected(std::string(failure.what()));
    }
}

void warm_up(const std::shared_ptr<Dictator> &dictator) {
    dictator->app.tasks().spawn([weak = std::weak_ptr<Dictator>(dictator)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto loaded = ensure_model_loaded(self->speech); !loaded)
            session_log()->warn("[tolva/dictate] the speech model did not load: {}", loaded.error());
    });
}

} // namespace

void run_dictation_session(std::shared_ptr<Dictator> dictator_ptr, DictationStart start) {
    Dictator &dictator = *dictator_ptr;
    App &app = dictator.app;
    platform::Clock &clock = app.clock();
    const std::uint64_t id = start.id;

    warm_up(dictator_ptr);
    bool sounds;
    {
        std::lock_guard lock(dictator.options_lock);
        sounds = dictator.options.sounds;
    }
    if (sounds) play_start_sound(app);

    bool task_failed = false;
    auto recording = start_recording(dictator, id, task_failed);
    if (!recording) {
        session_log()->warn("[tolva/dictate] could not start: {}", recording.error());
        end_with_notice(dictator, id, task_failed ? std::string("Dictation could not start") : recording.error());
        return;
    }

    const Stopped stopped = wait_for_stop(clock, start);
    const std::uint64_t held_ms = clock.monotonic_ms() - start.pressed_at_ms;
    const bool capped = stopped == Stopped::Cap;
    if (stopped == Stopped::Cancel || stopped == Stopped::Closed || (!capped && held_ms <= kDictationTapLimitMs)) {
        drop_session(dictator, id, held_ms);
        return;
    }
    if (!capped) {
        // Speech goes on a moment past the release: the last word is often still being said.
        if (wait_ready(clock, start.cancel, clock.deadline_in(kDictationReleaseTail)) ||
            !is_current_session(dictator, id)) {
            detach_sink(dictator, id);
            return;
        }
    }

    stop_listening(dictator, id);
    if (!is_current_session(dictator, id)) return;
    if (capped) session_log()->info("[tolva/dictate] the 5 minute cap; transcribing what was heard");
    if (sounds) (void)play_sound_answered(app, "Pop");
    enter_transcribing(*dictator.ctl);
    if (!is_current_session(dictator, id)) return;

    std::shared_ptr<RecordingHandle> handle = std::move(*recording);
    {
        std::lock_guard lock(handle->lock);
        if (std::exchange(handle->finished, true)) {
            end_dictation(dictator, id, std::nullopt);
            return;
        }
    }
    const std::uint64_t released_at = clock.monotonic_ms();
    std::expected<TranscriptOutcome, std::string> outcome;
    try {
        std::lock_guard lock(handle->lock);
        outcome = transcribe_recording(dictator, *handle);
    } catch (const std::exception &failure) {
        outcome = std::unexpected(std::string(failure.what()));
    }
    if (!outcome) {
        session_log()->warn("[tolva/dictate] transcription failed: {}", outcome.error());
        end_with_notice(dictator, id, "Dictation failed");
        return;
    }
    session_log()->info("[tolva/dictate] {} segment(s) streamed{}", outcome->segments,
                outcome->whole_buffer ? "; one failed, so the whole buffer was transcribed" : "");
    session_log()->info("[tolva/dictate] {} chars in {} ms after release (held {} ms)", character_count(outcome->text),
                clock.monotonic_ms() - released_at, held_ms);
    if (!is_current_session(dictator, id)) return;
    polish_and_output(dictator, id, outcome->text, held_ms);
}

} // namespace tolva
