// Loading a granite_speech model: every load-time check of a malformed file with its exact message,
// the capability keys, the limits the model publishes, the tied head and the batch-norm folding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/granite_speech/model.h"
#include "gguf_fixture.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech {
namespace {

namespace gr = transcribe::granite;

// The cast is unchecked: m must be non-null and hold a granite model. The reference is good only
// while m keeps that model.
gr::GraniteModel &as_model(ModelPtr &m) { return static_cast<gr::GraniteModel &>(*m); }

const std::string kEnc = "stt.granite.encoder.", kPrj = "stt.granite.projector.", kDec = "stt.granite.decoder.";
// Built from kEnc, so it has to stay below it: within one file, globals are initialised in the
// order they are defined.
const std::string kCat = kEnc + "cat_hidden_layers";

// The returned edit runs later, when the recipe is used. It therefore captures a vector by value,
// as the array behind an initializer_list is gone once the calling expression ends.
auto edits(std::initializer_list<std::pair<std::string, KvValue>> keys) {
    std::vector<std::pair<std::string, KvValue>> list(keys);
    return [list](ModelRecipe &r) {
        for (const auto &[k, v] : list) r.overrides[k] = v;
    };
}

TEST(GraniteSpeechLoad, EveryMalformedHeaderGivesItsStatusAndMessage) {
    // Two values a plain "<= 0" test would let through: every ordered comparison with NaN is
    // false, and infinity is greater than 0.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Taken from the default recipe's vocabulary, so the size in the expected message follows any
    // change to the pieces.
    const int32_t V = vocab_of(ModelRecipe{}).size();
    // Each case must pass all the checks ahead of the one it aims at, and some need a second edit
    // for that. Repeating layer 1 makes two entries, so the projector width has to be 16 * (1 + 2)
    // = 48 or the width check answers first; likewise 32 heads of width 1 still multiply to 32,
    // leaving only the odd head width to refuse. 0xFFFFFFFF becomes -1 as a signed 32-bit value.
    // Cases ending in true give just a fragment of the message.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required size", drop_key(kEnc + "head_dim"),
         "granite: required KV \"stt.granite.encoder.head_dim\" missing or wrong type"},
        {"multiplier of the wrong type", set_key(kDec + "logits_scaling", uint32_t{2}),
         "granite: required KV \"stt.granite.decoder.logits_scaling\" missing or wrong type"},
        {"optional string of the wrong type", set_key("stt.frontend.mel_norm", uint32_t{1}),
         "granite: optional KV \"stt.frontend.mel_norm\" has wrong type"},
        {"cat layers as strings", set_key(kCat, std::vector<std::string>{"1"}),
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"cat layers as UINT32", [](ModelRecipe &r) {
             // The recipe's own entry has to go before extra writes the same key as a UINT32
             // array. The value 1 is a valid layer, so the element type is the one thing wrong.
             r.removed.push_back(kCat);
             r.extra = [](GgufFixture &g) { g.u32s(kCat, {1}); };
         },
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        // The tokenizer's pieces and sizes.
        {"no audio piece", [](ModelRecipe &r) { r.specials = {"<|end_of_text|>", "<|pad|>"}; },
         "granite: tokenizer missing required piece \"<|audio|>\""},
        {"no pad piece", [](ModelRecipe &r) { r.specials = {"<|end_of_text|>", "<|audio|>", "<|start_of_role|>"}; },
         "granite: tokenizer missing required piece \"<|pad|>\""},
        {"vocabulary of another size", set_key(kDec + "vocab_size", uint32_t{100}),
         "granite: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (100)"},
        {"no end of stream", drop_key("tokenizer.ggml.eos_token_id"), "granite: tokenizer has no eos_token_id"},
        // The checks in their order.
        {"encoder size 0", set_key(kEnc + "context_size", uint32_t{0}), "granite: encoder hparams must be positive"},
        {"encoder size wrapped negative", set_key(kEnc + "feedforward_mult", uint32_t{0xFFFFFFFFu}),
         "granite: encoder hparams must be positive"},
        {"encoder head split", set_key(kEnc + "n_heads", uint32_t{3}),
         "granite: encoder n_heads * head_dim (3 * 8) != hidden (16)"},
        {"context past the position table", set_key(kEnc + "context_size", uint32_t{6}),
         "granite: context_size (6) > max_pos_emb (5)"},
        {"projector width", set_key(kPrj + "encoder_hidden_size", uint32_t{48}),
         "granite: prj.encoder_hidden_size (48) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
        {"cat layer past the blocks", set_key(kCat, std::vector<int32_t>{3}),
         "granite: cat_hidden_layers entry 3 out of range [0, 3)"},
        {"negative cat layer", set_key(kCat, std::vector<int32_t>{-1}),
         "granite: cat_hidden_layers entry -1 out of range [0, 3)"},
        {"cat layer 0", set_key(kCat, std::vector<int32_t>{0}),
         "granite: cat_hidden_layers entry 0 names no layer (layers count from 1)"},
        {"repeated cat layer", edits({{kCat, std::vector<int32_t>{1, 1}}, {kPrj + "encoder_hidden_size", uint32_t{48}}}),
         "granite: cat_hidden_layers entry 1 repeated"},
        {"even kernel", set_key(kEnc + "conv_kernel_size", uint32_t{4}),
         "granite: encoder conv_kernel_size (4) must be odd"},
        {"projector size 0", set_key(kPrj + "intermediate", uint32_t{0}), "granite: projector hparams must be positive"},
        {"projector head split", set_key(kPrj + "n_heads", uint32_t{3}),
         "granite: projector hidden (32) not divisible by n_heads (3)"},
        {"projector activation", set_key(kPrj + "hidden_act", std::string("relu")),
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"projector positions", set_key(kPrj + "position_embedding_type", std::string("rotary")),
         "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
        {"downsample 0", set_key("stt.granite.downsample_rate", uint32_t{0}),
         "granite: window_size (6) / downsample_rate (0) must be a positive multiple of 3"},
        {"window below the rate", set_key("stt.granite.window_size", uint32_t{1}),
         "granite: window_size (1) / downsample_rate (2) must be a positive multiple of 3"},
        {"two queries per window", set_key("stt.granite.window_size", uint32_t{4}),
         "granite: window_size (4) / downsample_rate (2) must be a positive multiple of 3"},
        {"decoder size 0", set_key(kDec + "n_kv_heads", uint32_t{0}), "granite: decoder hparams must be positive"},
        {"key/value heads", set_key(kDec + "n_kv_heads", uint32_t{3}),
         "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder head split", set_key(kDec + "head_dim", uint32_t{4}),
         "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
        {"decoder activation", set_key(kDec + "hidden_act", std::string("gelu")),
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"logits scaling 0", set_key(kDec + "logits_scaling", 0.0f),
         "granite: decoder multipliers must be > 0 (emb=1.7, logits=0, attn=0.3, residual=0.6)"},
        {"negative embedding multiplier", set_key(kDec + "embedding_multiplier", -1.0f),
         "granite: decoder multipliers must be > 0 (emb=-1, logits=2.5, attn=0.3, residual=0.6)"},
        {"attention multiplier NaN", set_key(kDec + "attention_multiplier", nan),
         "granite: decoder multipliers must be > 0 (emb=1.7, logits=2.5, attn=nan, residual=0.6)"},
        {"residual multiplier infinite", set_key(kDec + "residual_multiplier", inf),
         "granite: decoder multipliers must be > 0 (emb=1.7, logits=2.5, attn=0.3, residual=inf)"},
        {"odd decoder head width", edits({{kDec + "n_heads", uint32_t{32}}, {kDec + "head_dim", uint32_t{1}}}),
         "granite: decoder head_dim (1) must be even for the rotary embedding"},
        {"front end type", set_key("stt.frontend.type", std::string("fbank")),
         "granite: unsupported frontend type \"fbank\""},
        {"normalisation", set_key("stt.frontend.normalize", std::string("per_feature")),
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"mel norm", set_key("stt.frontend.mel_norm", std::string("slaney")),
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"sample rate 0", set_key("stt.frontend.sample_rate", uint32_t{0}),
         "granite: frontend sample_rate must be positive"},
        {"hop 0", set_key("stt.frontend.hop_length", uint32_t{0}), "granite: mel front end:", true},
        {"window longer than the transform", set_key("stt.frontend.win_length", uint32_t{600}),
         "granite: mel front end:", true},
    };
    // Each case loads into a fresh ModelPtr, so nothing left by one failed load can affect the
    // next.
    expect_each_load_fails(cases, [](const ModelRecipe &r) {
        ModelPtr m;
        return load_recipe(r, m, true);
    });
}

TEST(GraniteSpeechLoad, MalformedTensorsAreRefused) {
    // Each case sets the header against the tensors. For the query, dims shrinks the written
    // tensor to 16 while the override keeps the header at 32. The file holds decoder blocks 0 and
    // 1, so a claimed two billion layers must stop at the first tensor of block 2, rather than
    // first set aside room for them all.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing block tensor", [](ModelRecipe &r) { r.removed_tensors.push_back("enc.blocks.2.conv.bn.running_var"); },
         "enc.blocks.2.conv.bn.running_var", true},
        {"missing head", [](ModelRecipe &r) { r.removed_tensors.push_back("dec.output.weight"); }, "dec.output.weight",
         true},
        {"query of the wrong shape", [](ModelRecipe &r) { r.dims.prj_hidden = 16; r.overrides[kPrj + "hidden"] = uint32_t{32}; },
         "proj.query", true},
        {"gate and up of different types",
         [](ModelRecipe &r) { r.tensor_types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16; },
         "granite: ffn gate/up dtype mismatch at dec layer 1"},
        {"more blocks than the file holds", set_key(kDec + "n_layers", uint32_t{2000000000}),
         "dec.blocks.2.norm_attn.weight", true},
    };
    expect_each_load_fails(cases, [](const ModelRecipe &r) {
        ModelPtr m;
        return load_recipe(r, m);
    });
}

TEST(GraniteSpeechLoad, ASoundFileGivesItsFieldsTokensAndLimits) {
    ModelRecipe recipe;
    // With these three optional keys absent, the loader's defaults have to show up below: reflect,
    // htk and centring on.
    recipe.removed = {"stt.frontend.pad_mode", "stt.frontend.mel_norm", "stt.frontend.center"};
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    gr::GraniteModel &m = as_model(model);
    const ByteBpeVocab vocab = vocab_of(recipe);
    EXPECT_EQ(m.variant, "granite-speech");
    // The header carries no variant, so the hparams keep an empty string while the model itself
    // falls back to "granite-speech".
    EXPECT_EQ(m.hp.variant, "");
    EXPECT_EQ(m.hp.fe_pad_mode, "reflect");
    EXPECT_EQ(m.hp.fe_mel_norm, "htk");
    EXPECT_TRUE(m.hp.fe_center);
    EXPECT_EQ(m.hp.enc_cat_hidden_layers, (std::vector<int32_t>{1}));
    // The ids are looked up in the vocabulary built from the same recipe, so the checks do not
    // depend on the order of the pieces.
    EXPECT_EQ(m.chat.audio, vocab.id("<|audio|>"));
    EXPECT_EQ(m.chat.end_of_text, vocab.id("<|end_of_text|>"));
    EXPECT_EQ(m.chat.pad, vocab.id("<|pad|>"));
    EXPECT_EQ(m.chat.start_of_role, vocab.id("<|start_of_role|>"));
    EXPECT_EQ(m.chat.end_of_role, vocab.id("<|end_of_role|>"));
    EXPECT_EQ(m.eos_id, vocab.id("<|end_of_text|>"));
    EXPECT_EQ(m.pad_id, m.chat.pad);
    // The same address, not an equal copy: the tokenizer is a member of the model and lives
    // exactly as long as it does.
    EXPECT_EQ(m.tokenizer(), &m.vocab);
    EXPECT_FALSE(m.chat_template.empty());
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(m.caps.translate, 1);
    // Masked to bit 3, so other feature bits may be set without failing this check.
    EXPECT_EQ(m.features & 0x8, 0x8u);
    EXPECT_TRUE(m.mel_built);
    // 6 frames per window, 3 embeddings: 2 stacked frames of 20 ms each per embedding.
    EXPECT_TRUE(m.ctx_limits_known);
    EXPECT_EQ(m.max_n_ctx, 4096);
    EXPECT_EQ(m.ctx_prompt_reserve, 64);
    EXPECT_EQ(m.ctx_output_reserve, 256);
    EXPECT_DOUBLE_EQ(m.ms_per_ctx_position, 40.0);
    // Keys and values (2), a head width of 8, 2 key/value heads and 2 decoder layers make 64. The
    // cache is sized by key/value heads; counting the 4 attention heads would give 128.
    EXPECT_EQ(m.kv_elems_per_position, 2 * 8 * 2 * 2);
    // The reserves take 64 + 256 = 320 of 4096 positions, and the 3776 left hold 1258 whole
    // windows of 3 embeddings. Each window is 6 * 2 mel frames of 10 ms, so 1258 * 120 = 150960
    // ms. The 2000 is 1000 ms times two mel frames per stacked frame. The product reaches
    // 2415360000 before the division, past the 32-bit signed range, which is why it starts as
    // int64_t.
    EXPECT_EQ(m.caps.max_audio_ms, int64_t{6} * 160 * ((4096 - 320) / 3) * 2000 / 16000);
    // Packed gate/up in every decoder block; the untied head bound.
    for (const gr::GraniteDecBlock &b : m.w.dec_blocks) ASSERT_NE(b.gate_up, nullptr);
    EXPECT_NE(m.w.output, nullptr);
    // The session is a temporary that ends with this statement, before the model it was made from.
    EXPECT_NE(new_session(model.get()), nullptr);
}

TEST(GraniteSpeechLoad, ATiedHeadIsNeverBoundEvenWhenTheFileHasOne) {
    for (bool tensor_written : {false, true}) {
        ModelRecipe recipe;
        // dims.tied governs whether the file has a head tensor, and the override below sets the
        // header flag in both passes. The second pass thus has a tied header together with a head
        // tensor.
        recipe.dims.tied = !tensor_written;
        recipe.overrides[kDec + "tie_word_embeddings"] = true;
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK) << tensor_written;
        EXPECT_TRUE(as_model(model).hp.dec_tie_embeddings);
        // A null output marks the tied head, which shares the token embedding. The flag decides,
        // not the presence of the tensor.
        EXPECT_EQ(as_model(model).w.output, nullptr) << tensor_written;
    }
}

