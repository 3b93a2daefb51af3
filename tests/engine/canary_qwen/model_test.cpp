// Loading a canary_qwen model: every load-time check of a malformed file with its exact message, the
// limits derived from the hyper-parameters, the chat prompt pieces, the load-time rewrites of the
// weights, and the sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "arch/canary_qwen/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::canary_qwen {
namespace {

namespace cq = transcribe::canary_qwen;

// Writes the recipe's model to a temporary directory and loads it from there. A failed write
// returns -1, so a test that expects TRANSCRIBE_OK or a load error does not mistake it for a
// loader result. The directory object ends with this call while the caller goes on using the
// model, so the tests also rely on a loaded model not needing its file.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked: the pointer must hold a loaded canary_qwen model. The reference is valid
// for as long as the ModelPtr owns that model.
cq::CanaryQwenModel &as_model(ModelPtr &m) { return static_cast<cq::CanaryQwenModel &>(*m); }

// Sets several keys in one case, for flaws that a single changed key would not reach because an
// earlier check would fail first. The closure holds its own copy of the map, so it can outlive the
// braces it was built from.
auto keys(std::map<std::string, KvValue> values) {
    return [values](ModelRecipe &r) {
        for (const auto &[k, v] : values) r.overrides[k] = v;
    };
}

// The cases also fix the order of the checks. Zero encoder heads must give the "must be positive"
// message and not the divisibility one, and zero kv heads must be caught before anything is
// divided by them. The odd head width case moves three keys together: 2 heads * 7 = 14 matches the
// hidden size and the projection width, so that the first rule broken is the even head width.
TEST(CanaryQwenLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    const std::string p = "stt.canary_qwen.";
    // Ids run from 0 to V - 1, so V is the smallest audio locator past the vocabulary, and V + 1
    // is the nearest decoder size that disagrees with the tokenizer. Both are taken from the
    // default recipe because those cases leave its word list alone.
    const uint32_t V = static_cast<uint32_t>(vocab_of(ModelRecipe{}).size());
    const std::string v = std::to_string(V);
    // An entry is a label, an edit of a good recipe and the expected text. Entries with a trailing
    // true give just a part of the message, such as the quoted tensor name. Some numbers: 16 % 6
    // leaves 4; 16 * 128 is 2048 and not 2000; 0x80000000 read as a signed 32-bit count is
    // -2147483648; an n_fft of 256 is shorter than the 400-sample window.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key(p + "decoder.rope_theta"),
         "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
        {"front-end key of the wrong type", set_key("stt.frontend.pad_mode", uint32_t{1}),
         "canary_qwen: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
        {"tie flag of the wrong type", set_key(p + "decoder.tie_word_embeddings", uint32_t{1}),
         "stt.canary_qwen.decoder.tie_word_embeddings", true},
        {"no audio locator", drop_key(p + "perception.audio_locator_id"),
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"audio locator as text", set_key(p + "perception.audio_locator_id", std::string("7")),
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"kv heads do not divide", keys({{p + "decoder.n_heads", uint32_t{16}}, {p + "decoder.n_kv_heads", uint32_t{6}}}),
         "canary_qwen: dec.n_heads (16) must be divisible by dec.n_kv_heads (6)"},
        {"no kv heads", set_key(p + "decoder.n_kv_heads", uint32_t{0}),
         "canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (0)"},
        {"heads times width is not the width",
         keys({{p + "decoder.n_heads", uint32_t{16}}, {p + "decoder.head_dim", uint32_t{128}},
               {p + "decoder.hidden_size", uint32_t{2000}}}),
         "canary_qwen: dec.n_heads(16) * dec.head_dim(128) != dec.hidden(2000)"},
        {"projection width differs", set_key(p + "perception.output_dim", uint32_t{24}),
         "canary_qwen: perception.output_dim(24) must equal dec.hidden(16) for direct concat into LM embedding "
         "stream"},
        {"negative audio locator", set_key(p + "perception.audio_locator_id", int32_t{-1}),
         "canary_qwen: audio_locator_id must be >= 0"},
        {"subsampling by four", set_key(p + "encoder.subsampling_factor", uint32_t{4}),
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"80 mel bands", set_key("stt.frontend.num_mels", uint32_t{80}),
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        {"audio locator past the vocabulary", set_key(p + "perception.audio_locator_id", V),
         "canary_qwen: audio_locator_id (" + v + ") must be below vocab_size (" + v + ")"},
        {"no encoder width", set_key(p + "encoder.d_model", uint32_t{0}),
         "canary_qwen: encoder sizes must be positive (d_model 0, n_heads 2, d_ff 32, subsampling_channels 4)"},
        {"no encoder heads", set_key(p + "encoder.n_heads", uint32_t{0}),
         "canary_qwen: encoder sizes must be positive (d_model 16, n_heads 0, d_ff 32, subsampling_channels 4)"},
        {"no encoder feed-forward", set_key(p + "encoder.d_ff", uint32_t{0}),
         "canary_qwen: encoder sizes must be positive (d_model 16, n_heads 2, d_ff 0, subsampling_channels 4)"},
        {"no subsampling channels", set_key(p + "encoder.subsampling_channels", uint32_t{0}),
         "canary_qwen: encoder sizes must be positive (d_model 16, n_heads 2, d_ff 32, subsampling_channels 0)"},
        {"encoder heads do not divide", set_key(p + "encoder.n_heads", uint32_t{3}),
         "canary_qwen: enc.d_model (16) must be divisible by enc.n_heads (3)"},
        {"even kernel", set_key(p + "encoder.conv_kernel", uint32_t{4}), "canary_qwen: enc.conv_kernel (4) must be odd"},
        {"no kernel", set_key(p + "encoder.conv_kernel", uint32_t{0}), "canary_qwen: enc.conv_kernel (0) must be odd"},
        {"odd head width",
         keys({{p + "decoder.hidden_size", uint32_t{14}}, {p + "decoder.head_dim", uint32_t{7}},
               {p + "perception.output_dim", uint32_t{14}}}),
         "canary_qwen: dec.head_dim (7) must be even"},
        {"no feed-forward width", set_key(p + "decoder.intermediate_size", uint32_t{0}),
         "canary_qwen: decoder sizes must be positive (hidden 16, head_dim 8, intermediate 0)"},
        {"layer count past INT32_MAX", set_key(p + "encoder.n_layers", uint32_t{0x80000000u}),
         "canary_qwen: layer counts out of range (encoder -2147483648, decoder 2)"},
        {"vocabulary sizes differ", set_key(p + "decoder.vocab_size", V + 1),
         "canary_qwen: tokenizer vocab (" + v + ") != decoder vocab_size (" + std::to_string(V + 1) + ")"},
        {"no <|im_end|>, found after <|im_start|>",
         [](ModelRecipe &r) { r.specials = {"<|endoftext|>", "<|im_start|>", "<|audio_locator|>"}; },
         "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"no assistant piece", [](ModelRecipe &r) { r.words = {"user"}; },
         "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
        {"missing tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.1.conv.bn.running_var"}; },
         "canary_qwen: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"missing decoder tensor", [](ModelRecipe &r) { r.removed_tensors = {"dec.blocks.1.attn.k_norm.weight"}; },
         "canary_qwen: missing tensor \"dec.blocks.1.attn.k_norm.weight\""},
        {"convolution bias stored as F16",
         [](ModelRecipe &r) { r.tensor_types["enc.pre_encode.conv.0.bias"] = GGML_TYPE_F16; },
         "\"enc.pre_encode.conv.0.bias\"", true},
        {"short analysis window",
         [](ModelRecipe &r) { r.extra = [](GgufFixture &g) { g.tensor_f32("frontend.window", {100}, 3u); }; },
         "canary_qwen: tensor \"frontend.window\" has 100 elements, expected 400"},
        {"window longer than the FFT", set_key("stt.frontend.n_fft", uint32_t{256}), "canary_qwen: mel front end:",
         true},
    };
    // The load is a full one and not header-only, since the cases about missing tensors, tensor
    // types and tensor sizes need the tensor checks to run. A new ModelPtr for each case keeps one
    // load from affecting the next.
    expect_each_load_fails(cases, [](const ModelRecipe &r) {
        ModelPtr m;
        return load_recipe(r, m);
    });
}

// With no encoder blocks there is no batch normalisation to fold, so the loader must leave bn_ctx
// null and still succeed instead of treating the empty set as an error.
TEST(CanaryQwenLoad, ZeroEncoderLayersLoadWithoutBatchNormFusion) {
    ModelRecipe r;
    r.dims.enc_layers = 0;
    ModelPtr m;
    ASSERT_EQ(load_recipe(r, m), TRANSCRIBE_OK);
    EXPECT_TRUE(as_model(m).w.enc.enc_blocks.empty());
    EXPECT_EQ(as_model(m).bn_ctx, nullptr);
}

// The tiny fixture has a hidden size of 16, 2 decoder layers and 2048 positions; the expected
// limits below follow from these and from the front end's 16 kHz rate.
TEST(CanaryQwenLoad, HeaderDerivesLimitsPromptAndFrontEnd) {
    ModelRecipe r;
    // Unlike the other keys dropped in this file, output_dim is optional: without it the
    // projection width falls back to the decoder's hidden size, hence the 16 expected below.
    r.removed = {"stt.canary_qwen.perception.output_dim"};
    ModelPtr model;
    ASSERT_EQ(load_recipe(r, model), TRANSCRIBE_OK);
    cq::CanaryQwenModel &m = as_model(model);
    EXPECT_EQ(m.hp.output_dim, 16);
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.features & 8u, 8u);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    // One encoder vector covers 8 * 160 samples, which is 80 ms at 16 kHz. Of the 2048 positions
    // 32 are kept for the prompt and 256 for the answer, which leaves 1760, and 1760 * 80 = 140800
    // ms.
    EXPECT_EQ(m.caps.max_audio_ms, 140800);
    EXPECT_TRUE(m.ctx_limits_known);
    EXPECT_EQ(m.max_n_ctx, 2048);
    EXPECT_EQ(m.ctx_prompt_reserve, 32);
    EXPECT_EQ(m.ctx_output_reserve, 256);
    EXPECT_DOUBLE_EQ(m.ms_per_ctx_position, 80.0);
    // One kv head of 8 values in 2 layers, doubled because both keys and values are cached: 32
    // elements per position.
    EXPECT_EQ(m.kv_elems_per_position, 1 * 8 * 2 * 2);

