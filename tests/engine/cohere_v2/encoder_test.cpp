#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "arch/cohere_v2/encoder.h"
#include "core/loader.h"
#include "model_fixture.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::cohere_v2 {
namespace {

namespace cv2 = transcribe::cohere_v2;


// A loaded fixture model with its effective tensor values.
struct Fixture {
    TempDir dir;
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    SessionPtr session;

    explicit Fixture(ggml_type type) {
        ModelRecipe recipe;
        recipe.matrix_type = type;
        const std::string path = dir.file("m.gguf");
        if (!write_model(path, recipe, &values)) throw std::runtime_error("fixture not written");
        if (load_model(path, model) != 0) throw std::runtime_error("fixture not loaded");
        session = new_session(model.get());
        if (!session) throw std::runtime_error("no session");
    }
    cv2::CohereV2Model &m() { return static_cast<cv2::CohereV2Model &>(*model); }
};

struct Result {
    cv2::EncoderGraph graph;
    std::map<std::string, Mat> stages;
};

Mat read_tensor(const ggml_tensor *t) {
    Mat m;
    m.rows = static_cast<int>(t->ne[0]);
    m.cols = static_cast<int>(ggml_nelements(t) / t->ne[0]);
    std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
    if (ggml_is_contiguous(t)) {
        ggml_backend_tensor_get(t, f.data(), 0, f.size() * sizeof(float));
    } else { // a column view: rows are contiguous, columns strided
        for (int c = 0; c < m.cols; ++c) {
            ggml_backend_tensor_get(t, f.data() + static_cast<size_t>(c) * m.rows, c * t->nb[1],
                                    static_cast<size_t>(m.rows) * sizeof(float));
        }
    }
    m.v.assign(f.begin(), f.end());
    return m;
}

Result run_encoder(Fixture &f, const Mat &mel, cv2::EncoderConfig cfg) {
    Result r;
    transcribe_session *s = f.session.get();
    EXPECT_EQ(transcribe::new_compute_ctx(s, 8192, 32768), 0);
    EXPECT_EQ(transcribe::ensure_sched(s, f.m().plan.backends, cv2::kGraphSize), 0);
    r.graph = cv2::build_encoder_graph(s->compute_ctx, f.m().w, f.m().hp, cfg);
    std::vector<float> in(mel.v.begin(), mel.v.end());
    const int st = transcribe::alloc_and_compute(
        s, r.graph.graph,
        [&] {
            ggml_backend_tensor_set(r.graph.mel, in.data(), 0, in.size() * sizeof(float));
            cv2::fill_encoder_inputs(r.graph, f.m().hp);
        },
        "encoder");
    EXPECT_EQ(st, 0);
    for (const auto &[name, t] : r.graph.dumps) r.stages[name] = read_tensor(t);
    r.stages["out"] = read_tensor(r.graph.out);
    if (r.graph.ctc_logits != nullptr) r.stages["ctc"] = read_tensor(r.graph.ctc_logits);
    if (r.graph.boundary_logits != nullptr) r.stages["wbh"] = read_tensor(r.graph.boundary_logits);
    return r;
}

Mat random_mel(int T0, uint32_t seed) {
    Mat m;
    m.rows = T0;
    m.cols = Dims::M;
    const auto v = seeded_values(seed, static_cast<size_t>(T0) * Dims::M);
    m.v.assign(v.begin(), v.end());
    return m;
}

// Largest difference relative to the stage's scale (at least 1).
double rel_error(const Mat &got, const Mat &want) {
    if (got.rows != want.rows || got.cols != want.cols) return INFINITY;
    double scale = 1.0, err = 0.0;
    for (double v : want.v) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < got.v.size(); ++i) err = std::max(err, std::fabs(got.v[i] - want.v[i]));
    return err / scale;
}

// The encoder against the double-precision reference, stage by stage through the dump names:
// F32 and F16 within 2e-4 of the stage's scale (F16 weights are exact in the reference and widened on
// the CPU); Q8_0 within 5e-2, since ggml also rounds the activations to 8 bits in those products.
class EncoderMatchesReference : public ::testing::TestWithParam<ggml_type> {};

TEST_P(EncoderMatchesReference, StageByStage) {
    const ggml_type type = GetParam();
    const double tol = type == GGML_TYPE_Q8_0 ? 5e-2 : 2e-4;
    Fixture f(type);
    const int T0 = 37, V0 = 30; // padded piece: masks in every stage
    const Mat mel = random_mel(T0, 5);
    cv2::EncoderConfig cfg;
    cfg.n_frames = T0;
    cfg.n_valid_frames = V0;
    cfg.want_heads = true;
    cfg.dump_level = 3;
    const Result r = run_encoder(f, mel, cfg);
    EXPECT_EQ(r.graph.n_enc, 10);
    EXPECT_EQ(r.graph.n_enc_valid, 8);
    ReferenceConfig rc;
    rc.T0 = T0;
    rc.V0 = V0;
    const auto ref = reference_encoder(f.values, mel, rc);
    size_t compared = 0;
    double worst = 0.0;
    for (const auto &[name, want] : ref) {
        auto it = r.stages.find(name);
        ASSERT_NE(it, r.stages.end()) << "no dump " << name;
        const double err = rel_error(it->second, want);
        EXPECT_LE(err, tol) << name << " (" << ggml_type_name(type) << ")";
        worst = std::max(worst, err);
        ++compared;
    }
    RecordProperty("worst_relative_error", std::to_string(worst));
    std::printf("%s: worst stage error %.3g of the stage scale over %zu stages\n", ggml_type_name(type), worst,
                compared);
    EXPECT_EQ(compared, r.graph.dumps.size());
    EXPECT_LE(rel_error(r.stages.at("out"), ref.at("enc_dec_proj.out")), tol);
    EXPECT_LE(rel_error(r.stages.at("ctc"), ref.at("ctc.logits")), tol);
    EXPECT_LE(rel_error(r.stages.at("wbh"), ref.at("wbh.logits")), tol);
    EXPECT_EQ(r.stages.at("wbh").cols, V0);
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, EncoderMatchesReference,
                         ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0),
                         [](const auto &info) { return std::string(ggml_type_name(info.param)); });

