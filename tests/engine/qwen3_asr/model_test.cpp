// Loading a qwen3_asr model: every load-time check of a malformed file with its exact message, the
// capabilities and context limits derived from the hyper-parameters, the chat pieces, and the
// weights bound and packed at each weight type.
#include <gtest/gtest.h>

#include "arch/qwen3_asr/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::qwen3_asr {
namespace {

namespace qa = transcribe::qwen3_asr;

// Writes small model files from a ModelRecipe, loads them, and checks the status, the logged
// message or the fields of the loaded model. A case takes a default recipe and edits it, often
// through replace_tensor or keys; load_recipe then writes the file and loads it, in full or header
// only. Header-only loads are enough for hyper-parameters, capabilities and chat pieces, and they
// allow shapes for which the fixture has no tensors. Checks on weights, the front end and sessions
// need the full load. A result of -1 means the fixture could not be written and the loader never
// ran.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    // Lives until load_model has returned, so the file is there for the whole load. Callers use
    // the model after this object is gone.
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked, so call it only after a load that returned TRANSCRIBE_OK; on a null
// pointer it would be undefined.
qa::QwenAsrModel &as_model(ModelPtr &m) { return static_cast<qa::QwenAsrModel &>(*m); }

// Swaps a tensor for an F32 one of the same name and another shape: the regular one is left out
// and `extra` adds the replacement. The lambdas capture by copy because they run after this
// function has returned.
auto replace_tensor(const std::string &name, std::vector<int64_t> ne) {
    return [name, ne](ModelRecipe &r) {
        // Both fields are assigned, not added to, so this edit cannot be combined with another
        // that removes tensors or sets `extra`.
        r.removed_tensors = {name};
        r.extra = [name, ne](GgufFixture &g) { g.tensor_f32(name, ne, 7u); };
    };
}

// Sets several keys in one edit and leaves the recipe's other overrides alone. It serves checks
// that depend on a combination, such as the three section sizes together.
auto keys(std::map<std::string, KvValue> values) {
    return [values](ModelRecipe &r) {
        for (const auto &[k, v] : values) r.overrides[k] = v;
    };
}

// A width-128 head whose sections sum to one less than half of it.
void sections_63(ModelRecipe &r) {
    r.overrides["stt.qwen3_asr.decoder.head_dim"] = uint32_t{128};
    r.overrides["stt.qwen3_asr.decoder.rope_mrope_section_t"] = uint32_t{16};
    r.overrides["stt.qwen3_asr.decoder.rope_mrope_section_h"] = uint32_t{24};
    // 16 + 24 + 23 = 63, where a head of 128 needs 64. The load test for valid files raises this
    // last value to 24 to reach the right sum.
    r.overrides["stt.qwen3_asr.decoder.rope_mrope_section_w"] = uint32_t{23};
}

// A row aims at one check and expects the message of that check. Where a value would also upset
// another check, the row adjusts more keys: the odd head width 7 comes with sections 1 + 1 + 1 =
// 3, which is 7 / 2 in integers, so the section sum has nothing to object to.
TEST(Qwen3AsrLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    const std::string p = "stt.qwen3_asr.";
    // Token ids run from 0 to V - 1, so V is the smallest id past the table. Messages are built
    // from it and follow the recipe's vocabulary. The id 0xfffffffe appears as -2 in its message
    // because ids are held as signed 32-bit numbers.
    const uint32_t V = static_cast<uint32_t>(vocab_of(ModelRecipe{}).size());
    // Some rows sit on a 32-bit edge. The sections 0x7fffffff + 0x7fffffff + 2 make 4294967296,
    // which would wrap to 0 in 32 bits. A window of 0x40000000 gives a chunk of 2147483648 frames,
    // one past INT32_MAX. A window of 0x4000000 gives 134217728 frames, which fit, but times 16
    // bands that is 2147483648 again. Rows ending in `true` hold only a piece of the message.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key(p + "decoder.rope_theta"),
         "qwen3_asr: required KV \"stt.qwen3_asr.decoder.rope_theta\" missing or wrong type"},
        {"front-end key of the wrong type", set_key("stt.frontend.f_max", uint32_t{8000}),
         "qwen3_asr: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"chunk length stored as a string", set_key("stt.frontend.chunk_length", std::string("30")),
         "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"no <|im_end|>, checked before any family key",
         [](ModelRecipe &r) {
             // The assignment replaces the whole list, so the other special pieces have to be
             // spelled out again.
             r.specials = {"<|endoftext|>", "<|im_start|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
                           "<asr_text>"};
             // A second fault on purpose. The load could also fail on this key, so getting the
             // message about the chat piece proves which check runs first.
             r.removed = {"stt.qwen3_asr.encoder.n_layers"};
         },
         "qwen3_asr: chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"no assistant piece", [](ModelRecipe &r) { r.words = {"system", "user", "language"}; },
         "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
        {"no encoder layers", set_key(p + "encoder.n_layers", uint32_t{0}),
         "qwen3_asr: encoder hparams must be positive"},
        {"encoder width above INT32_MAX", set_key(p + "encoder.d_model", uint32_t{0x80000000u}),
         "qwen3_asr: encoder hparams must be positive"},
        {"encoder heads do not divide", set_key(p + "encoder.n_heads", uint32_t{3}),
         "qwen3_asr: encoder d_model (32) not divisible by n_heads (3)"},
        {"no decoder kv heads", set_key(p + "decoder.n_kv_heads", uint32_t{0}),
         "qwen3_asr: decoder hparams must be positive"},
        {"kv heads do not divide", set_key(p + "decoder.n_kv_heads", uint32_t{3}),
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"gelu decoder", set_key(p + "decoder.hidden_act", std::string("gelu")),
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"relu encoder", set_key(p + "encoder.activation", std::string("relu")),
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"fbank front end", set_key("stt.frontend.type", std::string("fbank")),
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"untied head", set_key(p + "decoder.tie_word_embeddings", false),
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
        {"tied head of the wrong type", set_key(p + "decoder.tie_word_embeddings", uint32_t{1}),
         "stt.qwen3_asr.decoder.tie_word_embeddings", true},
        {"sections 63 of 64", sections_63,
         "qwen3_asr: mrope_section t+h+w (63) != head_dim/2 (64); single-modality RoPE reduction no longer valid"},
        {"sections that overflow 32 bits", keys({{p + "decoder.rope_mrope_section_t", uint32_t{0x7fffffffu}},
                                                 {p + "decoder.rope_mrope_section_h", uint32_t{0x7fffffffu}},
                                                 {p + "decoder.rope_mrope_section_w", uint32_t{2}}}),
         "qwen3_asr: mrope_section t+h+w (4294967296) != head_dim/2 (4); single-modality RoPE reduction no longer "
         "valid"},
        {"plain layout", set_key(p + "decoder.rope_mrope_interleaved", false),
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {"audio wider than the decoder", set_key(p + "encoder.output_dim", uint32_t{64}),
         "qwen3_asr: enc_output_dim (64) != dec_hidden (32); audio injection requires matching dims"},
        {"audio placeholder past the table", set_key(p + "audio_token_id", V),
         "qwen3_asr: audio_token_id (" + std::to_string(V) + ") outside the vocabulary (vocab_size " +
             std::to_string(V) + ")"},
        {"audio start above INT32_MAX", set_key(p + "audio_start_token_id", uint32_t{0xfffffffeu}),
         "qwen3_asr: audio_start_token_id (-2) outside the vocabulary (vocab_size " + std::to_string(V) + ")"},
        {"audio end past the table", set_key(p + "audio_end_token_id", V + 5),
         "qwen3_asr: audio_end_token_id (" + std::to_string(V + 5) + ") outside the vocabulary (vocab_size " +
             std::to_string(V) + ")"},
        {"odd head width", keys({{p + "decoder.head_dim", uint32_t{7}},
                                 {p + "decoder.rope_mrope_section_t", uint32_t{1}},
                                 {p + "decoder.rope_mrope_section_h", uint32_t{1}},
                                 {p + "decoder.rope_mrope_section_w", uint32_t{1}}}),
         "qwen3_asr: decoder head_dim (7) must be even for the rotary embedding"},
        {"front end with fewer bands than the encoder reads", set_key("stt.frontend.num_mels", uint32_t{8}),
         "qwen3_asr: stt.frontend.num_mels (8) != encoder num_mel_bins (16)"},
        {"no sample rate", set_key("stt.frontend.sample_rate", uint32_t{0}),
         "qwen3_asr: frontend sample_rate must be positive"},
        {"chunk wider than an int", set_key(p + "encoder.n_window", uint32_t{0x40000000u}),
         "qwen3_asr: encoder n_window (1073741824) gives chunks too large (num_mel_bins 16, downsample_hidden 16)"},
        {"chunk of frames times bands wider than an int", set_key(p + "encoder.n_window", uint32_t{0x4000000u}),
         "qwen3_asr: encoder n_window (67108864) gives chunks too large (num_mel_bins 16, downsample_hidden 16)"},
        {"decoder vocabulary other than the tokenizer's", set_key(p + "decoder.vocab_size", V + 1),
         "qwen3_asr: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (" + std::to_string(V + 1) +
             ")"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        {"front end refuses its band", set_key("stt.frontend.f_max", 0.0f), "qwen3_asr: mel front end: ", true},
        {"window longer than the FFT", set_key("stt.frontend.win_length", uint32_t{129}),
         "qwen3_asr: mel front end: win_length exceeds n_fft"},
        {"window tensor of the wrong length",
         [](ModelRecipe &r) { r.extra = [](GgufFixture &g) { g.tensor_f32("frontend.window", {99}, 3u); }; },
         "qwen3_asr: frontend.mel_filterbank / frontend.window missing or malformed"},
        {"missing encoder tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.1.ffn.fc2.bias"}; },
         "qwen3_asr: missing tensor \"enc.blocks.1.ffn.fc2.bias\""},
        {"BF16 convolution", [](ModelRecipe &r) { r.tensor_types["enc.conv.1.weight"] = GGML_TYPE_BF16; },
         "qwen3_asr: tensor \"enc.conv.1.weight\" type mismatch", true},
        {"output layer of the wrong width", replace_tensor("enc.conv_out.weight", {16, 32}),
         "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch: expected ne[0]=32, got 16"},
        {"missing token embedding", [](ModelRecipe &r) { r.removed_tensors = {"dec.token_embd.weight"}; },
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"token embedding of the wrong width", replace_tensor("dec.token_embd.weight", {16, V}),
         "qwen3_asr: dec.token_embd.weight ne[0]=16, expected 32"},
        {"token embedding one row short", replace_tensor("dec.token_embd.weight", {32, V - 1}),
         "qwen3_asr: dec.token_embd.weight ne[1]=" + std::to_string(V - 1) + ", expected " + std::to_string(V)},
        {"gate and up of different types",
         [](ModelRecipe &r) { r.tensor_types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16; },
         "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        {"q norm of another width", replace_tensor("dec.blocks.0.attn.q_norm.weight", {16}),
         "qwen3_asr: tensor \"dec.blocks.0.attn.q_norm.weight\" shape mismatch: expected ne[0]=8, got 16"},
        {"missing output norm", [](ModelRecipe &r) { r.removed_tensors = {"dec.output_norm.weight"}; },
         "qwen3_asr: missing tensor \"dec.output_norm.weight\""},
    };
    // The lambda asks for a full load: the rows on tensors and on the mel front end would find
    // nothing to fail on in a header-only one.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        // Each row gets a new pointer, so no model from an earlier row can pass for its result.
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

// The counterpart of the failure table: an absent optional key or an unusual value that the loader
// accepts must not be turned away when checks are tightened.
TEST(Qwen3AsrLoad, OptionalKeysAndTheWindowOfEncoderZeroStillLoad) {
    const struct {
        const char *name;
        std::function<void(ModelRecipe &)> edit;
    } cases[] = {
        {"tied head absent", drop_key("stt.qwen3_asr.decoder.tie_word_embeddings")},
        {"layout flag absent", drop_key("stt.qwen3_asr.decoder.rope_mrope_interleaved")},
        {"trailing front-end integers absent",
         [](ModelRecipe &r) {
             // Six keys go at once, so the load passes only if every one of them is optional.
             r.removed = {"stt.frontend.chunk_length", "stt.frontend.n_samples", "stt.frontend.nb_max_frames",
                          "stt.frontend.pad_mode", "stt.frontend.mel_norm", "stt.frontend.center"};
         }},
        {"no chat template", drop_key("tokenizer.chat_template")},
        {"encoder window 0", set_key("stt.qwen3_asr.encoder.n_window", uint32_t{0})},
        {"sections 16, 24, 24 of a width-128 head",
         [](ModelRecipe &r) {
             // The order matters: sections_63 writes 23 for the w section and the next line
             // overwrites it with 24, which gives 16 + 24 + 24 = 64 = 128 / 2.
             sections_63(r);
             r.overrides["stt.qwen3_asr.decoder.rope_mrope_section_w"] = uint32_t{24};
         }},
    };
    for (const auto &c : cases) {
        // A new recipe for each row, since the edits write into it and would otherwise pile up.
        ModelRecipe r;
        c.edit(r);
        ModelPtr model;
        // The width-128 head has no tensors of that width in the fixture: its header is what is checked.
        EXPECT_EQ(load_recipe(r, model, true), TRANSCRIBE_OK) << c.name;
    }
    ModelRecipe bare;
    bare.removed = {"stt.frontend.chunk_length"};
    ModelPtr model;
    ASSERT_EQ(load_recipe(bare, model, true), TRANSCRIBE_OK);
    // chunk_length is the one key removed from this recipe, so 0 is what an absent key gives. The
    // two values below are read with their keys left as the recipe has them.
    EXPECT_EQ(as_model(model).hp.frontend_chunk_length, 0);
    EXPECT_EQ(as_model(model).hp.frontend_pad_mode, "reflect");
    EXPECT_TRUE(as_model(model).hp.dec_tie_word_embeddings);
}

TEST(Qwen3AsrLoad, CapabilitiesLimitsAndChatPieces) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, true), TRANSCRIBE_OK);
    const qa::QwenAsrModel &m = as_model(model);
    // Rebuilt from the same recipe that wrote the file, so the ids below follow the fixture when
    // pieces are added or moved.
    const ByteBpeVocab vocab = vocab_of(ModelRecipe{});
    EXPECT_EQ(m.variant, "qwen3-asr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, 0);
    EXPECT_EQ(m.caps.translate, 0);
    // Requires these bits and ignores the others, so a further feature bit does not break the
    // test.
    EXPECT_EQ(m.features & 0x188u, 0x188u);
    EXPECT_EQ(m.mel, nullptr); // a header-only load builds no front end
    EXPECT_EQ(m.chat.im_start, vocab.id("<|im_start|>"));
    EXPECT_EQ(m.chat.im_end, vocab.id("<|im_end|>"));
    EXPECT_EQ(m.chat.newline, 10); // the byte piece of "\n"
    EXPECT_EQ(m.chat.system, vocab.id("system"));
    EXPECT_EQ(m.chat.user, vocab.id("user"));
    EXPECT_EQ(m.chat.assistant, vocab.id("assistant"));
    EXPECT_EQ(m.hp.tokenizer_vocab, vocab.size());
    EXPECT_EQ(m.hp.eos_token_id, vocab.id("<|im_end|>"));
    EXPECT_EQ(m.hp.bos_token_id, vocab.id("<|endoftext|>"));
    EXPECT_FALSE(m.chat_template.empty());
    // hop 160 at 16 kHz: 80 ms per audio position; (4096 - 304) positions.
    EXPECT_EQ(m.caps.max_audio_ms, 3792 * 80);
    EXPECT_TRUE(m.ctx_limits_known);
    EXPECT_FALSE(m.max_audio_fixed);
    EXPECT_EQ(m.max_n_ctx, 4096);
    EXPECT_EQ(m.ctx_prompt_reserve, 48);
    EXPECT_EQ(m.ctx_output_reserve, 256);
    EXPECT_DOUBLE_EQ(m.ms_per_ctx_position, 80.0);
    // 2 key/value heads of width 8, in 2 layers, for keys and for values: 64 elements per
    // position.
    EXPECT_EQ(m.kv_elems_per_position, 2 * 8 * 2 * 2);

    // 304 positions are exactly the reserve, so no audio fits although the limits are known. One
    // position more allows one step, 80 ms at hop 160 and 160 ms at hop 320. With 0 positions the
    // maximum is 0 as well, so only ctx_limits_known tells "no room" from "no limit given".
    const struct {
        uint32_t positions, hop;
        int64_t max_audio_ms;
        bool limits;
    } limits[] = {{304, 160, 0, true}, {305, 160, 80, true}, {305, 320, 160, true}, {0, 160, 0, false}};
    for (const auto &c : limits) {
        ModelRecipe r;
        r.overrides["stt.qwen3_asr.decoder.max_position_embeddings"] = c.positions;
        r.overrides["stt.frontend.hop_length"] = c.hop;
        // Loads into the same pointer and so replaces the model that `m` refers to. Do not use `m`
        // from here on; call as_model again after each load.
        ASSERT_EQ(load_recipe(r, model, true), TRANSCRIBE_OK) << c.positions;
        EXPECT_EQ(as_model(model).caps.max_audio_ms, c.max_audio_ms) << c.positions << " " << c.hop;
        EXPECT_EQ(as_model(model).ctx_limits_known, c.limits) << c.positions;
    }
    // With the key set in the file, streaming must show up in the model's capabilities.
    ModelRecipe caps;
    caps.overrides["stt.capability.streaming"] = true;
    ASSERT_EQ(load_recipe(caps, model, true), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(model).caps.streaming, 1);
}