    const ByteBpeVocab vocab = vocab_of(r);
    EXPECT_EQ(m.hp.eos_id, vocab.id("<|im_end|>"));
    EXPECT_EQ(m.hp.audio_locator_id, vocab.id("<|audio_locator|>"));
    // A byte-level vocabulary does not store a newline as a raw control character but under this
    // two-byte spelling, so the lookup has to use it.
    const int32_t newline = vocab.id("\xC4\x8A");
    // "<|im_start|>user\nTranscribe the following: " and "<|im_end|>\n<|im_start|>assistant\n", the
    // texts through the byte-level encoder.
    const auto text_of = [&](const std::vector<int32_t> &ids, size_t from) {
        // Decodes the ids from index `from` to the end. `from` must not exceed the size, because
        // the unsigned subtraction would wrap; the ASSERT_GE lines before the calls ensure that.
        return m.vocab.decode(ids.data() + from, static_cast<int64_t>(ids.size() - from));
    };
    // The special piece is compared by id and the rest as decoded text, so the test does not
    // depend on how the encoder splits the words into tokens.
    ASSERT_GE(m.prefix_ids.size(), 2u);
    EXPECT_EQ(m.prefix_ids[0], vocab.id("<|im_start|>"));
    EXPECT_EQ(text_of(m.prefix_ids, 1), "user\nTranscribe the following: ");
    ASSERT_GE(m.suffix_ids.size(), 4u);
    EXPECT_EQ(m.suffix_ids[0], vocab.id("<|im_end|>"));
    EXPECT_EQ(m.suffix_ids[1], newline);
    EXPECT_EQ(m.suffix_ids[2], vocab.id("<|im_start|>"));
    EXPECT_EQ(text_of(m.suffix_ids, 3), "assistant\n");
    // These are copies, since the next call writes to the model's own vectors. Building the
    // segments a second time must replace them: if it appended, the ids would be doubled and the
    // comparison would fail.
    const std::vector<int32_t> suffix = m.suffix_ids;
    const std::vector<int32_t> prefix = m.prefix_ids;
    ASSERT_EQ(cq::build_static_prompt_segments(m), TRANSCRIBE_OK);
    EXPECT_EQ(m.prefix_ids, prefix);
    EXPECT_EQ(m.suffix_ids, suffix);

