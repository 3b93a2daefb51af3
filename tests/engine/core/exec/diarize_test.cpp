// Diarization: the segment builder against hand-computed tables, and sessions through the C interface
// on the scripted test family.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "core/diarize.h"
#include "test_families.h"
#include "transcribe.h"

namespace {

using transcribe::SpeakerSegmentEntry;
using Seg = std::tuple<int64_t, int64_t, int>; // t0, t1, speaker

// Checks how per-frame speaker probabilities become timed segments, first on the conversion
// function and the incremental builder, then through diarization sessions. The session tests fill
// one shared script with the probabilities and status codes the test family is to return, and read
// its counters to see what reached the family. A stream goes through begin, feeds and flush, and
// the script's reset count tells when the family was made to forget it. Segments from both levels
// are reduced to tuples of start, end and speaker, where speakers count from 1, so that expected
// tables can be written by hand.
std::vector<Seg> plain(const std::vector<SpeakerSegmentEntry> &v) {
    std::vector<Seg> out;
    for (const auto &e : v) {
        EXPECT_TRUE(std::isnan(e.confidence));
        out.emplace_back(e.t0_ms, e.t1_ms, e.speaker);
    }
    return out;
}

// The frame count is not stored but worked out as the number of probabilities divided by speakers,
// so probs must hold whole frames.
struct BuilderCase {
    const char *name;
    std::vector<float> probs; // frame-major
    int speakers;
    double frame_ms;
    std::vector<Seg> want;
};

TEST(ProbsToSegments, HandComputedTables) {
    // Frame i covers i * frame_ms to (i + 1) * frame_ms. In the first case frames 1 and 2 are
    // above 0.5, giving 10 to 30. A speaker still active in the last frame is closed at the end of
    // that frame: 3 * 80 = 240. Rounding is applied to the final times: 2.5 becomes 3 and 12.5
    // becomes 13, where rounding halves to even would give 2 and 12.
    const BuilderCase cases[] = {
        {"exactly 0.5 is silence", {0.5f, 0.51f, 0.51f, 0.5f}, 1, 10.0, {{10, 30, 1}}},
        {"active from first to last frame", {0.9f, 0.9f, 0.9f}, 1, 80.0, {{0, 240, 1}}},
        {"grouped by speaker, not by time",
         // frame:  0: s2   1: s1+s2  2: s1   3: -    4: s2
         {0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.2f, 0.7f},
         2,
         40.0,
         {{40, 120, 1}, {0, 80, 2}, {160, 200, 2}}},
        {"halves round away from zero", {0.0f, 1.0f, 1.0f, 1.0f, 0.0f}, 1, 2.5, {{3, 10, 1}}},
        {"frame times 12.5 ms", {1.0f, 0.0f, 1.0f}, 1, 12.5, {{0, 13, 1}, {25, 38, 1}}},
        {"nobody speaks", {0.0f, 0.2f, 0.0f, 0.3f}, 2, 10.0, {}},
    };
    for (const auto &c : cases) {
        std::vector<SpeakerSegmentEntry> out;
        transcribe::probs_to_segments(c.probs.data(), static_cast<int>(c.probs.size()) / c.speakers, c.speakers,
                                      c.frame_ms, out);
        EXPECT_EQ(plain(out), c.want) << c.name;
    }
}

// Follows the builder over two pushes, with a snapshot after each. A snapshot includes speakers
// who are still talking and ends them at the time reached so far, without closing them, so a later
// push can extend the same segment.
TEST(DiarizeSegmentBuilder, ProvisionalSegmentsWhileSpeakersTalk) {
    transcribe::DiarizeSegmentBuilder b;
    b.reset();
    const float first[] = {0.9f, 0.1f, 0.9f, 0.9f}; // 2 frames x 2 speakers
    b.push(first, 2, 2, 80.0);
    std::vector<SpeakerSegmentEntry> snap;
    b.snapshot(snap);
    // Speaker 1 is active in frames 0 and 1, speaker 2 in frame 1 alone. Both are still open and
    // end provisionally at 2 * 80 = 160.
    EXPECT_EQ(plain(snap), (std::vector<Seg>{{0, 160, 1}, {80, 160, 2}}));
    EXPECT_EQ(b.end_ms(), 160);
    const float second[] = {0.1f, 0.9f}; // speaker 1 stops, speaker 2 goes on
    // Times go on from the earlier push: this is frame 2, from 160 to 240. Speaker 1 keeps the end
    // of 160, and speaker 2 is extended instead of getting a second segment.
    b.push(second, 1, 2, 80.0);
    snap.clear();
    b.snapshot(snap);
    EXPECT_EQ(plain(snap), (std::vector<Seg>{{0, 160, 1}, {80, 240, 2}}));
    // Closing changes nothing visible here, since the open segment already ended at the time
    // reached.
    b.close();
    snap.clear();
    b.snapshot(snap);
    EXPECT_EQ(plain(snap), (std::vector<Seg>{{0, 160, 1}, {80, 240, 2}}));
    // Reset drops the segments and also sets the time back to 0, so the builder can take a new
    // recording.
    b.reset();
    snap.clear();
    b.snapshot(snap);
    EXPECT_TRUE(snap.empty());
    EXPECT_EQ(b.end_ms(), 0);
}

// The frame count is derived from the number of values, so it has to be computed before the vector
// is moved away. An empty vector gives a block of 0 frames; speakers must not be 0, as it is the
// divisor.
transcribe::DiarizeProbs block(std::vector<float> probs, int speakers, double frame_ms = 80.0) {
    transcribe::DiarizeProbs p;
    p.n_speakers = speakers;
    p.n_frames = static_cast<int>(probs.size()) / speakers;
    p.probs = std::move(probs);
    p.frame_ms = frame_ms;
    return p;
}

class DiarizeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The script is shared between tests, so statuses, blocks and counters left by the
        // previous one must be cleared first.
        exec_test::diarize_script() = {};
        model_ = exec_test::make_model(&exec_test::kDiarizeArch, TRANSCRIBE_ROLE_DIARIZE);
        ASSERT_EQ(transcribe_diarize_session_init(model_, nullptr, &s_), 0);
    }
    // The session goes before the model it was created on.
    void TearDown() override {
        transcribe_diarize_session_free(s_);
        transcribe_model_free(model_);
    }
    // Reads the segments through the public getters, so it shows what a caller would see at that
    // moment, provisional ends included.
    std::vector<Seg> segments() {
        std::vector<Seg> out;
        for (int i = 0; i < transcribe_diarize_n_segments(s_); ++i) {
            transcribe_speaker_segment g;
            transcribe_speaker_segment_init(&g);
            EXPECT_EQ(transcribe_diarize_get_segment(s_, i, &g), 0);
            out.emplace_back(g.t0_ms, g.t1_ms, g.speaker);
        }
        return out;
    }
    // Also checks on each call that the result struct and the count getter agree on the number of
    // segments.
    int64_t duration() {
        transcribe_diarize_result r;
        transcribe_diarize_result_init(&r);
        EXPECT_EQ(transcribe_diarize_get_result(s_, &r), 0);
        EXPECT_EQ(r.n_segments, transcribe_diarize_n_segments(s_));
        return r.duration_ms;
    }
    transcribe_model *model_ = nullptr;
    // Stays null if session creation fails in SetUp; the free function accepts null, so TearDown
    // can still run.
    transcribe_diarize_session *s_ = nullptr;
    // One second of audio at 16 samples per ms. Its content does not shape the segments, which
    // come from the script.
    std::vector<float> audio_ = std::vector<float>(16000, 0.0f);
};

