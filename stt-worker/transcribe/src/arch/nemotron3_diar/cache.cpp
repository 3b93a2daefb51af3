// The speaker cache and FIFO between steps: every step's new frames enter the FIFO, the oldest FIFO
// frames move into the cache when it overflows, and an overflowing cache is compressed back to its
// length by keeping, per speaker, the frames whose predictions represent that speaker best.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "arch/nemotron3_diar/stream.h"
#include "core/debug_dump.h"

namespace transcribe::nemotron3_diar {

namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();
// numpy headers are a few hundred bytes; anything far larger is not a reference file.
constexpr uint32_t kMaxNpyHeader = 1u << 16;

// Zero or negative `rows` appends nothing. `src` must not point into `dst`, because the insert may
// reallocate it.
void append_rows(std::vector<float> &dst, const float *src, int64_t rows, int64_t width) {
    if (rows > 0) dst.insert(dst.end(), src, src + rows * width);
}

// A variable set to an empty string counts as absent.
bool env_present(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// Passing 0 for `cols` writes a one-dimensional array of `rows` values; otherwise the shape is
// rows by cols.
void dump_compress(const char *what, int c, const float *data, int64_t rows, int64_t cols) {
    char name[64];
    std::snprintf(name, sizeof name, "compress.%03d.%s", c, what);
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, data, cols > 0 ? rows * cols : rows, shape, cols > 0 ? 2 : 1, "compress");
}

// The reference picks of compression `c`, when both files hold L entries and every slot in use names
// a frame of the cache.
bool reference_picks(const char *dir, int c, int64_t L, int64_t F, std::vector<int32_t> &index,
                     std::vector<uint8_t> &disabled) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "/compress.%03d.", c);
    const std::string base = std::string(dir) + suffix;
    std::vector<int64_t> idx, off;
    if (!read_npy_1d(base + "topk_indices.npy", L, idx) || !read_npy_1d(base + "is_disabled.npy", L, off)) return false;
    // All entries are checked before the first is written, so on failure the caller's own picks
    // are still intact.
    for (int64_t i = 0; i < L; ++i) {
        if (off[size_t(i)] == 0 && (idx[size_t(i)] < 0 || idx[size_t(i)] >= F)) return false;
    }
    for (int64_t i = 0; i < L; ++i) {
        index[size_t(i)] = static_cast<int32_t>(idx[size_t(i)]);
        disabled[size_t(i)] = off[size_t(i)] != 0;
    }
    return true;
}

} // namespace

void streaming_update(StreamState &st, const StreamParams &p, int S, int D, const float *chunk_embs, int T,
                      const float *preds, int lc, int rc, const std::vector<float> &sil_emb) {
    // `preds` holds S values per frame, in the order cache (Pc), FIFO (Pf), then the chunk with
    // its context.
    const int64_t Pc = st.spkcache_frames, Pf = st.fifo_frames;
    // Only the chunk's middle frames are new: T = 10 with lc = 1 and rc = 2 gives 7. The max keeps
    // a chunk that is all context from giving a negative count.
    const int64_t Q = std::max<int64_t>(int64_t(T) - lc - rc, 0);
    // The FIFO's predictions are replaced at each step by the ones just computed for the same
    // frames, unlike its embeddings, which are only appended to.
    st.fifo_preds.assign(preds + Pc * S, preds + (Pc + Pf) * S);
    append_rows(st.fifo, chunk_embs + int64_t(lc) * D, Q, D);
    append_rows(st.fifo_preds, preds + (Pc + Pf + lc) * S, Q, S);
    int64_t fifo_frames = Pf + Q;
    if (fifo_frames > p.fifo_len) {
        // Moves at least the overflow and at least the update period, but never more than the FIFO
        // holds. With a length of 100, a period of 50 and 110 frames, 50 move and 60 stay, so the
        // next overflow comes some steps later.
        const int64_t pop = std::min(std::max<int64_t>(p.spkcache_update_period, fifo_frames - p.fifo_len), fifo_frames);
        append_rows(st.spkcache, st.fifo.data(), pop, D);
        // After a compression the stored predictions are kept as they are and only extended;
        // compress_spkcache sets this flag.
        if (st.spkcache_preds_valid) {
            append_rows(st.spkcache_preds, st.fifo_preds.data(), pop, S);
        } else {
            // Until the first compression the cache's predictions are the step's fresh ones.
            st.spkcache_preds.assign(preds, preds + Pc * S);
            append_rows(st.spkcache_preds, st.fifo_preds.data(), pop, S);
        }
        // The moved frames are erased only after both copies, which read from the front of these
        // vectors.
        st.fifo.erase(st.fifo.begin(), st.fifo.begin() + pop * D);
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + pop * S);
        fifo_frames -= pop;
        // Must be set before the compression below, which takes its frame count from here.
        st.spkcache_frames = static_cast<int32_t>(Pc + pop);
        st.fifo_frames = static_cast<int32_t>(fifo_frames);
        if (st.spkcache_frames > p.spkcache_len) compress_spkcache(st, p, S, D, sil_emb);
        return;
    }
    st.fifo_frames = static_cast<int32_t>(fifo_frames);
}

