/*
 * Turns two-channel meeting audio into timed text while the meeting runs. The live thread takes
 * blocks from a bounded queue and feeds each side to its own pipeline; the segments a pipeline
 * cuts go over a channel to that side's worker, which adds the recognised text to a shared segment
 * list and to the live transcript. Counts of queued and done segments tell the view which side is
 * busy. The end comes from the front: once the block queue closes, the live thread finishes the
 * pipelines, which joins the workers, and leaves the words for `join` to collect.
 */
#include "meeting/meeting_live.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/task_runtime.h"
#include "base/log_targets.h"
#include "state/controller.h"
#include "state/settings.h"
#include "state/dictation_settings.h"
#include "base/unicode.h"
#include "speech/engine.h"
#include "speech/models.h"
#include "speech/speech_provider.h"
#include "speech/voice_model.h"

namespace tolva {

namespace {

// floor(i * d / n) without the product overflowing.
std::uint64_t share_of(std::uint64_t i, std::uint64_t d, std::uint64_t n) { return i * (d / n) + i * (d % n) / n; }

// Counts the segments a feed has just cut as queued for the recogniser, so that the view shows that
// side as busy until they are done.
void note_queued(StreamPipeline &pipeline, std::size_t channel, std::uint64_t &counted) {
    if (!pipeline.live || pipeline.segments_sent <= counted) return;
    // Only the difference since the last call is added: with 5 segments sent and 3 counted, the
    // queue count grows by 2.
    pipeline.live->queued[channel]->fetch_add(pipeline.segments_sent - counted);
    counted = pipeline.segments_sent;
    publish_live_view_if_busy_changed(*pipeline.live);
}

// Ends a pipeline that will not be fed: its worker takes what is queued and stops.
void end_pipeline(StreamPipeline &pipeline) {
    pipeline.stream.reset();
    // Dropping the sender closes the segment channel, which is what lets the worker leave its
    // loop; joining before that would wait forever.
    pipeline.sender.reset();
    if (pipeline.worker.joinable()) pipeline.worker.join();
}

void keep_segment(const LiveSide &side, const NumberedSegment &segment, const std::string &cleaned) {
    std::string text = trim_white_space(cleaned);
    if (text.empty()) return;
    // The segment ends where the pipeline's input stood when it was cut.
    const std::uint64_t end_ms = segment.fed_samples * 1000 / side.input_rate;
    // The length is measured at the stream's rate, the end at the input's rate. An end of 12000 ms
    // and 2500 ms of samples give a start of 9500 ms; a length beyond the end gives 0 instead of
    // wrapping round.
    const std::uint64_t length_ms = segment.samples.size() * 1000 / kStreamRate;
    const std::uint64_t start_ms = end_ms > length_ms ? end_ms - length_ms : 0;
    const std::string speaker(side.channel == 0 ? kMySpeaker : kTheirSpeaker);
    {
        // This list fills in the order of recognition and is sorted later by live_words. Its lock
        // is released before the transcript's lock is taken, so the two are not held together
        // here.
        std::lock_guard lock(side.segments->mutex);
        side.segments->list.push_back({text, speaker, start_ms, end_ms, side.channel});
    }
    // In the order of the meeting, even when one side's segment is recognised after a later one of
    // the other side's: the turns read as the conversation went.
    std::lock_guard lock(side.live->lock);
    auto &entries = side.live->entries;
    // An entry goes behind those with the same start: among starts 0, 4000 and 9000, a new 4000
    // lands just before 9000.
    const auto at = std::upper_bound(entries.begin(), entries.end(), start_ms,
                                     [](std::uint64_t start, const TranscriptEntry &entry) { return start < entry.start_ms; });
    entries.insert(at, {std::move(text), speaker, start_ms, end_ms, side.channel, false});
}

// Keeps the copied flag of the view on "behind": the pump found the live queue full within the
// last five seconds.
class BehindWatch {
public:
    BehindWatch(std::shared_ptr<std::atomic<std::uint64_t>> dropped, platform::Clock &clock,
                std::shared_ptr<LiveTranscript> live)
        : dropped_(std::move(dropped)), clock_(&clock), live_(std::move(live)) {}

