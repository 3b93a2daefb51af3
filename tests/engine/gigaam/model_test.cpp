// Loading a gigaam model: every load-time check of a malformed file with its exact message, the
// defaults of a sound file, the session's buffers; and the family's own log-mel front end.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>

#include "arch/gigaam/frontend.h"
#include "arch/gigaam/model.h"
#include "gguf.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::gigaam {
namespace {

namespace gg = transcribe::gigaam;

// Writes the recipe to a temporary file and loads it into out. The -1 means the file could not be
// written, so load_model was never called. With header_only set, load_model is asked for the
// header alone, which is enough for tests that read just the hyperparameters.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// Adapter for expect_each_load_fails, which needs a function from recipe to status. It asks for a
// full load, so the rows about missing or mistyped tensors are reached as well as those about
// metadata, and the model is dropped on return.
int load_status(const ModelRecipe &recipe) {
    ModelPtr m;
    return load_recipe(recipe, m);
}

// The cast is unchecked: m must be non-null and come from a gigaam file, which is why the tests
// assert a successful load first. The reference is valid as long as m holds the model.
gg::GigaamModel &as_model(ModelPtr &m) { return static_cast<gg::GigaamModel &>(*m); }

// Switches the recipe to a CTC head before applying the edit, so the edit has the last word. The
// edit is captured by value because the returned lambda outlives this call.
auto ctc(std::function<void(RecipeEdits &)> edit) {
    return [edit](ModelRecipe &r) {
        r.dims.rnnt = false;
        edit(r);
    };
}
// Leaves a tensor out of the written file while the metadata still calls for it, so the failure
// comes from the tensor lookup and not from a key check.
auto drop_tensor(const std::string &name) {
    return [name](ModelRecipe &r) { r.removed_tensors.push_back(name); };
}

TEST(GigaamLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // Each row starts from the default recipe, so numbers its edit does not touch are that
    // recipe's own: 2 blocks of width 16, 16 mel bins, transform 64, window 48, hop 16, one
    // predictor layer of 8, joint 12, 11 classes. Raising a count through set_key changes the
    // metadata alone: with n_layers at 0x7fffffff the tensors still end at block 1, so the lookup
    // stops at block 2. Zero heads must be caught before the remainder is taken, since a remainder
    // by zero is undefined.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing head kind", drop_key("stt.gigaam.head_kind"),
         "gigaam: required KV \"stt.gigaam.head_kind\" missing or wrong type"},
        {"unknown head kind", set_key("stt.gigaam.head_kind", std::string("tdt")),
         "gigaam: unsupported stt.gigaam.head_kind=tdt"},
        {"capitalised encoder type", set_key("stt.gigaam.encoder.type", std::string("Conformer")),
         "gigaam: unsupported stt.gigaam.encoder.type=Conformer (expected conformer or zapformer)"},
        {"encoder type of the wrong type", set_key("stt.gigaam.encoder.type", uint32_t{1}),
         "gigaam: optional KV \"stt.gigaam.encoder.type\" has wrong type"},
        {"missing layer count", drop_key("stt.gigaam.encoder.n_layers"),
         "gigaam: required KV \"stt.gigaam.encoder.n_layers\" missing or wrong type"},
        {"missing conformer key", drop_key("stt.gigaam.encoder.subs_kernel_size"),
         "gigaam: required KV \"stt.gigaam.encoder.subs_kernel_size\" missing or wrong type"},
        {"heads do not divide", set_key("stt.gigaam.encoder.n_heads", uint32_t{3}),
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
        {"no heads", set_key("stt.gigaam.encoder.n_heads", uint32_t{0}),
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        {"other attention", set_key("stt.gigaam.encoder.self_attention_model", std::string("rel_pos")),
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"other convolution norm", set_key("stt.gigaam.encoder.conv_norm_type", std::string("batch_norm")),
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"no feed-forward width", set_key("stt.gigaam.encoder.d_ff", uint32_t{0}),
         "gigaam: encoder sizes must be positive (n_layers=2, d_model=16, d_ff=0)"},
        {"even module kernel", set_key("stt.gigaam.encoder.conv_kernel", uint32_t{4}),
         "gigaam: kernels must be odd and positive (subs_kernel_size=3, conv_kernel=4)"},
        {"even subsampling kernel", set_key("stt.gigaam.encoder.subs_kernel_size", uint32_t{2}),
         "gigaam: kernels must be odd and positive (subs_kernel_size=2, conv_kernel=3)"},
        {"zero module kernel", set_key("stt.gigaam.encoder.conv_kernel", uint32_t{0}),
         "gigaam: kernels must be odd and positive (subs_kernel_size=3, conv_kernel=0)"},
        {"language embedding width without codes", set_key("stt.gigaam.language.embedding_dim", uint32_t{4}),
         "gigaam: invalid language conditioning metadata"},
        {"language codes on a conformer", set_key("stt.gigaam.language.codes", std::vector<std::string>{"ru"}),
         "gigaam: invalid language conditioning metadata"},
        {"language codes of the wrong type", set_key("stt.gigaam.language.codes", uint32_t{1}),
         "gigaam: invalid language conditioning metadata"},
        {"missing predictor key", drop_key("stt.gigaam.predictor.hidden"),
         "gigaam: required KV \"stt.gigaam.predictor.hidden\" missing or wrong type"},
        {"max symbols zero", set_key("stt.gigaam.rnnt.max_symbols", int32_t{0}),
         "gigaam: stt.gigaam.rnnt.max_symbols must be positive, got 0"},
        {"predictor vocabulary differs", set_key("stt.gigaam.predictor.vocab", uint32_t{7}),
         "gigaam: pred_vocab (7) != joint_n_classes (11)"},
        {"no predictor layer", set_key("stt.gigaam.predictor.n_layers", uint32_t{0}),
         "gigaam: RNN-T sizes must be positive (hidden=8, n_layers=0, joint=12, classes=11)"},
        {"ctc width differs", ctc(set_key("stt.gigaam.head.feat_in", uint32_t{8})),
         "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
        {"ctc without classes", ctc(drop_key("stt.gigaam.head.num_classes")),
         "gigaam: required KV \"stt.gigaam.head.num_classes\" missing or wrong type"},
        {"ctc classes zero", ctc(set_key("stt.gigaam.head.num_classes", uint32_t{0})),
         "gigaam: stt.gigaam.head.num_classes must be positive, got 0"},
        {"encoder input differs from the mel bins", set_key("stt.frontend.num_mels", uint32_t{12}),
         "gigaam: stt.gigaam.encoder.feat_in=16 differs from stt.frontend.num_mels=12"},
        {"missing front-end key", drop_key("stt.frontend.mel_norm"),
         "gigaam: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
        {"window longer than the transform", set_key("stt.frontend.win_length", uint32_t{65}),
         "gigaam: invalid front-end sizes (num_mels=16, n_fft=64, win_length=65, hop_length=16)"},
        {"transform length zero", set_key("stt.frontend.n_fft", uint32_t{0}),
         "gigaam: invalid front-end sizes (num_mels=16, n_fft=0, win_length=48, hop_length=16)"},
        {"hop zero", set_key("stt.frontend.hop_length", uint32_t{0}),
         "gigaam: invalid front-end sizes (num_mels=16, n_fft=64, win_length=48, hop_length=0)"},
        {"no mel bins", [](ModelRecipe &r) {
             // Both keys go to zero together. Changing num_mels alone would leave it different
             // from the encoder's feat_in, and that has its own message, as the row with 12 mel
             // bins shows.
             r.overrides["stt.frontend.num_mels"] = uint32_t{0};
             r.overrides["stt.gigaam.encoder.feat_in"] = uint32_t{0};
         },
         "gigaam: invalid front-end sizes (num_mels=0, n_fft=64, win_length=48, hop_length=16)"},
        {"missing block tensor", drop_tensor("enc.blocks.1.conv.ln.bias"),
         "gigaam: missing tensor \"enc.blocks.1.conv.ln.bias\""},
        {"missing window", drop_tensor("frontend.window"), "gigaam: missing tensor \"frontend.window\""},
        {"missing second LSTM layer", set_key("stt.gigaam.predictor.n_layers", uint32_t{2}),
         "gigaam: missing tensor \"pred.lstm.1.Wx\""},
        // Counts far beyond the file's tensors stop at the first missing one, sizing nothing.
        {"huge block count", set_key("stt.gigaam.encoder.n_layers", uint32_t{0x7fffffff}),
         "gigaam: missing tensor \"enc.blocks.2.norm_ff1.weight\""},
        {"huge predictor depth", set_key("stt.gigaam.predictor.n_layers", uint32_t{0x7fffffff}),
         "gigaam: missing tensor \"pred.lstm.1.Wx\""},
        {"16-bit bias", [](ModelRecipe &r) { r.tensor_types["joint.enc.bias"] = GGML_TYPE_F16; },
         "gigaam: tensor \"joint.enc.bias\" type mismatch", true},
        {"language embedding without metadata",
         [](ModelRecipe &r) { r.extra = [](GgufFixture &g) { g.tensor_f32("lang.embed.weight", {4, 2}, 7); }; },
         "gigaam: language embedding present without conditioning metadata"},
    };
    // The helper runs each row through load_status. A new check in the loader needs a row here,
    // and a reworded message has to be changed in its row too.
    expect_each_load_fails(cases, load_status);
}

// The multi-rate recipe (three stages of 1, 2 and 1 layers at factors 1, 2, 2), then the edit.
auto zap(std::function<void(ModelRecipe &)> edit, std::vector<std::string> languages = {}) {
    // The multi-rate sizes replace r.dims before the edit runs, so an edit may adjust single
    // stages. Done the other way round, any change the edit made to dims would be lost.
    return [edit, languages](ModelRecipe &r) {
        r.dims = zapformer_dims(languages);
        edit(r);
    };
}
// Two codes, ru and en, give the recipe a full set of language tensors and keys, with FiLM at
// global layers 1 and 3. The rows using it then break one part of that set.
auto zap_lang(std::function<void(ModelRecipe &)> edit) { return zap(std::move(edit), {"ru", "en"}); }
// Fixes the element type to int32_t, so a braced list is written as an i32 array. The row on input
// scales relies on this: {1, 1, 1} has the right length but the wrong type for a key that must
// hold f32 values.
auto i32s(const std::string &key, std::vector<int32_t> v) { return set_key(key, std::move(v)); }

TEST(GigaamLoad, EveryMalformedMultiRateFileGivesItsStatusAndMessage) {
    // The two rows on bad geometry share this format. The arguments follow its order: stage,
    // layers, dim, heads, qdim, vdim, ff_mult, conv_kernel, downsampling.
    const std::string geometry = "gigaam: stage %d has unsupported geometry (layers=%d dim=%d heads=%d qdim=%d vdim=%d "
                                 "ff_mult=%d conv_kernel=%d downsampling=%d)";
    char odd_qdim[200], even_kernel[200];
    // Stage 0 is named although the edit sets qdim 3 in all three stages, because the stages are
    // checked in order and the first bad one ends the load.
    std::snprintf(odd_qdim, sizeof odd_qdim, geometry.c_str(), 0, 1, 8, 2, 3, 4, 2, 3, 1);
    // The edit gives kernels 3, 4 and 0, and stage 1 with its 4 is the one refused. Zero is a
    // legal value meaning that the stage has no convolution module, so the rule is zero or odd.
    std::snprintf(even_kernel, sizeof even_kernel, geometry.c_str(), 1, 2, 8, 2, 4, 2, 2, 4, 2);
    const std::string metadata = "gigaam: invalid language conditioning metadata";
    // The recipe has three stages, so every stage array needs three entries, counted against
    // stage_layers. Factors must be 1 or the largest one: in {1, 2, 4} the largest is 4, so stage
    // 1 with 2 is refused. FiLM layers must rise strictly and stay within 0 to n_layers - 1; the
    // recipe has 1 + 2 + 1 = 4 layers, so 3 is the last valid index and 4 fails.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"unknown activation", zap(set_key("stt.gigaam.encoder.activation", std::string("gelu"))),
         "gigaam: unsupported Zapformer activation 'gelu'"},
        {"non-causal front end", zap(set_key("stt.gigaam.encoder.causal_frontend", false)),
         "gigaam: stt.gigaam.encoder.causal_frontend=false is not supported (only the causal frontend of "
         "GigaAM-v4 is validated)"},
        {"missing rotation base", zap(drop_key("stt.gigaam.encoder.rope_base")),
         "gigaam: required KV \"stt.gigaam.encoder.rope_base\" missing or wrong type"},
        {"missing front-end channels", zap(drop_key("stt.gigaam.encoder.frontend_channels")),
         "gigaam: required i32 array KV \"stt.gigaam.encoder.frontend_channels\" is missing, empty, or not an "
         "i32 array"},
        {"two front-end channels", zap(i32s("stt.gigaam.encoder.frontend_channels", {2, 3})),
         "gigaam: invalid Zapformer frontend dimensions"},
        {"front-end channel zero", zap(i32s("stt.gigaam.encoder.frontend_channels", {2, 0, 4})),
         "gigaam: invalid Zapformer frontend dimensions"},
        {"subsampling by 8", zap(set_key("stt.gigaam.encoder.subsampling_factor", uint32_t{8})),
         "gigaam: invalid Zapformer frontend dimensions"},
        {"six mel bins", zap([](ModelRecipe &r) {
             // The encoder input and the mel bins are lowered together, so they still agree and
             // the size itself is what gets refused.
             r.overrides["stt.gigaam.encoder.feat_in"] = uint32_t{6};
             r.overrides["stt.frontend.num_mels"] = uint32_t{6};
         }),
         "gigaam: invalid Zapformer frontend dimensions"},
        {"empty stage array", zap(i32s("stt.gigaam.encoder.stage_heads", {})),
         "gigaam: required i32 array KV \"stt.gigaam.encoder.stage_heads\" is missing, empty, or not an i32 array"},
        {"input scales of the wrong type", zap(i32s("stt.gigaam.encoder.stage_input_scales", {1, 1, 1})),
         "gigaam: required f32 array KV \"stt.gigaam.encoder.stage_input_scales\" is missing, empty, or not an "
         "f32 array"},
        {"qdim one entry short", zap(i32s("stt.gigaam.encoder.stage_qdim", {4, 4})),
         "gigaam: stt.gigaam.encoder.stage_qdim has 2 entries, expected 3 (the length of "
         "stt.gigaam.encoder.stage_layers)"},
        {"one input scale too many",
         zap(set_key("stt.gigaam.encoder.stage_input_scales", std::vector<float>{1, 1, 1, 1})),
         "gigaam: stt.gigaam.encoder.stage_input_scales has 4 entries, expected 3 (the length of "
         "stt.gigaam.encoder.stage_layers)"},
        {"missing residual scales", zap(drop_key("stt.gigaam.encoder.stage_2.residual_scales")),
         "gigaam: required f32 array KV \"stt.gigaam.encoder.stage_2.residual_scales\" is missing, empty, or not "
         "an f32 array"},
        {"three layers with three residual scales",
         zap([](ModelRecipe &r) {
             // A stage needs one more residual scale than it has layers, so three layers call for
             // four. Setting the count in dims keeps the total layer count in step, and the
             // override then supplies three scales, leaving that as the one mismatch.
             r.dims.stages[1].layers = 3;
             r.overrides["stt.gigaam.encoder.stage_1.residual_scales"] = std::vector<float>{1, 1, 1};
         }),
         "gigaam: stage 1 residual scale count does not match layers"},
        {"odd qdim", zap(i32s("stt.gigaam.encoder.stage_qdim", {3, 3, 3})), odd_qdim},
        {"even convolution kernel", zap(i32s("stt.gigaam.encoder.stage_conv_kernel", {3, 4, 0})), even_kernel},
        {"downsampling 1, 2, 4", zap(i32s("stt.gigaam.encoder.stage_downsampling", {1, 2, 4})),
         "gigaam: stage 1 downsampling 2 is not supported (each stage must use 1 or the largest factor, 4)"},
        // The window plan divides by 526 minus the largest factor.
        {"largest factor 526", zap(i32s("stt.gigaam.encoder.stage_downsampling", {1, 526, 526})),
         "gigaam: stage 1 downsampling 526 is not supported (each stage must use 1 or the largest factor, 526)"},
        {"largest factor beyond 526", zap(i32s("stt.gigaam.encoder.stage_downsampling", {1000, 1, 1})),
         "gigaam: stage 0 downsampling 1000 is not supported (each stage must use 1 or the largest factor, 1000)"},
        {"qdim differs from stage 0", zap(i32s("stt.gigaam.encoder.stage_qdim", {4, 6, 4})),
         "gigaam: stage 1 qdim 6 differs from stage 0 qdim 4"},
        {"layer counts do not add up", zap(set_key("stt.gigaam.encoder.n_layers", uint32_t{5})),
         "gigaam: Zapformer stage layer counts do not match n_layers"},
        {"encoder input differs from the mel bins", zap(set_key("stt.frontend.num_mels", uint32_t{12})),
         "gigaam: stt.gigaam.encoder.feat_in=16 differs from stt.frontend.num_mels=12"},
        {"FiLM layers 2, 2", zap_lang(i32s("stt.gigaam.language.film_layers", {2, 2})), metadata},
        {"FiLM layers 3, 1", zap_lang(i32s("stt.gigaam.language.film_layers", {3, 1})), metadata},
        {"FiLM layer at n_layers", zap_lang(i32s("stt.gigaam.language.film_layers", {1, 4})), metadata},
        {"FiLM layer below 0", zap_lang(i32s("stt.gigaam.language.film_layers", {-1, 1})), metadata},
        {"no FiLM layers", zap_lang(drop_key("stt.gigaam.language.film_layers")), metadata},
        {"no embedding width", zap_lang(drop_key("stt.gigaam.language.embedding_dim")), metadata},
        {"embedding width zero", zap_lang(set_key("stt.gigaam.language.embedding_dim", uint32_t{0})), metadata},
        {"empty code list", zap_lang(set_key("stt.gigaam.language.codes", std::vector<std::string>{})), metadata},
        {"codes on a CTC head", zap_lang([](ModelRecipe &r) { r.dims.rnnt = false; }),
         metadata},
        {"code \"auto\"", zap_lang(set_key("stt.gigaam.language.codes", std::vector<std::string>{"ru", "auto"})),
         "gigaam: invalid or duplicate language code 'auto'"},
        {"empty code", zap_lang(set_key("stt.gigaam.language.codes", std::vector<std::string>{"", "ru"})),
         "gigaam: invalid or duplicate language code ''"},
        {"repeated code", zap_lang(set_key("stt.gigaam.language.codes", std::vector<std::string>{"ru", "en", "ru"})),
         "gigaam: invalid or duplicate language code 'ru'"},
        // Tensors.
        {"missing front-end output", zap(drop_tensor("enc.frontend.out.weight")),
         "gigaam: missing tensor \"enc.frontend.out.weight\""},
        {"missing stage layer norm", zap(drop_tensor("enc.stages.2.layers.0.out_norm.weight")),
         "gigaam: missing tensor \"enc.stages.2.layers.0.out_norm.weight\""},
        {"missing second feed-forward", zap(drop_tensor("enc.stages.1.layers.1.ff2.out.bias")),
         "gigaam: missing tensor \"enc.stages.1.layers.1.ff2.out.bias\""},
        {"missing FiLM at global layer 3", zap_lang(drop_tensor("lang.film.3.weight")),
         "gigaam: missing tensor \"lang.film.3.weight\""},
        {"embedding with as many rows as codes", zap_lang([](ModelRecipe &r) {
             // The recipe's own embedding is removed first, so that the file does not hold two
             // tensors of the same name.
             r.removed_tensors.push_back("lang.embed.weight");
             // Two rows for two codes is one too few: the embedding holds one row more than there
             // are codes, so ru and en need three.
             r.extra = [](GgufFixture &g) { g.tensor_f32("lang.embed.weight", {4, 2}, 7); };
         }),
         "gigaam: missing or incomplete language embedding or fusion bias"},
        {"missing fusion bias", zap_lang(drop_tensor("lang.fusion.0.bias")),
         "gigaam: missing or incomplete language embedding or fusion bias"},
        {"missing second fusion", zap_lang(drop_tensor("lang.fusion.1.weight")),
         "gigaam: missing tensor \"lang.fusion.1.weight\""},
        {"embedding without metadata",
         zap([](ModelRecipe &r) { r.extra = [](GgufFixture &g) { g.tensor_f32("lang.embed.weight", {4, 2}, 7); }; }),
         "gigaam: language embedding present without conditioning metadata"},
    };
    expect_each_load_fails(cases, load_status);
}

TEST(GigaamLoad, AMultiRateHeaderGivesItsStagesAndLanguageSlots) {
    ModelRecipe r;
    r.dims = zapformer_dims({"ru", "en"});
    r.dims.stages[1].layers = 3; // three layers, four residual scales
    r.overrides["stt.gigaam.encoder.activation"] = std::string("swish");
    // The file claims language detection, yet the loaded capability must read 0, as checked below:
    // the family does not take this flag from the file.
    r.overrides["stt.capability.lang_detect"] = true;
    // With the key absent the load must succeed and causal_frontend must come out true. An
    // explicit false is refused, as the table above shows.
    r.removed = {"stt.gigaam.encoder.causal_frontend"};
    ModelPtr m;
    ASSERT_EQ(load_recipe(r, m, true), TRANSCRIBE_OK);
    const gg::GigaamHParams &hp = as_model(m).hp;
    EXPECT_TRUE(hp.swish);
    EXPECT_TRUE(hp.causal_frontend);
    // The total follows the edited stage: 1 + 3 + 1 layers.
    EXPECT_EQ(hp.n_layers, 5);
    EXPECT_EQ(hp.max_downsampling, 2);
    ASSERT_EQ(hp.stages.size(), 3u);
    // Exact comparison is sound here, since these values are multiples of 1/8 and have exact
    // binary forms.
    EXPECT_EQ(hp.stages[1].residual_scales, (std::vector<float>{0.5f, 0.625f, 0.75f, 0.875f}));
    EXPECT_EQ(hp.stages[2].input_scale, 0.5f);
    EXPECT_EQ(hp.stages[2].conv_kernel, 0);
    EXPECT_EQ(hp.stages[2].vdim, 4);
    EXPECT_EQ(hp.film_layers, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(hp.language_embedding_dim, 4);
    EXPECT_EQ(as_model(m).caps.lang_detect, 0);
    // The word auto is accepted as a request although it is refused as a code stored in the file,
    // which keeps the two meanings apart.
    for (const char *code : {"ru", "en", "auto"}) EXPECT_TRUE(m->accepts_language(code)) << code;
    EXPECT_FALSE(m->accepts_language("de"));
}

TEST(GigaamLoad, LargestFactorsBelowTheLimitAreAccepted) {
    // The window plan divides by 526 minus the largest factor, so 525 is the last usable value and
    // leaves a divisor of 1. The other value, 2, is the factor the recipe uses by default.
    for (int32_t e : {2, 525}) {
        ModelRecipe r;
        r.dims = zapformer_dims();
        r.overrides["stt.gigaam.encoder.stage_downsampling"] = std::vector<int32_t>{1, e, e};
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), TRANSCRIBE_OK) << e;
        EXPECT_EQ(as_model(m).hp.max_downsampling, e);
    }
}

