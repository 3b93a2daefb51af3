// Loading a moss model: every load-time check of a malformed file with its exact message, the
// capabilities, hot-word support and context limits derived from the keys, and the weights bound at
// each weight type.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/moss/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::moss {
namespace {

namespace mo = transcribe::moss;

// Writes the recipe to a temporary file and loads it, returning the loader's status, or -1 if the
// file could not be written. The directory is local to this call, so callers use the model after
// it has gone out of scope. With header_only set, tests look only at values derived from the keys.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked, so the pointer must hold a loaded moss model; call this only after the
// load has returned 0.
mo::MossModel &as_model(ModelPtr &m) { return static_cast<mo::MossModel &>(*m); }

// Gives a recipe edit that drops the named tensor and adds an F32 one of the same name with
// another shape, so the loader finds the name but not the expected dimensions. The name and shape
// are captured by value because the edit runs after this function has returned. It assigns
// removed_tensors and extra outright, replacing whatever the recipe held there.
auto replace_tensor(const std::string &name, std::vector<int64_t> ne) {
    return [name, ne](ModelRecipe &r) {
        r.removed_tensors = {name};
        r.extra = [name, ne](GgufFixture &g) { g.tensor_f32(name, ne, 7u); };
    };
}

// Each case applies one edit to a default recipe and gives the message the loader must log. Most
// edits touch a single key or tensor, so the rest of the file stays sound and the message can only
// come from the check under test. The numbers quoted in the messages, such as d_model 32 and merge
// 2, come from the default recipe and change with it.
TEST(MossLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    const std::string p = "stt.moss.";
    // Valid ids run from 0 to V - 1, so V itself is the smallest id past the table and the
    // sharpest test of the upper bound. The negative ids in the cases test the lower one.
    const int32_t V = vocab_of(ModelRecipe{}).size();
    const std::string vs = std::to_string(V);
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key(p + "decoder.rope_theta"),
         "moss: required KV \"stt.moss.decoder.rope_theta\" missing or wrong type"},
        {"missing prefix", drop_key(p + "prompt_prefix_tokens"), "moss: missing required KV stt.moss.prompt_prefix_tokens"},
        {"suffix of strings", set_key(p + "prompt_suffix_tokens", std::vector<std::string>{"a"}),
         "moss: KV stt.moss.prompt_suffix_tokens has wrong type (want i32 array)"},
        {"empty digit list", set_key(p + "digit_tokens", std::vector<int32_t>{}),
         "moss: KV stt.moss.digit_tokens is an empty array"},
        {"nine digits, reported before the missing front-end keys",
         [](ModelRecipe &r) {
             // Two faults are put in one file so that the message shows which check runs first:
             // the digit count has to be reported before the absent front-end keys are noticed.
             r.overrides["stt.moss.digit_tokens"] = std::vector<int32_t>{48, 49, 50, 51, 52, 53, 54, 55, 56};
             r.removed = {"stt.frontend.type", "stt.frontend.hop_length"};
         },
         "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {"chunk length stored as a string", set_key("stt.frontend.n_samples", std::string("3200")),
         "moss: \"stt.frontend.n_samples\" has wrong type"},
        {"no encoder layers", set_key(p + "encoder.n_layers", uint32_t{0}), "moss: encoder hparams must be positive"},
        {"encoder heads do not divide", set_key(p + "encoder.n_heads", uint32_t{3}),
         "moss: encoder d_model (32) not divisible by n_heads (3)"},
        {"relu encoder", set_key(p + "encoder.activation", std::string("relu")),
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {"adaptor input other than the merged frames' width", set_key(p + "adaptor.input_dim", uint32_t{96}),
         "moss: adaptor_input_dim (96) != encoder d_model (32) * merge (2)"},
        {"no merge", set_key(p + "audio_merge_size", uint32_t{0}),
         "moss: adaptor_input_dim (64) != encoder d_model (32) * merge (0)"},
        {"no decoder kv heads", set_key(p + "decoder.n_kv_heads", uint32_t{0}), "moss: decoder hparams must be positive"},
        {"kv heads do not divide", set_key(p + "decoder.n_kv_heads", uint32_t{3}),
         "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        {"gelu decoder", set_key(p + "decoder.hidden_act", std::string("gelu")),
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"fbank front end", set_key("stt.frontend.type", std::string("fbank")),
         "moss: unsupported frontend type \"fbank\""},
        {"untied head", set_key(p + "decoder.tie_word_embeddings", false),
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {"placeholder past the table", set_key(p + "audio_token_id", uint32_t(V)),
         "moss: audio_token_id id " + vs + " outside the vocabulary (vocab_size " + vs + ")"},
        {"prefix id past the table", set_key(p + "prompt_prefix_tokens", std::vector<int32_t>{1, V}),
         "moss: prompt prefix id " + vs + " outside the vocabulary (vocab_size " + vs + ")"},
        {"negative suffix id", set_key(p + "prompt_suffix_tokens", std::vector<int32_t>{-1}),
         "moss: prompt suffix id -1 outside the vocabulary (vocab_size " + vs + ")"},
        {"digit past the table",
         set_key(p + "digit_tokens", std::vector<int32_t>{48, 49, 50, 51, 52, 53, 54, 55, 56, V + 3}),
         "moss: digit id " + std::to_string(V + 3) + " outside the vocabulary (vocab_size " + vs + ")"},
        {"instruction head past the table", set_key(p + "prompt_instruction_head_tokens", std::vector<int32_t>{V}),
         "moss: instruction head id " + vs + " outside the vocabulary (vocab_size " + vs + ")"},
        {"instruction tail past the table", set_key(p + "prompt_instruction_tail_tokens", std::vector<int32_t>{-5}),
         "moss: instruction tail id -5 outside the vocabulary (vocab_size " + vs + ")"},
        {"front end with fewer bands than the encoder reads", set_key("stt.frontend.num_mels", uint32_t{8}),
         "moss: stt.frontend.num_mels (8) != encoder num_mel_bins (16)"},
        {"odd head width", set_key(p + "decoder.head_dim", uint32_t{7}),
         "moss: decoder head_dim (7) must be even for the rotary embedding"},
        {"infinite token rate", set_key(p + "audio_tokens_per_second", std::numeric_limits<float>::infinity()),
         "moss: stt.moss.audio_tokens_per_second (inf) is outside [-16000, 16000]"},
        {"token rate not a number", set_key(p + "audio_tokens_per_second", std::nanf("")),
         "moss: stt.moss.audio_tokens_per_second (nan) is outside [-16000, 16000]"},
        {"token rate past a 64-bit marker count", set_key(p + "audio_tokens_per_second", 1e30f),
         "moss: stt.moss.audio_tokens_per_second (1e+30) is outside [-16000, 16000]"},
        {"no sample rate", set_key("stt.frontend.sample_rate", uint32_t{0}), "moss: frontend sample_rate must be positive"},
        {"chunk past 2^31 samples",
         [](ModelRecipe &r) {
             // A length of zero makes the loader derive the chunk from the sample rate, at 30
             // seconds: 30 * 80000000 = 2400000000 samples, which is more than the 2147483647 a
             // signed 32-bit count can hold.
             r.overrides["stt.frontend.n_samples"] = uint32_t{0};
             r.overrides["stt.frontend.sample_rate"] = uint32_t{80000000};
         },
         "moss: encoder chunk of 2400000000 samples is too long"},
        {"explicit chunk past 2^31 samples", set_key("stt.frontend.n_samples", uint32_t{0x80000000u}),
         "moss: encoder chunk of 2147483648 samples is too long"},
        {"decoder vocabulary other than the tokenizer's", set_key(p + "decoder.vocab_size", uint32_t(V + 1)),
         "moss: tokenizer vocab (" + vs + ") != decoder vocab_size (" + std::to_string(V + 1) + ")"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), "moss: GGUF tokenizer has no eos_token_id"},
        {"front end refuses its band", set_key("stt.frontend.f_max", 0.0f), "moss: mel front end: ", true},
        {"window tensor of the wrong length",
         [](ModelRecipe &r) { r.extra = [](GgufFixture &g) { g.tensor_f32("frontend.window", {399}, 3u); }; },
         "moss: frontend.mel_filterbank / frontend.window missing or malformed"},
        {"missing encoder tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.1.attn.v.bias"}; },
         "moss: missing tensor \"enc.blocks.1.attn.v.bias\""},
        {"BF16 convolution", [](ModelRecipe &r) { r.tensor_types["enc.conv.1.weight"] = GGML_TYPE_BF16; },
         "moss: tensor \"enc.conv.1.weight\" type mismatch", true},
        {"positions table too short", replace_tensor("enc.pos_emb.weight", {32, 15}),
         "moss: tensor \"enc.pos_emb.weight\" shape mismatch", true},
        {"missing adaptor norm", [](ModelRecipe &r) { r.removed_tensors = {"adaptor.norm_out.bias"}; },
         "moss: missing tensor \"adaptor.norm_out.bias\""},
        {"missing token embedding", [](ModelRecipe &r) { r.removed_tensors = {"dec.token_embd.weight"}; },
         "moss: missing tensor \"dec.token_embd.weight\""},
        {"token embedding one row long", replace_tensor("dec.token_embd.weight", {32, V + 1}),
         "moss: dec.token_embd.weight shape [32," + std::to_string(V + 1) + "], expected [32," + vs + "]"},
        {"gate and up of different types", [](ModelRecipe &r) { r.tensor_types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16; },
         "moss: ffn gate/up dtype mismatch at layer 1"},
        {"missing output norm", [](ModelRecipe &r) { r.removed_tensors = {"dec.output_norm.weight"}; },
         "moss: missing tensor \"dec.output_norm.weight\""},
    };
    // The files are loaded in full, not header only, since the table holds faulty tensors as well
    // as faulty keys. The model pointer is dropped; only the status and the logged message matter.
    expect_each_load_fails(cases, [](const ModelRecipe &r) {
        ModelPtr m;
        return load_recipe(r, m);
    });
}

