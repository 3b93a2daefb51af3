// Loading a moonshine model: every load-time check of a malformed file with its exact message, what a
// sound file gives (limits, defaults, accepted array types), and the stem's frame count.
#include <gtest/gtest.h>

#include <functional>

#include "arch/moonshine/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::moonshine {
namespace {

namespace ms = transcribe::moonshine;

// Writes the recipe to a file and loads it, returning the loader's status, or -1 when the file
// could not be written.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    // The directory is local to this call, so the model has to be loaded before the function
    // returns.
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked and the pointer is dereferenced, so call this only after a load has
// succeeded.
ms::MoonshineModel &as_model(ModelPtr &m) { return static_cast<ms::MoonshineModel &>(*m); }

// The key written again by the raw writer, for value types the recipe's list does not carry.
auto replace(const std::string &key, std::function<void(GgufFixture &)> put) {
    // The key is dropped from the recipe's own list first; otherwise the file would hold it twice.
    // `extra` is assigned rather than extended, so a recipe can take only one such replacement.
    // Key and writer are captured by value because the returned function outlives this call.
    return [key, put](ModelRecipe &r) {
        r.removed.push_back(key);
        r.extra = put;
    };
}

// At namespace scope these names can be used in the capture-free lambdas of the cases below.
const std::string kStrides = "stt.moonshine.conv_stem.strides";
const std::string kKernels = "stt.moonshine.conv_stem.kernel_sizes";
const std::string kChannels = "stt.moonshine.conv_stem.channels";

TEST(MoonshineLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // Each case pairs a change to a sound recipe with the message it must produce. The change has
    // to pass every earlier check: an encoder width of 32 still divides by its heads, so the load
    // gets as far as the width comparison. Values often sit just past a limit. The vocabulary has
    // 14 entries with ids 0 to 13, so a start id of 14 is the first refused. An end id of int32 2
    // fails by its type alone, and the 6 in the float array's message is GGUF's number for
    // FLOAT32.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required size", drop_key("stt.moonshine.encoder.ffn_dim"),
         "moonshine: required KV \"stt.moonshine.encoder.ffn_dim\" missing or wrong type"},
        {"required id of the wrong type", set_key("stt.moonshine.eos_token_id", int32_t{2}),
         "moonshine: required KV \"stt.moonshine.eos_token_id\" missing or wrong type"},
        {"optional integer of the wrong type", set_key("stt.moonshine.pad_head_dim_to_multiple_of", std::string("8")),
         "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
        {"optional float of the wrong type", set_key("stt.moonshine.rope_theta", uint32_t{10000}),
         "moonshine: KV stt.moonshine.rope_theta has wrong type"},
        {"optional flag of the wrong type", set_key("stt.moonshine.attention_bias", uint32_t{0}),
         "moonshine: optional KV \"stt.moonshine.attention_bias\" has wrong type"},
        {"missing stem array", drop_key(kChannels), "moonshine: missing required KV " + kChannels},
        {"stem array as a number", set_key(kKernels, uint32_t{3}), "moonshine: KV " + kKernels + " is not an array"},
        {"stem array of floats", replace(kStrides, [](GgufFixture &g) { g.f32s(kStrides, {2, 2, 2}); }),
         "moonshine: KV " + kStrides + " array element type is not u32/i32 (got 6)"},
        // The sixteen checks in their order.
        {"encoder size zero", set_key("stt.moonshine.encoder.ffn_dim", uint32_t{0}),
         "moonshine: encoder hparams must be positive"},
        {"encoder heads do not divide", set_key("stt.moonshine.encoder.n_heads", uint32_t{3}),
         "moonshine: enc d_model (16) not divisible by n_heads (3)"},
        {"position limit zero", set_key("stt.moonshine.decoder.max_position_embeddings", uint32_t{0}),
         "moonshine: decoder hparams must be positive"},
        {"decoder heads do not divide", set_key("stt.moonshine.decoder.n_heads", uint32_t{5}),
         "moonshine: dec d_model (16) not divisible by n_heads (5)"},
        {"widths differ", set_key("stt.moonshine.encoder.d_model", uint32_t{32}),
         "moonshine: encoder d_model (32) != decoder d_model (16); cross-attn would mismatch"},
        {"encoder activation", set_key("stt.moonshine.encoder.activation", std::string("relu")),
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"decoder activation", set_key("stt.moonshine.decoder.activation", std::string("gelu")),
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"untied head", set_key("stt.moonshine.decoder.tie_word_embeddings", false),
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
        {"attention bias", set_key("stt.moonshine.attention_bias", true),
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {"rotary factor 0", set_key("stt.moonshine.partial_rotary_factor", 0.0f),
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary factor 1.5", set_key("stt.moonshine.partial_rotary_factor", 1.5f),
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"front end", set_key("stt.frontend.type", std::string("mel")),
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"sample rate", set_key("stt.frontend.sample_rate", uint32_t{8000}),
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"stem array of two entries", set_key(kKernels, std::vector<int32_t>{3, 3}),
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=2, strides=3)"},
        {"channels against the encoder width", set_key(kChannels, std::vector<int32_t>{16, 24, 8}),
         "moonshine: conv stem channels [16, 24, 8] disagree with enc_d_model=16"},
        {"first channel count against the width", set_key(kChannels, std::vector<int32_t>{8, 24, 8}),
         "moonshine: conv stem channels [8, 24, 8] disagree with enc_d_model=16"},
        {"GroupNorm groups", set_key("stt.moonshine.conv_stem.groupnorm_num_groups", uint32_t{2}),
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {"unset id", set_key("stt.moonshine.pad_token_id", uint32_t{0xFFFFFFFFu}),
         "moonshine: special token IDs must be set"},
        // A stride or kernel below 1 would divide by zero inside the stem's convolutions.
        {"stride 0", set_key(kStrides, std::vector<int32_t>{2, 0, 2}),
         "moonshine: " + kStrides + " [2, 0, 2] must hold values of at least 1"},
        {"negative kernel", set_key(kKernels, std::vector<int32_t>{3, 3, -1}),
         "moonshine: " + kKernels + " [3, 3, -1] must hold values of at least 1"},
        // The start id feeds the embedding gather; the end id is compared with argmax results.
        {"start id at the vocabulary size", set_key("stt.moonshine.decoder_start_token_id", uint32_t{14}),
         "moonshine: stt.moonshine.decoder_start_token_id=14 is not below stt.moonshine.decoder.vocab_size=14"},
        {"end id past the vocabulary", set_key("stt.moonshine.eos_token_id", uint32_t{500}),
         "moonshine: stt.moonshine.eos_token_id=500 is not below stt.moonshine.decoder.vocab_size=14"},
        {"missing tensor", [](ModelRecipe &r) { r.removed_tensors = {"dec.blocks.1.cross_attn.out.weight"}; },
         "moonshine: missing tensor \"dec.blocks.1.cross_attn.out.weight\""},
        {"missing stem bias", [](ModelRecipe &r) { r.removed_tensors = {"enc.conv.2.bias"}; },
         "moonshine: missing tensor \"enc.conv.2.bias\""},
        {"Q8_0 stem convolution", [](ModelRecipe &r) {
             // A Q8_0 row must hold whole blocks of 32 values, and a convolution's row is its
             // kernel. A kernel of 32 lets the tensor be written at all, so the load reaches the
             // type check.
             r.dims.kernels = {32, 3, 3};
             r.tensor_types["enc.conv.0.weight"] = GGML_TYPE_Q8_0;
         }, "moonshine: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
    };
    // Each case loads into its own empty pointer, so no model is carried over to the next case.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

TEST(MoonshineLoad, SoundFilesLoadWithTheirLimitsAndDefaults) {
    ModelRecipe recipe;
    // Each decoder position stands for 250 ms of audio, so 200 positions give the limit of 50000
    // ms expected below.
    recipe.dims.max_position = 200;
    // The upper end of the accepted range (0, 1] is itself valid.
    recipe.overrides["stt.moonshine.partial_rotary_factor"] = 1.0f;
    // Stem arrays may also be stored as UINT32.
    recipe.removed = {kKernels};
    // The kernel sizes are written as unsigned values yet arrive in the same int32 vector as
    // signed ones.
    recipe.extra = [](GgufFixture &g) { g.u32s(kKernels, {3, 3, 3}); };
    ModelPtr model;
    // Must be an ASSERT: as_model below dereferences the pointer.
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    const ms::MoonshineModel &m = as_model(model);
    EXPECT_EQ(m.caps.max_audio_ms, 50000);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.translate, 0);
    EXPECT_EQ(m.features & 0x8, 0x8u);
    EXPECT_EQ(m.variant, "moonshine");
    EXPECT_FLOAT_EQ(m.hp.partial_rotary_factor, 1.0f);
    EXPECT_EQ(m.hp.stem_kernels, (std::vector<int32_t>{3, 3, 3}));
    // This test overrides none of the values checked from here to pad_head_dim_to. The key-value
    // head counts equal the head counts, so no heads share keys and values.
    EXPECT_EQ(m.hp.enc_n_kv_heads, m.hp.enc_n_heads);
    EXPECT_EQ(m.hp.dec_n_kv_heads, m.hp.dec_n_heads);
    EXPECT_FLOAT_EQ(m.hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(m.hp.groupnorm_eps, 1e-5f);
    EXPECT_EQ(m.hp.pad_head_dim_to, 0);
    ASSERT_NE(m.w.token_embedding, nullptr);
    EXPECT_EQ(m.w.dec_blocks.size(), 2u);
    // ne[1] is the output size of a ggml matrix. The decoder's feed-forward is gated, so its first
    // matrix yields twice the hidden width: one half for the values and one for the gate.
    EXPECT_EQ(m.w.dec_blocks[1].fc1_w->ne[1], 2 * recipe.dims.dec_ffn);

    // Without a usable position limit the duration is 0. A negative limit must not turn into a
    // negative duration: -3 positions would otherwise come to -750 ms.
    ms::MoonshineHParams limits;
    EXPECT_EQ(ms::moonshine_max_audio_ms(limits), 0);
    limits.max_position = -3;
    EXPECT_EQ(ms::moonshine_max_audio_ms(limits), 0);
}

// Each stage turns n frames into (n - kernel) / stride + 1, rounded down, or 0 when n is below the
// kernel. With kernels of 3 and strides of 2, 100 samples become 49, 24 and 11 frames. The
// shortest input that gives a frame is 15 samples (7, 3, 1); with 14 the stages give 6 and 2, too
// few for the last kernel. Zero and negative lengths count as no frames.
TEST(MoonshineLoad, StemFrameCount) {
    ms::MoonshineHParams hp;
    hp.stem_kernels = {3, 3, 3};
    hp.stem_strides = {2, 2, 2};
    const struct {
        int64_t samples;
        int32_t frames;
    } rows[] = {{100, 11}, {2, 0}, {0, 0}, {-5, 0}, {3, 0}, {15, 1}, {14, 0}};
    for (const auto &r : rows) EXPECT_EQ(ms::encoder_t_enc(hp, r.samples), r.frames) << r.samples << " samples";
    hp.stem_kernels = {127, 7, 3};
    hp.stem_strides = {64, 3, 2};
    EXPECT_EQ(ms::encoder_t_enc(hp, 16000), 40); // one second of the realistic stem: 249, 81, 40
    // The single frame left by the first stage is shorter than the next kernel of 7, so the total
    // is 0.
    hp.stem_strides = {0, 3, 2}; // a stride of 0 leaves one frame per stage
    EXPECT_EQ(ms::encoder_t_enc(hp, 16000), 0);
    // With later kernels of 1, that single frame passes through both remaining stages: (1 - 1) / 3
    // + 1 = 1, and the same again for stride 2.
    hp.stem_kernels = {3, 1, 1};
    EXPECT_EQ(ms::encoder_t_enc(hp, 16000), 1);
    // Three kernels with only two strides describe no complete stem, and the count is 0 rather
    // than a read past the shorter array.
    hp.stem_strides = {2, 2};
    EXPECT_EQ(ms::encoder_t_enc(hp, 16000), 0);
}

TEST(MoonshineLoad, SessionsTakeTheirCacheTypeAndRefuseOtherFamilies) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    // Pairs of the requested cache type and the tensor type the session must settle on. Both 0 and
    // 1 end at F32 for this model, and 2 gives F16.
    const std::pair<int, ggml_type> types[] = {{2, GGML_TYPE_F16}, {1, GGML_TYPE_F32}, {0, GGML_TYPE_F32}};
    for (const auto &[kv_type, type] : types) {
        // The session is made from the model and released at the end of each pass, while the model
        // lives until the test ends. The 2 is the thread count checked below.
        SessionPtr s = new_session(model.get(), 2, kv_type);
        ASSERT_NE(s, nullptr);
        // An unchecked cast, valid because the session was created from a moonshine model.
        const auto &ms_s = static_cast<const ms::MoonshineSession &>(*s);
        EXPECT_EQ(ms::session_cache_type(ms_s), type) << kv_type;
        EXPECT_EQ(ms_s.n_threads, 2);
    }
    transcribe_session *out = nullptr;
    transcribe_session_params sp{};
    // The parameter struct states its own size. With that filled in, the foreign model is what
    // remains wrong with the call.
    sp.struct_size = sizeof(sp);
    // A plain base object that belongs to no moonshine load. It must be refused by status before
    // it is treated as a moonshine model, and the output pointer must stay null.
    transcribe_model foreign;
    EXPECT_EQ(ms::init_context(&foreign, &sp, &out), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace tolva::test::moonshine
