// Streaming through the C interface. Cache-aware: every chunk's encoder frames and the streamed
// tokens equal the whole-clip encoder under the same chunked attention and its offline RNN-T
// decode, whatever the feed sizes; the chunk geometry and its refusals; the chunk edges. Buffered:
// the window arithmetic, feed-size independence, the trimmed buffer, the clamped tail and the
// geometry's refusals. The two extension records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/encoder.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "core/threads.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "transcribe.h"

namespace tolva::test::parakeet {
namespace {

namespace pk = transcribe::parakeet;

// A scratch path of this run of the test program: the same in a death test's child, which runs the
// test again from its start in this process's environment, and apart from other runs of the program
// at the same time, which would otherwise remove each other's dumps.
std::string parakeet_run_scratch(const std::string &name) {
    // The last argument 0 leaves a value that is already set. A parent with process id 100 stores
    // "100", its re-executed child inherits that and keeps it although its own id differs, and so
    // both build the same path.
    setenv("TOLVA_PARAKEET_TEST_RUN", std::to_string(getpid()).c_str(), 0);
    return ::testing::TempDir() + name + "." + std::getenv("TOLVA_PARAKEET_TEST_RUN");
}

// Token timestamps are requested because tests read t0_ms and t1_ms of each token. Special tokens
// are kept so that the public token list can be compared index by index with the session's
// stream_tokens; a dropped one would shift every later row.
transcribe_run_params stream_run_params() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    p.keep_special_tokens = 1;
    return p;
}

// When the model fails to load, session stays null, so a test has to check it before calling any
// method here. As a member of the derived struct, the session is destroyed before the model held
// by the base.
struct Streamer : LoadedRecipe {
    SessionPtr session;
    explicit Streamer(const ModelRecipe &r) : LoadedRecipe(r) {
        if (model) session = new_session(model.get());
    }
    pk::ParakeetSession &s() { return static_cast<pk::ParakeetSession &>(*session); }

    // A null ext means the model's own stream geometry, and a null run means stream_run_params().
    // Both parameter structs are locals that end with this call, so a stream that needs a value
    // later must have copied it during begin.
    int begin(const void *ext = nullptr, const transcribe_run_params *run = nullptr) {
        const transcribe_run_params p = run != nullptr ? *run : stream_run_params();
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = ext;
        return transcribe_stream_begin(session.get(), &p, &sp);
    }
    // The status is returned unchecked, so that tests can expect refusals as well as success. With
    // a null u the caller gets the status alone.
    int feed(const float *x, size_t n, transcribe_stream_update *u = nullptr) {
        return transcribe_stream_feed(session.get(), x, static_cast<int>(n), u);
    }
    int finalize(transcribe_stream_update *u = nullptr) { return transcribe_stream_finalize(session.get(), u); }
};

transcribe_stream_update fresh_update() {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    return u;
}

// The initialiser fills the header and sets att_context_right to -1, the value for the model's
// default; only then is the requested context written over it.
transcribe_parakeet_stream_ext right_context(int32_t r) {
    transcribe_parakeet_stream_ext e;
    transcribe_parakeet_stream_ext_init(&e);
    e.att_context_right = r;
    return e;
}

// All three values are in milliseconds, and -1 in a field keeps the model's default for that
// field. The initialiser must run first, since it would otherwise overwrite them.
transcribe_parakeet_buffered_stream_ext buffered_ms(int32_t l, int32_t c, int32_t r) {
    transcribe_parakeet_buffered_stream_ext e;
    transcribe_parakeet_buffered_stream_ext_init(&e);
    e.left_ms = l;
    e.chunk_ms = c;
    e.right_ms = r;
    return e;
}

// The whole clip through the offline encoder graph of the model, its chunked attention square mask
// taken with the stream's left and right context: D x T frames.
std::vector<float> whole_clip_encoder(Streamer &f, const std::vector<float> &pcm, int32_t left, int32_t right,
                                      int &T) {
    // The reference is computed in one pass: mel features of the entire clip, one encoder graph,
    // one mask. The hyperparameters are copied before the context is replaced, so the model that
    // the stream under test shares keeps its own values.
    const pk::ParakeetModel &m = f.m();
    pk::ParakeetHParams hp = m.hparams;
    hp.att_context_left = left;
    hp.att_context_right = right;
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    EXPECT_EQ(m.mel->compute(pcm.data(), pcm.size(), mel, n_mels, frames, 1, 0), TRANSCRIBE_OK);
    // The true is no_alloc: the 32 MiB hold tensor and graph records only, not tensor data. The
    // data is placed later by the scheduler, which is why no input may be written before the graph
    // is allocated.
    ggml_init_params ip{32u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    pk::EncoderBuild b = pk::build_encoder_graph(ctx, m.weights, hp, frames, GGML_TYPE_COUNT, m.backend_name.c_str(),
                                                 nullptr, 1, false, false, 0);
    // These are EXPECT checks because the fatal ASSERT forms of googletest need a function that
    // returns void, and this one returns the frames.
    EXPECT_NE(b.graph, nullptr);
    // A block length other than 0 would mean attention split into blocks, whose mask would not
    // have the T x T layout filled in below.
    EXPECT_EQ(b.block_len, 0u) << "the clip should be short enough for one square mask";
    std::vector<ggml_backend_t> list = m.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
    transcribe::configure_sched_n_threads(sched, 1);
    // This gives the input tensors their storage, so it has to come before the
    // ggml_backend_tensor_set calls; the mel, position and mask inputs must all be written before
    // the compute.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, b.graph));
    ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
    std::vector<float> table;
    pk::fill_encoder_positions(b, hp.d_model, table);
    ggml_backend_tensor_set(b.pos_emb_in, table.data(), 0, ggml_nbytes(b.pos_emb_in));
    // ne[1] counts the encoder frames and ne[0] the values per frame, so frame t starts at t x D
    // in the flat copy that is returned.
    T = static_cast<int>(b.output->ne[1]);
    // A chunk is the current frame plus its right context, and the left context is counted in
    // whole chunks by integer division. For (70, 13) that is chunks of 14 frames with 5 chunks of
    // history; for (14, 1) chunks of 2 with 7 chunks of history.
    const int64_t c = right + 1, lc = left / c;
    // The mask is added to the attention scores before the softmax: minus infinity shuts a key out
    // and 0 lets it through. Every pair starts shut, and the loops open the visible ones.
    std::vector<float> mask(static_cast<size_t>(T) * T, -INFINITY);
    for (int64_t q = 0; q < T; ++q) {
        // Row q is the attending frame and k the frame it looks at. With (14, 1), frame 20 lies in
        // chunk 10 and sees chunks 3 to 10, that is frames 6 to 21. The lower bound is clamped to
        // chunk 0 at the start of the clip and the upper one to T at its end.
        for (int64_t k = std::max<int64_t>(q / c - lc, 0) * c; k < std::min<int64_t>((q / c + 1) * c, T); ++k) {
            mask[static_cast<size_t>(q * T + k)] = 0.0f;
        }
    }
    ggml_backend_tensor_set(b.att_mask_in, mask.data(), 0, ggml_nbytes(b.att_mask_in));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, b.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(b.output)));
    // The result is copied out before the scheduler is freed, since the output tensor's memory
    // belongs to the scheduler's buffers.
    ggml_backend_tensor_get(b.output, out.data(), 0, out.size() * sizeof(float));
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return out;
}

