// Loading a funasr_nano model: every load-time check of a malformed file with its exact message, the
// capabilities and context limits derived from the hyper-parameters, the chat pieces, and the
// weights bound, packed and the front end built at each weight type.
#include <gtest/gtest.h>

#include "arch/funasr_nano/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::funasr_nano {
namespace {

namespace fn = transcribe::funasr_nano;

// Returns -1 when the fixture could not be written, before load_model is tried, and otherwise
// load_model's own status. The TempDir lives only for this call, so the load has to finish here; a
// caller gets the model but no path to load again.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked and dereferences m, so call this only after a load has been asserted to
// succeed. The reference points into the model that m owns and must not be used after another load
// into the same pointer.
fn::FunAsrNanoModel &as_model(ModelPtr &m) { return static_cast<fn::FunAsrNanoModel &>(*m); }

// Takes the named tensor out and adds one of the same name with the shape ne, so the loader finds
// the name and fails on the shape alone. Both fields are assigned, not appended to, so this edit
// can't be combined with another that sets removed_tensors or extra. The lambdas capture by value
// because they run after this function has returned.
auto replace_tensor(const std::string &name, std::vector<int64_t> ne) {
    return [name, ne](ModelRecipe &r) {
        r.removed_tensors = {name};
        r.extra = [name, ne](GgufFixture &g) { g.tensor_f32(name, ne, 7u); };
    };
}

// Each prefix ends in its dot, so D + "rope_theta" gives the full key
// "stt.funasr_nano.decoder.rope_theta".
const std::string E = "stt.funasr_nano.encoder.", A = "stt.funasr_nano.adaptor.", D = "stt.funasr_nano.decoder.";

TEST(FunAsrNanoLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // The default recipe's vocabulary size, taken from the fixture so that the messages follow it
    // when the vocabulary changes. The type matters: V + 1 stays a uint32_t for the key, and V - 1
    // widens to int64_t inside a braced shape without narrowing.
    const uint32_t V = static_cast<uint32_t>(vocab_of(ModelRecipe{}).size());
    // Each row applies one edit to a recipe that otherwise loads, and the numbers in the messages
    // come from the fixture's small dimensions. For instance 8 mels × 3 stacked frames give 24, so
    // a d_input of 32 is refused. A tp_blocks of 0x80000000 turns into -2147483648 as a signed
    // 32-bit value and is caught as negative. One main block is refused because n_blocks counts
    // the projection block too, which leaves nothing for the main stack.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key(D + "rope_theta"),
         "funasr_nano: required KV \"stt.funasr_nano.decoder.rope_theta\" missing or wrong type"},
        {"front-end key of the wrong type", set_key("stt.frontend.lfr_n", 2.0f),
         "funasr_nano: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
        {"no line-feed piece, checked before any family key",
         [](ModelRecipe &r) {
             // Id 10 is the line feed, which the byte-level vocabulary spells as U+010A, in UTF-8
             // the bytes C4 8A quoted in the message.
             r.edit_vocab = [](ByteBpeVocab &v) { v.tokens[10] = "<newline-gone>"; };
             // The second fault is deliberate: with n_blocks gone as well, the message about the
             // piece shows which check comes first. With the vocabulary edit alone the order would
             // go untested.
             r.removed = {E + "n_blocks"};
         },
         "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        {"no assistant piece", [](ModelRecipe &r) { r.words = {"system", "user"}; },
         "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
        {"one main block", set_key(E + "n_blocks", uint32_t{1}),
         "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=32 d_input=24 n_heads=4 d_ff=64 "
         "kernel=5 — kernel must be positive and odd)"},
        {"even kernel", set_key(E + "kernel_size", uint32_t{4}),
         "funasr_nano: encoder hparams invalid (n_blocks=3 tp_blocks=1 d_model=32 d_input=24 n_heads=4 d_ff=64 "
         "kernel=4 — kernel must be positive and odd)"},
        {"tp blocks above INT32_MAX", set_key(E + "tp_blocks", uint32_t{0x80000000u}),
         "funasr_nano: encoder hparams invalid (n_blocks=3 tp_blocks=-2147483648 d_model=32 d_input=24 n_heads=4 "
         "d_ff=64 kernel=5 — kernel must be positive and odd)"},
        {"encoder heads do not divide", set_key(E + "n_heads", uint32_t{3}),
         "funasr_nano: encoder d_model (32) not divisible by n_heads (3)"},
        {"stacked width other than mels times lfr_m", set_key(E + "d_input", uint32_t{32}),
         "funasr_nano: encoder d_input (32) must equal num_mels (8) × lfr_m (3) = 24"},
        {"plain attention", set_key(E + "attention_type", std::string("mha")),
         "funasr_nano: unsupported encoder attention type \"mha\""},
        {"adaptor heads do not make its width", set_key(A + "d_head", uint32_t{8}),
         "funasr_nano: adaptor llm_dim (32) != n_heads (2) * d_head (8)"},
        {"no adaptor heads", set_key(A + "n_heads", uint32_t{0}),
         "funasr_nano: adaptor llm_dim (32) != n_heads (0) * d_head (16)"},
        {"gelu adaptor", set_key(A + "activation", std::string("gelu")),
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"no decoder kv heads", set_key(D + "n_kv_heads", uint32_t{0}), "funasr_nano: decoder hparams must be positive"},
        {"kv heads do not divide", set_key(D + "n_kv_heads", uint32_t{3}),
         "funasr_nano: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {"gelu decoder", set_key(D + "activation", std::string("gelu")),
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"untied head", set_key(D + "tie_word_embeddings", false),
         "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
         "lm_head)"},
        {"adaptor narrower than the decoder",
         [](ModelRecipe &r) {
             // Both keys change together so that 2 heads × 8 = 16 still satisfies the adaptor's
             // own width check. With llm_dim alone at 16, that check would answer first and the
             // comparison with the decoder's 32 would not be reached.
             r.overrides[A + "llm_dim"] = uint32_t{16};
             r.overrides[A + "d_head"] = uint32_t{8};
         },
         "funasr_nano: adaptor.llm_dim (16) != decoder.hidden_size (32)"},
        {"mel front end", set_key("stt.frontend.type", std::string("mel")),
         "funasr_nano: unsupported frontend type \"mel\""},
        {"hann window", set_key("stt.frontend.window", std::string("hann")),
         "funasr_nano: unsupported frontend window \"hann\""},
        {"per-feature normalisation", set_key("stt.frontend.normalize", std::string("per_feature")),
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
         "at convert)"},
        {"slaney filterbank", set_key("stt.frontend.fbank_style", std::string("slaney")),
         "funasr_nano: unsupported fbank_style \"slaney\""},
        {"adaptor input other than the encoder width", set_key(A + "encoder_dim", uint32_t{64}),
         "funasr_nano: adaptor.encoder_dim (64) != encoder.d_model (32)"},
        {"CMVN asked for without statistics", set_key("stt.frontend.apply_cmvn", true),
         "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)"},
        {"frame shorter than two samples", set_key("stt.frontend.win_length", uint32_t{0}),
         "funasr_nano: front end parameters invalid: ", true},
        {"no sample rate", set_key("stt.frontend.sample_rate", uint32_t{0}),
         "funasr_nano: front end parameters invalid: ", true},
        {"odd head width",
         [](ModelRecipe &r) {
             // Rotary embedding turns components in pairs; 15 would make seven pairs and leave one
             // component over.
             r.overrides[D + "head_dim"] = uint32_t{15};
         },
         "funasr_nano: decoder head_dim (15) must be even for the rotary embedding"},
        {"decoder vocabulary other than the tokenizer's", set_key(D + "vocab_size", V + 1),
         "funasr_nano: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (" + std::to_string(V + 1) +
             ")"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), "funasr_nano: GGUF tokenizer has no eos_token_id"},
        {"missing first-block tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.encoders0.0.attn.qkv.bias"}; },
         "funasr_nano: missing tensor \"enc.encoders0.0.attn.qkv.bias\""},
        {"first block as wide as the model", replace_tensor("enc.encoders0.0.norm_attn.weight", {32}),
         "funasr_nano: tensor \"enc.encoders0.0.norm_attn.weight\" shape mismatch: expected ne[0]=24, got 32"},
        {"BF16 memory kernel", [](ModelRecipe &r) { r.tensor_types["enc.encoders.1.attn.fsmn.weight"] = GGML_TYPE_BF16; },
         "funasr_nano: tensor \"enc.encoders.1.attn.fsmn.weight\" type mismatch", true},
        {"missing tp tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.tp_encoders.0.ffn.fc2.bias"}; },
         "funasr_nano: missing tensor \"enc.tp_encoders.0.ffn.fc2.bias\""},
        {"missing tp norm", [](ModelRecipe &r) { r.removed_tensors = {"enc.tp_norm.bias"}; },
         "funasr_nano: missing tensor \"enc.tp_norm.bias\""},
        {"adaptor projection of the wrong width", replace_tensor("adaptor.linear1.weight", {16, 64}),
         "funasr_nano: tensor \"adaptor.linear1.weight\" shape mismatch: expected ne[0]=32, got 16"},
        {"missing adaptor block tensor", [](ModelRecipe &r) { r.removed_tensors = {"adaptor.blocks.0.attn.k.bias"}; },
         "funasr_nano: missing tensor \"adaptor.blocks.0.attn.k.bias\""},
        {"missing token embedding", [](ModelRecipe &r) { r.removed_tensors = {"dec.token_embd.weight"}; },
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"token embedding of the wrong width", replace_tensor("dec.token_embd.weight", {16, V}),
         "funasr_nano: dec.token_embd.weight ne[0]=16, expected 32"},
        {"token embedding one row short", replace_tensor("dec.token_embd.weight", {32, V - 1}),
         "funasr_nano: dec.token_embd.weight ne[1]=" + std::to_string(V - 1) + ", expected " + std::to_string(V)},
        {"gate and up of different types",
         [](ModelRecipe &r) { r.tensor_types["dec.layers.1.ffn.up.weight"] = GGML_TYPE_F16; },
         "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
        {"k norm of another width", replace_tensor("dec.layers.0.attn.k_norm.weight", {8}),
         "funasr_nano: tensor \"dec.layers.0.attn.k_norm.weight\" shape mismatch: expected ne[0]=16, got 8"},
        {"missing output norm", [](ModelRecipe &r) { r.removed_tensors = {"dec.output_norm.weight"}; },
         "funasr_nano: missing tensor \"dec.output_norm.weight\""},
    };
    // The loads are full ones, since a header-only load builds no front end and several rows are
    // about front-end parameters or tensors. The model is local to the call, so no row sees what
    // an earlier one left behind.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

