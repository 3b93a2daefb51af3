// The qwen3_asr audio encoder: chunk timing, packing and the sinusoid table; the subsampler and the
// transformer graphs against the double-precision reference stage by stage at F32, F16 and Q8_0, with
// and without fused attention; the masked batch graph against single utterances.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>

#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/run.h"
#include "blocks/causal_lm_decode.h"
#include "core/threads.h"
#include "family_model.h"
#include "graph_check.h"
#include "log_capture.h"
#include "reference.h"

namespace tolva::test::qwen3_asr {
namespace {

namespace qa = transcribe::qwen3_asr;

// Checks the audio path from a band-major spectrogram to decoder-width embeddings, first as plain
// arithmetic and then as ggml graphs. A spectrogram goes through compute_encoder_timing and
// pack_mel_chunks, then through subsample, whose output feeds encode or the batched graph. Both
// helpers build a graph in a context of their own and hand it to compute, which runs it on the
// scheduler of the Loaded model and copies the results out before that context goes. Results are
// held against a reference computed from the fixture's values, or against the engine's own output
// for a smaller input.
struct Loaded : LoadedFixture<qa::QwenAsrModel, ModelRecipe, ModelPtr> {
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

// Sets just the window and the band count, which is all that timing and packing need, so those
// tests run without a model. A chunk is two windows: w = 50 means 100 frames.
qa::QwenAsrHParams window_of(int w, int mels = 16) {
    qa::QwenAsrHParams hp;
    hp.enc_n_window = w;
    hp.enc_num_mel_bins = mels;
    return hp;
}

TEST(Qwen3AsrTiming, ChunksPositionsAndTheCut) {
    // Row one by hand: chunks of 100 frames cut 250 frames into 3, with 50 in the last. Three
    // halvings that round up turn 100 into 13 and 50 into 7, so there are 3 * 13 = 39 padded and
    // 13 + 13 + 7 = 33 valid positions. total_aftercnn takes the 250 frames as one run and gets
    // 32, so the two counts are not interchangeable.
    const struct {
        const char *name;
        int w, frames;
        qa::EncoderTiming want;
    } cases[] = {
        {"three chunks, the last half full", 50, 250, {250, 100, 3, 50, 13, 7, 39, 33, 32}},
        {"a whole number of chunks", 50, 200, {200, 100, 2, 100, 13, 13, 26, 26, 25}},
        {"one frame", 8, 1, {1, 16, 1, 1, 2, 1, 2, 1, 1}},
        {"1100 chunks", 8, 1100 * 16, {17600, 16, 1100, 16, 2, 2, 2200, 2200, 2200}},
        {"no frames", 50, 0, {0, 100, 0, 0, 0, 0, 0, 0, 0}},
        {"no window", 0, 250, {250, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // The last two rows have nothing to divide by or into: zero frames and a zero window must both
    // give zero counts.
    for (const auto &c : cases) {
        const qa::EncoderTiming t = qa::compute_encoder_timing(c.frames, window_of(c.w));
        // Both arrays list the fields by name in the same order, so "field 5" in a failure is
        // last_chunk_aftercnn.
        const int got[] = {t.n_mel_frames,        t.chunk_frames,     t.n_chunks,        t.last_chunk_frames,
                           t.per_chunk_aftercnn,  t.last_chunk_aftercnn, t.padded_positions, t.valid_positions,
                           t.total_aftercnn};
        const qa::EncoderTiming &e = c.want;
        const int want[] = {e.n_mel_frames,       e.chunk_frames,     e.n_chunks,        e.last_chunk_frames,
                            e.per_chunk_aftercnn, e.last_chunk_aftercnn, e.padded_positions, e.valid_positions,
                            e.total_aftercnn};
        for (size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], want[i]) << c.name << " field " << i;
    }
    // Three halvings that round up amount to x / 8 rounded up: 9 goes to 5, 3, 2 and 17 goes to 9,
    // 5, 3.
    const struct {
        int x, want;
    } lens[] = {{1, 1}, {2, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {100, 13}, {0, 0}};
    for (const auto &l : lens) EXPECT_EQ(qa::aftercnn_len(l.x), l.want) << l.x;
}

TEST(Qwen3AsrTiming, PackingZeroPadsTheLastChunk) {
    const int M = 2, frames = 5;
    const qa::EncoderTiming t = qa::compute_encoder_timing(frames, window_of(2, M)); // chunks of 4 frames
    // Five frames of band 0, then the same five frames of band 1.
    const std::vector<float> mel = {1, 2, 3, 4, 5, 10, 20, 30, 40, 50};
    // The stale 99 shows that packing replaces what the vector held instead of appending to it.
    std::vector<float> packed = {99.0f};
    qa::pack_mel_chunks(mel.data(), M, frames, t, packed);
    // The order is chunk, then band, then frame. Frame 5 is alone in the second chunk, so each
    // band there has one value and three zeros.
    EXPECT_EQ(packed, (std::vector<float>{1, 2, 3, 4, 10, 20, 30, 40, 5, 0, 0, 0, 50, 0, 0, 0}));
}

TEST(Qwen3AsrTiming, SinusoidTable) {
    // Four channels are two sines followed by two cosines, with frequencies 1 and 1 / 10000. Each
    // position is a row of four values, hence the index t * 4 + i.
    const std::vector<float> pe = qa::build_sinusoid_pe(4, 3, 10000.0);
    ASSERT_EQ(pe.size(), 12u);
    for (int t = 0; t < 3; ++t) {
        EXPECT_FLOAT_EQ(pe[t * 4 + 0], static_cast<float>(std::sin(t)));
        EXPECT_FLOAT_EQ(pe[t * 4 + 1], static_cast<float>(std::sin(t / 10000.0)));
        EXPECT_FLOAT_EQ(pe[t * 4 + 2], static_cast<float>(std::cos(t)));
        EXPECT_FLOAT_EQ(pe[t * 4 + 3], static_cast<float>(std::cos(t / 10000.0)));
    }
    // Widths without a frequency step (2) or an even split (odd) give a table of zeros, never NaN.
    for (int channels : {2, 3, 33}) {
        // The table keeps its full size even where no encoding can be formed, so an upload of
        // channels * positions values still has its data.
        const std::vector<float> z = qa::build_sinusoid_pe(channels, 4, 10000.0);
        ASSERT_EQ(z.size(), static_cast<size_t>(channels) * 4) << channels;
        for (float v : z) EXPECT_EQ(v, 0.0f) << channels;
    }
    EXPECT_TRUE(qa::build_sinusoid_pe(0, 4, 10000.0).empty());
    EXPECT_TRUE(qa::build_sinusoid_pe(8, 0, 10000.0).empty());
}

using Taps = std::map<std::string, std::vector<float>>;

// Allocates the graph, lets `fill` write the inputs, computes and reads the named taps.
Taps compute(Loaded &l, ggml_cgraph *graph, const std::vector<ggml_tensor *> &taps,
             const std::function<void()> &fill) {
    Taps out;
    // Must come before allocation: an output keeps its buffer until the end of the run. Otherwise
    // the allocator may reuse an intermediate stage's memory for a later node, and the tap would
    // read that node's values.
    for (ggml_tensor *t : taps) ggml_set_output(t);
    // The scheduler serves one graph after another, so the previous graph's allocation has to be
    // dropped first.
    ggml_backend_sched_reset(l.sched);
    transcribe::configure_sched_n_threads(l.sched, 1);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(l.sched, graph));
    // Input tensors have no memory until the graph is allocated, so they cannot be written
    // earlier.
    fill();
    EXPECT_EQ(ggml_backend_sched_graph_compute(l.sched, graph), GGML_STATUS_SUCCESS);
    // Keyed by tensor name: two taps with the same name would collapse into one entry.
    for (ggml_tensor *t : taps) out[ggml_get_name(t)] = tensor_values(t);
    return out;
}

std::vector<float> subsample(Loaded &l, const std::vector<float> &packed, int n_chunks) {
    // Owns the graph's tensors, so it has to live until compute has copied the result.
    GraphCtx c;
    const qa::SubsampleGraph g = qa::build_subsample_graph(c.ctx, l.m().w, l.m().hp, n_chunks);
    EXPECT_NE(g.graph, nullptr);
    // The failure is already recorded; returning empty only keeps a null graph from being run.
    if (g.graph == nullptr) return {};
    return compute(l, g.graph, {g.out}, [&] {
        ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
    }).at("enc.subsample.pass");
}

// Runs the transformer on embeddings that are already subsampled, so its stages can be judged
// apart from the convolutions. `sub` holds the padded positions, and the timing tells the graph
// how many of them are valid.
Taps encode(Loaded &l, const std::vector<float> &sub, const qa::EncoderTiming &t, bool flash) {
    GraphCtx c;
    const qa::EncoderGraph g = qa::build_encoder_graph(c.ctx, l.m().w, l.m().hp, t, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    // The table spans one chunk, not the utterance: positions start again at 0 in each chunk.
    const std::vector<float> pe = qa::build_sinusoid_pe(l.dims.d, t.per_chunk_aftercnn, 10000.0);
    return compute(l, g.graph, {g.pos_add, g.block_first, g.block_last, g.ln_post, g.out}, [&] {
        ggml_backend_tensor_set(g.subsample_in, sub.data(), 0, sub.size() * sizeof(float));
        ggml_backend_tensor_set(g.pos_emb_in, pe.data(), 0, pe.size() * sizeof(float));
    });
}

// Spectrogram-like values, band-major.
std::vector<float> mel_of(int frames, int mels, uint32_t seed) {
    std::vector<float> v = seeded_values(seed, static_cast<size_t>(frames) * mels);
    for (float &x : v) x = 1.5f * x - 0.5f;
    return v;
}

// The spectrogram of n whole chunks, packed.
std::vector<float> packed_chunks(Loaded &l, const std::vector<float> &mel, int n) {
    const int frames = n * 2 * l.dims.n_window;
    const qa::EncoderTiming t = qa::compute_encoder_timing(frames, l.m().hp);
    EXPECT_EQ(t.n_chunks, n);
    std::vector<float> packed;
    // A wrong chunk count leaves the result empty, which callers assert against before they slice
    // it by n.
    if (t.n_chunks == n) qa::pack_mel_chunks(mel.data(), l.dims.mels, frames, t, packed);
    return packed;
}

// The listed chunks of `all`, the subsampler's output over the n chunks of `packed`, each equal that
// chunk run alone.
void expect_chunks_alone(Loaded &l, const std::vector<float> &packed, const std::vector<float> &all, int n,
                         std::initializer_list<int> chunks) {
    // Short chunks are padded, so all chunks have one size and a plain division gives the stride
    // in each buffer.
    const size_t per_in = packed.size() / static_cast<size_t>(n), per_out = all.size() / static_cast<size_t>(n);
    for (int i : chunks) {
        const auto at = static_cast<size_t>(i);
        const std::vector<float> one(packed.begin() + at * per_in, packed.begin() + (at + 1) * per_in);
        const std::vector<double> part(all.begin() + at * per_out, all.begin() + (at + 1) * per_out);
        EXPECT_LT(rel_diff(subsample(l, one, 1), part), 1e-5) << "chunk " << i;
    }
}

TEST(Qwen3AsrEncoder, MatchesTheReferenceStageByStage) {
    // The tolerance follows the weight type: F16 gets twice the F32 bound and Q8_0 fifteen times.
    const struct {
        const char *name;
        ggml_type type;
        double tol;
    } cases[] = {{"f32", GGML_TYPE_F32, 2e-3}, {"f16", GGML_TYPE_F16, 4e-3}, {"q8_0", GGML_TYPE_Q8_0, 3e-2}};
    // ggml's 2-D convolution rounds its input patches to F16, so even F32 weights meet the reference
    // only to about 1e-3 from the subsampler on.
    for (const auto &c : cases) {
        ModelRecipe recipe;
        recipe.matrix_type = c.type;
        Loaded l(recipe);
        ASSERT_NE(l.model, nullptr) << c.name;
        const int frames = 40; // chunks of 16, 16 and 8 frames: 2 + 2 + 1 positions of 6
        const std::vector<float> mel = mel_of(frames, l.dims.mels, 3);
        const EncoderStages want = reference_encoder(l.values, l.dims, mel, frames);
        const qa::EncoderTiming t = qa::compute_encoder_timing(frames, l.m().hp);
        ASSERT_EQ(t.n_chunks, want.chunks);
        ASSERT_EQ(t.per_chunk_aftercnn, want.per_chunk);
        ASSERT_EQ(t.valid_positions, want.valid);
        // Guards the fixture: 5 of 6 positions are valid, so the encoder has a padded one to cut.
        // With equal counts, an encoder that kept the padding would pass unnoticed.
        ASSERT_LT(t.valid_positions, t.padded_positions);

        std::vector<float> packed;
        qa::pack_mel_chunks(mel.data(), l.dims.mels, frames, t, packed);
        // The engine's own output goes on to encode, so its error is part of what the later stages
        // show. When several stages fail, start with the first.
        const std::vector<float> sub = subsample(l, packed, t.n_chunks);
        EXPECT_LT(rel_diff(sub, want.subsample.v), c.tol) << c.name << " subsample";
        for (bool flash : {true, false}) {
            const Taps got = encode(l, sub, t, flash);
            // The name enc.block.1.out fits the last block only while the fixture has two encoder
            // layers.
            const std::pair<const char *, const Seq *> stages[] = {
                {"enc.pos_add.out", &want.pos_add}, {"enc.block.0.out", &want.blocks.front()},
                {"enc.block.1.out", &want.blocks.back()}, {"enc.ln_post.out", &want.ln_post},
                {"enc.proj.out", &want.proj}};
            for (const auto &[name, seq] : stages) {
                // Turns a renamed tensor into a readable failure, where at() would throw.
                ASSERT_TRUE(got.count(name)) << c.name << " " << name;
                EXPECT_LT(rel_diff(got.at(name), seq->v), c.tol) << c.name << " " << name << " flash " << flash;
            }
        }
    }
}

// 17 chunks take two convolution passes (16 and 1) inside one graph; each chunk is subsampled on its
// own, so every chunk's output equals that chunk run alone.
TEST(Qwen3AsrEncoder, SubsamplerPassesJoinInChunkOrder) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const int chunk = 2 * l.dims.n_window, frames = 17 * chunk;
    const std::vector<float> mel = mel_of(frames, l.dims.mels, 11);
    const std::vector<float> packed = packed_chunks(l, mel, 17);
    ASSERT_FALSE(packed.empty());
    const std::vector<float> all = subsample(l, packed, 17);
    const EncoderStages want = reference_encoder(l.values, l.dims, mel, frames);
    // This bound must allow for the rounding inside the convolution. The engine compared with
    // itself below shares that rounding and can be held 200 times tighter.
    EXPECT_LT(rel_diff(all, want.subsample.v), 2e-3);
    // Chunk 15 ends the first pass and chunk 16 is the whole second pass, so a swapped or shifted
    // join shows here.
    expect_chunks_alone(l, packed, all, 17, {0, 15, 16});
}

// A window wide enough that one chunk's convolution scratch takes several MiB: the subsampler then runs
// fewer than 16 chunks per pass, and the passes still join in chunk order.
TEST(Qwen3AsrEncoder, WideChunksTakeSmallerPassesInChunkOrder) {
    // Scratch grows with the channels and the work with their square: few channels, a very wide window.
    ModelRecipe recipe;
    // A chunk is then 25600 frames, and the 19 chunks below make 486400.
    recipe.dims.n_window = 12800;
    recipe.dims.conv_channels = 4;
    Loaded l(recipe);
    ASSERT_NE(l.model, nullptr);
    const int n = 19, chunk = 2 * l.dims.n_window, frames = n * chunk;
    const std::vector<float> mel = mel_of(frames, l.dims.mels, 29);
    const std::vector<float> packed = packed_chunks(l, mel, n);
    ASSERT_FALSE(packed.empty());
    {
        // Built only to count its nodes; it is neither allocated nor computed.
        GraphCtx c;
        const qa::SubsampleGraph g = qa::build_subsample_graph(c.ctx, l.m().w, l.m().hp, n);
        ASSERT_NE(g.graph, nullptr);
        int joins = 0;
        // Joining k passes takes k - 1 concatenations, so passes of 16 and 3 would show just one.
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) joins += ggml_graph_node(g.graph, i)->op == GGML_OP_CONCAT;
        EXPECT_GE(joins, 2); // three passes or more, where passes of 16 would make two
    }
    const std::vector<float> all = subsample(l, packed, n);
    ASSERT_FALSE(all.empty());
    // The pass size is not pinned down, so the check takes both ends and neighbours in between.
    // With passes of nine, for example, the joins would lie between 8 and 9 and between 17 and 18.
    expect_chunks_alone(l, packed, all, n, {0, 8, 9, 17, 18});
}

// 1100 chunks: two full groups of 512 through one reused graph, then a graph of the remaining 76.
// Every chunk's output lands in its own place: the chunks at the group edges equal those chunks run
// alone, and the whole equals one graph over all of them.
TEST(Qwen3AsrEncoder, LongUtteranceRunsTheSubsamplerInGroups) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const int n = 1100, chunk = 2 * l.dims.n_window, frames = n * chunk;
    const std::vector<float> mel = mel_of(frames, l.dims.mels, 17);
    const std::vector<float> packed = packed_chunks(l, mel, n);
    ASSERT_FALSE(packed.empty());

    // run_subsample is given a session and not the Loaded scheduler, so the session's compute
    // context and scheduler are set up by hand first.
    SessionPtr s = new_family_session(qa::arch, l.model.get(), 1, 0, 1);
    ASSERT_NE(s, nullptr);
    auto &qs = static_cast<qa::QwenAsrSession &>(*s);
    ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(qs, 16), 0);
    // ggml_backend_sched_new takes a mutable array, hence the copy. The null buffer types select
    // each backend's default.
    std::vector<ggml_backend_t> backends = l.m().plan.backends;
    qs.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    ASSERT_NE(qs.sched, nullptr);
    // A leftover value: the size check below fails if it survives in front of the result.
    std::vector<float> got = {1.0f};
    ASSERT_EQ(qa::run_subsample(qs, l.m(), packed.data(), n, got), TRANSCRIBE_OK);

