// The canary graphs against the double-precision reference: the encoder stage by stage (with and
// without the projection; F32, F16 and Q8_0 weights; batch norm fused from the file's statistics),
// the cached decoder's logits, and the builders' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/canary/model.h"
#include "log_capture.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::canary {
namespace {

namespace ca = transcribe::canary;
namespace ed = transcribe::encdec;
namespace ref = tolva::test::reference;

// Writes a small model from the recipe, loads it through the normal loader and sets up a scheduler
// over its backends. The weights returned by write_model stay in values, so the reference can
// compute from the same numbers as the graph. The directory object ends with the constructor, so
// later code must not count on the file path.
struct GraphFixture {
    Dims dims;
    Weights values;
    ModelPtr model;
    ggml_backend_sched_t sched = nullptr;

    explicit GraphFixture(const ModelRecipe &recipe) : dims(recipe.dims) {
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        // EXPECT is used because ASSERT contains a return statement with no place in a
        // constructor.
        EXPECT_TRUE(write_model(path, recipe, &values));
        EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
        std::vector<ggml_backend_t> list = m().plan.backends;
        // Null buffer types select the default of each backend, and 16384 is the graph size the
        // scheduler makes room for.
        sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
    }
    // The body runs before the members are destroyed, so the scheduler goes while the model that
    // supplied its backends still exists.
    ~GraphFixture() { ggml_backend_sched_free(sched); }
    ca::CanaryModel &m() { return static_cast<ca::CanaryModel &>(*model); }
    ed::NetShape shape() { return ca::net_shape(m().hp); }
};

// Owns the context in which a graph is built. Tensors and graph live in its memory, so it has to
// outlast every use of them, including reading the results.
struct Ctx {
    ggml_context *ctx;
    Ctx() {
        // With no_alloc set, the 32 MiB hold only tensor and graph descriptions. The data gets its
        // memory from the scheduler later, which is why inputs can be filled only after the
        // allocation.
        ggml_init_params ip{32u << 20, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

// Copies through the backend interface, so it also works for memory the host can't address. The
// tensor must be F32, as the byte count is taken from float.
std::vector<float> get(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Largest absolute error divided by the largest reference value, not an error per element: for {2,
// -4} against {2, -4.02} it is 0.02 / 4 = 0.005. Values near zero thus don't inflate it.
double rel_diff(const std::vector<float> &got, const ref::Vec &want) {
    // Infinity is below no tolerance, so a wrong shape fails the test.
    if (got.size() != want.size()) return INFINITY;
    // The tiny start value keeps the division defined when the reference is all zeros.
    double d = 0, m = 1e-12;
    for (size_t i = 0; i < got.size(); ++i) {
        d = std::max(d, std::fabs(got[i] - want[i]));
        m = std::max(m, std::fabs(want[i]));
    }
    return d / m;
}

std::vector<float> features(ca::CanaryModel &m, size_t n_samples, uint32_t seed, int32_t &frames) {
    std::vector<float> x = seeded_values(seed, n_samples), mel;
    int32_t n_mels = 0;
    EXPECT_EQ(m.mel->compute(x.data(), x.size(), mel, n_mels, frames), TRANSCRIBE_OK);
    // The count is replaced by the one after the drop; the graph and the reference must both be
    // given this value, not the one from compute.
    frames = m.mel->drop_nemo_padding_frame(mel, frames, x.size());
    return mel;
}

// One run of the encoder test. The name becomes the suffix of the test name, and the tolerance
// grows from F32 to F16 to Q8_0 as the weights lose precision.
struct EncoderCase {
    const char *name;
    ggml_type type;
    bool proj;
    size_t samples;
    double tol;
};

class CanaryEncoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(CanaryEncoder, StagesMatchTheReference) {
    const EncoderCase &c = GetParam();
    ModelRecipe recipe;
    recipe.matrix_type = c.type;
    // Four layers make the first, middle and last dump points three different blocks: 0, 2 and 3.
    recipe.dims.enc_layers = 4;
    recipe.dims.proj = c.proj;
    // Q8_0 packs values in blocks of 32, so the row lengths of the quantized matrices have to be
    // multiples of 32.
    if (c.type == GGML_TYPE_Q8_0) recipe.dims.d = recipe.dims.d_ff = recipe.dims.D = recipe.dims.d_ff_dec = 32;
    GraphFixture l(recipe);
    int32_t frames = 0;
    const std::vector<float> mel = features(l.m(), c.samples, 5, frames);
    Ctx x;
    ed::EncoderGraph g = ed::build_encoder_graph(x.ctx, l.m().w, l.shape(), frames, GGML_TYPE_COUNT, true,
                                                 l.m().backend_name.c_str());
    ASSERT_NE(g.graph, nullptr);
    // Marking the intermediate results as outputs keeps the allocator from reusing their memory
    // for later nodes. It has to happen before the allocation, or they could be overwritten by the
    // time they are read.
    for (ggml_tensor *t : {g.pre_encode, g.block0, g.block_mid, g.block_last, g.final_state, g.projection})
        ggml_set_output(t);
    ggml_backend_sched_reset(l.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // The length after subsampling is read from the built graph, and the positional table is made
    // to fit it.
    const int T = static_cast<int>(g.output->ne[1]);
    std::vector<float> inv, table;
    ed::fill_positional_table(T, l.dims.d, inv, table);
    // Two of T frames can be from -(T - 1) to T - 1 apart, which makes 2T - 1 rows: 9 for T = 5,
    // and a single one for T = 1.
    ASSERT_EQ(g.pos_emb_in->ne[1], 2 * T - 1);
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);

    const auto want = ref::reference_encoder(l.values, net_dims(l.dims), net_names(l.dims), mel, frames);
    const std::pair<std::string, ggml_tensor *> points[] = {
        {"enc.pre_encode.out", g.pre_encode}, {"enc.block.0.out", g.block0}, {"enc.block.2.out", g.block_mid},
        {"enc.block.3.out", g.block_last},    {"enc.native", g.final_state}, {"enc.final", g.projection}};
    for (const auto &[name, t] : points) {
        // The tensor names are part of what is tested, as the reference results are looked up by
        // them.
        EXPECT_EQ(name, ggml_get_name(t));
        // The reference names the state after the blocks "enc.final" and the output by the names.
        const std::string key = name == "enc.native" ? "enc.block.3.out" : name;
        EXPECT_LT(rel_diff(get(t), want.at(key).v), c.tol) << name;
    }
    // The output has the decoder's width D only when the projection is there; otherwise it keeps
    // the encoder's own width d.
    EXPECT_EQ(g.output->ne[0], c.proj ? l.dims.D : l.dims.d);
    // The 800-sample case has to come down to exactly one frame, the shortest sequence and the
    // smallest positional table.
    if (c.samples <= 1000) {
        EXPECT_EQ(T, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    WeightTypes, CanaryEncoder,
    ::testing::Values(EncoderCase{"f32", GGML_TYPE_F32, false, 16000, 5e-3},
                      EncoderCase{"f32_projection", GGML_TYPE_F32, true, 16000, 5e-3},
                      EncoderCase{"f16", GGML_TYPE_F16, false, 16000, 2e-2},
                      EncoderCase{"q8_0", GGML_TYPE_Q8_0, true, 16000, 3e-2},
                      EncoderCase{"one_frame", GGML_TYPE_F32, false, 800, 5e-3}),
    [](const ::testing::TestParamInfo<EncoderCase> &i) { return std::string(i.param.name); });

TEST(CanaryGraphs, EncoderRefusesAGeometryItDoesNotBuild) {
    ModelRecipe recipe;
    GraphFixture l(recipe);
    // Only the copy of the shape is changed after a normal load, so the refusal comes from the
    // builder and not from the loader.
    ed::NetShape shape = l.shape();
    shape.subsampling_factor = 4;
    Ctx x;
    // The capture has to exist before the call whose message it should hold.
    LogCapture log;
    EXPECT_EQ(ed::build_encoder_graph(x.ctx, l.m().w, shape, 100, GGML_TYPE_COUNT, true, "CPU").graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary encoder: unsupported geometry subsampling_factor=4 "
                                                   "num_mels=128 (only 8/128 implemented)"));
}

// The cached decoder over the reference's encoder output gives the reference's logits; its dump
// points are the three sub-results of the first, middle and last layer.
TEST(CanaryGraphs, CachedDecoderMatchesTheReference) {
    ModelRecipe recipe;
    // With three layers the first, middle and last are 0, 1 and 2, so nine dump points are
    // expected below.
    recipe.dims.dec_layers = 3;
    GraphFixture l(recipe);
    int32_t frames = 0;
    const std::vector<float> mel = features(l.m(), 16000, 5, frames);
    // Feeding the reference's encoder output keeps the encoder's own error out of the decoder
    // comparison.
    const ref::Seq enc =
        ref::reference_encoder(l.values, net_dims(l.dims), net_names(l.dims), mel, frames).at("enc.final");
    const int T = static_cast<int>(enc.T);
    const std::vector<float> enc_f(enc.v.begin(), enc.v.end());
    const std::vector<int32_t> tokens = {4, 6, 14, 6, 9, piece_id("\xE2\x96\x81" "cat"), piece_id("s")};
    const int n = static_cast<int>(tokens.size());
    ca::CanaryKvCache kv;
    // Room for 16 positions, enough for the 7 tokens here, and for cross-attention over the T
    // encoder frames.
    ASSERT_TRUE(ca::kv_cache_init(kv, l.m().plan.primary, 16, T, l.dims.D, l.dims.dec_layers, GGML_TYPE_F32));
    {
        Ctx x;
        // This graph must run first: it stores the encoder's keys and values in kv, and the
        // decoder graph below reads them from there. Its context can end with the block because
        // the cache outlives it.
        ed::DecoderGraph g = ed::build_cross_kv_graph(x.ctx, l.m().w, l.shape(), kv, T);
        ggml_backend_sched_reset(l.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
        ggml_backend_tensor_set(g.encoder_out, enc_f.data(), 0, enc_f.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);
    }
    Ctx x;
    // All n tokens go in at once from position 0, so the cache starts without earlier tokens.
    ed::DecoderGraph g = ed::build_decoder_graph_kv(x.ctx, l.m().w, l.shape(), kv, n, 0, T, false, true);
    ASSERT_NE(g.graph, nullptr);
    std::vector<std::string> dumped;
    for (const auto *list : {&g.self_attn_out, &g.cross_attn_out, &g.ffn_out})
        for (const ggml_tensor *t : *list)
            if (t != nullptr) dumped.push_back(ggml_get_name(t));
    // The names were collected by kind of result, so they are sorted to match the list, which runs
    // by layer.
    std::sort(dumped.begin(), dumped.end());
    EXPECT_EQ(dumped, (std::vector<std::string>{"dec.layer.0.cross_attn.out", "dec.layer.0.ffn.out",
                                                "dec.layer.0.self_attn.out", "dec.layer.1.cross_attn.out",
                                                "dec.layer.1.ffn.out", "dec.layer.1.self_attn.out",
                                                "dec.layer.2.cross_attn.out", "dec.layer.2.ffn.out",
                                                "dec.layer.2.self_attn.out"}));
    ggml_backend_sched_reset(l.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
    std::vector<int32_t> pos(tokens.size());
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    // Token and position ids are int32, hence 4 bytes each.
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * 4);
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
    // Row i is the token that looks, column j the one looked at. For n = 7, row 2 has 0 in columns
    // 0 to 2 and -1e9 in 3 to 6; added to the scores before the softmax, that leaves later tokens
    // no weight.
    std::vector<float> causal(static_cast<size_t>(n * n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) causal[static_cast<size_t>(i * n + j)] = j <= i ? 0.0f : -1e9f;
    // The mask input is looked up in the context the graph was built in, so x must still be the
    // decoder's own.
    ggml_backend_tensor_set(ed::find_causal_mask_input(x.ctx), causal.data(), 0, causal.size() * 4);
    ASSERT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);
    const ref::Seq want = ref::reference_logits(l.values, net_dims(l.dims), net_names(l.dims), enc, tokens);
    EXPECT_LT(rel_diff(get(g.logits_raw), want.v), 5e-3);
    kv.free();
}

TEST(CanaryGraphs, BuildersRefuseWhatTheyCannotBuild) {
    GraphFixture l(ModelRecipe{});
    ca::CanaryKvCache kv;
    // The capacity of 16 is the limit the next two blocks test: 16 is accepted and 17 refused, so
    // the bound is inclusive.
    ASSERT_TRUE(ca::kv_cache_init(kv, l.m().plan.primary, 16, 4, l.dims.D, l.dims.dec_layers, GGML_TYPE_F32));
    LogCapture log;
    {
        Ctx x;
        EXPECT_NE(ed::build_step_graph(x.ctx, l.m().w, l.shape(), kv, 16, 4, true).graph, nullptr);
    }
    {
        Ctx x;
        EXPECT_EQ(ed::build_step_graph(x.ctx, l.m().w, l.shape(), kv, 17, 4, true).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
    }
    {
        Ctx x;
        ed::DecoderGraph g = ed::build_decoder_graph_kv(x.ctx, l.m().w, l.shape(), kv, 1, 3, 4, true, true);
        EXPECT_NE(g.graph, nullptr);
        // The lookup returns null here, so code that fills the mask has to check for it when it
        // feeds single tokens.
        EXPECT_EQ(ed::find_causal_mask_input(x.ctx), nullptr); // one token needs no mask
    }
    ca::CanaryKvCache batched;
    ASSERT_TRUE(ca::kv_cache_init_batched(batched, l.m().plan.primary, 16, 4, l.dims.D, l.dims.dec_layers, 2,
                                          GGML_TYPE_F32));
    {
        Ctx x;
        // Length 8 and batch size 2 fit this cache, so the last argument, false, is what causes
        // the refusal.
        EXPECT_EQ(ed::build_step_graph_batched(x.ctx, l.m().w, l.shape(), batched, 8, 4, 2, false).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary step(batched): requires flash path"));
    }
    // The caches are released here by hand, while the fixture still holds the backend they were
    // created on.
    kv.free();
    batched.free();
}

} // namespace
} // namespace tolva::test::canary