// Scores each frame for each speaker, picks the best L candidates including silence padding, and
// rebuilds the cache from them in speaker order. S must be positive, and the cache's embeddings
// and predictions must both hold spkcache_frames rows.
void compress_spkcache(StreamState &st, const StreamParams &p, int S, int D, const std::vector<float> &sil_emb) {
    const int64_t F = st.spkcache_frames, L = std::max(p.spkcache_len, 0);
    const int64_t sil = std::max(p.spkcache_sil_frames_per_spk, 0);
    const float thr = p.pred_score_threshold;
    const float *pr = st.spkcache_preds.data();
    // Slots per speaker once its silence rows are set aside. A length of 188 with 4 speakers and 3
    // silence frames gives 47 - 3 = 44, and a rate of 0.75 then yields a count of 33.
    const float per_spk = float(int64_t(p.spkcache_len) / S - p.spkcache_sil_frames_per_spk);
    const int strong = static_cast<int>(std::floor(p.strong_boost_rate * per_spk));
    const int min_pos = static_cast<int>(std::floor(p.min_pos_scores_rate * per_spk));
    const int weak = static_cast<int>(std::floor(p.weak_boost_rate * per_spk));

    std::vector<float> score(static_cast<size_t>(F * S));
    std::vector<float> l1(static_cast<size_t>(S));
    for (int64_t f = 0; f < F; ++f) {
        const float *row = pr + f * S;
        // Float addition is not associative, so summing in four lanes and joining them in this
        // fixed order decides the low bits of the score. Regrouping could change which of two
        // nearly equal frames is picked.
        float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int s = 0; s < S; ++s) {
            l1[size_t(s)] = std::log(std::max(1.0f - row[s], thr));
            r[s % 4] += l1[size_t(s)];
        }
        const float sum1 = ((r[0] + r[1]) + r[2]) + r[3];
        for (int s = 0; s < S; ++s) {
            // Equals ln(2 * p * product of (1 - q) over the other speakers), so it is positive
            // when this speaker probably talks alone. For two speakers, 0.9 against 0.1 gives
            // ln(1.62) = 0.48, while 0.9 against 0.8 gives ln(0.36) = -1.02. The threshold is a
            // floor on the values passed to log.
            float v = (sum1 + (std::log(std::max(row[s], thr)) - l1[size_t(s)])) + kLn2;
            // Written as a negation so that a NaN prediction is ruled out as well.
            if (!(row[s] > 0.5f)) v = kNegInf;
            score[size_t(f * S + s)] = v;
        }
    }
    for (int s = 0; s < S; ++s) {
        int64_t positive = 0;
        for (int64_t f = 0; f < F; ++f) positive += score[size_t(f * S + s)] > 0.0f;
        // A speaker with too few positive frames keeps its overlapped ones as candidates; the
        // others lose every frame scoring zero or less.
        if (positive < min_pos) continue;
        for (int64_t f = 0; f < F; ++f) {
            float &v = score[size_t(f * S + s)];
            if (pr[f * S + s] > 0.5f && !(v > 0.0f)) v = kNegInf;
        }
    }
    if (p.scores_boost_latest > 0.0f) {
        // The flat index L * S is the first score of frame L, so only frames beyond the cache
        // length, the latest to arrive, are raised. Ruled-out scores stay at minus infinity.
        for (int64_t i = L * S; i < F * S; ++i) score[size_t(i)] += p.scores_boost_latest;
    }
    boost_topk_scores(score, F, S, strong, 2.0f);
    boost_topk_scores(score, F, S, weak, 1.0f);

    // Speaker-major candidates over F frames and `sil` padding rows each.
    const int64_t rows = F + sil, total = rows * S;
    std::vector<double> v(static_cast<size_t>(total));
    for (int s = 0; s < S; ++s) {
        // Infinite scores put the padding rows ahead of every real frame, which reserves silence
        // slots for each speaker.
        for (int64_t f = 0; f < rows; ++f) v[size_t(s * rows + f)] = f < F ? score[size_t(f * S + s)] : kPosInf;
    }
    // An empty pick must sort after every candidate: a file's sentinel that does not is replaced.
    const int64_t empty = p.max_index >= total ? int64_t(p.max_index) : std::numeric_limits<int64_t>::max();
    // When there are fewer candidates than slots, the remaining picks keep the `empty` value they
    // were filled with.
    const int64_t k = std::min(total, L);
    const std::vector<int64_t> sel = aten_topk_indices(v, k);
    std::vector<int64_t> pick(size_t(L), empty);
    for (int64_t i = 0; i < k; ++i) {
        const int64_t c = sel[size_t(i)];
        // A ruled-out frame may be among the top k when few candidates are left; its slot becomes
        // empty rather than holding that frame.
        pick[size_t(i)] = v[size_t(c)] == -std::numeric_limits<double>::infinity() ? empty : c;
    }
    // Candidate numbers are speaker * rows + frame, so sorting groups the cache by speaker and
    // keeps time order within each group, with padding after the frames and empty slots last. A
    // frame picked for two speakers appears twice.
    std::sort(pick.begin(), pick.end());
    std::vector<int32_t> index(size_t(L), 0);
    std::vector<uint8_t> disabled(size_t(L), 0);
    for (int64_t i = 0; i < L; ++i) {
        // With F = 200 and 3 padding rows, rows is 203: pick 408 is speaker 2, frame 2, while pick
        // 405 is frame 202, which is padding. An empty pick maps to `rows`, so it is disabled too.
        const int64_t frame = pick[size_t(i)] == empty ? rows : pick[size_t(i)] % rows;
        disabled[size_t(i)] = frame >= F;
        index[size_t(i)] = disabled[size_t(i)] ? 0 : static_cast<int32_t>(frame);
    }
    const int c = st.n_compressions;
    // Replaces the picks just computed, and only while debugging is enabled. If the files cannot
    // be used, a message is printed and the computed picks stand.
    if (debug::enabled() && env_present("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_FROM_REF")) {
        if (!reference_picks(std::getenv("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_FROM_REF"), c, L, F, index, disabled)) {
            std::fprintf(stderr, "nemotron3_diar: COMPRESS_FROM_REF: no usable reference picks for compression %d\n", c);
        }
    }
    std::vector<float> cache(size_t(L * D)), preds(size_t(L * S), 0.0f);
    for (int64_t i = 0; i < L; ++i) {
        float *row = cache.data() + i * D;
        if (disabled[size_t(i)]) {
            // Disabled slots take the silence embedding and keep zero predictions. If the
            // embedding is shorter than D, the rest of the row stays zero.
            std::copy_n(sil_emb.begin(), std::min<size_t>(sil_emb.size(), size_t(D)), row);
        } else {
            const int64_t f = index[size_t(i)];
            std::copy_n(st.spkcache.begin() + f * D, D, row);
            std::copy_n(st.spkcache_preds.begin() + f * S, S, preds.begin() + i * S);
        }
    }
    // Has to run before the moves below, because it writes the predictions from before the
    // compression as well as the new ones.
    if (debug::enabled() && env_present("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_DUMP")) {
        std::vector<float> idx(index.begin(), index.end()), off(disabled.begin(), disabled.end());
        dump_compress("input_preds", c, st.spkcache_preds.data(), F, S);
        dump_compress("topk_indices", c, idx.data(), L, 0);
        dump_compress("is_disabled", c, off.data(), L, 0);
        dump_compress("spkcache_preds", c, preds.data(), L, S);
    }
    // `c` was read before this increment, so the first compression is numbered 0 in file names.
    st.n_compressions += 1;
    st.spkcache = std::move(cache);
    st.spkcache_preds = std::move(preds);
    // The cache now has exactly L rows, however many of them are disabled.
    st.spkcache_frames = static_cast<int32_t>(L);
    st.spkcache_preds_valid = 1;
}