TEST(FunAsrNanoLoad, OptionalKeysTakeTheirDefaults) {
    ModelRecipe bare;
    // All seven keys go at once, so one load shows that none of them is required.
    bare.removed = {D + "tie_word_embeddings", E + "normalize_before", A + "use_low_frame_rate",
                    "stt.frontend.upscale_samples", "stt.frontend.snip_edges", "stt.frontend.apply_cmvn",
                    "tokenizer.chat_template"};
    ModelPtr model;
    ASSERT_EQ(load_recipe(bare, model, true), TRANSCRIBE_OK);
    // hp refers into the model just loaded, so it is only good until the next load_recipe into the
    // same pointer further down.
    const fn::FunAsrNanoHParams &hp = as_model(model).hp;
    EXPECT_TRUE(hp.dec_tie_word_embeddings);
    EXPECT_TRUE(hp.enc_normalize_before);
    EXPECT_TRUE(hp.adaptor_use_low_frame_rate);
    EXPECT_TRUE(hp.frontend_upscale_samples);
    EXPECT_TRUE(hp.frontend_snip_edges);
    // The one flag here that defaults to false. A default of true would make files without the key
    // fail, since apply_cmvn=true is refused at load.
    EXPECT_FALSE(hp.frontend_apply_cmvn);
    EXPECT_TRUE(as_model(model).chat_template.empty());

    // A chat template of the wrong type is logged and the load goes on: the prompt never reads it.
    ModelRecipe odd;
    odd.overrides["tokenizer.chat_template"] = uint32_t{3};
    ASSERT_EQ(load_recipe(odd, model, true), TRANSCRIBE_OK);

    // No tp stack: the tp norm follows the after-norm directly.
    ModelRecipe no_tp;
    // Zero is a legal count, unlike the negative one in the table of malformed files. The
    // dimension is changed rather than the key overridden, so the recipe itself describes a model
    // with no tp blocks.
    no_tp.dims.tp_blocks = 0;
    // Loaded in full, unlike the two above, because the next check looks at the bound weights.
    ASSERT_EQ(load_recipe(no_tp, model), TRANSCRIBE_OK);
    EXPECT_TRUE(as_model(model).w.tp_encoders.empty());
}

