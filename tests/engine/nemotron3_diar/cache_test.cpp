// The speaker cache and FIFO between steps: when frames move, when the cache is compressed, which
// frames a compression keeps (silence for inactive speakers and padding), and the reference-pick
// files a developer can compare against.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/stream.h"
#include "core/debug_dump.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace tolva::test::nemotron3_diar {
namespace {

namespace nd = transcribe::nemotron3_diar;

constexpr int S = 4, D = 2;

// Embedding row f holds (f, −f): a kept row names the frame it came from.
std::vector<float> frame_embs(int T, int first = 0) {
    std::vector<float> e;
    for (int f = 0; f < T; ++f) e.insert(e.end(), {float(first + f), -float(first + f)});
    return e;
}

std::vector<float> preds_of(int N, const std::function<float(int f, int s)> &p) {
    std::vector<float> v;
    for (int f = 0; f < N; ++f) {
        for (int s = 0; s < S; ++s) v.push_back(p(f, s));
    }
    return v;
}

const std::vector<float> kSil = {100.0f, 200.0f};

nd::StreamParams builtin() { return nd::StreamParams{}; }

TEST(Nemotron3DiarCache, FirstUpdateMovesThreeHundredAndCompressesAtOnce) {
    nd::StreamState st;
    const nd::StreamParams p = builtin(); // FIFO 40, period 300, cache 264
    const std::vector<float> preds = preds_of(340, [](int f, int s) { return (f / 10 + s) % 4 == 0 ? 0.9f : 0.1f; });
    nd::streaming_update(st, p, S, D, frame_embs(340).data(), 340, preds.data(), 0, 0, kSil);
    EXPECT_EQ(st.fifo_frames, 40);
    EXPECT_EQ(st.fifo.size(), 40u * D);
    EXPECT_EQ(st.fifo[0], 300.0f); // the newest 40 frames stay
    EXPECT_EQ(st.fifo_preds.size(), 40u * S);
    EXPECT_EQ(st.spkcache_frames, 264);
    EXPECT_EQ(st.spkcache.size(), 264u * D);
    EXPECT_EQ(st.spkcache_preds.size(), 264u * S);
    EXPECT_EQ(st.spkcache_preds_valid, 1);
    EXPECT_EQ(st.n_compressions, 1);
}

TEST(Nemotron3DiarCache, MovesAndPredictionsBeforeAndAfterTheFirstCompression) {
    nd::StreamParams p;
    p.fifo_len = 4, p.spkcache_update_period = 3, p.spkcache_len = 8;
    nd::StreamState st;
    // A chunk of 3 with one frame of right context: the FIFO fits, nothing moves.
    std::vector<float> preds = preds_of(4, [](int f, int) { return 0.6f + 0.01f * f; });
    nd::streaming_update(st, p, S, D, frame_embs(4).data(), 4, preds.data(), 0, 1, kSil);
    EXPECT_EQ(st.fifo_frames, 3);
    EXPECT_EQ(st.spkcache_frames, 0);
    EXPECT_TRUE(st.spkcache_preds.empty());
    EXPECT_EQ(st.fifo_preds[4], 0.61f);

    // Three more: six in the FIFO, three move; the cache's predictions are the step's rows of the
    // cache (none yet) and the popped FIFO rows, fresh from this step.
    preds = preds_of(6, [](int f, int) { return 0.7f + 0.01f * f; });
    nd::streaming_update(st, p, S, D, frame_embs(3, 3).data(), 3, preds.data(), 0, 0, kSil);
    EXPECT_EQ(st.fifo_frames, 3);
    EXPECT_EQ(st.spkcache_frames, 3);
    EXPECT_EQ(st.spkcache[0], 0.0f);
    EXPECT_EQ(st.spkcache_preds, std::vector<float>(preds.begin(), preds.begin() + 3 * S));
    EXPECT_EQ(st.spkcache_preds_valid, 0);

    // Three more: the step's predictions of the three cached frames replace the old ones.
    preds = preds_of(9, [](int f, int) { return 0.8f + 0.01f * f; });
    nd::streaming_update(st, p, S, D, frame_embs(3, 6).data(), 3, preds.data(), 0, 0, kSil);
    EXPECT_EQ(st.spkcache_frames, 6);
    EXPECT_EQ(st.spkcache_preds, std::vector<float>(preds.begin(), preds.begin() + 6 * S));

    // Three more: nine in the cache, over 8: compressed to 8, predictions valid from now on.
    preds = preds_of(12, [](int f, int s) { return f % 4 == s ? 0.9f : 0.2f; });
    nd::streaming_update(st, p, S, D, frame_embs(3, 9).data(), 3, preds.data(), 0, 0, kSil);
    EXPECT_EQ(st.spkcache_frames, 8);
    EXPECT_EQ(st.spkcache_preds_valid, 1);
    const std::vector<float> kept = st.spkcache_preds;

    // After it, a move appends the FIFO's fresh predictions and leaves the kept ones as they were.
    nd::StreamParams roomy = p;
    roomy.spkcache_len = 20;
    preds = preds_of(14, [](int f, int) { return 0.3f + 0.01f * f; });
    nd::streaming_update(st, roomy, S, D, frame_embs(3, 12).data(), 3, preds.data(), 0, 0, kSil);
    EXPECT_EQ(st.spkcache_frames, 11);
    std::vector<float> want = kept;
    want.insert(want.end(), preds.begin() + 8 * S, preds.begin() + 11 * S); // the FIFO's rows of this step
    EXPECT_EQ(st.spkcache_preds, want);
}

// A compressed cache: `active(f, s)` decides which frames speak.
nd::StreamState cache_of(int F, const std::function<bool(int, int)> &active) {
    nd::StreamState st;
    st.spkcache = frame_embs(F);
    st.spkcache_preds = preds_of(F, [&](int f, int s) { return active(f, s) ? 0.9f - 0.001f * (f % 7) : 0.1f; });
    st.spkcache_frames = F;
    st.spkcache_preds_valid = 1;
    return st;
}

int silence_rows(const nd::StreamState &st) {
    int n = 0;
    for (int i = 0; i < st.spkcache_frames; ++i) {
        if (st.spkcache[size_t(i) * D] == kSil[0] && st.spkcache[size_t(i) * D + 1] == kSil[1]) {
            ++n;
            for (int s = 0; s < S; ++s) EXPECT_EQ(st.spkcache_preds[size_t(i) * S + s], 0.0f);
        }
    }
    return n;
}

TEST(Nemotron3DiarCache, InactiveSpeakersAndPaddingBecomeSilence) {
    const nd::StreamParams p = builtin(); // cache 264, one silence slot per speaker
    // Speakers 0 to 2 speak on ten frames each; speaker 3 never.
    nd::StreamState st = cache_of(300, [](int f, int s) { return s < 3 && f / 10 == s; });
    nd::compress_spkcache(st, p, S, D, kSil);
    EXPECT_EQ(st.spkcache_frames, 264);
    EXPECT_EQ(silence_rows(st), 264 - 30);
    // The kept frames are the speaking ones, speaker by speaker in time order.
    std::vector<float> kept;
    for (int i = 0; i < st.spkcache_frames; ++i) {
        if (st.spkcache[size_t(i) * D] != kSil[0]) kept.push_back(st.spkcache[size_t(i) * D]);
    }
    std::vector<float> speaking;
    for (int f = 0; f < 30; ++f) speaking.push_back(float(f));
    EXPECT_EQ(kept, speaking);

    // Everybody speaking everywhere: the four padding slots are still chosen, as silence.
    nd::StreamState all = cache_of(300, [](int, int) { return true; });
    nd::compress_spkcache(all, p, S, D, kSil);
    EXPECT_EQ(silence_rows(all), 4);
}

// The empty-pick sentinel from the file sorts after every candidate; a small one would put the
// empty picks among the real frames and take them for frame 0 … 5.
TEST(Nemotron3DiarCache, SmallEmptyPickSentinelChangesNothing) {
    const auto run = [](int32_t max_index) {
        nd::StreamParams p = builtin();
        p.max_index = max_index;
        nd::StreamState st = cache_of(300, [](int f, int s) { return s < 3 && f / 10 == s; });
        nd::compress_spkcache(st, p, S, D, kSil);
        return st.spkcache;
    };
    const std::vector<float> reference = run(99999);
    EXPECT_EQ(run(5), reference);
    EXPECT_EQ(run(0), reference);
    EXPECT_EQ(run(-1), reference);
    EXPECT_EQ(run(1204), reference); // exactly the candidate count: already after every index
}

std::string npy(const std::string &descr, const std::string &shape, const std::string &body, int major = 1) {
    std::string header = "{'descr': " + descr + ", 'fortran_order': False, 'shape': " + shape + ", }";
    header.resize(118, ' ');
    header += '\n';
    std::string out = "\x93NUMPY";
    out += char(major);
    out += '\0';
    const uint32_t n = uint32_t(header.size());
    out += char(n & 0xFF);
    out += char(n >> 8);
    if (major != 1) out += std::string(2, '\0');
    return out + header + body;
}

std::string i8(const std::vector<int64_t> &v) {
    std::string s(v.size() * 8, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

TEST(Nemotron3DiarCache, ReadNpyOneDimensional) {
    struct Case {
        const char *name;
        std::string bytes;
        int64_t expected;
        bool ok;
        std::vector<int64_t> values;
    };
    const std::string bools = npy("'|b1'", "(3,)", std::string("\x01\x00\x02", 3));
    const std::vector<Case> cases = {
        {"int64", npy("'<i8'", "(3,)", i8({7, -1, 1LL << 40})), 3, true, {7, -1, 1LL << 40}},
        {"bool", bools, 3, true, {1, 0, 2}},
        {"version 2 header", npy("'<i8'", "(1,)", i8({5}), 2), 1, true, {5}},
        {"another count", npy("'<i8'", "(3,)", i8({1, 2, 3})), 4, false, {}},
        {"huge count", npy("'<i8'", "(999999999999,)", ""), 3, false, {}},
        {"truncated body", npy("'<i8'", "(3,)", i8({1, 2})), 3, false, {}},
        {"foreign type", npy("'<f4'", "(1,)", "abcd"), 1, false, {}},
        {"no shape", npy("'<i8'", "[]", i8({1})), 1, false, {}},
        {"not numpy", "\x93NUMPX" + bools.substr(6), 3, false, {}},
        {"short magic", "\x93NUM", 3, false, {}},
        {"header past the end", bools.substr(0, 60), 3, false, {}},
    };
    for (const Case &c : cases) {
        std::istringstream in(c.bytes);
        std::vector<int64_t> out;
        EXPECT_EQ(nd::read_npy_1d(in, c.expected, out), c.ok) << c.name;
        if (c.ok) { EXPECT_EQ(out, c.values) << c.name; }
    }
    // A header length far beyond any numpy header is refused before it is read.
    std::string big = "\x93NUMPY";
    big += std::string("\x02\x00\xff\xff\xff\x7f", 6);
    std::istringstream in(big);
    std::vector<int64_t> out;
    EXPECT_FALSE(nd::read_npy_1d(in, 1, out));
    TempDir dir;
    EXPECT_TRUE(nd::read_npy_1d(dir.write("b.npy", bools), 3, out));
    EXPECT_FALSE(nd::read_npy_1d(dir.file("absent.npy"), 3, out));
}

} // namespace
} // namespace tolva::test::nemotron3_diar

namespace tolva::test::nemotron3_diar {
namespace {

// Reference picks for compression 0 of a 12-frame cache compressed to 8.
struct RefFiles {
    TempDir dir;
    void write(const std::vector<int64_t> &index, const std::string &disabled) {
        dir.write("compress.000.topk_indices.npy", npy("'<i8'", "(8,)", i8(index)));
        dir.write("compress.000.is_disabled.npy", npy("'|b1'", "(8,)", disabled));
    }
};

nd::StreamParams small_cache() {
    nd::StreamParams p;
    p.spkcache_len = 8;
    return p;
}

std::vector<float> first_column(const nd::StreamState &st) {
    std::vector<float> v;
    for (int i = 0; i < st.spkcache_frames; ++i) v.push_back(st.spkcache[size_t(i) * D]);
    return v;
}

nd::StreamState computed_cache() {
    nd::StreamState st = cache_of(12, [](int f, int s) { return f % 4 == s; });
    nd::compress_spkcache(st, small_cache(), S, D, kSil);
    return st;
}

// Dumps are switched on once per process: this test needs a process of its own (ctest runs each
// test alone), and the next one one where they stay off.
TEST(Nemotron3DiarCache, ReferencePicksReplaceTheComputedOnesWhenUsable) {
    TempDir dumps;
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    transcribe::debug::init();
    const bool on = transcribe::debug::enabled();
    unsetenv("TRANSCRIBE_DUMP_DIR");
    if (!on) GTEST_SKIP() << "dumps were switched off earlier in this process";
    const std::vector<float> computed = first_column(computed_cache());
    RefFiles ref;
    EnvGuard from_ref("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_FROM_REF", ref.dir.path().c_str());
    EnvGuard dump("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_DUMP", "1");
    ref.write({11, 10, 9, 8, 0, 0, 3, 2}, std::string("\0\0\0\0\1\1\0\0", 8));
    nd::StreamState st = cache_of(12, [](int f, int s) { return f % 4 == s; });
    nd::compress_spkcache(st, small_cache(), S, D, kSil);
    EXPECT_EQ(first_column(st), (std::vector<float>{11, 10, 9, 8, kSil[0], kSil[0], 3, 2}));
    for (const char *name : {"compress.000.input_preds", "compress.000.topk_indices", "compress.000.is_disabled",
                             "compress.000.spkcache_preds"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".f32"))) << name;
    }
    EXPECT_EQ(std::filesystem::file_size(dumps.file("compress.000.spkcache_preds.f32")), 8u * S * sizeof(float));

