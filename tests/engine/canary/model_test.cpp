// Loading a canary model: every load-time check of a malformed file with its exact message, the
// features and limits a sound file gives, and what the weight preparations leave behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/canary/model.h"
#include "core/loader.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::canary {
namespace {

namespace ca = transcribe::canary;

// Writes the recipe as a file and loads it, so that a test needs to state no more than its edits.
// A failed write gives -1 in place of a load status, which fails the caller's status check. When
// values is given it receives the tensors as written, for comparing with what the load made of
// them. The directory is local to this call, so a test that has to open the same file twice keeps
// its own TempDir.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values = nullptr,
                bool header_only = false) {
    // Lives until the return, thus past the load that reads from it.
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked and the pointer is dereferenced: call it after an ASSERT that the load
// succeeded. References taken from the result point into the model and end with it.
ca::CanaryModel &as_model(ModelPtr &m) { return static_cast<ca::CanaryModel &>(*m); }

// Each row makes one small edit to an otherwise sound recipe and gives the text the load must log
// for it. Numbers in the messages come from the fixture: 28 vocabulary pieces and a width of 16 on
// both sides. So 3 encoder heads fail as 16 is not divisible by 3, and a sub-tokenizer at offset
// 23 with size 6 ends at 29, one past the vocabulary.
TEST(CanaryLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key("stt.canary.encoder.d_ff"),
         "canary: required KV \"stt.canary.encoder.d_ff\" missing or wrong type"},
        {"front-end float of the wrong type", set_key("stt.frontend.f_max", uint32_t{8000}),
         "canary: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"missing prompt format", drop_key("stt.canary.tokenizer.prompt_format"),
         "canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"},
        {"optional flag of the wrong type", set_key("stt.canary.tokenizer.single_sp", uint32_t{1}),
         "canary: optional KV \"stt.canary.tokenizer.single_sp\" has wrong type"},
        {"missing required special id", drop_key("stt.canary.special.pad_id"),
         "canary: required special-token KV missing: stt.canary.special.pad_id"},
        {"required special id as a string", set_key("stt.canary.special.startoftranscript_id", std::string("4")),
         "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
        {"optional special id as a float", set_key("stt.canary.special.translate_id", 15.0f),
         "canary: optional special-token KV stt.canary.special.translate_id has wrong type"},
        {"language id stored as a string", set_key("stt.canary.special.lang.de_id", std::string("7")),
         "canary: stt.canary.special.lang.de_id wrong type"},
        {"encoder size zero", set_key("stt.canary.encoder.subsampling_channels", uint32_t{0}),
         "canary: encoder hparams must be positive"},
        {"encoder heads do not divide", set_key("stt.canary.encoder.n_heads", uint32_t{3}),
         "canary: encoder d_model (16) not divisible by n_heads (3)"},
        {"decoder vocabulary zero", set_key("stt.canary.decoder.vocab_size", uint32_t{0}),
         "canary: decoder hparams must be positive"},
        {"decoder heads do not divide", set_key("stt.canary.decoder.n_heads", uint32_t{5}),
         "canary: decoder d_model (16) not divisible by n_heads (5)"},
        {"activation", set_key("stt.canary.decoder.activation", std::string("gelu")),
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"front-end type", set_key("stt.frontend.type", std::string("fbank")),
         "canary: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window", set_key("stt.frontend.window", std::string("hamming")),
         "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"normalisation", set_key("stt.frontend.normalize", std::string("global")),
         "canary: unsupported frontend normalize \"global\""},
        {"n_fft 400", set_key("stt.frontend.n_fft", uint32_t{400}), "canary: frontend n_fft (400) must be a power of 2"},
        {"pad mode", set_key("stt.frontend.pad_mode", std::string("edge")),
         "canary: unsupported frontend pad_mode \"edge\""},
        {"prompt format", set_key("stt.canary.tokenizer.prompt_format", std::string("whisper")),
         "canary: unsupported prompt_format \"whisper\" (only \"canary\" and \"canary2\")"},
        {"vocabulary size against the tokenizer", set_key("stt.canary.decoder.vocab_size", uint32_t{40}),
         "canary: tokenizer vocab (28) != stt.canary.decoder.vocab_size (40)"},
        {"no eos and no endoftext",
         [](ModelRecipe &r) {
             // With both keys gone the message names the end-of-text key as missing. A key that is
             // present but holds -1 takes a different message, which
             // EosFallsBackToEndOfTextAndOnlyBothMissingFails checks.
             r.removed = {"tokenizer.ggml.eos_token_id", "stt.canary.special.endoftext_id"};
         },
         "canary: required special-token KV missing: stt.canary.special.endoftext_id"},
        // The encoder output would enter the decoder's cross input at the wrong width.
        {"encoder and decoder widths differ without projection", set_key("stt.canary.encoder.d_model", uint32_t{32}),
         "canary: encoder d_model (32) differs from decoder d_model (16) and "
         "stt.canary.decoder.encoder_decoder_proj is off"},
        // Ids from the file that reach the embedding gather or the tokenizer's range.
        {"special id outside the vocabulary", set_key("stt.canary.special.nodiarize_id", uint32_t{28}),
         "canary: stt.canary.special.nodiarize_id (28) is outside the vocabulary of 28 tokens"},
        {"required special id outside the vocabulary", set_key("stt.canary.special.startoftranscript_id", uint32_t{900}),
         "canary: stt.canary.special.startoftranscript_id (900) is outside the vocabulary of 28 tokens"},
        {"language id outside the vocabulary", set_key("stt.canary.special.lang.fr_id", uint32_t{28}),
         "canary: stt.canary.special.lang.fr_id (28) is outside the vocabulary of 28 tokens"},
        {"sub-tokenizer range past the vocabulary", set_key("stt.canary.tokenizer.lang_sizes", std::vector<int32_t>{6, 6}),
         "canary: stt.canary.tokenizer.lang_offsets/lang_sizes give 'de' the ids [23, 29), outside the vocabulary "
         "of 28 tokens"},
        {"negative sub-tokenizer offset", set_key("stt.canary.tokenizer.lang_offsets", std::vector<int32_t>{-1, 23}),
         "canary: stt.canary.tokenizer.lang_offsets/lang_sizes give 'en' the ids [-1, 5), outside the vocabulary "
         "of 28 tokens"},
        {"negative sub-tokenizer size", set_key("stt.canary.tokenizer.lang_sizes", std::vector<int32_t>{6, -2}),
         "canary: stt.canary.tokenizer.lang_offsets/lang_sizes give 'de' the ids [23, 21), outside the vocabulary "
         "of 28 tokens"},
        {"missing tensor", [](ModelRecipe &r) { r.removed_tensors = {"dec.layer.1.cross_attn.o.bias"}; },
         "canary: missing tensor \"dec.layer.1.cross_attn.o.bias\""},
        {"missing head bias", [](ModelRecipe &r) { r.removed_tensors = {"dec.head.bias"}; },
         "canary: missing tensor \"dec.head.bias\""},
        {"missing projection", [](ModelRecipe &r) {
             // A default recipe has no projection and its tensors are not asked for, so the flag
             // has to be on before the missing bias can matter.
             r.dims.proj = true;
             r.removed_tensors = {"enc.proj.bias"};
         }, "canary: missing tensor \"enc.proj.bias\""},
        {"missing token table", [](ModelRecipe &r) { r.removed_tensors = {"dec.embed.token.weight"}; },
         "canary: missing tensor \"dec.embed.token.weight\""},
        {"token table of another shape", [](ModelRecipe &r) {
             // The generated table goes first so that the name occurs once in the file.
             r.removed_tensors = {"dec.embed.token.weight"};
             // One row short: 27 entries of width 16 where the vocabulary has 28. The message
             // prints the shape with the row width first, as ggml orders dimensions.
             r.extra = [](GgufFixture &g) { g.tensor_f32("dec.embed.token.weight", {16, 27}, 7u); };
         }, "canary: dec.embed.token.weight shape [16,27] expected [16,28]"},
        {"Q8_0 convolution weight", [](ModelRecipe &r) {
             // Q8_0 stores a row in blocks of 32 values, so the kernel is made 32 wide to let the
             // fixture hold the weight in this type. The load then has a well-formed tensor to
             // refuse for its type alone.
             r.dims.kernel = 32;
             r.tensor_types["enc.blocks.0.conv.depthwise.weight"] = GGML_TYPE_Q8_0;
         }, "canary: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
    };
    // The full load is used, not the header-only one, because the last rows are refused for their
    // tensors. The model is local to the lambda, so nothing carries over from one case to the
    // next.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

// The engine's language reader refuses the key first (silently); the family's reader names it.
TEST(CanaryLoad, TranslationPairsOfTheWrongType) {
    ModelRecipe recipe;
    recipe.overrides["stt.translation.pairs"] = uint32_t{1};
    // Held here instead of inside load_recipe, because the Loader further down opens the same file
    // again.
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, recipe, nullptr));
    ModelPtr model;
    EXPECT_EQ(load_model(path, model, true), TRANSCRIBE_ERR_GGUF);
    transcribe::Loader loader;
    ASSERT_EQ(loader.open(path.c_str()), TRANSCRIBE_OK);
    ca::CanaryHParams hp;
    // Set up after the load above, so the message found below can come from the direct call to the
    // family's reader alone.
    LogCapture log;
    EXPECT_EQ(ca::read_canary_hparams(loader.gguf, hp), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary: stt.translation.pairs wrong type"));
    // No metadata at all is a caller's mistake and gets a status of its own, apart from that of a
    // bad file.
    EXPECT_EQ(ca::read_canary_hparams(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(CanaryLoad, EosFallsBackToEndOfTextAndOnlyBothMissingFails) {
    ModelRecipe no_eos;
    no_eos.removed = {"tokenizer.ggml.eos_token_id"};
    // 16 lies inside the vocabulary of 28, so it passes the range check and becomes eos_id.
    no_eos.overrides["stt.canary.special.endoftext_id"] = uint32_t{16};
    ModelPtr model;
    ASSERT_EQ(load_recipe(no_eos, model, nullptr, true), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(model).hp.eos_id, 16);

    // An end-of-text id of -1 names no token.
    ModelRecipe neither;
    neither.removed = {"tokenizer.ggml.eos_token_id"};
    // Stored as a signed integer, since -1 does not fit the unsigned type of the other ids. The
    // key is thus present and of an accepted type, and it is the value that leaves decoding
    // without an end token.
    neither.overrides["stt.canary.special.endoftext_id"] = int32_t{-1};
    LogCapture log;
    EXPECT_EQ(load_recipe(neither, model, nullptr, true), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary: GGUF tokenizer has no eos_token_id and no "
                                                   "stt.canary.special.endoftext_id — regenerate GGUF"));
}

TEST(CanaryLoad, KeysReadAsListedWithTheirDefaults) {
    ModelRecipe recipe;
    // A power of two other than the fixture's value would also do; 400 is refused in the table of
    // malformed files.
    recipe.overrides["stt.frontend.n_fft"] = uint32_t{512};
    // "de" again in general.languages and a code without a token key: entered once, and not at all.
    recipe.overrides["general.languages"] = std::vector<std::string>{"de", "fr", "it"};
    // Two optional keys with different kinds of default: the pad mode falls back to a usable name,
    // the special id to -1.
    recipe.removed = {"stt.frontend.pad_mode", "stt.canary.special.translate_id"};
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, nullptr, true), TRANSCRIBE_OK);
    const ca::CanaryHParams &hp = as_model(model).hp;
    // languages and language_ids run in parallel, so an index found in one is used in the other:
    // en is 6, de is 7, fr is 8. Entering "de" twice or "it" without an id would shift or break
    // that pairing, hence the check of both lists in full.
    EXPECT_EQ(hp.languages, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(hp.language_ids, (std::vector<int32_t>{6, 7, 8}));
    EXPECT_EQ(hp.pad_mode, "reflect");
    // -1 stands for a special id the file does not give. Prompt building has to test for it before
    // using the id as a token.
    EXPECT_EQ(hp.special.translate, -1);
    // Slot 0 of the pair is the id for punctuation switched off.
    EXPECT_EQ(hp.special.pnc[0], piece_id("<|nopnc|>")); // read from an INT32 key
    EXPECT_EQ(hp.special.itn, -1);
    EXPECT_FALSE(hp.use_bias);
    EXPECT_TRUE(hp.pre_ln);
    EXPECT_EQ(hp.translation_pairs, (std::vector<std::string>{"en>de"}));
    EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "de"}));
}

