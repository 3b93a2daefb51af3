// The host decoders on hand-built tiny heads. The joint passes each encoder frame straight through
// to its logits (identity projections around a shifted relu), so a frame's values steer that step's
// token and duration; a second set of random heads is checked against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "arch/parakeet/decoder.h"
#include "log_capture.h"
#include "reference_decoders.h"

namespace tolva::test::parakeet {
namespace {

namespace pk = transcribe::parakeet;

constexpr int kV = 4; // ids 0..2 and the blank 3
constexpr int32_t kBlank = 3;
// The predictor bias adds this and the output bias takes it off again, so the relu between them
// sees only positive sums. A logit of 5 becomes 55, passes the relu and comes back as 5; 0 travels
// as 50. Values below -50 would be clipped, so the frames in these tests must stay above that.
constexpr float kShift = 50.0f;

// Row-major and column-major agree for an identity, so the layout the builders expect does not
// matter here.
std::vector<float> identity(int n) {
    std::vector<float> m(static_cast<size_t>(n) * n, 0.0f);
    for (int i = 0; i < n; ++i) m[static_cast<size_t>(i) * n + i] = 1.0f;
    return m;
}

// Fills a predictor of the given sizes and builds its tensors. A null rng gives all zeros;
// otherwise the draws run embedding first, then wx, wh and bias layer by layer, so a fixed seed
// gives the same sequence of draws only while this order stands. ASSERT_TRUE needs a void
// function, hence the result through `p`; a failure leaves this helper, not the calling test.
void make_predictor(pk::HostPredictor &p, int H, int V, int layers, std::mt19937 *rng) {
    std::normal_distribution<float> g(0.0f, 0.5f);
    const auto fill = [&](size_t n) {
        std::vector<float> v(n, 0.0f);
        if (rng != nullptr) {
            for (float &x : v) x = g(*rng);
        }
        return v;
    };
    p.hidden = H;
    p.vocab = V;
    p.embed = fill(static_cast<size_t>(V) * H);
    p.layers.assign(static_cast<size_t>(layers), {});
    for (pk::HostLstmLayer &l : p.layers) {
        // The factor 4 covers the four parts of an LSTM step, the three gates and the cell
        // candidate, each with its own H x H block.
        l.wx = fill(size_t{4} * H * H);
        l.wh = fill(size_t{4} * H * H);
        l.bias = fill(size_t{4} * H);
    }
    ASSERT_TRUE(pk::build_predictor_weights(p));
}

// A head whose logits are the encoder frame itself: D = J = n_out.
void make_pass_through(pk::HostDecoderWeights &w, int head, std::vector<int32_t> durations, int max_symbols,
                       bool global = false) {
    w.head_kind = static_cast<uint32_t>(head);
    w.durations = std::move(durations);
    w.max_symbols = max_symbols;
    w.budget_global = global;
    w.blank_id = kBlank;
    // All-zero weights; together with the zero pred_w below, the tokens already emitted cannot
    // change the next logits.
    make_predictor(w.predictor, 2, kV, 1, nullptr);
    // Read from w.durations because the parameter was moved from above. TDT with five durations
    // gives 4 + 5 = 9 outputs, RNN-T with none gives 4; the callers must pass encoder frames of
    // exactly that width.
    const int n_out = kV + static_cast<int>(w.durations.size());
    pk::HostJoint &j = w.joint;
    j.enc_dim = n_out;
    // Must equal the hidden size 2 given to make_predictor.
    j.pred_dim = 2;
    j.hidden = n_out;
    j.n_out = n_out;
    j.activation = "relu";
    pk::HostJointValues v;
    v.enc_w = identity(n_out);
    v.enc_b.assign(static_cast<size_t>(n_out), 0.0f);
    // Zero weights drop the predictor's output, so only pred_b reaches the sum with the encoder
    // frame.
    v.pred_w.assign(static_cast<size_t>(2 * n_out), 0.0f);
    v.pred_b.assign(static_cast<size_t>(n_out), kShift);
    v.out_w = identity(n_out);
    v.out_b.assign(static_cast<size_t>(n_out), -kShift);
    ASSERT_TRUE(pk::build_joint_weights(j, v));
}

// Frames of V token logits then the duration logits: `token` and duration index `dur` win by 5.
std::vector<float> frame(int32_t token, int dur, int n_durations) {
    // `dur` is an index into the duration list, not a number of frames, and is ignored when there
    // are no durations. frame(2, 1, 5) sets entries 2 and 4 + 1 = 5 to 5.0 and leaves the other
    // seven at 0.
    std::vector<float> f(static_cast<size_t>(kV + n_durations), 0.0f);
    f[static_cast<size_t>(token)] = 5.0f;
    if (n_durations > 0) f[static_cast<size_t>(kV + dur)] = 5.0f;
    return f;
}

// Lays the rows end to end, the frame-major buffer the decoders read. The rows must share one
// width, since the decoder is told a single width for all of them.
std::vector<float> frames(std::initializer_list<std::vector<float>> rows) {
    std::vector<float> out;
    for (const auto &r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// A token without its confidence, so whole lists can be compared exactly; confidences are floats
// and get a tolerance of their own.
struct Tok {
    int32_t id, frame, duration;
    bool operator==(const Tok &o) const { return id == o.id && frame == o.frame && duration == o.duration; }
};
// Lets gtest print a mismatching token as {1 @0 +1} instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Tok &t) {
    return os << "{" << t.id << " @" << t.frame << " +" << t.duration << "}";
}
std::vector<Tok> plain(const std::vector<pk::TdtToken> &tokens) {
    std::vector<Tok> out;
    for (const auto &t : tokens) out.push_back({t.id, t.frame, t.duration});
    return out;
}

// Each duration equals its index, so the `dur` given to frame() is also the number of frames the
// decoder moves on.
const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

TEST(ParakeetTdt, GreedyTable) {
    struct Row {
        const char *name;
        int max_symbols;
        bool global;
        std::vector<float> enc;
        int T;
        int status;
        std::vector<Tok> want;
        const char *iterations; // the debug line's start, when checked
    };
    // Starts as token 1 with duration index 1, then both winners get an equal rival at a higher
    // index.
    auto ties = frame(1, 1, 5);
    ties[2] = 5.0f;          // token 2 ties token 1: the lower id wins
    ties[kV + 2] = 5.0f;     // duration index 2 ties index 1
    // In the tenth-symbol row, ten zero-duration tokens on frame 0 and one blank on frame 1 make
    // the 11 iterations. In the durations row, token 0 jumps from frame 0 to 3, so frames 1 and 2
    // are never read. The global budget of 2 x 3 = 6 is spent on frame 0 alone, as no per-frame
    // limit forces a move. The last row fails, yet the token found before the cap stays in the
    // output.
    const std::vector<Row> rows = {
        {"ties go to the lowest id", 10, false, ties, 1, 0, {{1, 0, 1}}, nullptr},
        // A zero-duration blank on a fresh frame moves on at once, counted as the ten repeats it skips.
        {"zero-duration blank skips ahead", 10, false, frames({frame(kBlank, 0, 5), frame(2, 2, 5)}), 2, 0,
         {{2, 1, 2}}, "decoder: 11 iters"},
        {"the tenth symbol on a frame forces the move", 10, false,
         frames({frame(1, 0, 5), frame(kBlank, 1, 5)}), 2, 0,
         std::vector<Tok>(10, Tok{1, 0, 0}), "decoder: 11 iters"},
        {"durations advance the frame", 10, false,
         frames({frame(0, 3, 5), frame(1, 1, 5), frame(1, 1, 5), frame(2, 1, 5)}), 4, 0, {{0, 0, 3}, {2, 3, 1}},
         nullptr},
        // Every iteration spends the budget of max_symbols x T; frames may remain.
        {"global budget of 2T", 2, true, frames({frame(1, 0, 5), frame(1, 0, 5), frame(1, 0, 5)}), 3, 0,
         std::vector<Tok>(6, Tok{1, 0, 0}), nullptr},
        {"max_symbols 0 keeps a zero-duration blank until the cap", 0, false,
         frames({frame(2, 1, 5), frame(kBlank, 0, 5)}), 2, TRANSCRIBE_ERR_BACKEND, {{2, 0, 1}},
         "decoder: 1056 iters"},
    };
    for (const Row &row : rows) {
        pk::HostDecoderWeights w;
        make_pass_through(w, pk::HEAD_TDT, kDurations, row.max_symbols, row.global);
        std::vector<pk::TdtToken> out;
        // Made anew for each row and before the decode, so the count of 1 below covers this row's
        // call only.
        LogCapture log;
        EXPECT_EQ(pk::decode_tdt_greedy(w, row.enc.data(), row.T, kV + 5, 1, out, nullptr), row.status) << row.name;
        EXPECT_EQ(plain(out), row.want) << row.name;
        if (row.iterations != nullptr) {
            EXPECT_EQ(log.count_containing(row.iterations), 1u) << row.name;
        }
        // The expected text has the cap written into it and fits the one failing row, whose
        // iteration line also ends at 1056.
        if (row.status != 0) {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                     "parakeet decoder: hit iteration cap (1056) — pathological logits or loop bug"))
                << row.name;
        }
    }
}

// With the predictor silenced, a non-blank frame would win again and again, so only max_symbols
// ends it: three tokens from frame 0, none from the blank frame 1, three from frame 2. RNN-T has
// no durations and reports 1 for each token.
TEST(ParakeetRnnt, AtMostMaxSymbolsPerFrame) {
    pk::HostDecoderWeights w;
    make_pass_through(w, pk::HEAD_RNNT, {}, 3);
    const std::vector<float> enc = frames({frame(1, 0, 0), frame(kBlank, 0, 0), frame(2, 0, 0)});
    std::vector<pk::TdtToken> out;
    ASSERT_EQ(pk::decode_rnnt_greedy(w, enc.data(), 3, kV, 1, out, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(plain(out), (std::vector<Tok>{{1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {2, 2, 1}, {2, 2, 1}, {2, 2, 1}}));
}

// The CTC head has no joint and no relu, so an identity weight with zero bias passes the frames
// through without the shift.
TEST(ParakeetCtc, CollapseTable) {
    pk::HostDecoderWeights w;
    w.head_kind = pk::HEAD_CTC;
    w.ctc_classes = kV;
    w.ctc_blank = kBlank;
    w.enc_dim = kV;
    w.ctc_weight = identity(kV);
    w.ctc_bias.assign(kV, 0.0f);
    struct Row {
        const char *name;
        std::vector<int32_t> argmaxes;
        std::vector<Tok> want;
    };
    // A token carries the frame where its run starts, and its duration stays 1 however long the
    // run is: three frames of token 1 give {1, 0, 1}. The blank resets the run, which is why token
    // 1 comes out again at frame 3.
    const std::vector<Row> rows = {
        {"a repeated across a blank is two tokens", {1, 1, kBlank, 1}, {{1, 0, 1}, {1, 3, 1}}},
        {"a, a, a is one", {1, 1, 1}, {{1, 0, 1}}},
        {"changes emit", {0, 2, 2, 1}, {{0, 0, 1}, {2, 1, 1}, {1, 3, 1}}},
    };
    for (const Row &row : rows) {
        std::vector<float> enc;
        for (int32_t k : row.argmaxes) {
            const auto f = frame(k, 0, 0);
            enc.insert(enc.end(), f.begin(), f.end());
        }
        std::vector<pk::TdtToken> out;
        ASSERT_EQ(pk::decode_ctc_greedy(w, enc.data(), static_cast<int>(row.argmaxes.size()), kV, 1, out),
                  TRANSCRIBE_OK)
            << row.name;
        // plain() drops the confidence, so it is checked apart below. Each winning frame holds one
        // 5 and three zeros: 148.41 / 151.41, about 0.980.
        EXPECT_EQ(plain(out), row.want) << row.name;
        // exp(log-probability) of a 5-logit lead over three zeros.
        for (const auto &t : out) EXPECT_NEAR(t.confidence, std::exp(5.0) / (std::exp(5.0) + 3.0), 1e-5) << row.name;
    }
    // Ties go to the lowest id.
    std::vector<float> tie = {0.0f, 2.0f, 2.0f, 0.0f};
    std::vector<pk::TdtToken> out;
    ASSERT_EQ(pk::decode_ctc_greedy(w, tie.data(), 1, kV, 1, out), TRANSCRIBE_OK);
    EXPECT_EQ(plain(out), (std::vector<Tok>{{1, 0, 1}}));
}

// Checks the argument errors of the three decoders. The output list starts with one token and must
// still hold just that one after all the rejected calls, so a decoder may neither append to it nor
// clear it.
TEST(ParakeetDecoders, WrongInputAppendsNothing) {
    pk::HostDecoderWeights tdt, rnnt, ctc;
    make_pass_through(tdt, pk::HEAD_TDT, kDurations, 10);
    make_pass_through(rnnt, pk::HEAD_RNNT, {}, 10);
    ctc.ctc_classes = kV;
    ctc.ctc_blank = kBlank;
    ctc.enc_dim = kV;
    ctc.ctc_weight = identity(kV);
    ctc.ctc_bias.assign(kV, 0.0f);
    // 64 zeros cover the widest single frame asked for here, 9 values, so a wrong width is the
    // only thing amiss in the first three calls.
    const std::vector<float> enc(64, 0.0f);
    std::vector<pk::TdtToken> out{{7, 1.0f, 0, 1}};
    LogCapture log;
    EXPECT_EQ(pk::decode_tdt_greedy(tdt, enc.data(), 1, kV + 4, 1, out, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got 8, expected 9)"));
    EXPECT_EQ(pk::decode_rnnt_greedy(rnnt, enc.data(), 1, kV + 1, 1, out, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt): enc d_model mismatch (got 5, expected 4)"));
    EXPECT_EQ(pk::decode_ctc_greedy(ctc, enc.data(), 1, kV - 1, 1, out), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got 3, expected 4)"));
    // A null buffer, zero frames and a zero width are each refused as invalid arguments; an empty
    // input does not count as an empty success.
    EXPECT_EQ(pk::decode_tdt_greedy(tdt, nullptr, 1, kV + 5, 1, out, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(pk::decode_rnnt_greedy(rnnt, enc.data(), 0, kV, 1, out, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(pk::decode_ctc_greedy(ctc, enc.data(), 1, 0, 1, out), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(out.size(), 1u);
    // A head without its graphs.
    pk::HostDecoderWeights bare;
    // The width matches the 4 passed below, so the call gets past the width check and fails on the
    // unbuilt graphs, with a backend error instead of an invalid argument.
    bare.joint.enc_dim = 4;
    EXPECT_EQ(pk::decode_rnnt_greedy(bare, enc.data(), 1, 4, 1, out, nullptr), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed"));
}

TEST(ParakeetDecoders, PhraseBoostOnlyReordersTokens) {
    pk::HostDecoderWeights w;
    // One symbol per frame, so each of the three frames yields at most one token and the lists
    // below stay short.
    make_pass_through(w, pk::HEAD_RNNT, {}, 1);
    auto close = frame(0, 0, 0);
    close[2] = 4.5f; // token 0 leads token 2 by 0.5
    const std::vector<float> enc = frames({frame(1, 0, 0), close, frame(kBlank, 0, 0)});
    transcribe::PhraseBoost root_only;
    transcribe::PhraseBoost boost;
    // The second phrase continues from token 1 into the blank id, to show that a boost on the
    // blank does not turn into a token.
    boost.build({{1, 2}, {1, kBlank}}, 3.0f);
    // Precondition of the last row: after token 1, the bonus for token 2 must beat the lead of 0.5
    // that token 0 has, or the boost could not change the choice.
    ASSERT_GT(boost.delta(boost.next(0, 1), 2), 0.5f);
    struct Row {
        const char *name;
        const transcribe::PhraseBoost *boost;
        std::vector<Tok> want;
    };
    // Frame 0 gives token 1 in every row. On frame 1, token 0 wins with 5.0 against 4.5 unless the
    // boost lifts token 2 past it, and the blank frame 2 adds nothing.
    const std::vector<Row> rows = {
        {"no boost", nullptr, {{1, 0, 1}, {0, 1, 1}}},
        {"a trie with only its root is ignored", &root_only, {{1, 0, 1}, {0, 1, 1}}},
        // The blank frame stays blank even though a phrase continues into it.
        {"the boost picks the phrase's next token", &boost, {{1, 0, 1}, {2, 1, 1}}},
    };
    for (const Row &row : rows) {
        std::vector<pk::TdtToken> out;
        ASSERT_EQ(pk::decode_rnnt_greedy(w, enc.data(), 3, kV, 1, out, row.boost), TRANSCRIBE_OK) << row.name;
        EXPECT_EQ(plain(out), row.want) << row.name;
    }
}

TEST(ParakeetDecoders, ConfidenceIsOneMinusNormalisedEntropy) {
    const float one = 3.0f;
    // A single class has zero entropy and a zero maximum entropy, so the ratio is undefined and
    // the result must be exactly 1. Four equal logits reach the maximum entropy and give 0.
    EXPECT_EQ(pk::transducer_confidence(&one, 1), 1.0f);
    const std::vector<float> flat(4, 0.7f);
    EXPECT_NEAR(pk::transducer_confidence(flat.data(), 4), 0.0f, 1e-6);
    const std::vector<float> l = {2.0f, -1.0f, 0.5f, 0.0f};
    EXPECT_NEAR(pk::transducer_confidence(l.data(), 4), reference_confidence({2.0, -1.0, 0.5, 0.0}), 1e-6);
}

// The whole transducer against the double-precision reference: a two-layer LSTM predictor, the joint
// with a tanh, greedy RNN-T with max_symbols 2.
TEST(ParakeetRnnt, MatchesTheDoublePrecisionReference) {
    // The five sizes differ from one another, so swapped dimensions are unlikely to go unnoticed.
    constexpr int H = 3, V = 5, D = 4, J = 6, T = 12;
    // All random values come from this one generator in the order predictor, joint, encoder
    // frames; moving a draw changes everything after it. The standard does not fix the algorithm
    // of normal_distribution, so the values can differ between standard libraries.
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const auto fill = [&](size_t n) {
        std::vector<float> v(n);
        for (float &x : v) x = g(rng);
        return v;
    };
    pk::HostDecoderWeights w;
    w.head_kind = pk::HEAD_RNNT;
    w.max_symbols = 2;
    w.blank_id = V - 1;
    make_predictor(w.predictor, H, V, 2, &rng);
    ReferenceHead ref;
    ref.kind = "rnnt";
    ref.H = H, ref.V = V, ref.D = D, ref.J = J;
    ref.activation = "tanh";
    ref.max_symbols = 2;
    // The host lists were emptied into the tensors: the reference reads them back.
    ref.embed = w.predictor.embed;
    // Copies n floats from the start of a tensor back to host memory, wherever its backend keeps
    // it; this holds only for F32 tensors of at least n elements.
    const auto read = [](const ggml_tensor *t, size_t n) {
        std::vector<float> v(n);
        ggml_backend_tensor_get(t, v.data(), 0, n * sizeof(float));
        return v;
    };
    for (const pk::HostLstmLayer &l : w.predictor.layers) {
        ref.wx.push_back(read(l.wx_t, static_cast<size_t>(4 * H * H)));
        ref.wh.push_back(read(l.wh_t, static_cast<size_t>(4 * H * H)));
        ref.bias.push_back(read(l.bias_t, static_cast<size_t>(4 * H)));
    }
    // Braced initialisers are evaluated left to right, so the draws follow the order of the
    // fields.
    pk::HostJointValues jv{fill(D * J), fill(J), fill(H * J), fill(J), fill(J * V), fill(V)};
    jv.out_b[V - 1] -= 0.5f; // fewer blanks, more predictor steps
    // Copied after the bias change and before jv goes to build_joint_weights, so the reference and
    // the tested head hold the same numbers.
    ref.enc_w = jv.enc_w, ref.enc_b = jv.enc_b, ref.pred_w = jv.pred_w;
    ref.pred_b = jv.pred_b, ref.out_w = jv.out_w, ref.out_b = jv.out_b;
    w.joint.enc_dim = D, w.joint.pred_dim = H, w.joint.hidden = J, w.joint.n_out = V, w.joint.activation = "tanh";
    ASSERT_TRUE(pk::build_joint_weights(w.joint, jv));
    const std::vector<float> enc = fill(static_cast<size_t>(T) * D);

    std::vector<pk::TdtToken> out;
    ASSERT_EQ(pk::decode_rnnt_greedy(w, enc.data(), T, D, 1, out, nullptr), TRANSCRIBE_OK);
    // The reference gets the very same float frames, only widened to double, so differences come
    // from the arithmetic and not from the input.
    const auto want = ref.decode(std::vector<double>(enc.begin(), enc.end()), T, nullptr);
    // Guards against an empty pass: if nearly every frame were blank, the comparison would hardly
    // exercise the predictor's state.
    ASSERT_GE(want.size(), 4u) << "the fixture should emit several tokens";
    // Must stop the test on a mismatch, since the loop indexes `want` by the length of `out`.
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // Ids, frames and durations must agree exactly; only the confidence has a tolerance, for
        // float against double.
        EXPECT_EQ(plain({out[i]})[0], (Tok{want[i].id, want[i].frame, want[i].duration})) << i;
        EXPECT_NEAR(out[i].confidence, want[i].confidence, 1e-4) << i;
    }
}

} // namespace
} // namespace tolva::test::parakeet
