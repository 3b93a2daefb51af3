// Loading a voxtral model: every load-time check of a malformed file with its exact message, the
// capabilities, prompt ids and context limits derived from the keys, and the weights bound at each
// weight type.
#include <gtest/gtest.h>

#include <limits>

#include "arch/voxtral/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::voxtral {
namespace {

namespace vx = transcribe::voxtral;

// Writes the recipe's file into a directory local to this call and loads it, so the model in out
// has to outlive its file. Returns the loader's status, or -1 when the fixture itself could not be
// written, in which case out is left as it was.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

vx::VoxtralModel &as_model(ModelPtr &m) { return static_cast<vx::VoxtralModel &>(*m); }

// Builds an edit that swaps one tensor for another of the same name and the given shape. Both
// lambdas hold copies of name and ne because they run after this call has returned, the inner one
// only while the file is written. The edit assigns removed_tensors and extra rather than adding to
// them, so it replaces whatever an earlier edit put there.
auto replace_tensor(const std::string &name, std::vector<int64_t> ne) {
    return [name, ne](ModelRecipe &r) {
        r.removed_tensors = {name};
        r.extra = [name, ne](GgufFixture &g) { g.tensor_f32(name, ne, 7u); };
    };
}

// Each row starts from a sound recipe, applies one edit and names the message the loader has to
// log. Several checks read the same keys, so an edit must leave the earlier ones satisfied or the
// wrong message comes first.
TEST(VoxtralLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    const std::string p = "stt.voxtral.";
    // The size comes from the default recipe's vocabulary, so the expected messages follow the
    // fixture when its token list changes. Rows that edit the specials change the vocabulary too,
    // and they do not use V.
    const int32_t V = vocab_of(ModelRecipe{}).size();
    const std::string vs = std::to_string(V);
    // A row that ends in true gives only part of its message, as with the front end's own refusal,
    // whose remaining words are not spelt out here.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key(p + "projector.hidden_act"),
         "voxtral: required KV \"stt.voxtral.projector.hidden_act\" missing or wrong type"},
        {"missing front-end key", drop_key("stt.frontend.f_max"),
         "voxtral: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"frames per window stored as a string", set_key("stt.frontend.nb_max_frames", std::string("16")),
         "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
        {"window seconds stored as a float", set_key("stt.frontend.chunk_length", 30.0f),
         "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
        {"no encoder positions", set_key(p + "encoder.max_source_positions", uint32_t{0}),
         "voxtral: encoder hparams must be positive"},
        {"encoder heads do not divide", set_key(p + "encoder.n_heads", uint32_t{3}),
         "voxtral: encoder d_model (32) not divisible by n_heads (3)"},
        {"encoder head width other than d / heads", set_key(p + "encoder.head_dim", uint32_t{16}),
         "voxtral: encoder head_dim (16) != d_model/n_heads (8)"},
        {"no stacking", set_key(p + "projector.downsample_factor", uint32_t{0}),
         "voxtral: projector hparams must be positive"},
        {"projector input other than d x factor", set_key(p + "projector.input_dim", uint32_t{96}),
         "voxtral: projector input_dim (96) != enc_d_model*downsample (64)"},
        {"positions not a multiple of the factor",
         [](ModelRecipe &r) {
             // Two keys change together. With factor 3 alone the projector input of 64 would fail
             // the product check first; 32 * 3 = 96 satisfies it, and the load gets as far as 8
             // positions, which do not divide by 3.
             r.overrides["stt.voxtral.projector.downsample_factor"] = uint32_t{3};
             r.overrides["stt.voxtral.projector.input_dim"] = uint32_t{96};
         },
         "voxtral: max_source_positions (8) not divisible by downsample (3)"},
        {"no decoder kv heads", set_key(p + "decoder.n_kv_heads", uint32_t{0}),
         "voxtral: decoder hparams must be positive"},
        {"kv heads do not divide", set_key(p + "decoder.n_kv_heads", uint32_t{3}),
         "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"gelu decoder", set_key(p + "decoder.hidden_act", std::string("gelu")),
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"relu encoder", set_key(p + "encoder.activation", std::string("relu")),
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"silu projector", set_key(p + "projector.hidden_act", std::string("silu")),
         "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"fbank front end", set_key("stt.frontend.type", std::string("fbank")),
         "voxtral: unsupported frontend type \"fbank\""},
        {"placeholder past the table", set_key(p + "audio_token_id", uint32_t(V)),
         "voxtral: audio_token_id " + vs + " outside the vocabulary (vocab_size " + vs + ")"},
        {"no sample rate, even with a filterbank of its own",
         [](ModelRecipe &r) {
             // The stored filterbank shows that the rate is still required when the file brings
             // its own bands.
             r.overrides["stt.frontend.sample_rate"] = uint32_t{0};
             r.extra = [](GgufFixture &g) { g.tensor_f32("frontend.mel_filterbank", {65, 16}, 3u); };
         },
         "voxtral: frontend sample_rate must be positive"},
        {"odd head width", set_key(p + "decoder.head_dim", uint32_t{7}),
         "voxtral: decoder head_dim (7) must be even for the rotary embedding"},
        {"decoder vocabulary other than the tokenizer's", set_key(p + "decoder.vocab_size", uint32_t(V + 1)),
         "voxtral: tokenizer vocab (" + vs + ") != decoder vocab_size (" + std::to_string(V + 1) + ")"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), "voxtral: GGUF tokenizer has no eos_token_id"},
        {"no begin token", drop_key("tokenizer.ggml.bos_token_id"), "voxtral: tokenizer missing bos/eos id"},
        {"no [TRANSCRIBE], though instructions would not need it",
         [](ModelRecipe &r) { r.specials = {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[AUDIO]"}; },
         "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        {"no [BEGIN_AUDIO]",
         [](ModelRecipe &r) { r.specials = {"<s>", "</s>", "[INST]", "[/INST]", "[AUDIO]", "[TRANSCRIBE]"}; },
         "voxtral: control token \"[BEGIN_AUDIO]\" not in tokenizer"},
        {"front end refuses its band", set_key("stt.frontend.f_max", 0.0f), "voxtral: mel front end: ", true},
        {"window tensor of the wrong length",
         [](ModelRecipe &r) { r.extra = [](GgufFixture &g) { g.tensor_f32("frontend.window", {127}, 3u); }; },
         "voxtral: frontend.mel_filterbank / frontend.window missing or malformed"},
        {"missing encoder tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.1.attn.v.bias"}; },
         "voxtral: missing tensor \"enc.blocks.1.attn.v.bias\""},
        {"missing final encoder norm", [](ModelRecipe &r) { r.removed_tensors = {"enc.ln_post.bias"}; },
         "voxtral: missing tensor \"enc.ln_post.bias\""},
        {"BF16 convolution", [](ModelRecipe &r) { r.tensor_types["enc.conv.0.weight"] = GGML_TYPE_BF16; },
         "voxtral: tensor \"enc.conv.0.weight\" type mismatch", true},
        {"positions table too short", replace_tensor("enc.pos_emb.weight", {32, 7}),
         "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch", true},
        {"missing projector", [](ModelRecipe &r) { r.removed_tensors = {"proj.linear_2.weight"}; },
         "voxtral: missing tensor \"proj.linear_2.weight\""},
        {"tied head without its own tensor",
         [](ModelRecipe &r) {
             // Setting the tie flag does not make the head optional: the loader asks for
             // dec.output.weight all the same and does not fall back to the token embedding.
             r.overrides["stt.voxtral.decoder.tie_word_embeddings"] = true;
             r.removed_tensors = {"dec.output.weight"};
         },
         "voxtral: missing tensor \"dec.output.weight\""},
        {"head one row long", replace_tensor("dec.output.weight", {32, V + 1}),
         "voxtral: tensor \"dec.output.weight\" shape mismatch", true},
        {"gate and up of different types", [](ModelRecipe &r) { r.tensor_types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16; },
         "voxtral: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        {"gate Q4_K beside up Q8_0",
         [](ModelRecipe &r) {
             r.dims.hidden = 256; // a row of Q4_K holds 256 values
             // The message prints the numeric ggml_type values, gate first: Q4_K is 12 and Q8_0 is
             // 8, just as the row above gives 0 for F32 and 1 for F16.
             r.tensor_types["dec.blocks.0.ffn.gate.weight"] = GGML_TYPE_Q4_K;
             r.tensor_types["dec.blocks.0.ffn.up.weight"] = GGML_TYPE_Q8_0;
         },
         "voxtral: ffn gate/up dtype mismatch at layer 0 (12 vs 8)"},
        {"missing output norm", [](ModelRecipe &r) { r.removed_tensors = {"dec.output_norm.weight"}; },
         "voxtral: missing tensor \"dec.output_norm.weight\""},
    };
    // Every case gets a new ModelPtr, so nothing from one failed load can reach the next.
    expect_each_load_fails(cases, [](const ModelRecipe &r) {
        ModelPtr m;
        return load_recipe(r, m);
    });
}

