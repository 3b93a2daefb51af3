// The speech stream with a scripted detector: the gate's onset, pre-roll and hang-over, quiet
// cuts, the end of input, resampled input, the segment worker and the meeting's live view.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "speech/stream.h"

namespace tolva {
namespace {

// Frames of a test recording are drawn from a pattern, one character per frame: 'S' speech,
// '_' quiet. Every sample of frame i carries i, so a segment shows which frames it holds.
constexpr float kSpeech = 0.5f;

// The + 1 keeps frame 0 from being exactly 0.0, which frame_numbers reads as added silence. The
// index part stays tiny, about 0.0084 at frame 840, so it cannot lift a quiet frame over the
// detector's threshold of 0.25.
float frame_value(std::size_t index, bool speech) { return (speech ? kSpeech : 0.0f) + 1e-5f * static_cast<float>(index + 1); }

// Each character becomes kFrameSamples equal samples, so the pattern lines up with the stream's
// frames and no frame mixes two values.
std::vector<float> recording(std::string_view pattern) {
    std::vector<float> samples;
    for (std::size_t i = 0; i < pattern.size(); ++i) samples.insert(samples.end(), kFrameSamples, frame_value(i, pattern[i] == 'S'));
    return samples;
}

// Speech is any frame whose first sample is loud; it can also be told to fail every frame.
class ScriptedDetector final : public VoiceDetector {
public:
    explicit ScriptedDetector(bool failing = false) : failing_(failing) {}
    // Follows the is_speech verdict: an error is passed on, a quiet frame gives no samples and a
    // speech frame gives a copy of itself.
    std::expected<std::optional<std::vector<float>>, std::string> process(std::span<const float> frame) override {
        auto speech = is_speech(frame);
        if (!speech) return std::unexpected(speech.error());
        if (!*speech) return std::nullopt;
        return std::vector<float>(frame.begin(), frame.end());
    }
    // Only the first sample is looked at, so a test can change a whole frame's verdict through
    // that one value. The caller must pass a frame that is not empty.
    std::expected<bool, std::string> is_speech(std::span<const float> frame) override {
        if (failing_) return std::unexpected(std::string("detector broke"));
        return frame[0] >= kSpeech / 2;
    }
    // Counted so that CreatingTheStreamResetsTheGate can check that the reset reaches the detector
    // inside the gate.
    void reset() override { ++resets; }
    // process never holds samples back, so there is nothing to hand out at the end.
    std::optional<std::vector<float>> flush() override { return std::nullopt; }
    int resets = 0;

private:
    bool failing_;
};

// The gate is the real VoiceGate and only the detector beneath it is scripted, so onset, pre-roll
// and hang-over are tested as they are.
std::unique_ptr<VoiceDetector> scripted_gate(bool failing = false) {
    return std::make_unique<VoiceGate>(std::make_unique<ScriptedDetector>(failing));
}

// A segment as the frame numbers it holds (-1 for a frame of zeros) and its kind.
struct Seen {
    std::vector<int> frames;
    SegmentKind kind;
    // Compares frames and kind together, so a segment with the right audio but the wrong reason
    // for ending still fails.
    bool operator==(const Seen &) const = default;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Seen. Without it a
// failure would not show readable frame numbers.
void PrintTo(const Seen &seen, std::ostream *out) {
    *out << "kind " << static_cast<int>(seen.kind) << " frames";
    for (int f : seen.frames) *out << ' ' << f;
}

// Undoes frame_value from the first sample of each block. A speech frame 3 holds about 0.50004;
// the remainder by 0.5 is 0.00004, times 1e5 is 4, less 1 is 3. Rounding absorbs the float error.
// The numbers are right only if the segment starts on a frame boundary.
std::vector<int> frame_numbers(const std::vector<float> &samples) {
    std::vector<int> out;
    for (std::size_t at = 0; at < samples.size(); at += kFrameSamples) {
        float v = samples[at];
        out.push_back(v == 0.0f ? -1 : static_cast<int>(std::lround(std::fmod(v, kSpeech) * 1e5f)) - 1);
    }
    return out;
}

// Both ends are included: range(0, 16) holds 17 numbers.
std::vector<int> range(int from, int to, std::vector<int> then = {}) {
    std::vector<int> out(static_cast<std::size_t>(to - from + 1));
    std::iota(out.begin(), out.end(), from);
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

// Flushing adds zeros after the audio of a Final segment; segments that end in SpeechEnded have
// none, so their expected lists do not go through here.
std::vector<int> with_final_silence(std::vector<int> frames) {
    // 8,000 zero samples are 16 2/3 frames: 17 blocks of zeros when read in frames.
    frames.insert(frames.end(), 17, -1);
    return frames;
}

// Pushes the whole recording at once, then flushes, which is what yields a Final segment. The
// input is already at the stream's rate, so no resampler alters the sample values that carry the
// frame numbers.
std::vector<Seen> run_stream(const std::vector<float> &samples, bool failing = false) {
    auto stream = create_resampler(scripted_gate(failing), kStreamRate).value();
    std::vector<Seen> seen;
    auto on_segment = [&](SegmentEvent e) { seen.push_back({frame_numbers(e.samples), e.kind}); };
    push_samples(stream, samples, on_segment);
    flush_stream(stream, on_segment);
    return seen;
}

TEST(SpeechStream, GateAndEndOfInput) {
    struct Case {
        const char *name;
        std::string pattern;
        std::vector<Seen> want;
    };
    const std::string quiet20(20, '_');
    // Onset takes two speech frames in a row. In the pre-roll case it falls on frame 21, so the
    // fifteen frames before it, 6 to 20, come along. With two utterances the second onset is frame
    // 19 and its pre-roll reaches back to frame 4, so frames 4 to 16 appear in both segments.
    const Case cases[] = {
        {"nothing but quiet", "____", {}},
        {"one speech frame among quiet does not start speech", "_S__", {}},
        {"one speech frame then the end: the held frames form the final segment", "__S",
         {{with_final_silence({0, 1, 2}), SegmentKind::Final}}},
        {"sixteen quiet frames after speech: fifteen kept, the sixteenth ends it", "SS" + std::string(16, '_'),
         {{range(0, 16), SegmentKind::SpeechEnded}}},
        {"one quiet frame inside speech does not end it", "SS_SS" + std::string(16, '_'),
         {{range(0, 19), SegmentKind::SpeechEnded}}},
        {"at most fifteen frames from before the onset", quiet20 + "SS",
         {{with_final_silence(range(6, 21)), SegmentKind::Final}}},
        {"two utterances", "SS" + std::string(16, '_') + "SS",
         {{range(0, 16), SegmentKind::SpeechEnded}, {with_final_silence(range(4, 19)), SegmentKind::Final}}},
    };
    for (const auto &c : cases) EXPECT_EQ(run_stream(recording(c.pattern)), c.want) << c.name;
}

// A detector error counts as a pass: three quiet frames, which would give nothing with a working
// detector, all come out.
TEST(SpeechStream, FailingDetectorLetsEverythingThrough) {
    EXPECT_EQ(run_stream(recording("___"), true), (std::vector<Seen>{{with_final_silence({0, 1, 2}), SegmentKind::Final}}));
}

TEST(SpeechStream, LessThanAFrame) {
    auto stream = create_resampler(scripted_gate(), kStreamRate).value();
    std::vector<SegmentEvent> seen;
    auto on_segment = [&](SegmentEvent e) { seen.push_back(std::move(e)); };
    // 100 samples do not fill a frame of 480, so nothing is processed until the flush pads them
    // with 380 zeros and counts one frame.
    push_samples(stream, std::vector<float>(100, kSpeech), on_segment);
    EXPECT_EQ(stream.frame_count, 0u);
    flush_stream(stream, on_segment);
    EXPECT_EQ(stream.frame_count, 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, SegmentKind::Final);
    ASSERT_EQ(seen[0].samples.size(), kFrameSamples + kFinalSilenceSamples);
    // Exactly 100 loud samples show that the padding and the final silence are zeros and that no
    // input was lost or repeated.
    EXPECT_EQ(std::count(seen[0].samples.begin(), seen[0].samples.end(), kSpeech), 100);
}

TEST(SpeechStream, SixteenBitSamplesAreScaled) {
    // The failing detector lets every frame through, so the scaled values can be checked whatever
    // their loudness.
    auto stream = create_resampler(scripted_gate(true), kStreamRate).value();
    std::vector<float> got;
    std::vector<std::int16_t> pcm(kFrameSamples, -32768);
    pcm[1] = 16384;
    push_samples(stream, std::span<const std::int16_t>(pcm), [](SegmentEvent) {});
    flush_stream(stream, [&](SegmentEvent e) { got = e.samples; });
    ASSERT_GE(got.size(), 2u);
    // The divisor is 32,768: -32768 becomes exactly -1 and 16384 exactly 0.5, so plain equality is
    // enough.
    EXPECT_EQ(got[0], -1.0f);
    EXPECT_EQ(got[1], 0.5f);
}

TEST(SpeechStream, QuietCut) {
    std::vector<float> steady(kMaxSegmentSamples, 0.3f);
    // Makes one whole frame much quieter than the rest. A cut goes after the quiet frame, so frame
    // 800 is answered with 801 * kFrameSamples.
    auto quiet_at = [&](std::size_t frame) {
        auto copy = steady;
        std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(frame * kFrameSamples), kFrameSamples, 0.001f);
        return copy;
    };
    const std::size_t last_whole = kMaxSegmentSamples / kFrameSamples * kFrameSamples; // 399,840
    struct Case {
        const char *name;
        std::vector<float> values;
        std::size_t length, limit, want;
    };
    // The result is never 0, even for empty input, and equal frames go to the last one. With limit
    // 1,500 the quiet frame 0 lies outside the window, so the cut is at the third and last whole
    // frame, 1,440. With limit 399,000 only 831 frames fit whole, so quiet frame 831 is left out
    // and the cut is 398,880.
    const Case cases[] = {
        {"nothing", {}, 0, kMaxSegmentSamples, 1},
        {"less than a frame", std::vector<float>(300, 0.3f), 300, kMaxSegmentSamples, 300},
        {"digital silence: the last whole frame", std::vector<float>(kMaxSegmentSamples, 0.0f), kMaxSegmentSamples,
         kMaxSegmentSamples, last_whole},
        {"one quiet frame within the last 2 s", quiet_at(800), kMaxSegmentSamples, kMaxSegmentSamples, 801 * kFrameSamples},
        {"a quiet frame before the last 2 s does not count", quiet_at(700), kMaxSegmentSamples, kMaxSegmentSamples,
         last_whole},
        {"a short limit looks at one frame", quiet_at(0), 2000, 900, 480},
        {"a longer limit's window", quiet_at(0), 2000, 1500, 1440},
        {"the length beyond the limit is not looked at", quiet_at(831), kMaxSegmentSamples, 399'000,
         831 * kFrameSamples},
    };
    for (const auto &c : cases) EXPECT_EQ(find_quiet_cut(c.values, c.length, c.limit), c.want) << c.name;
}

TEST(SpeechStream, FullBufferIsCutAtItsQuietestFrame) {
    // 840 frames are 403,200 samples, more than one buffer holds, so the push alone must bring
    // about a cut before any flush.
    auto samples = recording(std::string(840, 'S'));
    // Frame 820 lies within the last 2 s of the first full buffer and is nearly silent; the gate's
    // hang-over keeps it.
    std::fill_n(samples.begin() + 820 * kFrameSamples, kFrameSamples, 1e-6f);
    auto stream = create_resampler(scripted_gate(), kStreamRate).value();
    std::vector<SegmentEvent> seen;
    auto on_segment = [&](SegmentEvent e) { seen.push_back(std::move(e)); };
    push_samples(stream, samples, on_segment);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, SegmentKind::QuietCut);
    // The size is checked, not the frame numbers, because frame 820 was overwritten and no longer
    // carries its own.
    EXPECT_EQ(seen[0].samples.size(), 821 * kFrameSamples);
    flush_stream(stream, on_segment);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].kind, SegmentKind::Final);
    // The rest starts at frame 821, right after the cut: nothing is lost and nothing is repeated.
    EXPECT_EQ(frame_numbers(seen[1].samples), with_final_silence(range(821, 839)));
}