// A multi-rate file's header, and its tensor directory bound as the loader binds it.
struct BoundFile {
    ModelPtr model;
    ggml_context *ctx = nullptr;
    gguf_context *gguf = nullptr;
    // Holds pointers to tensors that belong to ctx, so they may be used only while this object
    // lives.
    gg::GigaamWeights w;
    // Stays -1 if the file cannot be written, loaded or opened. In that case w was never bound, so
    // a test must assert the status before it looks at a weight.
    int status = -1;

    explicit BoundFile(const ModelRecipe &r) {
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        // The header is loaded first because binding needs its hyperparameters to know how many
        // stages and layers to look up.
        if (!write_model(path, r, nullptr) || load_model(path, model, true) != TRANSCRIBE_OK) return;
        // With no_alloc the context gets tensor descriptors without their data. Names, types and
        // shapes can be read, but the data pointers must not be.
        gguf = gguf_init_from_file(path.c_str(), gguf_init_params{.no_alloc = true, .ctx = &ctx});
        if (gguf != nullptr) status = gg::build_gigaam_weights(ctx, as_model(model).hp, w);
    }
    // gguf_free does not release the ggml context created alongside it, so the two are freed
    // separately. Either may be null when the constructor returned early.
    ~BoundFile() {
        if (ctx != nullptr) ggml_free(ctx);
        if (gguf != nullptr) gguf_free(gguf);
    }
};

