/*
 * Finds the start and end of each word in a transcribed piece, in two stages. A CTC forced
 * alignment of the words' labels first gives coarse spans, which are scaled to the finer boundary
 * frames and serve as anchors. A dynamic program then moves each start and end within a window
 * around its anchor, weighing the boundary head's scores against a penalty for distance. align_row
 * runs both stages on plain arrays and reports failure as text in its result, and align_piece
 * feeds it from the encoder's output and stores the words.
 */
#include "arch/cohere_v2/align.h"

#include <sleef.h>

#include <cmath>
#include <cstdlib>

#include "arch/cohere_v2/model.h"
#include "core/debug_dump.h"
// The run's records (RunConfig, PieceResult) live with the run.
#if __has_include("arch/cohere_v2/run.h")
#include "arch/cohere_v2/run.h"
// align_piece below is compiled only when this is defined, since it needs the types from run.h.
// The rest of the code does without them.
#define TOLVA_COHERE_V2_HAVE_RUN 1
#endif

namespace transcribe::cohere_v2 {

namespace {

// Totals at or below this count as unreachable.
constexpr double kUnreachable = -1e18;
// A cell holds either kUnreachable or a real total. Comparing with a limit halfway to the marker
// avoids relying on exact equality, and real sums of log scores and penalties stay far above it.
constexpr double kUnreachableBelow = -5e17;

using Anchor = std::pair<int32_t, int32_t>;

// Takes the product already formed in 64 bits, so an anchor beyond the 32-bit range ends at the
// limit instead of wrapping: 3000000000 becomes 2147483647.
int32_t saturate_i32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Computes min(x, 0) - log1p(exp(-|x|)), which keeps the exponent at or below zero so that exp
// cannot overflow. For x = 0 this is -log 2, about -0.693; for x = -200 it is -200, and for x =
// 200 it is 0.
float log_sigmoid_one(float x) {
    const float ax = std::fabs(x);
    float e;
    // exp(-104) already rounds to zero in single precision, so the call is skipped beyond that.
    // NaN fails this comparison and is passed on by the next branch.
    if (ax > 104.0f) {
        e = 0.0f;
    } else if (std::isnan(x)) {
        e = x;
    } else {
        e = detail::sleef_expf(-ax);
    }
    return (x <= 0.0f ? x : 0.0f) - detail::sleef_log1pf(e);
}

// Candidate positions of one boundary with their totals and back-pointers.
struct BoundaryColumn {
    // Position of candidate 0: index i in total and back stands for position lo + i.
    int64_t lo = 0;
    std::vector<double> total;
    std::vector<int64_t> back; // candidate index in the previous column
};

// Running maximum of a column's totals from its first candidate: on equal totals the later wins.
struct RunningMax {
    std::vector<double> value;
    std::vector<int64_t> index;
};

// Lets place_word_boundaries find the best predecessor up to a given index in one lookup instead
// of a scan. Totals 3, 5, 5, 2 give the values 3, 5, 5, 5 with the indices 0, 1, 2, 2.
RunningMax running_max(const std::vector<double> &total) {
    RunningMax m;
    m.value.resize(total.size());
    m.index.resize(total.size());
    for (size_t i = 0; i < total.size(); ++i) {
        if (i == 0 || total[i] >= m.value[i - 1]) {
            m.value[i] = total[i];
            m.index[i] = static_cast<int64_t>(i);
        } else {
            m.value[i] = m.value[i - 1];
            m.index[i] = m.index[i - 1];
        }
    }
    return m;
}

std::string too_few_frames(uint32_t frames, size_t labels, size_t repeats) {
    return std::to_string(frames) + " frames are too few for " + std::to_string(labels) + " CTC labels with " +
           std::to_string(repeats) + " adjacent repeats";
}

} // namespace

namespace detail {

float sleef_expf(float x) { return Sleef_expf_u10(x); }
float sleef_logf(float x) { return Sleef_logf_u10(x); }
// The packaged SLEEF (3.5) answers +inf above 1e38, where later releases take log(x), which is what
// log1p(x) rounds to there.
float sleef_log1pf(float x) { return x > 1e38f ? Sleef_logf_u10(x) : Sleef_log1pf_u10(x); }

void log_sigmoid(const float *x, int64_t n, float *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = log_sigmoid_one(x[i]);
}

// Each row is normalised on its own, and its statistics are taken before any of its values are
// written, so out may be the same array as in.
void log_softmax_rows(const float *in, int64_t rows, int64_t cols, float *out) {
    if (rows < 1 || cols < 1) return;
    for (int64_t r = 0; r < rows; ++r) {
        const float *row = in + r * cols;
        const auto [mx, lse] = log_softmax_stats(row, cols);
        for (int64_t c = 0; c < cols; ++c) out[r * cols + c] = (row[c] - mx) - lse;
    }
}

// Runs the shared alignment on a ready matrix of log-probabilities, read through the accessor lp,
// while align_row passes an accessor that computes them on demand. The path is cleared first, so a
// call refused here leaves it empty.
bool forced_align(const float *log_probs, int64_t T, int32_t C, const int32_t *targets, int32_t L, int32_t blank,
                  std::vector<int32_t> &path) {
    path.clear();
    if (log_probs == nullptr || T <= 0 || blank < 0) return false;
    auto lp = [&](int64_t t, int32_t c) { return log_probs[t * C + c]; };
    return forced_align_impl(lp, T, C, targets, L, blank, path);
}

// Collapses runs of equal labels into spans with an exclusive end and drops the blank ones. With
// blank 0, the path 0 7 7 0 7 gives label 7 over [1, 3) and again over [4, 5). Two equal labels in
// a row stay apart only if a blank lies between them.
std::vector<CtcSpan> merge_tokens(const int32_t *path, size_t n, int32_t blank) {
    std::vector<CtcSpan> spans;
    size_t i = 0;
    while (i < n) {
        size_t j = i + 1;
        while (j < n && path[j] == path[i]) ++j;
        if (path[i] != blank) spans.push_back({path[i], static_cast<int32_t>(i), static_cast<int32_t>(j)});
        i = j;
    }
    return spans;
}

// Chooses all boundaries together by dynamic programming, with one column per boundary in the
// order start, end, start, end. For an anchor (10, 14) and a window of 2, the start is sought in
// 8..12 and the end in 12..16. On failure out is left empty; no anchors at all counts as success.
bool place_word_boundaries(const double *start_scores, const double *end_scores, int64_t positions,
                           const std::vector<Anchor> &anchors, int32_t window_frames, double penalty,
                           int32_t min_duration_frames, std::vector<Anchor> &out) {
    out.clear();
    if (anchors.empty()) return true;
    const size_t K = 2 * anchors.size();
    std::vector<BoundaryColumn> cols(K);
    RunningMax prev_max;
    for (size_t k = 0; k < K; ++k) {
        const bool is_end = (k % 2) == 1;
        const int64_t a = is_end ? anchors[k / 2].second : anchors[k / 2].first;
        const int64_t lo = std::max<int64_t>(a - window_frames, 0);
        const int64_t hi = std::min<int64_t>(a + window_frames, positions - 1);
        // An anchor so far past the last position that its whole window lies outside leaves no
        // candidate: with 40 positions and a window of 3, an anchor at 50 gives 47..39.
        if (lo > hi) return false;
        const double *score = is_end ? end_scores : start_scores;
        BoundaryColumn &col = cols[k];
        col.lo = lo;
        col.total.resize(static_cast<size_t>(hi - lo + 1));
        col.back.assign(col.total.size(), 0);
        // A word's end keeps the minimum duration after its own start; a start only follows the
        // previous word's end.
        const int64_t gap = is_end ? int64_t{min_duration_frames} : 0;
        double best = -std::numeric_limits<double>::infinity();
        for (int64_t p = lo; p <= hi; ++p) {
            const size_t i = static_cast<size_t>(p - lo);
            // The penalty grows linearly with the distance from the anchor: at 0.5 per frame, a
            // boundary two frames away loses 1.0.
            const double local = score[p] - penalty * static_cast<double>(std::llabs(p - a));
            if (k == 0) {
                col.total[i] = local;
            } else {
                const BoundaryColumn &pc = cols[k - 1];
                // The last predecessor that still keeps the gap, limited to the previous column's
                // end. With starts in 8..12 and a minimum duration of 3, an end at 12 may follow a
                // start no later than 9, which is index 1.
                const int64_t q_max = std::min<int64_t>(p - gap, pc.lo + static_cast<int64_t>(pc.total.size()) - 1);
                const int64_t qi = q_max - pc.lo;
                if (qi < 0 || prev_max.value[static_cast<size_t>(qi)] <= kUnreachableBelow) {
                    col.total[i] = kUnreachable;
                } else {
                    col.total[i] = local + prev_max.value[static_cast<size_t>(qi)];
                    col.back[i] = prev_max.index[static_cast<size_t>(qi)];
                }
            }
            if (col.total[i] > best) best = col.total[i];
        }
        // A column without a reachable candidate has kUnreachable as its best. The negated
        // comparison also rejects NaN.
        if (!(best >= kUnreachableBelow)) return false;
        if (k + 1 < K) prev_max = running_max(col.total);
    }

    // The last boundary: the largest total, the earlier position on ties.
    const BoundaryColumn &last = cols[K - 1];
    size_t pick = 0;
    for (size_t i = 1; i < last.total.size(); ++i)
        if (last.total[i] > last.total[pick]) pick = i;
    std::vector<int64_t> pos(K);
    // Walks back from the last boundary to the first. back holds an index into the previous
    // column, not a position, so that column's own lo is added on the next turn.
    for (size_t k = K; k-- > 0;) {
        pos[k] = cols[k].lo + static_cast<int64_t>(pick);
        pick = static_cast<size_t>(cols[k].back[pick]);
    }
    out.resize(anchors.size());
    for (size_t m = 0; m < anchors.size(); ++m)
        out[m] = {static_cast<int32_t>(pos[2 * m]), static_cast<int32_t>(pos[2 * m + 1])};
    return true;
}

} // namespace detail

// Returns the row's maximum and the log of the sum of exp(x - max), so that (x - max) - second is
// the log-probability. Subtracting the maximum first keeps exp from overflowing: a row of 1000,
// 1000 gives 1000 and log 2. Float addition is not associative, so changing the four lanes or the
// order in which they are joined can change the last bits of the result.
std::pair<float, float> log_softmax_stats(const float *row, int64_t n) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    float lane[4] = {neg_inf, neg_inf, neg_inf, neg_inf};
    const int64_t groups = n >= 4 ? n / 4 : 0;
    for (int64_t j = 0; j < groups; ++j)
        for (int l = 0; l < 4; ++l)
            if (row[4 * j + l] > lane[l]) lane[l] = row[4 * j + l];
    for (int64_t i = 4 * groups; i < n; ++i)
        if (row[i] > lane[0]) lane[0] = row[i];
    const float mx = std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));

    float total = 0.0f;
    if (n >= 4) {
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int64_t j = 0; j < groups; ++j)
            for (int l = 0; l < 4; ++l) sum[l] += detail::sleef_expf(row[4 * j + l] - mx);
        // The leftover values go one to each lane from the first: with n = 10, items 8 and 9 are
        // added to lanes 0 and 1.
        for (int64_t i = 4 * groups, k = 0; i < n; ++i, ++k) sum[k] += detail::sleef_expf(row[i] - mx);
        total = (sum[0] + sum[2]) + (sum[1] + sum[3]);
    } else {
        for (int64_t i = 0; i < n; ++i) total += detail::sleef_expf(row[i] - mx);
    }
    return {mx, detail::sleef_logf(total)};
}

