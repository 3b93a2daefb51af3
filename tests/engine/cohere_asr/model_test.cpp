// Loading a cohere_asr model: every load-time check of a malformed file with its exact message, and
// what the preparations leave behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/cohere_asr/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::cohere_asr {
namespace {

namespace co = transcribe::cohere;

// Writes the recipe as a model file and loads it. A result of -1 means the file could not be
// written. The optional values map is handed to the writer and gives a test the tensor values as
// they were before loading. The directory object outlives the load because the return expression
// is evaluated before it is destroyed.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values = nullptr,
                bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked, so it holds only for a model that was loaded successfully from one of
// these recipes.
co::CohereModel &as_model(ModelPtr &m) { return static_cast<co::CohereModel &>(*m); }

TEST(CohereAsrLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // Each case changes a working recipe just enough to reach one check, so the expected message
    // also shows the values left at their defaults, such as the encoder width 16, the transform
    // size 512 and the 128 mels. A case that tripped an earlier check would give another message
    // and fail. The last two cases cover the vocabulary bounds: 24 pieces do not fit 20 rows, and
    // with 24 rows the highest valid id is 23, so an eos id of 24 is one too high.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key("stt.cohere.encoder.d_ff"),
         "cohere: required KV \"stt.cohere.encoder.d_ff\" missing or wrong type"},
        {"required key of the wrong type", set_key("stt.frontend.f_max", uint32_t{8000}),
         "cohere: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"encoder size zero", set_key("stt.cohere.encoder.conv_kernel", uint32_t{0}), "cohere: encoder hparams must be positive"},
        {"encoder heads do not divide", set_key("stt.cohere.encoder.n_heads", uint32_t{3}),
         "cohere: encoder d_model (16) not divisible by n_heads (3)"},
        {"decoder size zero", set_key("stt.cohere.decoder.inner_size", uint32_t{0}), "cohere: decoder hparams must be positive"},
        {"decoder heads do not divide", set_key("stt.cohere.decoder.n_heads", uint32_t{5}),
         "cohere: decoder hidden (16) not divisible by n_heads (5)"},
        {"decoder context below the prompt", set_key("stt.cohere.decoder.max_seq_len", uint32_t{9}),
         "cohere: decoder max_seq_len (9) is below the 10 prompt positions"},
        {"activation", set_key("stt.cohere.decoder.activation", std::string("gelu")),
         "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"front-end size zero", set_key("stt.frontend.hop_length", uint32_t{0}), "cohere: frontend dimensions must be positive"},
        {"window longer than the transform", set_key("stt.frontend.win_length", uint32_t{1024}),
         "cohere: frontend win_length (1024) > n_fft (512)"},
        {"negative f_min", set_key("stt.frontend.f_min", -1.0f),
         "cohere: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"},
        {"empty band", set_key("stt.frontend.f_max", 0.0f), "cohere: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
        {"front-end type", set_key("stt.frontend.type", std::string("fbank")),
         "cohere: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"periodic window", set_key("stt.frontend.window", std::string("hann_periodic")),
         "cohere: unsupported frontend window \"hann_periodic\" (only \"hann\" is implemented)"},
        {"normalisation", set_key("stt.frontend.normalize", std::string("global")),
         "cohere: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
        {"transform not a power of two", set_key("stt.frontend.n_fft", uint32_t{500}),
         "cohere: frontend n_fft (500) must be a power of 2"},
        {"pad mode", set_key("stt.frontend.pad_mode", std::string("edge")),
         "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
        {"subsampling other than 8", set_key("stt.cohere.encoder.subsampling_factor", uint32_t{4}),
         "cohere encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
        {"mel count other than 128", set_key("stt.frontend.num_mels", uint32_t{80}),
         "cohere encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
        {"no eos id", drop_key("tokenizer.ggml.eos_token_id"),
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        {"pre-encode output of the wrong width", [](ModelRecipe &r) {
             // 128 mels / 8 = 16 frequencies of 2 channels: 32 inputs, not the 8 of a 4x front.
             r.removed_tensors = {"enc.pre_encode.out.weight"};
             // The original tensor is removed first, so this one takes its place under the same
             // name. It accepts 8 inputs where 16 frequencies times 2 channels require 32, while
             // its output width stays 16.
             r.extra = [](GgufFixture &g) { g.tensor_f32("enc.pre_encode.out.weight", {8, 16}, 7u); };
         }, "cohere: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=32, got 8"},
        {"token embedding of another width", [](ModelRecipe &r) {
             // Only the declared decoder width shrinks to 8; the token embedding is still written
             // 16 wide, and that is the mismatch the message reports.
             r.overrides["stt.cohere.decoder.hidden_size"] = uint32_t{8};
             // Two heads divide the new width of 8, so the divisibility check passes and loading
             // gets as far as the tensors.
             r.overrides["stt.cohere.decoder.n_heads"] = uint32_t{2};
             r.removed_tensors = {"enc_dec_proj.weight"};
             // The projection is rewritten to map the encoder width 16 to the declared 8. Left at
             // its old shape it would be a second mismatch beside the one under test.
             r.extra = [](GgufFixture &g) { g.tensor_f32("enc_dec_proj.weight", {16, 8}, 7u); };
         }, "cohere: dec.embed.token.weight ne[0]=16, expected 8"},
        {"missing tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.1.attn.linear_pos.weight"}; },
         "cohere: missing tensor \"enc.blocks.1.attn.linear_pos.weight\""},
        {"missing token embedding", [](ModelRecipe &r) { r.removed_tensors = {"dec.embed.token.weight"}; },
         "cohere: missing tensor \"dec.embed.token.weight\""},
        {"Q8_0 convolution weight", [](ModelRecipe &r) {
             // The kernel length is the row length of this weight, and a Q8_0 row must be a
             // multiple of 32. Without the wider kernel the tensor could not be stored in that
             // type at all.
             r.dims.kernel = 32;
             r.tensor_types["enc.blocks.0.conv.depthwise.weight"] = GGML_TYPE_Q8_0;
         }, "cohere: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"more pieces than embedding rows", [](ModelRecipe &r) { r.dims.embedding_rows = 20; },
         "cohere: tokenizer has 24 pieces and eos id 1, but dec.embed.token.weight has only 20 rows"},
        {"eos outside the embedding", set_key("tokenizer.ggml.eos_token_id", uint32_t{24}),
         "cohere: tokenizer has 24 pieces and eos id 24, but dec.embed.token.weight has only 24 rows"},
    };
    // The model is local to each call, so nothing from one case carries over to the next; the
    // helper receives only the load status.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

// A sound file loads; its limits follow the encoder's positions and the decoder's context.
TEST(CohereAsrLoad, LimitsAndCapabilities) {
    ModelPtr model;
    // Loading only the header is enough here, since these limits derive from the metadata and not
    // from the tensor data.
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, nullptr, true), TRANSCRIBE_OK);
    const co::CohereModel &m = as_model(model);
    EXPECT_EQ(m.variant, "cohere-asr");
    // Each of the 5000 encoder positions covers 8 mel frames of 160 samples. That makes 6,400,000
    // samples, or 400,000 ms at 16 kHz.
    EXPECT_EQ(m.caps.max_audio_ms, 5000ull * 8 * 160 * 1000 / 16000); // 400 s
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(m.features & 0x8u, 0x8u);
    EXPECT_TRUE(m.ctx_limits_known);
    EXPECT_EQ(m.max_n_ctx, 128);
    // One encoder position lasts 8 * 160 / 16000 s = 80 ms.
    EXPECT_DOUBLE_EQ(m.ms_per_ctx_position, 80.0);
    // Keys and values, times the decoder width 16, times two layers: 64 cache elements for each
    // decoder position.
    EXPECT_EQ(m.kv_elems_per_position, 2 * 16 * 2);
    EXPECT_EQ(m.hp.eos_id, kEosId);
    EXPECT_EQ(m.hp.vocab_size, 24);

    ModelRecipe unlimited;
    // Zero positions means that the encoder sets no limit, and the capability reports this as a
    // maximum of 0 ms, not as a length of zero.
    unlimited.overrides["stt.cohere.encoder.pos_emb_max_len"] = uint32_t{0};
    unlimited.overrides["stt.frontend.dither"] = 0.5f; // any dither is accepted
    // This load replaces the model that m refers to, so the checks below take the reference afresh
    // from the pointer instead of using m.
    ASSERT_EQ(load_recipe(unlimited, model, nullptr, true), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(model).caps.max_audio_ms, 0u);
    EXPECT_EQ(as_model(model).max_n_ctx, 128); // still bounded by the decoder
}

// After loading, the Q bias lives in both positional biases and the batch norm is one scale and shift.
TEST(CohereAsrLoad, PreparedWeightsMatchTheUnfusedValues) {
    // The writer fills this map with the values as stored in the file, from which the fused
    // weights are recomputed below.
    std::map<std::string, TensorValues> v;
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, &v), TRANSCRIBE_OK);
    const co::CohereModel &m = as_model(model);
    ASSERT_EQ(m.w.enc_blocks.size(), 4u);
    for (size_t b = 0; b < m.w.enc_blocks.size(); ++b) {
        const co::CohereBlock &k = m.w.enc_blocks[b];
        const std::string p = "enc.blocks." + std::to_string(b) + ".";
        // The separate bias must be gone once it is folded in, otherwise the graph would add it a
        // second time.
        EXPECT_EQ(k.q_b, nullptr) << b;
        const auto &q = v[p + "attn.linear_q.bias"].values;
        // Attention adds each positional bias to the query before the dot product: (q + b) + u
        // equals q + (u + b). Folding b into both biases therefore keeps the scores, provided that
        // both receive it. The values are compared by flat index, so the heads need no separate
        // handling.
        const auto u = read_back(k.pos_bias_u), w = read_back(k.pos_bias_v);
        for (size_t j = 0; j < q.size(); ++j) {
            EXPECT_FLOAT_EQ(u[j], v[p + "attn.pos_bias_u"].values[j] + q[j]) << b << " " << j;
            EXPECT_FLOAT_EQ(w[j], v[p + "attn.pos_bias_v"].values[j] + q[j]) << b << " " << j;
        }
        ASSERT_NE(k.bn_scale, nullptr);
        const auto scale = read_back(k.bn_scale), shift = read_back(k.bn_shift);
        for (size_t c = 0; c < scale.size(); ++c) {
            // Batch norm at inference is (x - mean) / sqrt(var + 1e-5) * weight + bias, which is x
            // * s + (bias - mean * s). With weight 2, variance 4, mean 3 and bias 1, the scale s
            // is about 1 and the shift about -2. The epsilon must match the one used in the
            // loader's fusion.
            const double s = v[p + "conv.bn.weight"].values[c] / std::sqrt(v[p + "conv.bn.running_var"].values[c] + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-6) << b;
            // The shift is checked against the double-precision scale, not the stored one, so an
            // error in one does not hide an error in the other.
            EXPECT_NEAR(shift[c], v[p + "conv.bn.bias"].values[c] - v[p + "conv.bn.running_mean"].values[c] * s, 1e-6);
        }
    }
}

// F16 pointwise convolutions are widened on the CPU; the other weights keep their type.
TEST(CohereAsrLoad, HalfPrecisionPointwiseWeightsAreWidenedOnTheCpu) {
    ModelRecipe recipe;
    // All matrix weights are written as F16, so an F32 type found after loading can only come from
    // the widening.
    recipe.matrix_type = GGML_TYPE_F16;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    const co::CohereModel &m = as_model(model);
    for (const co::CohereBlock &k : m.w.enc_blocks) {
        EXPECT_EQ(k.pw1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(k.pw2_w->type, GGML_TYPE_F32);
        // The depthwise kernel and the linear layers are the counterexamples: they must keep the
        // stored type, which shows that the widening is limited to the two pointwise weights.
        EXPECT_EQ(k.dw_w->type, GGML_TYPE_F16);
        EXPECT_EQ(k.q_w->type, GGML_TYPE_F16);
    }
}

TEST(CohereAsrLoad, SessionsTakeTheirSettings) {
    // Declared before the sessions because locals are destroyed in reverse order, so the sessions
    // that use the model go first.
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    // The three distinct numbers are the thread count, the context length and the cache type, so a
    // mix-up between the settings would show in the checks below.
    SessionPtr s = new_session(model.get(), 3, 40, 2);
    ASSERT_NE(s, nullptr);
    auto &cs = static_cast<co::CohereSession &>(*s);
    EXPECT_EQ(cs.n_threads, 3);
    EXPECT_EQ(cs.n_ctx, 40);
    EXPECT_EQ(cs.kv_type, 2);
    EXPECT_TRUE(cs.encoder_flash);
    EXPECT_TRUE(cs.decoder_flash);
    transcribe_session_params old{};
    // The size field tells the library how much of the record the caller knows. The 40 is still
    // set below, beyond that size, to show that it is ignored: the session ends up with n_ctx 0.
    old.struct_size = 16; // a caller's record that ends before n_ctx
    old.n_ctx = 40;
    transcribe_session *raw = nullptr;
    ASSERT_EQ(co::arch.init_context(model.get(), &old, &raw), TRANSCRIBE_OK);
    // The raw pointer goes to an owner at once, so the session is released even if a later check
    // fails.
    SessionPtr older(raw);
    EXPECT_EQ(older->n_ctx, 0);
}

} // namespace
} // namespace tolva::test::cohere_asr