TEST(GraniteSpeechLoad, CapabilityKeysSetTheTimestampLevelAndFeatureBits) {
    const struct {
        const char *key;
        bool value;
        int timestamps;
        uint64_t bits;
    } cases[] = {
        {nullptr, false, TRANSCRIBE_TIMESTAMPS_NONE, 0}, // word timestamps need the key set to true
        {"stt.capability.word_timestamps", true, TRANSCRIBE_TIMESTAMPS_WORD, 0},
        {"stt.capability.speaker_diarization", true, TRANSCRIBE_TIMESTAMPS_NONE, 1u << 6},
        {"stt.capability.vocabulary", true, TRANSCRIBE_TIMESTAMPS_NONE, 1u << 7},
        {"stt.capability.transcript_prefix", true, TRANSCRIBE_TIMESTAMPS_NONE, 1u << 10},
        {"stt.capability.transcript_prefix", false, TRANSCRIBE_TIMESTAMPS_NONE, 0},
    };
    for (const auto &c : cases) {
        ModelRecipe recipe;
        // The null key stands for a header with no word-timestamp entry at all, which must act the
        // same as false.
        if (c.key == nullptr) {
            recipe.removed.push_back("stt.capability.word_timestamps");
        } else {
            // This has to come before the next line: in the word-timestamp case both write the
            // same key, and the later true must win. In the other cases it keeps the timestamp
            // level at NONE, so each key is seen on its own.
            recipe.overrides["stt.capability.word_timestamps"] = false;
            recipe.overrides[c.key] = c.value;
        }
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model, true), TRANSCRIBE_OK);
        EXPECT_EQ(model->caps.timestamps, c.timestamps) << (c.key ? c.key : "none");
        // Only the three bits under test are compared, so bits that do not depend on these keys
        // are left out of the result.
        EXPECT_EQ(model->features & ((1u << 6) | (1u << 7) | (1u << 10)), c.bits) << (c.key ? c.key : "none");
    }
    // A variant given in the header replaces the fallback name in the model and is kept in the
    // hparams as well.
    ModelRecipe variant;
    variant.overrides["stt.variant"] = std::string("granite-tiny");
    ModelPtr model;
    ASSERT_EQ(load_recipe(variant, model, true), TRANSCRIBE_OK);
    EXPECT_EQ(model->variant, "granite-tiny");
    EXPECT_EQ(as_model(model).hp.variant, "granite-tiny");
}