// Expects the same capabilities, ids and limits for each weight type, since these derive from the
// keys and the vocabulary and not from how the matrices are stored.
TEST(VoxtralLoad, SoundFileGivesCapabilitiesLimitsSpecialsAndWeights) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        ModelRecipe r;
        r.matrix_type = type;
        ModelPtr m;
        // This has to stop the test on failure, because as_model dereferences the pointer on the
        // next line.
        ASSERT_EQ(load_recipe(r, m), 0) << ggml_type_name(type);
        vx::VoxtralModel &vm = as_model(m);
        EXPECT_EQ(vm.variant, vx::k_default_variant);
        EXPECT_EQ(vm.caps.sample_rate, 16000);
        EXPECT_EQ(vm.caps.timestamps, 0);
        EXPECT_EQ(vm.caps.translate, 1);
        // 0x208 is 0x200 + 0x8, bits 9 and 3. The mask lets the model set further feature bits
        // without failing here.
        EXPECT_EQ(vm.features & 0x208u, 0x208u) << "bits 3 and 9 (instructions)";
        ASSERT_EQ(vm.w.enc_blocks.size(), 2u);
        ASSERT_EQ(vm.w.dec_blocks.size(), 2u);
        // The head is bound to a tensor of its own, which is why a file without it is refused in
        // the malformed cases above.
        EXPECT_NE(vm.w.output, vm.w.token_embd);
        // Each decoder block holds a joined gate_up tensor. The joining is why the loader insists
        // that gate and up share one type.
        for (const auto &b : vm.w.dec_blocks) EXPECT_NE(b.gate_up, nullptr);
        EXPECT_NE(vm.mel, nullptr);

        // The expected ids are looked up in the fixture's vocabulary by their text, so the check
        // does not lean on the model's own lookup.
        const ByteBpeVocab v = vocab_of(r);
        EXPECT_EQ(vm.specials.bos, v.id("<s>"));
        EXPECT_EQ(vm.specials.inst, v.id("[INST]"));
        EXPECT_EQ(vm.specials.begin_audio, v.id("[BEGIN_AUDIO]"));
        EXPECT_EQ(vm.specials.inst_end, v.id("[/INST]"));
        EXPECT_EQ(vm.specials.transcribe, v.id("[TRANSCRIBE]"));
        EXPECT_EQ(vm.specials.eos, v.id("</s>"));
        // The end id is kept twice, in specials and in hp; the two must agree, since decoding
        // stops on the hp one.
        EXPECT_EQ(vm.hp.eos_token_id, v.id("</s>"));
        EXPECT_EQ(vm.hp.tokenizer_vocab, v.size());

        // A window of 16 frames of 40 samples is 40 ms and 4 audio tokens.
        EXPECT_TRUE(vm.ctx_limits_known);
        // The two reserves add up to 464 positions, which leaves 4096 - 464 = 3632 for audio. At
        // 40 ms for 4 tokens a position is worth 10 ms, so the limit below is 40 * 3632 / 4 =
        // 36320 ms.
        EXPECT_EQ(vm.max_n_ctx, 4096);
        EXPECT_EQ(vm.ctx_prompt_reserve, 16);
        EXPECT_EQ(vm.ctx_output_reserve, 448);
        EXPECT_DOUBLE_EQ(vm.ms_per_ctx_position, 10.0);
        EXPECT_EQ(vm.kv_elems_per_position, 2 * 2 * 8 * 2);
        EXPECT_EQ(vm.caps.max_audio_ms, 40 * (4096 - 464) / 4);

        // A new session starts with a cache of a fixed number of positions and with flash
        // attention on in both halves; runs may replace the cache by a larger one later.
        SessionPtr s = new_session(m.get());
        ASSERT_NE(s, nullptr);
        auto &vs = static_cast<vx::VoxtralSession &>(*s);
        EXPECT_EQ(vs.kv_cache.capacity, vx::k_session_kv_positions);
        EXPECT_TRUE(vs.flash_enc);
        EXPECT_TRUE(vs.flash_dec);
    }
}