    // The file says "hann"; the window stays the symmetric Hann without a window tensor.
    ASSERT_NE(m.mel, nullptr);
    EXPECT_EQ(m.mel->config().window, "hann_symmetric");
    EXPECT_TRUE(m.mel->config().window_values.empty());
    EXPECT_TRUE(m.mel->config().mel_filterbank.empty());
}

// Calls the two limit functions on bare hyper-parameters, so no model file is needed. 288
// positions are exactly the 32 + 256 reserved ones and leave 0 ms; 289 leave one vector, 80 ms.
// Zero positions must give 0 and not a negative number wrapped into the unsigned result. With a
// hop of 320 a vector lasts 160 ms, and 1760 * 160 = 281600.
TEST(CanaryQwenLoad, MaximumAudioFollowsTheContext) {
    struct Case {
        int32_t max_position, factor, hop, rate;
        uint64_t want_ms;
        // The duration of one encoder vector does not depend on the context: it stays 80 ms at 0
        // positions. It is 0 when the hop or the sample rate is 0, and a zero rate must not be
        // divided by.
        double want_ms_per_vector;
    } cases[] = {
        {288, 8, 160, 16000, 0, 80.0},   {289, 8, 160, 16000, 80, 80.0},     {2048, 8, 160, 16000, 140800, 80.0},
        {0, 8, 160, 16000, 0, 80.0},     {2048, 8, 0, 16000, 0, 0.0},        {2048, 8, 160, 0, 0, 0.0},
        {2048, 8, 320, 16000, 281600, 160.0},
    };
    for (const Case &c : cases) {
        cq::CanaryQwenHParams hp;
        hp.dec_max_position = c.max_position;
        hp.subsampling_factor = c.factor;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        EXPECT_EQ(cq::canary_qwen_max_audio_ms(hp), c.want_ms) << c.max_position << " " << c.hop << " " << c.rate;
        EXPECT_DOUBLE_EQ(cq::ms_per_encoder_vector(hp), c.want_ms_per_vector);
    }
}

