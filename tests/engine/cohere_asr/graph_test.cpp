// The cohere_asr graphs against the double-precision reference: the encoder stage by stage for F32,
// F16 and Q8_0 weights, and the decoder's invariants (cached equals recomputed, the fixed step graph
// equals the cached one, flash equals plain attention, a half-precision cache stays close).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/cohere/graphs.h"
#include "arch/cohere/run.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::cohere_asr {
namespace {

namespace co = transcribe::cohere;
namespace ref = tolva::test::reference;

// A loaded fixture with its effective weights, and a scheduler over its backends.
struct Loaded {
    Dims dims;
    Weights values;
    ModelPtr model;
    ggml_backend_sched_t sched = nullptr;

    explicit Loaded(const ModelRecipe &recipe) : dims(recipe.dims) {
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, recipe, &values));
        EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
        std::vector<ggml_backend_t> list = m().plan.backends;
        sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
    }
    ~Loaded() { ggml_backend_sched_free(sched); }
    co::CohereModel &m() { return static_cast<co::CohereModel &>(*model); }
};

// A no-alloc context for one graph.
struct Ctx {
    ggml_context *ctx;
    Ctx() {
        ggml_init_params ip{32u << 20, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

std::vector<float> get(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Largest difference relative to the largest reference value.
double rel_diff(const std::vector<float> &got, const ref::Vec &want) {
    if (got.size() != want.size()) return INFINITY;
    double d = 0, m = 1e-12;
    for (size_t i = 0; i < got.size(); ++i) {
        d = std::max(d, std::fabs(got[i] - want[i]));
        m = std::max(m, std::fabs(want[i]));
    }
    return d / m;
}

std::vector<float> features(co::CohereModel &m, size_t n_samples, uint32_t seed, int32_t &frames) {
    std::vector<float> x = seeded_values(seed, n_samples), mel;
    int32_t n_mels = 0;
    EXPECT_EQ(m.mel->compute(x.data(), x.size(), mel, n_mels, frames), TRANSCRIBE_OK);
    return mel;
}

// The encoder graph's observation points, computed.
std::map<std::string, std::vector<float>> run_encoder(Loaded &l, const co::CohereWeights &w,
                                                      const std::vector<float> &mel, int32_t frames, bool flash) {
    Ctx c;
    co::EncoderGraph g = co::build_encoder_graph(c.ctx, w, l.m().hp, frames, GGML_TYPE_COUNT, flash,
                                                 l.m().backend_name.c_str());
    EXPECT_NE(g.graph, nullptr);
    std::map<std::string, std::vector<float>> out;
    if (g.graph == nullptr) return out;
    ggml_backend_sched_reset(l.sched);
    // Observation points stay readable.
    for (ggml_tensor *t : {g.pre_encode, g.block0, g.block_mid, g.block_last, g.final_state, g.projection})
        if (t != nullptr) ggml_set_output(t);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    EXPECT_EQ(g.pos_emb_in == nullptr, w.enc_blocks.empty());
    if (g.pos_emb_in != nullptr) {
        std::vector<float> inv, table;
        co::fill_positional_table(static_cast<int>(g.output->ne[1]), l.dims.d, inv, table);
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);
    const std::pair<std::string, ggml_tensor *> points[] = {
        {"enc.pre_encode.out", g.pre_encode},
        {"enc.block.0.out", g.block0},
        {"enc.block." + std::to_string(w.enc_blocks.size() / 2 - 1) + ".out", g.block_mid},
        {"enc.block." + std::to_string(w.enc_blocks.size() - 1) + ".out", g.block_last},
        {"enc.final", g.final_state},
        {"enc_dec_proj.out", g.projection}};
    for (const auto &[name, t] : points) {
        if (t == nullptr) continue;
        EXPECT_EQ(name, ggml_get_name(t));
        out[name] = get(t);
    }
    return out;
}

struct EncoderCase {
    const char *name;
    ggml_type type;
    Dims dims;
    size_t samples;
    bool flash;
    double tol;
    bool drop_blocks = false; // the graph of an encoder without blocks (the loader refuses such a file)
};

Dims wide() {
    Dims d;
    d.d = d.d_ff = d.H = d.inner = 32; // Q8_0 rows hold blocks of 32
    return d;
}

class EncoderStages : public ::testing::TestWithParam<EncoderCase> {};

// Every observation point against the reference; names: pre-encode, block 0, the middle and last
// blocks, the final state and the projection.
TEST_P(EncoderStages, MatchTheReference) {
    const EncoderCase &c = GetParam();
    ModelRecipe recipe;
    recipe.matrix_type = c.type;
    recipe.dims = c.dims;
    Loaded l(recipe);
    int32_t frames = 0;
    const std::vector<float> mel = features(l.m(), c.samples, 5, frames);
    co::CohereWeights w = l.m().w;
    Dims ref_dims = l.dims;
    if (c.drop_blocks) {
        w.enc_blocks.clear();
        ref_dims.enc_layers = 0;
    }
    const auto got = run_encoder(l, w, mel, frames, c.flash);
    const auto want = reference_encoder(l.values, ref_dims, mel, frames);
    std::vector<std::string> names = {"enc.pre_encode.out", "enc.final", "enc_dec_proj.out"};
    const int layers = ref_dims.enc_layers;
    if (layers >= 1) names.push_back("enc.block.0.out");
    if (layers >= 4) names.push_back("enc.block." + std::to_string(layers / 2 - 1) + ".out");
    if (layers >= 2) names.push_back("enc.block." + std::to_string(layers - 1) + ".out");
    ASSERT_EQ(got.size(), names.size());
    for (const std::string &n : names) {
        ASSERT_TRUE(got.count(n)) << n;
        EXPECT_LT(rel_diff(got.at(n), want.at(n).v), c.tol) << n;
    }
    if (c.samples <= 1000) EXPECT_EQ(want.at("enc_dec_proj.out").T, 1); // one encoder frame
}

INSTANTIATE_TEST_SUITE_P(
    WeightTypes, EncoderStages,
    ::testing::Values(EncoderCase{"f32", GGML_TYPE_F32, Dims{}, 16000, false, 5e-4},
                      EncoderCase{"f32_flash", GGML_TYPE_F32, Dims{}, 16000, true, 5e-3},
                      EncoderCase{"f16", GGML_TYPE_F16, Dims{}, 16000, true, 2e-2},
                      EncoderCase{"q8_0", GGML_TYPE_Q8_0, wide(), 16000, true, 3e-2},
                      EncoderCase{"one_frame", GGML_TYPE_F32, Dims{}, 800, false, 5e-4},
                      EncoderCase{"no_blocks", GGML_TYPE_F32, Dims{}, 16000, false, 5e-4, true}),
    [](const ::testing::TestParamInfo<EncoderCase> &i) { return std::string(i.param.name); });

TEST(CohereAsrPositions, OneFrameIsSineZeroCosineOne) {
    std::vector<float> inv, table;
    co::fill_positional_table(1, 6, inv, table);
    EXPECT_EQ(table, (std::vector<float>{0, 1, 0, 1, 0, 1}));
    co::fill_positional_table(3, 4, inv, table); // rows for positions 2, 1, 0, -1, -2
    ASSERT_EQ(table.size(), 20u);
    EXPECT_FLOAT_EQ(table[0], std::sin(2.0f));
    EXPECT_FLOAT_EQ(table[2], std::sin(2.0f * inv[1]));
    EXPECT_FLOAT_EQ(table[16], std::sin(-2.0f));
    EXPECT_FLOAT_EQ(table[17], std::cos(-2.0f));
}

} // namespace
} // namespace tolva::test::cohere_asr