// Loads an unedited recipe at each weight type and checks what the loader derives from it: feature
// bits, bound weights, and the limits that tie context positions to audio length. None of the
// expected values depends on the weight type.
TEST(MossLoad, SoundFileGivesCapabilitiesLimitsAndWeights) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        ModelRecipe r;
        r.matrix_type = type;
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m), 0) << ggml_type_name(type);
        mo::MossModel &mm = as_model(m);
        EXPECT_EQ(mm.variant, mo::k_default_variant);
        EXPECT_EQ(mm.caps.sample_rate, 16000);
        EXPECT_EQ(mm.caps.timestamps, 2);
        EXPECT_EQ(mm.caps.translate, 0);
        // 0xC8 is 0x80 + 0x40 + 0x08. Masking first leaves the other feature bits free to be set
        // or clear.
        EXPECT_EQ(mm.features & 0xC8u, 0xC8u) << "bits 3, 6 (diarization) and 7 (vocabulary)";
        ASSERT_EQ(mm.w.enc_blocks.size(), 2u);
        ASSERT_EQ(mm.w.dec_blocks.size(), 2u);
        // A decoder block needs its gate_up tensor whichever type the matrices have; the loader
        // refuses gate and up weights whose types differ.
        for (const auto &b : mm.w.dec_blocks) EXPECT_NE(b.gate_up, nullptr);
        EXPECT_NE(mm.mel, nullptr);
        // The recipe states its chunk length, so the 30-second default does not apply: 3200
        // samples are 0.2 seconds at 16 kHz.
        EXPECT_EQ(mo::chunk_samples(mm.hp), 3200);
        const PromptIds ids = prompt_ids(r);
        EXPECT_EQ(mm.hp.prompt_suffix_tokens, ids.suffix);
        EXPECT_EQ(mm.hp.eos_token_id, vocab_of(r).id("<|im_end|>"));

        EXPECT_TRUE(mm.ctx_limits_known);
        // The longest audio follows from the context size, so it is not a fixed property of the
        // model.
        EXPECT_FALSE(mm.max_audio_fixed);
        EXPECT_EQ(mm.max_n_ctx, 4096);
        // Prompt tokens that are present whatever the audio length: the prefix and the default
        // suffix. Audio tokens and time markers are not part of this reserve.
        EXPECT_EQ(mm.ctx_prompt_reserve, static_cast<int32_t>(ids.prefix.size() + ids.suffix.size()));
        EXPECT_EQ(mm.ctx_output_reserve, 256);
        // 64 cache elements for one context position, counting both decoder layers and both keys
        // and values.
        EXPECT_EQ(mm.kv_elems_per_position, 2 * 8 * 2 * 2);
        EXPECT_EQ(mm.caps.max_audio_ms, mo::moss_max_audio_ms(mm.hp));
        EXPECT_GT(mm.caps.max_audio_ms, 0);
        // Positions left for audio once the fixed prompt and the generation reserve are taken out.
        // With a 20-token prompt this would be 4096 - 20 - 256 = 3820.
        const double room = 4096.0 - mm.ctx_prompt_reserve - 256;
        // The extra half millisecond guards the way back: multiplying the rate by the room gives
        // max_audio_ms + 0.5, which truncates to max_audio_ms even if rounding lands slightly low.
        EXPECT_DOUBLE_EQ(mm.ms_per_ctx_position, (double(mm.caps.max_audio_ms) + 0.5) / room);

        SessionPtr s = new_session(m.get());
        ASSERT_NE(s, nullptr);
        auto &ms = static_cast<mo::MossSession &>(*s);
        // A new session's cache starts at a constant size, which is compared here without
        // reference to the model's 4096-position limit.
        EXPECT_EQ(ms.kv_cache.capacity, mo::k_session_kv_positions);
    }
}