TEST(SpeechStream, ResampledInputWaitsForAWholeChunk) {
    StreamPipeline pipeline;
    pipeline.stream = create_resampler(scripted_gate(true), 48'000).value();
    std::vector<float> tone(1000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
    // 1,000 samples fall short of the 1,024-sample chunk, so they wait in resampler_input and no
    // frame is begun. finish_stream has to pad them, or the end of a recording would be lost.
    resample_into_stream(pipeline, tone);
    EXPECT_EQ(pipeline.stream->frame_count, 0u);
    EXPECT_TRUE(pipeline.stream->frame.empty());
    EXPECT_EQ(pipeline.stream->resampler_input.size(), 1000u);
    finish_stream(pipeline);
    // The padded chunk went through: the failing detector passes every frame, so it shows in full.
    EXPECT_EQ(pipeline.segments_sent, 1u);
    EXPECT_GE(pipeline.all_segments.size(), kFrameSamples + kFinalSilenceSamples);

    // The chunk is filled across two calls, 1,023 samples and then 1, so the waiting samples must
    // be kept between calls.
    StreamPipeline more;
    more.stream = create_resampler(scripted_gate(true), 48'000).value();
    resample_into_stream(more, std::vector<float>(1023, 0.1f));
    EXPECT_EQ(more.stream->resampler_input.size(), 1023u);
    resample_into_stream(more, std::vector<float>(1, 0.1f));
    EXPECT_TRUE(more.stream->resampler_input.empty()) << "the 1,024th sample sends the chunk through";
}

TEST(SpeechStream, CreatingTheStreamResetsTheGate) {
    auto detector = std::make_unique<ScriptedDetector>();
    // Ownership moves on into the gate and the stream, but the detector itself stays where it is.
    // The pointer is good for as long as the stream lives.
    auto *seen = detector.get();
    auto stream = create_resampler(std::make_unique<VoiceGate>(std::move(detector)), kStreamRate);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(seen->resets, 1);
    EXPECT_FALSE(stream->resampler);
}

TEST(SpeechStream, SendSegmentNumbersAndKeepsEverySegment) {
    StreamPipeline pipeline;
    auto [sender, receiver] = make_channel<NumberedSegment>();
    pipeline.sender = sender;
    // Leaves the pipeline with the only sender. Once that is reset too the channel closes, which
    // lets the recv loop below end.
    sender.reset();
    send_segment(pipeline, {{1.0f, 2.0f}, SegmentKind::SpeechEnded});
    send_segment(pipeline, {{3.0f}, SegmentKind::Final});
    pipeline.sender.reset();
    send_segment(pipeline, {{4.0f}, SegmentKind::Final}); // no worker any more: counted and kept
    EXPECT_EQ(pipeline.segments_sent, 3u);
    EXPECT_EQ(pipeline.all_segments, (std::vector<float>{1, 2, 3, 4}));
    std::vector<std::uint64_t> numbers;
    while (auto segment = receiver.recv()) numbers.push_back(segment->number);
    // The third segment would have had number 2. It was sent without a sender, so it is in
    // all_segments but never reaches the receiver.
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1}));
}

