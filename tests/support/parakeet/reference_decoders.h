// Double-precision greedy decoders of the three heads, written from the model description: the
// stacked LSTM predictor, the joint, token-and-duration and plain transducer search, and CTC
// collapse. They read either a fixture's weight values or hand-filled lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blocks/phrase_boost.h"
#include "conformer_reference.h"
#include "model_recipe.h"

namespace tolva::test::parakeet {

struct RefToken {
    int32_t id = 0, frame = 0, duration = 0;
    double confidence = 0;
};

// Matrices in ggml order: [in, out] holds out rows of in values.
struct ReferenceHead {
    std::string kind = "tdt"; // "tdt", "rnnt" or "ctc"
    int H = 0, V = 0, D = 0, J = 0;
    std::string activation = "relu";
    reference::Host embed; // V rows of H
    std::vector<reference::Host> wx, wh, bias;
    reference::Host enc_w, enc_b, pred_w, pred_b, out_w, out_b;
    std::vector<int32_t> durations;
    int max_symbols = 10;
    reference::Host ctc_w, ctc_b; // V rows of D

    // Greedy decoding of T frames of D values (frame-major). The boost only ever replaces one
    // non-blank token with another. `min_margin` receives the smallest lead of a chosen token or
    // duration over its runner-up, so a test can tell that float rounding cannot flip a choice.
    std::vector<RefToken> decode(const std::vector<double> &enc, int64_t T, const transcribe::PhraseBoost *boost,
                                 double *min_margin = nullptr) const;
};

// The head of a fixture written with these tensor names and sizes: "pred.embed", "pred.lstm.<l>.Wx",
// ".Wh", ".bias", "joint.enc", "joint.pred", "joint.out", "head.ctc".
ReferenceHead reference_head(const std::map<std::string, TensorValues> &w, const std::string &kind, int d_model,
                             const std::vector<int32_t> &durations, int max_symbols, const std::string &activation);

// 1 - H / ln V over the V token logits.
double reference_confidence(const std::vector<double> &logits);

} // namespace tolva::test::parakeet
