// Stream parameters, the window of each step, the per-step state update and the speaker-cache
// compression.
#include "arch/sortformer/stream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::sortformer {

namespace {

// The five lengths a preset replaces. The left context, silence slots, thresholds and sync fields
// are not part of a row, so they keep whatever the parameters held before.
struct PresetRow {
    const char *name;
    int32_t chunk_len, right_context, fifo_len, update_period, spkcache_len;
};

// The order of the first three rows is part of the interface: resolve_stream_params picks them by
// number, 1 for the first row. The fourth row has no number there and is chosen by name. A new row
// placed before it would shift the numbered choices.
constexpr PresetRow kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

void apply_row(SortformerStreamParams &p, const PresetRow &r) {
    p.chunk_len = r.chunk_len;
    p.right_context = r.right_context;
    p.fifo_len = r.fifo_len;
    p.update_period = r.update_period;
    p.spkcache_len = r.spkcache_len;
}

// Overwrites the field when the variable starts with a decimal number. An unset or empty variable,
// or one with no leading digits, leaves the field as it was. Text after the digits is ignored, so
// "12abc" gives 12. Negative numbers pass through here and are refused later by
// check_stream_params.
void env_int(const char *name, int32_t &field) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return;
    char *end = nullptr;
    const long parsed = std::strtol(v, &end, 10);
    if (end == v) return;
    field = static_cast<int32_t>(parsed);
}

constexpr float kLn2 = 0.6931472f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Appends whole rows of width floats. With zero rows it returns before touching src, so callers
// may pass the data() of an empty vector. src must not point into dst, because the insert may
// reallocate dst.
void append_rows(std::vector<float> &dst, const float *src, int64_t rows, int64_t width) {
    if (rows <= 0) return;
    dst.insert(dst.end(), src, src + rows * width);
}

// Needs both the general debug switch and a non-empty variable of its own.
bool compress_dumps_enabled() {
    const char *v = std::getenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP");
    return debug::enabled() && v != nullptr && *v != '\0';
}

// A cols of 0 marks a plain list: the shape then has one dimension and rows is the number of
// values. The format takes the compression count, which keeps the dumps of successive compressions
// apart.
void dump_compress(const char *format, int count, const float *data, int64_t rows, int64_t cols) {
    char name[64];
    std::snprintf(name, sizeof name, format, count);
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, data, cols > 0 ? rows * cols : rows, shape, cols > 0 ? 2 : 1, "compress");
}

} // namespace

// The scratch owns step_ctx, which is why copying is deleted: two copies would release the same
// context.
DiarStreamScratch::~DiarStreamScratch() { release_context(step_ctx); }

namespace {

// Missing or non-positive lengths fall back to 188. fifo_len is taken as it stands because 0 is a
// valid setting: every new frame then goes straight through to the speaker cache.
SortformerStreamParams file_stream_params(const SortformerHParams &hp) {
    SortformerStreamParams p;
    p.chunk_len = hp.chunk_len > 0 ? hp.chunk_len : 188;
    p.left_context = 1;
    p.right_context = 1;
    p.fifo_len = hp.fifo_len;
    p.spkcache_len = hp.spkcache_len > 0 ? hp.spkcache_len : 188;
    p.update_period = hp.spkcache_update_period > 0 ? hp.spkcache_update_period : 188;
    return p;
}

} // namespace

std::vector<SortformerStreamParams> stream_param_choices(const SortformerHParams &hp) {
    std::vector<SortformerStreamParams> out(1, file_stream_params(hp));
    for (const PresetRow &r : kPresets) {
        // Each preset starts from a fresh copy of the file's values, not from the row before it,
        // so nothing carries over between presets.
        out.push_back(out.front());
        apply_row(out.back(), r);
    }
    return out;
}

