// nemotron3_diar files: every key with its checks and messages, the tensor table with its extents and
// types, the front end built from the file, and which matrices become F32 copies on which backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/nemotron3_diar/model.h"
#include "env_guard.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"

namespace tolva::test::nemotron3_diar {
namespace {

namespace nd = transcribe::nemotron3_diar;

// Builds small model files from a recipe, loads them, and checks either the bound model or the
// exact message of the refusal. The helpers up to tensor_type return functions that each make one
// edit to a recipe, so a table row can pair an edit with the message it must cause; load then
// turns the recipe into a status. Tests of successful loads keep the LoadedRecipe, whose values
// map holds the tensor data written to the file, and compare the model against it. The promotion
// tests depend on two environment switches, so they hold these with EnvGuard objects before they
// load.
auto key(const std::string &k, KvValue v) {
    return [k, v](ModelRecipe &r) { r.overrides[k] = v; };
}
auto no_key(const std::string &k) {
    return [k](ModelRecipe &r) { r.removed.push_back(k); };
}
auto no_tensor(const std::string &n) {
    return [n](ModelRecipe &r) { r.removed_tensors.push_back(n); };
}
auto tensor_type(const std::string &n, ggml_type t) {
    return [n, t](ModelRecipe &r) { r.tensor_types[n] = t; };
}

// Only the status leaves this function; the model stays in the local pointer. The refusal table
// needs nothing else, as each of its rows expects a failure.
int load(const ModelRecipe &r) {
    ModelPtr m;
    return load_recipe(r, m);
}

TEST(Nemotron3DiarModel, SoundFileLoadsAsADiarizer) {
    // A null value unsets both switches for the whole test, so a setting in the developer's shell
    // cannot change which matrices are promoted. Each guard restores its old value when the test
    // ends.
    EnvGuard f32("TRANSCRIBE_NEMOTRON3_DIAR_F32_WEIGHTS", nullptr), bf16("TRANSCRIBE_NEMOTRON3_DIAR_NATIVE_BF16", nullptr);
    LoadedRecipe l(ModelRecipe{});
    ASSERT_TRUE(l.model);
    const nd::Nemotron3DiarModel &m = l.m();
    EXPECT_EQ(m.roles, uint32_t(TRANSCRIBE_ROLE_DIARIZE));
    EXPECT_NE(m.features & 8u, 0u);
    EXPECT_EQ(m.variant, "Nemotron-3-Diarization");
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_EQ(m.hparams.max_speakers, 4);
    // The default geometry: a hop of 160 samples times a subsampling of 8 gives an encoder frame
    // of 1280 samples, and an upsampling of 2 halves that to 640 per output row.
    EXPECT_EQ(m.hparams.output_hop, 640);
    EXPECT_FLOAT_EQ(m.hparams.sil_threshold, 0.2f);
    EXPECT_EQ(m.weights.blocks.size(), 2u);
    EXPECT_TRUE(m.use_flash); // a CPU backend
    // The host silence embedding is the file's.
    EXPECT_EQ(m.sil_emb, l.values.at("diar.sil_emb").values);
    ASSERT_NE(m.mel, nullptr);
    EXPECT_EQ(m.mel->config().pad_mode, "constant");
    EXPECT_EQ(m.mel->config().window, "hann_symmetric");
    EXPECT_EQ(m.mel->config().normalize, "per_feature");
    EXPECT_FLOAT_EQ(m.mel->config().f_max, 8000.0f);
    // The filterbank is the file's, not one the front end makes.
    const std::vector<float> &bank = l.values.at("frontend.mel_filterbank").values;
    // The size has to be an ASSERT, because the next check indexes element 5 and would read past
    // the end of a bank that was too short.
    ASSERT_EQ(m.mel->filterbank().size(), bank.size());
    EXPECT_EQ(m.mel->filterbank()[5], bank[5]);

    // The null pointer has the model's type so that it can be passed as the first argument. The
    // function must answer false for it instead of reading through it.
    const nd::Nemotron3DiarModel *none = nullptr;
    const uint32_t kind = TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND;
    // Model, slot and kind all have to match. The three refusals below each change one of them:
    // the run slot, another family's kind, and no model.
    EXPECT_TRUE(nd::accepts_ext_kind(&m, TRANSCRIBE_EXT_SLOT_DIARIZE, kind));
    EXPECT_FALSE(nd::accepts_ext_kind(&m, TRANSCRIBE_EXT_SLOT_RUN, kind));
    EXPECT_FALSE(nd::accepts_ext_kind(&m, TRANSCRIBE_EXT_SLOT_DIARIZE, TRANSCRIBE_SORTFORMER_DIARIZE_EXT_KIND));
    EXPECT_FALSE(nd::accepts_ext_kind(none, TRANSCRIBE_EXT_SLOT_DIARIZE, kind));
}

TEST(Nemotron3DiarModel, VariantAndFlashFollowTheFileAndEnvironment) {
    ModelRecipe named;
    named.overrides["stt.variant"] = std::string("custom");
    ModelPtr a;
    ASSERT_EQ(load_recipe(named, a, nullptr, true), 0);
    EXPECT_EQ(a->variant, "custom");
    {
        // The guard stands before the load because use_flash is read from the loaded model. The
        // inner block ends the setting together with the model that saw it.
        EnvGuard no_flash("TRANSCRIBE_NO_FLASH", "1");
        LoadedRecipe l(ModelRecipe{});
        ASSERT_TRUE(l.model);
        EXPECT_FALSE(l.m().use_flash);
    }
}

TEST(Nemotron3DiarModel, MalformedFilesAreRefusedWithTheirMessage) {
    const std::string p = "stt.nemotron3_diar.";
    // Several rows rely on how a key is read. A key of the wrong type, such as a signed 16 where
    // an unsigned one is expected, is reported as missing. A speaker count of 0x80000000 ends up
    // in a signed 32-bit value, so the message prints -2147483648 and the same "at least 1" check
    // catches it. The geometry rows each break one equation: 1280 / 2 is 640, not 600, and 160 × 8
    // is 1280, not 1200.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"first key missing", no_key(p + "max_speakers"), "nemotron3_diar: missing KV stt.nemotron3_diar.max_speakers"},
        {"unused key missing", no_key(p + "aosc.sil_threshold"),
         "nemotron3_diar: missing KV stt.nemotron3_diar.aosc.sil_threshold"},
        {"last key missing", no_key("stt.frontend.pre_emphasis"), "nemotron3_diar: missing KV stt.frontend.pre_emphasis"},
        {"key of another type", key(p + "encoder.d_model", int32_t{16}),
         "nemotron3_diar: missing KV stt.nemotron3_diar.encoder.d_model"},
        {"float stored as text", key(p + "encoder.rope_base", std::string("10000")),
         "nemotron3_diar: missing KV stt.nemotron3_diar.encoder.rope_base"},
        {"no heads", key(p + "encoder.n_heads", uint32_t{0}), "nemotron3_diar: d_model 16 not divisible by n_heads 0"},
        {"heads not dividing", key(p + "encoder.n_heads", uint32_t{3}),
         "nemotron3_diar: d_model 16 not divisible by n_heads 3"},
        {"half rotary", key(p + "encoder.rotary_fraction", 0.5f),
         "nemotron3_diar: unsupported encoder config (subsampling=feature_stacking activation=gelu rotary_fraction=0.5)"},
        {"relu", key(p + "encoder.activation", std::string("relu")),
         "nemotron3_diar: unsupported encoder config (subsampling=feature_stacking activation=relu rotary_fraction=1)"},
        {"conv subsampling", key(p + "encoder.subsampling", std::string("striding")),
         "nemotron3_diar: unsupported encoder config (subsampling=striding activation=gelu rotary_fraction=1)"},
        {"output hop 600", key(p + "output_hop", uint32_t{600}),
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=8 frame_hop=1280 output_hop=600 upsample=2)"},
        {"frame hop off", key(p + "frame_hop", uint32_t{1200}),
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=8 frame_hop=1200 output_hop=640 upsample=2)"},
        {"no upsampling", key(p + "upsample_factor", uint32_t{0}),
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=8 frame_hop=1280 output_hop=640 upsample=0)"},
        {"feat_in not num_mels", key(p + "encoder.feat_in", uint32_t{16}),
         "nemotron3_diar: feat_in 16 must equal num_mels 32"},
        {"odd head width",
         [p](ModelRecipe &r) {
             // Sixteen heads divide a d_model of 16 evenly, so the divisibility check passes and
             // the load reaches the next one: 16 / 16 leaves a head width of 1, which is odd.
             // Three heads would stop at the earlier message.
             r.overrides[p + "encoder.n_heads"] = uint32_t{16};
         },
         "nemotron3_diar: head width 1 (d_model / n_heads) must be even and positive"},
        {"no speakers", key(p + "max_speakers", uint32_t{0}),
         "nemotron3_diar: stt.nemotron3_diar.max_speakers must be at least 1 (got 0)"},
        {"speakers of 2^31", key(p + "max_speakers", uint32_t{0x80000000u}),
         "nemotron3_diar: stt.nemotron3_diar.max_speakers must be at least 1 (got -2147483648)"},
        {"no head width", key(p + "head.d_model", uint32_t{0}),
         "nemotron3_diar: stt.nemotron3_diar.head.d_model must be at least 1 (got 0)"},
        {"no feed-forward", key(p + "encoder.d_ff", uint32_t{0}),
         "nemotron3_diar: stt.nemotron3_diar.encoder.d_ff must be at least 1 (got 0)"},
        {"window longer than the FFT", key("stt.frontend.win_length", uint32_t{1024}), "nemotron3_diar: mel front end:",
         true},
        {"missing block tensor", no_tensor("enc.blocks.1.ff.out.bias"),
         "nemotron3_diar: missing tensor enc.blocks.1.ff.out.bias"},
        {"missing silence embedding", no_tensor("diar.sil_emb"), "nemotron3_diar: missing tensor diar.sil_emb"},
        {"missing window", no_tensor("frontend.window"), "nemotron3_diar: missing tensor frontend.window"},
        {"projection extent",
         [p](ModelRecipe &r) {
             // The tensors are built with a head width of 4 while the key says 8, so the file
             // contradicts itself. The loader takes the key as the wanted extent, hence "have 4,
             // want 8" in the message.
             r.dims.head_d = 4;
             r.overrides[p + "head.d_model"] = uint32_t{8};
         },
         "nemotron3_diar: tensor diar.encoder_proj.weight shape mismatch: have [16,4,1] want [16,8,-1]"},
        {"convolution extent",
         [](ModelRecipe &r) {
             // The regular tensor is removed first, so that the replacement added by extra is the
             // only one with this name. Its first two extents are right and the last is 8 where 16
             // is wanted, which leaves one possible reason for the refusal.
             r.removed_tensors.push_back("diar.upsample.conv.weight");
             r.extra = [](GgufFixture &g) { g.tensor_f32("diar.upsample.conv.weight", {3, 8, 8}, 1u); };
         },
         "nemotron3_diar: tensor diar.upsample.conv.weight shape mismatch: have [3,8,8] want [3,8,16]"},
        {"silence embedding in F16", tensor_type("diar.sil_emb", GGML_TYPE_F16),
         "nemotron3_diar: tensor \"diar.sil_emb\" type mismatch", true},
        {"norm in F16", tensor_type("enc.blocks.0.norm_2.weight", GGML_TYPE_F16),
         "nemotron3_diar: tensor \"enc.blocks.0.norm_2.weight\" type mismatch", true},
        {"filterbank in F16", tensor_type("frontend.mel_filterbank", GGML_TYPE_F16),
         "nemotron3_diar: tensor \"frontend.mel_filterbank\" type mismatch", true},
        {"bias with a second extent",
         [](ModelRecipe &r) {
             // The replacement keeps the right first extent of 8 and adds a second of 2, so it
             // needs 8 × 2 = 16 values. A check of the first extent alone would accept it.
             r.removed_tensors.push_back("diar.fc1.bias");
             r.extra = [](GgufFixture &g) { g.tensor_f32("diar.fc1.bias", {8, 2}, std::vector<float>(16, 0.0f)); };
         },
         "nemotron3_diar: tensor \"diar.fc1.bias\" has unexpected non-1 ne[1]=2", true},
        {"matrix with a third extent",
         [](ModelRecipe &r) {
             // As with the bias, the 8 × 8 part is right and only the third extent is wrong, so
             // the load has to look past the two extents that a matrix uses.
             r.removed_tensors.push_back("diar.fc1.weight");
             r.extra = [](GgufFixture &g) { g.tensor_f32("diar.fc1.weight", {8, 8, 2}, 3u); };
         },
         "nemotron3_diar: tensor \"diar.fc1.weight\" has unexpected non-1 ne[2]=2", true},
    };
    expect_each_load_fails(cases, [](const ModelRecipe &r) { return load(r); });
}

// The promoted set: each row is a backend kind and the two switches, the answer which slots turn F32.
TEST(Nemotron3DiarModel, PromotionByBackendAndEnvironment) {
    ModelRecipe half;
    // Storing the matrices as F16 gives the promotion something to convert; with F32 matrices in
    // the file there would be no copies to look at.
    half.matrix_type = GGML_TYPE_F16;
    EnvGuard f32("TRANSCRIBE_NEMOTRON3_DIAR_F32_WEIGHTS", nullptr), bf16("TRANSCRIBE_NEMOTRON3_DIAR_NATIVE_BF16", nullptr);
    LoadedRecipe l(half);
    ASSERT_TRUE(l.model);
    nd::Nemotron3DiarModel &m = l.m();
    // Loaded on the CPU with nothing set: every listed matrix is an F32 copy with its name.
    const std::vector<ggml_tensor *> listed = {m.weights.pre_proj_w, m.weights.blocks[1].qkv_w, m.weights.blocks[0].ff_out_w,
                                               m.weights.proj_w,     m.weights.upsample_w,       m.weights.head_w};
    for (const ggml_tensor *t : listed) EXPECT_EQ(t->type, GGML_TYPE_F32) << ggml_get_name(t);
    // The copy must carry the name of the tensor it replaces, here checked on the second block so
    // that the layer number is covered too.
    EXPECT_STREQ(ggml_get_name(m.weights.blocks[1].qkv_w), "enc.blocks.1.attn.qkv.weight");
    // Widening F16 to F32 loses nothing, so the copy can be compared for exact equality; a
    // tolerance would only hide a wrong copy.
    EXPECT_EQ(read_back(m.weights.fc1_w), l.values.at("diar.fc1.weight").values);
    EXPECT_NE(m.promoted_buffer, nullptr);

    // The slots each kind and setting would promote, on a fresh binding of the F16 file.
    LoadedRecipe fresh(half);
    {
        // With the native switch on, the CPU still converts the upsampling convolution and leaves
        // the other matrices as stored. The load sits inside the guard's block because the
        // promotion happens while loading.
        EnvGuard native("TRANSCRIBE_NEMOTRON3_DIAR_NATIVE_BF16", "1");
        LoadedRecipe n(half);
        ASSERT_TRUE(n.model);
        EXPECT_EQ(n.m().weights.upsample_w->type, GGML_TYPE_F32);
        EXPECT_EQ(n.m().weights.pre_proj_w->type, GGML_TYPE_F16);
    }
    // A null f32 or native means that the variable is unset for that row, which is a different
    // case from the text "0".
    struct Case {
        const char *name;
        transcribe::BackendKind kind;
        const char *f32, *native;
        // With the fixture's two layers this is 1 + 4 × 2 + 4 = 13.
        size_t promoted; // 1 + 4 per layer + 4 when everything is promoted, the convolution alone on the CPU
    };
    // The rows fix the order of precedence. The CPU promotes everything unless native is on, while
    // Metal promotes nothing, not even the convolution, unless F32 is asked for. A switch set to
    // "0" acts like one that is unset, "yes" counts as on, and a request for F32 wins over native.
    const Case cases[] = {
        {"cpu, nothing set", transcribe::BACKEND_CPU, nullptr, nullptr, 13},
        {"cpu, native half", transcribe::BACKEND_CPU, nullptr, "1", 1},
        {"cpu, native half off", transcribe::BACKEND_CPU, nullptr, "0", 13},
        {"metal, nothing set", transcribe::BACKEND_METAL, nullptr, nullptr, 0},
        {"metal, F32 asked", transcribe::BACKEND_METAL, "1", nullptr, 13},
        {"metal, F32 switch 0", transcribe::BACKEND_METAL, "0", nullptr, 0},
        {"gpu, F32 asked over native", transcribe::BACKEND_GPU, "yes", "1", 13},
    };
    // The loaded model's own slots already point at F32 copies, so they would no longer show what
    // gets promoted. Binding a second set of weights to the same context gives slots that still
    // point at the file's F16 tensors.
    nd::Nemotron3DiarWeights w;
    ASSERT_EQ(nd::build_weights(fresh.m().weight_ctx, fresh.m().hparams, w), 0);
    for (const Case &c : cases) {
        // The guards are made anew for each row, so no row sees the switches of the one before it.
        EnvGuard a("TRANSCRIBE_NEMOTRON3_DIAR_F32_WEIGHTS", c.f32), b("TRANSCRIBE_NEMOTRON3_DIAR_NATIVE_BF16", c.native);
        // This call only lists slots and converts nothing, which is why one binding can serve all
        // rows. The entries are addresses of members of w, so w must outlive the list.
        const std::vector<ggml_tensor **> slots = nd::promotion_slots(w, c.kind);
        EXPECT_EQ(slots.size(), c.promoted) << c.name;
        // Where the CPU promotes only one matrix it has to be the convolution, and in the longer
        // list that slot comes first as well. The test for an empty list keeps a wrong count from
        // turning into a bad index.
        if (c.kind == transcribe::BACKEND_CPU && !slots.empty()) { EXPECT_EQ(slots[0], &w.upsample_w) << c.name; }
    }
    // An all-F32 file promotes nothing.
    LoadedRecipe full(ModelRecipe{});
    ASSERT_TRUE(full.model);
    EXPECT_EQ(full.m().promoted_buffer, nullptr);
}

TEST(Nemotron3DiarModel, QuantisedMatricesStayQuantised) {
    // A Q8_0 file on the CPU: Q8_0 matrices are never listed; every F16 one is converted.
    ModelRecipe q8;
    // Q8_0 packs 32 values to a block, so a matrix can only be stored this way if its row length
    // is a multiple of 32. One file therefore holds both kinds: feed-forward rows of 32 in Q8_0
    // and rows of 16 in F16.
    q8.matrix_type = GGML_TYPE_Q8_0;
    LoadedRecipe l(q8);
    ASSERT_TRUE(l.model);
    EXPECT_EQ(l.m().weights.blocks[0].ff_out_w->type, GGML_TYPE_Q8_0); // rows of 32
    EXPECT_EQ(l.m().weights.blocks[0].qkv_w->type, GGML_TYPE_F32);     // rows of 16 stay F16 in the file
}

} // namespace
} // namespace tolva::test::nemotron3_diar