// Each size is drawn from lo to hi inclusive, and the last one is cut so that the pieces add up to
// exactly total: for a total of 1000, draws of 400 and 700 give 400 and 600. The same seed repeats
// the same sizes within one standard library, whose distribution algorithm is its own choice.
std::vector<size_t> seeded_pieces(size_t total, uint32_t seed, size_t lo, size_t hi) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> size(lo, hi);
    std::vector<size_t> pieces;
    for (size_t done = 0; done < total;) {
        pieces.push_back(std::min(size(rng), total - done));
        done += pieces.back();
    }
    return pieces;
}

// Every feed that emitted exactly one chunk leaves that chunk's frames in the session; they are
// compared with the same frames of the whole-clip pass.
struct StreamTrace {
    int compared_chunks = 0;
    // The largest absolute difference of a single encoder value over the compared chunks. It stays
    // 0 when nothing was compared, so it means something only together with compared_chunks.
    float worst = 0.0f;
    // The full text after each feed, in order, with one more entry for the text after finalize.
    std::vector<std::string> texts;
    int uncommitted_feeds = 0; // feeds after which part of the text was still tentative
};

StreamTrace stream_in_pieces(Streamer &f, const std::vector<float> &pcm, const std::vector<size_t> &pieces,
                             const std::vector<float> &offline, int D) {
    StreamTrace trace;
    size_t at = 0;
    for (size_t n : pieces) {
        // Read before the feed, because the feed moves it on: it is the position in the whole clip
        // of the first frame that the next chunk will produce.
        const int64_t before = f.s().stream_decoder.frame_offset;
        const int before_chunks = f.s().streaming_caches.chunk_index;
        EXPECT_EQ(f.feed(pcm.data() + at, n), TRANSCRIBE_OK);
        at += n;
        trace.texts.emplace_back(transcribe_full_text(f.session.get()));
        transcribe_stream_text text{};
        text.struct_size = sizeof text;
        EXPECT_EQ(transcribe_stream_get_text(f.session.get(), &text), TRANSCRIBE_OK);
        // Committed text as long as the full text means nothing is tentative. The comparison is by
        // length, which is enough because the committed part is a prefix of the text.
        if (text.committed_len != trace.texts.back().size()) ++trace.uncommitted_feeds;
        // A feed that completed no chunk leaves old frames in encoder_out. One that completed
        // several leaves the frames of the last, which do not start at the offset read above. Both
        // kinds are skipped here and are still covered by the token comparison.
        if (f.s().streaming_caches.chunk_index != before_chunks + 1) continue;
        const std::vector<float> &chunk = f.s().encoder_out;
        for (size_t i = 0; i < chunk.size(); ++i) {
            // Both arrays hold D values per frame, so value i of this chunk belongs at before x D
            // + i. With 4 frames decoded earlier and D = 8, value 3 of the chunk is compared with
            // value 35 of the reference.
            const size_t j = static_cast<size_t>(before) * D + i;
            if (j >= offline.size()) break;
            trace.worst = std::max(trace.worst, std::fabs(chunk[i] - offline[j]));
        }
        ++trace.compared_chunks;
    }
    // The chunk that finalize decodes is not compared frame by frame. Its effect is seen by the
    // caller in the tokens, the final text and the total frame count.
    EXPECT_EQ(f.finalize(), TRANSCRIBE_OK);
    trace.texts.emplace_back(transcribe_full_text(f.session.get()));
    return trace;
}

TEST(ParakeetStream, CacheAwareStreamEqualsTheWholeClipUnderTheSameChunks) {
    struct Row {
        int32_t right_request; // -1: the model's (70, 13); 1: the menu's (14, 1)
        int32_t left, right;
        uint32_t seed;
    };
    // The first row passes no record and so uses the model's defaults. The last two ask for the
    // same geometry and differ only in the seed, that is, in how the audio is cut into feeds.
    const Row rows[] = {{-1, 70, 13, 1}, {1, 14, 1, 2}, {1, 14, 1, 3}};
    const std::vector<float> pcm = speechlike(40000, 7);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.seed);
        Streamer f(cache_aware_recipe());
        ASSERT_TRUE(f.session);
        int T = 0;
        const std::vector<float> offline = whole_clip_encoder(f, pcm, row.left, row.right, T);
        const int D = f.recipe.dims.d;
        std::vector<pk::TdtToken> want;
        // The reference tokens come from the greedy decode of all T frames in one call. Requiring
        // at least three keeps the comparison below from passing on an empty or nearly empty
        // result.
        ASSERT_EQ(pk::decode_rnnt_greedy(f.m().host_decoder, offline.data(), T, D, 1, want, nullptr), TRANSCRIBE_OK);
        ASSERT_GE(want.size(), 3u) << "the fixture should emit several tokens";

        const transcribe_parakeet_stream_ext ext = right_context(row.right_request);
        ASSERT_EQ(f.begin(row.right_request == -1 ? nullptr : &ext), TRANSCRIBE_OK);
        // At (70, 13) a chunk advances by 14 x 8 mel frames of 160 samples, 17920 samples, so
        // 40000 samples hold two full chunks and a feed of at most 4000 never completes two. At
        // (14, 1) it is 2560 samples, so a larger feed may complete two, and such a feed is not
        // compared.
        const StreamTrace trace = stream_in_pieces(f, pcm, seeded_pieces(pcm.size(), row.seed, 300, 4000), offline, D);
        EXPECT_GE(trace.compared_chunks, 2);
        // The encoder values may differ slightly, because chunked and whole-clip graphs do their
        // floating-point work in different orders. The token ids and frames further down have no
        // such tolerance.
        EXPECT_LT(trace.worst, 2e-3f);
        // The stream has decoded as many frames as the clip has, the tail taken by finalize
        // included: none was lost at a chunk edge and none was decoded twice.
        EXPECT_EQ(f.s().stream_decoder.frame_offset, T);

        const std::vector<pk::TdtToken> &got = f.s().stream_tokens;
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].id, want[i].id) << i;
            EXPECT_EQ(got[i].frame, want[i].frame) << i;
            transcribe_token t{};
            t.struct_size = sizeof t;
            ASSERT_EQ(transcribe_get_token(f.session.get(), static_cast<int>(i), &t), TRANSCRIBE_OK);
            // An encoder frame lasts 80 ms and a token is given exactly the frame it was emitted
            // on: frame 7 runs from 560 to 640 ms.
            EXPECT_EQ(t.t0_ms, int64_t{80} * want[i].frame);
            EXPECT_EQ(t.t1_ms, int64_t{80} * (want[i].frame + 1));
        }
        for (size_t i = 1; i < trace.texts.size(); ++i) {
            // Each text must begin with the whole of the one before it. Streaming may append but
            // not rewrite, and finalize is held to the same rule as it supplied the last entry.
            EXPECT_EQ(trace.texts[i].compare(0, trace.texts[i - 1].size(), trace.texts[i - 1]), 0) << "text shrank at " << i;
        }
        EXPECT_EQ(trace.uncommitted_feeds, 0) << "every streamed token is final";
    }
}