    const std::vector<float> whole = subsample(l, packed, n);
    ASSERT_EQ(got.size(), whole.size());
    EXPECT_LT(rel_diff(got, std::vector<double>(whole.begin(), whole.end())), 1e-5);
    // Both sides of each group edge, 511 and 512, 1023 and 1024, together with the first and the
    // last chunk.
    expect_chunks_alone(l, packed, got, n, {0, 511, 512, 1023, 1024, 1099});
}

// Each utterance padded to the longest one's chunks and masked to its own positions gives the single
// graph's embeddings on its first positions.
TEST(Qwen3AsrEncoder, MaskedBatchEqualsSingleUtterances) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const int d = l.dims.d;
    // Their valid positions are 5, 2 and 1. The single frame still takes a whole chunk of 2
    // positions, so it has padding to mask even within its own chunk.
    const std::vector<int> lengths = {40, 16, 1}; // 3 chunks with a cut, 1 whole chunk, 1 frame
    std::vector<qa::EncoderTiming> timings;
    std::vector<std::vector<float>> subs, singles;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const std::vector<float> mel = mel_of(lengths[i], l.dims.mels, 20 + static_cast<uint32_t>(i));
        timings.push_back(qa::compute_encoder_timing(lengths[i], l.m().hp));
        std::vector<float> packed;
        qa::pack_mel_chunks(mel.data(), l.dims.mels, lengths[i], timings.back(), packed);
        subs.push_back(subsample(l, packed, timings.back().n_chunks));
        singles.push_back(encode(l, subs.back(), timings.back(), true).at("enc.proj.out"));
    }
    for (bool flash : {true, false}) {
        GraphCtx c;
        const int n = static_cast<int>(lengths.size()), chunks_max = 3;
        const qa::BatchedEncoderGraph g = qa::build_encoder_graph_batched(c.ctx, l.m().w, l.m().hp, chunks_max, n, flash);
        ASSERT_NE(g.graph, nullptr);
        // 3 chunks of 2 positions each: every utterance gets a slot of 6, whatever its own length.
        ASSERT_EQ(g.G, 6);
        std::vector<float> sub(static_cast<size_t>(d) * g.G * n, 0.0f);
        // The mask starts closed: -INFINITY added to a score before the softmax removes that key
        // completely.
        std::vector<float> mask(static_cast<size_t>(g.G) * g.G * n, -INFINITY);
        for (int j = 0; j < n; ++j) {
            // Utterance j begins at j * d * G. A shorter one fills the front of its slot and the
            // rest stays zero.
            std::copy(subs[j].begin(), subs[j].end(), sub.begin() + static_cast<size_t>(j) * d * g.G);
            // All G query rows open the valid keys, padding rows included, because a softmax over
            // nothing but -INFINITY gives NaN. For the one-frame utterance, each of the 6 rows
            // opens key 0 alone.
            for (int q = 0; q < g.G; ++q)
                for (int k = 0; k < timings[j].valid_positions; ++k) mask[(static_cast<size_t>(j) * g.G + q) * g.G + k] = 0;
        }
        std::vector<ggml_fp16_t> mask16(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), mask16.data(), static_cast<int64_t>(mask.size()));
        const std::vector<float> pe = qa::build_sinusoid_pe(d, g.per_chunk_aftercnn, 10000.0);
        const std::vector<float> out = compute(l, g.graph, {g.out}, [&] {
            ggml_backend_tensor_set(g.subsample_in, sub.data(), 0, sub.size() * sizeof(float));
            ggml_backend_tensor_set(g.pos_emb_in, pe.data(), 0, pe.size() * sizeof(float));
            // The fused attention reads an F16 mask and the plain one F32, so the upload must
            // match the graph that was built.
            if (flash) {
                ggml_backend_tensor_set(g.mask_in, mask16.data(), 0, mask16.size() * sizeof(ggml_fp16_t));
            } else {
                ggml_backend_tensor_set(g.mask_in, mask.data(), 0, mask.size() * sizeof(float));
            }
        }).at("enc.proj.out");
        // Compares just the first valid_positions rows of each slot; the padded rows have no
        // counterpart in a single run.
        for (int j = 0; j < n; ++j) {
            const size_t width = static_cast<size_t>(l.dims.hidden);
            const auto first = out.begin() + static_cast<ptrdiff_t>(j * width * g.G);
            const std::vector<float> got(first, first + static_cast<ptrdiff_t>(width * timings[j].valid_positions));
            EXPECT_LT(rel_diff(got, std::vector<double>(singles[j].begin(), singles[j].end())), 1e-3)
                << "utterance " << j << " flash " << flash;
        }
    }
}

