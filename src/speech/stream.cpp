/*
 * Cuts a stream of audio into stretches of speech, has them transcribed one by one, and condenses
 * a meeting's transcript into a short view. Samples at another rate first gather into resampler
 * chunks; after that everything fills fixed frames, and emit_segment puts each frame through the
 * gate into the segment buffer. Finished segments leave through a callback, which for a pipeline
 * is send_segment, feeding the queue that the worker reads. Remainders wait in SpeechStream
 * between calls, so a stream must be flushed at the end of the input or its last samples stay
 * behind.
 */
#include "speech/stream.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "speech/speech_log.h"

namespace tolva {

namespace {

std::vector<float> join_frames(const std::deque<std::vector<float>> &frames) {
    std::vector<float> joined;
    for (const auto &frame : frames) joined.insert(joined.end(), frame.begin(), frame.end());
    return joined;
}

// While the buffer is full, hands on its head up to the quietest frame near the end and keeps the
// rest as the start of the next segment.
void cut_full_buffer(SpeechStream &stream, const SegmentCallback &on_segment) {
    // With VoiceGate the buffer grows by whole frames, so 834 frames (400,320 samples) count as
    // full. The cut then falls at 399,840 at the latest, which leaves at least one frame for the
    // next segment. The cut is never zero, so each pass shortens the buffer and the loop ends.
    while (stream.segment.size() >= kMaxSegmentSamples) {
        std::size_t end = find_quiet_cut(stream.segment, stream.segment.size(), kMaxSegmentSamples);
        // The tail has to be copied out first, because the resize below discards it.
        std::vector<float> rest(stream.segment.begin() + static_cast<std::ptrdiff_t>(end), stream.segment.end());
        stream.segment.resize(end);
        on_segment({std::move(stream.segment), SegmentKind::QuietCut});
        stream.segment = std::move(rest);
    }
}

// Input of any length works, since an incomplete frame waits in the stream for the next call. With
// an empty frame buffer, 1,000 samples give two frames and leave 40 waiting.
void feed_frames(SpeechStream &stream, std::span<const float> samples, const SegmentCallback &on_segment) {
    while (!samples.empty()) {
        std::size_t take = std::min(kFrameSamples - stream.frame.size(), samples.size());
        stream.frame.insert(stream.frame.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (stream.frame.size() == kFrameSamples) {
            std::vector<float> frame;
            frame.swap(stream.frame);
            emit_segment(stream, frame, on_segment);
        }
    }
}

void resample_chunk(SpeechStream &stream, const SegmentCallback &on_segment) {
    std::vector<float> output;
    // A chunk the resampler refuses is lost; the stream goes on with the next one.
    if (stream.resampler->process(stream.resampler_input, output)) feed_frames(stream, output, on_segment);
    // The clear must happen on failure too: a buffer left full would make resample_into_stream
    // take zero samples per pass and loop forever.
    stream.resampler_input.clear();
}

// Unicode scalar values of valid UTF-8 text, with the byte offset where each begins.
std::vector<std::pair<UChar32, std::size_t>> scalars(std::string_view text) {
    std::vector<std::pair<UChar32, std::size_t>> out;
    std::int32_t i = 0, length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        // The offset is read before U8_NEXT moves the index past the character. A two-byte letter
        // thus gives one entry, and the next entry's offset is two higher.
        std::size_t at = static_cast<std::size_t>(i);
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        out.emplace_back(c, at);
    }
    return out;
}

bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

std::string_view trim(std::string_view text) {
    auto chars = scalars(text);
    std::size_t first = 0, last = chars.size();
    while (first < last && white_space(chars[first].first)) ++first;
    while (last > first && white_space(chars[last - 1].first)) --last;
    if (first == last) return {};
    std::size_t begin = chars[first].second;
    // Only start offsets are known, so the end of the kept text is the start of the first trimmed
    // character, or the end of the text when nothing was trimmed there.
    std::size_t end = last == chars.size() ? text.size() : chars[last].second;
    return text.substr(begin, end - begin);
}

std::string_view trim_start(std::string_view text) {
    auto chars = scalars(text);
    for (const auto &[c, at] : chars)
        if (!white_space(c)) return text.substr(at);
    return {};
}

std::size_t char_count(std::string_view text) { return scalars(text).size(); }

// The last `n` characters of a text.
std::string_view last_chars(std::string_view text, std::size_t n) {
    auto chars = scalars(text);
    // Beyond this point `n` must be at least 1, or the index below would lie one past the last
    // character.
    if (chars.size() <= n) return text;
    return text.substr(chars[chars.size() - n].second);
}

} // namespace

VoiceGate::VoiceGate(std::unique_ptr<VoiceDetector> model) : model_(std::move(model)) {}

std::expected<std::optional<std::vector<float>>, std::string> VoiceGate::process(std::span<const float> frame) {
    // The current frame joins the pre-roll before it is judged, hence the limit of 15 + 1. When
    // speech starts, the joined audio holds this frame and up to 15 before it, at most 7,680
    // samples.
    pre_roll_.emplace_back(frame.begin(), frame.end());
    while (pre_roll_.size() > kPreRollFrames + 1) pre_roll_.pop_front();
    auto speech = model_->is_speech(frame);
    if (!speech) return std::unexpected(speech.error());
    std::vector<float> kept(frame.begin(), frame.end());
    if (in_speech_) {
        if (*speech) {
            // Every speech frame restores the full allowance, so short pauses do not split a
            // segment. After the last speech frame, 15 quiet frames are still kept while the count
            // runs down to 0, and the 16th closes the gate.
            hang_over_left_ = kHangOverFrames;
            return kept;
        }
        if (hang_over_left_ == 0) {
            in_speech_ = false;
            return std::nullopt;
        }
        --hang_over_left_;
        return kept;
    }
    if (!*speech) {
        // One quiet frame cancels a started onset, so the speech frames that open the gate must be
        // consecutive.
        onset_count_ = 0;
        return std::nullopt;
    }
    if (++onset_count_ < kOnsetFrames) return std::nullopt;
    in_speech_ = true;
    hang_over_left_ = kHangOverFrames;
    onset_count_ = 0;
    output_ = join_frames(pre_roll_);
    return output_;
}

// Because this runs process, it advances the detector's state like any other frame. Calling both
// for the same frame would count that frame twice in a detector that keeps this default.
std::expected<bool, std::string> VoiceDetector::is_speech(std::span<const float> frame) {
    auto kept = process(frame);
    if (!kept) return std::unexpected(kept.error());
    return kept->has_value();
}

void VoiceGate::reset() {
    pre_roll_.clear();
    output_.clear();
    hang_over_left_ = 0;
    onset_count_ = 0;
    in_speech_ = false;
    model_->reset();
}

std::optional<std::vector<float>> VoiceGate::flush() {
    // While speech is running its frames have already been returned, so giving the pre-roll again
    // would repeat them. Something is held only when the input ended after a first speech frame
    // whose confirming second one never came.
    if (in_speech_ || onset_count_ == 0) return std::nullopt;
    auto held = join_frames(pre_roll_);
    pre_roll_.clear();
    onset_count_ = 0;
    return held;
}

std::expected<SpeechStream, std::string> create_resampler(std::unique_ptr<VoiceDetector> gate, std::uint32_t rate) {
    // The gate may carry state from earlier audio, so it starts afresh here; it must not be null.
    gate->reset();
    SpeechStream stream;
    stream.gate = std::move(gate);
    // At 16 kHz the resampler stays null, and that null is what later makes resample_into_stream
    // and flush_stream skip the conversion.
    if (rate != kStreamRate) {
        stream.resampler = Resampler::create(rate, kStreamRate);
        if (!stream.resampler) return std::unexpected(std::string("Failed to create resampler"));
        stream.resampler_input.reserve(kResamplerChunk);
    }
    stream.frame.reserve(kFrameSamples);
    return stream;
}

// This path bypasses the resampler, so the caller must already have samples at the stream rate.
void push_samples(SpeechStream &stream, std::span<const float> samples, const SegmentCallback &on_segment) {
    feed_frames(stream, samples, on_segment);
}

void push_samples(SpeechStream &stream, std::span<const std::int16_t> samples, const SegmentCallback &on_segment) {
    std::vector<float> scaled(samples.size());
    std::transform(samples.begin(), samples.end(), scaled.begin(),
                   [](std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); });
    feed_frames(stream, scaled, on_segment);
}

