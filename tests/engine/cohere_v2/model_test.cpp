/*
 * Checks how a cohere_v2 model loads from small fixture GGUF files: a ModelRecipe is written to a
 * temporary directory, loaded through the family's hooks, and the result is inspected. The load
 * tests look at refusals, header defaults and the tokenizer; the weight tests look at the tensors
 * derived during loading; the session test calls the architecture's init_context directly. Tests
 * that need just the header pass header_only, while those that read weights or expect a weight
 * error load everything. A test changes the default recipe before the load, because the file is
 * written from it once.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arch/cohere_v2/model.h"
#include "core/loader.h"
#include "core/prompting.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::cohere_v2 {
namespace {

namespace cv2 = transcribe::cohere_v2;

// Loads through the family's hooks: header, then weights unless `header_only`.
int load(const std::string &path, ModelPtr &out, bool header_only = false) {
    return load_model(path, out, header_only);
}

// Writes the recipe to a file in a directory local to this call and loads it, so a caller gets the
// model but not the file. A failed write returns -1, which the tests that assert 0 report as a
// failed load.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load(path, out, header_only);
}

// The cast is unchecked and the pointer is dereferenced, so call this after a load that returned
// 0; the tests here assert that first.
cv2::CohereV2Model &as_model(ModelPtr &m) { return static_cast<cv2::CohereV2Model &>(*m); }

// Each case applies one edit to a recipe and names the message its load must produce. A new check
// in the loader needs a row here, and rewording a message means changing its row as well.
TEST(CohereV2Load, EveryLoadTimeCheckRefusesWithItsMessage) {
    // The token count doubles as the first id out of range, since ids run from 0 to count - 1.
    // Cases use it as a bad id, and plus one as a vocab_size that disagrees with the tokenizer.
    const std::string vocab = std::to_string(default_tokenizer(false).tokens.size());
    // A row holds a name, the edit and the expected text. The rows ending in true give just a key
    // or tensor name instead of a whole message starting with the family's prefix.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing u32", drop_key("stt.cohere_v2.encoder.d_model"),
         "cohere_v2: required KV \"stt.cohere_v2.encoder.d_model\" missing or wrong type"},
        {"u32 of the wrong type", set_key("stt.cohere_v2.encoder.d_model", std::string("32")),
         "cohere_v2: required KV \"stt.cohere_v2.encoder.d_model\" missing or wrong type"},
        {"missing f32", drop_key("stt.cohere_v2.encoder.rope_theta"),
         "cohere_v2: required KV \"stt.cohere_v2.encoder.rope_theta\" missing or wrong type"},
        {"missing string", drop_key("stt.frontend.normalize"),
         "cohere_v2: required KV \"stt.frontend.normalize\" missing or wrong type"},
        {"optional bool of the wrong type", set_key("stt.cohere_v2.encoder.mlp_bias", uint32_t{1}),
         "stt.cohere_v2.encoder.mlp_bias", true},
        {"ffn_act", set_key("stt.cohere_v2.encoder.ffn_act", std::string("gelu")),
         "cohere_v2: unsupported encoder ffn_act \"gelu\""},
        {"norm", set_key("stt.cohere_v2.encoder.norm", std::string("layer_norm")),
         "cohere_v2: unsupported encoder norm \"layer_norm\""},
        {"rope_style", set_key("stt.cohere_v2.encoder.rope_style", std::string("gptj")),
         "cohere_v2: unsupported encoder rope_style \"gptj\""},
        {"conv_act", set_key("stt.cohere_v2.encoder.conv_act", std::string("relu")),
         "cohere_v2: unsupported encoder conv_act \"relu\""},
        {"subsampling_act", set_key("stt.cohere_v2.encoder.subsampling_act", std::string("relu")),
         "cohere_v2: unsupported subsampling_act \"relu\""},
        {"attention bias", set_key("stt.cohere_v2.encoder.attention_bias", true),
         "cohere_v2: encoder q/k/v biases are not supported"},
        {"qk_norm off", set_key("stt.cohere_v2.encoder.qk_norm", false),
         "cohere_v2: encoder without qk_norm is not supported"},
        {"decoder layout", set_key("stt.cohere_v2.decoder.cross_n_heads", uint32_t{3}),
         "cohere_v2: unsupported decoder layout (cross heads 3, encoder_d_model 32, mlp_bias 0, attention_bias 0, "
         "tied 1, rope neox)"},
        {"untied head", set_key("stt.cohere_v2.decoder.tied_head", false),
         "cohere_v2: unsupported decoder layout (cross heads 2, encoder_d_model 32, mlp_bias 0, attention_bias 0, "
         "tied 0, rope neox)"},
        {"boundary groups", set_key("stt.cohere_v2.ts.boundary.group_norm_groups", uint32_t{2}),
         "cohere_v2: unsupported boundary head (groups 2, act gelu_erf)"},
        {"boundary act", set_key("stt.cohere_v2.ts.boundary.act", std::string("gelu")),
         "cohere_v2: unsupported boundary head (groups 1, act gelu)"},
        {"frontend window", set_key("stt.frontend.window", std::string("hamming")),
         "cohere_v2: unsupported frontend (type mel, window hamming, normalize per_feature, pad constant, mels 32 vs "
         "encoder 32)"},
        {"frontend mels", set_key("stt.frontend.num_mels", uint32_t{80}),
         "cohere_v2: unsupported frontend (type mel, window hann, normalize per_feature, pad constant, mels 80 vs "
         "encoder 32)"},
        {"pad mode", set_key("stt.frontend.pad_mode", std::string("reflect")),
         "cohere_v2: unsupported frontend (type mel, window hann, normalize per_feature, pad reflect, mels 32 vs "
         "encoder 32)"},
        {"odd head_dim", set_key("stt.cohere_v2.encoder.head_dim", uint32_t{15}), "cohere_v2: invalid encoder dimensions"},
        {"d_model not heads x head_dim", set_key("stt.cohere_v2.encoder.n_heads", uint32_t{3}),
         "cohere_v2: invalid encoder dimensions"},
        {"even conv kernel", set_key("stt.cohere_v2.encoder.conv_kernel", uint32_t{4}),
         "cohere_v2: invalid encoder dimensions"},
        {"stride 1", set_key("stt.cohere_v2.encoder.subsampling_stride", uint32_t{1}),
         "cohere_v2: invalid subsampling parameters"},
        {"factor 6", set_key("stt.cohere_v2.encoder.subsampling_factor", uint32_t{6}),
         "cohere_v2: subsampling factor 6 is not stride^log2(factor)"},
        {"factor 8 stride 3",
         [](ModelRecipe &s) {
             // Both keys have to change together for this case: 8 has a log2 of 3, and a stride of
             // 3 over three stages reduces by 27, not 8. The factor alone would still fit a stride
             // of 2.
             s.overrides["stt.cohere_v2.encoder.subsampling_factor"] = uint32_t{8};
             s.overrides["stt.cohere_v2.encoder.subsampling_stride"] = uint32_t{3};
         },
         "cohere_v2: subsampling factor 8 is not stride^log2(factor)"},
        {"kv heads", set_key("stt.cohere_v2.decoder.n_kv_heads", uint32_t{3}), "cohere_v2: invalid decoder dimensions"},
        {"max_length at prefix + 2", set_key("stt.cohere_v2.generation.max_length", uint32_t{4}),
         "cohere_v2: generation.max_length 4 leaves no room after the prompt"},
        {"languages without ids", set_key("stt.cohere_v2.prompt.languages", std::vector<std::string>{"en"}),
         "cohere_v2: malformed prompt KVs"},
        {"empty prefix",
         [](ModelRecipe &s) {
             // The key stays present as an int32 array without elements, so the refusal comes from
             // its length. A key of the wrong type gives the "missing or malformed int32 array"
             // message instead.
             s.overrides["stt.cohere_v2.prompt.prefix_token_ids"] = std::vector<int32_t>{};
         },
         "cohere_v2: malformed prompt KVs"},
        {"prompt id outside the vocabulary",
         set_key("stt.cohere_v2.prompt.prefix_token_ids", std::vector<int32_t>{1, static_cast<int32_t>(std::stoul(vocab))}),
         "cohere_v2: malformed prompt KVs"},
        {"negative style id", set_key("stt.cohere_v2.prompt.transcript_style_token_ids", std::vector<int32_t>{6, -1}),
         "cohere_v2: malformed prompt KVs"},
        {"start id outside the vocabulary", set_key("stt.cohere_v2.decoder_start_token_id", uint32_t{100000}),
         "cohere_v2: malformed prompt KVs"},
        {"zero dilation", set_key("stt.cohere_v2.ts.boundary.dilations", std::vector<int32_t>{1, 0}),
         "cohere_v2: invalid word-timestamp head parameters"},
        {"default style not listed", set_key("stt.cohere_v2.prompt.default_transcript_style", std::string("verbatim")),
         "cohere_v2: default transcript style \"verbatim\" is not a listed style"},
        {"blank not last", set_key("stt.cohere_v2.ctc.blank_id", uint32_t{0}),
         "cohere_v2: invalid word-timestamp head parameters"},
        {"ctc layer out of range", set_key("stt.cohere_v2.ts.ctc.layer", uint32_t{2}),
         "cohere_v2: invalid word-timestamp head parameters"},
        {"no dilations", set_key("stt.cohere_v2.ts.boundary.dilations", std::vector<int32_t>{}),
         "cohere_v2: invalid word-timestamp head parameters"},
        {"negative overlap", set_key("stt.cohere_v2.chunk.overlap_s", -1.0f), "cohere_v2: invalid chunker parameters"},
        {"zero clip", set_key("stt.cohere_v2.chunk.max_audio_clip_s", 0.0f), "cohere_v2: invalid chunker parameters"},
        {"overlap as long as the clip", set_key("stt.cohere_v2.chunk.overlap_s", 30.0f),
         "cohere_v2: invalid chunker parameters"},
        {"n_fft 400", set_key("stt.frontend.n_fft", uint32_t{400}), "cohere_v2: invalid frontend dimensions"},
        {"window longer than n_fft", set_key("stt.frontend.win_length", uint32_t{65}),
         "cohere_v2: invalid frontend dimensions"},
        {"eos out of range", set_key("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(std::stoul(vocab))),
         "cohere_v2: invalid eos token id " + vocab},
        {"token id as string", set_key("tokenizer.ggml.eos_token_id", std::string("1")),
         "cohere_v2: missing or malformed token id \"tokenizer.ggml.eos_token_id\""},
        {"token id missing", drop_key("tokenizer.ggml.padding_token_id"),
         "cohere_v2: missing or malformed token id \"tokenizer.ggml.padding_token_id\""},
        {"int32 array as strings", set_key("stt.cohere_v2.prompt.prefix_token_ids", std::vector<std::string>{"1"}),
         "cohere_v2: missing or malformed int32 array \"stt.cohere_v2.prompt.prefix_token_ids\""},
        {"string array as ints", set_key("stt.cohere_v2.prompt.languages", std::vector<int32_t>{1}),
         "cohere_v2: missing or malformed string array \"stt.cohere_v2.prompt.languages\""},
        {"vocab one more than the tokenizer",
         set_key("stt.cohere_v2.decoder.vocab_size", static_cast<uint32_t>(std::stoul(vocab) + 1)),
         "cohere_v2: tokenizer has " + vocab + " tokens, decoder vocab_size " + std::to_string(std::stoul(vocab) + 1)},
        {"tokenizer broken", set_key("tokenizer.ggml.unknown_token_id", static_cast<uint32_t>(std::stoul(vocab))),
         "cohere_v2: tokenizer: tokenizer.ggml.unknown_token_id missing or out of range"},
        {"front-end tensor missing", [](ModelRecipe &s) { s.removed_tensors.push_back("frontend.window"); },
         "cohere_v2: frontend.mel_filterbank / frontend.window missing or malformed"},
        {"weight missing", [](ModelRecipe &s) { s.removed_tensors.push_back("enc.blocks.1.attn.k_norm.weight"); },
         "enc.blocks.1.attn.k_norm.weight", true},
        {"F16 bias",
         [](ModelRecipe &s) {
             // The recipe's own tensor is removed first, so that the F16 one added through extra
             // does not share its name with another. It has Dims::N elements, one for each CTC
             // output, which leaves the type as the thing under test.
             s.removed_tensors.push_back("ts.ctc.bias");
             s.extra = [](GgufFixture &g) { g.tensor_f16("ts.ctc.bias", {Dims::N}, 7); };
         },
         "ts.ctc.bias", true},
    };
    // Every case gets a new ModelPtr and a full load. A header-only load would not do here,
    // because the last rows concern missing or wrongly typed tensors.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

// Covers header values that are accepted although they are absent, unusual or at a limit, and what
// ends up in HParams for them. All the edits share one load, so they must not conflict with each
// other.
TEST(CohereV2Load, DefaultsAndWideningsOfTheHeader) {
    LogCapture log;
    ModelPtr model;
    ModelRecipe recipe;
    // These two keys are optional: without them the bias flag reads as true and the pad mode as
    // "constant", as checked below. Present with a wrong type or an unsupported value, they are
    // refused in the table above.
    recipe.removed = {"stt.cohere_v2.encoder.mlp_bias", "stt.frontend.pad_mode"};
    // A dither other than zero does not fail the load; it is reported as a warning and the stored
    // value becomes 0.
    recipe.overrides["stt.frontend.dither"] = 0.5f;
    // The id is written as a signed integer here, while the refusal cases write token ids as
    // uint32, so the reader has to accept both integer types.
    recipe.overrides["tokenizer.ggml.padding_token_id"] = int32_t{0};
    // The smallest length that loads: 4 is refused above as leaving no room after the prompt, and
    // 5 leaves room for one token.
    recipe.overrides["stt.cohere_v2.generation.max_length"] = uint32_t{5};
    // Names and ids are emptied together because the two lists must match in length; with both
    // empty the header is still valid.
    recipe.overrides["stt.cohere_v2.prompt.languages"] = std::vector<std::string>{};
    recipe.overrides["stt.cohere_v2.prompt.language_token_ids"] = std::vector<int32_t>{};
    ASSERT_EQ(load_recipe(recipe, model, true), 0);
    const cv2::HParams &hp = as_model(model).hp;
    EXPECT_TRUE(hp.enc_mlp_bias);
    EXPECT_EQ(hp.pad_mode, "constant");
    EXPECT_EQ(hp.dither, 0.0f);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "cohere_v2: stt.frontend.dither=0.5 ignored (no dither)"));
    EXPECT_EQ(hp.subsampling_stages, 2);
    // The comparison is exact on purpose. Plain widening of 0.1f gives about 0.1000000015, which
    // is not equal to the double 0.1, so this passes just when the decimal value is recovered.
    EXPECT_EQ(hp.ts_penalty, 0.1);
    EXPECT_EQ(hp.max_length, 5);
    EXPECT_EQ(model->variant, "cohere-transcribe-2.0");
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_EQ(model->caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(model->caps.max_audio_ms, 0);
    // Masking first means that all three bits of 0x80c must be set, while other feature bits may
    // take any value.
    EXPECT_EQ(model->features & 0x80cu, 0x80cu);
    EXPECT_FALSE(model->ctx_limits_known);
}

// The model hands its vocabulary to the engine, so the run's guard sees the control tokens and the
// end-of-text id; text that only looks like one passes.
TEST(CohereV2Load, ModelAnswersItsVocabulary) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, true), 0);
    const transcribe::Tokenizer *tok = model->tokenizer();
    ASSERT_NE(tok, nullptr);
    // The loader refuses a file whose tokenizer and decoder disagree in size, so a piece index can
    // also serve as a row of the embedding.
    EXPECT_EQ(tok->pieces.size(), static_cast<size_t>(as_model(model).hp.vocab_size));
    EXPECT_EQ(tok->find("<|eot|>"), 1);
    EXPECT_TRUE(tok->is_control(1));
    EXPECT_EQ(tok->eos_token_id, as_model(model).hp.eos_token_id);
    EXPECT_EQ(tok->unknown_token_id, 0);
    LogCapture log;
    // The two texts differ by the bars alone. The first contains the exact spelling of piece 1,
    // which is a control token, and is rejected; the second has no such piece in it and passes.
    EXPECT_EQ(transcribe::prompting::check_plain_text(*tok, "say <|eot|> now", "prompt"), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe::prompting::check_plain_text(*tok, "say <eot> now", "prompt"), TRANSCRIBE_OK);
}

// The widening goes through the shortest decimal that reads back as the same float, not through
// the binary value. So 3.14159274f becomes 3.1415927, while 1.5f, which is exact in binary, comes
// out the same either way.
TEST(CohereV2Load, PythonFloatWidening) {
    EXPECT_EQ(cv2::python_float_from_f32(0.1f), 0.1);
    EXPECT_EQ(cv2::python_float_from_f32(1.5f), 1.5);
    EXPECT_EQ(cv2::python_float_from_f32(3.14159274f), 3.1415927);
    EXPECT_EQ(cv2::python_float_from_f32(1e-7f), 1e-7);
    // NaN compares unequal even to itself, so this case needs isnan where the others use equality.
    EXPECT_TRUE(std::isnan(cv2::python_float_from_f32(std::nanf(""))));
}

// With a stride of 2, a factor of 8 takes three halvings, 2^3 = 8, against two in the default
// recipe. The word-timestamp head has a factor of its own, which is set to the same value.
TEST(CohereV2Load, StageCountFollowsTheFactor) {
    ModelPtr model;
    ModelRecipe recipe;
    recipe.overrides["stt.cohere_v2.encoder.subsampling_factor"] = uint32_t{8};
    recipe.overrides["stt.cohere_v2.ts.subsampling_factor"] = uint32_t{8};
    ASSERT_EQ(load_recipe(recipe, model, true), 0);
    EXPECT_EQ(as_model(model).hp.subsampling_stages, 3);
}

// Loads the weights in each storage type and checks the tensors that loading derives from them:
// fused projections, folded batch norm and widened half-precision weights. The last two columns of
// the table are expectations, not inputs.
TEST(CohereV2Weights, PreparationPerWeightType) {
    const struct {
        ggml_type type;
        bool mlp_bias;
        bool quantized;
        bool promoted;
    } cases[] = {
        {GGML_TYPE_F32, true, false, false},
        {GGML_TYPE_F16, true, false, true},
        {GGML_TYPE_Q8_0, true, true, false},
        {GGML_TYPE_F32, false, false, false},
    };
    for (const auto &c : cases) {
        LogCapture log;
        ModelPtr model;
        ModelRecipe recipe;
        recipe.matrix_type = c.type;
        recipe.mlp_bias = c.mlp_bias;
        ASSERT_EQ(load_recipe(recipe, model), 0) << ggml_type_name(c.type);
        auto &m = as_model(model);
        EXPECT_EQ(m.direct_dw, c.quantized) << ggml_type_name(c.type);
        // The count must be exactly one for F16, so the message is given once per load and not
        // once per tensor.
        EXPECT_EQ(log.count_containing("BF16/F16 weights"), c.promoted ? 1u : 0u) << ggml_type_name(c.type);
        for (auto &s : m.w.enc_blocks) {
            EXPECT_NE(s[cv2::E_QKV], nullptr);
            // The fused gate and up tensors of the encoder exist just when the MLP has biases, so
            // code that uses them must handle null. The decoder's fused tensor, checked further
            // down, is there in all four cases.
            EXPECT_EQ(s[cv2::E_FF1_GATE_UP] != nullptr, c.mlp_bias);
            EXPECT_EQ(s[cv2::E_FF2_GATE_UP_B] != nullptr, c.mlp_bias);
            if (s[cv2::E_QKV] != nullptr) {
                // Equal data pointers show that the fused tensor is a view starting at q and not a
                // copy, so writing through one changes the other. The null check around it is
                // needed because a failed EXPECT does not stop the test.
                EXPECT_EQ(s[cv2::E_QKV]->data, s[cv2::E_Q]->data);
            }
            EXPECT_NE(s[cv2::E_BN_SCALE], nullptr);
            // On the CPU every half-precision weight is widened.
            if (c.promoted) {
                EXPECT_EQ(s[cv2::E_DW]->type, GGML_TYPE_F32);
            }
        }
        for (auto &s : m.w.dec_blocks) {
            EXPECT_NE(s[cv2::D_SELF_QKV], nullptr);
            EXPECT_NE(s[cv2::D_GATE_UP], nullptr);
        }
        if (c.promoted) {
            EXPECT_EQ(m.w.enc_blocks[0][cv2::E_Q]->type, GGML_TYPE_F32);
        }
    }
}

// Joining weights without a copy works just if the parts lie one directly after the other in
// memory, in the order given. The encoder stores q, k, v in that order, and the calls below try a
// wrong order, a gap and a null part.
TEST(CohereV2Weights, AliasConcatNeedsAdjacentParts) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), 0);
    auto &m = as_model(model);
    // The last field is no_alloc, so this context has room for tensor headers and none for data;
    // the joined tensor refers to the model's memory.
    ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    auto &s = m.w.enc_blocks[0];
    EXPECT_EQ(cv2::alias_concat(ctx, {s[cv2::E_K], s[cv2::E_Q]}), nullptr) << "k before q";
    EXPECT_EQ(cv2::alias_concat(ctx, {s[cv2::E_Q], s[cv2::E_V]}), nullptr) << "k between q and v";
    EXPECT_EQ(cv2::alias_concat(ctx, {s[cv2::E_Q], nullptr}), nullptr);
    ggml_tensor *qk = cv2::alias_concat(ctx, {s[cv2::E_Q], s[cv2::E_K]});
    ASSERT_NE(qk, nullptr);
    // The parts are joined along the second dimension: two matrices of E rows each give 2 * E.
    EXPECT_EQ(qk->ne[1], 2 * Dims::E);
    ggml_free(ctx);
}

// Batch norm with fixed statistics, (x - mean) / sqrt(var + eps) * w + b, is the same as x * scale
// + shift with scale = w / sqrt(var + eps) and shift = b - mean * scale. With w = 2, b = 1, mean =
// 3 and var = 4, the scale is about 1 and the shift about -2.
TEST(CohereV2Weights, BatchNormIsFoldedIntoScaleAndShift) {
    TempDir dir;
    std::map<std::string, TensorValues> values;
    // The file is written here and not through load_recipe, because the expected numbers need the
    // raw tensor values that write_model hands back.
    ASSERT_TRUE(write_model(dir.file("m.gguf"), ModelRecipe{}, &values));
    ModelPtr model;
    ASSERT_EQ(load(dir.file("m.gguf"), model), 0);
    auto &m = as_model(model);
    std::vector<float> scale(Dims::E), shift(Dims::E);
    ggml_backend_tensor_get(m.w.enc_blocks[1][cv2::E_BN_SCALE], scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_get(m.w.enc_blocks[1][cv2::E_BN_SHIFT], shift.data(), 0, shift.size() * sizeof(float));
    const auto &w = values["enc.blocks.1.conv.bn.weight"].values;
    const auto &b = values["enc.blocks.1.conv.bn.bias"].values;
    const auto &mean = values["enc.blocks.1.conv.bn.running_mean"].values;
    const auto &var = values["enc.blocks.1.conv.bn.running_var"].values;
    for (int c = 0; c < Dims::E; ++c) {
        // Computed in double while the model stores floats, hence the tolerance. The epsilon
        // belongs inside the root; added outside, it would change the result for small variances.
        const double sc = w[c] / std::sqrt(1e-5 + var[c]);
        EXPECT_NEAR(scale[c], sc, 1e-5);
        EXPECT_NEAR(shift[c], b[c] - mean[c] * sc, 1e-5);
    }
}

// Calls the hook directly, with null arguments and with two struct sizes. struct_size tells the
// callee how much of the parameter struct the caller knows, so fields past it must not be read.
TEST(CohereV2Sessions, InitContextChecksItsArguments) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, true), 0);
    transcribe_session_params p{};
    p.struct_size = 16;
    p.n_threads = 3;
    // Set before the first call as well, so the 0 seen there can come just from the small
    // struct_size and not from an unset field.
    p.n_ctx = 77;
    transcribe_session *s = nullptr;
    EXPECT_EQ(cv2::arch.init_context(nullptr, &p, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(cv2::arch.init_context(model.get(), nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    ASSERT_EQ(cv2::arch.init_context(model.get(), &p, &s), 0);
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->n_ctx, 0) << "n_ctx is read only from structs that carry it";
    // The caller owns the session. It is deleted before the next init_context overwrites the
    // pointer, and while the model it was made from is still alive.
    delete s;
    p.struct_size = sizeof(p);
    ASSERT_EQ(cv2::arch.init_context(model.get(), &p, &s), 0);
    EXPECT_EQ(s->n_ctx, 77);
    delete s;
}

} // namespace
} // namespace tolva::test::cohere_v2
