// The encoder graph against the double-precision conformer reference (F32, F16 and Q8_0 weights), the
// language-prompt conditioning against its own reference, and the builder's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/parakeet/encoder.h"
#include "core/threads.h"
#include "encdec_reference.h"
#include "graph_check.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::parakeet {
namespace {

namespace pk = transcribe::parakeet;
namespace ref = tolva::test::reference;

// Adds a ggml scheduler over the backends of the loaded model's plan, so a test can allocate and
// compute graphs. After a failed load sched stays null.
struct Loaded : LoadedRecipe {
    ggml_backend_sched_t sched = nullptr;

    explicit Loaded(const ModelRecipe &r) : LoadedRecipe(r) {
        EXPECT_TRUE(model) << "the recipe should load";
        // EXPECT_TRUE only records the failure and carries on, so this return is what keeps the
        // lines below from using a model that did not load.
        if (!model) return;
        std::vector<ggml_backend_t> list = m().plan.backends;
        // The null argument leaves each backend on its default buffer type. 16384 is the graph
        // size the scheduler reserves for, and the two flags turn parallel copies off and operator
        // offload on.
        sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
        transcribe::configure_sched_n_threads(sched, 1);
    }
    // This body runs before the base class is destroyed, so the scheduler is released before
    // anything LoadedRecipe holds.
    ~Loaded() {
        if (sched != nullptr) ggml_backend_sched_free(sched);
    }
};

// Owns the ggml context in which one graph is built. The tensors of an EncoderBuild point into it,
// so a Ctx has to outlive each use of the build made from it.
struct Ctx {
    ggml_context *ctx;
    Ctx() {
        // 32 MiB, allocated by ggml itself, for tensor and graph descriptors only. With no_alloc
        // set to true the tensors have no data until the scheduler allocates the graph.
        ggml_init_params ip{32u << 20, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

// Copies a tensor out of its backend buffer. The byte count assumes a contiguous F32 tensor, and
// the values are only meaningful after the graph has been computed.
std::vector<float> get(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Turns a generated signal into the mel input of the encoder with the model's own front end and
// returns the frame count through frames. The result holds one run of frames per mel bin, the
// layout that the batch test relies on when it copies row by row.
std::vector<float> features(pk::ParakeetModel &m, size_t n_samples, int32_t &frames) {
    const std::vector<float> x = noisy_sine(n_samples, 5);
    std::vector<float> mel;
    int32_t n_mels = 0;
    EXPECT_EQ(m.mel->compute(x.data(), x.size(), mel, n_mels, frames, 1), TRANSCRIBE_OK);
    return mel;
}

// Builds, allocates, fills the inputs of one utterance and computes.
pk::EncoderBuild run_encoder(Loaded &l, Ctx &x, const std::vector<float> &mel, int32_t frames,
                             const std::vector<float> *prompt = nullptr) {
    // One utterance without length masks. The batch test passes 2 and true in the same places and
    // gets the padding masks in return.
    pk::EncoderBuild b = pk::build_encoder_graph(x.ctx, l.m().weights, l.m().hparams, frames, GGML_TYPE_COUNT,
                                                 l.m().backend_name.c_str(), nullptr, 1, false, false, 0);
    EXPECT_NE(b.graph, nullptr);
    if (b.graph == nullptr) return b;
    // The allocator may reuse the memory of an intermediate tensor once its last reader has run.
    // Marking the stages as outputs keeps their values readable after the compute, and it has to
    // happen before the allocation below.
    for (ggml_tensor *t : {b.pre_encode_out, b.block0_taps[4], b.last_block_out, b.encoded}) {
        if (t != nullptr) ggml_set_output(t);
    }
    // The batch test sends several graphs through one scheduler, so the assignments of the
    // previous graph, whose context may already be freed, have to be dropped first.
    ggml_backend_sched_reset(l.sched);
    // The input tensors get their memory here, so each upload below has to come after this call.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(l.sched, b.graph));
    ggml_backend_tensor_set(b.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<float> table;
    // The table is derived from the build, since the number of positions depends on the attention
    // geometry chosen for this input length.
    pk::fill_encoder_positions(b, l.m().hparams.d_model, table);
    ggml_backend_tensor_set(b.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    if (prompt != nullptr) ggml_backend_tensor_set(b.prompt_in, prompt->data(), 0, prompt->size() * sizeof(float));
    // Only some geometries take a mask input. The one written here follows the local-window rule,
    // so a recipe that reaches this branch has to use a left/right window rather than chunks.
    if (b.att_mask_in != nullptr) {
        const pk::ParakeetHParams &hp = l.m().hparams;
        const int32_t T = static_cast<int32_t>(b.encoded->ne[1]);
        std::vector<float> mask;
        // T is passed twice, as the count of valid frames and as the total, because a single
        // utterance has no padding.
        pk::compute_local_window_mask(mask, T, T, static_cast<int32_t>(b.block_len), hp.att_context_left,
                                      hp.att_context_right);
        // The upload copies ggml_nbytes bytes out of the vector, so both sizes have to agree.
        EXPECT_EQ(mask.size() * sizeof(float), ggml_nbytes(b.att_mask_in));
        ggml_backend_tensor_set(b.att_mask_in, mask.data(), 0, ggml_nbytes(b.att_mask_in));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(l.sched, b.graph), GGML_STATUS_SUCCESS);
    return b;
}

// Translates the recipe's dimensions into those of the reference by position, so the order has to
// follow the fields of NetDims.
ref::NetDims dims_of(const Dims &d) { return {d.layers, d.d, d.heads, d.kernel, d.channels, 0, d.d, 0}; }

struct EncoderCase {
    const char *name;
    ggml_type type;
    // Upper limit on the relative difference from the reference, applied to each compared stage.
    double tol;
};

class ParakeetEncoder : public ::testing::TestWithParam<EncoderCase> {};

// A short clip under the 256-frame window: full attention, the reference's geometry.
TEST_P(ParakeetEncoder, StagesMatchTheReference) {
    const EncoderCase &c = GetParam();
    ModelRecipe recipe;
    recipe.matrix_type = c.type;
    recipe.dims.layers = 3;
    // Q8_0 packs a row in blocks of 32 values, so the row lengths of quantized matrices must be
    // multiples of 32. The four widths are raised accordingly, all of them under this one if
    // through the comma operators.
    if (c.type == GGML_TYPE_Q8_0) recipe.dims.d = 32, recipe.dims.d_ff = 64, recipe.dims.pred_hidden = 32,
                                  recipe.dims.joint_hidden = 32;
    Loaded l(recipe);
    int32_t frames = 0;
    const std::vector<float> mel = features(l.m(), 16000, frames);
    Ctx x;
    const pk::EncoderBuild b = run_encoder(l, x, mel, frames);
    ASSERT_NE(b.graph, nullptr);
    // The window reaches past both ends of the clip, so the graph needs no attention mask, and
    // without prompts in the recipe its output is the plain encoder output.
    EXPECT_TRUE(b.window_covers_all);
    EXPECT_EQ(b.att_mask_in, nullptr);
    EXPECT_EQ(b.prompted, nullptr);
    EXPECT_EQ(b.output, b.encoded);
    // Three layers are numbered 0 to 2, which makes 2 the last block and 1 the middle one.
    EXPECT_EQ(b.last_block_index, 2);
    EXPECT_EQ(b.mid_block_index, 1);
    // The reference files its final output under the name that the graph gives its own tensor, so
    // the loop below can look up each stage by tensor name.
    const ref::NetNames names{"", "enc.final"};
    const auto want = ref::reference_encoder(l.values, dims_of(recipe.dims), names, mel, frames);
    // Listed from input to output, so the first stage to fail shows where the graph starts to
    // diverge.
    const std::pair<std::string, ggml_tensor *> points[] = {{"enc.pre_encode.out", b.pre_encode_out},
                                                            {"enc.block.0.out", b.block0_taps[4]},
                                                            {"enc.block.2.out", b.last_block_out},
                                                            {"enc.final", b.encoded}};
    for (const auto &[name, t] : points) {
        // Checks that the tap is the stage it is compared with, before the values are.
        EXPECT_EQ(name, ggml_get_name(t));
        EXPECT_LT(rel_diff(get(t), want.at(name).v), c.tol) << name;
    }
}

// The limits widen as the weights lose precision, from 5e-3 for F32 to 3e-2 for Q8_0. The case
// names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(WeightTypes, ParakeetEncoder,
                         ::testing::Values(EncoderCase{"f32", GGML_TYPE_F32, 5e-3},
                                           EncoderCase{"f16", GGML_TYPE_F16, 2e-2},
                                           EncoderCase{"q8_0", GGML_TYPE_Q8_0, 3e-2}),
                         [](const ::testing::TestParamInfo<EncoderCase> &i) { return std::string(i.param.name); });

// Banded, block and right-wider windows each equal full attention with the keys outside the window
// closed.
TEST(ParakeetEncoderGraph, LocalAttentionGeometriesMatchTheReference) {
    struct Row {
        const char *name;
        // The window in encoder frames on each side of the query.
        int32_t left, right;
        size_t samples;
        // Whether the graph is expected to cut the sequence into blocks, which shows as block_len
        // above zero.
        bool blocks;
    };
    // The same 4/2 window stays banded for the short clip and switches to blocks for the longer
    // one. The 2/5 window does not use blocks even at the longer length, because its right side is
    // the wider one.
    const std::vector<Row> rows = {
        {"banded 4/2", 4, 2, 16000, false},
        {"blocks 4/2", 4, 2, 40000, true},
        {"right wider than left 2/5", 2, 5, 40000, false},
    };
    for (const Row &row : rows) {
        ModelRecipe recipe;
        // The overrides go into the recipe before Loaded reads it, so the model itself carries the
        // narrow window.
        recipe.overrides["stt.parakeet.encoder.att_context_left"] = row.left;
        recipe.overrides["stt.parakeet.encoder.att_context_right"] = row.right;
        Loaded l(recipe);
        int32_t frames = 0;
        const std::vector<float> mel = features(l.m(), row.samples, frames);
        Ctx x;
        const pk::EncoderBuild b = run_encoder(l, x, mel, frames);
        ASSERT_NE(b.graph, nullptr) << row.name;
        EXPECT_FALSE(b.window_covers_all) << row.name;
        EXPECT_EQ(b.block_len > 0, row.blocks) << row.name;
        if (b.att_mask_in != nullptr) {
            // The block masks of one utterance with every frame valid.
            std::vector<float> mask;
            // Computed from the row's own numbers rather than the loaded hyperparameters, so the
            // size check also ties the graph's mask to the window that was asked for.
            pk::compute_local_window_mask(mask, static_cast<int32_t>(b.encoded->ne[1]),
                                          static_cast<int32_t>(b.encoded->ne[1]), static_cast<int32_t>(b.block_len),
                                          row.left, row.right);
            ASSERT_EQ(mask.size() * sizeof(float), ggml_nbytes(b.att_mask_in)) << row.name;
        }
        ref::NetDims dims = dims_of(recipe.dims);
        // The rule the reference applies to query i and key j. With 4/2, frame 10 sees frames 6 to
        // 12.
        dims.enc_visible = [&row](int64_t i, int64_t j) { return j >= i - row.left && j <= i + row.right; };
        const auto want = ref::reference_encoder(l.values, dims, {"", "enc.final"}, mel, frames);
        // Single precision stays near 4e-5 here; a positional table off by one row gives 8e-4.
        EXPECT_LT(rel_diff(get(b.encoded), want.at("enc.final").v), 2e-4) << row.name;
    }
}

// Two utterances padded into one batch give each utterance's own frames: the stage, key-padding and
// convolution masks keep the padding out.
TEST(ParakeetEncoderGraph, PaddedBatchOfTwoEqualsEachAlone) {
    Loaded l(ModelRecipe{});
    const pk::ParakeetHParams &hp = l.m().hparams;
    // Different lengths, so the second utterance needs padding in the batch.
    const size_t samples[2] = {16000, 11000};
    std::vector<float> mels[2];
    int32_t frames[2] = {0, 0};
    std::vector<float> alone[2];
    // Baseline runs. Each has its own context, freed at the end of the pass, so the output is
    // copied into alone before that.
    for (int i = 0; i < 2; ++i) {
        mels[i] = features(l.m(), samples[i], frames[i]);
        Ctx x;
        const pk::EncoderBuild b = run_encoder(l, x, mels[i], frames[i]);
        ASSERT_NE(b.graph, nullptr);
        alone[i] = get(b.encoded);
    }
    const int32_t N = std::max(frames[0], frames[1]), M = hp.num_mels;
    // Laid out as utterance, mel bin, frame. The zeros remain as the padding behind the shorter
    // utterance.
    std::vector<float> batch(static_cast<size_t>(N) * M * 2, 0.0f);
    for (int i = 0; i < 2; ++i) {
        for (int32_t m = 0; m < M; ++m) {
            // The source rows are frames[i] long and the batch rows N long, so each bin is copied
            // separately. Row m of utterance i lands at row i * M + m, for instance row 82 for bin
            // 2 of the second utterance with 80 bins.
            std::copy_n(mels[i].begin() + static_cast<int64_t>(m) * frames[i], frames[i],
                        batch.begin() + (static_cast<int64_t>(i) * M + m) * N);
        }
    }
    Ctx x;
    const pk::EncoderBuild b = pk::build_encoder_graph(x.ctx, l.m().weights, hp, N, GGML_TYPE_COUNT,
                                                       l.m().backend_name.c_str(), nullptr, 2, true, false, 0);
    ASSERT_NE(b.graph, nullptr);
    ASSERT_NE(b.att_pad_mask_in, nullptr);
    ASSERT_NE(b.conv_pad_mask_in, nullptr);
    ASSERT_NE(b.pre_encode_masks[0], nullptr);
    ggml_set_output(b.encoded);
    ggml_backend_sched_reset(l.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(l.sched, b.graph));
    ggml_backend_tensor_set(b.mel_in, batch.data(), 0, batch.size() * sizeof(float));
    std::vector<float> table;
    pk::fill_encoder_positions(b, hp.d_model, table);
    ggml_backend_tensor_set(b.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    // Encoder frames per utterance in the batch, padding included.
    const int32_t T = static_cast<int32_t>(b.encoded->ne[1]);
    std::vector<int> valid;
    // Runs after the allocation because it fills input tensors of the graph. It also returns in
    // valid how many encoder frames of each utterance are real, which the comparison below uses.
    pk::fill_length_masks(b,
                          {pk::pre_encode_stage_lengths(hp, static_cast<int64_t>(samples[0]), frames[0]),
                           pk::pre_encode_stage_lengths(hp, static_cast<int64_t>(samples[1]), frames[1])},
                          {frames[0], frames[1]}, T, valid);
    ASSERT_EQ(ggml_backend_sched_graph_compute(l.sched, b.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> out = get(b.encoded);
    const int64_t D = hp.d_model;
    for (int i = 0; i < 2; ++i) {
        // The valid count must equal the frame count of the separate run. This also guarantees
        // that the slice and the baseline below have the same length.
        ASSERT_EQ(static_cast<int64_t>(alone[i].size()), valid[static_cast<size_t>(i)] * D) << i;
        // Utterance i starts at i * T * D, and only its valid frames are taken, so the padded rows
        // behind them are not compared.
        const std::vector<float> part(out.begin() + static_cast<int64_t>(i) * T * D,
                                      out.begin() + (static_cast<int64_t>(i) * T + valid[static_cast<size_t>(i)]) * D);
        EXPECT_LT(rel_diff(part, ref::Vec(alone[i].begin(), alone[i].end())), 1e-4) << i;
    }
    // Confirms that the second utterance really had padded encoder frames, without which the masks
    // would not have been exercised.
    EXPECT_LT(valid[1], valid[0]);
}

// The prompt joins a one-hot row to every encoded frame and maps it back to D through a relu MLP.
TEST(ParakeetEncoderGraph, PromptConditioningMatchesItsReference) {
    ModelRecipe recipe;
    // A prompt count above zero is what gives the graph its prompt input.
    recipe.dims.prompts = 2;
    Loaded l(recipe);
    int32_t frames = 0;
    const std::vector<float> mel = features(l.m(), 8000, frames);
    Ctx x;
    Ctx probe;
    // The one-hot input needs the encoder's frame count, which is known only once a graph exists.
    // This first build is read for its shape and is neither allocated nor computed; run_encoder
    // builds the graph again in the other context.
    const pk::EncoderBuild shape = pk::build_encoder_graph(probe.ctx, l.m().weights, l.m().hparams, frames,
                                                           GGML_TYPE_COUNT, "CPU", nullptr, 1, false, false, 0);
    ASSERT_NE(shape.prompt_in, nullptr);
    const int32_t T = static_cast<int32_t>(shape.encoded->ne[1]);
    std::vector<float> one_hot;
    // One row of two entries for each of the T frames, for a batch of one.
    ASSERT_TRUE(pk::fill_prompt_one_hot(one_hot, 2, T, 1, {pk::resolve_prompt_id(l.m().hparams, "de-DE")}));
    const pk::EncoderBuild b = run_encoder(l, x, mel, frames, &one_hot);
    ASSERT_NE(b.graph, nullptr);
    EXPECT_EQ(b.output, b.prompted);
    EXPECT_STREQ(ggml_get_name(b.prompted), "enc.prompted");
    // Both tensors come from the same run. Feeding the graph's own encoder output to the reference
    // leaves only the prompt layers to account for a difference.
    const std::vector<float> enc = get(b.encoded), got = get(b.prompted);
    const ref::Host &w0 = l.values.at("prompt.mlp.0.weight").values, &b0 = l.values.at("prompt.mlp.0.bias").values;
    const ref::Host &w2 = l.values.at("prompt.mlp.2.weight").values, &b2 = l.values.at("prompt.mlp.2.bias").values;
    const int64_t D = 16;
    ref::Vec want;
    // Each input row has 16 encoder values followed by the 2 prompt entries, 18 in all. Layer 0,
    // the relu and layer 2 bring it back to 16.
    for (int32_t t = 0; t < T; ++t) {
        ref::Vec in(enc.begin() + t * D, enc.begin() + (t + 1) * D);
        in.push_back(0.0);
        in.push_back(1.0); // de-DE selects prompt 1
        ref::Vec h = ref::linear(w0, &b0, in);
        for (double &v : h) v = std::max(v, 0.0);
        const ref::Vec o = ref::linear(w2, &b2, h);
        want.insert(want.end(), o.begin(), o.end());
    }
    EXPECT_LT(rel_diff(got, want), 1e-4);
}

TEST(ParakeetEncoderGraph, RefusesGeometriesItDoesNotBuild) {
    Loaded l(ModelRecipe{});
    struct Row {
        const char *name;
        std::function<void(pk::ParakeetHParams &)> edit;
        int frames;
        std::string message;
    };
    // 81 leaves a remainder of 1 when divided by 8. The last message stops at "(ctx=" because a
    // pointer value, different in each run, follows.
    const std::vector<Row> rows = {
        {"81 mels", [](pk::ParakeetHParams &hp) { hp.num_mels = 81; }, 100,
         "parakeet encoder: n_mels=81 not divisible by subsampling_factor=8"},
        {"subsampling 4", [](pk::ParakeetHParams &hp) { hp.subsampling_factor = 4; }, 100,
         "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"no frames", [](pk::ParakeetHParams &) {}, 0, "parakeet encoder: invalid arg (ctx="},
    };
    for (const Row &row : rows) {
        // A fresh copy per row, so one row's edit does not carry over into the next.
        pk::ParakeetHParams hp = l.m().hparams;
        row.edit(hp);
        Ctx x;
        // Has to exist before the build, since the refusal is logged during that call.
        LogCapture log;
        EXPECT_EQ(pk::build_encoder_graph(x.ctx, l.m().weights, hp, row.frames, GGML_TYPE_COUNT, "CPU", nullptr, 1,
                                          false, false, 0)
                      .graph,
                  nullptr)
            << row.name;
        // Exactly one matching line, so a refusal reported twice fails as well.
        EXPECT_EQ(log.count_containing(row.message), 1u) << row.name;
    }
    // 80 mels are a multiple of 8 and build.
    pk::ParakeetHParams hp = l.m().hparams;
    hp.num_mels = 80;
    Ctx x;
    EXPECT_NE(pk::build_encoder_graph(x.ctx, l.m().weights, hp, 100, GGML_TYPE_COUNT, "CPU", nullptr, 1, false, false,
                                      0)
                  .mel_in,
              nullptr);
}

} // namespace
} // namespace tolva::test::parakeet
