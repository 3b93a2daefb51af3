// Batch runs through the C interface on the test families: the batch equals one run per utterance,
// failures stay per utterance, and an abort pads the list.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_families.h"
#include "transcribe.h"

namespace {

using exec_test::make_model;
using tolva::test::LogCapture;

// Builds small batches of synthetic audio, runs them through the C interface and compares what the
// getters report with known texts, times and status codes. A test creates a session on a fresh
// model, wraps its audio in an object that supplies the parallel pointer and count arrays, runs
// it, and then reads the results by utterance index. The getters read state held in the session,
// so what one run left must be copied out before the next run replaces it. The loops over two
// model families hold the serial and the batched path to the same expectations.
struct Utterance {
    std::vector<float> samples;
};

// The length and the first sample identify an utterance in the expected texts: 1600 samples
// starting with 0.25 read back as "u1600:25". n must be at least 1, because the first element is
// written unconditionally.
std::vector<float> audio(int n, float first) {
    std::vector<float> v(static_cast<size_t>(n), 0.01f);
    v[0] = first;
    return v;
}

// One test session on a fresh model of the given family.
class Fixture {
public:
    // The features are set before the session is created, so the session starts on a model that
    // already has them.
    explicit Fixture(const transcribe::Arch *arch, uint64_t features = 0) {
        model_ = make_model(arch, TRANSCRIBE_ROLE_ASR);
        model_->features = features;
        if (transcribe_session_init(model_, nullptr, &session_) != 0) throw std::runtime_error("session");
    }
    // The session goes first because it was created on the model.
    ~Fixture() {
        transcribe_session_free(session_);
        transcribe_model_free(model_);
    }
    transcribe_session *s() { return session_; }

private:
    transcribe_model *model_ = nullptr;
    transcribe_session *session_ = nullptr;
};

// Owns the samples and keeps pointers into them, so the inner vectors must not be resized or
// replaced after construction. Changing a sample in place is fine and is seen by the next run.
// Tests also overwrite single entries of ptrs and counts to make one utterance bad.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    // The pointers are taken from the member after the move, not from the parameter, so they stay
    // valid as long as this object lives.
    explicit Batch(std::vector<std::vector<float>> a) : audio(std::move(a)) {
        for (auto &x : audio) {
            ptrs.push_back(x.data());
            counts.push_back(static_cast<int>(x.size()));
        }
    }
    // The utterance count comes from ptrs, and counts must stay the same length.
    int run(transcribe_session *s, const transcribe_run_params *p = nullptr) {
        return transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(ptrs.size()), p);
    }
};

// What one utterance's result looks like through the getters.
struct Seen {
    int status;
    std::string text, raw, lang;
    int kind;
    std::vector<std::string> tokens;
    std::vector<std::pair<int64_t, int64_t>> token_times;
    std::vector<std::string> segments;
    bool operator==(const Seen &) const = default;
};

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function that returns void. The
// loops stay below the reported counts, as a getter asked for an index past the end hands back a
// null text, which must not reach std::string.
Seen read_batch(transcribe_session *s, int i) {
    Seen r{transcribe_batch_status(s, i), transcribe_batch_full_text(s, i), transcribe_batch_raw_text(s, i),
           transcribe_batch_detected_language(s, i), transcribe_batch_returned_timestamp_kind(s, i), {}, {}, {}};
    for (int j = 0; j < transcribe_batch_n_tokens(s, i); ++j) {
        transcribe_token t;
        // The init call sets the struct size that the getter checks, so it has to come before the
        // read.
        transcribe_token_init(&t);
        EXPECT_EQ(transcribe_batch_get_token(s, i, j, &t), 0);
        r.tokens.push_back(t.text);
        r.token_times.emplace_back(t.t0_ms, t.t1_ms);
    }
    for (int j = 0; j < transcribe_batch_n_segments(s, i); ++j) {
        transcribe_segment g;
        transcribe_segment_init(&g);
        EXPECT_EQ(transcribe_batch_get_segment(s, i, j, &g), 0);
        r.segments.push_back(g.text);
    }
    return r;
}

// The status is passed in, since for a single run it is the return value of transcribe_run. The
// field order matches read_batch, which makes the two results directly comparable.
Seen read_single(transcribe_session *s, int status) {
    Seen r{status, transcribe_full_text(s), transcribe_raw_text(s), transcribe_detected_language(s),
           transcribe_returned_timestamp_kind(s), {}, {}, {}};
    for (int j = 0; j < transcribe_n_tokens(s); ++j) {
        transcribe_token t;
        transcribe_token_init(&t);
        transcribe_get_token(s, j, &t);
        r.tokens.push_back(t.text);
        r.token_times.emplace_back(t.t0_ms, t.t1_ms);
    }
    for (int j = 0; j < transcribe_n_segments(s); ++j) {
        transcribe_segment g;
        transcribe_segment_init(&g);
        transcribe_get_segment(s, j, &g);
        r.segments.push_back(g.text);
    }
    return r;
}