TEST(FunAsrNanoLoad, CapabilitiesLimitsAndChatPieces) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, true), TRANSCRIBE_OK);
    const fn::FunAsrNanoModel &m = as_model(model);
    const ByteBpeVocab vocab = vocab_of(ModelRecipe{});
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, 0);
    EXPECT_EQ(m.caps.translate, 0);
    // 0xa8 has bits 3, 5 and 7 set. All three must be present, and the other bits are left
    // unchecked.
    EXPECT_EQ(m.features & 0xa8u, 0xa8u);
    EXPECT_EQ(m.frontend, nullptr); // a header-only load builds no front end
    EXPECT_EQ(m.chat.im_start, vocab.id("<|im_start|>"));
    EXPECT_EQ(m.chat.im_end, vocab.id("<|im_end|>"));
    // Written as a number, not looked up, because a byte-level vocabulary has no piece spelled as
    // a raw line feed.
    EXPECT_EQ(m.chat.newline, 10);
    EXPECT_EQ(m.chat.system, vocab.id("system"));
    EXPECT_EQ(m.chat.user, vocab.id("user"));
    EXPECT_EQ(m.chat.assistant, vocab.id("assistant"));
    EXPECT_EQ(m.hp.tokenizer_vocab, vocab.size());
    EXPECT_EQ(m.hp.eos_token_id, vocab.id("<|im_end|>"));
    EXPECT_EQ(m.hp.bos_token_id, vocab.id("<|endoftext|>"));
    // Eight frames of two hops of 10 ms per audio token: 160 ms; (2048 - 304) tokens.
    EXPECT_EQ(m.caps.max_audio_ms, 1744 * 160);
    EXPECT_TRUE(m.ctx_limits_known);
    EXPECT_EQ(m.max_n_ctx, 2048);
    // This reserve and the 256 for output make up the 304 positions taken from 2048 before the
    // audio limit is worked out.
    EXPECT_EQ(m.ctx_prompt_reserve, 48);
    EXPECT_EQ(m.ctx_output_reserve, 256);
    EXPECT_DOUBLE_EQ(m.ms_per_ctx_position, 160.0);
    // Keys and values (2) × 1 kv head × head width 16 × 2 decoder layers = 64 elements for each
    // position.
    EXPECT_EQ(m.kv_elems_per_position, 2 * 1 * 16 * 2);

    // With 304 positions the reserves use up everything: the audio limit is 0, yet the limits
    // count as known. With 305 one position is left, worth 8 frames × 6 hops × 10 ms = 480 ms, or
    // 6 × 10 = 60 ms when the low frame rate is off and a position holds one frame. A zero lfr_n
    // or zero positions gives no usable figure, so the limits are reported as unknown; the load
    // still succeeds.
    const struct {
        uint32_t positions, lfr_n;
        bool low_frame_rate;
        int64_t max_audio_ms;
        bool limits;
    } limits[] = {{304, 2, true, 0, true},   {305, 6, true, 480, true}, {305, 6, false, 60, true},
                  {305, 0, true, 0, false}, {0, 2, true, 0, false}};
    for (const auto &c : limits) {
        // A fresh recipe for each row, so overrides do not carry over.
        ModelRecipe r;
        r.overrides[D + "max_position_embeddings"] = c.positions;
        r.overrides["stt.frontend.lfr_n"] = c.lfr_n;
        r.overrides[A + "use_low_frame_rate"] = c.low_frame_rate;
        ASSERT_EQ(load_recipe(r, model, true), TRANSCRIBE_OK) << c.positions << " " << c.lfr_n;
        EXPECT_EQ(as_model(model).caps.max_audio_ms, c.max_audio_ms) << c.positions << " " << c.lfr_n;
        EXPECT_EQ(as_model(model).ctx_limits_known, c.limits) << c.positions << " " << c.lfr_n;
    }
    ModelRecipe named;
    // The key is set from the constant but checked below against a literal, which pins the
    // constant's text as well as its way through the loader.
    named.overrides["stt.variant"] = std::string(fn::k_mlt_variant);
    ASSERT_EQ(load_recipe(named, model, true), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(model).variant, "fun-asr-mlt-nano-2512");
}

