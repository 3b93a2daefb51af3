// The greedy decoders on host weights: CTC collapse and its shape check, and the RNN-T look-ahead
// decoder against a frame-by-frame reference, its symbol cap and its work on blank frames.
#include <gtest/gtest.h>

#include "arch/gigaam/decoder.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "reference.h"

namespace tolva::test::gigaam {
namespace {

namespace gg = transcribe::gigaam;

// A CTC head whose logits are the frame's own values (identity rows, zero bias).
struct CtcCase {
    gg::GigaamHParams hp;
    gg::HostDecoderWeights w;
    // The head is square, so the frame width and the class count are both C. Frame value k then
    // becomes the logit of class k, and a test can choose each frame's winner directly.
    CtcCase(int C) {
        hp.d_model = C;
        hp.ctc_num_classes = C;
        w.ctc_w.assign(static_cast<size_t>(C * C), 0.0f);
        for (int i = 0; i < C; ++i) w.ctc_w[static_cast<size_t>(i * C + i)] = 1.0f;
        w.ctc_b.assign(static_cast<size_t>(C), 0.0f);
    }
    // Frames whose argmax is the given class.
    std::vector<float> frames(const std::vector<int> &classes) const {
        std::vector<float> enc;
        for (int k : classes) {
            // With three classes, class 2 becomes the frame 0, 0, 2.
            for (int i = 0; i < hp.ctc_num_classes; ++i) enc.push_back(i == k ? 2.0f : 0.0f);
        }
        return enc;
    }
};

TEST(GigaamCtc, CollapsesRepeatsAndDropsBlanks) {
    const CtcCase c(3); // blank is class 2
    // Each case lists the winning class of each frame, then the expected ids and the frame on
    // which each id starts. In 0, 0, 2, 0 the second 0 merges with the first, while the blank
    // separates the last one, which gives ids 0, 0 at frames 0 and 3.
    const struct {
        std::vector<int> argmax;
        std::vector<int32_t> ids, frames;
    } cases[] = {
        {{0, 0, 2, 0}, {0, 0}, {0, 3}},
        {{0, 0, 0}, {0}, {0}},
        {{2, 1, 1, 0, 2}, {1, 0}, {1, 3}},
        {{2, 2}, {}, {}},
    };
    for (const auto &k : cases) {
        const std::vector<float> enc = c.frames(k.argmax);
        std::vector<int32_t> ids, frames;
        ASSERT_EQ(gg::decode_ctc_greedy(c.w, c.hp, enc.data(), static_cast<int32_t>(k.argmax.size()), ids, frames),
                  TRANSCRIBE_OK);
        EXPECT_EQ(ids, k.ids);
        EXPECT_EQ(frames, k.frames);
    }
}

TEST(GigaamCtc, TiesGoToTheLowestClass) {
    const CtcCase c(3);
    const std::vector<float> enc = {1.0f, 1.0f, 0.0f};
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(gg::decode_ctc_greedy(c.w, c.hp, enc.data(), 1, ids, frames), TRANSCRIBE_OK);
    EXPECT_EQ(ids, std::vector<int32_t>{0});
}

TEST(GigaamCtc, AShortBiasIsAShapeMismatch) {
    CtcCase c(4);
    // One bias short: the 4 x 4 matrix still has its 16 values, so the refusal comes from the bias
    // length, 3 against 4.
    c.w.ctc_b.pop_back();
    const std::vector<float> enc = c.frames({0});
    std::vector<int32_t> ids, frames;
    LogCapture log;
    EXPECT_EQ(gg::decode_ctc_greedy(c.w, c.hp, enc.data(), 1, ids, frames), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "gigaam decoder (ctc): host head shape mismatch (ctc_w=16 expected=16, ctc_b=3 expected=4)"));
    EXPECT_EQ(gg::decode_ctc_greedy(c.w, c.hp, nullptr, 1, ids, frames), TRANSCRIBE_ERR_INVALID_ARG);
}

// Seeded RNN-T head weights; `layers` LSTM layers.
struct RnntCase {
    gg::GigaamHParams hp;
    gg::HostDecoderWeights w;
    // The sizes differ from one another where the model allows it (5, 6 and 7), so a swapped
    // dimension does not go unnoticed. The same seed gives the same weights.
    RnntCase(int layers, uint32_t seed, float blank_bias = 0.0f) {
        hp.head_kind = "rnnt";
        hp.d_model = 6;
        hp.pred_hidden = 5;
        hp.pred_n_layers = layers;
        hp.joint_hidden = 7;
        hp.joint_num_classes = hp.pred_vocab = 6;
        const size_t H = 5, J = 7, V = 6, D = 6;
        const auto vals = [&](size_t n, float scale) {
            // Each tensor takes the next seed, so no two of a case share one. The order of the
            // calls below is part of the fixture: moving a call changes the weights of every case.
            std::vector<float> v = seeded_values(seed++, n);
            for (float &e : v) e *= scale;
            return v;
        };
        w.pred_embed = vals(V * H, 1.0f);
        for (int l = 0; l < layers; ++l) {
            // An LSTM computes four blocks of H values, its three gates and the candidate state,
            // hence the factor of 4 in all three tensors.
            w.lstm_wx.push_back(vals(4 * H * H, 0.8f));
            w.lstm_wh.push_back(vals(4 * H * H, 0.8f));
            w.lstm_bias.push_back(vals(4 * H, 0.3f));
        }
        w.joint_enc_w = vals(J * D, 1.0f);
        w.joint_enc_b = vals(J, 0.2f);
        w.joint_pred_w = vals(J * H, 1.5f);
        w.joint_pred_b = vals(J, 0.2f);
        w.joint_out_w = vals(V * J, 1.0f);
        w.joint_out_b = vals(V, 0.2f);
        // The blank is the last class, here 5. Raising its bias lifts its logit equally on every
        // frame, so one number moves a case between mostly emitting and mostly blank.
        w.joint_out_b[V - 1] += blank_bias;
    }
};

std::vector<float> encoder_frames(int32_t T, uint32_t seed) {
    // Six values a frame, matching the d_model set in `RnntCase`.
    std::vector<float> v = seeded_values(seed, static_cast<size_t>(T) * 6);
    for (float &e : v) e *= 2.0f;
    return v;
}

TEST(GigaamRnnt, TheLookAheadDecoderEqualsTheFrameByFrameReference) {
    // Several seeds and blank biases: mostly emitting, mixed, and mostly blank.
    int compared = 0;
    for (int layers : {1, 2}) {
        for (uint32_t seed : {1u, 50u, 90u}) {
            for (float blank_bias : {-1.0f, 0.5f, 1.5f}) {
                const RnntCase c(layers, seed, blank_bias);
                const std::vector<float> enc = encoder_frames(70, seed + 7);
                // A cap of 1 moves on after each symbol, while 3 lets a frame emit again, so both
                // ways of leaving a frame are compared.
                for (int32_t max_symbols : {1, 3}) {
                    std::vector<int32_t> ids, frames, want_ids, want_frames;
                    ASSERT_EQ(gg::decode_rnnt_greedy(c.w, c.hp, enc.data(), 70, max_symbols, ids, frames), TRANSCRIBE_OK);
                    rnnt_reference(c.w, c.hp, enc, 70, max_symbols, want_ids, want_frames);
                    EXPECT_EQ(ids, want_ids) << layers << " layers, seed " << seed << ", bias " << blank_bias;
                    EXPECT_EQ(frames, want_frames);
                    // Two empty outputs agree without showing much, so the cases with tokens are
                    // counted. There are 2 x 3 x 3 x 2 = 36 combinations, and more than 10 have to
                    // emit.
                    compared += ids.empty() ? 0 : 1;
                }
            }
        }
    }
    EXPECT_GT(compared, 10); // the cases emit tokens
}

TEST(GigaamRnnt, EmissionFramesNeverDecreaseAndRespectTheSymbolCap) {
    for (int32_t max_symbols : {1, 2, 4}) {
        // The negative bias holds the blank back, so frames tend to emit several symbols and come
        // up against the cap.
        const RnntCase c(1, 11, -2.0f);
        const std::vector<float> enc = encoder_frames(40, 3);
        std::vector<int32_t> ids, frames;
        ASSERT_EQ(gg::decode_rnnt_greedy(c.w, c.hp, enc.data(), 40, max_symbols, ids, frames), TRANSCRIBE_OK);
        ASSERT_FALSE(ids.empty());
        ASSERT_EQ(ids.size(), frames.size());
        int run = 1;
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_LE(frames[i - 1], frames[i]);
            // Counts the symbols in a row that share a frame: frames 0, 0, 1 give runs of 1, 2, 1.
            // A new frame starts again at 1.
            run = frames[i] == frames[i - 1] ? run + 1 : 1;
            EXPECT_LE(run, max_symbols);
        }
        for (int32_t id : ids) EXPECT_LT(id, 5); // never the blank
    }
}