// Sub-tokenizer lists that disagree are dropped without an error; with them goes the prefix feature.
TEST(CanaryLoad, TranscriptPrefixFeatureFollowsFormatAndTokenizers) {
    // features is a bit mask indexed by the feature's enum value, so the value has to be shifted
    // before it is compared.
    const uint64_t prefix_bit = uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
    struct Row {
        const char *name;
        // Applied to a fresh recipe, so the rows do not build on one another.
        std::function<void(ModelRecipe &)> edit;
        bool prefix;
        // The expected length of both lang_codes and lang_offsets after the load.
        size_t sub_tokenizers;
    };
    // The feature needs the canary2 format and a way to encode the prefix: either one tokenizer
    // for all languages or usable per-language lists. The second row has no lists and keeps the
    // feature, as the single tokenizer takes their place. The last row keeps both sub-tokenizers
    // and still lacks the feature, because of its format. One size against two offsets empties the
    // lists altogether instead of keeping the entry that matches.
    const std::vector<Row> rows = {
        {"canary2 with sub-tokenizers", [](ModelRecipe &) {}, true, 2},
        {"canary2 single tokenizer", set_key("stt.canary.tokenizer.single_sp", true), true, 0},
        {"canary2 without lang_codes", drop_key("stt.canary.tokenizer.lang_codes"), false, 0},
        {"sizes shorter than offsets", set_key("stt.canary.tokenizer.lang_sizes", std::vector<int32_t>{6}), false, 0},
        {"offsets as strings",
         set_key("stt.canary.tokenizer.lang_offsets", std::vector<std::string>{"17", "23"}), false, 0},
        {"canary format", set_key("stt.canary.tokenizer.prompt_format", std::string("canary")), false, 2},
    };
    for (const Row &row : rows) {
        ModelRecipe recipe;
        row.edit(recipe);
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model, nullptr, true), TRANSCRIBE_OK) << row.name;
        const ca::CanaryModel &m = as_model(model);
        EXPECT_EQ((m.features & prefix_bit) != 0, row.prefix) << row.name;
        // Bits 3 and 4 stay set in all rows, so dropping the prefix bit must leave its neighbours
        // alone.
        EXPECT_EQ(m.features & 0x18u, 0x18u) << row.name;
        // The lists are checked together because they are dropped together: a code left without
        // its offset would be looked up past the end of the other list.
        EXPECT_EQ(m.hp.lang_codes.size(), row.sub_tokenizers) << row.name;
        EXPECT_EQ(m.hp.lang_offsets.size(), row.sub_tokenizers) << row.name;
    }
}