// Reads a one-dimensional array of `expected` entries, either 64-bit integers or booleans. `out`
// is written only once all the data has been read.
bool read_npy_1d(std::istream &in, int64_t expected, std::vector<int64_t> &out) {
    unsigned char magic[8];
    if (!in.read(reinterpret_cast<char *>(magic), sizeof magic)) return false;
    if (std::memcmp(magic + 1, "NUMPY", 5) != 0) return false;
    uint32_t header_len = 0;
    unsigned char len[4] = {0, 0, 0, 0};
    // Format version 1 stores the header length in two bytes, later versions in four; both are
    // little-endian, hence the loop from the last byte down.
    const int len_bytes = magic[6] == 1 ? 2 : 4;
    if (!in.read(reinterpret_cast<char *>(len), len_bytes)) return false;
    for (int i = len_bytes - 1; i >= 0; --i) header_len = header_len << 8 | len[i];
    if (header_len > kMaxNpyHeader) return false;
    std::string header(header_len, '\0');
    if (!in.read(header.data(), header_len)) return false;
    const std::string key = "'shape': (";
    const size_t at = header.find(key);
    if (at == std::string::npos) return false;
    size_t pos = at + key.size();
    int64_t n = 0;
    bool digits = false;
    while (pos < header.size() && header[pos] >= '0' && header[pos] <= '9') {
        // Leaves room for one more digit, so the multiplication and addition below cannot
        // overflow.
        if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
        n = n * 10 + (header[pos++] - '0');
        digits = true;
    }
    // The count is compared before anything is allocated for it.
    if (!digits || n != expected) return false;
    if (header.find("'<i8'") != std::string::npos) {
        std::vector<unsigned char> raw(size_t(n) * 8);
        if (!in.read(reinterpret_cast<char *>(raw.data()), std::streamsize(raw.size()))) return false;
        out.assign(size_t(n), 0);
        for (int64_t i = 0; i < n; ++i) {
            uint64_t u = 0;
            // Assembling the value from its bytes gives the same result on hosts of either byte
            // order.
            for (int b = 7; b >= 0; --b) u = u << 8 | raw[size_t(i * 8 + b)];
            out[size_t(i)] = static_cast<int64_t>(u);
        }
    } else if (header.find("'|b1'") != std::string::npos) {
        std::vector<unsigned char> raw(static_cast<size_t>(n));
        if (!in.read(reinterpret_cast<char *>(raw.data()), std::streamsize(raw.size()))) return false;
        // Each boolean is one byte and widens to 0 or 1.
        out.assign(raw.begin(), raw.end());
    } else {
        return false;
    }
    return bool(in);
}

bool read_npy_1d(const std::string &path, int64_t expected, std::vector<int64_t> &out) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives false, just like one with unsuitable content.
    return in && read_npy_1d(in, expected, out);
}

} // namespace transcribe::nemotron3_diar