AlignParams align_params(const CohereV2Model &model) {
    AlignParams p;
    p.subsampling_factor = model.hp.ts_subsampling_factor;
    p.window_frames = model.hp.ts_window_frames;
    p.penalty = model.hp.ts_penalty;
    p.min_duration_frames = model.hp.ts_min_duration_frames;
    return p;
}

// Checks run from the cheapest to those that need the heads' output, and the first failure sets
// error and returns. Results of the steps completed by then, such as label_path and anchors, stay
// in the output even when a later step fails.
AlignOutput align_row(const std::vector<CtcWord> &words, bool outside_vocabulary, const float *ctc_logits, int32_t T,
                      int32_t C, int32_t blank, const float *boundary_logits, int32_t N, const AlignParams &params) {
    AlignOutput out;
    std::vector<int32_t> targets;
    for (const CtcWord &w : words) targets.insert(targets.end(), w.label_ids.begin(), w.label_ids.end());
    const size_t L = targets.size();
    // Adjacent equal labels need a blank frame between them, so each such pair costs one frame
    // more: the labels 7, 7 need three frames, which is L + R = 2 + 1.
    size_t R = 0;
    for (size_t i = 1; i < L; ++i)
        if (targets[i] == targets[i - 1]) ++R;

    // Window and duration come from the model file as unsigned values; anything that reads negative
    // here was out of range there.
    if (N < 0 || params.subsampling_factor < 1 || params.window_frames < 0 || params.min_duration_frames < 0) {
        out.error = "invalid alignment parameters";
        return out;
    }
    if (outside_vocabulary) {
        out.error = "pieces outside the CTC vocabulary";
        return out;
    }
    const uint32_t factor = static_cast<uint32_t>(params.subsampling_factor);
    // Rounds up, so 17 boundary frames at a factor of 8 give 3 CTC frames. For N = 0 the unsigned
    // subtraction wraps and the addition wraps back, leaving (factor - 1) / factor = 0, which the
    // next test refuses.
    const uint32_t frames = (static_cast<uint32_t>(N) - 1u + factor) / factor;
    if (frames < std::max<size_t>(L + R, 1)) {
        out.error = too_few_frames(frames, L, R);
        return out;
    }
    // Words without any labels are no error and need no logits, so this return comes before the
    // pointer checks.
    if (L == 0) return out;
    if (ctc_logits == nullptr || boundary_logits == nullptr || blank < 0 || static_cast<int64_t>(frames) > T ||
        C < 1 || blank >= C || L > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        out.error = "invalid alignment inputs";
        return out;
    }

    // Only (max, lse) per frame is kept; log-probabilities are formed as the Viterbi pass reads them.
    std::vector<std::pair<float, float>> stats(frames);
    for (uint32_t t = 0; t < frames; ++t) stats[t] = log_softmax_stats(ctc_logits + int64_t{t} * C, C);
    auto lp = [&](int64_t t, int32_t c) {
        return (ctc_logits[t * C + c] - stats[static_cast<size_t>(t)].first) - stats[static_cast<size_t>(t)].second;
    };
    if (!forced_align_impl(lp, frames, C, targets.data(), static_cast<int32_t>(L), blank, out.label_path)) {
        out.error = "forced alignment failed";
        return out;
    }
    out.path_scores.resize(out.label_path.size());
    for (size_t t = 0; t < out.label_path.size(); ++t) out.path_scores[t] = lp(static_cast<int64_t>(t), out.label_path[t]);
    out.spans = detail::merge_tokens(out.label_path.data(), out.label_path.size(), blank);

    std::vector<const CtcWord *> anchored;
    size_t a = 0;
    for (const CtcWord &w : words) {
        if (w.label_ids.empty()) continue;
        // Spans come in label order, one per label, so a word takes as many as it has labels.
        // Words with 2 and 3 labels take spans 0..1 and 2..4.
        const size_t b = a + w.label_ids.size();
        if (b > out.spans.size()) {
            out.error = "forced alignment gave fewer spans than labels";
            return out;
        }
        // Scales CTC frames to boundary frames: a word over spans from 5 to 7 at a factor of 8 is
        // anchored at 40 and 56.
        out.anchors.emplace_back(saturate_i32(int64_t{out.spans[a].start} * factor),
                                 saturate_i32(int64_t{out.spans[b - 1].end} * factor));
        // Words without labels were skipped, so this list, not words, runs parallel to the anchors
        // and the placed boundaries.
        anchored.push_back(&w);
        a = b;
    }

    // One position more than there are frames, so that a word may end at N, just past the last
    // frame. N is at least 1 here because zero frames were refused above.
    const size_t positions = static_cast<size_t>(N) + 1;
    std::vector<double> start_scores(positions), end_scores(positions);
    for (size_t f = 0; f < static_cast<size_t>(N); ++f) {
        // The boundary logits are interleaved, with the start score and then the end score of each
        // frame.
        start_scores[f] = log_sigmoid_one(boundary_logits[2 * f]);
        end_scores[f] = log_sigmoid_one(boundary_logits[2 * f + 1]);
    }
    // The extra position has no logits of its own and repeats the scores of the last frame.
    start_scores[positions - 1] = start_scores[positions - 2];
    end_scores[positions - 1] = end_scores[positions - 2];

    std::vector<Anchor> placed;
    if (!detail::place_word_boundaries(start_scores.data(), end_scores.data(), static_cast<int64_t>(positions),
                                       out.anchors, params.window_frames, params.penalty, params.min_duration_frames,
                                       placed)) {
        out.error = "infeasible word boundary placement";
        return out;
    }
    out.words.reserve(anchored.size());
    for (size_t i = 0; i < anchored.size(); ++i)
        out.words.push_back({anchored[i]->word_text, placed[i].first, placed[i].second});
    return out;
}

