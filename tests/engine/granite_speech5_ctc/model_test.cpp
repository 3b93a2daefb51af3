// Loading a granite_speech5_ctc model: every load-time check of a malformed file with its exact
// message, what a sound file gives, and the batch-norm folding.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/granite_speech5_ctc/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::granite5_ctc {
namespace {

namespace g5 = transcribe::granite5_ctc;

// Writes the recipe to a temporary file and loads it. A result of -1 means that the file could not
// be written and no load was tried; otherwise the loader's status is returned. With values given,
// the caller also gets the written weights to compute expectations from.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false,
                std::map<std::string, TensorValues> *values = nullptr) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

// The cast is unchecked and m is dereferenced, so call this only after a successful load of this
// family's model.
g5::Granite5CtcModel &as_model(ModelPtr &m) { return static_cast<g5::Granite5CtcModel &>(*m); }

const std::string kEnc = "stt.granite5_ctc.encoder.";
// Built from kEnc, which must stay above it: globals of one source file are initialized in the
// order of their definitions.
const std::string kSub = kEnc + "subsample_layers";

TEST(Granite5CtcLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // Each case spoils a sound recipe in one respect and names the message expected for it. Cases
    // ending in true quote only a piece of the message. Sizes are stored unsigned but checked as
    // signed 32-bit numbers, so 0x80000001 arrives as -2147483647 and 0xFFFFFFFF as -1. With the
    // block count wrapped like that, the default subsample entry 1 lies outside the range, and
    // this is the check that reports it.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required size", drop_key(kEnc + "head_dim"),
         "granite5_ctc: required KV \"stt.granite5_ctc.encoder.head_dim\" missing or wrong type"},
        {"blank of the wrong type", set_key("stt.granite5_ctc.blank_id", int32_t{0}),
         "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
        {"optional string of the wrong type", set_key("stt.frontend.mel_norm", uint32_t{1}),
         "granite5_ctc: optional KV \"stt.frontend.mel_norm\" has wrong type"},
        {"subsample layers of the wrong type", set_key(kSub, std::vector<std::string>{"2"}),
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"subsample layers as a number", set_key(kSub, uint32_t{1}),
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"subsample layer past the blocks", set_key(kSub, std::vector<int32_t>{1, 3}),
         "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
        {"negative subsample layer", set_key(kSub, std::vector<int32_t>{1, -1}),
         "granite5_ctc: subsample_layers entry -1 out of range [0, 3)"},
        // The checks in their order.
        {"normalize", set_key("stt.frontend.normalize", std::string("per_feature")),
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"window", set_key("stt.frontend.window", std::string("hann")),
         "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {"mel norm", set_key("stt.frontend.mel_norm", std::string("slaney")),
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"stack factor 3", set_key("stt.frontend.stack_factor", uint32_t{3}),
         "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {"delta window 5", set_key("stt.frontend.delta_win_length", uint32_t{5}),
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
         "special case)"},
        {"80 mels with deltas against 160", [](ModelRecipe &r) {
             // Both keys have to change together. 80 mels with deltas, stacked in pairs, make 80 x
             // 2 x 2 = 320 features, so an input size of 160 would fit only if the deltas were
             // left out of the count.
             r.overrides["stt.frontend.num_mels"] = uint32_t{80};
             r.overrides[kEnc + "input_dim"] = uint32_t{160};
         },
         "granite5_ctc: frontend produces 320 features (80 mel x 2 delta x 2 stack) but encoder.input_dim is 160"},
        {"deltas off", set_key("stt.frontend.deltas", false),
         "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
        {"even kernel", set_key(kEnc + "conv_kernel_size", uint32_t{4}),
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {"context 0", set_key(kEnc + "context_size", uint32_t{0}), "granite5_ctc: context_size must be positive, got 0"},
        {"self-conditioning past the blocks", set_key(kEnc + "self_cond_layer", uint32_t{4}),
         "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
        {"block count wrapped negative", set_key(kEnc + "n_layers", uint32_t{0x80000001u}),
         "granite5_ctc: subsample_layers entry 1 out of range [0, -2147483647)"},
        // Widths: each would make empty or negative tensors.
        {"hidden 0", set_key(kEnc + "hidden", uint32_t{0}),
         "granite5_ctc: encoder widths must be positive (hidden 0, n_heads 2, head_dim 4, intermediate 24, "
         "output_dim 11, conv_expansion 2)"},
        {"heads 0", set_key(kEnc + "n_heads", uint32_t{0}), "encoder widths must be positive (hidden 16, n_heads 0",
         true},
        {"head size wrapped negative", set_key(kEnc + "head_dim", uint32_t{0xFFFFFFFFu}),
         "n_heads 2, head_dim -1, intermediate", true},
        {"intermediate 0", set_key(kEnc + "intermediate", uint32_t{0}), "intermediate 0, output_dim", true},
        {"output classes 0", set_key(kEnc + "output_dim", uint32_t{0}), "output_dim 0, conv_expansion 2)", true},
        {"expansion 0", set_key(kEnc + "conv_expansion", uint32_t{0}), "conv_expansion 0)", true},
        {"blank outside the classes", set_key("stt.granite5_ctc.blank_id", uint32_t{11}),
         "granite5_ctc: blank_id 11 outside the 11 output classes"},
        // The position rows reach max_pos_emb + context_size - 1.
        {"context past the position table", set_key(kEnc + "max_pos_emb", uint32_t{2}),
         "granite5_ctc: context_size 4 needs relative positions up to 3 but max_pos_emb is 2"},
    };
    // These checks need only the metadata, so the load is asked for the header alone. The model is
    // local to the lambda and dropped, since only the status and the log matter.
    expect_each_load_fails(cases, [](const ModelRecipe &r) {
        ModelPtr m;
        return load_recipe(r, m, true);
    });
}

TEST(Granite5CtcLoad, MalformedTensorsAndFrontEndTablesAreRefused) {
    // These faults lie in the tensors or in how they agree with the metadata. The file holds
    // blocks 0 to 2, so a claimed count of two billion has to stop at the first tensor of block 3.
    // Overriding only the window length key makes it disagree with the stored window, whereas
    // changing dims.win gets as far as the mel front end, which then refuses the length itself.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing block tensor", [](ModelRecipe &r) { r.removed_tensors.push_back("enc.blocks.2.conv.bn.running_var"); },
         "enc.blocks.2.conv.bn.running_var", true},
        {"bypass of the wrong type",
         [](ModelRecipe &r) { r.tensor_types["enc.ctc_bypass.bias"] = GGML_TYPE_F16; }, "enc.ctc_bypass.bias", true},
        {"more blocks than the file holds", set_key(kEnc + "n_layers", uint32_t{2000000000}), "enc.blocks.3.norm_ff1.weight",
         true},
        {"no filterbank", [](ModelRecipe &r) { r.removed_tensors.push_back("frontend.mel_filterbank"); },
         "granite5_ctc: frontend.mel_filterbank / frontend.window missing or malformed"},
        {"window of another length", set_key("stt.frontend.win_length", uint32_t{320}),
         "granite5_ctc: frontend.mel_filterbank / frontend.window missing or malformed"},
        {"window longer than the transform", [](ModelRecipe &r) { r.dims.win = 600; }, "granite5_ctc: mel front end:",
         true},
    };
    // A full load this time, because a header-only one would not reach the tensor data these cases
    // depend on.
    expect_each_load_fails(cases, [](const ModelRecipe &r) {
        ModelPtr m;
        return load_recipe(r, m);
    });
}

TEST(Granite5CtcLoad, ASoundFileGivesItsFieldsAndFoldsTheBatchNorm) {
    ModelRecipe recipe;
    // Given out of order on purpose; the loaded list must come back sorted as 0, 2.
    recipe.overrides[kSub] = std::vector<int32_t>{2, 0};
    // These keys are optional. Without them the loader falls back to the values expected below:
    // reflect padding, htk mel norm and deltas on.
    recipe.removed = {"stt.frontend.pad_mode", "stt.frontend.mel_norm", "stt.frontend.deltas"};
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, false, &values), TRANSCRIBE_OK);
    const g5::Granite5CtcModel &m = as_model(model);
    EXPECT_EQ(m.hp.subsample_layers, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(m.hp.pad_mode, "reflect");
    EXPECT_EQ(m.hp.mel_norm, "htk");
    EXPECT_TRUE(m.hp.deltas);
    EXPECT_EQ(m.variant, g5::k_default_variant);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.translate, 0);
    EXPECT_EQ(m.features & 0x8, 0x8u);
    EXPECT_TRUE(m.mel_built);
    EXPECT_EQ(m.tokenizer(), &m.vocab);
    // 20 ms per stacked frame, doubled by each of the two halvings; the stacked frames of a clip.
    EXPECT_DOUBLE_EQ(g5::ms_per_encoder_frame(m.hp), 80.0);
    // This counts stacked frames before any halving. 1000 samples give 7 mel frames, hence 3 pairs
    // with one frame left over; this model's two halvings would then take 3 to 1 and to 0.
    EXPECT_EQ(g5::encoder_frames_for(m.hp, 1000), 3);
    EXPECT_EQ(g5::encoder_frames_for(m.hp, 159), 0);
    // Batch norm at inference is (x - mean) / sqrt(var + 1e-5) * weight + bias. The loader folds
    // it into x * scale + shift, with scale = weight / sqrt(var + 1e-5) and shift = bias - mean *
    // scale. For weight 2, var 4, mean 3 and bias 1 the scale is about 1 and the shift about -2.
    // The expected values are worked out in double precision from the four tensors as written.
    for (int l = 0; l < 3; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".conv.bn.";
        const std::vector<float> scale = read_back(m.w.blocks[l].bn_scale), shift = read_back(m.w.blocks[l].bn_shift);
        const auto &g = values.at(p + "weight").values, &b = values.at(p + "bias").values;
        const auto &mu = values.at(p + "running_mean").values, &var = values.at(p + "running_var").values;
        // Stops the test here on a wrong channel count, before the loop indexes scale by it.
        ASSERT_EQ(scale.size(), g.size());
        for (size_t c = 0; c < g.size(); ++c) {
            const double s = g[c] / std::sqrt(var[c] + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-5);
            EXPECT_NEAR(shift[c], b[c] - mu[c] * s, 1e-5);
        }
    }
}

TEST(Granite5CtcLoad, SubsampleLayersAreReadInAscendingOrder) {
    ModelRecipe recipe;
    // The other recipes have three blocks, where layer 5 would be refused as out of range. Six
    // blocks make both entries valid, so only their order is under test.
    recipe.dims.layers = 6;
    recipe.dims.subsample = {5, 2};
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, true), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(model).hp.subsample_layers, (std::vector<int32_t>{2, 5}));
}

TEST(Granite5CtcLoad, WithoutSubsampleLayersEveryLayerKeepsTheRateAndAVariantIsKept) {
    ModelRecipe recipe;
    // Leaving the key out is allowed and means no halving at all, unlike a key of the wrong type,
    // which is refused. The frame length then stays at the 20 ms of one stacked frame.
    recipe.removed = {kSub};
    recipe.overrides["stt.variant"] = std::string("granite-tiny");
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, true), TRANSCRIBE_OK);
    EXPECT_TRUE(as_model(model).hp.subsample_layers.empty());
    EXPECT_EQ(model->variant, "granite-tiny");
    EXPECT_DOUBLE_EQ(g5::ms_per_encoder_frame(as_model(model).hp), 20.0);
}

} // namespace
} // namespace tolva::test::granite5_ctc