TEST_F(DiarizeFixture, RunTurnsProbabilitiesIntoSegments) {
    // Three frames of two speakers: speaker 1 is active in frames 0 and 1, speaker 2 in frames 1
    // and 2. That gives 0 to 160 and 80 to 240.
    exec_test::diarize_script().whole = block({0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f}, 2);
    ASSERT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, nullptr), 0);
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 160, 1}, {80, 240, 2}}));
    // The duration follows the audio length, 16000 / 16 = 1000, and not the 240 ms the three
    // frames cover.
    EXPECT_EQ(duration(), 1000) << "samples / 16";
    transcribe_speaker_segment g;
    transcribe_speaker_segment_init(&g);
    ASSERT_EQ(transcribe_diarize_get_segment(s_, 0, &g), 0);
    EXPECT_TRUE(std::isnan(g.confidence));
    // Index 2 is one past the two segments. The call still returns 0, and speaker 0 can mean
    // "none" because real speakers start at 1.
    ASSERT_EQ(transcribe_diarize_get_segment(s_, 2, &g), 0);
    EXPECT_EQ(g.speaker, 0) << "out of range: cleared";

    exec_test::diarize_script().run_status = TRANSCRIBE_ERR_BACKEND;
    // The earlier run left two segments, so a count of 0 below shows that the failure removed
    // them.
    EXPECT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, nullptr), TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(transcribe_diarize_n_segments(s_), 0) << "a failed run leaves no segments";
}

