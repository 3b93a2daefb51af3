// Loading a sensevoice model: every load-time check of a malformed file with its exact message (the
// special rows included: they index the 16-row prefix table), what a sound file gives, and sessions.
#include <gtest/gtest.h>

#include "arch/sensevoice/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::sensevoice {
namespace {

namespace sv = transcribe::sensevoice;

// Writes the recipe to a folder that lives only for this call and loads it from there; a test that
// needs the file or its values again writes its own. A failed write gives -1, before any load is
// tried.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked, so pass only a non-null model that load_recipe produced.
const sv::SenseVoiceModel &as_model(const ModelPtr &m) { return static_cast<const sv::SenseVoiceModel &>(*m); }

// Rebuilds the loader's message byte for byte; the escape is a UTF-8 em dash. The numbers are
// signed because the loader prints them after conversion: a tp block count of 0x80000000 shows up
// as -2147483648.
std::string invalid_encoder(int n_blocks, int tp, int d_model, int d_input, int heads, int d_ff, int kernel) {
    return "sensevoice: encoder hparams invalid (n_blocks=" + std::to_string(n_blocks) + " tp_blocks=" +
           std::to_string(tp) + " d_model=" + std::to_string(d_model) + " d_input=" + std::to_string(d_input) +
           " n_heads=" + std::to_string(heads) + " d_ff=" + std::to_string(d_ff) + " kernel=" + std::to_string(kernel) +
           " \xE2\x80\x94 kernel must be positive and odd)";
}

// Each case changes an otherwise sound recipe, whose sizes show in the expected messages: 3
// blocks, 1 tp block, d_model 32, d_input 64, 4 heads, d_ff 64, kernel 5. A case that alters
// several keys must still pass the checks that come before the one it aims at, or it gets their
// message instead.
TEST(SenseVoiceLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required size", drop_key("stt.sensevoice.encoder.d_ff"),
         "sensevoice: required KV \"stt.sensevoice.encoder.d_ff\" missing or wrong type"},
        {"size of the wrong type", set_key("stt.frontend.lfr_n", int32_t{6}),
         "sensevoice: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
        {"missing dither", drop_key("stt.frontend.dither"),
         "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"missing special row", drop_key("stt.sensevoice.special.woitn"),
         "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
        // The checks in their order.
        {"one block", set_key("stt.sensevoice.encoder.n_blocks", uint32_t{1}), invalid_encoder(1, 1, 32, 64, 4, 64, 5)},
        {"even kernel", set_key("stt.sensevoice.encoder.kernel_size", uint32_t{10}),
         invalid_encoder(3, 1, 32, 64, 4, 64, 10)},
        {"tp blocks beyond int32", set_key("stt.sensevoice.encoder.tp_blocks", uint32_t{0x80000000u}),
         invalid_encoder(3, -2147483647 - 1, 32, 64, 4, 64, 5)},
        {"heads do not divide", [](ModelRecipe &r) {
             // 512 and 3 are both positive, so the size check lets them through and the division
             // check is the one that fails: 512 = 3 * 170 + 2.
             r.overrides["stt.sensevoice.encoder.d_model"] = uint32_t{512};
             r.overrides["stt.sensevoice.encoder.n_heads"] = uint32_t{3};
         }, "sensevoice: encoder d_model (512) not divisible by n_heads (3)"},
        {"hop 0", set_key("stt.frontend.hop_length", uint32_t{0}), "sensevoice: frontend dimensions must be positive"},
        {"n_fft 0", set_key("stt.frontend.n_fft", uint32_t{0}), "sensevoice: frontend dimensions must be positive"},
        {"input width against the stacking", [](ModelRecipe &r) {
             // All three keys are set so that the message has known numbers: 80 * 6 = 480, while
             // 560 would need a stack of 7.
             r.overrides["stt.sensevoice.encoder.d_input"] = uint32_t{560};
             r.overrides["stt.frontend.num_mels"] = uint32_t{80};
             r.overrides["stt.frontend.lfr_m"] = uint32_t{6};
         }, "sensevoice: encoder d_input (560) must equal num_mels (80) \xC3\x97 lfr_m (6) = 480"},
        {"attention", set_key("stt.sensevoice.encoder.attention_type", std::string("mha")),
         "sensevoice: unsupported attention type \"mha\" (only \"sanm\" is implemented)"},
        {"front end", set_key("stt.frontend.type", std::string("mel")),
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"window", set_key("stt.frontend.window", std::string("hann")),
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"normalize", set_key("stt.frontend.normalize", std::string("global")),
         "sensevoice: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
        {"fbank style", set_key("stt.frontend.fbank_style", std::string("slaney")),
         "sensevoice: unsupported fbank_style \"slaney\" (only \"kaldi_htk\" is implemented)"},
        // The window's filterbank table is sized by it.
        {"window beyond a second", set_key("stt.frontend.win_length", uint32_t{1u << 30}),
         "sensevoice: frontend win_length (1073741824) is longer than 16000 samples"},
        // The special values go straight into the prefix table's gather.
        {"special row 16", set_key("stt.sensevoice.special.lang_en", uint32_t{16}),
         "sensevoice: stt.sensevoice.special.lang_en (16) is not a row of the 16-row prefix table"},
        {"special row beyond int32", set_key("stt.sensevoice.special.woitn", uint32_t{0xFFFFFFFFu}),
         "sensevoice: stt.sensevoice.special.woitn (4294967295) is not a row of the 16-row prefix table"},
        {"15-row prefix table", [](ModelRecipe &r) {
             // The sound table has to go first, as the replacement carries the same name. Its
             // ne[0] stays 64, the input width, so only the row count in ne[1] is wrong.
             r.removed_tensors = {"enc.embed.weight"};
             r.extra = [](GgufFixture &g) { g.tensor_f32("enc.embed.weight", {64, 15}, std::vector<float>(64 * 15, 0.1f)); };
         }, "sensevoice: tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 15"},
        {"tp norm without tp blocks", [](ModelRecipe &r) {
             // The final norm is required even with no tp blocks to feed it; the reference encoder
             // applies it in that case too.
             r.dims.tp_blocks = 0;
             r.removed_tensors = {"enc.tp_norm.bias"};
         }, "sensevoice: missing tensor \"enc.tp_norm.bias\""},
        {"missing block tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.encoders.1.attn.fsmn.weight"}; },
         "sensevoice: missing tensor \"enc.encoders.1.attn.fsmn.weight\""},
        {"BF16 FSMN kernel", [](ModelRecipe &r) { r.tensor_types["enc.tp_encoders.0.attn.fsmn.weight"] = GGML_TYPE_BF16; },
         "sensevoice: tensor \"enc.tp_encoders.0.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
    };
    // Every case gets a model pointer of its own, so nothing carries over from one load to the
    // next.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

TEST(SenseVoiceLoad, SoundFilesLoadWithTheirCapabilitiesAndFrontEnd) {
    ModelRecipe recipe;
    recipe.dims.tp_blocks = 0; // no tp blocks is a sound model
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    const sv::SenseVoiceModel &m = as_model(model);
    EXPECT_EQ(m.variant, "sensevoice-small");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.max_audio_ms, 30000);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.translate, 0);
    // Both bits of 0x28 (3 and 5) must be set; the remaining bits are not checked.
    EXPECT_EQ(m.features & 0x28u, 0x28u);
    EXPECT_EQ(m.hp.vocab_size, static_cast<int32_t>(pieces().size()));
    EXPECT_TRUE(m.hp.upscale_samples);
    EXPECT_TRUE(m.w.tp_encoders.empty());
    // Two, not three: the first of the recipe's 3 blocks is enc.encoders0.0, which is kept apart
    // from this list.
    EXPECT_EQ(m.w.encoders.size(), 2u);
    ASSERT_NE(m.frontend, nullptr);
    // The front end normalises with the file's CMVN vectors.
    std::map<std::string, TensorValues> values;
    // load_recipe keeps neither file nor values, so the same recipe is written once more to get
    // the vectors. This relies on write_model giving equal values for equal recipes.
    TempDir dir;
    ASSERT_TRUE(write_model(dir.file("v.gguf"), recipe, &values));
    EXPECT_EQ(m.frontend->params().cmvn_shift, values.at("frontend.cmvn.shift").values);
    EXPECT_EQ(m.frontend->params().cmvn_scale, values.at("frontend.cmvn.scale").values);
    EXPECT_EQ(m.frontend->params().feature_dim, 64);

