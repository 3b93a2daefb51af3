// The streaming core without graphs: stream parameters with presets and environment overrides, the
// per-step state update against a host reference, and the speaker-cache compression against a full
// sort of every candidate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "arch/sortformer/stream.h"

namespace tolva::test::sortformer {
namespace {

namespace sf = transcribe::sortformer;

// Both infinities mark candidates in the reference: minus infinity bars a frame from selection,
// plus infinity makes a silence slot win against every real frame.
constexpr float kInf = std::numeric_limits<float>::infinity();

struct EnvGuard {
    std::vector<std::string> names;
    void set(const std::string &n, const char *v) {
        // The name is recorded so the destructor can remove the variable. A repeated name does no
        // harm, because unsetting a missing variable succeeds.
        names.push_back(n);
        setenv(n.c_str(), v, 1);
    }
    ~EnvGuard() {
        for (const auto &n : names) unsetenv(n.c_str());
    }
};

// Sets four fields and leaves the rest of the header at its defaults. The order is chunk, FIFO,
// cache, period, the same as in the expected columns below apart from the two contexts.
sf::SortformerHParams header(int chunk, int fifo, int cache, int period) {
    sf::SortformerHParams hp;
    hp.chunk_len = chunk, hp.fifo_len = fifo, hp.spkcache_len = cache, hp.spkcache_update_period = period;
    return hp;
}

TEST(SortformerStreamParams, DefaultsPresetsAndOverrides) {
    struct Case {
        const char *name;
        sf::SortformerHParams hp;
        int preset;
        std::vector<std::pair<std::string, const char *>> env;
        int chunk, lc, rc, fifo, cache, period;
    };
    // The rows pin the precedence: header values first, then the preset row, then a row named by
    // the environment, then single-field variables on top. In the row with preset 3, the right
    // context goes from 7 to 2 and the FIFO from 188 to 3, while the chunk stays 6. A zero FIFO is
    // kept as a real setting, whereas the other zero header values fall back.
    const Case cases[] = {
        {"header values", header(6, 4, 20, 4), 0, {}, 6, 1, 1, 4, 20, 4},
        {"zero header values fall back, FIFO kept", header(0, 0, 0, 0), 0, {}, 188, 1, 1, 0, 188, 188},
        {"preset 1", header(6, 4, 20, 4), 1, {}, 340, 1, 40, 40, 188, 300},
        {"preset 2", header(6, 4, 20, 4), 2, {}, 124, 1, 1, 124, 188, 124},
        {"preset 3", header(6, 4, 20, 4), 3, {}, 6, 1, 7, 188, 188, 144},
        {"preset 4 selects no row", header(6, 4, 20, 4), 4, {}, 6, 1, 1, 4, 20, 4},
        {"environment row wins over the preset", header(6, 4, 20, 4), 1,
         {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}}, 20, 1, 1, 10, 24, 20},
        {"other letter case ignored", header(6, 4, 20, 4), 0, {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "Small"}}, 6, 1, 1,
         4, 20, 4},
        {"digits then letters", header(6, 4, 20, 4), 0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "12abc"}}, 12, 1, 1,
         4, 20, 4},
        {"no leading digits", header(6, 4, 20, 4), 0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "abc"}}, 6, 1, 1, 4,
         20, 4},
        {"negative value kept", header(6, 4, 20, 4), 0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "-5"}}, -5, 1, 1, 4,
         20, 4},
        {"all six overrides after the row", header(6, 4, 20, 4), 3,
         {{"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "3"},
          {"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "30"},
          {"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "5"},
          {"TRANSCRIBE_SORTFORMER_STREAM_RC", "2"},
          {"TRANSCRIBE_SORTFORMER_STREAM_LC", "0"}},
         6, 0, 2, 3, 30, 5},
        {"empty text ignored", header(6, 4, 20, 4), 0, {{"TRANSCRIBE_SORTFORMER_STREAM_LC", ""}}, 6, 1, 1, 4, 20, 4},
    };
    for (const Case &c : cases) {
        // The guard lives inside the loop body, so its variables are gone before the next case
        // resolves. Declared outside, one case's overrides would leak into those after it.
        EnvGuard env;
        for (const auto &[n, v] : c.env) env.set(n, v);
        const sf::SortformerStreamParams p = sf::resolve_stream_params(c.hp, c.preset);
        EXPECT_EQ(p.chunk_len, c.chunk) << c.name;
        EXPECT_EQ(p.left_context, c.lc) << c.name;
        EXPECT_EQ(p.right_context, c.rc) << c.name;
        EXPECT_EQ(p.fifo_len, c.fifo) << c.name;
        EXPECT_EQ(p.spkcache_len, c.cache) << c.name;
        EXPECT_EQ(p.update_period, c.period) << c.name;
        // Resolving and checking are separate steps: a chunk of -5 passes through
        // resolve_stream_params unchanged and is refused here.
        EXPECT_EQ(sf::check_stream_params(p), c.chunk < 1 ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_OK) << c.name;
    }
}

TEST(SortformerStreamParams, UnusableValuesAreRefusedBeforeAnyStep) {
    sf::SortformerStreamParams base;
    // The defaults must pass on their own; otherwise the refusals below could not be put down to
    // the single field each case edits.
    EXPECT_EQ(sf::check_stream_params(base), TRANSCRIBE_OK);
    const std::vector<std::pair<const char *, void (*)(sf::SortformerStreamParams &)>> cases = {
        {"chunk 0", [](sf::SortformerStreamParams &p) { p.chunk_len = 0; }},
        {"negative left context", [](sf::SortformerStreamParams &p) { p.left_context = -1; }},
        {"negative right context", [](sf::SortformerStreamParams &p) { p.right_context = -1; }},
        {"negative FIFO", [](sf::SortformerStreamParams &p) { p.fifo_len = -1; }},
        {"negative cache", [](sf::SortformerStreamParams &p) { p.spkcache_len = -1; }},
        {"negative period", [](sf::SortformerStreamParams &p) { p.update_period = -1; }},
    };
    for (const auto &[name, edit] : cases) {
        sf::SortformerStreamParams p;
        edit(p);
        EXPECT_EQ(sf::check_stream_params(p), TRANSCRIBE_ERR_INVALID_ARG) << name;
    }
}

// ---- state update ----

std::vector<float> seq(size_t n, float start, float step) {
    // Gives each element its own value, so a row can be recognised wherever it ends up. With n =
    // 12, start 1 and step 1, three values per frame, frame 1 is 4, 5, 6.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

TEST(SortformerStreamUpdate, FifoPopsSilenceMeanAndCachePredictions) {
    const int S = 2, d = 3;
    sf::SortformerStreamParams p;
    // The cache limit of 100 is far above the three frames that reach it, so compression stays out
    // of this test and the FIFO pops can be checked alone.
    p.fifo_len = 2, p.update_period = 3, p.spkcache_len = 100, p.silence_threshold = 0.2f;
    sf::SortformerStreamState st;
    // The mean is sized to the embedding width before the first update.
    st.silence_mean.assign(d, 0.0f);
    // Step 1: empty cache and FIFO, chunk of 4 frames with one context frame on each side.
    std::vector<float> chunk = seq(4 * d, 1.0f, 1.0f);
    // Activity rows: frame 1 silent (sum 0.1), frame 2 exactly at the threshold (not silent).
    std::vector<float> preds = {0.9f, 0.9f, 0.05f, 0.05f, 0.1f, 0.1f, 0.7f, 0.7f};
    // The last two arguments are the left and right context counts: 4 chunk frames less 1 and 1
    // leave 2 new ones. The prediction rows cover cache, FIFO and chunk in that order, here 0 + 0
    // + 4.
    sf::streaming_update_sync(st, p, S, d, chunk.data(), 4, preds.data(), 4, 1, 1);
    // k = 2 new frames: rows 1 and 2; h = 2 = fifo_len, nothing popped.
    EXPECT_EQ(st.emitted_frames, 2);
    EXPECT_EQ(st.fifo_frames, 2);
    EXPECT_EQ(st.spkcache_frames, 0);
    // The context rows 0.9 and 0.7 at the ends must not be emitted; only the two middle rows are
    // output.
    EXPECT_EQ(st.out_preds, (std::vector<float>{0.05f, 0.05f, 0.1f, 0.1f}));
    EXPECT_EQ(st.fifo_embs, std::vector<float>(chunk.begin() + d, chunk.begin() + 3 * d));

    // Step 2: T = 0 cache + 2 FIFO + 3 chunk frames; the FIFO rows are refreshed from this step.
    std::vector<float> chunk2 = seq(3 * d, 100.0f, 1.0f);
    std::vector<float> preds2 = {0.1f, 0.05f, 0.2f, 0.0f, 0.8f, 0.1f, 0.6f, 0.0f, 0.3f, 0.3f};
    sf::streaming_update_sync(st, p, S, d, chunk2.data(), 3, preds2.data(), 5, 0, 0);
    // h = 5 > 2: pop max(3, 3) = 3 frames; FIFO rows as seen now: (0.15) silent, (0.2, exactly the threshold) not silent, chunk0 (0.9) not.
    EXPECT_EQ(st.fifo_frames, 2);
    EXPECT_EQ(st.spkcache_frames, 3);
    // The popped silent frame was already below the threshold in step 1. A count of 1 therefore
    // shows it is counted when it leaves the FIFO and not a second time on arrival.
    EXPECT_EQ(st.silence_count, 1);
    // With one silent frame the running mean is that frame's embedding, 4, 5, 6, so exact equality
    // is fair.
    EXPECT_EQ(st.silence_mean, std::vector<float>(chunk.begin() + d, chunk.begin() + 2 * d));
    EXPECT_FALSE(st.spkcache_preds_valid);
    // Emitted frames and output predictions accumulate over steps: 2 + 3 = 5 frames, times 2
    // speakers gives 10 values.
    EXPECT_EQ(st.emitted_frames, 5);
    EXPECT_EQ(st.out_preds.size(), 10u);
}

TEST(SortformerStreamUpdate, ZeroFifoMovesEveryChunkIntoTheCacheAndCompresses) {
    const int S = 2, d = 2;
    sf::SortformerStreamParams p;
    // With no FIFO room all 3 frames of the first chunk are popped, since 3 - 0 exceeds the period
    // of 1. They fit the cache of 4, so the first step does not compress.
    p.fifo_len = 0, p.update_period = 1, p.spkcache_len = 4, p.silence_slots = 1;
    sf::SortformerStreamState st;
    st.silence_mean.assign(d, 0.0f);
    std::vector<float> chunk = seq(3 * d, 0.0f, 1.0f);
    std::vector<float> preds = {0.9f, 0.1f, 0.1f, 0.9f, 0.8f, 0.2f};
    sf::streaming_update_sync(st, p, S, d, chunk.data(), 3, preds.data(), 3, 0, 0);
    EXPECT_EQ(st.fifo_frames, 0);
    EXPECT_EQ(st.spkcache_frames, 3);
    // Second step overflows the cache: its predictions are taken from this step's rows, then compressed.
    std::vector<float> chunk2 = seq(2 * d, 50.0f, 1.0f);
    // Five rows: three for the frames already cached, none for the FIFO, two for the new chunk.
    // Together 3 + 2 = 5 frames exceed the limit of 4.
    std::vector<float> preds2 = {0.95f, 0.05f, 0.05f, 0.95f, 0.85f, 0.1f, 0.9f, 0.2f, 0.3f, 0.8f};
    sf::streaming_update_sync(st, p, S, d, chunk2.data(), 2, preds2.data(), 5, 0, 0);
    EXPECT_TRUE(st.spkcache_preds_valid);
    EXPECT_EQ(st.compress_count, 1);
    EXPECT_EQ(st.spkcache_frames, 4);
    EXPECT_EQ(st.spkcache_embs.size(), 8u);
    EXPECT_EQ(st.spkcache_preds.size(), 8u);
    EXPECT_EQ(st.out_preds.size(), 10u);
}

// ---- compression ----

struct Candidate {
    float score;
    // A plain frame number while boosting one speaker, but speaker * M + frame in the final
    // selection, so one number carries both.
    int64_t index;
};

// Every candidate sorted in full; the boosts by full sorts too.
std::vector<int64_t> brute_force_slots(const std::vector<float> &preds, int N, int S, const sf::SortformerStreamParams &p) {
    const int L = p.spkcache_len, Q = p.silence_slots;
    // L / S is an integer division taken before Q is subtracted. P can fall below zero: L = 5, S =
    // 4, Q = 2 gives -1. The boost counts are then negative and their loops do not run.
    const float P = float(L / S - Q);
    std::vector<float> sc(size_t(N) * S);
    for (int f = 0; f < N; ++f) {
        float B = 0.0f;
        // Sums log(1 - p) over all speakers, including the one scored next; its own term cancels
        // below. The floor keeps the logarithm finite when a prediction is 1.
        for (int s = 0; s < S; ++s) B += std::log(std::max(1.0f - preds[size_t(f) * S + s], p.score_floor));
        for (int s = 0; s < S; ++s) {
            const float v = preds[size_t(f) * S + s];
            // Without the floor this equals log(2 * v * product of (1 - p) over the other
            // speakers), so it is positive when that speaker is probably alone. With v = 0.9 and
            // another at 0.1, 2 * 0.81 = 1.62 is positive; with 0.8 and 0.6, 2 * 0.32 = 0.64 is
            // negative.
            sc[size_t(f) * S + s] = v > 0.5f ? B + std::log(std::max(v, p.score_floor)) -
                                                   std::log(std::max(1.0f - v, p.score_floor)) + 0.6931472f
                                             : -kInf;
        }
    }
    for (int s = 0; s < S; ++s) {
        int pos = 0;
        for (int f = 0; f < N; ++f) pos += sc[size_t(f) * S + s] > 0.0f;
        // A speaker with enough positive scores loses its active but non-positive frames, mostly
        // overlaps. With too few, those frames stay as a reserve. This must precede the boosts,
        // which could lift a score above zero and change the count.
        if (pos >= int(std::floor(p.min_positive_share * P)))
            for (int f = 0; f < N; ++f)
                if (preds[size_t(f) * S + s] > 0.5f && !(sc[size_t(f) * S + s] > 0.0f)) sc[size_t(f) * S + s] = -kInf;
    }
    if (L < N)
        for (int f = L; f < N; ++f)
            for (int s = 0; s < S; ++s) sc[size_t(f) * S + s] += p.recent_boost;
    // The strong pass runs first and the weak pass ranks the raised scores again, so with the weak
    // count at least as large, a strongly boosted frame gains both: 2 ln 2 + ln 2 = 2.079.
    for (const auto &[k, scale] : {std::pair{int(std::floor(p.strong_boost_share * P)), 2.0f},
                                   std::pair{int(std::floor(p.weak_boost_share * P)), 1.0f}}) {
        for (int s = 0; s < S; ++s) {
            std::vector<Candidate> c;
            for (int f = 0; f < N; ++f) c.push_back({sc[size_t(f) * S + s], f});
            // Equal scores go to the lower index. Without a fixed tie rule the boosted set would
            // be arbitrary and could not be compared with the tested code.
            std::sort(c.begin(), c.end(), [](auto a, auto b) { return a.score > b.score || (a.score == b.score && a.index < b.index); });
            for (int i = 0; i < std::min(k, N); ++i) sc[size_t(c[size_t(i)].index) * S + s] += scale * 0.6931472f;
        }
    }
    const int64_t M = N + Q;
    std::vector<Candidate> all;
    for (int s = 0; s < S; ++s)
        for (int64_t f = 0; f < M; ++f) all.push_back({f >= N ? kInf : sc[size_t(f) * S + s], s * M + f});
    std::sort(all.begin(), all.end(), [](auto a, auto b) { return a.score > b.score || (a.score == b.score && a.index < b.index); });
    std::vector<int64_t> slots(size_t(L), p.empty_slot_index);
    // Barred candidates leave their slot at the empty index, even when too few real frames exist
    // to fill the cache.
    for (size_t i = 0; i < std::min(all.size(), size_t(L)); ++i)
        if (all[i].score != -kInf) slots[i] = all[i].index;
    // Sorting by index groups slots by speaker, in time order within each, with silence slots
    // after that speaker's frames. Empty slots come last because their index exceeds every
    // candidate's.
    std::sort(slots.begin(), slots.end());
    return slots;
}

sf::SortformerStreamState cache_of(const std::vector<float> &preds, int N, int S, int d) {
    sf::SortformerStreamState st;
    st.spkcache_frames = N;
    st.spkcache_preds = preds;
    st.spkcache_preds_valid = true;
    // Each embedding value encodes its frame and component, and none is negative, so the silence
    // mean of -7 cannot be mistaken for a real frame.
    st.spkcache_embs = seq(size_t(N) * d, 0.0f, 1.0f);
    st.silence_mean.assign(size_t(d), -7.0f);
    return st;
}

TEST(SortformerCompression, MatchesAFullSortOnRandomCasesWithTies) {
    std::mt19937 rng(7);
    // Few distinct values make equal scores common; at most 0.5 gives -inf scores.
    const float levels[] = {0.0f, 0.3f, 0.5f, 0.6f, 0.6f, 0.8f, 0.95f, 1.0f};
    for (int trial = 0; trial < 60; ++trial) {
        const int S = 1 + int(rng() % 4), d = 2, N = 6 + int(rng() % 30);
        sf::SortformerStreamParams p;
        p.silence_slots = int(rng() % 3);
        // N is at least 6, so the limit lies between N - 5 and N - 1 and every trial has to
        // discard something.
        p.spkcache_len = std::max(1, N - 1 - int(rng() % 5));
        std::vector<float> preds(size_t(N) * S);
        for (float &v : preds) v = levels[rng() % 8];
        sf::SortformerStreamState st = cache_of(preds, N, S, d);
        // Compression rewrites the state in place; the reference below works from the separate,
        // unchanged preds.
        sf::compress_spkcache(st, p, S, d);
        const std::vector<int64_t> slots = brute_force_slots(preds, N, S, p);
        const int64_t M = N + p.silence_slots;
        ASSERT_EQ(st.spkcache_frames, p.spkcache_len) << trial;
        for (size_t i = 0; i < slots.size(); ++i) {
            // With N = 10 and one silence slot, M is 11: index 13 is frame 2 of speaker 1, while
            // 21 leaves remainder 10 and is a silence slot. Silence and empty slots alike expect
            // the silence mean and zero predictions.
            const bool off = slots[i] == p.empty_slot_index || slots[i] % M >= N;
            const int64_t f = off ? 0 : slots[i] % M;
            for (int c = 0; c < d; ++c) {
                EXPECT_EQ(st.spkcache_embs[i * d + c], off ? -7.0f : float(f * d + c)) << trial << " slot " << i;
            }
            for (int s = 0; s < S; ++s) {
                // The whole prediction row is copied, not just the speaker that won the slot. A
                // frame chosen by two speakers appears twice.
                EXPECT_EQ(st.spkcache_preds[i * S + s], off ? 0.0f : preds[size_t(f) * S + s]) << trial << " slot " << i;
            }
        }
        EXPECT_EQ(st.compress_count, 1);
    }
}

TEST(SortformerCompression, SilentSpeakerKeepsOnlyItsSilenceSlots) {
    const int S = 2, d = 1, N = 10;
    sf::SortformerStreamParams p;
    p.spkcache_len = 8, p.silence_slots = 1;
    std::vector<float> preds(size_t(N) * S);
    // Speaker 1 stays at 0.1, so all its frames are barred. Two silence slots take 2 of the 8
    // places and speaker 0 fills the other 6, beyond its budget of 8 / 2 - 1 = 3.
    for (int f = 0; f < N; ++f) preds[size_t(f) * S] = 0.6f + 0.03f * float(f), preds[size_t(f) * S + 1] = 0.1f;
    sf::SortformerStreamState st = cache_of(preds, N, S, d);
    sf::compress_spkcache(st, p, S, d);
    // Speaker 0: its 6 best frames in time order and its silence slot; speaker 1 only its silence slot.
    int kept = 0;
    for (int i = 0; i < 8; ++i) kept += st.spkcache_preds[size_t(i) * S] > 0.5f;
    EXPECT_EQ(kept, 6);
    int silence = 0;
    for (int i = 0; i < 8; ++i) silence += st.spkcache_embs[size_t(i)] == -7.0f;
    EXPECT_EQ(silence, 2);
    // With one component per frame the embedding is the frame number, so rising values mean time
    // order. The loop stops at slot 5 because slots 6 and 7 hold the silence mean.
    for (int i = 1; i < 6; ++i) EXPECT_LT(st.spkcache_embs[size_t(i - 1)], st.spkcache_embs[size_t(i)]);
}

// Budgets: P = L / S - Q; thresholds floor(0.5 P), floor(0.75 P), floor(1.5 P).
TEST(SortformerCompression, WorkedBudgets) {
    struct Case {
        int L, P, positive, strong, weak;
    };
    // Silence slots and shares come from the defaults, so this pins them too: 188 / 4 - 3 = 44,
    // and 24 / 4 - 3 = 3, whose shares 1.5, 2.25 and 4.5 round down to 1, 2 and 4.
    for (const Case &c : {Case{188, 44, 22, 33, 66}, Case{24, 3, 1, 2, 4}}) {
        sf::SortformerStreamParams p;
        const float P = float(c.L / 4 - p.silence_slots);
        EXPECT_EQ(int(P), c.P);
        EXPECT_EQ(int(std::floor(p.min_positive_share * P)), c.positive);
        EXPECT_EQ(int(std::floor(p.strong_boost_share * P)), c.strong);
        EXPECT_EQ(int(std::floor(p.weak_boost_share * P)), c.weak);
    }
    // The strong boost reaches exactly its share of frames of each speaker.
    std::vector<float> scores(10 * 2, 1.0f);
    // Ten frames by two speakers, stored frame by frame, with the top 3 of each speaker raised.
    // Indices 0, 4 and 6 below are frames 0, 2 and 3 of speaker 0.
    sf::boost_topk_scores(scores, 10, 2, 3, 2.0f);
    int boosted = 0;
    for (int f = 0; f < 10; ++f) boosted += scores[size_t(f) * 2] > 1.0f;
    EXPECT_EQ(boosted, 3);
    // Ties go to the earlier frames; -inf stays -inf.
    EXPECT_GT(scores[0], 1.0f);
    EXPECT_GT(scores[4], 1.0f);
    EXPECT_EQ(scores[6], 1.0f);
    std::vector<float> neg = {-kInf, -kInf, 0.5f};
    // Asking for 2 when just one score is finite forces a barred frame into the top set; adding a
    // finite boost must not make it selectable.
    sf::boost_topk_scores(neg, 3, 1, 2, 1.0f);
    EXPECT_EQ(neg[0], -kInf);
    EXPECT_GT(neg[2], 0.5f);
}

// With the old sentinel 99999 a real candidate index could equal it once (N + Q) x S passed it,
// and that frame was taken for an empty slot.
TEST(SortformerCompression, NoRealFrameIsTakenForAnEmptySlot) {
    const int S = 1, d = 1, Q = 0, N = 100001;
    sf::SortformerStreamParams p;
    p.silence_slots = Q;
    p.spkcache_len = 100000;
    // Zero boosts keep all active frames tied, and the share of 100 puts the positive threshold
    // far above N, so no frame is dropped on that account.
    p.recent_boost = 0.0f, p.strong_boost_share = 0.0f, p.weak_boost_share = 0.0f, p.min_positive_share = 100.0f;
    std::vector<float> preds(size_t(N), 0.6f);
    preds[0] = 0.0f; // frame 0 is never chosen, so frame 99999 is among the winners
    sf::SortformerStreamState st = cache_of(preds, N, S, d);
    sf::compress_spkcache(st, p, S, d);
    ASSERT_EQ(st.spkcache_frames, 100000);
    // Frame 0 is barred and the other 100000 frames fill the slots exactly, so slot i holds frame
    // i + 1. A float represents 99999 exactly.
    EXPECT_EQ(st.spkcache_embs[99998], 99999.0f); // the frame itself, not the silence mean
    EXPECT_EQ(st.spkcache_preds[99998], 0.6f);
    // (N + Q) * S is one past the largest candidate index, so the empty marker must lie above it
    // to stay distinct and sort last.
    EXPECT_GT(p.empty_slot_index, int64_t(N + Q) * S);
}

TEST(SortformerCompression, ZeroLengthEmptiesTheCache) {
    sf::SortformerStreamParams p;
    p.spkcache_len = 0;
    // Four frames, two speakers, two components: the cache starts non-empty, so the test shows
    // that a zero limit clears it.
    sf::SortformerStreamState st = cache_of(std::vector<float>(8, 0.9f), 4, 2, 2);
    sf::compress_spkcache(st, p, 2, 2);
    EXPECT_EQ(st.spkcache_frames, 0);
    EXPECT_TRUE(st.spkcache_embs.empty());
}

} // namespace
} // namespace tolva::test::sortformer