// Runs the segment worker with scripted hooks. The first sample picks the answer: a negative one
// fails, and n gives n letters "a". A second sample adds " raw", which clean strips, so a test can
// tell raw text from cleaned text.
struct WorkerRun {
    DictationSegments dictation;
    std::vector<std::string> published;
    bool current = true;
    SegmentWorkerHooks hooks;
    // The hooks capture this, so a WorkerRun must not be copied or moved once made. They read
    // current at each call, so a test can change it after construction.
    WorkerRun() {
        hooks.transcribe = [](std::span<const float> samples) -> std::expected<std::string, std::string> {
            if (samples[0] < 0) return std::unexpected(std::string("worker gone"));
            return std::string(static_cast<std::size_t>(samples[0]), 'a') + (samples.size() > 1 ? " raw" : "");
        };
        hooks.clean = [](const std::string &text) { return text.ends_with(" raw") ? text.substr(0, text.size() - 4) : text; };
        hooks.is_current = [this] { return current; };
        hooks.publish_live_text = [this](const std::string &text) { published.push_back(text); };
    }
    // Everything runs on the calling thread. The segments are queued first and the sender is
    // dropped, so the worker drains the channel and returns instead of waiting for more.
    void run(const std::vector<std::vector<float>> &segments) {
        auto [sender, receiver] = make_channel<NumberedSegment>();
        std::uint64_t number = 0;
        for (const auto &samples : segments) sender.try_send({samples, number++});
        sender.reset();
        run_segment_worker(std::move(receiver), dictation, hooks);
    }
    std::vector<std::optional<std::string>> results() {
        std::vector<std::optional<std::string>> out;
        for (const auto &r : dictation.results) out.push_back(r.text);
        return out;
    }
};