    // Loading into model again replaces the object that m refers to, so from here on the model is
    // reached through as_model(model) and m must not be used.
    ModelRecipe named;
    named.overrides["stt.variant"] = std::string("sensevoice-large");
    ASSERT_EQ(load_recipe(named, model, true), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(model).variant, "sensevoice-large");
    EXPECT_EQ(as_model(model).frontend, nullptr); // header only: no weights, no front end
}

// "auto" is an accepted language whether or not the file lists languages.
TEST(SenseVoiceLoad, AutoIsAcceptedWithAndWithoutALanguageList) {
    // A file without a list accepts whatever is asked, "fr" included; a file with one accepts its
    // entries plus "auto". The header is enough to tell, so no weights are loaded.
    for (bool listed : {false, true}) {
        ModelRecipe recipe;
        if (listed) recipe.overrides["general.languages"] = std::vector<std::string>{"zh", "en"};
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model, true), TRANSCRIBE_OK);
        EXPECT_TRUE(model->accepts_language("auto")) << listed;
        EXPECT_TRUE(model->accepts_language("en")) << listed;
        EXPECT_EQ(model->accepts_language("fr"), !listed) << listed;
    }
}

TEST(SenseVoiceLoad, SessionsRefuseOtherFamilies) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    // The positive half of the test: a session for the right family is created and keeps the
    // thread count it was given.
    SessionPtr s = new_session(model.get(), 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_threads, 2);
    transcribe_session *out = nullptr;
    transcribe_session_params sp{};
    // Filled in so that a size check on the parameters cannot be the reason for the refusal below.
    sp.struct_size = sizeof(sp);
    // A bare base object, not a SenseVoiceModel. init_context has to notice this before it casts,
    // and must leave the output pointer null.
    transcribe_model foreign;
    EXPECT_EQ(sv::init_context(&foreign, &sp, &out), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace tolva::test::sensevoice
