// sortformer files: every key with its checks and messages, both tensor tables, the batch norms
// folded at load, the descriptor's extension rule and the diarizer carried in a host file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/sortformer/embedded.h"
#include "arch/sortformer/model.h"
#include "core/loader.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::sortformer {
namespace {

namespace sf = transcribe::sortformer;

// The name and value are captured by copy, because the returned edit sits in a case table and runs
// long after the arguments of this call are gone. The edit writes to the recipe's overrides, so it
// can change a value or the type stored under a key without touching the dimensions the tensors
// are written from.
auto key(const std::string &k, KvValue v) {
    return [k, v](ModelRecipe &r) { r.overrides[k] = v; };
}
// Unlike an override, this takes the key out of the written file, which is how the table reaches
// the missing-KV messages for keys the default recipe does contain.
auto no_key(const std::string &k) {
    return [k](ModelRecipe &r) { r.removed.push_back(k); };
}
auto no_tensor(const std::string &n) {
    return [n](ModelRecipe &r) { r.removed_tensors.push_back(n); };
}

// Returns just the status: the model is released on return, so a caller that wants to look inside
// uses LoadedRecipe or keeps its own ModelPtr.
int load(const ModelRecipe &r) {
    ModelPtr m;
    return load_recipe(r, m);
}

TEST(SortformerModel, SoundFileLoadsAsADiarizer) {
    LoadedRecipe l(ModelRecipe{});
    ASSERT_TRUE(l.model);
    const sf::SortformerModel &m = l.m();
    EXPECT_EQ(m.roles, uint32_t(TRANSCRIBE_ROLE_DIARIZE));
    EXPECT_NE(m.features & 8u, 0u);
    EXPECT_EQ(m.variant, "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_EQ(m.hparams.max_speakers, 4);
    EXPECT_FALSE(m.hparams.pre_ln);
    EXPECT_EQ(m.enc.blocks.size(), 2u);
    EXPECT_EQ(m.diar.blocks.size(), 2u);
    // The geometry the shared encoder builds from.
    EXPECT_EQ(m.geometry.d_model, 16);
    EXPECT_TRUE(m.geometry.xscaling);
    EXPECT_TRUE(m.geometry.use_bias);
    EXPECT_EQ(m.geometry.att_context_left, -1);
    EXPECT_EQ(m.geometry.conv_context_right, -1);
    EXPECT_EQ(m.geometry.subsampling_factor, 8);
    ASSERT_NE(m.mel, nullptr);
    EXPECT_EQ(m.mel->config().pad_mode, "constant");
    EXPECT_EQ(m.mel->config().window, "hann_symmetric");
    EXPECT_TRUE(m.mel->config().ceil_frames);
    // 16001 samples are one more than 100 hops of 160, so rounding up gives 101 frames where
    // rounding down would give 100.
    EXPECT_EQ(m.mel->n_frames_for(16001), 101); // ceil(samples / hop)

    // The four calls below start from one accepted combination, and each later one changes a
    // single argument: the slot, the kind, then the model, which may be null and has to be refused
    // rather than dereferenced.
    const sf::SortformerModel *none = nullptr;
    EXPECT_TRUE(sf::accepts_ext_kind(&m, TRANSCRIBE_EXT_SLOT_DIARIZE, TRANSCRIBE_SORTFORMER_DIARIZE_EXT_KIND));
    EXPECT_FALSE(sf::accepts_ext_kind(&m, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_SORTFORMER_DIARIZE_EXT_KIND));
    EXPECT_FALSE(sf::accepts_ext_kind(&m, TRANSCRIBE_EXT_SLOT_DIARIZE, TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D')));
    EXPECT_FALSE(sf::accepts_ext_kind(none, TRANSCRIBE_EXT_SLOT_DIARIZE, TRANSCRIBE_SORTFORMER_DIARIZE_EXT_KIND));
}

TEST(SortformerModel, VariantOptionalKeysAndEmptyLists) {
    ModelRecipe named;
    named.overrides["stt.variant"] = std::string("custom");
    ModelPtr a;
    // The model is kept here, not passed through load(), because the variant has to be read from
    // it afterwards.
    ASSERT_EQ(load_recipe(named, a, nullptr, true), 0);
    EXPECT_EQ(a->variant, "custom");

    ModelRecipe post_ln; // the optional key set to false
    post_ln.overrides["stt.sortformer.transformer.pre_ln"] = false;
    EXPECT_EQ(load(post_ln), 0);

    // No transformer blocks: the head tensors are still required and the list stays empty.
    ModelRecipe no_tf;
    no_tf.dims.tf_layers = 0;
    LoadedRecipe l(no_tf);
    ASSERT_TRUE(l.model);
    EXPECT_TRUE(l.m().diar.blocks.empty());
    // Copied from the recipe that just loaded, so the removed head bias is the one difference and
    // must be the cause of the refusal.
    ModelRecipe no_tf_head = no_tf;
    no_tf_head.removed_tensors.push_back("diar.fc1.bias");
    EXPECT_EQ(load(no_tf_head), TRANSCRIBE_ERR_GGUF);

    // No conformer blocks: nothing to fold.
    ModelRecipe no_enc;
    no_enc.dims.layers = 0;
    LoadedRecipe e(no_enc);
    ASSERT_TRUE(e.model);
    // The context for the folded scale and shift tensors is not created when there is no block to
    // hold them.
    EXPECT_EQ(e.m().bn_ctx, nullptr);
}

TEST(SortformerModel, BatchNormIsFoldedChannelByChannel) {
    LoadedRecipe l(ModelRecipe{});
    ASSERT_TRUE(l.model);
    for (int b = 0; b < 2; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".conv.bn.";
        // l.values holds what the fixture wrote under each tensor name, so the expected numbers
        // come from the file's side and not from the loaded model.
        const auto &g = l.values.at(p + "weight").values, &beta = l.values.at(p + "bias").values;
        const auto &mean = l.values.at(p + "running_mean").values, &var = l.values.at(p + "running_var").values;
        const std::vector<float> scale = read_back(l.m().enc.blocks[size_t(b)].bn_scale);
        const std::vector<float> shift = read_back(l.m().enc.blocks[size_t(b)].bn_shift);
        // One entry per channel at the default width of 16. This has to be an assertion, since the
        // loop below indexes shift and the stored lists by the length of scale.
        ASSERT_EQ(scale.size(), 16u);
        for (size_t c = 0; c < scale.size(); ++c) {
            // Batch norm at inference is g * (x - mean) / sqrt(var + eps) + beta, which folds to x
            // * s + (beta - mean * s). With g = 2, var = 4, mean = 0.5 and beta = 0.1, s is about
            // 1 and the shift about -0.4. The epsilon must equal the loader's, or channels with a
            // small variance drift apart first.
            const double s = g[c] / std::sqrt(double(var[c]) + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-5);
            EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-5);
        }
        // The running statistics themselves are left as stored.
        EXPECT_EQ(read_back(l.m().enc.blocks[size_t(b)].bn_var), var);
    }
}

TEST(SortformerModel, MalformedFilesAreRefusedWithTheirMessage) {
    // Each case applies one edit to a fresh default recipe. Keys are read as unsigned 32-bit and
    // reported as signed, hence the negative numbers: 0x80000000 prints as -2147483648 and
    // 0xFFFFFFFF as -1. A key stored under another type is reported as missing. The two extent
    // cases set a dimension and then override its key, so that tensors and keys disagree: with
    // tf_d at 8 and the key at 16, the projection is [16,8] where [16,16] is wanted.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"first key missing", no_key("stt.sortformer.max_speakers"), "sortformer: missing KV stt.sortformer.max_speakers"},
        {"string key missing", no_key("stt.frontend.normalize"), "sortformer: missing KV stt.frontend.normalize"},
        {"float key missing", no_key("stt.frontend.dither"), "sortformer: missing KV stt.frontend.dither"},
        {"last key missing", no_key("stt.sortformer.stream.spkcache_update_period"),
         "sortformer: missing KV stt.sortformer.stream.spkcache_update_period"},
        {"key of another type", key("stt.sortformer.encoder.d_model", int32_t{16}),
         "sortformer: missing KV stt.sortformer.encoder.d_model"},
        {"float stored as text", key("stt.frontend.pre_emphasis", std::string("0.97")),
         "sortformer: missing KV stt.frontend.pre_emphasis"},
        {"tf heads zero", key("stt.sortformer.transformer.n_heads", uint32_t{0}),
         "sortformer: tf_d_model 16 not divisible by tf_n_heads 0"},
        {"tf heads not dividing", key("stt.sortformer.transformer.n_heads", uint32_t{3}),
         "sortformer: tf_d_model 16 not divisible by tf_n_heads 3"},
        {"pre-LN transformer", key("stt.sortformer.transformer.pre_ln", true),
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"no speakers", key("stt.sortformer.max_speakers", uint32_t{0}),
         "sortformer: stt.sortformer.max_speakers must be between 1 and 2147483647 (got 0)"},
        {"frame hop of 2^31", key("stt.sortformer.frame_hop", uint32_t{0x80000000u}),
         "sortformer: stt.sortformer.frame_hop must be between 1 and 2147483647 (got -2147483648)"},
        {"zero hop length", key("stt.frontend.hop_length", uint32_t{0}),
         "sortformer: stt.frontend.hop_length must be between 1 and 2147483647 (got 0)"},
        {"zero sample rate", key("stt.frontend.sample_rate", uint32_t{0}),
         "sortformer: stt.frontend.sample_rate must be between 1 and 2147483647 (got 0)"},
        {"encoder heads not dividing", key("stt.sortformer.encoder.n_heads", uint32_t{3}),
         "sortformer: enc_d_model 16 not divisible by enc_n_heads 3"},
        {"even kernel", key("stt.sortformer.encoder.conv_kernel", uint32_t{4}), "sortformer: conv_kernel 4 must be odd"},
        {"huge layer count", key("stt.sortformer.encoder.n_layers", uint32_t{0xFFFFFFFFu}),
         "sortformer: stt.sortformer.encoder.n_layers must be between 1 and 2147483647 (got -1)"},
        {"huge tf layer count", key("stt.sortformer.transformer.n_layers", uint32_t{0x80000001u}),
         "sortformer: stt.sortformer.transformer.n_layers must be between 1 and 2147483647 (got -2147483647)"},
        {"subsampling 4", key("stt.sortformer.encoder.subsampling_factor", uint32_t{4}),
         "sortformer: subsampling_factor 4 not supported (the subsampling front makes 8)"},
        {"window longer than the FFT", key("stt.frontend.win_length", uint32_t{1024}), "sortformer: mel front end:", true},
        {"missing pre-encode tensor", no_tensor("enc.pre_encode.conv.3.bias"),
         "sortformer: missing conformer tensor enc.pre_encode.conv.3.bias"},
        {"missing block bias", no_tensor("enc.blocks.1.conv.depthwise.bias"),
         "sortformer: missing conformer tensor enc.blocks.1.conv.depthwise.bias"},
        {"misshaped conformer tensor",
         [](ModelRecipe &r) { r.dims.d_ff = 24; r.overrides["stt.sortformer.encoder.d_ff"] = uint32_t{32}; },
         "sortformer: tensor \"enc.blocks.0.ff1.linear1.weight\" shape mismatch", true},
        {"batch norm in F16", [](ModelRecipe &r) { r.tensor_types["enc.blocks.0.conv.bn.running_var"] = GGML_TYPE_F16; },
         "sortformer: tensor \"enc.blocks.0.conv.bn.running_var\" type mismatch", true},
        {"missing key bias of tf block 1", no_tensor("tf.blocks.1.attn.k.bias"),
         "sortformer: missing tensor tf.blocks.1.attn.k.bias"},
        {"missing spk_head", no_tensor("diar.spk_head.bias"), "sortformer: missing tensor diar.spk_head.bias"},
        {"projection extent",
         [](ModelRecipe &r) { r.dims.tf_d = 8; r.overrides["stt.sortformer.transformer.d_model"] = uint32_t{16}; },
         "sortformer: tensor diar.encoder_proj.weight shape mismatch: have [16,8] want [16,16]"},
        {"bias with a second extent",
         [](ModelRecipe &r) {
             // The regular bias has to go first, because the replacement is written under the same
             // name and a GGUF file cannot hold two tensors of one name.
             r.removed_tensors.push_back("diar.fc1.bias");
             // The first extent stays at the correct 16, so the length check passes and the extra
             // dimension is what gets refused; 16 * 2 makes the 32 values.
             r.extra = [](GgufFixture &g) { g.tensor_f32("diar.fc1.bias", {16, 2}, std::vector<float>(32, 0.0f)); };
         },
         "sortformer: tensor \"diar.fc1.bias\" has unexpected non-1 ne[1]=2", true},
    };
    expect_each_load_fails(cases, [](const ModelRecipe &r) { return load(r); });
}

TEST(SortformerModel, UnusedHeadIsCheckedInItsWidth) {
    ModelRecipe r;
    // This head takes twice the transformer width, 2 * 16 = 32. The replacement is 16 wide, the
    // width the other head tensors work in, and must be refused although the head does not
    // influence the output.
    r.removed_tensors.push_back("diar.spk_head.weight");
    r.extra = [](GgufFixture &g) { g.tensor_f32("diar.spk_head.weight", {16, 4}, std::vector<float>(64, 0.0f)); };
    // The capture has to exist before the load, as the message is logged during it.
    LogCapture log;
    EXPECT_EQ(load(r), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "sortformer: tensor diar.spk_head.weight shape mismatch: have [16,4] want [32,4]"));
}

// A host file carrying the diarizer under a prefix binds the same tensors a standalone file holds.
TEST(SortformerEmbedded, PrefixedHostFileBindsEveryTensor) {
    ModelRecipe host;
    host.prefix = "diarizer.";
    TempDir dir;
    const std::string path = dir.file("host.gguf");
    std::map<std::string, TensorValues> values;
    ASSERT_TRUE(write_model(path, host, &values));
    ggml_context *tensors = nullptr;
    // The first field asks for no tensor data: the context then holds names, types and shapes,
    // which is all that binding needs. The second receives the new context, which the caller has
    // to free.
    gguf_init_params gp{true, &tensors};
    gguf_context *gguf = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(gguf, nullptr);
    sf::SortformerEmbedded rec;
    EXPECT_EQ(sf::init_embedded_diarizer(gguf, tensors, "diarizer.", rec), 0);
    ASSERT_EQ(rec.enc.blocks.size(), 2u);
    // The bound tensors keep their full names from the host file. One name from the last conformer
    // block and one from the head show that the prefix reaches both tensor tables.
    EXPECT_STREQ(ggml_get_name(rec.enc.blocks[1].dw_b), "diarizer.enc.blocks.1.conv.depthwise.bias");
    EXPECT_STREQ(ggml_get_name(rec.diar.single_spk_head_w), "diarizer.diar.single_spk_head.weight");
    EXPECT_EQ(rec.geometry.d_model, 16);

    sf::SortformerEmbedded unprefixed;
    LogCapture log;
    // Without the prefix the bare names are looked up, and the first conformer tensor is already
    // absent. That the failure names a tensor and not a key shows that reading the keys succeeded.
    EXPECT_EQ(sf::init_embedded_diarizer(gguf, tensors, nullptr, unprefixed), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor enc.pre_encode.conv.0.weight"));
    // A prefix that pushes the names past their buffers: the lookup fails on the cut name.
    const std::string long_prefix(200, 'p');
    sf::SortformerEmbedded cut;
    EXPECT_EQ(sf::init_embedded_diarizer(gguf, tensors, long_prefix.c_str(), cut), TRANSCRIBE_ERR_GGUF);
    // Of the 200 prefix characters 191 survive, so the cut name ends before any part of the
    // tensor's own name. The message must show that cut name, since it is what was searched for.
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor " + long_prefix.substr(0, 191)));
    sf::SortformerEmbedded null_ctx;
    // A null key context is a caller's mistake and has its own status, distinct from the one for a
    // file with wrong contents.
    EXPECT_EQ(sf::init_embedded_diarizer(nullptr, tensors, "diarizer.", null_ctx), TRANSCRIBE_ERR_INVALID_ARG);
    // The two contexts are separate owners, and freeing the GGUF one does not free the tensors.
    // The records above hold pointers into the tensor context, so both go last.
    gguf_free(gguf);
    ggml_free(tensors);
}

} // namespace
} // namespace tolva::test::sortformer