TEST(Encoder, UnpaddedPieceBuildsNoMasks) {
    Fixture f(GGML_TYPE_F32);
    const Mat mel = random_mel(32, 9);
    cv2::EncoderConfig cfg;
    cfg.n_frames = 32;
    cfg.n_valid_frames = 32;
    const Result r = run_encoder(f, mel, cfg);
    EXPECT_EQ(r.graph.attn_mask, nullptr);
    EXPECT_EQ(r.graph.conv_mask, nullptr);
    for (const ggml_tensor *m : r.graph.sub_masks) EXPECT_EQ(m, nullptr);
    EXPECT_EQ(r.graph.ctc_logits, nullptr);
    EXPECT_EQ(r.graph.boundary_logits, nullptr);
    EXPECT_TRUE(r.graph.dumps.empty());
    ReferenceConfig rc;
    rc.T0 = rc.V0 = 32;
    const auto ref = reference_encoder(f.values, mel, rc);
    EXPECT_LE(rel_error(r.stages.at("out"), ref.at("enc_dec_proj.out")), 2e-4);
}

// The GPU forms (pointwise subsampling, attention as products and softmax, contiguous copies in the
// convolution module), the direct depthwise form and the Metal boundary head compute the same
// function as the CPU forms (fused attention, strided reads); all run here on the CPU backend, with
// padding so the attention mask is in play.
TEST(Encoder, BackendVariantsComputeTheSameFunction) {
    Fixture f(GGML_TYPE_F32);
    const Mat mel = random_mel(37, 11);
    cv2::EncoderConfig base;
    base.n_frames = 37;
    base.n_valid_frames = 29;
    base.want_heads = true;
    const Result a = run_encoder(f, mel, base);
    cv2::EncoderConfig other = base;
    other.gpu = true;
    other.metal = true;
    other.direct_dw = true;
    const Result b = run_encoder(f, mel, other);
    for (const char *name : {"out", "ctc", "wbh"}) EXPECT_LE(rel_error(b.stages.at(name), a.stages.at(name)), 1e-4) << name;
}

// Without the packed q-k-v weight (a file that stores them apart) queries and keys are normed and
// rotated one at a time instead of side by side; both forms, on both attention paths, agree.
TEST(Encoder, SeparateProjectionsMatchThePackedOne) {
    Fixture f(GGML_TYPE_F32);
    const Mat mel = random_mel(37, 5);
    cv2::EncoderConfig cfg;
    cfg.n_frames = 37;
    cfg.n_valid_frames = 29;
    for (const bool gpu : {false, true}) {
        cfg.gpu = gpu;
        for (auto &s : f.m().w.enc_blocks) ASSERT_NE(s[cv2::E_QKV], nullptr);
        const Result packed = run_encoder(f, mel, cfg);
        std::vector<ggml_tensor *> saved;
        for (auto &s : f.m().w.enc_blocks) saved.push_back(std::exchange(s[cv2::E_QKV], nullptr));
        const Result apart = run_encoder(f, mel, cfg);
        for (size_t i = 0; i < saved.size(); ++i) f.m().w.enc_blocks[i][cv2::E_QKV] = saved[i];
        EXPECT_LE(rel_error(apart.stages.at("out"), packed.stages.at("out")), 1e-5) << "gpu " << gpu;
    }
}

TEST(Encoder, DumpLevelsAndLengths) {
    cv2::HParams hp;
    hp.subsampling_kernel = 3;
    hp.subsampling_stride = 2;
    hp.subsampling_stages = 3;
    EXPECT_EQ(cv2::subsample_stage(0, hp), 0);
    EXPECT_EQ(cv2::subsample_stage(1, hp), 1);
    EXPECT_EQ(cv2::subsample_stage(3, hp), 2);
    EXPECT_EQ(cv2::subsample_length(100, hp), 13);

    Fixture f(GGML_TYPE_F32);
    const Mat mel = random_mel(24, 3);
    cv2::EncoderConfig cfg;
    cfg.n_frames = 24;
    cfg.n_valid_frames = 24;
    cfg.want_heads = true;
    cfg.dump_level = 2;
    std::vector<std::string> names;
    for (const auto &d : run_encoder(f, mel, cfg).graph.dumps) names.push_back(d.first);
    EXPECT_EQ(names, (std::vector<std::string>{"enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
                                               "enc_dec_proj.out", "ctc.logits", "wbh.logits"}));
    cfg.long_form = true;
    cfg.dump_level = 1;
    names.clear();
    for (const auto &d : run_encoder(f, mel, cfg).graph.dumps) names.push_back(d.first);
    EXPECT_EQ(names, (std::vector<std::string>{"enc.final", "ctc.logits", "wbh.logits"}));
}

} // namespace
} // namespace tolva::test::cohere_v2