// The chunk graph is reused from the third chunk on (the second builds the position memo), and
// the position projections of every layer are kept.
// Tokens and each chunk's frames of a stream fed in 0.1 s pieces, one value list: the token ids and
// frames, then the frames of every feed that emitted exactly one chunk.
std::vector<float> fixed_feed_trace(const std::vector<float> &pcm) {
    Streamer f(cache_aware_recipe());
    EXPECT_TRUE(f.session);
    if (!f.session) return {};
    const transcribe_parakeet_stream_ext ext = right_context(1);
    EXPECT_EQ(f.begin(&ext), TRANSCRIBE_OK);
    std::vector<float> frames;
    // 1600 samples are fewer than the 2560 by which a two-frame chunk advances, so a feed does not
    // complete two chunks, and the frames of the chunks decoded before finalize are recorded.
    for (size_t at = 0; at < pcm.size(); at += 1600) {
        const int before = f.s().streaming_caches.chunk_index;
        EXPECT_EQ(f.feed(pcm.data() + at, std::min<size_t>(1600, pcm.size() - at)), TRANSCRIBE_OK);
        if (f.s().streaming_caches.chunk_index == before + 1) {
            frames.insert(frames.end(), f.s().encoder_out.begin(), f.s().encoder_out.end());
        }
    }
    EXPECT_EQ(f.finalize(), TRANSCRIBE_OK);
    std::vector<float> trace;
    for (const pk::TdtToken &t : f.s().stream_tokens) {
        // Ids and frame numbers fit a float without rounding up to 2^24, so they can share one
        // list with the encoder values and still be compared exactly.
        trace.push_back(static_cast<float>(t.id));
        trace.push_back(static_cast<float>(t.frame));
    }
    // The separator between tokens and encoder values. Ids and frame indexes are not negative, so
    // the first -1 in the list is this one.
    trace.push_back(-1.0f);
    trace.insert(trace.end(), frames.begin(), frames.end());
    return trace;
}