void emit_segment(SpeechStream &stream, std::span<const float> frame, const SegmentCallback &on_segment) {
    ++stream.frame_count;
    auto kept = stream.gate->process(frame);
    // The gate has three outcomes: an error, no audio, or audio to keep. Only a successful "no
    // audio" ends a segment, and with an empty buffer it calls nothing, so silence produces no
    // events.
    if (kept && !*kept) {
        if (!stream.segment.empty()) {
            on_segment({std::move(stream.segment), SegmentKind::SpeechEnded});
            stream.segment = {};
        }
        return;
    }
    // A detector that fails lets the audio through rather than lose speech.
    if (kept) stream.segment.insert(stream.segment.end(), (*kept)->begin(), (*kept)->end());
    else stream.segment.insert(stream.segment.end(), frame.begin(), frame.end());
    cut_full_buffer(stream, on_segment);
}

std::size_t find_quiet_cut(std::span<const float> values, std::size_t length, std::size_t limit) {
    // For a full buffer of 400,320 samples, `a` is 400,000 and `end` rounds down to 399,840. The
    // window of 32,000 then starts the search at frame 766 (sample 367,680), so 67 frames are
    // compared.
    std::size_t a = std::min({length, limit, values.size()});
    std::size_t end = a / kFrameSamples * kFrameSamples;
    // Less than one whole frame cannot be searched, so the cut is everything there is, and never
    // 0.
    if (end == 0) return a == 0 ? 1 : a;
    std::size_t window = limit < 962 ? kFrameSamples : std::min(limit / 2, kQuietWindowCap);
    std::size_t first = end < window ? 0 : (end - window) / kFrameSamples;
    std::size_t best_end = end;
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t start = first * kFrameSamples; start + kFrameSamples <= end; start += kFrameSamples) {
        float energy = -0.0f;
        for (std::size_t i = start; i < start + kFrameSamples; ++i) energy += values[i] * values[i];
        // On a tie the later frame wins, which keeps the segment as long as possible. In complete
        // digital silence the cut is therefore at `end`.
        if (energy <= best) {
            best = energy;
            best_end = start + kFrameSamples;
        }
    }
    return best_end;
}