TEST(SegmentWorker, PreviewAndResults) {
    WorkerRun run;
    run.run({{3.0f, 0.0f}, {-1.0f}, {0.0f}, {150.0f}, {100.0f}});
    // Results keep the raw text, one for each segment in order. A failed segment holds its place
    // as nullopt, distinct from the empty string of a segment in which nothing was heard.
    EXPECT_EQ(run.results(), (std::vector<std::optional<std::string>>{"aaa raw", std::nullopt, "", std::string(150, 'a'),
                                                                      std::string(100, 'a')}));
    // Empty text is not previewed; the preview shows its last 200 characters.
    ASSERT_EQ(run.published.size(), 3u);
    EXPECT_EQ(run.published[0], "aaa");
    EXPECT_EQ(run.published[1], "aaa " + std::string(150, 'a'));
    // The joined preview is 3 + 1 + 150 + 1 + 100 = 255 characters. Its last 200 are 99 letters,
    // the space and the final 100.
    EXPECT_EQ(run.published[2], std::string(99, 'a') + " " + std::string(100, 'a'));
}

TEST(SegmentWorker, CancelAndStaleDictation) {
    WorkerRun stale;
    // Another dictation has taken over: the text is still recorded, but the live preview must not
    // change.
    stale.current = false;
    stale.run({{2.0f}});
    EXPECT_TRUE(stale.published.empty());
    EXPECT_EQ(stale.results(), (std::vector<std::optional<std::string>>{"aa"}));

    WorkerRun cancelled;
    cancelled.hooks.transcribe = [&](std::span<const float>) -> std::expected<std::string, std::string> {
        cancelled.dictation.cancel = true; // cancelled while the first segment runs
        return std::string("late");
    };
    // Cancelling during the first segment also stops the second from being transcribed, so only
    // one result is there.
    cancelled.run({{1.0f}, {1.0f}});
    EXPECT_TRUE(cancelled.published.empty());
    EXPECT_EQ(cancelled.results(), (std::vector<std::optional<std::string>>{"late"})) << "the result is kept, not shown";
}