TEST(GigaamRnnt, BlankFramesStepThePredictorOnceAndWidenTheLookAhead) {
    const RnntCase c(1, 5, 100.0f); // every frame blank
    const std::vector<float> enc = encoder_frames(100, 9);
    std::vector<int32_t> ids, frames;
    gg::RnntTrace trace;
    ASSERT_EQ(gg::decode_rnnt_greedy(c.w, c.hp, enc.data(), 100, 3, ids, frames, &trace), TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());
    // A blank leaves the predictor's state as it was, so the one step made at the start serves all
    // 100 frames.
    EXPECT_EQ(trace.lstm_steps, 1);
    // The look-ahead doubles while it meets blanks, from 8 up to 32, and the last block takes what
    // is left: 8 + 16 + 32 + 32 + 12 = 100.
    EXPECT_EQ(trace.lookahead_widths, (std::vector<int32_t>{8, 16, 32, 32, 12}));
}

TEST(GigaamRnnt, AHeadWithoutItsHostCopiesIsRefused) {
    RnntCase c(1, 5);
    // An empty tensor counts as a wrong size, so the decoder refuses the head instead of reading
    // past its end.
    c.w.joint_out_b.clear();
    const std::vector<float> enc = encoder_frames(4, 9);
    std::vector<int32_t> ids, frames;
    LogCapture log;
    EXPECT_EQ(gg::decode_rnnt_greedy(c.w, c.hp, enc.data(), 4, 3, ids, frames), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "gigaam decoder (rnnt): host head shapes do not match the model's sizes"));
}

} // namespace
} // namespace tolva::test::gigaam