TEST(GraniteSpeechLoad, MaxAudioFollowsTheWindowsTheContextHolds) {
    // The limit counts whole windows: (max_pos - 320) / (window / rate), each lasting window * hop
    // * 2 samples. For window 15 and rate 5 that is 4800 samples or 300 ms, so 1258 windows make
    // 377400. With 323 positions one window fits; with 322 the 2 left cannot hold 3 embeddings and
    // the limit is 0. A zero hop, sample rate or downsample rate also yields 0 instead of a
    // division by zero.
    const struct {
        int window, rate, hop, rate_hz, max_pos;
        uint64_t ms;
    } cases[] = {
        {15, 5, 160, 16000, 4096, 377400}, // 1258 windows of 3 embeddings
        {15, 5, 160, 16000, 320, 0},
        {15, 5, 160, 16000, 322, 0}, // fewer than one window's embeddings left
        {15, 5, 160, 16000, 323, 300},
        {6, 2, 160, 16000, 4096, uint64_t{6} * 160 * 1258 * 2000 / 16000},
        {15, 5, 0, 16000, 4096, 0},
        {15, 5, 160, 0, 4096, 0},
        {15, 0, 160, 16000, 4096, 0},
    };
    for (const auto &c : cases) {
        // The hparams are filled by hand because the loader refuses a zero hop, sample rate or
        // downsample rate, so those rows could not come from a file.
        gr::GraniteHParams hp;
        hp.window_size = c.window;
        hp.downsample_rate = c.rate;
        hp.fe_hop_length = c.hop;
        hp.fe_sample_rate = c.rate_hz;
        hp.dec_max_pos = c.max_pos;
        EXPECT_EQ(gr::granite_max_audio_ms(hp), c.ms) << c.window << "/" << c.rate << " " << c.max_pos;
    }
    ModelRecipe recipe;
    recipe.dims.window = 15;
    recipe.dims.downsample = 5;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, true), TRANSCRIBE_OK);
    // One window of 300 ms shared by 3 embeddings, or 5 stacked frames of 20 ms for each.
    EXPECT_DOUBLE_EQ(model->ms_per_ctx_position, 100.0);
    // The loaded model has to publish what granite_max_audio_ms gives for the first row of the
    // table.
    EXPECT_EQ(model->caps.max_audio_ms, 377400);
}

