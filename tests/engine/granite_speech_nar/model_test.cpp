// Loading a granite_speech_nar model: every load-time check of a malformed file with its exact
// message, the optional keys and head, the limits the model publishes and the batch-norm folding.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "arch/granite_speech_nar/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"

namespace tolva::test::granite_speech_nar {
namespace {

namespace gn = transcribe::granite_nar;

// The cast checks nothing at run time, so the pointer must hold a loaded model of this family. The
// reference is valid only while the pointer keeps that model.
gn::GraniteNarModel &as_model(ModelPtr &m) { return static_cast<gn::GraniteNarModel &>(*m); }

const std::string kEnc = "stt.granite_nar.encoder.", kPrj = "stt.granite_nar.projector.",
                  kText = "stt.granite_nar.text.";

// Loads with the third argument set, unlike the tensor cases further down, and lets the model go
// on return, since the table needs only the status.
int load_header(const ModelRecipe &r) {
    ModelPtr m;
    return load_recipe(r, m, true);
}

TEST(GraniteNarLoad, EveryMalformedHeaderGivesItsStatusAndMessage) {
    // The vocabulary size is taken from the fixture, so the expected messages follow it when its
    // vocabulary changes.
    const int32_t V = vocab_of(ModelRecipe{}).size();
    const std::string Vs = std::to_string(V);
    // Each row changes an otherwise sound recipe just enough to trip one check, and the rows
    // marked true give only a part of the message. Sizes are stored unsigned but end up signed:
    // 0xFFFFFFFF becomes -1 and fails as not positive. Where two values must agree, the message
    // carries both, as with 3 fed layers against the 2 indices of the fixture.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required size", drop_key(kEnc + "head_dim"),
         "granite_nar: required KV \"stt.granite_nar.encoder.head_dim\" missing or wrong type"},
        {"missing self-conditioning layer", drop_key(kEnc + "self_cond_layer"),
         "granite_nar: required KV \"stt.granite_nar.encoder.self_cond_layer\" missing or wrong type"},
        {"missing pad id", drop_key(kText + "pad_id"),
         "granite_nar: required KV \"stt.granite_nar.text.pad_id\" missing or wrong type"},
        {"optional bool of the wrong type", set_key(kPrj + "attn_bias", uint32_t{1}), "stt.granite_nar.projector.attn_bias",
         true},
        {"layer indices as strings", set_key(kEnc + "layer_indices", std::vector<std::string>{"1"}),
         "granite_nar: encoder.layer_indices wrong type"},
        {"characters as a number", set_key("stt.granite_nar.ctc_chars", uint32_t{3}), "granite_nar: ctc_chars wrong type"},
        // The two cross-checks.
        {"fed layers against the indices", set_key(kPrj + "num_encoder_layers", uint32_t{3}),
         "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
        {"no indices feed the last layer only", drop_key(kEnc + "layer_indices"),
         "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        {"text width against the projector", set_key(kPrj + "llm_dim", uint32_t{16}),
         "granite_nar: dec_hidden (32) != prj_llm_dim (16)"},
        // Sizes the graphs divide by or index with.
        {"encoder heads 0", set_key(kEnc + "n_heads", uint32_t{0}), "granite_nar: encoder hparams must be positive"},
        {"context 0", set_key(kEnc + "context_size", uint32_t{0}), "granite_nar: encoder hparams must be positive"},
        {"size wrapped negative", set_key(kEnc + "feedforward_mult", uint32_t{0xFFFFFFFFu}),
         "granite_nar: encoder hparams must be positive"},
        {"context past the position table", set_key(kEnc + "context_size", uint32_t{5}),
         "granite_nar: context_size (5) > max_pos_emb (4)"},
        {"even kernel", set_key(kEnc + "conv_kernel_size", uint32_t{4}),
         "granite_nar: encoder conv_kernel_size (4) must be odd"},
        {"kernel 0", set_key(kEnc + "conv_kernel_size", uint32_t{0}),
         "granite_nar: encoder conv_kernel_size (0) must be odd"},
        {"index past the blocks", set_key(kEnc + "layer_indices", std::vector<int32_t>{5, -1}),
         "granite_nar: encoder layer_indices entry 5 names no block of 4"},
        {"index before the first block", set_key(kEnc + "layer_indices", std::vector<int32_t>{2, -5}),
         "granite_nar: encoder layer_indices entry -5 names no block of 4"},
        {"projector heads 0", set_key(kPrj + "n_heads", uint32_t{0}), "granite_nar: projector hparams must be positive"},
        {"projector block 0", set_key(kPrj + "block_size", uint32_t{0}),
         "granite_nar: projector hparams must be positive"},
        {"projector head split", set_key(kPrj + "n_heads", uint32_t{3}),
         "granite_nar: projector hidden (32) not divisible by n_heads (3)"},
        {"downsample 0", set_key(kPrj + "downsample_rate", uint32_t{0}),
         "granite_nar: projector downsample_rate (0) must divide block_size (4)"},
        {"downsample not dividing the block", set_key(kPrj + "downsample_rate", uint32_t{3}),
         "granite_nar: projector downsample_rate (3) must divide block_size (4)"},
        {"text key/value heads 0", set_key(kText + "n_kv_heads", uint32_t{0}), "granite_nar: text hparams must be positive"},
        {"vocabulary size 0", set_key(kText + "vocab_size", uint32_t{0}), "granite_nar: text hparams must be positive"},
        {"key/value heads", set_key(kText + "n_kv_heads", uint32_t{3}),
         "granite_nar: text n_heads (2) not divisible by n_kv_heads (3)"},
        {"odd text head width", set_key(kText + "head_dim", uint32_t{15}),
         "granite_nar: text head_dim (15) must be even for the rotary embedding"},
        {"BPE blank outside the head", set_key(kEnc + "bpe_blank_id", uint32_t{20}),
         "granite_nar: bpe_blank_id (20) >= bpe_output_dim (20)"},
        {"BPE ids past the vocabulary, blank 0", set_key(kEnc + "bpe_output_dim", uint32_t(V + 2)),
         "granite_nar: BPE head ids reach " + Vs + ", beyond vocab_size (" + Vs + ")"},
        {"BPE ids past the vocabulary, blank 1",
         [V](ModelRecipe &r) {
             // A blank other than 0 leaves the head's ids unshifted, so V + 1 outputs have V as
             // their highest id, one past the last valid V - 1. With blank 0 the ids move down by
             // one, and it takes V + 2 outputs, as in the row above, to reach the same V.
             r.overrides[kEnc + "bpe_output_dim"] = uint32_t(V + 1);
             r.overrides[kEnc + "bpe_blank_id"] = uint32_t{1};
         },
         "granite_nar: BPE head ids reach " + Vs + ", beyond vocab_size (" + Vs + ")"},
        {"sample rate 0", set_key("stt.frontend.sample_rate", uint32_t{0}),
         "granite_nar: frontend sample_rate must be positive"},
        {"hop 0", set_key("stt.frontend.hop_length", uint32_t{0}), "granite_nar: mel front end:", true},
        // The tokenizer.
        {"vocabulary of another size", set_key(kText + "vocab_size", uint32_t{100}),
         "granite_nar: tokenizer vocab (" + Vs + ") != dec_vocab_size (100)"},
        {"no end of stream", drop_key("tokenizer.ggml.eos_token_id"), "granite_nar: tokenizer has no eos_token_id"},
    };
    expect_each_load_fails(cases, load_header);
}

TEST(GraniteNarLoad, MalformedTensorsAreRefused) {
    // These recipes have acceptable header values and fail only when the tensors are looked up. A
    // downsample rate of 1 still divides the block of 4, but calls for another number of queries
    // than the file stores. The huge text layer count has to stop at the first absent block:
    // blocks 0 and 1 are in the file, so the message names block 2.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing block tensor", [](ModelRecipe &r) { r.removed_tensors.push_back("enc.blocks.3.conv_bn.running_var"); },
         "enc.blocks.3.conv_bn.running_var", true},
        {"missing BPE head", [](ModelRecipe &r) { r.removed_tensors.push_back("enc.ctc_bpe.weight"); },
         "enc.ctc_bpe.weight", true},
        {"missing fed-layer norm", [](ModelRecipe &r) { r.removed_tensors.push_back("prj.layer_norms.1.bias"); },
         "prj.layer_norms.1.bias", true},
        {"queries of another count", [](ModelRecipe &r) { r.overrides[kPrj + "downsample_rate"] = uint32_t{1}; },
         "prj.query", true},
        {"more text blocks than the file holds", set_key(kText + "n_layers", uint32_t{2000000000}),
         "dec.blocks.2.norm_attn.weight", true},
    };
    // The third argument keeps its default here, because the load has to go on to the tensors for
    // these errors to appear.
    expect_each_load_fails(cases, [](const ModelRecipe &r) {
        ModelPtr m;
        return load_recipe(r, m);
    });
}

