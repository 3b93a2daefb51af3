// Word timestamps for cohere_v2: a CTC Viterbi forced alignment of a piece's words against the
// encoder's CTC head gives each word an anchor span, then a dynamic programme over the word-boundary
// head's per-mel-frame start and end scores moves every word edge to the best boundary near it.
// All scores go through SLEEF's scalar single-precision exp/log so results match across machines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere_v2/text_processor.h"

namespace transcribe::cohere_v2 {

struct CohereV2Model;
struct Encoded;
struct RunConfig;
struct PieceResult;

struct AlignParams {
    int32_t subsampling_factor = 0;  // mel frames per CTC frame
    int32_t window_frames = 0;       // search half-width around each anchor, mel frames
    double penalty = 0.0;            // score cost per mel frame away from the anchor
    int32_t min_duration_frames = 0; // least length of a word, mel frames
};

// One run of equal non-blank labels in a CTC path, in CTC frames, end exclusive.
struct CtcSpan {
    int32_t label = 0;
    int32_t start = 0;
    int32_t end = 0;
};

// One aligned word; start and end are mel-frame boundary positions 0..N of its piece.
struct AlignedWord {
    std::string text;
    int32_t start = 0;
    int32_t end = 0;
};

struct AlignOutput {
    std::vector<AlignedWord> words;
    std::string error;                // empty on success
    std::vector<int32_t> label_path;  // CTC label of every aligned CTC frame
    std::vector<float> path_scores;   // log-probability of that label at that frame
    std::vector<CtcSpan> spans;       // runs of the path, blanks left out
    std::vector<std::pair<int32_t, int32_t>> anchors; // (start, end) in mel frames per word with labels
};

// The alignment parameters of a model.
AlignParams align_params(const CohereV2Model &model);

// Aligns one decoded piece (its text in `result.text`): fills `result.words` and `result.align_error`.
// With `dump` set the CTC path and its scores are written as developer dumps.
void align_piece(const CohereV2Model &model, const RunConfig &config, const Encoded &encoded, bool dump,
                 PieceResult &result);

// Aligns words with their CTC labels against T rows of C CTC logits and N rows of (start, end)
// boundary logits.
AlignOutput align_row(const std::vector<CtcWord> &words, bool outside_vocabulary, const float *ctc_logits, int32_t T,
                      int32_t C, int32_t blank, const float *boundary_logits, int32_t N, const AlignParams &params);

// (maximum, log of the sum of exponentials) of one row, in a fixed four-lane order.
std::pair<float, float> log_softmax_stats(const float *row, int64_t n);

// CTC Viterbi alignment of L target labels over T frames; `lp(t, c)` gives the log-probability of
// class c at frame t. Fills `path` with T labels. False when no alignment exists.
template <class LogProb>
bool forced_align_impl(const LogProb &lp, int64_t T, int32_t C, const int32_t *targets, int32_t L, int32_t blank,
                       std::vector<int32_t> &path);

namespace detail {

// forced_align_impl over a stored row-major T x C matrix of log-probabilities.
bool forced_align(const float *log_probs, int64_t T, int32_t C, const int32_t *targets, int32_t L, int32_t blank,
                  std::vector<int32_t> &path);

std::vector<CtcSpan> merge_tokens(const int32_t *path, size_t n, int32_t blank);

// Places the (start, end) boundary of every anchored word over `positions` candidate positions:
// words never overlap, each lasts at least `min_duration_frames`, each boundary stays within
// `window_frames` of its anchor. False when no placement satisfies that.
bool place_word_boundaries(const double *start_scores, const double *end_scores, int64_t positions,
                           const std::vector<std::pair<int32_t, int32_t>> &anchors, int32_t window_frames,
                           double penalty, int32_t min_duration_frames,
                           std::vector<std::pair<int32_t, int32_t>> &out);

void log_softmax_rows(const float *in, int64_t rows, int64_t cols, float *out);
void log_sigmoid(const float *x, int64_t n, float *out);

float sleef_expf(float x);
float sleef_logf(float x);
float sleef_log1pf(float x);

} // namespace detail

template <class LogProb>
bool forced_align_impl(const LogProb &lp, int64_t T, int32_t C, const int32_t *targets, int32_t L, int32_t blank,
                       std::vector<int32_t> &path) {
    path.clear();
    if (T <= 0 || L <= 0 || targets == nullptr || blank < 0 || blank >= C) return false;
    int64_t R = 0;
    for (int32_t i = 0; i < L; ++i) {
        if (targets[i] == blank || targets[i] < 0 || targets[i] >= C) return false;
        if (i > 0 && targets[i] == targets[i - 1]) ++R;
    }
    const int64_t LR = L + R;
    if (T < LR) return false;

    // State s: blank when even, target s/2 when odd.
    const int64_t S = 2 * int64_t{L} + 1;
    const float neg_inf = -std::numeric_limits<float>::infinity();
    std::vector<float> prev(static_cast<size_t>(S), neg_inf);
    std::vector<float> cur(static_cast<size_t>(S), neg_inf);
    std::vector<int8_t> back(static_cast<size_t>(T * S), int8_t{-1});
    auto label_of = [&](int64_t s) { return (s % 2 == 0) ? blank : targets[s / 2]; };

    // Only states that can still reach the end (start) and that can be reached from frame 0 (end)
    // are visited.
    int64_t start = T > LR ? 0 : 1;
    int64_t end = 2;
    if (start == 0) prev[0] = lp(0, blank);
    prev[1] = lp(0, targets[0]);

    for (int64_t t = 1; t < T; ++t) {
        if (T - t <= LR) {
            if (start % 2 == 1 && start / 2 + 1 < L && targets[start / 2] != targets[start / 2 + 1]) ++start;
            ++start;
        }
        if (t <= LR) {
            if (end % 2 == 0 && end < 2 * int64_t{L} && targets[end / 2 - 1] != targets[end / 2]) ++end;
            ++end;
        }
        if (start > 2 * int64_t{L} || end > S) return false;
        std::fill(cur.begin(), cur.end(), neg_inf);
        int8_t *bt = back.data() + t * S;
        int64_t first = start;
        if (start == 0) {
            cur[0] = prev[0] + lp(t, blank);
            bt[0] = 0;
            first = 1;
        }
        for (int64_t s = first; s < end; ++s) {
            const float x0 = prev[s];
            const float x1 = prev[s - 1];
            float x2 = neg_inf;
            if (s % 2 == 1 && s != 1 && targets[s / 2] != targets[s / 2 - 1]) x2 = prev[s - 2];
            // Ties keep the current state; a tie of the two advancing moves also keeps it.
            float chosen;
            int8_t step;
            if (x2 > x1 && x2 > x0) {
                chosen = x2;
                step = 2;
            } else if (x1 > x0 && x1 > x2) {
                chosen = x1;
                step = 1;
            } else {
                chosen = x0;
                step = 0;
            }
            cur[s] = chosen + lp(t, label_of(s));
            bt[s] = step;
        }
        std::swap(prev, cur);
    }

    int64_t state = prev[S - 1] > prev[S - 2] ? S - 1 : S - 2;
    path.assign(static_cast<size_t>(T), blank);
    for (int64_t t = T - 1; t >= 0; --t) {
        path[static_cast<size_t>(t)] = label_of(state);
        state -= back[static_cast<size_t>(t * S + state)];
        if (state < 0 || state > 2 * int64_t{L}) {
            path.clear();
            return false;
        }
    }
    return true;
}

} // namespace transcribe::cohere_v2