// Covers what happens when optional keys are left out and when the context barely holds the
// reserves. Every load here is header only, which is enough because the limits come from the
// hyperparameters.
TEST(VoxtralLoad, OptionalKeysAndContextBoundaries) {
    struct Case {
        const char *name;
        std::function<void(ModelRecipe &)> edit;
        int64_t max_audio_ms;
        // Tells a limit of 0 that was worked out (no room for audio) from a 0 that means nothing
        // could be derived.
        bool limits_known;
    };
    // The three context rows sit around the 464 reserved positions: 464 leaves none and gives 0
    // ms, 465 leaves one and gives 40 * 1 / 4 = 10 ms, 467 leaves three and gives 40 * 3 / 4 = 30
    // ms.
    const std::string ctx = "stt.voxtral.decoder.max_position_embeddings";
    const std::vector<Case> cases = {
        {"no frames per window: nothing derived", drop_key("stt.frontend.nb_max_frames"), 0, false},
        {"context of exactly the reserves", set_key(ctx, uint32_t{464}), 0, true},
        {"one position past the reserves", set_key(ctx, uint32_t{465}), 40 / 4, true},
        {"three past: integer division", set_key(ctx, uint32_t{467}), 40 * 3 / 4, true},
        {"products past 64 bits saturate",
         [](ModelRecipe &r) {
             // Frames times hop is about 8.6e18, just under the largest int64_t of about 9.2e18;
             // turning it into milliseconds multiplies by 1000 and passes it. The rate of 1 keeps
             // the division from bringing the value back into range, so the result must be clamped
             // and not wrap.
             r.overrides["stt.frontend.nb_max_frames"] = uint32_t{0xFFFFFFFFu};
             r.overrides["stt.frontend.hop_length"] = uint32_t{2000000000u};
             r.overrides["stt.frontend.sample_rate"] = uint32_t{1};
         },
         std::numeric_limits<int64_t>::max(), true},
        {"swish decoder and defaults of the optional keys",
         [](ModelRecipe &r) {
             // The decoder accepts swish as another name for silu. Dropping the five optional keys
             // as well must leave the limit at the default recipe's value.
             r.overrides["stt.voxtral.decoder.hidden_act"] = std::string("swish");
             r.removed = {"stt.voxtral.decoder.tie_word_embeddings", "stt.frontend.pad_mode",
                          "stt.frontend.center", "stt.frontend.mel_norm", "stt.frontend.n_samples"};
         },
         40 * (4096 - 464) / 4, true},
    };
    for (const Case &c : cases) {
        ModelRecipe r;
        c.edit(r);
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), 0) << c.name;
        EXPECT_EQ(m->caps.max_audio_ms, c.max_audio_ms) << c.name;
        EXPECT_EQ(m->ctx_limits_known, c.limits_known) << c.name;
        // Recomputes the limit from the loaded hyperparameters, so the capability and the function
        // cannot drift apart.
        EXPECT_EQ(vx::voxtral_max_audio_ms(as_model(m).hp), c.max_audio_ms) << c.name;
    }
    // The limits above would not show a wrong default, so this load drops optional keys and reads
    // the resulting fields one by one.
    ModelRecipe r;
    r.removed = {"stt.voxtral.decoder.tie_word_embeddings", "stt.frontend.pad_mode", "stt.frontend.mel_norm",
                 "stt.frontend.n_samples", "stt.frontend.chunk_length"};
    ModelPtr m;
    ASSERT_EQ(load_recipe(r, m, true), 0);
    const vx::VoxtralHParams &hp = as_model(m).hp;
    EXPECT_FALSE(hp.dec_tie_word_embeddings);
    EXPECT_EQ(hp.frontend_pad_mode, "reflect");
    EXPECT_EQ(hp.frontend_mel_norm, "slaney");
    // Missing sample and second counts are stored as 0 and do not fail the load. A key that is
    // present with the wrong type does fail it, as the chunk_length row of the malformed cases
    // shows.
    EXPECT_EQ(hp.frontend_n_samples, 0);
    EXPECT_EQ(hp.frontend_chunk_length, 0);
}