TEST(GraniteNarLoad, SoundFileLoadsWithTokenizerIdsAndFoldedBatchNorm) {
    ModelPtr m;
    std::map<std::string, TensorValues> values;
    // The last argument receives the tensor values of the file, from which the loop below works
    // out the folding on its own.
    ASSERT_EQ(load_recipe(ModelRecipe{}, m, false, &values), 0);
    const gn::GraniteNarModel &g = as_model(m);
    const int32_t V = vocab_of(ModelRecipe{}).size();
    EXPECT_EQ(g.variant, "granite-speech-nar");
    EXPECT_EQ(g.hp.enc_layer_indices, (std::vector<int32_t>{2, -1}));
    // The file names 0 for both; the tokenizer's ids win.
    EXPECT_EQ(g.hp.dec_eos_id, V - 1);
    EXPECT_EQ(g.hp.dec_bos_id, V - 1);
    EXPECT_EQ(g.caps.sample_rate, 16000);
    EXPECT_EQ(g.caps.translate, 0);
    EXPECT_NE(g.features & 0x8, 0u);
    ASSERT_EQ(g.w.enc_blocks.size(), 4u);
    ASSERT_NE(g.w.ctc_bpe_w, nullptr);
    EXPECT_EQ(g.w.prj_layer_norm_w.size(), 2u);
    EXPECT_EQ(g.w.dec_blocks.size(), 2u);
    // Batch norm computes (x - mean) / sqrt(var + 1e-5) * w + b, which folds into x * scale +
    // shift with scale = w / sqrt(var + 1e-5) and shift = b - mean * scale. With w = 2, var = 4,
    // mean = 1 and b = 0.5 the scale is about 1 and the shift about -0.5. The epsilon must equal
    // the engine's, or channels of small variance drift apart.
    for (int i = 0; i < 4; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".conv_bn.";
        const auto &w = values.at(p + "weight").values, &b = values.at(p + "bias").values;
        const auto &mean = values.at(p + "running_mean").values, &var = values.at(p + "running_var").values;
        const auto &k = g.w.enc_blocks[static_cast<size_t>(i)];
        const std::vector<float> scale = read_back(k.bn_scale), shift = read_back(k.bn_shift);
        ASSERT_EQ(scale.size(), w.size());
        for (size_t c = 0; c < w.size(); ++c) {
            const double s = w[c] / std::sqrt(double{var[c]} + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-5) << p << c;
            EXPECT_NEAR(shift[c], b[c] - mean[c] * s, 1e-5) << p << c;
        }
    }
    SessionPtr s = new_session(m.get());
    EXPECT_NE(s, nullptr);
}