// The order matters, because later checks address utterance 1 as the partial one with 800 samples
// and utterance 2 as the one that fails with no result. Good utterances stand at both ends, so the
// run has to carry on past three failures to reach the last.
const std::vector<std::vector<float>> kMixed = {
    audio(1600, 0.25f), audio(800, -0.8f) /* 18, partial */, audio(320, 0.9f) /* 8, nothing */,
    audio(4000, -0.9f) /* 19, partial */, audio(16, 0.5f)};

TEST(RunBatch, BatchEqualsOneRunPerUtterance) {
    for (const transcribe::Arch *arch : {&exec_test::kSerialArch, &exec_test::kBatchArch}) {
        SCOPED_TRACE(arch->name);
        std::vector<Seen> single;
        {
            // The inner scope frees this session before the batch starts, so the batch cannot pick
            // up anything the single runs left behind.
            Fixture f(arch);
            for (const auto &a : kMixed) {
                const int st = transcribe_run(f.s(), a.data(), static_cast<int>(a.size()), nullptr);
                // Read at once, because the next run on the session replaces the current result.
                single.push_back(read_single(f.s(), st));
            }
        }
        Fixture f(arch);
        Batch b(kMixed);
        // The call returns 0 although three of the five utterances fail; those failures show up in
        // the status of the utterance concerned.
        ASSERT_EQ(b.run(f.s()), 0);
        ASSERT_EQ(transcribe_batch_n_results(f.s()), 5);
        for (int i = 0; i < 5; ++i) {
            Seen got = read_batch(f.s(), i);
            // A failed utterance without a result reads as empty, like the single getters after that run.
            EXPECT_EQ(got, single[static_cast<size_t>(i)]) << "utterance " << i;
        }
        EXPECT_EQ(transcribe_batch_status(f.s(), 2), TRANSCRIBE_ERR_BACKEND);
        EXPECT_STREQ(transcribe_batch_full_text(f.s(), 1), "u800:-80");
        EXPECT_STREQ(transcribe_full_text(f.s()), "u1600:25") << "the current result is the first utterance's";
        EXPECT_EQ(transcribe_n_tokens(f.s()), 2);
    }
}

// The truncated utterance stands in the middle, so the flag has to survive the good one that
// follows it. The second batch uses the same session and shows that the flag is worked out afresh
// for a run.
TEST(RunBatch, SerialBatchSummarisesTruncation) {
    Fixture f(&exec_test::kSerialArch);
    Batch cut({audio(100, 0.1f), audio(100, -0.8f), audio(100, 0.2f)});
    ASSERT_EQ(cut.run(f.s()), 0);
    EXPECT_TRUE(transcribe_was_truncated(f.s())) << "a truncated utterance marks the whole batch";
    Batch clean({audio(100, 0.1f), audio(100, 0.2f)});
    ASSERT_EQ(clean.run(f.s()), 0);
    EXPECT_FALSE(transcribe_was_truncated(f.s()));
}