// Later sources win: the file's values, then the numbered preset, then the preset named in the
// environment, then the single-field variables. The result is not checked here;
// diar_stream_advance does that before it steps.
SortformerStreamParams resolve_stream_params(const SortformerHParams &hp, int preset) {
    SortformerStreamParams p = file_stream_params(hp);
    // Preset 2, for example, takes kPresets[1], "high_latency". A number outside 1 to 3 keeps the
    // file's values.
    if (preset >= 1 && preset <= 3) apply_row(p, kPresets[preset - 1]);
    // A name that matches no row changes nothing and is not reported.
    if (const char *name = std::getenv("TRANSCRIBE_SORTFORMER_STREAM_PRESET"); name != nullptr && *name != '\0') {
        for (const PresetRow &r : kPresets) {
            if (std::strcmp(r.name, name) == 0) apply_row(p, r);
        }
    }
    // Applied last so that one field can be changed on top of a chosen preset.
    env_int("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", p.chunk_len);
    env_int("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", p.fifo_len);
    env_int("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", p.spkcache_len);
    env_int("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", p.update_period);
    env_int("TRANSCRIBE_SORTFORMER_STREAM_RC", p.right_context);
    env_int("TRANSCRIBE_SORTFORMER_STREAM_LC", p.left_context);
    return p;
}

// Zero is accepted for every length but the chunk. With a chunk of 0 the cursor would not move in
// a step and the loop in diar_stream_advance would not end.
int check_stream_params(const SortformerStreamParams &p) {
    if (p.chunk_len < 1 || p.left_context < 0 || p.right_context < 0 || p.fifo_len < 0 || p.spkcache_len < 0 ||
        p.update_period < 0 || p.silence_slots < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "sortformer: stream parameters refused (chunk_len=%d left=%d right=%d fifo_len=%d spkcache_len=%d "
                "update_period=%d)",
                p.chunk_len, p.left_context, p.right_context, p.fifo_len, p.spkcache_len, p.update_period);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    return TRANSCRIBE_OK;
}

// Must run before the first step of each new stream. The step context, the position tables and the
// working buffers are left alone, so a scratch can serve several streams one after another.
void diar_stream_start(DiarStreamScratch &s, int d) {
    SortformerStreamState &st = s.state;
    st.spkcache_embs.clear();
    st.spkcache_preds.clear();
    st.fifo_embs.clear();
    st.fifo_preds.clear();
    st.out_preds.clear();
    st.spkcache_frames = st.fifo_frames = 0;
    // Until the first compression the cache keeps no activities of its own; those of the current
    // step stand in for them.
    st.spkcache_preds_valid = false;
    st.silence_mean.assign(static_cast<size_t>(std::max(d, 0)), 0.0f);
    st.silence_count = 0;
    st.emitted_frames = st.compress_count = 0;
    s.mel_cursor = 0;
    s.step_count = 0;
}

// The first mel frame the next window will read, so a caller can drop everything before it. With
// the cursor at 1504, a left context of 1 and a factor of 8 it gives 1496; near the start it stops
// at 0. This must stay in line with the choice of w0 in diar_stream_advance, which refuses a view
// that begins later than its window.
int64_t diar_stream_keep_from(const DiarStreamScratch &s, const SortformerStreamParams &p, int factor) {
    if (p.sync_first_frames <= 0) {
        return s.mel_cursor - std::min<int64_t>(int64_t(p.left_context) * factor, s.mel_cursor);
    }
    return std::max<int64_t>(s.mel_cursor - p.sync_lookback_frames, 0);
}