#ifdef TOLVA_COHERE_V2_HAVE_RUN
// Aligns result.text and overwrites the words and the error in result, so nothing from an earlier
// alignment remains there.
void align_piece(const CohereV2Model &model, const RunConfig &config, const Encoded &encoded, bool dump,
                 PieceResult &result) {
    std::vector<CtcWord> words;
    bool outside_vocabulary = false;
    model.text.map_to_ctc_labels(result.text, config.language, words, outside_vocabulary);
    // Heads whose sizes disagree with the piece's frame counts are treated as missing.
    const int32_t C = model.hp.ctc_n_classes;
    // The sign is tested before the conversion to size_t, where a negative count would become a
    // huge one. 25 encoder frames with 100 classes must come with exactly 2500 logits, otherwise
    // align_row receives a null pointer.
    const bool ctc_ok = encoded.n_enc >= 0 && C >= 1 &&
                        encoded.ctc_logits.size() == static_cast<size_t>(encoded.n_enc) * static_cast<size_t>(C);
    const bool bnd_ok = encoded.n_frames >= 0 &&
                        encoded.boundary_logits.size() == 2 * static_cast<size_t>(encoded.n_frames);
    AlignOutput out = align_row(words, outside_vocabulary, ctc_ok ? encoded.ctc_logits.data() : nullptr, encoded.n_enc,
                                C, model.hp.ctc_blank_id, bnd_ok ? encoded.boundary_logits.data() : nullptr,
                                encoded.n_frames, align_params(model));
    result.words = std::move(out.words);
    result.align_error = std::move(out.error);
    // Only words and error were moved out above, so the path and its scores are still intact. They
    // are also written when the alignment succeeded but the boundary placement failed.
    if (dump && !out.label_path.empty()) {
        const std::vector<float> labels(out.label_path.begin(), out.label_path.end());
        const int64_t shape[1] = {static_cast<int64_t>(labels.size())};
        debug::dump_host_f32("ctc.align.labels", labels.data(), shape[0], shape, 1, kTag);
        debug::dump_host_f32("ctc.align.scores", out.path_scores.data(), shape[0], shape, 1, kTag);
    }
}
#endif

} // namespace transcribe::cohere_v2