TEST(Qwen3AsrEncoder, BuildersRefuseEmptyInput) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    GraphCtx c;
    // Starts after the load, so only the builders' messages are counted. It collects all three
    // refusals, so each check looks for its own builder's prefix.
    LogCapture log;
    EXPECT_EQ(qa::build_subsample_graph(c.ctx, l.m().w, l.m().hp, 0).graph, nullptr);
    EXPECT_EQ(log.count_containing("qwen3_asr subsample: invalid arg"), 1u);
    EXPECT_EQ(log.count_containing(", n_chunks=0)"), 1u);
    // Zero frames give a timing with zero chunks, which is how an empty utterance would reach the
    // encoder builder.
    const qa::EncoderTiming none = qa::compute_encoder_timing(0, l.m().hp);
    EXPECT_EQ(qa::build_encoder_graph(c.ctx, l.m().w, l.m().hp, none, true).graph, nullptr);
    EXPECT_EQ(log.count_containing("qwen3_asr encoder: invalid arg"), 1u);
    // The chunk count is fine here and only the batch is empty, so the second argument needs a
    // check of its own.
    EXPECT_EQ(qa::build_encoder_graph_batched(c.ctx, l.m().w, l.m().hp, 2, 0, true).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=2, n_batch=0)"));
}

} // namespace
} // namespace tolva::test::qwen3_asr
