// Loading a medasr model: every load-time check of a malformed file with its exact message, the
// limits derived from the hyper-parameters, the frame arithmetic, greedy CTC decoding, and the batch
// norm folded by two loads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "arch/medasr/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::medasr {
namespace {

namespace md = transcribe::medasr;

// Writes the recipe to a temporary file and loads it, returning the loader's status. A result of
// -1 means the file could not be written and the loader was not called. When values is given, the
// writer receives it, so a test can compare with what was stored.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values = nullptr,
                bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

// An unchecked downcast: the pointer must hold a model, and it must be a medasr one.
md::MedAsrModel &as_model(ModelPtr &m) { return static_cast<md::MedAsrModel &>(*m); }

// Returns a recipe edit that swaps one tensor for another of the same name and a different shape.
// The captures are copies because the inner function runs later, when the file is written. Both
// fields are assigned and not appended to, so an earlier removal or extra writer in the recipe is
// lost.
auto replace_tensor(const std::string &name, std::vector<int64_t> ne) {
    return [name, ne](ModelRecipe &r) {
        r.removed_tensors = {name};
        r.extra = [name, ne](GgufFixture &g) { g.tensor_f32(name, ne, 7u); };
    };
}

TEST(MedAsrLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // Each row pairs one edit of a valid recipe with the message expected for it. The order of the
    // loader's checks shows in the rows: a hidden size of 0 passes the divisibility check, as 0 %
    // n_heads is 0, and is caught by the check for positive sizes, while zero heads are already
    // refused by the divisibility check. The last row gives only the start of its message, up to
    // the part that names the front end.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key("stt.medasr.encoder.rope_theta"),
         "medasr: required KV \"stt.medasr.encoder.rope_theta\" missing or wrong type"},
        {"front-end key of the wrong type", set_key("stt.frontend.mel_upper_hz", uint32_t{8000}),
         "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
        {"stride 3", set_key("stt.medasr.encoder.sub_stride", uint32_t{3}),
         "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
        {"three convolutions", set_key("stt.medasr.encoder.sub_n_layers", uint32_t{3}),
         "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
        {"linear rope", set_key("stt.medasr.encoder.rope_type", std::string("linear")),
         "medasr: unsupported rope_type=linear (expected default)"},
        {"heads do not divide", [](ModelRecipe &r) {
             // 512 % 6 leaves 2, so both sizes are positive and only the divisibility rule is
             // broken.
             r.overrides["stt.medasr.encoder.hidden"] = uint32_t{512};
             r.overrides["stt.medasr.encoder.n_heads"] = uint32_t{6};
         }, "medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
        {"no heads", set_key("stt.medasr.encoder.n_heads", uint32_t{0}),
         "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=0)"},
        {"zero width passes the division", set_key("stt.medasr.encoder.hidden", uint32_t{0}),
         "medasr: encoder sizes must be positive (n_layers=2, hidden=0, intermediate=64, conv_kernel=4, sub_kernel=3, "
         "sub_channels=32, num_mel_bins=32, vocab_size=12)"},
        {"zero kernel", set_key("stt.medasr.encoder.conv_kernel", uint32_t{0}),
         "medasr: encoder sizes must be positive (n_layers=2, hidden=32, intermediate=64, conv_kernel=0, sub_kernel=3, "
         "sub_channels=32, num_mel_bins=32, vocab_size=12)"},
        {"zero subsampling kernel", set_key("stt.medasr.encoder.sub_kernel", uint32_t{0}),
         "medasr: encoder sizes must be positive (n_layers=2, hidden=32, intermediate=64, conv_kernel=4, sub_kernel=0, "
         "sub_channels=32, num_mel_bins=32, vocab_size=12)"},
        {"dense input other than the mel count", set_key("stt.medasr.encoder.num_mel_bins", uint32_t{64}),
         "medasr: stt.medasr.encoder.num_mel_bins=64 differs from stt.frontend.num_mels=32"},
        {"blank outside the vocabulary", set_key("stt.medasr.ctc.blank_id", uint32_t{12}),
         "medasr: stt.medasr.ctc.blank_id=12 is not below stt.medasr.ctc.vocab_size=12"},
        {"window one value too long", replace_tensor("frontend.window", {49}),
         "medasr: tensor \"frontend.window\" shape mismatch: expected ne[0]=48, got 49"},
        {"filterbank one row per mel", replace_tensor("frontend.mel_filterbank", {33, 32}),
         "medasr: tensor \"frontend.mel_filterbank\" shape mismatch: expected ne[0]=32, got 33"},
        {"missing batch-norm statistic", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.1.conv_bn.running_var"}; },
         "medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
        {"Q8_0 convolution", [](ModelRecipe &r) {
             r.dims.sub_kernel = 32; // a whole Q8_0 block per row
             // The row length above matters because a row of 3 values cannot be stored in Q8_0
             // blocks of 32, so with the usual kernel the file could not hold this tensor and the
             // type check would not be reached.
             r.tensor_types["enc.subsampling.conv_0.weight"] = GGML_TYPE_Q8_0;
         },
         "medasr: tensor \"enc.subsampling.conv_0.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"front end refuses its band", set_key("stt.frontend.mel_upper_hz", 0.0f), "medasr: mel front end: ", true},
    };
    // A fresh model pointer for each case keeps the result of one load from reaching the next.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

TEST(MedAsrLoad, LimitsAndCapabilities) {
    ModelPtr model;
    // The limits come from the hyper-parameters alone, so loading the header is enough to check
    // them.
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, nullptr, true), TRANSCRIBE_OK);
    const md::MedAsrModel &m = as_model(model);
    EXPECT_EQ(m.variant, "medasr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    // Masks a single bit, so other feature bits may be set without failing the test.
    EXPECT_EQ(m.features & 0x8u, 0x8u);
    // A hop of 160 samples at 16 kHz lasts 10 ms, and the two stride-2 convolutions make one
    // encoder frame span four hops.
    EXPECT_EQ(md::medasr_ms_per_encoder_frame(m.hp), 40);
    EXPECT_EQ(m.caps.max_audio_ms, 200000); // hop 160 at 16 kHz, 5000 positions
    EXPECT_EQ(m.mel, nullptr);              // a header-only load builds no front end

    // Doubling the hop to 320 samples doubles an encoder frame to 80 ms. With no rotary positions
    // the audio limit comes out as 0.
    ModelRecipe other;
    other.overrides["stt.frontend.hop_length"] = uint32_t{320};
    other.overrides["stt.medasr.encoder.max_pos_emb"] = uint32_t{0};
    // The same pointer is loaded again, so the reference m above must not be used after this line.
    ASSERT_EQ(load_recipe(other, model, nullptr, true), TRANSCRIBE_OK);
    EXPECT_EQ(md::medasr_ms_per_encoder_frame(as_model(model).hp), 80);
    EXPECT_EQ(as_model(model).caps.max_audio_ms, 0);
}

TEST(MedAsrFrames, TwoStrideTwoConvolutions) {
    md::MedAsrHParams hp;
    hp.sub_kernel = 3;
    hp.sub_stride = 2;
    const struct {
        int32_t mel, enc;
    } cases[] = {{1000, 249}, {499, 124}, {7, 1}, {6, 0}, {2, 0}, {0, 0}};
    // Applies (n - 3) / 2 + 1 twice and treats fewer frames than the kernel as none. Seven is the
    // shortest input that gives a frame, 7 -> 3 -> 1, while 6 -> 2 leaves too few for the second
    // convolution and gives 0.
    for (const auto &c : cases) EXPECT_EQ(md::encoder_frames(hp, c.mel), c.enc) << c.mel;
}

// Logit rows whose first maximum is the wanted id; `tie` also puts an equal value at a higher id.
std::vector<float> rows_with_argmax(const std::vector<int> &argmax, int vocab, bool tie = false) {
    // Every score starts at -1, below the 2 written for the winner, so an id that is not set on
    // purpose cannot win a row.
    std::vector<float> rows(argmax.size() * static_cast<size_t>(vocab), -1.0f);
    for (size_t t = 0; t < argmax.size(); ++t) {
        rows[t * vocab + static_cast<size_t>(argmax[t])] = 2.0f;
        // The guard keeps the tie inside its row: for the last id, the next element would be the
        // first score of the following frame.
        if (tie && argmax[t] + 1 < vocab) rows[t * vocab + static_cast<size_t>(argmax[t]) + 1] = 2.0f;
    }
    return rows;
}

TEST(MedAsrGreedy, BlanksRepeatsAndSpecials) {
    // The expected frames are those where each emitted run begins. In the first case frame 0 emits
    // 5, frame 1 repeats it, frame 2 is blank, frame 3 emits 5 again, frame 4 holds the dropped id
    // 2, and frame 5 emits 7, which frame 6 repeats. In the third case the dropped id 1 still
    // replaces the previous id, so the second 6 counts as new.
    const struct {
        const char *name;
        std::vector<int> argmax;
        bool tie;
        std::vector<int> ids, frames;
    } cases[] = {
        {"blank separates repeats", {5, 5, 0, 5, 2, 7, 7}, false, {5, 5, 7}, {0, 3, 5}},
        {"specials never emitted", {3, 3, 4}, false, {4}, {2}},
        {"a special still ends a repeat", {6, 1, 6}, false, {6, 6}, {0, 2}},
        {"ties pick the lower id", {4, 8, 8}, true, {4, 8}, {0, 1}},
        {"only blanks", {0, 0, 0}, false, {}, {}},
    };
    for (const auto &c : cases) {
        const std::vector<float> rows = rows_with_argmax(c.argmax, 10, c.tie);
        // The vectors start with a stale value, so the test also shows that the decoder replaces
        // their contents and does not append to them.
        std::vector<int> ids = {99}, frames = {99};
        md::decode_ctc_greedy(rows.data(), 10, static_cast<int>(c.argmax.size()), 0, ids, frames);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
    }
    std::vector<int> ids, frames;
    // Two frames of one score each. Blank 5 can never win here, so the first frame emits id 0 and
    // the second is merged as a repeat.
    const float one_class[] = {3.0f, 1.0f};
    md::decode_ctc_greedy(one_class, 1, 2, 5, ids, frames); // a single class is always id 0
    EXPECT_EQ(ids, (std::vector<int>{0}));
}

// Each load keeps its own list of batch-norm tensors between binding and folding, so two loads on two
// threads fold their own statistics.
TEST(MedAsrLoad, TwoLoadsAtOnceFoldTheirOwnBatchNorm) {
    // Different seeds give the two files different statistics, so values folded from the other
    // load would show up as wrong numbers below.
    ModelRecipe a, b;
    b.seed = 900;
    TempDir dir;
    std::map<std::string, TensorValues> va, vb;
    ASSERT_TRUE(write_model(dir.file("a.gguf"), a, &va));
    ASSERT_TRUE(write_model(dir.file("b.gguf"), b, &vb));
    // Thread timing varies from run to run, so the pair of loads is repeated to give more chances
    // of overlap.
    for (int round = 0; round < 3; ++round) {
        ModelPtr ma, mb;
        int sa = -1, sb = -1;
        // Each thread writes only its own status and model pointer, and the main thread reads them
        // after both joins, so the test itself needs no lock.
        std::thread ta([&] { sa = load_model(dir.file("a.gguf"), ma); });
        std::thread tb([&] { sb = load_model(dir.file("b.gguf"), mb); });
        ta.join();
        tb.join();
        ASSERT_EQ(sa, TRANSCRIBE_OK);
        ASSERT_EQ(sb, TRANSCRIBE_OK);
        for (auto [model, values] : {std::pair{&ma, &va}, std::pair{&mb, &vb}}) {
            const md::MedAsrModel &m = as_model(*model);
            ASSERT_EQ(m.w.bn_scale.size(), 2u);
            for (int l = 0; l < 2; ++l) {
                const std::string p = "enc.blocks." + std::to_string(l) + ".conv_bn.";
                const auto &g = values->at(p + "weight").values, &be = values->at(p + "bias").values,
                           &mu = values->at(p + "running_mean").values, &var = values->at(p + "running_var").values;
                for (size_t c = 0; c < g.size(); ++c) {
                    // Folding turns g * (x - mu) / sqrt(var + eps) + be into x * s + shift, with s
                    // = g / sqrt(var + eps) and shift = be - mu * s. For g = 2, var = 4, mu = 1
                    // and be = 0.5, s is about 1 and the shift about -0.5.
                    const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
                    EXPECT_NEAR(m.w.bn_scale[l][c], s, 1e-5) << l << " " << c;
                    EXPECT_NEAR(m.w.bn_shift[l][c], be[c] - mu[c] * s, 1e-5) << l << " " << c;
                }
            }
        }
    }
}

} // namespace
} // namespace tolva::test::medasr