// The stages are emptied in the order the audio passes through them, as each one may still add to
// the next. Draining the gate before the last frame, for example, would miss an onset that begins
// in that frame.
void flush_stream(SpeechStream &stream, const SegmentCallback &on_segment) {
    if (stream.resampler) {
        if (!stream.resampler_input.empty()) {
            // The last chunk is filled up with zeros because the resampler is fed in steps of
            // 1,024 samples.
            stream.resampler_input.resize(kResamplerChunk, 0.0f);
            resample_chunk(stream, on_segment);
        }
        // The converter gives its output in bursts and holds the last of it back until told
        // that the input has ended; without this the end of the speech would be lost.
        std::vector<float> rest;
        if (stream.resampler->drain(rest)) feed_frames(stream, rest, on_segment);
    }
    if (!stream.frame.empty()) {
        std::vector<float> frame;
        frame.swap(stream.frame);
        frame.resize(kFrameSamples, 0.0f);
        emit_segment(stream, frame, on_segment);
    }
    if (auto held = stream.gate->flush()) {
        stream.segment.insert(stream.segment.end(), held->begin(), held->end());
        cut_full_buffer(stream, on_segment);
    }
    // Nothing is sent if the last frames already closed the segment, so a Final event is not
    // guaranteed.
    if (!stream.segment.empty()) {
        stream.segment.resize(stream.segment.size() + kFinalSilenceSamples, 0.0f);
        on_segment({std::move(stream.segment), SegmentKind::Final});
        stream.segment = {};
    }
}