TEST_F(DiarizeFixture, RunChecks) {
    EXPECT_EQ(transcribe_diarize_run(s_, nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_diarize_run(s_, audio_.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    audio_[5] = NAN;
    EXPECT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // Repaired so that the struct size is the one remaining reason for the next refusal.
    audio_[5] = 0;
    transcribe_diarize_params p;
    transcribe_diarize_params_init(&p);
    p.struct_size = 8;
    EXPECT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, &p), TRANSCRIBE_ERR_STRUCT_SIZE);

    // The family's own check runs only when an extension is given.
    auto &d = exec_test::diarize_script();
    d.whole = block({0.9f}, 1);
    transcribe_diarize_params_init(&p);
    ASSERT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, &p), 0);
    EXPECT_EQ(d.validate_calls, 0);
    const transcribe_ext_header ext{16, exec_test::kTestExtKind, 0};
    p.ext = &ext;
    ASSERT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, &p), 0);
    EXPECT_EQ(d.validate_calls, 1);
    d.validate_status = TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    EXPECT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // The family is still scripted to answer with the unsupported-task status. Getting the
    // invalid-argument status instead shows that an unknown extension kind is refused without
    // relying on the family's verdict.
    const transcribe_ext_header other{16, 0x4F544845u, 0};
    p.ext = &other;
    EXPECT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, &p), TRANSCRIBE_ERR_INVALID_ARG);
    // The kind is right but the size is smaller than the header, which is reported as a
    // struct-size error.
    const transcribe_ext_header tiny{8, exec_test::kTestExtKind, 0};
    p.ext = &tiny;
    EXPECT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
}

TEST_F(DiarizeFixture, RunRefusesProbabilitiesThatDoNotFitTheirShape) {
    auto bad = block({0.9f, 0.9f}, 1);
    // Overrides the derived count: 3 frames of 1 speaker need 3 values, and there are 2. Without
    // the check the conversion would read past the end.
    bad.n_frames = 3;
    exec_test::diarize_script().whole = bad;
    EXPECT_EQ(transcribe_diarize_run(s_, audio_.data(), 16000, nullptr), TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(transcribe_diarize_n_segments(s_), 0);
}

TEST_F(DiarizeFixture, StreamShowsProvisionalSegmentsThenClosesThem) {
    auto &d = exec_test::diarize_script();
    // A feed takes the next block, and the flush takes the last one. From the second block on, the
    // frames are 0 and 1, then 2, then 3.
    d.blocks = {block({}, 2), block({0.9f, 0.1f, 0.9f, 0.9f}, 2), block({0.1f, 0.9f}, 2), block({0.1f, 0.9f}, 2)};
    d.blocks[0].n_speakers = 0; // a family still gathering audio may not even report its speakers
    ASSERT_EQ(transcribe_diarize_stream_begin(s_, nullptr), 0);
    ASSERT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 1000), 0);
    EXPECT_TRUE(segments().empty());
    ASSERT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 2560), 0);
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 160, 1}, {80, 160, 2}}));
    // While the stream runs the duration is the time covered by frames, 2 * 80 = 160, although
    // 3560 samples have already been fed.
    EXPECT_EQ(duration(), 160);
    // Even without new samples the family is asked, and its next block extends speaker 2 to 240.
    ASSERT_EQ(transcribe_diarize_stream_feed(s_, nullptr, 0), 0) << "an empty feed is accepted";
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 160, 1}, {80, 240, 2}}));
    ASSERT_EQ(transcribe_diarize_stream_flush(s_), 0);
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 160, 1}, {80, 320, 2}})) << "closed at the end or later";
    // After the flush the duration comes from the samples: 1000 + 2560 = 3560, and 3560 / 16 gives
    // 222 in whole milliseconds. Speaker 2 ends at 320, beyond that, because segments end on frame
    // borders.
    EXPECT_EQ(duration(), 3560 / 16);
    EXPECT_EQ(d.resets, 1) << "flush ends the stream";
    EXPECT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 10), TRANSCRIBE_ERR_INVALID_ARG) << "not streaming";
}