TEST(Qwen3AsrLoad, WeightsBindAndPackAtEveryType) {
    // Q8_0 stores values in blocks of 32, so a matrix row must be a multiple of 32 wide. The
    // decoder width of 32 just meets that; a narrower fixture could not be quantised.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        ModelRecipe r;
        r.matrix_type = type;
        ModelPtr model;
        ASSERT_EQ(load_recipe(r, model), TRANSCRIBE_OK) << ggml_type_name(type);
        const qa::QwenAsrModel &m = as_model(model);
        // Unlike a header-only load, a full one builds the front end, with as many bands as the
        // encoder reads.
        ASSERT_NE(m.mel, nullptr);
        EXPECT_EQ(m.mel->config().n_mels, 16);
        ASSERT_EQ(m.w.enc_blocks.size(), 2u);
        ASSERT_EQ(m.w.dec_blocks.size(), 2u);
        EXPECT_EQ(m.w.token_embd->type, type);
        // The gate and up matrices, 64 rows each, share one tensor of 128 rows. One tensor has one
        // type, which is why a layer whose gate and up types differ is refused at load.
        for (const qa::QwenAsrDecBlock &b : m.w.dec_blocks) {
            ASSERT_NE(b.gate_up, nullptr) << ggml_type_name(type);
            EXPECT_EQ(b.gate_up->ne[0], 32);
            EXPECT_EQ(b.gate_up->ne[1], 2 * 64);
            EXPECT_EQ(b.gate_up->type, type);
        }
        EXPECT_FALSE(m.backend_name.empty());

        // The last argument, 0 here, gives a cache of F16; the next test passes 1 and gets F32.
        SessionPtr session = new_session(model.get(), 1, 0);
        ASSERT_NE(session, nullptr);
        const auto &s = static_cast<const qa::QwenAsrSession &>(*session);
        // With no context size asked for, the cache gets 2048 positions, half of the 4096 this
        // model allows.
        EXPECT_EQ(s.kv_cache.capacity, 2048);
        EXPECT_EQ(s.kv_cache.k->type, GGML_TYPE_F16);
        EXPECT_TRUE(s.flash_enc);
    }
}

TEST(Qwen3AsrLoad, SessionsOnlyForTheFamilysModels) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    SessionPtr f32 = new_session(model.get(), 1, 1);
    ASSERT_NE(f32, nullptr);
    EXPECT_EQ(static_cast<const qa::QwenAsrSession &>(*f32).kv_cache.k->type, GGML_TYPE_F32);
    // A model without this family's arch must be refused with null, not cast to the family's type.
    model->arch = nullptr;
    EXPECT_EQ(new_session(model.get()), nullptr);
    // Put back before the session and the model are destroyed at the end of the test, so neither
    // meets a null arch during teardown.
    model->arch = &qa::arch;
}

} // namespace
} // namespace tolva::test::qwen3_asr