TEST(RunBatch, NullUtteranceFailsAloneInTheSerialPath) {
    for (const transcribe::Arch *arch : {&exec_test::kSerialArch, &exec_test::kBatchArch}) {
        Fixture f(arch);
        Batch b({audio(100, 0.1f), audio(100, 0.2f), audio(100, 0.3f)});
        // Two different faults: utterance 1 has a null pointer with its count still 100, utterance
        // 2 a valid pointer with a count of 0. Both get the invalid-argument status while the call
        // itself returns 0.
        b.ptrs[1] = nullptr;
        b.counts[2] = 0;
        ASSERT_EQ(b.run(f.s()), 0) << arch->name;
        EXPECT_EQ(transcribe_batch_status(f.s(), 0), 0);
        EXPECT_EQ(transcribe_batch_status(f.s(), 1), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_EQ(transcribe_batch_status(f.s(), 2), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_STREQ(transcribe_batch_full_text(f.s(), 0), "u100:10");
        // A failed utterance yields an empty string rather than a null pointer.
        EXPECT_STREQ(transcribe_batch_full_text(f.s(), 1), "");
    }
}

// Counts the polls and asks for a stop once the allowance is used up. With allowed = 2 the first
// two polls return false, and the third and later ones return true.
struct AbortAfter {
    int allowed;
    int calls = 0;
    // Static so that it can be passed as a plain function pointer; the object itself arrives
    // through the user-data argument and must outlive the run.
    static bool poll(void *self) {
        auto *a = static_cast<AbortAfter *>(self);
        return ++a->calls > a->allowed;
    }
};

TEST(RunBatch, AbortMidBatchPadsWithStatus13) {
    for (const transcribe::Arch *arch : {&exec_test::kSerialArch, &exec_test::kBatchArch}) {
        SCOPED_TRACE(arch->name);
        Fixture f(arch);
        AbortAfter abort{2};
        transcribe_set_abort_callback(f.s(), &AbortAfter::poll, &abort);
        // With two polls allowed, utterances 0 and 1 finish and 2 to 4 are padded, in both
        // families.
        Batch b({audio(100, 0.1f), audio(100, 0.2f), audio(100, 0.3f), audio(100, 0.4f), audio(100, 0.5f)});
        EXPECT_EQ(b.run(f.s()), TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(transcribe_was_aborted(f.s()));
        // The list has the full batch length even after a stop, so a caller can index it by
        // utterance without checking how far the run got.
        ASSERT_EQ(transcribe_batch_n_results(f.s()), 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(transcribe_batch_status(f.s(), i), i < 2 ? 0 : TRANSCRIBE_ERR_ABORTED) << i;
            EXPECT_EQ(std::string(transcribe_batch_full_text(f.s(), i)).empty(), i >= 2) << i;
            // A finished utterance has two tokens, split before the colon; a padded one has none.
            EXPECT_EQ(transcribe_batch_n_tokens(f.s(), i), i < 2 ? 2 : 0) << i;
        }
        EXPECT_STREQ(transcribe_full_text(f.s()), "u100:10");
    }
}

TEST(RunBatch, RefusalsLeaveThePreviousBatchAlone) {
    LogCapture log;
    // The model is given the prefix feature, so the refusal of a prefix below comes from the batch
    // rule and not from a model that lacks the feature.
    Fixture f(&exec_test::kSerialArch, uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
    Batch ok({audio(100, 0.1f), audio(100, 0.2f)});
    ASSERT_EQ(ok.run(f.s()), 0);

    Batch inf({audio(100, 0.1f), audio(100, 0.2f)});
    // Changed in place after construction, so the stored pointer sees it. The bad sample lies in
    // the middle of the second utterance, which the log message counts from zero as utterance 1.
    inf.audio[1][50] = INFINITY;
    EXPECT_EQ(inf.run(f.s()), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_run_batch: utterance 1 has non-finite samples (NaN / Inf)"));

    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prefix = "Hello";
    EXPECT_EQ(ok.run(f.s(), &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "transcribe_run_batch: a transcript prefix is per-utterance and is not accepted in a batch"));
    p.prefix = "";
    p.struct_size = 60;
    EXPECT_EQ(ok.run(f.s(), &p), TRANSCRIBE_ERR_STRUCT_SIZE);
    // Starting afresh restores the struct size, leaving the timestamp kind as the one thing to
    // refuse.
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; // above the model's SEGMENT
    EXPECT_EQ(ok.run(f.s(), &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
    EXPECT_EQ(transcribe_run_batch(f.s(), ok.ptrs.data(), ok.counts.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_run_batch(f.s(), nullptr, ok.counts.data(), 2, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_run_batch(nullptr, ok.ptrs.data(), ok.counts.data(), 2, nullptr), TRANSCRIBE_ERR_INVALID_ARG);

    // None of the refused calls has touched the list: it still holds the two results of the first
    // run.
    EXPECT_EQ(transcribe_batch_n_results(f.s()), 2);
    EXPECT_STREQ(transcribe_batch_full_text(f.s(), 1), "u100:20");
}

TEST(BatchGetters, AfterAPlainRunIndexZeroIsTheCurrentResult) {
    Fixture f(&exec_test::kSerialArch);
    // A session that has not run yet has no results, so even index 0 is invalid.
    EXPECT_EQ(transcribe_batch_n_results(f.s()), 0);
    EXPECT_EQ(transcribe_batch_status(f.s(), 0), TRANSCRIBE_ERR_INVALID_ARG);
    // Run first so that the plain run below has a two-entry list to discard.
    Batch b({audio(100, 0.1f), audio(100, 0.2f)});
    ASSERT_EQ(b.run(f.s()), 0);
    const auto a = audio(480, 0.3f);
    ASSERT_EQ(transcribe_run(f.s(), a.data(), 480, nullptr), 0);

    EXPECT_EQ(transcribe_batch_n_results(f.s()), 1) << "a run with audio discards the batch list";
    EXPECT_EQ(transcribe_batch_status(f.s(), 0), 0);
    EXPECT_EQ(transcribe_batch_status(f.s(), 1), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_STREQ(transcribe_batch_full_text(f.s(), 0), transcribe_full_text(f.s()));
    EXPECT_STREQ(transcribe_batch_full_text(f.s(), 1), "");
    EXPECT_EQ(transcribe_batch_n_tokens(f.s(), 0), 2);
    EXPECT_EQ(transcribe_batch_n_tokens(f.s(), 1), 0);
    transcribe_token t;
    transcribe_token_init(&t);
    ASSERT_EQ(transcribe_batch_get_token(f.s(), 0, 1, &t), 0);
    EXPECT_STREQ(t.text, ":30");
    // The end time is 480 samples / 16 per ms = 30 ms. It equals the number in the token text by
    // coincidence, as that one is the first sample 0.3 times 100.
    EXPECT_EQ(t.t1_ms, 30);
    // The struct still holds the token read above, so the null text shows that the getter clears
    // it. The call returns 0 even though the utterance index is out of range.
    ASSERT_EQ(transcribe_batch_get_token(f.s(), 1, 0, &t), 0);
    EXPECT_EQ(t.text, nullptr) << "index 1 selects nothing: cleared struct";

    transcribe_timings tm;
    transcribe_timings_init(&tm);
    EXPECT_EQ(transcribe_batch_get_timings(f.s(), 0, &tm), 0);
    // The expected decode times follow one microsecond per sample, so 480 samples give 0.48 ms.
    EXPECT_FLOAT_EQ(tm.decode_ms, 0.48f);
    // Timings differ from tokens here: an index out of range is an error and not a cleared struct.
    EXPECT_EQ(transcribe_batch_get_timings(f.s(), 1, &tm), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_batch_get_timings(f.s(), -1, &tm), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(BatchGetters, TimingsAndStructRules) {
    Fixture f(&exec_test::kBatchArch);
    Batch b({audio(1000, 0.1f), audio(2000, 0.2f), audio(3000, 0.3f)});
    ASSERT_EQ(b.run(f.s()), 0);
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    // The shared totals are divided in whole microseconds: 10 / 3 gives 3 us, or 0.003 ms, and 7 /
    // 3 gives 2 us, or 0.002 ms. Decode time belongs to the utterance itself, 3000 samples making
    // 3 ms.
    ASSERT_EQ(transcribe_batch_get_timings(f.s(), 2, &tm), 0);
    // The batched family shares an encode total of 10 us and a mel total of 7 us over three utterances.
    EXPECT_FLOAT_EQ(tm.encode_ms, 0.003f);
    EXPECT_FLOAT_EQ(tm.mel_ms, 0.002f);
    EXPECT_FLOAT_EQ(tm.decode_ms, 3.0f);
    EXPECT_EQ(transcribe_batch_get_timings(f.s(), 3, &tm), TRANSCRIBE_ERR_INVALID_ARG) << "index equal to the length";
    tm.struct_size = 20;
    EXPECT_EQ(transcribe_batch_get_timings(f.s(), 0, &tm), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_batch_get_timings(f.s(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);

    transcribe_segment g;
    transcribe_segment_init(&g);
    EXPECT_EQ(transcribe_batch_get_segment(f.s(), 0, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    g.struct_size = 40;
    EXPECT_EQ(transcribe_batch_get_segment(f.s(), 0, 0, &g), TRANSCRIBE_ERR_STRUCT_SIZE);
    transcribe_segment_init(&g);
    ASSERT_EQ(transcribe_batch_get_segment(f.s(), 1, 0, &g), 0);
    EXPECT_STREQ(g.text, "u2000:20");
    // 2000 samples / 16 per ms = 125 ms.
    EXPECT_EQ(g.t1_ms, 125);
    // Utterance 1 has a single segment, so index 1 is past its end. The getter returns 0 and
    // clears the text left from the read above, but keeps the struct size, so the struct can be
    // used again without another init.
    ASSERT_EQ(transcribe_batch_get_segment(f.s(), 1, 1, &g), 0);
    EXPECT_EQ(g.text, nullptr);
    EXPECT_EQ(g.struct_size, sizeof g);
    transcribe_speaker_segment sp;
    transcribe_speaker_segment_init(&sp);
    // No speaker segments exist here, yet the getter still returns 0, as the token and segment
    // getters do past their end.
    EXPECT_EQ(transcribe_batch_get_speaker_segment(f.s(), 0, 0, &sp), 0);
    EXPECT_EQ(transcribe_batch_n_speaker_segments(f.s(), 0), 0);
    EXPECT_EQ(transcribe_batch_n_results(nullptr), 0);
    EXPECT_STREQ(transcribe_batch_full_text(nullptr, 0), "");
}

} // namespace
