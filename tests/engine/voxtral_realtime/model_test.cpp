// Loading a voxtral_realtime model: every load-time check of a malformed file with its exact message,
// the optional keys, and the capabilities every model of the family reports.
#include <gtest/gtest.h>

#include "arch/voxtral_realtime/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::voxtral_realtime {
namespace {

namespace vr = transcribe::voxtral_realtime;

// Writes the recipe to a temporary file and loads it, leaving the model in out. Gives -1 without
// trying to load when the file cannot be written, and otherwise the loader's status.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// An unchecked downcast that dereferences the pointer, so call it only after a load has succeeded.
// The reference is good for as long as the ModelPtr keeps the model.
vr::Model &as_model(ModelPtr &m) { return static_cast<vr::Model &>(*m); }

// An edit that sets several keys together, for rules that a single changed key would not reach.
// The map is captured by value because the edit is stored in the case table and runs long after
// this call has returned.
auto keys(std::map<std::string, KvValue> values) {
    return [values](ModelRecipe &r) {
        for (const auto &[k, v] : values) r.overrides[k] = v;
    };
}

const std::string p = "stt.voxtral_realtime.";

// Each case spoils a recipe that otherwise loads and names the message expected. Where an edit
// breaks two rules at once, the message also fixes which check comes first, so reordering the
// loader's checks can fail a case without any rule having changed.
TEST(VoxtralRealtimeLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // The default vocabulary's size, and so the first id outside it: valid ids run from 0 to V -
    // 1. It is computed because the expected messages quote it.
    const uint32_t V = static_cast<uint32_t>(vocab_of(ModelRecipe{}).size());
    // Some cases change a second key to get past an earlier check. Both encoder head counts are 0
    // because equal counts satisfy the full-attention rule, leaving only the positivity check to
    // object. A downsample factor of 0 makes the expected projector width 0, so input_dim is 0
    // too, or its own message would come first. The value 0x80000000 is 2147483648, one more than
    // a signed 32-bit id can hold. Odd head widths fail because the rotary embedding turns values
    // in pairs.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key(p + "decoder.rope_theta"),
         "voxtral_realtime: required KV \"stt.voxtral_realtime.decoder.rope_theta\" missing or wrong type"},
        {"front-end key of the wrong type", set_key("stt.frontend.global_log_mel_max", uint32_t{2}),
         "voxtral_realtime: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
        // Read with the decoder keys, so it fails before the missing front-end key is reached.
        {"pad id stored as a string",
         [](ModelRecipe &r) {
             r.overrides[p + "streaming_pad_token_id"] = std::string("32");
             r.removed = {"stt.frontend.type"};
         },
         "voxtral_realtime: streaming_pad_token_id wrong type"},
        {"no encoder layers", set_key(p + "encoder.n_layers", uint32_t{0}),
         "voxtral_realtime: encoder hparams must be positive"},
        {"encoder window 0", set_key(p + "encoder.sliding_window", uint32_t{0}),
         "voxtral_realtime: encoder hparams must be positive"},
        {"encoder heads and kv heads both 0",
         keys({{p + "encoder.n_heads", uint32_t{0}}, {p + "encoder.n_kv_heads", uint32_t{0}}}),
         "voxtral_realtime: encoder hparams must be positive"},
        {"grouped encoder heads", set_key(p + "encoder.n_kv_heads", uint32_t{2}),
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"projector width", set_key(p + "projector.input_dim", uint32_t{96}),
         "voxtral_realtime: projector input_dim (96) != enc_d_model*downsample (128)"},
        {"no decoder kv heads", set_key(p + "decoder.n_kv_heads", uint32_t{0}),
         "voxtral_realtime: decoder hparams must be positive"},
        {"kv heads do not divide", set_key(p + "decoder.n_kv_heads", uint32_t{3}),
         "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
        {"untied head", set_key(p + "decoder.tie_word_embeddings", false),
         "voxtral_realtime: decoder expects tied lm_head"},
        {"gelu decoder, checked before the encoder",
         keys({{p + "decoder.hidden_act", std::string("gelu")}, {p + "encoder.hidden_act", std::string("relu")}}),
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"relu encoder", set_key(p + "encoder.hidden_act", std::string("relu")),
         "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {"tanh projector", set_key(p + "projector.hidden_act", std::string("tanh")),
         "voxtral_realtime: unsupported projector hidden_act \"tanh\""},
        {"time embedding width", set_key(p + "time.embed_dim", uint32_t{16}),
         "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
        {"fbank front end", set_key("stt.frontend.type", std::string("fbank")),
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        // What the run divides by, embeds or rotates.
        {"no stacking", keys({{p + "projector.downsample_factor", uint32_t{0}}, {p + "projector.input_dim", uint32_t{0}}}),
         "voxtral_realtime: downsample_factor (0) and audio_length_per_tok (8) must be positive"},
        {"no samples per token", set_key(p + "projector.audio_length_per_tok", uint32_t{0}),
         "voxtral_realtime: downsample_factor (4) and audio_length_per_tok (0) must be positive"},
        {"position cap above INT32_MAX", set_key(p + "decoder.max_position_embeddings", uint32_t{0x80000000u}),
         "voxtral_realtime: decoder.max_position_embeddings (2147483648) out of range"},
        {"delay above INT32_MAX", set_key(p + "time.default_num_delay_tokens", uint32_t{0xffffffffu}),
         "voxtral_realtime: time.default_num_delay_tokens (4294967295) out of range"},
        {"decoder window 0", set_key(p + "decoder.sliding_window", uint32_t{0}),
         "voxtral_realtime: decoder sliding_window must be positive"},
        {"odd encoder head width",
         keys({{p + "encoder.head_dim", uint32_t{7}}}),
         "voxtral_realtime: head_dim (encoder 7, decoder 8) must be even for the rotary embedding"},
        {"odd decoder head width", set_key(p + "decoder.head_dim", uint32_t{9}),
         "voxtral_realtime: head_dim (encoder 8, decoder 9) must be even for the rotary embedding"},
        {"vocabulary without the fixed ids", set_key(p + "decoder.vocab_size", uint32_t{32}),
         "voxtral_realtime: vocab_size (32) must exceed 32"},
        {"pad id past the table", set_key(p + "streaming_pad_token_id", V),
         "voxtral_realtime: streaming_pad_token_id (" + std::to_string(V) + ") outside the vocabulary (vocab_size " +
             std::to_string(V) + ")"},
        {"pad id above INT32_MAX", set_key(p + "streaming_pad_token_id", uint32_t{0x80000000u}),
         "voxtral_realtime: invalid streaming_pad token id"},
        {"decoder vocabulary other than the tokenizer's", set_key(p + "decoder.vocab_size", V + 1),
         "voxtral_realtime: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (" +
             std::to_string(V + 1) + ")"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), "voxtral_realtime: tokenizer missing bos/eos id"},
        {"window longer than the FFT", set_key("stt.frontend.win_length", uint32_t{129}),
         "voxtral_realtime: mel front end: win_length exceeds n_fft"},
        {"missing encoder tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.1.ffn.down.bias"}; },
         "voxtral_realtime: missing tensor \"enc.blocks.1.ffn.down.bias\""},
        {"BF16 convolution", [](ModelRecipe &r) { r.tensor_types["enc.conv.1.weight"] = GGML_TYPE_BF16; },
         "voxtral_realtime: tensor \"enc.conv.1.weight\" type mismatch", true},
        {"encoder gate Q8_0 and up F16 at layer 3, before any decoder tensor",
         [](ModelRecipe &r) {
             // Two encoder layers are the default, so layer 3 exists only after this. A mismatch
             // that deep shows that the check covers later layers and reports the right index.
             r.dims.enc_layers = 4;
             r.tensor_types["enc.blocks.3.ffn.gate.weight"] = GGML_TYPE_Q8_0;
             r.tensor_types["enc.blocks.3.ffn.up.weight"] = GGML_TYPE_F16;
             // With this tensor gone, binding the decoder before checking the encoder's types
             // would report a missing tensor instead.
             r.removed_tensors = {"dec.token_embd.weight"};
         },
         "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 3"},
        {"decoder gate and up of different types",
         [](ModelRecipe &r) { r.tensor_types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16; },
         "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
        {"missing ada projection", [](ModelRecipe &r) { r.removed_tensors = {"dec.blocks.0.ada.linear_2.weight"}; },
         "voxtral_realtime: missing tensor \"dec.blocks.0.ada.linear_2.weight\""},
        {"missing time frequencies", [](ModelRecipe &r) { r.removed_tensors = {"dec.time_embed.inv_freq"}; },
         "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
    };
    // Every load gets a fresh ModelPtr that is dropped on return, so nothing carries over from one
    // case to the next.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

// Leaves the optional keys out of the file and checks that the load succeeds with the defaults in
// place. The pad id is checked twice, since it is read as a hyperparameter and then has to reach
// the special tokens as well.
TEST(VoxtralRealtimeLoad, OptionalKeysKeepTheirDefaults) {
    ModelRecipe r;
    r.removed = {p + "streaming_pad_token_id", p + "decoder.tie_word_embeddings", "stt.frontend.pad_mode",
                 "stt.frontend.center", "stt.frontend.mel_norm"};
    ModelPtr model;
    // The header-only load is enough here: the hyperparameters and special ids under test are
    // already filled in by it.
    ASSERT_EQ(load_recipe(r, model, true), TRANSCRIBE_OK);
    const vr::Model &m = as_model(model);
    EXPECT_EQ(m.hp.streaming_pad_token_id, 32);
    EXPECT_EQ(m.specials.streaming_pad, 32);
    EXPECT_TRUE(m.hp.tie_word_embeddings);
    EXPECT_EQ(m.hp.pad_mode, "reflect");
}

// Repeats the same checks for three matrix types, because what a model reports must not depend on
// how its weights are stored.
TEST(VoxtralRealtimeLoad, CapabilitiesSpecialsAndWeights) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        ModelRecipe r;
        r.matrix_type = type;
        ModelPtr model;
        ASSERT_EQ(load_recipe(r, model), TRANSCRIBE_OK) << ggml_type_name(type);
        const vr::Model &m = as_model(model);
        // Built from the same recipe as the file, so special ids are looked up by their text and
        // the test does not depend on where they sit in the vocabulary.
        const ByteBpeVocab vocab = vocab_of(r);
        EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
        EXPECT_EQ(m.caps.sample_rate, 16000);
        EXPECT_EQ(m.caps.streaming, 1);
        EXPECT_EQ(m.caps.translate, 0);
        EXPECT_EQ(m.caps.max_audio_ms, 0);
        // Masked to the one bit under test, so other feature bits may be set without failing this.
        EXPECT_EQ(m.features & 0x8u, 0x8u);
        EXPECT_EQ(m.specials.bos, vocab.id("<s>"));
        EXPECT_EQ(m.specials.eos, vocab.id("</s>"));
        EXPECT_EQ(m.specials.streaming_pad, vocab.id("[STREAMING_PAD]"));
        EXPECT_EQ(m.specials.left_pad_tokens, 32);
        // The sizes are asserted first because the loop below would pass without checking anything
        // if the list were empty.
        ASSERT_EQ(m.w.dec_blocks.size(), 2u);
        ASSERT_EQ(m.w.enc_blocks.size(), 2u);
        // The load cases above refuse a gate and an up matrix of different types. Here the two
        // share a type, and gate_up must be set in each decoder block, for the quantised type as
        // well.
        for (const vr::DecBlock &b : m.w.dec_blocks) EXPECT_NE(b.gate_up, nullptr);
        // Asserted rather than expected, since the next line dereferences it.
        ASSERT_NE(m.mel, nullptr);
        EXPECT_EQ(m.mel->config().normalize, "global");
    }
}

// A new session already has its decoder cache, while the scales and the encoder ring do not exist
// yet. The values of -1 mark a delay or limit that has not been set, which keeps them apart from a
// real 0.
TEST(VoxtralRealtimeLoad, SessionStartsWithItsCacheAndNoScales) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    // The session is made from a raw pointer and does not take over the model. Declared after it,
    // the session is destroyed first.
    SessionPtr s = new_session(model.get());
    ASSERT_NE(s, nullptr);
    const auto &vs = static_cast<const vr::Session &>(*s);
    EXPECT_EQ(vs.kv_cache.capacity, 2048);
    EXPECT_EQ(vs.ada_scales, nullptr);
    EXPECT_EQ(vs.ada_delay, -1);
    EXPECT_EQ(vs.delay_tokens, -1);
    EXPECT_EQ(vs.final_limit, -1);
    EXPECT_EQ(vs.enc_ring.k, nullptr);
}

} // namespace
} // namespace tolva::test::voxtral_realtime