// Batch normalisation computes (x - mean) / sqrt(var + 1e-5) * weight + bias. The loader folds
// this into x * scale + shift, with scale = weight / sqrt(var + 1e-5) and shift = bias - mean *
// scale. Layer 0 gets values that can be worked out by hand, and layer 1 checks the formula on
// random ones.
TEST(CanaryQwenFixups, BatchNormFoldsIntoScaleAndShift) {
    ModelRecipe r;
    r.edit_values = [](const std::string &name, std::vector<float> &values) {
        const std::string layer0 = "enc.blocks.0.conv.bn.";
        // rfind with start 0 is a prefix test. The prefix ends in a dot, so it takes in the batch
        // norm tensors of layer 0 and leaves the other tensors as generated.
        if (name.rfind(layer0, 0) != 0) return;
        // Weight 1 with bias, mean and variance 0 makes the epsilon the whole denominator.
        const float fill = name == layer0 + "weight" ? 1.0f : 0.0f;
        std::fill(values.begin(), values.end(), fill);
    };
    TempDir dir;
    std::map<std::string, TensorValues> values;
    // The third argument collects the values as written, after the edit, to compare the loaded
    // weights with.
    ASSERT_TRUE(write_model(dir.file("m.gguf"), r, &values));
    ModelPtr model;
    ASSERT_EQ(load_model(dir.file("m.gguf"), model), TRANSCRIBE_OK);
    const cq::CanaryQwenModel &m = as_model(model);
    // 1 / sqrt(1e-5) = 316.2278. A missing epsilon would divide by zero here, and a different one
    // would show at once.
    for (float s : read_back(m.w.enc.enc_blocks[0].bn_scale)) EXPECT_NEAR(s, 316.2278f, 1e-3f);
    for (float s : read_back(m.w.enc.enc_blocks[0].bn_shift)) EXPECT_EQ(s, 0.0f);
    // Layer 1 keeps the file's statistics.
    const auto &g = values.at("enc.blocks.1.conv.bn.weight").values, &b = values.at("enc.blocks.1.conv.bn.bias").values;
    const auto &mu = values.at("enc.blocks.1.conv.bn.running_mean").values;
    const auto &var = values.at("enc.blocks.1.conv.bn.running_var").values;
    const std::vector<float> scale = read_back(m.w.enc.enc_blocks[1].bn_scale);
    const std::vector<float> shift = read_back(m.w.enc.enc_blocks[1].bn_shift);
    // One value per encoder channel, with d_model 16. This is an ASSERT because the loop uses the
    // same index on the vectors from the file.
    ASSERT_EQ(scale.size(), 16u);
    for (size_t c = 0; c < scale.size(); ++c) {
        // The expected value is computed in double so that its own rounding does not use up the
        // tolerance.
        const double want = g[c] / std::sqrt(double(var[c]) + 1e-5);
        // The tolerance grows with the value, because float error does, and the small constant
        // keeps it above zero for weights near 0.
        EXPECT_NEAR(scale[c], want, 1e-5 * std::fabs(want) + 1e-6) << c;
        EXPECT_NEAR(shift[c], b[c] - mu[c] * want, 1e-5) << c;
    }
}