// Calls the limit function on hyperparameters filled in by hand, so it can reach zeros that the
// loader would refuse in a file.
TEST(VoxtralLoad, LimitsNeedEveryInput) {
    vx::VoxtralHParams hp;
    hp.enc_max_source_positions = 8;
    hp.proj_downsample_factor = 2;
    hp.frontend_nb_max_frames = 16;
    hp.frontend_hop_length = 40;
    hp.frontend_sample_rate = 16000;
    hp.dec_max_position_embeddings = 4096;
    // 16 frames * 40 samples at 16000 Hz are 40 ms, and 8 positions / 2 are 4 tokens: 40 * (4096 -
    // 464) / 4 = 36320.
    EXPECT_EQ(vx::voxtral_max_audio_ms(hp), 36320);
    // Pointers to members let one loop clear a different field each time. Each pass works on a
    // fresh copy, so exactly one input is zero; the factor and the rate are divisors, and a zero
    // there must give 0 and not a division fault.
    for (int32_t vx::VoxtralHParams::*field :
         {&vx::VoxtralHParams::enc_max_source_positions, &vx::VoxtralHParams::proj_downsample_factor,
          &vx::VoxtralHParams::frontend_hop_length, &vx::VoxtralHParams::frontend_sample_rate}) {
        vx::VoxtralHParams z = hp;
        z.*field = 0;
        EXPECT_EQ(vx::voxtral_max_audio_ms(z), 0);
    }
    vx::VoxtralHParams wide = hp;
    // 8 positions / 9 is 0 tokens in integer division. The token count is itself a divisor further
    // on, so it needs the same guard as a zero input.
    wide.proj_downsample_factor = 9; // more frames stacked than a window has
    EXPECT_EQ(vx::voxtral_max_audio_ms(wide), 0);
    vx::VoxtralHParams none = hp;
    // The loop above leaves this field out. Its zero is what a file without the frames key gives,
    // as in the first row of the previous test.
    none.frontend_nb_max_frames = 0;
    EXPECT_EQ(vx::voxtral_max_audio_ms(none), 0);
}

} // namespace
} // namespace tolva::test::voxtral