    // An index outside the cache for a slot in use, or a file of another length: the computed picks.
    ref.write({11, 10, 9, 12, 0, 0, 3, 2}, std::string("\0\0\0\0\1\1\0\0", 8));
    nd::StreamState outside = cache_of(12, [](int f, int s) { return f % 4 == s; });
    testing::internal::CaptureStderr();
    nd::compress_spkcache(outside, small_cache(), S, D, kSil);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "nemotron3_diar: COMPRESS_FROM_REF: no usable reference picks for compression 0\n"),
              std::string::npos);
    EXPECT_EQ(first_column(outside), computed);
    // The same index in a disabled slot is never read.
    ref.write({11, 10, 9, 8, 99, 0, 3, 2}, std::string("\0\0\0\0\1\1\0\0", 8));
    nd::StreamState disabled = cache_of(12, [](int f, int s) { return f % 4 == s; });
    nd::compress_spkcache(disabled, small_cache(), S, D, kSil);
    EXPECT_EQ(first_column(disabled), (std::vector<float>{11, 10, 9, 8, kSil[0], kSil[0], 3, 2}));
}

TEST(Nemotron3DiarCache, ReferencePicksAreNotReadWithDumpsOff) {
    transcribe::debug::init(); // no dump folder in this process
    if (transcribe::debug::enabled()) GTEST_SKIP() << "dumps were switched on earlier in this process";
    RefFiles ref;
    ref.write({11, 10, 9, 8, 0, 0, 3, 2}, std::string("\0\0\0\0\1\1\0\0", 8));
    const std::vector<float> computed = first_column(computed_cache());
    EnvGuard from_ref("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_FROM_REF", ref.dir.path().c_str());
    EXPECT_EQ(first_column(computed_cache()), computed);
    EXPECT_NE(computed, (std::vector<float>{11, 10, 9, 8, kSil[0], kSil[0], 3, 2}));
}

} // namespace
} // namespace tolva::test::nemotron3_diar