TEST(CanaryQwenFixups, SingleprecisionModelPromotesNothing) {
    // Must exist before the load, or the lines logged while loading would be missed.
    LogCapture log;
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    const cq::CanaryQwenModel &m = as_model(model);
    EXPECT_EQ(m.conv_f32_ctx, nullptr);
    EXPECT_EQ(m.conv_f32_buffer, nullptr);
    EXPECT_EQ(m.linear_f32_ctx, nullptr);
    EXPECT_EQ(log.count_containing("promoted"), 0u);
    // Packing gate and up into one tensor does not depend on promotion, so it is expected for F32
    // weights too.
    for (const cq::DecBlockSlots &b : m.w.dec_blocks) EXPECT_NE(b.gate_up, nullptr);
}

// On the CPU the 16-bit convolutions and the BF16 linears compute from F32 copies; the originals stay
// in the weight buffer and the packed feed-forward is made from the copies.
TEST(CanaryQwenFixups, HalfPrecisionWeightsComputeFromSinglePrecisionCopies) {
    ModelRecipe r;
    r.half_weights = true;
    TempDir dir;
    std::map<std::string, TensorValues> values;
    ASSERT_TRUE(write_model(dir.file("m.gguf"), r, &values));
    LogCapture log;
    ModelPtr model;
    ASSERT_EQ(load_model(dir.file("m.gguf"), model), TRANSCRIBE_OK);
    cq::CanaryQwenModel &m = as_model(model);
    // The linear promotion depends on the primary backend being the CPU; on another one the counts
    // and copies below would not apply.
    ASSERT_EQ(m.plan.primary_kind, transcribe::BACKEND_CPU);
    // The fixture has two encoder and two decoder layers, so the linear count checked next is 2 *
    // 9 + 2 * 7 + 3 = 35.
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 6 F16 conv weights to F32"));
    // Per encoder layer 9 linears, per decoder layer 7, and the subsampler's output, the projector and
    // the token embedding.
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend"));

    // Checks one promoted weight: the slot used by the graphs is a separate F32 tensor under the
    // original name, while the tensor found by that name in weight_ctx keeps its stored type and
    // buffer. Widening 16-bit floats to F32 is exact, so the values are compared for equality. A
    // failed ASSERT in here leaves the lambda, not the test.
    const auto expect_copy = [&](const ggml_tensor *slot, const char *name, ggml_type stored) {
        ASSERT_NE(slot, nullptr) << name;
        EXPECT_EQ(slot->type, GGML_TYPE_F32) << name;
        EXPECT_STREQ(ggml_get_name(slot), name);
        const ggml_tensor *original = ggml_get_tensor(m.weight_ctx, name);
        ASSERT_NE(original, nullptr) << name;
        EXPECT_NE(original, slot) << name;
        EXPECT_EQ(original->type, stored) << name;
        EXPECT_NE(original->buffer, nullptr) << name;
        EXPECT_EQ(read_back(slot), values.at(name).values) << name;
    };
    // A sample of each kind: depthwise and pointwise convolutions stored as F16, then an encoder
    // linear, the token embedding and a decoder linear stored as BF16.
    expect_copy(m.w.enc.enc_blocks[1].dw_w, "enc.blocks.1.conv.depthwise.weight", GGML_TYPE_F16);
    expect_copy(m.w.enc.enc_blocks[0].pw1_w, "enc.blocks.0.conv.pointwise1.weight", GGML_TYPE_F16);
    expect_copy(m.w.enc.enc_blocks[1].pos_w, "enc.blocks.1.attn.linear_pos.weight", GGML_TYPE_BF16);
    expect_copy(m.w.token_embd, "dec.token_embd.weight", GGML_TYPE_BF16);
    expect_copy(m.w.dec_blocks[1].up, "dec.blocks.1.ffn.up.weight", GGML_TYPE_BF16);
    for (const cq::DecBlockSlots &b : m.w.dec_blocks) {
        ASSERT_NE(b.gate_up, nullptr);
        EXPECT_EQ(b.gate_up->type, GGML_TYPE_F32);
    }
    // Where the primary backend is not the CPU, BF16 linears stay as stored.
    ggml_tensor *stored_up = ggml_get_tensor(m.weight_ctx, "dec.blocks.1.ffn.up.weight");
    // Kept so that the slot can be put back. The slot is pointed at the BF16 original first, since
    // a slot that already holds F32 would give the promotion nothing to convert and prove nothing.
    ggml_tensor *promoted_up = m.w.dec_blocks[1].up;
    m.w.dec_blocks[1].up = stored_up;
    // Changes just the recorded kind; the weights stay where they are. That is enough because the
    // function is expected to return before it touches any tensor.
    m.plan.primary_kind = transcribe::BACKEND_GPU;
    {
        // A second capture in its own scope, because the outer one already holds the "promoted"
        // lines from the load.
        LogCapture gpu_log;
        EXPECT_EQ(cq::promote_linears_bf16_to_f32_on_cpu(m), TRANSCRIBE_OK);
        EXPECT_EQ(m.w.dec_blocks[1].up, stored_up);
        EXPECT_EQ(gpu_log.count_containing("promoted"), 0u);
    }
    // Undo both changes so that the model is consistent again for the reads below and for its
    // destruction.
    m.plan.primary_kind = transcribe::BACKEND_CPU;
    m.w.dec_blocks[1].up = promoted_up;

    // Gate rows first, then up rows.
    const std::vector<float> packed = read_back(m.w.dec_blocks[0].gate_up);
    const auto &gate = values.at("dec.blocks.0.ffn.gate.weight").values;
    const auto &up = values.at("dec.blocks.0.ffn.up.weight").values;
    // Has to hold before the two comparisons: the second reads `packed` from gate.size() onward
    // for up.size() elements.
    ASSERT_EQ(packed.size(), gate.size() + up.size());
    EXPECT_TRUE(std::equal(gate.begin(), gate.end(), packed.begin()));
    EXPECT_TRUE(std::equal(up.begin(), up.end(), packed.begin() + static_cast<std::ptrdiff_t>(gate.size())));
}