TEST_F(DiarizeFixture, StreamFailureTearsDownAndResetKeepsSegments) {
    auto &d = exec_test::diarize_script();
    d.blocks = {block({0.9f, 0.9f}, 1)};
    ASSERT_EQ(transcribe_diarize_stream_begin(s_, nullptr), 0);
    ASSERT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 100), 0);
    // A reset asked for by the caller ends the stream but keeps its segments, unlike a failure,
    // which clears them.
    transcribe_diarize_stream_reset(s_);
    EXPECT_EQ(d.resets, 1);
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 160, 1}})) << "reset keeps the segments";
    transcribe_diarize_stream_reset(s_);
    EXPECT_EQ(d.resets, 1) << "reset is a no-op when no stream runs";

    // Rewinds the script so that the next stream gets the same block again.
    d.next_block = 0;
    ASSERT_EQ(transcribe_diarize_stream_begin(s_, nullptr), 0);
    EXPECT_EQ(transcribe_diarize_n_segments(s_), 0) << "begin clears the segments";
    ASSERT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 100), 0);
    d.feed_status = TRANSCRIBE_ERR_BACKEND;
    // The failure clears segments and duration and resets the family, and the stream is over, so
    // the flush below is refused too.
    EXPECT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 100), TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(transcribe_diarize_n_segments(s_), 0);
    EXPECT_EQ(duration(), 0);
    EXPECT_EQ(d.resets, 2);
    EXPECT_EQ(transcribe_diarize_stream_flush(s_), TRANSCRIBE_ERR_INVALID_ARG);

    // A refused call ends the stream as a failed one does: going on would splice the audio around the
    // refused piece.
    d.feed_status = 0;
    const float inf[2] = {0, INFINITY};
    const float nan[1] = {NAN};
    transcribe_diarize_params short_params;
    transcribe_diarize_params_init(&short_params);
    short_params.struct_size = 8;
    // Calls that must end a running stream. They are kept as functions because each has to be made
    // later, inside the loop, on a stream that has just been started. The last row shows that a
    // refused begin also ends the stream already running.
    const struct {
        const char *name;
        std::function<int()> call;
        int status;
    } refused[] = {
        {"an infinite sample", [&] { return transcribe_diarize_stream_feed(s_, inf, 2); }, TRANSCRIBE_ERR_INVALID_ARG},
        {"a NaN sample", [&] { return transcribe_diarize_stream_feed(s_, nan, 1); }, TRANSCRIBE_ERR_INVALID_ARG},
        {"null samples with a count", [&] { return transcribe_diarize_stream_feed(s_, nullptr, 3); },
         TRANSCRIBE_ERR_INVALID_ARG},
        {"a negative count", [&] { return transcribe_diarize_stream_feed(s_, audio_.data(), -1); },
         TRANSCRIBE_ERR_INVALID_ARG},
        {"a begin with a short parameter struct", [&] { return transcribe_diarize_stream_begin(s_, &short_params); },
         TRANSCRIBE_ERR_STRUCT_SIZE},
    };
    for (const auto &c : refused) {
        d.next_block = 0;
        ASSERT_EQ(transcribe_diarize_stream_begin(s_, nullptr), 0) << c.name;
        ASSERT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 100), 0) << c.name;
        // Makes sure there are segments to lose; otherwise the count of 0 after the refusal would
        // prove nothing.
        ASSERT_GT(transcribe_diarize_n_segments(s_), 0) << c.name;
        // The counter keeps growing over the rows, so the check compares with its value just
        // before the call.
        const int resets = d.resets;
        EXPECT_EQ(c.call(), c.status) << c.name;
        EXPECT_EQ(d.resets, resets + 1) << c.name << ": the family forgets the stream";
        EXPECT_EQ(transcribe_diarize_n_segments(s_), 0) << c.name;
        EXPECT_EQ(duration(), 0) << c.name;
        EXPECT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 5), TRANSCRIBE_ERR_INVALID_ARG)
            << c.name << ": the stream has ended";
    }
    // A whole-recording run ends the stream.
    ASSERT_EQ(transcribe_diarize_stream_begin(s_, nullptr), 0);
    // Taken after the begin, so the one extra reset counted below belongs to the run.
    const int resets_before_run = d.resets;
    d.whole = block({0.9f}, 1);
    ASSERT_EQ(transcribe_diarize_run(s_, audio_.data(), 160, nullptr), 0);
    EXPECT_EQ(d.resets, resets_before_run + 1);
    EXPECT_EQ(transcribe_diarize_stream_flush(s_), TRANSCRIBE_ERR_INVALID_ARG);
}