// With tensor dumps on, the chunk step keeps the plain cache of attention inputs and builds its graph
// every chunk; off, it keeps projected keys and values and reuses the graph. Dumps are switched on
// once per process, so that run is a child process of its own.
TEST(ParakeetStream, DumpsOnAndOffGiveTheSameStream) {
    // In this style the child starts the program afresh and runs the test from its beginning,
    // instead of continuing in a fork of a process that may already have threads. Everything above
    // the EXPECT_EXIT therefore runs twice and must give the same values, which the fixed seed of
    // speechlike provides.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> pcm = speechlike(20000, 11);
    const std::string dumps = parakeet_run_scratch("parakeet_stream_dumps");
    const std::string trace_file = parakeet_run_scratch("parakeet_stream_dumps.trace");
    // The directory is emptied and the variable set before the child's first stream, because the
    // dump switch is read once. The child exits with 0 only if the trace was written in full, the
    // file closed without error and the three named dumps exist, so a run in which dumping stayed
    // off cannot pass as equal.
    EXPECT_EXIT(
        {
            std::filesystem::remove_all(dumps);
            std::filesystem::create_directories(dumps);
            setenv("TRANSCRIBE_DUMP_DIR", dumps.c_str(), 1);
            const std::vector<float> trace = fixed_feed_trace(pcm);
            FILE *out = std::fopen(trace_file.c_str(), "wb");
            const bool written = out != nullptr && std::fwrite(trace.data(), sizeof(float), trace.size(), out) == trace.size();
            const bool dumped = std::filesystem::exists(dumps + "/stream.chunk.1.mel_in.f32") &&
                                std::filesystem::exists(dumps + "/stream.chunk.1.cache_lc_out_1.f32") &&
                                std::filesystem::exists(dumps + "/stream.chunk.1.enc_out.f32");
            std::exit(out != nullptr && std::fclose(out) == 0 && written && dumped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<float> dumped;
    FILE *in = std::fopen(trace_file.c_str(), "rb");
    // The file is the only way back from the child, whose memory is gone once it has exited.
    ASSERT_NE(in, nullptr);
    float v = 0;
    while (std::fread(&v, sizeof v, 1, in) == 1) dumped.push_back(v);
    std::fclose(in);
    std::filesystem::remove(trace_file);
    std::filesystem::remove_all(dumps);

    // The child's setenv did not touch this process, so here the same stream runs with its
    // projected caches and its reused graph.
    const std::vector<float> plain = fixed_feed_trace(pcm);
    ASSERT_EQ(dumped.size(), plain.size());
    // With n tokens the separator sits at index 2n, so the check for at least 4 asks for two
    // tokens or more.
    const size_t split = static_cast<size_t>(std::find(plain.begin(), plain.end(), -1.0f) - plain.begin());
    ASSERT_GE(split, 4u) << "the stream should decode tokens";
    float worst = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // Tokens and the separator must match exactly. The encoder values behind it come from two
        // different graph forms and are held to a small tolerance instead.
        if (i <= split) {
            EXPECT_EQ(dumped[i], plain[i]) << i;
        } else {
            worst = std::max(worst, std::fabs(dumped[i] - plain[i]));
        }
    }
    // At least one encoder value follows the separator; without it the difference would be 0 for
    // want of anything to compare.
    EXPECT_GT(plain.size(), split + 1);
    EXPECT_LT(worst, 1e-4f);
}

TEST(ParakeetStream, ChunkGraphAndPositionProjectionsAreReused) {
    Streamer f(cache_aware_recipe());
    ASSERT_TRUE(f.session);
    const transcribe_parakeet_stream_ext ext = right_context(1);
    ASSERT_EQ(f.begin(&ext), TRANSCRIBE_OK);
    const std::vector<float> pcm = speechlike(16000, 3);
    ASSERT_EQ(f.feed(pcm.data(), pcm.size()), TRANSCRIBE_OK);
    // 16000 samples are about 100 mel frames and a chunk here advances by 16, so one feed runs
    // past the chunks that build the graph and into those that reuse it.
    ASSERT_GE(f.s().streaming_caches.chunk_index, 3);
    EXPECT_TRUE(f.s().chunk_graph.valid);
    // The reused graph has no position input: it reads the kept projections, so there is no table
    // to upload for each chunk.
    EXPECT_EQ(f.s().chunk_graph.pos_emb_in, nullptr);
    // Relative positions for 2 new frames over 70 cached ones run from 71 down to -1, which is 70
    // + 2 x 2 - 1 = 73 entries. The 70 is the size of the cache, not the 14 frames this stream
    // attends to.
    EXPECT_EQ(f.s().streaming_caches.pos_proj_len, 70 + 2 * 2 - 1);
    EXPECT_EQ(f.s().streaming_caches.pos_proj.size(), static_cast<size_t>(f.recipe.dims.layers));
    // Trimmed: only what the next window needs stays buffered.
    EXPECT_GT(f.s().streaming_caches.samples_dropped, 0);
    // Samples are dropped in whole mel hops of 160. A remainder would shift the start of every
    // later mel frame against the grid of the whole clip.
    EXPECT_EQ(f.s().streaming_caches.samples_dropped % 160, 0);
    // A later window spans 16 + 9 = 25 mel frames, or 4000 samples. Less than that remains
    // buffered out of the 16000 that were fed.
    EXPECT_LT(f.s().stream_pcm.size(), size_t{4000});
}

TEST(ParakeetStream, CacheAwareGeometry) {
    struct Row {
        const char *what;
        std::vector<int32_t> menu; // pairs; the first is the model's (left, right)
        int32_t first_frames;      // sampling_frames_first; 0: absent
        int32_t request;           // att_context_right of the record; -2 and below: refused
        int status;
        const char *log;
        // Counted in mel frames, except drop_next, which is in encoder frames. With R = 13 a chunk
        // is 14 encoder frames of 8 mel frames, so it shifts by 112; later windows add 9 mel
        // frames of history, 121 in all, and the 2 encoder frames that come from this history are
        // dropped. A first-chunk value of 1 makes the first shift 1 + 8 x 13 = 105.
        int32_t left, right, shift_first, window_next, drop_next;
    };
    const Row rows[] = {
        {"defaults", {70, 13}, 0, -1, 0, nullptr, 70, 13, 8 * 14, 8 * 14 + 9, 2},
        {"menu entry", {70, 13, 14, 1}, 0, 1, 0, nullptr, 14, 1, 16, 16 + 9, 2},
        {"first chunk key", {70, 13}, 1, -1, 0, nullptr, 70, 13, 1 + 8 * 13, 8 * 14 + 9, 2},
        {"off the menu", {70, 0, 70, 1, 70, 6, 70, 13}, 0, 2, 1, "not in model's training menu; available: 0 1 6 13 ", 0,
         0, 0, 0, 0},
        {"below -1", {70, 13}, 0, -2, 1, "att_context_right=-2 is invalid", 0, 0, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ModelRecipe r = cache_aware_recipe();
        // The model's own context is set to the first pair of the menu, so that the two agree in
        // every row.
        r.overrides["stt.parakeet.encoder.att_context_left"] = row.menu[0];
        r.overrides["stt.parakeet.encoder.att_context_right"] = row.menu[1];
        r.overrides["stt.parakeet.encoder.att_context_size_choices"] = row.menu;
        if (row.first_frames > 0) {
            r.overrides["stt.parakeet.encoder.streaming.sampling_frames_first"] = row.first_frames;
        } else {
            // Removing the key makes the row test its absence, whatever value the recipe carries
            // by default.
            r.overrides.erase("stt.parakeet.encoder.streaming.sampling_frames_first");
        }
        Streamer f(r);
        ASSERT_TRUE(f.session);
        const transcribe_parakeet_stream_ext ext = right_context(row.request);
        LogCapture logs;
        ASSERT_EQ(f.begin(&ext), row.status);
        if (row.log != nullptr) {
            EXPECT_TRUE(logs.count_containing(row.log) > 0);
            // A refused begin sets up no geometry, so there is nothing further to check in such a
            // row.
            continue;
        }
        const pk::ParakeetStreamingCaches &c = f.s().streaming_caches;
        EXPECT_EQ(c.att_left, row.left);
        EXPECT_EQ(c.att_right, row.right);
        EXPECT_EQ(c.shift_first, row.shift_first);
        // The first window has no audio before it, so it is exactly as long as its shift and has
        // no history frames to drop.
        EXPECT_EQ(c.window_first, row.shift_first);
        EXPECT_EQ(c.drop_first, 0);
        EXPECT_EQ(c.shift_next, 8 * (row.right + 1));
        EXPECT_EQ(c.window_next, row.window_next);
        EXPECT_EQ(c.drop_next, row.drop_next);
        // The caches keep the model's full left context whatever the stream attends to.
        EXPECT_EQ(c.last_channel.at(0)->ne[1], 70);
        EXPECT_EQ(c.last_time.at(0)->ne[0], 2);
    }
}

// A chunked_limited file that switches streaming on while its attention context is unlimited: the
// chunk mask would divide by R + 1 = 0 and a chunk of (R + 1) x 8 frames would never take audio.
TEST(ParakeetStream, NegativeAttentionContextIsRefused) {
    for (int32_t right : {-1, 13}) {
        SCOPED_TRACE(right);
        ModelRecipe r = cache_aware_recipe();
        r.overrides["stt.parakeet.encoder.att_context_right"] = right;
        // Only one side is negative at a time: -1 gives (70, -1) and 13 gives (-1, 13). Each side
        // has to be refused for its own sake.
        r.overrides["stt.parakeet.encoder.att_context_left"] = right < 0 ? int32_t{70} : int32_t{-1};
        // With the menu gone the stream has only the model's own context to go by, which is the
        // negative value under test.
        r.removed.push_back("stt.parakeet.encoder.att_context_size_choices");
        r.overrides["stt.capability.streaming"] = true;
        Streamer f(r);
        ASSERT_TRUE(f.session);
        LogCapture logs;
        EXPECT_EQ(f.begin(), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
        EXPECT_TRUE(logs.count_containing("attention context of 0 or more frames") > 0);
        // Validate is called directly with neither run nor stream parameters, so the refusal rests
        // on the model's values alone.
        EXPECT_EQ(pk::stream_validate(f.session.get(), nullptr, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    }
}

TEST(ParakeetStream, ChunkEdges) {
    Streamer f(cache_aware_recipe());
    ASSERT_TRUE(f.session);
    const transcribe_parakeet_stream_ext ext = right_context(1);
    const std::vector<float> pcm = speechlike(12000, 5);

    // A feed shorter than the first chunk plus its guard frames: nothing decoded yet.
    ASSERT_EQ(f.begin(&ext), TRANSCRIBE_OK);
    transcribe_stream_update u = fresh_update();
    ASSERT_EQ(f.feed(pcm.data(), 1500, &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(u.committed_ms, 0);
    // 1500 samples at 16 per millisecond are 93.75 ms, and the fraction is cut off.
    EXPECT_EQ(u.audio_ms, 93);
    EXPECT_EQ(f.s().streaming_caches.chunk_index, 0);
    ASSERT_EQ(f.feed(pcm.data() + 1500, 1000, &u), TRANSCRIBE_OK);
    EXPECT_EQ(f.s().streaming_caches.chunk_index, 1);
    // 2500 samples, about 156 ms, have arrived, but only the first chunk's own advance is
    // committed: 1 + 8 x 1 = 9 mel frames of 10 ms. The rest waits as guard frames and as the
    // start of the next chunk.
    EXPECT_EQ(u.committed_ms, 90);

    // Finalize decodes the tail that no chunk could take for want of guard frames.
    ASSERT_EQ(f.feed(pcm.data() + 2500, pcm.size() - 2500), TRANSCRIBE_OK);
    // Taken after the last feed, so any growth afterwards is due to finalize alone.
    const int64_t before = f.s().stream_decoder.frame_offset;
    ASSERT_EQ(f.finalize(&u), TRANSCRIBE_OK);
    EXPECT_GT(f.s().stream_decoder.frame_offset, before);
    EXPECT_EQ(u.final, 1);
    EXPECT_EQ(u.audio_ms, 750);
    EXPECT_EQ(u.committed_ms, u.audio_ms);
    EXPECT_EQ(u.pending_ms, 0);

    // An abort asked before a feed decodes nothing yet but keeps the samples; the next feed decodes
    // them.
    ASSERT_EQ(f.begin(&ext), TRANSCRIBE_OK);
    bool stop = true;
    // The callback reads the flag through the pointer at each call, so the test can end the abort
    // by changing the variable. The flag has to stay alive for as long as the callback may be
    // called.
    transcribe_set_abort_callback(f.session.get(), [](void *stop) { return *static_cast<bool *>(stop); }, &stop);
    EXPECT_EQ(f.feed(pcm.data(), pcm.size()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(transcribe_was_aborted(f.session.get()));
    // The error does not mean that the audio was refused: the samples are already in the buffer. A
    // caller that fed them again after an abort would put them into the stream twice.
    EXPECT_EQ(f.s().stream_pcm.size(), pcm.size());
    EXPECT_EQ(f.s().streaming_caches.chunk_index, 0);
    stop = false;
    // One further sample is enough to start decoding again, and that single feed works through the
    // whole backlog, chunk by chunk.
    ASSERT_EQ(f.feed(pcm.data(), 1), TRANSCRIBE_OK);
    EXPECT_FALSE(transcribe_was_aborted(f.session.get()));
    EXPECT_GT(f.s().streaming_caches.chunk_index, 1);
}

// A run on the session between two feeds replaces the compute context the chunk graph lives in:
// the next chunk builds it again and the stream goes on as if nothing had happened.
TEST(ParakeetStream, RunBetweenFeedsLeavesTheStreamAlone) {
    const std::vector<float> pcm = speechlike(24000, 9);
    const transcribe_parakeet_stream_ext ext = right_context(1);
    std::vector<pk::TdtToken> plain;
    {
        Streamer f(cache_aware_recipe());
        ASSERT_TRUE(f.session);
        ASSERT_EQ(f.begin(&ext), TRANSCRIBE_OK);
        ASSERT_EQ(f.feed(pcm.data(), pcm.size()), TRANSCRIBE_OK);
        ASSERT_EQ(f.finalize(), TRANSCRIBE_OK);
        // The tokens are copied out, because this reference session ends with the block.
        plain = f.s().stream_tokens;
    }
    Streamer f(cache_aware_recipe());
    ASSERT_TRUE(f.session);
    ASSERT_EQ(f.begin(&ext), TRANSCRIBE_OK);
    ASSERT_EQ(f.feed(pcm.data(), 12000), TRANSCRIBE_OK);
    // A precondition of the test: only if a graph is in place now does its absence after the batch
    // show that the run discarded it.
    ASSERT_TRUE(f.s().chunk_graph.valid);
    // Held as a copy, to be compared after the session has done other work.
    const std::string text = transcribe_full_text(f.session.get());
    const float *clips[2] = {pcm.data(), pcm.data() + 4000};
    const int counts[2] = {4000, 6000};
    const transcribe_run_params p = stream_run_params();
    // The two clips are samples 0 to 3999 and 4000 to 9999. The batch goes through the
    // architecture's own table entry, on the very session whose stream is still open.
    ASSERT_EQ(pk::arch.run_batch(f.session.get(), clips, counts, 2, &p), TRANSCRIBE_OK);
    EXPECT_FALSE(f.s().chunk_graph.valid);
    ASSERT_EQ(f.feed(pcm.data() + 12000, pcm.size() - 12000), TRANSCRIBE_OK);
    ASSERT_EQ(f.finalize(), TRANSCRIBE_OK);
    const std::vector<pk::TdtToken> &got = f.s().stream_tokens;
    ASSERT_EQ(got.size(), plain.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, plain[i].id);
        EXPECT_EQ(got[i].frame, plain[i].frame);
    }
    // The text shown before the batch must still open the final text, so neither the batch's
    // transcripts nor the rebuilt graph may disturb what was already streamed.
    EXPECT_EQ(std::string(transcribe_full_text(f.session.get())).compare(0, text.size(), text), 0);
}

// Only the RNN-T head streams: other heads fail at the first chunk (or window).
TEST(ParakeetStream, OtherHeadsFailAtTheFirstChunk) {
    const std::vector<float> pcm = speechlike(24000, 2);
    for (const char *head : {"tdt", "ctc"}) {
        for (bool buffered : {false, true}) {
            SCOPED_TRACE(std::string(head) + (buffered ? " buffered" : " cache-aware"));
            Streamer f(buffered ? buffered_recipe(head) : cache_aware_recipe(head));
            ASSERT_TRUE(f.session);
            // Begin succeeds for these heads too. The caller first learns of the refusal from the
            // status of a feed that has enough audio for a chunk or window.
            ASSERT_EQ(f.begin(), TRANSCRIBE_OK);
            LogCapture logs;
            EXPECT_EQ(f.feed(pcm.data(), pcm.size()), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
            EXPECT_TRUE(logs.count_containing("streaming decode requires an RNN-T head") > 0);
        }
    }
}

TEST(ParakeetStream, FinalizeWithoutTokensReportsNoChange) {
    ModelRecipe r = cache_aware_recipe();
    r.edit_values = [](const std::string &name, std::vector<float> &v) {
        // A bias this large makes the blank win every greedy choice. Frames are still encoded and
        // decoded, but no token comes out, which separates a silent result from a stream that did
        // no work.
        if (name == "joint.out.bias") v[static_cast<size_t>(blank_id())] = 1000.0f; // blanks only
    };
    Streamer f(r);
    ASSERT_TRUE(f.session);
    ASSERT_EQ(f.begin(), TRANSCRIBE_OK);
    const std::vector<float> pcm = speechlike(8000, 4);
    ASSERT_EQ(f.feed(pcm.data(), pcm.size()), TRANSCRIBE_OK);
    transcribe_stream_update u = fresh_update();
    ASSERT_EQ(f.finalize(&u), TRANSCRIBE_OK);
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(transcribe_n_tokens(f.session.get()), 0);
    EXPECT_STREQ(transcribe_full_text(f.session.get()), "");
}

// The (800, 400, 160) ms example on an 80 ms model: L 10, C 5, R 2 frames; the first window covers
// samples 0 - 8,960 and decodes frames 0 - 4, the second 0 - 15,360 with 6,400 samples of left
// context and decodes 5 - 9, then the left context stays at 12,800.
TEST(ParakeetBufferedStream, WindowArithmetic) {
    Streamer f(buffered_recipe());
    ASSERT_TRUE(f.session);
    const transcribe_parakeet_buffered_stream_ext ext = buffered_ms(800, 400, 160);
    ASSERT_EQ(f.begin(&ext), TRANSCRIBE_OK);
    // A reference into the session, so the checks after each feed read the current state and not a
    // snapshot.
    const pk::ParakeetBufferedStream &b = f.s().buffered;
    EXPECT_EQ(b.left_frames, 10);
    EXPECT_EQ(b.chunk_frames, 5);
    EXPECT_EQ(b.right_frames, 2);
    const std::vector<float> pcm = speechlike(48000, 6);
    struct Step {
        size_t until; // stream samples fed so far
        // consumed counts samples taken by windows, right context included; pending is the part of
        // them seen as right context but not yet decoded; context is the audio kept to the left of
        // the chunk. In each row consumed - pending equals frames_decoded x 1280: 21760 - 2560 =
        // 19200 = 15 x 1280.
        int64_t consumed, context, pending, frames_decoded;
    };
    // The first two rows stand on either side of the edge: 5 + 2 frames of 1280 samples are 8960,
    // so 8959 decode nothing and one more sample releases the window. After that each chunk of 5
    // frames needs 6400 new samples.
    const Step steps[] = {{8959, 0, 0, 0, 0},
                          {8960, 8960, 0, 2560, 5},
                          {15360, 15360, 6400, 2560, 10},
                          {21760, 21760, 12800, 2560, 15},
                          {28160, 28160, 12800, 2560, 20}};
    size_t at = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.until);
        ASSERT_EQ(f.feed(pcm.data() + at, step.until - at), TRANSCRIBE_OK);
        at = step.until;
        EXPECT_EQ(b.consumed, step.consumed);
        EXPECT_EQ(b.context, step.context);
        EXPECT_EQ(b.pending, step.pending);
        EXPECT_EQ(f.s().stream_decoder.frame_offset, step.frames_decoded);
    }
}

struct BufferedResult {
    std::vector<pk::TdtToken> tokens;
    std::vector<float> last_window; // the final window's encoder frames
};

BufferedResult buffered_stream(const std::vector<float> &pcm, const std::vector<size_t> &pieces, const void *ext) {
    Streamer f(buffered_recipe());
    EXPECT_TRUE(f.session);
    if (!f.session) return {};
    EXPECT_EQ(f.begin(ext), TRANSCRIBE_OK);
    size_t at = 0;
    size_t longest = 0;
    for (size_t n : pieces) {
        EXPECT_EQ(f.feed(pcm.data() + at, n), TRANSCRIBE_OK);
        at += n;
        // Measured after each feed, when the windows that were ready have run and the buffer has
        // been trimmed.
        longest = std::max(longest, f.s().stream_pcm.size());
    }
    // Trimmed on the way: never more than a window and a feed.
    const pk::ParakeetBufferedStream &b = f.s().buffered;
    // For (400, 160, 80) ms the window is 5 + 2 + 1 = 8 frames or 10240 samples, so the limit is
    // 28480. A stream of 64000 samples kept whole would exceed it. The 8000 leaves room for one
    // feed, which the callers hold to 6000 at most.
    EXPECT_LE(longest, static_cast<size_t>(b.left_samples + b.chunk_samples + b.right_samples) * 2 + 8000);
    EXPECT_EQ(f.finalize(), TRANSCRIBE_OK);
    return {f.s().stream_tokens, f.s().encoder_out};
}

// The windows' own code over the whole stream kept in the buffer: what the stream gives without
// ever trimming.
BufferedResult untrimmed_windows(const std::vector<float> &pcm, const void *ext) {
    Streamer f(buffered_recipe());
    EXPECT_TRUE(f.session);
    if (!f.session) return {};
    EXPECT_EQ(f.begin(ext), TRANSCRIBE_OK);
    pk::ParakeetSession &s = f.s();
    // The audio is placed in the session directly and no feed is called, so no trimming can take
    // place. The sample count has to be set along with it, as feed would otherwise have kept it up
    // to date.
    s.stream_pcm = pcm;
    s.stream_samples = static_cast<int64_t>(pcm.size());
    const int64_t total = static_cast<int64_t>(pcm.size());
    // The first window needs the chunk and its right context. Afterwards that right context is
    // already consumed and becomes part of the next chunk, so each later window takes only one
    // chunk of new samples.
    int64_t need = s.buffered.chunk_samples + s.buffered.right_samples;
    while (s.buffered.consumed + need <= total) {
        EXPECT_EQ(pk::emit_buffered_chunk(s, f.m(), need, false, 0), TRANSCRIBE_OK);
        need = s.buffered.chunk_samples;
    }
    // The last call takes whatever is left and adds a right context of zeros. With 64000 samples
    // at (400, 160, 80) ms, the windows take 3840 and then 23 times 2560, 62720 in all, so 1280
    // real samples remain for it.
    EXPECT_EQ(pk::emit_buffered_chunk(s, f.m(), total - s.buffered.consumed, true, s.buffered.right_samples),
              TRANSCRIBE_OK);
    return {s.stream_tokens, s.encoder_out};
}

TEST(ParakeetBufferedStream, FeedSizesAndTrimmingDoNotChangeTheTokens) {
    const std::vector<float> pcm = speechlike(64000, 8);
    const transcribe_parakeet_buffered_stream_ext ext = buffered_ms(400, 160, 80);
    // The reference comes from the same window code, so a difference can only be due to how audio
    // was fed, buffered and trimmed.
    const BufferedResult whole = untrimmed_windows(pcm, &ext);
    const std::vector<pk::TdtToken> &want = whole.tokens;
    ASSERT_GE(want.size(), 3u);
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        const BufferedResult got = buffered_stream(pcm, seeded_pieces(pcm.size(), seed, 200, 6000), &ext);
        ASSERT_EQ(got.tokens.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got.tokens[i].id, want[i].id) << i;
            EXPECT_EQ(got.tokens[i].frame, want[i].frame) << i;
        }
        // The final window reaches furthest back: the same audio gives the same frames.
        EXPECT_EQ(got.last_window, whole.last_window);
    }
}

// With tensor dumps on, every window's audio, features, encoder stages and kept frames are written
// under "stream.chunk.<window>."; the stream's tokens are those of a run without dumps. Dumps are
// switched on once per process, so that run is a child process of its own.
TEST(ParakeetBufferedStream, WindowDumpsAreNamedPerWindowAndChangeNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> pcm = speechlike(24000, 9);
    const transcribe_parakeet_buffered_stream_ext ext = buffered_ms(400, 160, 80);
    const std::vector<size_t> pieces = seeded_pieces(pcm.size(), 3, 200, 6000);
    const std::string dumps = parakeet_run_scratch("parakeet_buffered_dumps");
    const std::string ids_file = parakeet_run_scratch("parakeet_buffered_dumps.ids");
    // A file that cannot be opened gives an empty list, so a missing dump fails the size and
    // emptiness checks below and does not crash the test.
    const auto file_floats = [](const std::string &path) {
        std::vector<float> out;
        FILE *in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) return out;
        float v = 0;
        while (std::fread(&v, sizeof v, 1, in) == 1) out.push_back(v);
        std::fclose(in);
        return out;
    };
    // The child writes its tokens as pairs of id and frame, and exits with 0 only when the file is
    // complete and closed. The dump directory is left for the parent to inspect.
    EXPECT_EXIT(
        {
            std::filesystem::remove_all(dumps);
            std::filesystem::create_directories(dumps);
            setenv("TRANSCRIBE_DUMP_DIR", dumps.c_str(), 1);
            const BufferedResult got = buffered_stream(pcm, pieces, &ext);
            std::vector<float> ids;
            for (const pk::TdtToken &t : got.tokens) {
                ids.push_back(static_cast<float>(t.id));
                ids.push_back(static_cast<float>(t.frame));
            }
            FILE *out = std::fopen(ids_file.c_str(), "wb");
            const bool written = out != nullptr && std::fwrite(ids.data(), sizeof(float), ids.size(), out) == ids.size();
            std::exit(out != nullptr && std::fclose(out) == 0 && written ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The first window is the first chunk and its right context, nothing before it.
    const std::vector<float> audio0 = file_floats(dumps + "/stream.chunk.0.audio_in.f32");
    // 160 ms of chunk and 80 ms of right context at 16 samples per millisecond are 3840 samples.
    const size_t first_window = (160 + 80) * 16;
    ASSERT_EQ(audio0.size(), first_window);
    EXPECT_TRUE(std::equal(audio0.begin(), audio0.end(), pcm.begin()));
    const std::vector<float> audio1 = file_floats(dumps + "/stream.chunk.1.audio_in.f32");
    EXPECT_GT(audio1.size(), first_window) << "the second window has left context";
    for (const char *name : {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.out", "enc.final",
                             "enc_out"}) {
        EXPECT_FALSE(file_floats(dumps + "/stream.chunk.1." + name + ".f32").empty()) << name;
    }
    // The kept frames are declared a row per frame, as wide as the encoder's output rows.
    const auto width_of = [&dumps](const std::string &name) {
        std::ifstream in(dumps + "/stream.chunk.1." + name + ".json");
        const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = json.find("\"shape\": [");
        // The pattern is 10 characters long, so the text between the brackets starts at at + 10.
        // From "12, 64" the part after the last space is "64"; with a single extent there is no
        // space, rfind returns npos, and adding 1 wraps to 0 and keeps the whole text.
        if (at == std::string::npos) return std::string();
        const std::string shape = json.substr(at + 10, json.find(']', at) - at - 10);
        return shape.substr(shape.rfind(' ') + 1); // the last extent
    };
    EXPECT_EQ(width_of("enc_out"), width_of("enc.final"));
    // Two missing or unreadable records would both give an empty width and compare equal, so one
    // of them must be shown to hold something.
    EXPECT_FALSE(width_of("enc_out").empty());
    std::vector<float> dumped_ids = file_floats(ids_file);
    std::filesystem::remove(ids_file);
    std::filesystem::remove_all(dumps);

    // This process never set the dump variable, so the same pieces now run without dumps.
    const BufferedResult plain = buffered_stream(pcm, pieces, &ext);
    ASSERT_GE(plain.tokens.size(), 2u);
    ASSERT_EQ(dumped_ids.size(), plain.tokens.size() * 2);
    for (size_t i = 0; i < plain.tokens.size(); ++i) {
        EXPECT_EQ(dumped_ids[2 * i], static_cast<float>(plain.tokens[i].id)) << i;
        EXPECT_EQ(dumped_ids[2 * i + 1], static_cast<float>(plain.tokens[i].frame)) << i;
    }
}

// Shorter than one chunk plus right context: nothing until finalize, whose single window takes all
// the audio and right-context zeros; token times stay within the audio.
TEST(ParakeetBufferedStream, ShortStreamDecodesAtFinalizeWithinTheAudio) {
    Streamer f(buffered_recipe());
    ASSERT_TRUE(f.session);
    ASSERT_EQ(f.begin(), TRANSCRIBE_OK);
    const std::vector<float> pcm = speechlike(8000, 12);
    transcribe_stream_update u = fresh_update();
    ASSERT_EQ(f.feed(pcm.data(), pcm.size(), &u), TRANSCRIBE_OK);
    // The defaults need 5 + 2 frames, 8960 samples, before the first window can run, and only 8000
    // were fed.
    EXPECT_EQ(f.s().buffered.windows, 0);
    EXPECT_EQ(u.committed_ms, 0);
    ASSERT_EQ(f.finalize(&u), TRANSCRIBE_OK);
    EXPECT_EQ(f.s().buffered.windows, 1);
    // Only real samples are counted; the zeros added as right context are not.
    EXPECT_EQ(f.s().buffered.consumed, 8000);
    ASSERT_GE(transcribe_n_tokens(f.session.get()), 1);
    for (int i = 0; i < transcribe_n_tokens(f.session.get()); ++i) {
        transcribe_token t{};
        t.struct_size = sizeof t;
        ASSERT_EQ(transcribe_get_token(f.session.get(), i, &t), TRANSCRIBE_OK);
        // 8000 samples are 500 ms, but the seventh frame covers 480 to 560 ms. A token on it has
        // to end at 500, and its start may not lie behind its end.
        EXPECT_LE(t.t1_ms, 500);
        EXPECT_LE(t.t0_ms, t.t1_ms);
    }
}

TEST(ParakeetBufferedStream, Geometry) {
    struct Row {
        const char *what;
        int32_t l, c, r;
        int status;
        const char *log;
    };
    // Left and right context may be 0, but the chunk may not, as a window without one would never
    // move forward. The two last rows mark the limit: 1000 + 500 + 1 frames of 80 ms are 120.08 s
    // and are refused, while 1500 frames are exactly 120 s and pass.
    const Row rows[] = {
        {"defaults", -1, -1, -1, 0, nullptr},
        {"zero left and right", 0, 80, 0, 0, nullptr},
        {"not on the frame grid", 100, 400, 160, 1,
         "requested (L, C, R)_ms = (100, 400, 160) is invalid. Use -1 on any field to select the model default; "
         "otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"below -1", -2, 400, 160, 1, "is invalid"},
        {"no chunk", 800, 0, 160, 1,
         "requested chunk = 0 encoder frames (0 ms); the chunk must be at least one 80 ms encoder frame"},
        {"1501 frames", 80 * 1000, 80 * 500, 80, 1,
         "requested (L, C, R) = (1000, 500, 1) encoder frames spans more than the 120 s buffered-window limit"},
        {"1500 frames", 80 * 1000, 80 * 499, 80, 0, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Streamer f(buffered_recipe());
        ASSERT_TRUE(f.session);
        const transcribe_parakeet_buffered_stream_ext ext = buffered_ms(row.l, row.c, row.r);
        LogCapture logs;
        EXPECT_EQ(f.begin(&ext), row.status);
        if (row.log != nullptr) { EXPECT_TRUE(logs.count_containing(row.log) > 0); }
        // Three times -1 must resolve to the model's 800, 400 and 160 ms, which are 10, 5 and 2
        // frames of 80 ms.
        if (row.status == 0 && row.l == -1) {
            EXPECT_EQ(f.s().buffered.left_frames, 10);
            EXPECT_EQ(f.s().buffered.chunk_frames, 5);
            EXPECT_EQ(f.s().buffered.right_frames, 2);
        }
    }
}

// Off the training menu runs as asked: one info line at begin, none at validate.
TEST(ParakeetBufferedStream, OffMenuNoticeAtBeginOnly) {
    Streamer f(buffered_recipe());
    ASSERT_TRUE(f.session);
    // 240, 160 and 80 ms are 3, 2 and 1 frames. Only the left context is off the menu, and that is
    // enough for the notice.
    const transcribe_parakeet_buffered_stream_ext ext = buffered_ms(240, 160, 80);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    const char *notice = "parakeet buffered: (L, C, R) = (3, 2, 1) encoder frames is outside the training menu (L=5,10, "
                         "C=2,5, R=1,2,); running it as requested";
    {
        LogCapture logs;
        const transcribe_run_params p = stream_run_params();
        // Validate is called on its own, so the log captured in this block cannot contain anything
        // from begin. The capture ends with the block, before the next one starts.
        EXPECT_EQ(pk::stream_validate(f.session.get(), &p, &sp), TRANSCRIBE_OK);
        EXPECT_FALSE(logs.count_containing("outside the training menu") > 0);
    }
    LogCapture logs;
    ASSERT_EQ(f.begin(&ext), TRANSCRIBE_OK);
    // Exactly one match: the notice must neither be missing nor be repeated while begin resolves
    // the geometry.
    EXPECT_EQ(logs.count_containing(notice), 1u);
    EXPECT_EQ(f.s().buffered.left_frames, 3);
}

// The stream keeps its own copy of the language: the caller's string may change after begin.
TEST(ParakeetStream, LanguageIsCopiedAtBegin) {
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        ModelRecipe r = buffered ? buffered_recipe() : cache_aware_recipe();
        r.dims.prompts = 2;
        Streamer f(r);
        ASSERT_TRUE(f.session);
        std::string language = "de-DE";
        transcribe_run_params p = stream_run_params();
        p.language = language.c_str();
        ASSERT_EQ(f.begin(nullptr, &p), TRANSCRIBE_OK);
        // The new text has the same length and so overwrites the old characters in place. A stream
        // that had kept the caller's pointer would now read "xx-XX", and the next check would show
        // it.
        language.assign("xx-XX");
        EXPECT_STREQ(f.s().stream_params.language, "de-DE");
        const std::vector<float> pcm = speechlike(12000, 1);
        // The feed and the finalize come after the caller's string has changed, so the audio is
        // decoded with the stream's own copy in use.
        EXPECT_EQ(f.feed(pcm.data(), pcm.size()), TRANSCRIBE_OK);
        EXPECT_EQ(f.finalize(), TRANSCRIBE_OK);
        EXPECT_GT(f.s().stream_decoder.frame_offset, 0);
    }
}

TEST(ParakeetStream, ExtensionRecords) {
    Streamer cache(cache_aware_recipe());
    Streamer buffered(buffered_recipe());
    ASSERT_TRUE(cache.session);
    ASSERT_TRUE(buffered.session);
    transcribe_parakeet_stream_ext pkst;
    transcribe_parakeet_stream_ext_init(&pkst);
    // The sizes are part of the C interface and are pinned here. A 16-byte header and one 32-bit
    // field round up to 24 bytes; with three such fields the size is 32.
    EXPECT_EQ(pkst.struct_size, 24u);
    EXPECT_EQ(pkst.att_context_right, -1);
    transcribe_parakeet_buffered_stream_ext pkbs;
    transcribe_parakeet_buffered_stream_ext_init(&pkbs);
    EXPECT_EQ(pkbs.struct_size, 32u);
    EXPECT_EQ(pkbs.left_ms, -1);
    EXPECT_EQ(pkbs.chunk_ms, -1);
    EXPECT_EQ(pkbs.right_ms, -1);
    // The initialisers must accept a null record and return without touching anything.
    transcribe_parakeet_stream_ext_init(nullptr);
    transcribe_parakeet_buffered_stream_ext_init(nullptr);

    struct Row {
        const char *what;
        Streamer *f;
        bool use_pkst;
        // Size and kind are written into the record independently, so a row can claim any
        // combination. The expected status tells the two faults apart: 14 for a record too short
        // for its kind, 1 for a kind that does not belong to the model.
        uint64_t size;
        uint32_t kind;
        int status;
    };
    const Row rows[] = {
        {"PKST whole", &cache, true, 24, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND, 0},
        {"PKST header only", &cache, true, 16, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND, 14},
        {"PKST short", &cache, true, 23, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND, 14},
        {"PKST below a header", &cache, true, 8, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND, 14},
        {"PKBS on a cache-aware model", &cache, true, 32, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND, 1},
        {"PKBS whole", &buffered, false, 32, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND, 0},
        {"PKBS header only", &buffered, false, 16, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND, 14},
        {"PKBS short", &buffered, false, 31, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND, 14},
        {"PKST on a buffered model", &buffered, false, 24, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Fresh copies for each row, so that a size or kind changed in one row does not carry over
        // into the next.
        transcribe_parakeet_stream_ext a = pkst;
        transcribe_parakeet_buffered_stream_ext b = pkbs;
        void *ext = row.use_pkst ? static_cast<void *>(&a) : static_cast<void *>(&b);
        if (row.use_pkst) {
            a.struct_size = row.size;
            a.kind = row.kind;
        } else {
            b.struct_size = row.size;
            b.kind = row.kind;
        }
        EXPECT_EQ(row.f->begin(ext), row.status);
        // The same session serves several rows, so a stream that did begin is ended here before
        // the next row calls begin. A refused begin has nothing to reset.
        if (row.status == 0) transcribe_stream_reset(row.f->session.get());
    }
    // The family's own check, as the stream layer asks it.
    const transcribe_model *cm = cache.model.get(), *bm = buffered.model.get();
    EXPECT_TRUE(pk::accepts_ext_kind(cm, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND));
    EXPECT_FALSE(pk::accepts_ext_kind(cm, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND));
    EXPECT_TRUE(pk::accepts_ext_kind(bm, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND));
    EXPECT_FALSE(pk::accepts_ext_kind(bm, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND));
    // The slot counts as well as the kind: the record this model accepts for a stream is refused
    // when it is offered for a run.
    EXPECT_FALSE(pk::accepts_ext_kind(cm, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND));
    // The family's record check itself, with the wrong tag.
    transcribe_parakeet_stream_ext wrong = pkst;
    wrong.kind = TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &wrong;
    int32_t l = 0, r = 0;
    // The record has its full size and differs from a valid one only in its tag. Calling the
    // resolver directly shows that it checks the tag itself and does not rely on begin having done
    // so.
    EXPECT_EQ(pk::resolve_cache_aware_stream_geom(cache.m(), &sp, l, r), TRANSCRIBE_ERR_INVALID_ARG);
}

} // namespace
} // namespace tolva::test::parakeet