void send_segment(StreamPipeline &pipeline, SegmentEvent event) {
    // The copy must come before the move below, which empties the event's samples.
    pipeline.all_segments.insert(pipeline.all_segments.end(), event.samples.begin(), event.samples.end());
    std::uint64_t number = pipeline.segments_sent++;
    if (pipeline.sender) pipeline.sender.try_send({std::move(event.samples), number, pipeline.fed_samples});
}

void resample_into_stream(StreamPipeline &pipeline, std::span<const float> samples) {
    if (!pipeline.stream) return;
    // The stream is taken out while its callbacks change the pipeline, and put back afterwards.
    // During a callback `pipeline.stream` is empty.
    auto stream = std::move(*pipeline.stream);
    pipeline.stream.reset();
    auto on_segment = [&pipeline](SegmentEvent event) { send_segment(pipeline, std::move(event)); };
    if (!stream.resampler) {
        // The count rises before the samples go in, so a segment cut in this call carries the
        // total including the whole batch. With a resampler the step is finer, at most 1,024
        // samples.
        pipeline.fed_samples += samples.size();
        push_samples(stream, samples, on_segment);
    } else {
        while (!samples.empty()) {
            std::size_t take = std::min(kResamplerChunk - stream.resampler_input.size(), samples.size());
            stream.resampler_input.insert(stream.resampler_input.end(), samples.begin(),
                                          samples.begin() + static_cast<std::ptrdiff_t>(take));
            samples = samples.subspan(take);
            pipeline.fed_samples += take;
            if (stream.resampler_input.size() == kResamplerChunk) resample_chunk(stream, on_segment);
        }
    }
    pipeline.stream = std::move(stream);
    if (pipeline.time_ms) {
        // This measures the audio handed on as segments, not the time elapsed: 24,000 samples give
        // 1,500 ms. The clamp below is needed because converting a float outside the integer's
        // range is undefined.
        float ms = static_cast<float>(pipeline.all_segments.size()) / 16000.0f * 1000.0f;
        constexpr float kCeiling = 18446744073709551615.0f;
        std::uint64_t stored = ms <= 0.0f ? 0 : ms >= kCeiling ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(ms);
        pipeline.time_ms->store(stored);
    }
    if (pipeline.live) publish_live_view_if_busy_changed(*pipeline.live);
}

void finish_stream(StreamPipeline &pipeline) {
    if (pipeline.stream) {
        auto stream = std::move(*pipeline.stream);
        pipeline.stream.reset();
        flush_stream(stream, [&pipeline](SegmentEvent event) { send_segment(pipeline, std::move(event)); });
    }
    // The order matters: flushing still needs the sender, and the worker leaves its loop only once
    // the input has ended, so joining before this reset could wait forever.
    pipeline.sender.reset();
    if (pipeline.worker.joinable()) pipeline.worker.join();
}

void run_segment_worker(Receiver<NumberedSegment> segments, DictationSegments &dictation,
                        const SegmentWorkerHooks &hooks) {
    auto log = log_target(kStreamTarget);
    while (auto segment = segments.recv()) {
        if (dictation.cancel.load()) return;
        SegmentResult result;
        auto text = hooks.transcribe(segment->samples);
        if (!text) {
            log->warn("[tolva/dictate] segment {} failed: {}", segment->number, text.error());
        } else {
            // Transcription can take long, so cancellation is checked again. The preview is then
            // skipped, but the text is still recorded.
            if (!dictation.cancel.load()) {
                std::string cleaned = hooks.clean(*text);
                if (!trim(cleaned).empty() && hooks.is_current()) {
                    std::string shown;
                    {
                        // The lock covers the preview text only and is released before publishing,
                        // so the hook does not run under it.
                        std::lock_guard guard(dictation.preview_lock);
                        if (!dictation.preview.empty()) dictation.preview.push_back(' ');
                        dictation.preview += cleaned;
                        shown = std::string(last_chars(dictation.preview, kPreviewChars));
                    }
                    hooks.publish_live_text(shown);
                }
            }
            result.text = std::move(*text);
        }
        std::lock_guard guard(dictation.results_lock);
        // A failed segment adds an entry without text, which keeps the results in step with the
        // segments handled.
        dictation.results.push_back(std::move(result));
    }
}