// Each block edits its own default recipe and loads only the header, since what it checks is
// derived from the keys. Together they cover defaults for absent keys, the conditions for hot-word
// support (feature bit 0x80), and the audio limit at its edges.
TEST(MossLoad, OptionalKeysAndTheInstructionPair) {
    {
        ModelRecipe r;
        // These keys may be absent, and the checks below fix their defaults. A tie_word_embeddings
        // key that is present and false is refused instead, so absence has to count as true.
        r.removed = {"stt.moss.decoder.tie_word_embeddings", "stt.frontend.n_samples", "stt.frontend.pad_mode"};
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), 0);
        EXPECT_TRUE(as_model(m).hp.dec_tie_word_embeddings);
        EXPECT_EQ(mo::chunk_samples(as_model(m).hp), 480000) << "30 seconds at 16 kHz";
        EXPECT_EQ(as_model(m).hp.frontend_pad_mode, "reflect");
    }
    {
        // A head without its tail drops the instruction: no hot words.
        ModelRecipe r;
        r.removed = {"stt.moss.prompt_instruction_tail_tokens"};
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), 0);
        EXPECT_TRUE(as_model(m).hp.prompt_instruction.empty());
        // The head's own key is still in the file, yet the head must come out empty too: the
        // instruction is kept whole or not at all.
        EXPECT_TRUE(as_model(m).hp.instruction_head_tokens.empty());
        EXPECT_EQ(m->features & 0x80u, 0u);
    }
    {
        // A tail without a head is never read.
        ModelRecipe r;
        r.removed = {"stt.moss.prompt_instruction_head_tokens"};
        // A value of the wrong type would fail the load if it were read, as the string suffix does
        // in the table above. A successful load therefore proves that the tail was skipped.
        r.overrides["stt.moss.prompt_instruction_tail_tokens"] = std::string("not an array");
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), 0);
        EXPECT_EQ(m->features & 0x80u, 0u);
    }
    {
        // An instruction that does not spell the default suffix gives no hot words either.
        ModelRecipe r;
        r.overrides["stt.moss.prompt_instruction"] = std::string("Say that");
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), 0);
        EXPECT_EQ(m->features & 0x80u, 0u);
        // Diarization does not depend on the instruction, so its bit stays set when the vocabulary
        // bit is lost.
        EXPECT_NE(m->features & 0x40u, 0u);
    }
    {
        // A context of exactly the fixed prompt and the reserve: no audio fits.
        ModelRecipe r;
        const PromptIds ids = prompt_ids(r);
        // Prefix, suffix and the 256 reserve use up the whole context, leaving a room of exactly
        // zero.
        r.overrides["stt.moss.decoder.max_position_embeddings"] =
            uint32_t(ids.prefix.size() + ids.suffix.size() + 256);
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), 0);
        EXPECT_EQ(m->caps.max_audio_ms, 0);
        // With no room to divide by, the rate falls back to the length of one audio token: 2 * 160
        // * 2 = 640 samples, or 40 ms at 16 kHz. The factors are the encoder's halving, the hop
        // length and the merge size.
        EXPECT_DOUBLE_EQ(m->ms_per_ctx_position, 2.0 * 160 * 2 * 1000.0 / 16000);
    }
    {
        // Markers off: the context past the prompt and reserve, at 40 ms per audio token.
        ModelRecipe r;
        r.overrides["stt.moss.enable_time_marker"] = false;
        const PromptIds ids = prompt_ids(r);
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), 0);
        // Without markers an audio token costs exactly one position, so the limit is a plain
        // product. With a 20-token prompt it would be 3820 * 40 = 152800 ms. With markers on,
        // their digits would take some of those positions.
        EXPECT_EQ(m->caps.max_audio_ms, int64_t(4096 - ids.prefix.size() - ids.suffix.size() - 256) * 40);
    }
}

} // namespace
} // namespace tolva::test::moss