    void operator()() {
        const std::uint64_t now = clock_->monotonic_ms();
        // The five seconds run from the call that noticed a new drop. Noticed at 10000, the flag
        // stays on up to 14999 and goes off with the first block fed at 15000 or later.
        if (const std::uint64_t dropped = dropped_->load(); dropped != seen_) {
            seen_ = dropped;
            last_drop_ms_ = now;
        }
        const bool behind = seen_ > 0 && now - last_drop_ms_ < kLiveBehindMs;
        if (behind == live_->flag.load()) return;
        live_->flag.store(behind);
        publish_live_view(*live_);
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
    platform::Clock *clock_;
    std::shared_ptr<LiveTranscript> live_;
    std::uint64_t seen_ = 0;
    std::uint64_t last_drop_ms_ = 0;
};

// Writes each view into the meeting's live view, which the status poll shows.
std::function<void(const LiveView &)> meeting_view_writer(const std::shared_ptr<MeetingRun> &meeting) {
    // The meeting is held weakly, so this writer does not keep it alive, and a view that comes
    // after it is gone is dropped.
    return [weak = std::weak_ptr<MeetingRun>(meeting)](const LiveView &view) {
        auto meeting = weak.lock();
        if (!meeting) return;
        MeetingLiveView &shown = meeting->live;
        std::lock_guard lock(shown.mutex);
        shown.me = view.tail[0];
        shown.them = view.tail[1];
        shown.turns.clear();
        for (std::size_t i = 0; i < view.turns.size(); ++i)
            shown.turns.push_back({i, view.turns[i].source == 0, view.turns[i].text});
        shown.paused = view.flag;
        shown.pending_mine = view.busy[0];
        shown.pending_theirs = view.busy[1];
    };
}

// Passes the words from the live thread to `join`. `done` lets `join` return at once when the
// thread ended first, and keeps it waiting through a spurious wake-up.
struct LiveThreadResult {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::vector<TranscriptWord> words;
};

void start_in_dedicated_thread(const char *name, std::function<void()> work) {
    dedicated_threads().start(name, std::move(work));
}

} // namespace

std::vector<TranscriptWord> live_words(const std::vector<LiveSegment> &segments) {
    std::vector<TranscriptWord> words;
    for (const auto &segment : segments) {
        const auto pieces = white_space_tokens(segment.text);
        const std::uint64_t n = pieces.size();
        const std::uint64_t d = segment.end_ms < segment.start_ms ? 0 : segment.end_ms - segment.start_ms;
        // One word's end and the next word's start come from the same share, so no gap opens:
        // three words over 1000 to 2000 ms get 1000-1333, 1333-1666 and 1666-2000. With no words
        // the loop does not run, so nothing is divided by zero.
        for (std::uint64_t i = 0; i < n; ++i)
            words.push_back({segment.start_ms + share_of(i, d, n), segment.start_ms + share_of(i + 1, d, n),
                             std::string(pieces[i]), segment.channel, segment.speaker});
    }
    std::stable_sort(words.begin(), words.end(), [](const TranscriptWord &a, const TranscriptWord &b) {
        return std::tie(a.t0_ms, a.t1_ms, a.channel) < std::tie(b.t0_ms, b.t1_ms, b.channel);
    });
    return words;
}

std::vector<TranscriptWord> run_live_thread(LiveThreadInput &input) {
    std::array<std::uint64_t, 2> counted{};
    while (auto block = input.blocks.recv()) {
        const std::array<const std::vector<float> *, 2> sides = {&block->left, &block->right};
        for (std::size_t channel = 0; channel < 2; ++channel) {
            resample_into_stream(input.pipelines[channel], *sides[channel]);
            note_queued(input.pipelines[channel], channel, counted[channel]);
        }
        if (input.after_block) input.after_block();
    }
    // Finishing joins the segment workers, so the list read below is complete; read earlier, it
    // would miss segments still being recognised.
    for (auto &pipeline : input.pipelines) finish_stream(pipeline);
    std::lock_guard lock(input.segments->mutex);
    return live_words(input.segments->list);
}

void publish_live_view(LiveTranscript &live) {
    // Under the busy lock, as every publication, so that an older view never lands after a newer one.
    std::lock_guard lock(live.busy_lock);
    // Segments are counted as queued only after they were sent, so `done` can briefly be ahead of
    // `queued`; the less-than test then reads the side as idle.
    for (int source = 0; source < 2; ++source)
        live.last_busy[source] = live.done[source]->load() < live.queued[source]->load();
    if (live.publish) live.publish(build_live_view(live));
}

void run_live_segment_worker(Receiver<NumberedSegment> segments, const LiveSide &side) {
    while (auto segment = segments.recv()) {
        std::expected<std::string, std::string> text;
        {
            // Held for the transcription alone, so one side can clean, keep and publish its text
            // while the other transcribes.
            std::lock_guard turn(*side.one_at_a_time);
            text = side.transcribe(segment->samples);
        }
        if (text) keep_segment(side, *segment, side.clean(*text));
        else
            log_warn(kMeetingTarget, "[tolva/meeting] live segment {} of channel {} failed: {}", segment->number,
                     side.channel, text.error());
        // Failed and blank segments count as done too; otherwise the side would show as busy from
        // then on.
        side.live->done[side.channel]->fetch_add(1);
        publish_live_view(*side.live);
    }
}

std::expected<LiveTextStart, std::string> start_meeting_live_text(const std::shared_ptr<Controller> &ctl,
                                                                  const std::shared_ptr<MeetingRun> &meeting) {
    return start_meeting_live_text(ctl, meeting, start_in_dedicated_thread);
}

std::expected<LiveTextStart, std::string> start_meeting_live_text(const std::shared_ptr<Controller> &ctl,
                                                                  const std::shared_ptr<MeetingRun> &meeting,
                                                                  const LiveThreadStarter &start_thread) {
    App &app = ctl->app();
    auto speech = app.state<SpeechProvider>();
    if (!speech) return std::unexpected(std::string("dictation is not set up"));
    if (auto written = write_vad_model(speech->speech_models_dir(), carried_vad_model()); !written)
        return std::unexpected(written.error());
    // The recogniser is the speech worker beside the program.
    if (!uses_cohere_engine(speech->speech_engine())) return std::unexpected(std::string(kNotOnThisMachine));
    auto detectors = speech->shared_voice_detectors();
    if (!detectors) return std::unexpected(detectors.error());

    auto live = std::make_shared<LiveTranscript>();
    live->publish = meeting_view_writer(meeting);
    auto input = std::make_shared<LiveThreadInput>();
    input->segments = std::make_shared<LiveSegments>();
    for (auto &pipeline : input->pipelines) {
        auto detector = (*detectors)->new_detector();
        if (!detector) return std::unexpected(detector.error());
        auto stream = create_resampler(std::make_unique<VoiceGate>(std::move(*detector)), kMeetingRate);
        if (!stream) return std::unexpected(stream.error());
        pipeline.stream.emplace(std::move(*stream));
        pipeline.live = live;
        pipeline.time_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    }

    // Read once, so the cleaning options stay as they were at the start, even when the settings
    // change during the meeting.
    const TextOptions options = text_options_from_settings(settings_deserialize(app));
    auto one_at_a_time = std::make_shared<std::mutex>();
    auto transcribe = [weak = std::weak_ptr<SpeechProvider>(speech)](
                          std::span<const float> samples) -> std::expected<std::string, std::string> {
        // The provider is held only for one transcription. Once it is gone, each remaining segment
        // fails with this text and is logged, and the workers still run to their end.
        auto speech = weak.lock();
        if (!speech) return std::unexpected(std::string("the program is ending"));
        return transcribe_samples(speech->speech_engine(), samples);
    };
    auto clean = [options](const std::string &text) { return postprocess_transcript(text, options); };

    auto [blocks_tx, blocks_rx] = make_channel<LiveBlock>(kLiveQueueBlocks);
    LiveTextStart started;
    // The sender moves to the feed, so the live thread runs until whoever holds the feed lets go
    // of it.
    started.feed.blocks = std::move(blocks_tx);
    input->blocks = std::move(blocks_rx);
    input->after_block = BehindWatch(started.feed.dropped, app.clock(), live);
    auto result = std::make_shared<LiveThreadResult>();
    try {
        for (std::uint8_t channel = 0; channel < 2; ++channel) {
            auto [segments_tx, segments_rx] = make_channel<NumberedSegment>();
            StreamPipeline &pipeline = input->pipelines[channel];
            pipeline.sender = std::move(segments_tx);
            LiveSide side{channel, kMeetingRate, live, input->segments, one_at_a_time, transcribe, clean};
            pipeline.worker = std::thread([side = std::move(side), segments = std::move(segments_rx)]() mutable {
                // Linux keeps 15 characters of a thread's name.
                pthread_setname_np(pthread_self(), "tolva-meeting-s");
                // An exception leaving a thread's function would end the whole program; caught
                // here, it costs only this side's live text.
                try {
                    run_live_segment_worker(std::move(segments), side);
                } catch (const std::exception &error) {
                    log_error(kMeetingTarget, "[tolva/meeting] the live text of channel {} stopped: {}", side.channel,
                              error.what());
                }
            });
        }
        start_thread("tolva-meeting-l", [input, result] {
            std::vector<TranscriptWord> words;
            try {
                words = run_live_thread(*input);
            } catch (const std::exception &error) {
                log_error(kMeetingTarget, "[tolva/meeting] the live text stopped: {}", error.what());
                // The workers may still be waiting for segments, so they are ended here. `done` is
                // set below in this case too, and `join` gets an empty list instead of waiting
                // forever.
                for (auto &pipeline : input->pipelines) end_pipeline(pipeline);
            }
            std::lock_guard lock(result->mutex);
            result->words = std::move(words);
            result->done = true;
            result->ended.notify_all();
        });
    } catch (const std::system_error &error) {
        // A worker that already runs must be joined, because destroying a joinable std::thread
        // ends the program; a pipeline whose worker never started is only emptied.
        for (auto &pipeline : input->pipelines) end_pipeline(pipeline);
        return std::unexpected(std::string("could not spawn meeting live thread: ") + error.what());
    }
    // The block queue must be closed before this is called, or the wait does not end. The words
    // are moved out, so a second call gives an empty list.
    started.join = [result] {
        std::unique_lock lock(result->mutex);
        result->ended.wait(lock, [&] { return result->done; });
        return std::move(result->words);
    };
    return started;
}

} // namespace tolva