TEST(SegmentWorker, CurrentDictation) {
    CurrentDictation state;
    // Before any session is set not even number 0 is current, so a default value cannot pass for a
    // running dictation.
    EXPECT_FALSE(is_current_dictation(state, 0));
    state.session = 4;
    EXPECT_TRUE(is_current_dictation(state, 4));
    EXPECT_FALSE(is_current_dictation(state, 3));
}

TEST(LiveView, Tail) {
    // White space at the ends is trimmed before counting. A word cut by the limit is dropped if a
    // whole one follows: the last 5 of "abc def ghi" are "f ghi", which leaves "ghi". A lone cut
    // word is kept, as in "ghijk". The limit counts characters, not bytes: the accented case keeps
    // 4 characters in 7 bytes.
    const std::tuple<const char *, std::size_t, const char *> cases[] = {
        {"abc def ghi", 5, "ghi"},
        {"abc def ghi", 3, "ghi"},
        {"  abc def  ", 20, "abc def"},
        {"abc defghijk", 5, "ghijk"},
        {"abc defg ", 4, "defg"},
        {"abcdef gh", 4, "gh"},
        {"abc def\u00a0ghi", 5, "ghi"},   // no-break space is white space
        {"\u3000abc\u2003", 10, "abc"},     // so are ideographic and em spaces
        {"ab c\u00e9\u00e9\u00e9", 4, "c\u00e9\u00e9\u00e9"},
        {"", 5, ""},
    };
    for (const auto &[text, n, want] : cases) EXPECT_EQ(live_tail(text, n), want) << text << " " << n;
}