// Runs as many steps as the view allows. Each step picks a window, encodes it, predicts over
// cache, FIFO and chunk together, and folds the result into the state. The cursor moves only at
// the end of a step, so after an error or an abort it still marks the step that did not finish.
int diar_stream_advance(DiarStreamScratch &s, const DiarNet &net, const SortformerStreamParams &p,
                        const DiarMelView &view, int64_t end, SessionCore *core) {
    const int64_t l = net.hp.subsampling_factor;
    const bool sync = p.sync_first_frames >= 1;
    if (l < 1 || net.sched == nullptr || p.chunk_len < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    // Sync mode takes its overlap from the lookback and drop counts, so the contexts must be 0,
    // and it has no branch for an open end.
    if (sync && (end < 0 || p.left_context != 0 || p.right_context != 0)) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = check_stream_params(p)) return st;
    const int S = net.hp.max_speakers, d = net.hp.enc_d_model;
    // Chunk and contexts are counted in encoder frames; multiplying by the subsampling factor
    // turns them into mel frames, in 64 bits so that long settings do not overflow.
    const int64_t C = int64_t(p.chunk_len) * l, Lc = int64_t(p.left_context) * l, Rc = int64_t(p.right_context) * l;
    while (true) {
        const int64_t F = s.mel_cursor;
        int64_t w0 = 0, w1 = 0, R = 0;
        int lc = 0, rc = 0, drop = 0;
        if (end >= 0) {
            if (F >= end) return TRANSCRIBE_OK;
            if (!sync) {
                // With a factor of 8, a chunk of 6, contexts of 1 and 7, F = 48 and end = 200: R
                // is 96, the window runs from 40 to 152, and lc is 1 and rc 7. Of the 14 encoder
                // frames this span stands for, 6 are new.
                const int64_t lm = std::min(F, Lc);
                R = std::min(F + C, end);
                const int64_t rm = std::min(end - R, Rc);
                w0 = F - lm, w1 = R + rm;
                // A clipped left context is rounded to the nearest encoder frame: 4 mel frames out
                // of 8 count as one, 3 as none.
                lc = static_cast<int>((lm + l / 2) / l);
                // The right side is rounded up, so 3 leftover mel frames still count as one
                // context frame.
                rc = static_cast<int>((rm + l - 1) / l);
            } else if (s.step_count == 0) {
                // The first sync step has its own length and nothing before it, so no encoder
                // frames are dropped.
                R = std::min<int64_t>(p.sync_first_frames, end);
                w0 = 0, w1 = R;
            } else {
                R = std::min(F + C, end);
                w0 = std::max<int64_t>(F - p.sync_lookback_frames, 0), w1 = R;
                // The lookback is encoded again to give the new frames context; this many leading
                // encoder frames are then thrown away.
                drop = p.sync_drop_frames;
            }
        } else {
            R = F + C;
            // With an open end a step waits until the chunk and its full right context are there.
            // The windows therefore do not depend on how the frames arrive, and the tail is left
            // for a call that knows the end.
            if (view.end_frame < R + Rc) return TRANSCRIBE_OK;
            const int64_t lm = std::min(F, Lc);
            w0 = F - lm, w1 = R + Rc;
            lc = static_cast<int>((lm + l / 2) / l);
            rc = p.right_context;
        }
        // Checked before each step, while the state is still that of the last finished step.
        if (core != nullptr && core->abort_callback != nullptr && core->abort_callback(core->abort_user_data)) {
            core->aborted = true;
            return TRANSCRIBE_ERR_ABORTED;
        }
        if (view.data == nullptr || w0 < view.first_frame || w1 > view.end_frame || w1 <= w0 || view.n_mels < 1) {
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        const int X = static_cast<int>(w1 - w0), M = view.n_mels;
        // In a band-major view each band holds this many values, so it is the stride between
        // bands.
        const int64_t held = view.end_frame - view.first_frame;
        s.mel_window.resize(static_cast<size_t>(X) * M);
        for (int m = 0; m < M; ++m) {
            for (int x = 0; x < X; ++x) {
                const int64_t f = w0 + x - view.first_frame;
                // The window is band-major whatever the view's layout: frame x of band m lands at
                // m * X + x.
                s.mel_window[size_t(m) * X + x] = view.frame_major ? view.data[f * M + m] : view.data[m * held + f];
            }
        }
        int Tc = 0;
        if (int st = run_pre_encode(s, net, s.mel_window, X, s.chunk_embs, Tc)) return st;
        if (drop >= 1) {
            Tc -= drop;
            if (Tc > 0) s.chunk_embs.erase(s.chunk_embs.begin(), s.chunk_embs.begin() + int64_t(drop) * d);
        }
        // A window that yields no encoder frames leaves the state alone, but the cursor still
        // moves on below.
        if (Tc > 0) {
            SortformerStreamState &st = s.state;
            // The order of cache, FIFO and chunk fixes the row offsets streaming_update_sync uses
            // to read the activities.
            const int T = st.spkcache_frames + st.fifo_frames + Tc;
            s.concat.clear();
            append_rows(s.concat, st.spkcache_embs.data(), st.spkcache_frames, d);
            append_rows(s.concat, st.fifo_embs.data(), st.fifo_frames, d);
            append_rows(s.concat, s.chunk_embs.data(), Tc, d);
            if (int rs = run_step_graph(s, net, s.concat, T, s.step_out)) return rs;
            // A window shorter than its contexts leaves no new frame: nothing to keep from it.
            lc = std::min(lc, Tc);
            rc = std::min(rc, Tc - lc);
            streaming_update_sync(st, p, S, d, s.chunk_embs.data(), Tc, s.step_out.data(), T, lc, rc);
        }
        // The cursor goes to the end of the new part, not of the window, so the right context
        // comes back as new frames in the next step.
        s.mel_cursor = R;
        s.step_count += 1;
    }
}

// Adds the chunk's new frames to the FIFO, moves the oldest ones to the speaker cache when the
// FIFO is too long, and compresses the cache when that overflows in turn. Each new frame's
// activities go to out_preds once, in the step that brings it in.
void streaming_update_sync(SortformerStreamState &st, const SortformerStreamParams &p, int S, int d,
                           const float *chunk_embs, int Tc, const float *preds, int T, int lc, int rc) {
    (void)T;
    const int g_entry = st.spkcache_frames;
    int g = g_entry, h = st.fifo_frames;
    // The FIFO's activities are replaced by this step's, which were predicted with more audio
    // after them.
    st.fifo_preds.assign(preds + int64_t(g) * S, preds + int64_t(g + h) * S);
    const int k = std::max(Tc - lc - rc, 0);
    // Taken before h grows, because the rows of preds follow the FIFO length the step started
    // with.
    const float *chunk_preds = preds + int64_t(g + h + lc) * S;
    append_rows(st.fifo_embs, chunk_embs + int64_t(lc) * d, k, d);
    append_rows(st.fifo_preds, chunk_preds, k, S);
    h += k;
    if (h > p.fifo_len) {
        // Frames leave in large batches, so compression runs less often than steps do. With
        // fifo_len 188, a period of 144 and chunks of 6, the FIFO first overflows at 192 frames;
        // 144 leave and 48 stay.
        int pop = std::max(p.update_period, h - p.fifo_len);
        // The period may be longer than what the FIFO holds.
        pop = std::min(pop, h);
        int n_silent = 0;
        std::vector<double> sums(static_cast<size_t>(d), 0.0);
        for (int f = 0; f < pop; ++f) {
            float total = 0.0f;
            for (int c = 0; c < S; ++c) total += st.fifo_preds[size_t(f) * S + c];
            // A frame is silent when its activities summed over the speakers stay under the
            // threshold: four speakers at 0.04 give 0.16, which is below 0.2.
            const bool silent = S < 1 ? p.silence_threshold > 0.0f : total < p.silence_threshold;
            if (!silent) continue;
            ++n_silent;
            for (int c = 0; c < d; ++c) sums[size_t(c)] += st.fifo_embs[size_t(f) * d + c];
        }
        if (n_silent > 0) {
            const int64_t N = st.silence_count + n_silent;
            st.silence_mean.resize(static_cast<size_t>(d), 0.0f);
            for (int c = 0; c < d; ++c) {
                // Running mean weighted by frame counts. A mean of 1.0 over 4 frames and one new
                // frame of 6.0 give (6 + 4) / 5 = 2.0. A frame is popped once, so it is counted
                // once.
                const double v = (sums[size_t(c)] + double(st.silence_mean[size_t(c)]) * double(st.silence_count)) /
                                 double(std::max<int64_t>(N, 1));
                st.silence_mean[size_t(c)] = static_cast<float>(v);
            }
            st.silence_count = N;
        }
        // Copied out before the erase, since the rows are still needed for the cache.
        std::vector<float> popped_embs(st.fifo_embs.begin(), st.fifo_embs.begin() + int64_t(pop) * d);
        std::vector<float> popped_preds(st.fifo_preds.begin(), st.fifo_preds.begin() + int64_t(pop) * S);
        st.fifo_embs.erase(st.fifo_embs.begin(), st.fifo_embs.begin() + int64_t(pop) * d);
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + int64_t(pop) * S);
        h -= pop;
        append_rows(st.spkcache_embs, popped_embs.data(), pop, d);
        g += pop;
        // compress_spkcache reads its frame count from the state, so this must be set before the
        // call.
        st.spkcache_frames = g;
        if (st.spkcache_preds_valid) append_rows(st.spkcache_preds, popped_preds.data(), pop, S);
        if (g > p.spkcache_len) {
            // On the first overflow the cached rows take this step's activities. g_entry is used
            // because g already includes the popped frames, whose rows are appended after them.
            // From then on the stored activities travel with their frames and are no longer
            // refreshed.
            if (!st.spkcache_preds_valid) {
                st.spkcache_preds.assign(preds, preds + int64_t(g_entry) * S);
                append_rows(st.spkcache_preds, popped_preds.data(), pop, S);
                st.spkcache_preds_valid = true;
            }
            compress_spkcache(st, p, S, d);
        }
    }
    st.fifo_frames = h;
    append_rows(st.out_preds, chunk_preds, k, S);
    st.emitted_frames += k;
}