// Two sessions on one model must not share a key/value cache, or one transcription would overwrite
// the other's context.
TEST(CanaryQwenSession, SessionsStartWithTheirOwnCacheAndFlashSwitches) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    SessionPtr a = new_session(model.get()), b = new_session(model.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (transcribe_session *s : {a.get(), b.get()}) {
        const auto &cs = static_cast<const cq::CanaryQwenSession &>(*s);
        // A new session already has a cache of 2048 positions, which is also the whole context of
        // this fixture.
        EXPECT_EQ(cs.kv_cache.capacity, 2048);
        EXPECT_FALSE(cs.enc_flash);
        EXPECT_TRUE(cs.dec_flash);
    }
    EXPECT_NE(static_cast<cq::CanaryQwenSession &>(*a).kv_cache.k, static_cast<cq::CanaryQwenSession &>(*b).kv_cache.k);

    // The variable is read when the session is created, so it needs to be set just around that
    // call. It is removed before the ASSERT, so that a failure cannot leave it set for later tests
    // in the process.
    setenv("TRANSCRIBE_FORCE_FLASH", "1", 1);
    SessionPtr forced = new_session(model.get());
    unsetenv("TRANSCRIBE_FORCE_FLASH");
    ASSERT_NE(forced, nullptr);
    EXPECT_TRUE(static_cast<cq::CanaryQwenSession &>(*forced).enc_flash);
    EXPECT_TRUE(static_cast<cq::CanaryQwenSession &>(*forced).dec_flash);

    transcribe_session_params sp{};
    sp.struct_size = sizeof(sp);
    transcribe_session *none = nullptr;
    ModelPtr other;
    // Header-only is enough, as the call below has to refuse the model before it needs any
    // weights.
    ASSERT_EQ(load_recipe(ModelRecipe{}, other, true), TRANSCRIBE_OK);
    other->arch = nullptr; // a model of another family
    // Without this check the model would be cast to the wrong type. The output pointer must stay
    // null, so that a caller does not pick up a half-built session.
    EXPECT_EQ(cq::init_context(other.get(), &sp, &none), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(none, nullptr);
}

} // namespace
} // namespace tolva::test::canary_qwen