TEST(GraniteNarLoad, OptionalKeysAndHeadTakeTheirDefaults) {
    {
        // Without the BPE blank the file loads after the reader's line, with blank 0.
        ModelRecipe r;
        r.removed.push_back(kEnc + "bpe_blank_id");
        // The capture has to exist before the load, since the line is written while loading. That
        // line is logged at error level although the load succeeds, so its presence alone does not
        // mean a refused file.
        LogCapture log;
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m), 0);
        EXPECT_EQ(as_model(m).hp.enc_bpe_blank_id, 0);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                 "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"));
    }
    {
        // No BPE head: its tensors are not needed.
        ModelRecipe r;
        r.dims.bpe_output = 0;
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m), 0);
        EXPECT_EQ(as_model(m).w.ctc_bpe_w, nullptr);
    }
    {
        // Without indices only the last layer is fed.
        ModelRecipe r;
        // The recipe's own indices must shrink together with the removed key. The default is a
        // single fed layer, and a projector still built for two would be refused by the
        // cross-check between the count and the indices.
        r.dims.layer_indices = {-1};
        r.removed.push_back(kEnc + "layer_indices");
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m), 0);
        EXPECT_EQ(as_model(m).hp.enc_layer_indices, std::vector<int32_t>{-1});
        EXPECT_TRUE(as_model(m).hp.ctc_chars.empty());
    }
}

TEST(GraniteNarLoad, LayerIndicesResolveToBlocks) {
    // Positive entries count from one, so with 4 blocks 1 gives block 0 and 4 gives block 3.
    // Negative ones count from the end: -1 gives 3 and -4 gives 0. Entry 0 also gives block 0, the
    // same as 1. A result of -1 means that the entry names no block, as for 5 and -5.
    const struct {
        int32_t entry, block;
    } cases[] = {{1, 0}, {4, 3}, {5, -1}, {0, 0}, {-1, 3}, {-4, 0}, {-5, -1}};
    for (const auto &c : cases) EXPECT_EQ(gn::resolve_layer_index(c.entry, 4), c.block) << c.entry;
}

TEST(GraniteNarLoad, MaximumAudioAndLimitsFollowTheWindowAndContext) {
    ModelRecipe r;
    // A window of 15 frames downsampled by 5 gives 3 audio positions, one for every 5 stacked
    // frames. A stacked frame spans 20 ms, hence the 100 ms per position expected below.
    r.dims.block = 15;
    r.dims.downsample = 5;
    {
        ModelPtr m;
        ASSERT_EQ(load_recipe(r, m, true), 0);
        // The output reserve comes off the context first: (4096 - 256) positions times 100 ms give
        // 384000 ms.
        EXPECT_EQ(m->caps.max_audio_ms, 384000);
        EXPECT_TRUE(m->ctx_limits_known);
        EXPECT_EQ(m->max_n_ctx, 4096);
        EXPECT_EQ(m->ctx_prompt_reserve, 0);
        EXPECT_EQ(m->ctx_output_reserve, 256);
        EXPECT_DOUBLE_EQ(m->ms_per_ctx_position, 100.0);
        EXPECT_EQ(m->kv_elems_per_position, 2 * 2 * 1 * 16);
    }
    // A context of 256 is used up by the reserve of 256, which leaves no position for audio and a
    // maximum of 0 ms. The limits still count as known, so a reader must not take the 0 for a
    // missing value.
    r.dims.max_pos = 256;
    ModelPtr m;
    ASSERT_EQ(load_recipe(r, m, true), 0);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
    EXPECT_TRUE(m->ctx_limits_known);
}

} // namespace
} // namespace tolva::test::granite_speech_nar