TEST(GraniteSpeechLoad, BatchNormIsFoldedChannelByChannel) {
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, false, &values), TRANSCRIBE_OK);
    const gr::GraniteModel &m = as_model(model);
    // An ASSERT, because the loop below indexes three blocks and would read past the end of a
    // shorter vector.
    ASSERT_EQ(m.w.enc_blocks.size(), 3u);
    for (int l = 0; l < 3; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".conv.bn.";
        const std::vector<float> scale = read_back(m.w.enc_blocks[l].bn_scale);
        const std::vector<float> shift = read_back(m.w.enc_blocks[l].bn_shift);
        const auto &g = values.at(p + "weight").values, &b = values.at(p + "bias").values;
        const auto &mu = values.at(p + "running_mean").values, &var = values.at(p + "running_var").values;
        // One scale per channel. The loop runs over the size of g and indexes the other arrays
        // with the same c, so they all need one entry per channel.
        ASSERT_EQ(scale.size(), g.size());
        for (size_t c = 0; c < g.size(); ++c) {
            // Inference batch norm is (x - mu) / sqrt(var + 1e-5) * g + b, which rearranges to x *
            // s + (b - mu * s). With g = 2, var = 4, mu = 3 and b = 1, s is about 1 and the shift
            // about -2. The 1e-5 must match the loader's constant: it matters most for channels of
            // small variance.
            const double s = g[c] / std::sqrt(var[c] + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-6);
            EXPECT_NEAR(shift[c], b[c] - mu[c] * s, 1e-6);
        }
    }
}

TEST(GraniteSpeechLoad, SessionsTakeTheFlashSwitchesAndRefuseAnotherFamilysModel) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, true), TRANSCRIBE_OK);
    SessionPtr s = new_session(model.get());
    ASSERT_NE(s, nullptr);
    // The cast is unchecked and holds only because the session was made from a granite model.
    const auto &gs = static_cast<const gr::GraniteSession &>(*s);
    EXPECT_FALSE(gs.encoder_flash);
    EXPECT_TRUE(gs.decoder_flash);
    // A plain base-class object, not a GraniteModel: init_context must find that out before it
    // treats the argument as one of its own.
    transcribe_model other;
    transcribe_session_params sp{};
    // The size is filled in as for a proper call, so that the wrong model, not an unset
    // struct_size, is the reason for the refusal.
    sp.struct_size = sizeof(sp);
    transcribe_session *out = nullptr;
    EXPECT_EQ(gr::init_context(&other, &sp, &out), TRANSCRIBE_ERR_INVALID_ARG);
    // A refused call must leave the caller without a session pointer.
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace tolva::test::granite_speech