TEST(GigaamWeights, FilmTensorsAreBoundAtTheirGlobalLayerIndices) {
    ModelRecipe r;
    r.dims = zapformer_dims({"ru"});
    // The fields run in the order of the geometry message: layers, dim, heads, qdim, vdim,
    // ff_mult, conv_kernel, downsampling. The second stage thus has four layers, kernel 0 and
    // factor 2.
    r.dims.stages = {{3, 8, 2, 4, 4, 2, 3, 1}, {4, 8, 2, 4, 4, 2, 0, 2}};
    // Global indices count on across stages. Index 2 is the last layer of stage 0, which has three
    // layers, and index 5 is 3 + 2, the third layer of stage 1.
    r.dims.film_layers = {2, 5};
    BoundFile f(r);
    ASSERT_EQ(f.status, TRANSCRIBE_OK);
    ASSERT_EQ(f.w.stages.size(), 2u);
    ASSERT_EQ(f.w.stages[0].layers.size(), 3u);
    ASSERT_EQ(f.w.stages[1].layers.size(), 4u);
    for (size_t s = 0; s < 2; ++s) {
        for (size_t j = 0; j < f.w.stages[s].layers.size(); ++j) {
            const gg::ZapformerLayerWeights &k = f.w.stages[s].layers[j];
            // Both FiLM layers fall on position 2 within their stage, so one test serves both. The
            // tensor names checked after the loop tell them apart, as 2 and 5.
            const bool film = j == 2;
            EXPECT_EQ(k.film_w != nullptr, film) << s << "/" << j;
            EXPECT_EQ(k.film_b != nullptr, film) << s << "/" << j;
            // The second stage has no convolution module and no second feed-forward.
            const bool conv = s == 0;
            // Absent modules must leave null pointers and still bind with an OK status, so code
            // that uses these weights can tell from the pointer whether the module exists.
            for (ggml_tensor *t : {k.conv_in_w, k.conv_dw_w, k.conv_mean_w, k.conv_out_w, k.ff2_in_w, k.ff2_out_b}) {
                EXPECT_EQ(t != nullptr, conv) << s << "/" << j;
            }
        }
    }
    EXPECT_STREQ(ggml_get_name(f.w.stages[0].layers[2].film_w), "lang.film.2.weight");
    EXPECT_STREQ(ggml_get_name(f.w.stages[1].layers[2].film_b), "lang.film.5.bias");
    // One code gives two rows, by the rule of codes plus one.
    EXPECT_EQ(f.w.lang_embed->ne[1], 2);
    EXPECT_EQ(f.w.fusion0_w->ne[1], 6);
    // The conformer's own weights stay unbound for a multi-rate file.
    EXPECT_TRUE(f.w.blocks.empty());
    EXPECT_EQ(f.w.sub_conv0_w, nullptr);
}