// Raises the k best scores of each speaker by scale times ln 2. Equal scores go to the earlier
// frame, which keeps the choice repeatable. When k exceeds the number of frames, all of them are
// raised.
void boost_topk_scores(std::vector<float> &scores, int n_frames, int S, int k, float scale) {
    if (k <= 0 || n_frames <= 0) return;
    const float add = scale * kLn2;
    std::vector<int> order(static_cast<size_t>(n_frames));
    const int take = std::min(k, n_frames);
    for (int s = 0; s < S; ++s) {
        std::iota(order.begin(), order.end(), 0);
        const auto score = [&](int f) { return scores[size_t(f) * S + s]; };
        std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int a, int b) {
            return score(a) > score(b) || (score(a) == score(b) && a < b);
        });
        for (int i = 0; i < take; ++i) scores[size_t(order[size_t(i)]) * S + s] += add; // -inf stays -inf
    }
}

// Cuts the cache from N frames to exactly L slots. Every pair of speaker and frame is a candidate,
// so a frame where two speakers talk can fill two slots. Slots without a frame get the silence
// mean and zero activities.
void compress_spkcache(SortformerStreamState &st, const SortformerStreamParams &p, int S, int d) {
    const int N = st.spkcache_frames, L = p.spkcache_len, Q = std::max(p.silence_slots, 0);
    std::vector<float> score(static_cast<size_t>(N) * std::max(S, 0), 0.0f);
    const float *pr = st.spkcache_preds.data();
    // The slots each speaker can expect besides silence. With L = 188, 4 speakers and 3 silence
    // slots it is 47 - 3 = 44, which makes the default limits below 22, 33 and 66.
    const float P = float((S > 0 ? L / S : 0) - Q);
    if (N > 0 && S >= 1) {
        for (int f = 0; f < N; ++f) {
            float B = 0.0f;
            for (int s = 0; s < S; ++s) B += std::log(std::max(1.0f - pr[size_t(f) * S + s], p.score_floor));
            for (int s = 0; s < S; ++s) {
                const float v = pr[size_t(f) * S + s];
                // Away from the floor this is the log of v times every other speaker's 1 - v, plus
                // ln 2, so it is positive when that product passes one half. With two speakers at
                // 0.9 and 0.1 the first scores about 0.48; with both at 0.9 each scores about
                // -0.80, so overlapped speech ranks low.
                score[size_t(f) * S + s] =
                    B + std::log(std::max(v, p.score_floor)) - std::log(std::max(1.0f - v, p.score_floor)) + kLn2;
            }
        }
        for (size_t i = 0; i < score.size(); ++i) {
            // A speaker who is not active in a frame cannot claim it. The negated test also
            // catches NaN.
            if (!(pr[i] > 0.5f)) score[i] = kNegInf;
        }
        const int need = static_cast<int>(std::floor(p.min_positive_share * P));
        for (int s = 0; s < S; ++s) {
            int positive = 0;
            for (int f = 0; f < N; ++f) positive += score[size_t(f) * S + s] > 0.0f;
            // A speaker with too few clear frames keeps the overlapped ones as candidates; the
            // others lose them.
            if (positive < need) continue;
            for (int f = 0; f < N; ++f) {
                float &v = score[size_t(f) * S + s];
                if (pr[size_t(f) * S + s] > 0.5f && !(v > 0.0f)) v = kNegInf;
            }
        }
        if (p.recent_boost > 0.0f && L < N) {
            // After an earlier compression the cache starts with L kept rows, so rows from L on
            // are those added since. The small bonus favours them.
            for (size_t i = size_t(std::max(L, 0)) * S; i < score.size(); ++i) score[i] += p.recent_boost;
        }
        // The two boosts add up: the strongest frames rise by 3 ln 2 in all, the next group by ln
        // 2. This helps each speaker's best frames win slots against a speaker who scores higher
        // throughout.
        boost_topk_scores(score, N, S, static_cast<int>(std::floor(p.strong_boost_share * P)), 2.0f);
        boost_topk_scores(score, N, S, static_cast<int>(std::floor(p.weak_boost_share * P)), 1.0f);
    }
    // Candidates are speaker-major over M = N + Q rows; the padding rows stand for silence slots.
    const int64_t M = int64_t(N) + Q;
    const int64_t total = S >= 1 ? M * S : 0;
    const auto cand_score = [&](int64_t idx) {
        const int64_t s = idx / M, f = idx % M;
        // Infinity puts the padding rows ahead of every real frame: 3 slots for each of 4 speakers
        // take 12 of 188 and leave 176, or 44 per speaker.
        return f >= N ? std::numeric_limits<float>::infinity() : score[size_t(f) * S + size_t(s)];
    };
    const int64_t V = std::min<int64_t>(total, std::max(L, 0));
    std::vector<int64_t> cand(static_cast<size_t>(total));
    std::iota(cand.begin(), cand.end(), int64_t{0});
    std::partial_sort(cand.begin(), cand.begin() + V, cand.end(), [&](int64_t a, int64_t b) {
        const float sa = cand_score(a), sb = cand_score(b);
        return sa > sb || (sa == sb && a < b);
    });
    // Slots with no usable candidate keep the empty index.
    std::vector<int64_t> slots(static_cast<size_t>(std::max(L, 0)), p.empty_slot_index);
    for (int64_t i = 0; i < V; ++i) {
        if (cand_score(cand[size_t(i)]) != kNegInf) slots[size_t(i)] = cand[size_t(i)];
    }
    // Sorting by index restores speaker order and, within a speaker, time order, with the silence
    // slots after that speaker's frames. The default empty index is the largest value, so empty
    // slots come last.
    std::sort(slots.begin(), slots.end());
    std::vector<float> embs(size_t(std::max(L, 0)) * d, 0.0f), preds(size_t(std::max(L, 0)) * std::max(S, 0), 0.0f);
    std::vector<float> frame_idx(slots.size(), 0.0f), disabled(slots.size(), 0.0f);
    for (size_t i = 0; i < slots.size(); ++i) {
        const int64_t v = slots[i];
        // With N = 300 and M = 303, index 400 is frame 97 of speaker 1, while 302 is a silence
        // slot of speaker 0. The empty test comes first, so the remainder is not taken when there
        // are no candidates and M may be 0.
        const bool off = v == p.empty_slot_index || v % M >= N;
        const int64_t f = off ? 0 : v % M;
        frame_idx[i] = static_cast<float>(f);
        disabled[i] = off ? 1.0f : 0.0f;
        if (off) {
            std::copy_n(st.silence_mean.begin(), std::min<size_t>(st.silence_mean.size(), size_t(d)), embs.begin() + int64_t(i) * d);
        } else {
            std::copy_n(st.spkcache_embs.begin() + f * d, d, embs.begin() + int64_t(i) * d);
            std::copy_n(st.spkcache_preds.begin() + f * S, S, preds.begin() + int64_t(i) * S);
        }
    }
    // Must come before the moves below, while the state still holds the input activities and this
    // compression's number.
    if (compress_dumps_enabled()) {
        dump_compress("compress.%03d.input_preds", st.compress_count, st.spkcache_preds.data(), N, S);
        dump_compress("compress.%03d.frame_idx", st.compress_count, frame_idx.data(), L, 0);
        dump_compress("compress.%03d.is_disabled", st.compress_count, disabled.data(), L, 0);
        dump_compress("compress.%03d.spkcache_preds", st.compress_count, preds.data(), L, S);
    }
    st.compress_count += 1;
    st.spkcache_embs = std::move(embs);
    st.spkcache_preds = std::move(preds);
    // The count is L even when fewer frames were picked, since silence fills the rest.
    st.spkcache_frames = std::max(L, 0);
}

} // namespace transcribe::sortformer