// A stop asked by the abort callback is no failure: the stream goes on, the frames handed out before
// the stop are published, and the stopped feed's samples count. After a stopped flush only the flush
// goes on.
TEST_F(DiarizeFixture, AStoppedCallLeavesTheStreamGoing) {
    auto &d = exec_test::diarize_script();
    // One frame per block. Three feeds and the stopped flush use up the four blocks, one of the
    // feeds being stopped as well.
    d.blocks = {block({0.9f, 0.1f}, 2), block({0.9f, 0.9f}, 2), block({0.1f, 0.9f}, 2), block({0.1f, 0.1f}, 2)};
    ASSERT_EQ(transcribe_diarize_stream_begin(s_, nullptr), 0);
    ASSERT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 800), 0);
    d.feed_status = TRANSCRIBE_ERR_ABORTED;
    EXPECT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 800), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(d.resets, 0) << "the stream goes on";
    // Frame 1 came from the stopped call. It extends speaker 1 to 160 and starts speaker 2 at 80;
    // had it been dropped, speaker 2 would be missing here.
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 160, 1}, {80, 160, 2}})) << "the stopped call's frame is published";
    d.feed_status = 0;
    ASSERT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 800), 0);
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 160, 1}, {80, 240, 2}}));

    d.feed_status = TRANSCRIBE_ERR_ABORTED;
    // The feed status applies to the flush as well. This stopped flush takes the fourth block, in
    // which nobody speaks.
    EXPECT_EQ(transcribe_diarize_stream_flush(s_), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(d.resets, 0);
    d.feed_status = 0;
    // The same code as for a feed without a stream, but here the stream is kept: the family is not
    // reset and the segments stay.
    EXPECT_EQ(transcribe_diarize_stream_feed(s_, audio_.data(), 800), TRANSCRIBE_ERR_INVALID_ARG)
        << "a feed after a stopped flush";
    EXPECT_EQ(d.next_block, 4u) << "the family never saw it";
    EXPECT_EQ(d.resets, 0) << "the refused feed leaves the flush to be called again";
    ASSERT_EQ(transcribe_diarize_stream_flush(s_), 0);
    EXPECT_EQ(d.resets, 1) << "flush ends the stream";
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 160, 1}, {80, 240, 2}}));
    // 2400 samples / 16 = 150 ms, against 100 ms if the stopped feed were left out.
    EXPECT_EQ(duration(), 3 * 800 / 16) << "the stopped feed's samples count";
}