TEST(GigaamWeights, TheFrontEndOutputTakesTheFlattenedChannelsAndMelPositions) {
    ModelRecipe r;
    r.dims = zapformer_dims();
    // 64 mel bins tell the true count of positions from a plain division: a quarter of 64 would be
    // 16 positions and 1024 inputs, not the 960 expected below.
    r.dims.mels = 64;
    r.dims.frontend_channels = {4, 8, 64};
    // A CTC head shows the other side of the choice: its matrix is bound, while the predictor
    // embedding stays null.
    r.dims.rnnt = false;
    BoundFile f(r);
    ASSERT_EQ(f.status, TRANSCRIBE_OK);
    ASSERT_NE(f.w.fe_out_w, nullptr);
    EXPECT_EQ(f.w.fe_out_w->ne[0], 960); // 64 channels x 15 mel positions
    EXPECT_EQ(f.w.fe_out_w->ne[1], 16);
    EXPECT_NE(f.w.ctc_w, nullptr);
    EXPECT_EQ(f.w.pred_embed, nullptr);
    EXPECT_EQ(f.w.lang_embed, nullptr);
}

TEST(GigaamLoad, ASoundFileGivesTheFamilyDefaults) {
    ModelRecipe r;
    // Both keys are optional: without them the encoder type falls back to conformer and the symbol
    // limit to 10.
    r.removed = {"stt.gigaam.encoder.type", "stt.gigaam.rnnt.max_symbols"};
    r.overrides["stt.variant"] = std::string("");
    ModelPtr m;
    ASSERT_EQ(load_recipe(r, m), TRANSCRIBE_OK);
    const gg::GigaamModel &g = as_model(m);
    EXPECT_EQ(g.hp.encoder_type, "conformer");
    EXPECT_EQ(g.hp.max_symbols, 10);
    EXPECT_EQ(g.variant, "gigaam-v3-e2e-rnnt");
    EXPECT_EQ(g.caps.sample_rate, 16000);
    EXPECT_EQ(g.caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    // Masking with 0xC and comparing with the same value demands that both bits are set and
    // ignores all the others.
    EXPECT_EQ(g.features & 0xC, 0xCu);
    EXPECT_FALSE(g.backend_name.empty());
    // The host copies of the head and the front end's tables come from the file.
    EXPECT_EQ(g.host.lstm_wx.size(), 1u);
    EXPECT_EQ(g.host.joint_out_b.size(), static_cast<size_t>(n_classes()));
    // The file has an RNN-T head, so the CTC copy stays empty.
    EXPECT_TRUE(g.host.ctc_w.empty());
    // The window has win_length values, 48, and is not padded out to the transform length of 64.
    EXPECT_EQ(g.mel.window.size(), 48u);
    // A nonzero first value shows that the data was read, where a buffer merely sized would hold
    // zeros.
    EXPECT_NE(g.mel.window[0], 0.0f);
}

TEST(GigaamLoad, QuantisedDecoderWeightsAreReadBackAsFloats) {
    ModelRecipe r;
    // Q8_0 packs values in blocks of 32, so the row length of each quantised matrix must be a
    // multiple of 32. The default widths of 8, 12 and 16 are not, hence the larger sizes below.
    r.matrix_type = GGML_TYPE_Q8_0;
    r.dims.pred_hidden = 32; // Q8_0 rows hold 32 values
    r.dims.joint = 32;
    r.dims.d = 32;
    r.dims.d_ff = 64;
    r.dims.heads = 2;
    std::map<std::string, TensorValues> values;
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, r, &values));
    ModelPtr m;
    ASSERT_EQ(load_model(path, m), TRANSCRIBE_OK);
    // The comparison is exact, so values must hold the numbers as they come back from Q8_0, after
    // rounding, and the loader must decode them in the same way.
    EXPECT_EQ(as_model(m).host.lstm_wx[0], values.at("pred.lstm.0.Wx").values);
    EXPECT_EQ(as_model(m).host.joint_out_w, values.at("joint.out.weight").values);
}