bool is_current_dictation(CurrentDictation &state, std::uint64_t session) {
    std::lock_guard guard(state.lock);
    // With no dictation registered the optional is empty and equals no number, so the answer is
    // false.
    return state.session == session;
}

LiveTranscript::LiveTranscript() {
    for (int source = 0; source < 2; ++source) {
        queued[source] = std::make_shared<std::atomic<std::uint64_t>>(0);
        done[source] = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
}

namespace {

// A source is busy while fewer segments are done than queued, for example 2 of 3.
std::pair<bool, bool> busy_pair(LiveTranscript &live) {
    return {live.done[0]->load() < live.queued[0]->load(), live.done[1]->load() < live.queued[1]->load()};
}

} // namespace

LiveView build_live_view(LiveTranscript &live) {
    LiveView view;
    std::lock_guard guard(live.lock);
    for (std::uint8_t source = 0; source < 2; ++source) {
        std::string joined;
        for (const auto &entry : live.entries) {
            if (entry.skip || entry.source != source) continue;
            if (!joined.empty()) joined.push_back(' ');
            joined += entry.text;
        }
        view.tail[source] = live_tail(joined, kLiveTailChars);
    }
    std::uint64_t previous_end = 0;
    for (const auto &entry : live.entries) {
        if (entry.skip) continue;
        // The gap is measured to the entry's end, not its start: after an end at 10,000 ms, an
        // entry ending at 29,999 joins and one ending at 30,000 opens a new turn. Length is
        // checked before appending, so a turn can grow past 600 characters by one entry.
        bool continues = !view.turns.empty() && view.turns.back().source == entry.source &&
                         entry.end_ms <= previous_end + kTurnGapMs && char_count(view.turns.back().text) < kTurnMaxChars;
        if (continues) view.turns.back().text += " " + entry.text;
        else view.turns.push_back({entry.text, entry.start_ms, entry.source});
        previous_end = entry.end_ms;
    }
    if (view.turns.size() > kLiveTurns)
        view.turns.erase(view.turns.begin(), view.turns.end() - static_cast<std::ptrdiff_t>(kLiveTurns));
    view.flag = live.flag.load();
    auto [busy0, busy1] = busy_pair(live);
    view.busy[0] = busy0;
    view.busy[1] = busy1;
    return view;
}

void publish_live_view_if_busy_changed(LiveTranscript &live) {
    // This lock is held while build_live_view takes `lock`, so a caller must not already hold
    // `lock`. The publish callback also runs under it and must not call back into this function
    // for the same transcript.
    std::lock_guard guard(live.busy_lock);
    auto [busy0, busy1] = busy_pair(live);
    if (busy0 == live.last_busy[0] && busy1 == live.last_busy[1]) return;
    live.last_busy[0] = busy0;
    live.last_busy[1] = busy1;
    if (live.publish) live.publish(build_live_view(live));
}

std::string live_tail(std::string_view text, std::size_t n) {
    text = trim(text);
    auto chars = scalars(text);
    if (chars.size() <= n) return std::string(text);
    std::size_t first = chars.size() - n;
    std::string_view kept = text.substr(chars[first].second);
    // A space just before the cut means the kept part starts on a whole word: "hello big world"
    // with 9 gives "big world". With 8 the cut falls inside "big", so the loop below moves on to
    // "world".
    if (white_space(chars[first - 1].first)) return std::string(trim_start(kept));
    for (std::size_t i = first; i < chars.size(); ++i) {
        if (!white_space(chars[i].first)) continue;
        std::string_view after = trim_start(text.substr(chars[i].second));
        if (after.empty()) break;
        return std::string(after);
    }
    // One word longer than `n` has no later start to move to, so its last `n` characters are
    // returned.
    return std::string(trim_start(kept));
}

} // namespace tolva