TEST(CanaryLoad, LimitsAndCapabilities) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, nullptr, true), TRANSCRIBE_OK);
    const ca::CanaryModel &m = as_model(model);
    EXPECT_EQ(m.variant, "canary");
    // 5000 encoder positions, 8 frames to a position and 160 samples to a frame are 6,400,000
    // samples, or 400,000 ms at 16 kHz. The product before the division is 6.4 billion, more than
    // 32 bits hold, hence the ull.
    EXPECT_EQ(m.caps.max_audio_ms, 5000ull * 8 * 160 * 1000 / 16000);
    EXPECT_EQ(m.caps.translate, 1);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(m.ctx_limits_known);
    // The decoder's own position limit, separate from the audio limit above, which comes from the
    // encoder.
    EXPECT_EQ(m.max_n_ctx, 64);
    EXPECT_EQ(m.ctx_prompt_reserve, 0);
    EXPECT_EQ(m.ctx_output_reserve, 512);
    // One encoder position covers 8 frames of 160 samples, 1280 samples, which last 80 ms at 16
    // kHz.
    EXPECT_DOUBLE_EQ(m.ms_per_ctx_position, 80.0);
    EXPECT_EQ(m.kv_elems_per_position, 2 * 16 * 2);

    ModelRecipe unlimited;
    // Zero positions means no stated limit, not no audio: the load accepts it and reports 0 ms.
    // The decoder's context of 64 is unaffected.
    unlimited.overrides["stt.canary.encoder.pos_emb_max_len"] = uint32_t{0};
    // The load puts another model into the same pointer, so m from above must not be used after
    // this line.
    ASSERT_EQ(load_recipe(unlimited, model, nullptr, true), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(model).caps.max_audio_ms, 0u);
    EXPECT_EQ(as_model(model).max_n_ctx, 64);
}