TEST(GigaamSession, BuffersAboveFourMebibytesAreFreedWhenTheScratchIsReleased) {
    ModelPtr m;
    ASSERT_EQ(load_recipe(ModelRecipe{}, m), TRANSCRIBE_OK);
    SessionPtr s = new_session(m.get());
    ASSERT_TRUE(s);
    auto &gs = static_cast<gg::GigaamSession &>(*s);
    // 4 MiB is 4194304 bytes, or 1048576 floats of four bytes. One float more puts this buffer
    // just over the limit.
    gs.mel.resize((size_t{4} << 20) / sizeof(float) + 1);
    gs.window_mel.resize(1000);
    // Exactly 4 MiB must be kept, so the limit is tested as strictly greater.
    gs.encoder_out.resize((size_t{4} << 20) / sizeof(float));
    gs.release_scratch();
    // Capacity is checked and not size, because clearing a vector empties it but keeps its memory.
    EXPECT_EQ(gs.mel.capacity(), 0u);
    EXPECT_GE(gs.window_mel.capacity(), 1000u);
    EXPECT_GE(gs.encoder_out.capacity(), (size_t{4} << 20) / sizeof(float));
}

TEST(GigaamSession, AModelOfAnotherFamilyGetsNoSession) {
    // A plain base object is no GigaamModel, so init_context has to recognise the family before it
    // casts. On refusal the output pointer must still be null.
    transcribe_model other;
    transcribe_session_params sp{};
    transcribe_session *s = nullptr;
    EXPECT_EQ(gg::arch.init_context(&other, &sp, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
}

// A front end with the given sizes, a seeded window and a non-negative filterbank.
gg::GigaamMelFrontend frontend(int n_fft, int win, int hop, int mels) {
    gg::GigaamMelFrontend f;
    f.n_fft = n_fft;
    // The spectrum of a real signal is symmetric, so n_fft / 2 + 1 bins carry it all: 33 for a
    // transform of 64 and 201 for 400.
    f.n_bins = n_fft / 2 + 1;
    f.win_length = win;
    f.hop_length = hop;
    f.n_mels = mels;
    f.window = seeded_values(3, static_cast<size_t>(win));
    f.filterbank = seeded_values(4, static_cast<size_t>(mels * f.n_bins));
    // Negative weights could make a mel sum negative, and the lower clamp would then hide
    // differences between the two computations.
    for (float &v : f.filterbank) v = std::fabs(v);
    return f;
}

// The log-mel of one frame from a naive DFT in double precision.
std::vector<double> naive_frame(const gg::GigaamMelFrontend &f, const float *x) {
    std::vector<double> power(static_cast<size_t>(f.n_bins));
    for (int k = 0; k < f.n_bins; ++k) {
        std::complex<double> acc = 0;
        // Stopping at win_length while the phase below divides by n_fft amounts to padding the end
        // of the frame with zeros. The caller must provide win_length readable samples from x.
        for (int j = 0; j < f.win_length; ++j) {
            acc += static_cast<double>(x[j]) * f.window[static_cast<size_t>(j)] *
                   std::polar(1.0, -2.0 * M_PI * k * j / f.n_fft);
        }
        // std::norm gives the squared magnitude, so this is power and needs no further squaring.
        power[static_cast<size_t>(k)] = std::norm(acc);
    }
    std::vector<double> mel(static_cast<size_t>(f.n_mels));
    for (int m = 0; m < f.n_mels; ++m) {
        double s = 0;
        // The filterbank is stored by rows, one per mel band, so band m starts at m * n_bins.
        for (int k = 0; k < f.n_bins; ++k) s += f.filterbank[static_cast<size_t>(m * f.n_bins + k)] * power[static_cast<size_t>(k)];
        // The clamp comes before the logarithm, which keeps silence finite: the lowest possible
        // result is ln(1e-9), about -20.72.
        mel[static_cast<size_t>(m)] = std::log(std::clamp(s, 1e-9, 1e9));
    }
    return mel;
}

TEST(GigaamFrontend, FramesStartAtTheSignalStartWithoutPadding) {
    const gg::GigaamMelFrontend f = frontend(64, 48, 16, 4);
    const struct {
        // The count is 1 + (samples - 48) / 16 in whole numbers, and 0 below 48 samples. For 63
        // samples, 15 / 16 gives 0 and so one frame; 64 samples give two. A partial frame at the
        // end is dropped.
        int samples, frames;
    } cases[] = {{48, 1}, {48 + 16 - 1, 1}, {48 + 16, 2}, {47, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(f.n_frames_for(c.samples), c.frames) << c.samples;
        const std::vector<float> x(static_cast<size_t>(c.samples), 0.25f);
        std::vector<float> out;
        // Starting at -1 makes sure the count compared below was written by compute.
        int32_t n = -1;
        const int st = f.compute(x.data(), c.samples, out, n, 1);
        if (c.frames == 0) {
            EXPECT_EQ(st, TRANSCRIBE_ERR_INVALID_ARG);
        } else {
            ASSERT_EQ(st, TRANSCRIBE_OK);
            EXPECT_EQ(n, c.frames);
            EXPECT_EQ(out.size(), static_cast<size_t>(4 * c.frames));
        }
    }
    std::vector<float> out;
    int32_t n = 0;
    // 100 samples would be enough for four frames, so the null pointer is the one reason for the
    // refusal.
    EXPECT_EQ(f.compute(nullptr, 100, out, n, 1), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GigaamFrontend, MatchesANaiveTransformWithTheWindowAtTheFrameStart) {
    // 400 = 16 x 25 ends in a direct odd-length transform; 64 halves down to single values. The
    // window is shorter than the transform, so it must sit at the frame's start.
    for (const auto &[n_fft, win] : {std::pair{400, 320}, std::pair{64, 40}}) {
        const gg::GigaamMelFrontend f = frontend(n_fft, win, 160, 6);
        // Window plus two hops is exactly three frames, and the last one ends on the last sample.
        // With the 40-sample window the hop is longer than the window, so the samples between
        // frames are skipped.
        const std::vector<float> x = noisy_sine(static_cast<size_t>(win + 2 * 160), 9);
        std::vector<float> out;
        int32_t n = 0;
        ASSERT_EQ(f.compute(x.data(), static_cast<int64_t>(x.size()), out, n, 1), TRANSCRIBE_OK);
        ASSERT_EQ(n, 3);
        for (int t = 0; t < n; ++t) {
            // Frame t starts t hops into the signal, with no centring.
            const std::vector<double> want = naive_frame(f, x.data() + t * 160);
            for (int m = 0; m < f.n_mels; ++m) {
                // Output is stored band by band: the n frames of one mel band lie side by side, so
                // frame t of band m is at m * n + t. The tolerance applies to logarithms, so 1e-3
                // allows about 0.1 percent in power.
                EXPECT_NEAR(out[static_cast<size_t>(m * n + t)], want[static_cast<size_t>(m)], 1e-3)
                    << "n_fft " << n_fft << " frame " << t << " mel " << m;
            }
        }
    }
}

TEST(GigaamFrontend, SilenceGivesTheLowerClampEverywhere) {
    const gg::GigaamMelFrontend f = frontend(400, 400, 160, 8);
    // 1200 samples give 1 + 800 / 160 = 6 frames, so 48 values are checked over the 8 bands.
    const std::vector<float> x(1200, 0.0f);
    std::vector<float> out;
    int32_t n = 0;
    ASSERT_EQ(f.compute(x.data(), 1200, out, n, 1), TRANSCRIBE_OK);
    // This is ln(1e-9) as a float: zero power is raised to the lower clamp before the logarithm.
    for (float v : out) EXPECT_FLOAT_EQ(v, -20.7232666f);
}

TEST(GigaamFrontend, ThreadCountsDoNotChangeTheResult) {
    const gg::GigaamMelFrontend f = frontend(64, 48, 16, 5);
    const std::vector<float> x = noisy_sine(48 + 16 * 6, 2); // seven frames
    std::vector<float> one, many, automatic;
    int32_t n = 0;
    ASSERT_EQ(f.compute(x.data(), static_cast<int64_t>(x.size()), one, n, 1), TRANSCRIBE_OK);
    // 32 threads for seven frames covers the case of more threads than work.
    ASSERT_EQ(f.compute(x.data(), static_cast<int64_t>(x.size()), many, n, 32), TRANSCRIBE_OK);
    // A thread count of 0 is valid and must give the same result as an explicit one.
    ASSERT_EQ(f.compute(x.data(), static_cast<int64_t>(x.size()), automatic, n, 0), TRANSCRIBE_OK);
    // Equality is exact, so a frame's values must not depend on how the frames are shared out
    // among threads.
    EXPECT_EQ(one, many);
    EXPECT_EQ(one, automatic);
}

} // namespace
} // namespace tolva::test::gigaam