TEST(LiveView, TurnsAndTails) {
    LiveTranscript live;
    auto add = [&](std::string text, std::uint64_t start, std::uint64_t end, std::uint8_t source, bool skip = false) {
        live.entries.push_back({std::move(text), "", start, end, source, skip});
    };
    add("one", 0, 1'000, 0);
    add("two", 1'000, 20'999, 0);       // 19,999 ms after: same turn
    add("three", 21'000, 40'999, 0);    // 20,000 ms after: new turn
    add("skipped", 41'000, 41'500, 0, true);
    add(std::string(599, 'x'), 41'000, 42'000, 1); // other source: new turn
    add("fits", 43'000, 44'000, 1);     // the turn had fewer than 600 characters
    add("next", 44'000, 45'000, 1);     // now it has 600 or more
    live.flag = true;
    auto view = build_live_view(live);
    const std::vector<LiveTurn> want = {{"one two", 0, 0},
                                        {"three", 21'000, 0},
                                        {std::string(599, 'x') + " fits", 41'000, 1},
                                        {"next", 44'000, 1}};
    EXPECT_EQ(view.turns, want);
    // Each source has its own tail, which runs on across turns and leaves out skipped entries. For
    // source 1 the long run of x is cut by the tail's limit and so dropped as a broken word.
    EXPECT_EQ(view.tail[0], "one two three");
    EXPECT_EQ(view.tail[1], "fits next");
    EXPECT_TRUE(view.flag);

    LiveTranscript many;
    // The sources alternate, so each of the 60 entries is a turn of its own. Only the newest
    // kLiveTurns stay; starting at t10 means 50 of them.
    for (std::uint64_t i = 0; i < 60; ++i) many.entries.push_back({"t" + std::to_string(i), "", i, i, static_cast<std::uint8_t>(i % 2), false});
    auto last = build_live_view(many);
    ASSERT_EQ(last.turns.size(), kLiveTurns);
    EXPECT_EQ(last.turns.front().text, "t10");
}

TEST(LiveView, PublishesOnlyWhenBusyChanges) {
    LiveTranscript live;
    std::vector<LiveView> published;
    live.publish = [&](const LiveView &view) { published.push_back(view); };
    publish_live_view_if_busy_changed(live);
    EXPECT_TRUE(published.empty()) << "idle at the start, as last published";
    // A source is busy while fewer segments are done than queued: 2 against 0 here. The second
    // call sees the same state and must stay silent.
    live.queued[1]->store(2);
    publish_live_view_if_busy_changed(live);
    publish_live_view_if_busy_changed(live);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FALSE(published[0].busy[0]);
    EXPECT_TRUE(published[0].busy[1]);
    // One of two is done, so the source is still busy and nothing is published. Only when done
    // reaches 2 does the state turn idle and a second view go out.
    live.done[1]->store(1);
    publish_live_view_if_busy_changed(live);
    EXPECT_EQ(published.size(), 1u);
    live.done[1]->store(2);
    publish_live_view_if_busy_changed(live);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_FALSE(published[1].busy[1]);
}

} // namespace
} // namespace tolva