// A geometry the encoder graph does not build still loads; every run then fails in the encoder.
TEST(CanaryLoad, UnbuiltEncoderGeometryStillLoads) {
    ModelRecipe recipe;
    // 4 is positive and so passes the size check, which does not ask whether the graph can be
    // built for it.
    recipe.overrides["stt.canary.encoder.subsampling_factor"] = uint32_t{4};
    ModelPtr model;
    EXPECT_EQ(load_recipe(recipe, model, nullptr, true), TRANSCRIBE_OK);
}

TEST(CanaryLoad, PreparedWeightsMatchTheUnfusedValues) {
    // Filled with the values as written, before any preparation. Keys are the tensor names in the
    // file.
    std::map<std::string, TensorValues> v;
    ModelPtr model;
    // Needs the full load, since the prepared weights are read back below.
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, &v), TRANSCRIBE_OK);
    const ca::CanaryModel &m = as_model(model);
    ASSERT_EQ(m.w.enc_blocks.size(), 2u);
    // Without a projection the pointer stays null, and that is what later code can test.
    EXPECT_EQ(m.w.proj_w, nullptr);
    // The head is a tensor of its own and does not share the token table, so a change to one must
    // not be expected in the other.
    EXPECT_NE(m.w.head_w, m.w.token_embedding);
    for (size_t b = 0; b < m.w.enc_blocks.size(); ++b) {
        const ca::CanaryBlock &k = m.w.enc_blocks[b];
        const std::string p = "enc.blocks." + std::to_string(b) + ".";
        ASSERT_NE(k.bn_scale, nullptr);
        ASSERT_NE(k.q_b, nullptr); // no bias folding in this family
        // Both vectors hold one value per channel and are indexed alike in the loop.
        const auto scale = read_back(k.bn_scale), shift = read_back(k.bn_shift);
        for (size_t c = 0; c < scale.size(); ++c) {
            // Batch normalisation at inference is (x - mean) / sqrt(var + eps) * weight + bias,
            // which is x * s + (bias - mean * s). With weight 2, variance 4, mean 1 and bias 0.5,
            // s is about 1 and the shift about -0.5. The eps belongs inside the root, where it
            // keeps a zero variance from dividing by zero.
            const double s = v[p + "conv.bn.weight"].values[c] / std::sqrt(v[p + "conv.bn.running_var"].values[c] + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-6) << b;
            // Uses the unrounded double s and not scale[c], so an error in the stored scale does
            // not hide one in the shift.
            EXPECT_NEAR(shift[c], v[p + "conv.bn.bias"].values[c] - v[p + "conv.bn.running_mean"].values[c] * s, 1e-6);
        }
    }
    ModelRecipe half;
    // Half-precision matrices, to see which convolution weights the load converts and which it
    // leaves.
    half.matrix_type = GGML_TYPE_F16;
    half.dims.proj = true;
    ASSERT_EQ(load_recipe(half, model), TRANSCRIBE_OK);
    EXPECT_NE(as_model(model).w.proj_w, nullptr);
    for (const ca::CanaryBlock &k : as_model(model).w.enc_blocks) {
        // The two pointwise weights come out as F32 though the file holds F16, while the depthwise
        // weight keeps its type. Code that reads these tensors has to go by the type of the tensor
        // and not by that of the file.
        EXPECT_EQ(k.pw1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(k.pw2_w->type, GGML_TYPE_F32);
        EXPECT_EQ(k.dw_w->type, GGML_TYPE_F16);
    }
}

TEST(CanaryLoad, SessionsTakeTheirSettings) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    // The session gets a bare pointer to the model. It is declared after the model and is
    // therefore destroyed first.
    SessionPtr s = new_session(model.get(), 3, 40, 2);
    ASSERT_NE(s, nullptr);
    auto &cs = static_cast<ca::CanarySession &>(*s);
    EXPECT_EQ(cs.n_threads, 3);
    // 40 is below the model's limit of 64 and is taken as asked.
    EXPECT_EQ(cs.n_ctx, 40);
    EXPECT_EQ(cs.kv_type, 2);
    // Neither flag is passed to new_session: both are on by default for a model loaded like this.
    EXPECT_TRUE(cs.encoder_flash);
    EXPECT_TRUE(cs.decoder_flash);
}

} // namespace
} // namespace tolva::test::canary