TEST(DiarizeInterface, InfoAndSessionChecks) {
    transcribe_model *asr = exec_test::make_model(&exec_test::kSerialArch, TRANSCRIBE_ROLE_ASR);
    transcribe_model *offline = exec_test::make_model(&exec_test::kDiarizeOfflineArch, TRANSCRIBE_ROLE_DIARIZE);
    transcribe_model *streaming = exec_test::make_model(&exec_test::kDiarizeArch, TRANSCRIBE_ROLE_DIARIZE);
    transcribe_diarize_info info;
    transcribe_diarize_info_init(&info);
    EXPECT_EQ(transcribe_diarize_get_info(asr, &info), TRANSCRIBE_ERR_ROLE_UNSUPPORTED);
    EXPECT_EQ(transcribe_diarize_get_info(streaming, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    ASSERT_EQ(transcribe_diarize_get_info(streaming, &info), 0);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.max_speakers, 4);
    EXPECT_EQ(info.streaming, 1);
    // The struct is reused and still says 1 from the streaming model, so the 0 below must have
    // been written by this call.
    ASSERT_EQ(transcribe_diarize_get_info(offline, &info), 0);
    EXPECT_EQ(info.streaming, 0);
    info.struct_size = 12;
    EXPECT_EQ(transcribe_diarize_get_info(offline, &info), TRANSCRIBE_ERR_STRUCT_SIZE);

    // A non-null value that is never followed. It shows that a refused init sets the output to
    // null instead of leaving it alone.
    transcribe_diarize_session *s = reinterpret_cast<transcribe_diarize_session *>(0x1);
    EXPECT_EQ(transcribe_diarize_session_init(asr, nullptr, &s), TRANSCRIBE_ERR_ROLE_UNSUPPORTED);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(transcribe_diarize_session_init(nullptr, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_diarize_session_params sp;
    transcribe_diarize_session_params_init(&sp);
    sp.n_threads = -1;
    EXPECT_EQ(transcribe_diarize_session_init(offline, &sp, &s), TRANSCRIBE_ERR_INVALID_ARG);
    // The thread count is made valid again so that the short struct is the remaining fault.
    sp.n_threads = 3;
    sp.struct_size = 8;
    EXPECT_EQ(transcribe_diarize_session_init(offline, &sp, &s), TRANSCRIBE_ERR_STRUCT_SIZE);
    // A model loaded for its metadata alone cannot carry a session. The flag is cleared again
    // because the same model is used below.
    offline->metadata_only = true;
    EXPECT_EQ(transcribe_diarize_session_init(offline, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    offline->metadata_only = false;
    sp.struct_size = sizeof sp;
    ASSERT_EQ(transcribe_diarize_session_init(offline, &sp, &s), 0);
    EXPECT_EQ(s->n_threads, 3);
    // A family without streaming answers that it is not implemented, which a caller can tell apart
    // from a wrong argument.
    EXPECT_EQ(transcribe_diarize_stream_begin(s, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    transcribe_timings t;
    transcribe_timings_init(&t);
    EXPECT_EQ(transcribe_diarize_get_timings(s, &t), 0);
    t.struct_size = 16;
    EXPECT_EQ(transcribe_diarize_get_timings(s, &t), TRANSCRIBE_ERR_STRUCT_SIZE);
    transcribe_diarize_result r;
    transcribe_diarize_result_init(&r);
    r.struct_size = 16;
    EXPECT_EQ(transcribe_diarize_get_result(s, &r), TRANSCRIBE_ERR_STRUCT_SIZE);
    // Freed before its model; the next line shows that null is accepted.
    transcribe_diarize_session_free(s);
    transcribe_diarize_session_free(nullptr);
    transcribe_model_free(asr);
    transcribe_model_free(offline);
    transcribe_model_free(streaming);
}

} // namespace