TEST(FunAsrNanoLoad, WeightsBindAndPackAndTheFrontEndIsBuiltAtEveryType) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        ModelRecipe r;
        // Gate and up both follow this type, which the loader needs: it refuses a layer where the
        // two differ.
        r.matrix_type = type;
        ModelPtr model;
        ASSERT_EQ(load_recipe(r, model), TRANSCRIBE_OK) << ggml_type_name(type);
        const fn::FunAsrNanoModel &m = as_model(model);
        ASSERT_NE(m.frontend, nullptr);
        EXPECT_EQ(m.frontend->params().feature_dim, 24);
        EXPECT_EQ(m.frontend->params().lfr_m, 3);
        EXPECT_FALSE(m.frontend->params().apply_cmvn);
        // The fixture has n_blocks = 3, and the first of them is held apart as encoders0, so two
        // remain here.
        EXPECT_EQ(m.w.encoders.size(), 2u);
        EXPECT_EQ(m.w.tp_encoders.size(), 1u);
        EXPECT_EQ(m.w.adaptor_blocks.size(), 1u);
        // Fatal on purpose: with an empty list the loop below would check nothing and still pass.
        ASSERT_EQ(m.w.dec_blocks.size(), 2u);
        // The first block reads stacked features 24 wide (8 mels × 3 frames), not the model width
        // of 32.
        EXPECT_EQ(m.w.encoders0.qkv_w->ne[0], 24);
        for (const fn::DecBlock &b : m.w.dec_blocks) {
            // Gate and up are packed into one tensor: the input width stays 32, the 64 rows of
            // each add up to 128, and the type is the file's own, Q8_0 included. A shared type is
            // what makes this possible.
            ASSERT_NE(b.gate_up, nullptr) << ggml_type_name(type);
            EXPECT_EQ(b.gate_up->ne[0], 32);
            EXPECT_EQ(b.gate_up->ne[1], 2 * 64);
            EXPECT_EQ(b.gate_up->type, type);
        }
        EXPECT_FALSE(m.backend_name.empty());

        // Declared after the model, so it is destroyed before the model it was made from.
        SessionPtr session = new_session(model.get(), 1, 0);
        ASSERT_NE(session, nullptr);
        const auto &s = static_cast<const fn::FunAsrNanoSession &>(*session);
        EXPECT_EQ(s.kv_cache.capacity, 2048);
        // With a last argument of 0 the cache is F16 whatever the type of the weights; the next
        // test passes 1 and gets F32.
        EXPECT_EQ(s.kv_cache.k->type, GGML_TYPE_F16);
    }
}

TEST(FunAsrNanoLoad, SessionsOnlyForTheFamilysModels) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    SessionPtr f32 = new_session(model.get(), 1, 1);
    ASSERT_NE(f32, nullptr);
    EXPECT_EQ(static_cast<const fn::FunAsrNanoSession &>(*f32).kv_cache.k->type, GGML_TYPE_F32);
    // The model is intact apart from its arch pointer, so the refusal below can only come from
    // that.
    model->arch = nullptr;
    // Not an ASSERT: that would return from the test on failure and skip the line that puts arch
    // back.
    EXPECT_EQ(new_session(model.get()), nullptr);
    // Put back before the session and the model go out of scope, so that both are torn down with
    // the model as it was loaded.
    model->arch = &fn::arch;
}

} // namespace
} // namespace tolva::test::funasr_nano
