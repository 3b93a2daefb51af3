// Loading a moonshine_streaming model: every load-time check of a malformed file with its exact
// message, what a sound file gives (limits, defaults, accepted array types, capabilities), and the
// pure tables of the family (frame counts, window masks, dumped blocks, the encoder window setting,
// the token budget, the batch's windows).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/pipeline.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::moonshine_streaming {
namespace {

namespace mss = transcribe::moonshine_streaming;

// Writes the recipe as a model file and loads it from there. The directory lives only for this
// call, so callers get the loaded model and never a path. A result of -1 means the file could not
// be written and the loader was not reached.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked and dereferences the pointer, so call it only after a load has returned
// TRANSCRIBE_OK.
const mss::MoonshineStreamingModel &as_model(const ModelPtr &m) {
    return static_cast<const mss::MoonshineStreamingModel &>(*m);
}

// One malformed file: `edit` damages a fresh default recipe in one respect, and `message` is the
// text the log must then hold. `name` only labels a failure.
struct Case {
    const char *name;
    std::function<void(ModelRecipe &)> edit;
    std::string message;
};

// Both arguments are captured by value because the edit runs after this call has returned. The C++
// type of the value picks the stored type, which is why the cases spell out `uint32_t{...}`,
// `int32_t{...}` or `std::string(...)`: a vocabulary size of 14 is refused as INT32 although the
// number itself is fine.
auto set(const std::string &key, KvValue v) {
    return [key, v](ModelRecipe &r) { r.overrides[key] = v; };
}
// The key is left out of the file altogether, which tests a missing value rather than a wrong one.
auto drop(const std::string &key) {
    return [key](ModelRecipe &r) { r.removed.push_back(key); };
}
// The list holds two values per layer, left then right, so two layers need four. A value n lets a
// frame see n - 1 neighbours on that side, and the left value also counts the frame itself. Left 0
// with right 1 therefore shows nothing to any frame, while left 0 with right 4 fails just the last
// frame, which has no later ones.
auto windows(std::vector<int32_t> w) {
    return [w](ModelRecipe &r) { r.dims.windows = w; };
}

// The prefix of the family's own keys. Keys under "stt.frontend.", "stt.capability." and
// "stt.variant" lie outside it and are written in full.
const std::string kP = "stt.moonshine_streaming.";
const std::string kWindows = kP + "encoder.sliding_windows";

// The numbers in the messages come from the default recipe: width 16, 2 heads, 2 layers, 14
// vocabulary entries and 64 positions. Changing those defaults in the fixture means changing the
// messages here.
TEST(MoonshineStreamingLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // Limits are tested at their nearest bad value where that matters: id 14 against a vocabulary
    // of 14, a window of 65 against 64 positions, and a frame length of 536870912, whose fourfold
    // is 2147483648, one more than a signed 32-bit integer holds.
    const std::vector<Case> cases = {
        {"missing required size", drop(kP + "encoder.head_dim"),
         "moonshine_streaming: required KV \"" + kP + "encoder.head_dim\" missing or wrong type"},
        {"required integer stored as INT32", set(kP + "decoder.vocab_size", int32_t{14}),
         "moonshine_streaming: required KV \"" + kP + "decoder.vocab_size\" missing or wrong type"},
        {"frame length in ms missing", drop(kP + "encoder.frame_ms"),
         "moonshine_streaming: required KV \"" + kP + "encoder.frame_ms\" missing or wrong type"},
        {"optional integer of the wrong type", set(kP + "pad_head_dim_to_multiple_of", std::string("8")),
         "moonshine_streaming: KV " + kP + "pad_head_dim_to_multiple_of has wrong type"},
        {"optional float of the wrong type", set(kP + "cmvn_eps", uint32_t{1}),
         "moonshine_streaming: KV " + kP + "cmvn_eps has wrong type"},
        {"missing windows", drop(kWindows), "moonshine_streaming: missing required KV " + kWindows},
        {"windows as a number", set(kWindows, uint32_t{3}), "moonshine_streaming: KV " + kWindows + " is not an array"},
        {"windows of floats",
         [](ModelRecipe &r) {
             // The recipe's own integer list has to go first, so that the float list written by
             // `extra` is the only entry under this key. The 6 in the message is GGUF's type
             // number for 32-bit floats.
             r.removed.push_back(kWindows);
             r.extra = [](GgufFixture &g) { g.f32s(kWindows, {3, 2, 2, 3}); };
         },
         "moonshine_streaming: KV " + kWindows + " array element type is not u32/i32 (got 6)"},
        // The fifteen checks in their order.
        {"encoder size zero", set(kP + "encoder.ffn_dim", uint32_t{0}),
         "moonshine_streaming: encoder hparams must be positive"},
        {"encoder heads wider than the model", set(kP + "encoder.head_dim", uint32_t{9}),
         "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (9)"},
        {"position limit zero", set(kP + "decoder.max_position_embeddings", uint32_t{0}),
         "moonshine_streaming: decoder hparams must be positive"},
        {"decoder heads disagree", set(kP + "decoder.head_dim", uint32_t{4}),
         "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (4)"},
        {"encoder activation", set(kP + "encoder.activation", std::string("relu")),
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"decoder activation", set(kP + "decoder.activation", std::string("gelu")),
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        {"tied head", set(kP + "decoder.tie_word_embeddings", true),
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"attention bias", set(kP + "attention_bias", true),
         "moonshine_streaming: attention_bias=true is not supported"},
        {"rotary factor 0", set(kP + "partial_rotary_factor", 0.0f),
         "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary factor 1.5", set(kP + "partial_rotary_factor", 1.5f),
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"front end", set("stt.frontend.type", std::string("mel")),
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"sample rate", set("stt.frontend.sample_rate", uint32_t{8000}),
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"frame length zero", set(kP + "encoder.frame_len", uint32_t{0}),
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"three window values for two layers", windows({3, 2, 2}),
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {"hidden size disagrees", set(kP + "encoder_hidden_size", uint32_t{32}),
         "moonshine_streaming: encoder_hidden_size (32) disagrees with encoder.d_model (16)"},
        {"unset id", set(kP + "pad_token_id", uint32_t{0xFFFFFFFFu}), "moonshine_streaming: special token IDs must be set"},
        // The start id feeds the embedding gather; the end id is compared with argmax results.
        {"start id at the vocabulary size", set(kP + "decoder_start_token_id", uint32_t{14}),
         "moonshine_streaming: " + kP + "decoder_start_token_id=14 is not below " + kP + "decoder.vocab_size=14"},
        {"end id past the vocabulary", set(kP + "eos_token_id", uint32_t{500}),
         "moonshine_streaming: " + kP + "eos_token_id=500 is not below " + kP + "decoder.vocab_size=14"},
        // A frame without a visible key has a NaN attention row that spreads through later layers.
        {"frame sees nothing", windows({0, 1, 2, 3}),
         "moonshine_streaming: encoder layer 0 window (left 0, right 1) leaves a frame without a visible key"},
        {"last frame sees nothing", windows({3, 2, 0, 4}),
         "moonshine_streaming: encoder layer 1 window (left 0, right 4) leaves a frame without a visible key"},
        {"negative window", windows({3, 2, 2, -1}),
         "moonshine_streaming: encoder.sliding_windows[3]=-1 is outside [0, max_position_embeddings=64]"},
        {"window past the frame limit", windows({65, 2, 2, 3}),
         "moonshine_streaming: encoder.sliding_windows[0]=65 is outside [0, max_position_embeddings=64]"},
        {"huge window overflowing the sums", windows({3, 2, 2, 2147483647}),
         "moonshine_streaming: encoder.sliding_windows[3]=2147483647 is outside [0, max_position_embeddings=64]"},
        {"frame length beyond 32 bits", set(kP + "encoder.frame_len", uint32_t{536870912}),
         "moonshine_streaming: encoder frame_len=536870912 is too large (4 * frame_len must fit 32 bits)"},
        {"missing head", [](ModelRecipe &r) { r.removed_tensors = {"dec.lm_head.weight"}; },
         "moonshine_streaming: missing tensor \"dec.lm_head.weight\""},
        {"missing compression gain", [](ModelRecipe &r) { r.removed_tensors = {"enc.embedder.comp.log_k"}; },
         "moonshine_streaming: missing tensor \"enc.embedder.comp.log_k\""},
        {"projection asked for and missing", [](ModelRecipe &r) {
             // Both edits are needed. Without the projection asked for, the loader accepts a file
             // that has no such tensor, as the default recipe shows by loading with a null
             // `adapter_proj_w`.
             r.dims.adapter_proj = true;
             r.removed_tensors = {"adapter.proj.weight"};
         }, "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
        {"F16 compression gain", [](ModelRecipe &r) { r.tensor_types["enc.embedder.comp.log_k"] = GGML_TYPE_F16; },
         "moonshine_streaming: tensor \"enc.embedder.comp.log_k\" type mismatch: expected one of {f32}, got f16"},
    };
    // Each case gets its own recipe and its own log capture, so neither an edit nor a message can
    // carry over from the case before. The expectations do not stop the loop, so one run reports
    // every case that fails.
    for (const Case &c : cases) {
        ModelRecipe recipe;
        c.edit(recipe);
        LogCapture log;
        ModelPtr model;
        EXPECT_EQ(load_recipe(recipe, model), TRANSCRIBE_ERR_GGUF) << c.name;
        // The status is the same for all cases, so the message alone proves that the intended
        // check refused the file and not an earlier one.
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name << ": wanted \"" << c.message << "\"";
    }
}

// Starts from the default recipe and changes what the malformed cases leave open: the upper end of
// the rotary factor's range, which is allowed, the streaming flag, and the stored type of the
// window list.
TEST(MoonshineStreamingLoad, SoundFilesLoadWithTheirLimitsAndDefaults) {
    ModelRecipe recipe;
    recipe.overrides[kP + "partial_rotary_factor"] = 1.0f;
    recipe.overrides["stt.capability.streaming"] = false;
    // The window list may also be stored as UINT32.
    recipe.removed = {kWindows};
    // `extra` writes the list after the default one has been removed, with the same values, so
    // only the array type differs.
    recipe.extra = [](GgufFixture &g) { g.u32s(kWindows, {3, 2, 2, 3}); };
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    const mss::MoonshineStreamingModel &m = as_model(model);
    EXPECT_EQ(m.variant, "moonshine-streaming");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.translate, 0);
    EXPECT_EQ(m.caps.streaming, 0); // the file's flag wins over the family's
    EXPECT_EQ(m.caps.timestamps, 0);
    EXPECT_EQ(m.features, 0x8u);
    // Each encoder frame covers 4 * 20 = 80 samples, which is 5 ms at 16 kHz, and 64 positions
    // give 320 ms.
    EXPECT_EQ(m.caps.max_audio_ms, 64 * 20 / 4);
    EXPECT_EQ(m.hp.sliding_windows, (std::vector<int32_t>{3, 2, 2, 3}));
    EXPECT_FLOAT_EQ(m.hp.partial_rotary_factor, 1.0f);
    EXPECT_FLOAT_EQ(m.hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(m.hp.cmvn_eps, 1e-6f);
    EXPECT_EQ(m.hp.enc_n_kv_heads, m.hp.enc_n_heads);
    EXPECT_EQ(m.hp.dec_n_kv_heads, m.hp.dec_n_heads);
    EXPECT_EQ(m.hp.encoder_hidden_size, m.hp.enc_d_model);
    // Stacked layers add up their reach, and a window of n reaches n - 1 frames. For {3, 2, 2, 3}
    // that is 2 + 1 = 3 frames back and 1 + 2 = 3 frames ahead.
    EXPECT_EQ(mss::left_context_frames(m.hp), 3);
    EXPECT_EQ(mss::right_context_frames(m.hp), 3);
    EXPECT_EQ(mss::adapter_max_frames(m.hp), 64);
    EXPECT_EQ(m.w.adapter_proj_w, nullptr);
    ASSERT_NE(m.w.lm_head, nullptr);
    // The output head must be a tensor of its own, in line with the refusal of tied embeddings
    // above.
    EXPECT_NE(m.w.lm_head, m.w.token_embedding);

    // Without the flag the family reports streaming; a variant key is taken as it stands.
    ModelRecipe named;
    named.overrides["stt.variant"] = std::string("tiny-streaming");
    // A header-only load is enough, since only the capabilities and the variant are read below. It
    // stores into the same pointer, so `m` must not be used from here on.
    ASSERT_EQ(load_recipe(named, model, true), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(model).caps.streaming, 1);
    EXPECT_EQ(as_model(model).variant, "tiny-streaming");
}

// The limit is a pure function of two sizes, so the rows fill the parameters directly and need no
// file. 4096 frames of 4 * 80 samples are 1310720 samples, or 81920 ms at 16 kHz. A size of zero
// or below gives 0 and no negative length.
TEST(MoonshineStreamingLoad, AudioLimitFollowsThePositionTableAndTheFrameLength) {
    const struct {
        int32_t positions, frame_len;
        int64_t ms;
    } rows[] = {{4096, 80, 81920}, {4096, 2000, 1024000}, {0, 80, 0}, {64, 0, 0}, {-5, 80, 0}};
    for (const auto &r : rows) {
        mss::MoonshineStreamingHParams hp;
        hp.max_position = r.positions;
        hp.frame_len = r.frame_len;
        EXPECT_EQ(mss::moonshine_streaming_max_audio_ms(hp), r.ms) << r.positions << " " << r.frame_len;
    }
}

// Different widths without the adapter's projection load; every adapter graph then refuses to build.
TEST(MoonshineStreamingLoad, WidthsMayDifferOnlyThroughTheProjection) {
    ModelRecipe recipe;
    // Four heads of 8 make 32, so the decoder still passes the check that its width equals heads
    // times head size. Only the encoder's 16 against the decoder's 32 is left to differ.
    recipe.dims.dec_d = 32;
    recipe.dims.dec_heads = 4;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    // The same widths again, now with the projection from 16 to 32 in the file; its tensor must be
    // found and bound.
    recipe.dims.adapter_proj = true;
    ModelPtr with_proj;
    ASSERT_EQ(load_recipe(recipe, with_proj), TRANSCRIBE_OK);
    EXPECT_NE(as_model(with_proj).w.adapter_proj_w, nullptr);
}

// Samples are cut down to whole input frames, then halved twice, rounding up each time. With 80
// samples a frame, 319 samples give 3 frames, then 2, then 1; 400 give 5, 3, 2; 720 give 9, 5, 3.
// Fewer than 80 samples, or a negative count, give no frame.
TEST(MoonshineStreamingTables, EncoderFrames) {
    mss::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    const struct {
        int64_t samples;
        int32_t frames;
    } rows[] = {{80, 1}, {319, 1}, {400, 2}, {79, 0}, {0, 0}, {-80, 0}, {16000, 50}, {480, 2}, {560, 2}, {640, 2},
                {720, 3}};
    for (const auto &r : rows) EXPECT_EQ(mss::encoder_t_enc(hp, r.samples), r.frames) << r.samples;
    // A zero frame length has to be caught before it is used as a divisor.
    hp.frame_len = 0;
    EXPECT_EQ(mss::encoder_t_enc(hp, 400), 0);
}

TEST(MoonshineStreamingTables, SlidingWindowMasks) {
    // Returns the columns a row may attend to. The mask is added to attention scores, so 0 keeps a
    // column and minus infinity removes it. The buffer starts at 1, which is neither, so an entry
    // the function fails to write is noticed.
    const auto open_columns = [](int32_t T, int32_t left, int32_t right, int32_t row) {
        std::vector<float> m(static_cast<size_t>(T * T), 1.0f);
        mss::build_sliding_window_mask(T, left, right, m.data());
        std::vector<int32_t> open;
        for (int32_t j = 0; j < T; ++j) {
            const float v = m[static_cast<size_t>(row * T + j)];
            if (v == 0.0f) open.push_back(j);
            else EXPECT_TRUE(std::isinf(v) && v < 0) << row << "," << j;
        }
        return open;
    };
    // A window of 1 on both sides leaves each frame only itself, because the left value counts the
    // frame and the right value reaches n - 1 frames ahead.
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(open_columns(6, 1, 1, i), std::vector<int32_t>{i}) << i;
    // Row 5 with left 3 sees 3, 4 and 5, and with right 2 also 6. The next two rows show the
    // window cut off at the first and the last frame.
    EXPECT_EQ(open_columns(8, 3, 2, 5), (std::vector<int32_t>{3, 4, 5, 6}));
    EXPECT_EQ(open_columns(8, 3, 2, 0), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(open_columns(8, 3, 2, 7), (std::vector<int32_t>{5, 6, 7}));
    EXPECT_EQ(open_columns(4, 0, 2, 1), std::vector<int32_t>{2}); // left 0: not even the frame itself
    // With no frames nothing may be written, so the old values must survive.
    std::vector<float> untouched(4, 7.0f);
    mss::build_sliding_window_mask(0, 3, 2, untouched.data());
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

// The blocks picked lie at the quarters of 0 to n - 1, rounded to whole indexes, first and last
// included.
TEST(MoonshineStreamingTables, DumpedBlocks) {
    const auto picked = [](int32_t n) {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < n; ++i)
            if (mss::dump_block_index(i, n)) v.push_back(i);
        return v;
    };
    // Halves go to the even index. Both rows are needed to pin that down: rounding halves up would
    // also turn 5.5 into 6, but would turn 4.5 into 5.
    EXPECT_EQ(picked(12), (std::vector<int32_t>{0, 3, 6, 8, 11})); // 2.75, 5.5 (to 6), 8.25
    EXPECT_EQ(picked(10), (std::vector<int32_t>{0, 2, 4, 7, 9}));  // 2.25, 4.5 (to 4), 6.75
    // Eight blocks are all dumped instead of five of them, and a single block is picked once
    // although every quarter falls on it.
    EXPECT_EQ(picked(8).size(), 8u);
    EXPECT_EQ(picked(1), std::vector<int32_t>{0});
}

// The text is read as a leading number: blanks and a plus sign may come before it, and what
// follows the digits is ignored. No number, zero, a negative one or one above 1048576 falls back
// to 1024, including a number too long for an integer; 1048576 itself is still taken.
TEST(MoonshineStreamingTables, EncoderWindowSetting) {
    const struct {
        const char *value;
        int32_t window;
    } rows[] = {{nullptr, 1024}, {"0", 1024}, {"abc", 1024}, {"2000000", 1024}, {"512xyz", 512}, {"  64", 64},
                {"+32", 32},     {"-5", 1024}, {"", 1024},   {"1048576", 1048576}, {"99999999999999999999", 1024}};
    for (const auto &r : rows) {
        // The label replaces a null value because a null C string must not be streamed.
        EXPECT_EQ(mss::encoder_window_frames(r.value), r.window) << (r.value ? r.value : "(unset)");
    }
}

// The budget is a fixed 24 tokens plus a share for the audio, rounded down, and never more than
// the positions. 50 frames of 4 * 80 samples are one second; a single frame is 20 ms and adds
// nothing.
TEST(MoonshineStreamingTables, TokenBudgetAndDecoderSizes) {
    mss::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    hp.max_position = 4096;
    EXPECT_EQ(mss::token_budget(hp, 50), 30); // one second: 6 + 24
    EXPECT_EQ(mss::token_budget(hp, 1), 24);
    hp.max_position = 28;
    EXPECT_EQ(mss::token_budget(hp, 50), 28); // capped by the position limit
    // 64 * 0.8 is 51.2, brought down to the even number 50 because rotation works on pairs of
    // dimensions.
    EXPECT_EQ(transcribe::moonshine::rotary_dims(64, 0.8f), 50);
    // The head size goes up to the next multiple: 40 becomes 64, an exact multiple stays, and a
    // multiple of 0 means no padding.
    EXPECT_EQ(transcribe::moonshine::padded_head_dim(40, 32), 64);
    EXPECT_EQ(transcribe::moonshine::padded_head_dim(64, 64), 64);
    EXPECT_EQ(transcribe::moonshine::padded_head_dim(40, 0), 40);
}

// The cap is the position count, but at most 2048. The first window is the largest power of two
// within the cap, but at most 64: 40 gives 32, 5 gives 4 and 2048 gives 64.
TEST(MoonshineStreamingTables, BatchWindowsAndCap) {
    const struct {
        int32_t positions, cap, first;
    } rows[] = {{40, 40, 32}, {4096, 2048, 64}, {64, 64, 64}, {5, 5, 4}, {1, 1, 1}};
    for (const auto &r : rows) {
        mss::MoonshineStreamingHParams hp;
        hp.max_position = r.positions;
        EXPECT_EQ(mss::batch_position_cap(hp), r.cap) << r.positions;
        // Takes the expected cap from the row, so a wrong cap does not also make this check fail.
        EXPECT_EQ(mss::batch_first_window(r.cap), r.first) << r.positions;
    }
}

TEST(MoonshineStreamingLoad, SessionsTakeTheirCacheTypeAndRefuseOtherFamilies) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    // Pairs of requested cache type and resulting tensor type; 0 ends in the same F32 as 1.
    const std::pair<int, ggml_type> types[] = {{2, GGML_TYPE_F16}, {1, GGML_TYPE_F32}, {0, GGML_TYPE_F32}};
    for (const auto &[kv_type, type] : types) {
        SessionPtr s = new_session(model.get(), 2, kv_type);
        ASSERT_NE(s, nullptr);
        // The cast is unchecked, so the null check has to come first.
        const auto &ss = static_cast<const mss::MoonshineStreamingSession &>(*s);
        EXPECT_EQ(mss::session_cache_type(ss), type) << kv_type;
        EXPECT_TRUE(ss.encoder_flash);
        EXPECT_TRUE(ss.decoder_flash);
        // A new session holds no buffered audio, and its cache is laid out for a single stream.
        EXPECT_TRUE(ss.pcm_buffer.empty());
        EXPECT_EQ(ss.kv.n_batch, 1);
    }
    transcribe_session *out = nullptr;
    transcribe_session_params sp{};
    // The zeroed parameters must carry their own size before they are passed in.
    sp.struct_size = sizeof(sp);
    // A bare base model belongs to no family. The family must refuse it by status before treating
    // it as its own type, and leave the output pointer null.
    transcribe_model foreign;
    EXPECT_EQ(mss::init_context(&foreign, &sp, &out), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace tolva::test::moonshine_streaming
