// ecapa_tdnn files: hyper-parameter and label checks, tensor binding, the widening of Q8_0 weights to
// F16 and the stage-0 kernel unfolded at load.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/model.h"
#include "core/loader.h"
#include "core/threads.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "gguf_fixture.h"
#include "family_model.h"
#include "fixture.h"
#include "loader_table.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using tolva::test::LoadCase;
using tolva::test::LogCapture;
using tolva::test::ModelPtr;
using tolva::test::TempDir;
using tolva::test::TensorValues;
using tolva::test::ecapa::EcapaRecipe;
namespace et = transcribe::ecapa_tdnn;

// The family's own hooks; the descriptor's registration is not needed to load through them.
const transcribe::Arch kHooks = {.name = "ecapa_tdnn", .load_header = et::load_header, .load_weights = et::load_weights};

// Writes the recipe to a temporary file and loads it through the family's hooks. A failed write
// gives -1, so it cannot pass for the 0 of a successful load. The directory object ends with this
// function, so a test should not count on the file once it has the model.
int load(const EcapaRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values = nullptr,
         bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!tolva::test::ecapa::write_model(path, recipe, values)) return -1;
    return tolva::test::load_family_model(kHooks, path, out, header_only);
}

// The cast is unchecked: it holds only for a pointer that load() has filled, since kHooks builds
// this family's model. The reference is good for as long as the ModelPtr keeps the model alive.
const et::Model &model_of(const ModelPtr &m) { return *static_cast<const et::Model *>(m.get()); }

// Reads through the backend call, not the data pointer, so it does not matter where the weights
// live. Whatever is not F32 is taken as F16; a tensor still in a quantised type would be misread,
// so check the type before calling this on one that might be.
std::vector<float> tensor_floats(const ggml_tensor *t) {
    std::vector<float> out(size_t(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    } else {
        std::vector<ggml_fp16_t> h(out.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), out.data(), int64_t(out.size()));
    }
    return out;
}

// Key and value are captured by copy because the edit runs later, when the case table is worked
// through and the arguments are long gone.
auto set_key(const std::string &key, tolva::test::KvValue v) {
    return [key, v](EcapaRecipe &r) { r.overrides[key] = v; };
}

TEST(EcapaModel, SoundFileLoadsWithItsLabelsRoleAndFrontEnd) {
    ModelPtr m;
    ASSERT_EQ(load(EcapaRecipe{}, m), 0);
    const et::Model &model = model_of(m);
    EXPECT_EQ(model.roles, uint32_t(TRANSCRIBE_ROLE_LANGID));
    EXPECT_NE(model.features & 8u, 0u);
    EXPECT_EQ(model.variant, et::k_default_variant);
    EXPECT_EQ(model.hp.n_labels, 5);
    EXPECT_EQ(model.labels.codes, (std::vector<std::string>{"en", "de", "fr", "es", "it"}));
    // The alias "deu=de" resolves to the position of "de" in the codes, which is 1.
    EXPECT_EQ(model.labels.index.at("deu"), 1);
    EXPECT_NE(model.frontend, nullptr);
    EXPECT_EQ(model.widened_count, 0);
    EXPECT_EQ(model.primary_backend, model.plan.primary);

    // Without the aliases key the file loads with none.
    EcapaRecipe plain;
    // Aliases are optional, unlike codes and names, whose absence is an error in the table below.
    // A header-only load is enough here because labels come from the metadata.
    plain.removed.push_back("stt.langid.labels.aliases");
    ModelPtr p;
    ASSERT_EQ(load(plain, p, nullptr, true), 0);
    EXPECT_EQ(model_of(p).labels.index.count("eng"), 0u);
}

TEST(EcapaModel, MalformedFilesFailWithTheirMessage) {
    // NaN compares false with everything, so a plain test for less than zero would let it through;
    // the loader has to test for finiteness as well.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each row makes one edit to an otherwise valid recipe, arranged so that the intended check is
    // the one that fires. The 508 row sets the last width to 1524 = 3 x 508, which satisfies the
    // MFA rule and leaves only the division by 8 to fail (508 = 63 x 8 + 4). The rows with 508 or
    // 512 channels also disagree with the 16-wide tensors, yet expect a message about the keys:
    // the metadata is checked before the shapes.
    const std::vector<LoadCase<EcapaRecipe>> cases = {
        {"sample rate", set_key("stt.frontend.sample_rate", uint32_t(8000)),
         "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
        {"zero mels", set_key("stt.frontend.num_mels", uint32_t(0)),
         "ecapa_tdnn: frontend dimensions must be positive (n_fft=400 hop_length=160 win_length=400 num_mels=0)"},
        {"window longer than fft", set_key("stt.frontend.win_length", uint32_t(512)),
         "ecapa_tdnn: frontend win_length (512) > n_fft (400)"},
        {"window kind", set_key("stt.frontend.window", std::string("hann")),
         "ecapa_tdnn: unsupported front end (window=hann pad_mode=constant normalize=sentence_mean)"},
        {"six channels", set_key("stt.ecapa_tdnn.channels", std::vector<int32_t>{16, 16, 16, 16, 48, 1}),
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.channels\" has 6 entries, expected 5"},
        {"channels as floats",
         [](EcapaRecipe &r) {
             // The default entry has to go first; otherwise the file would carry the key twice,
             // once with each type.
             r.removed.push_back("stt.ecapa_tdnn.channels");
             r.extra = [](tolva::test::GgufFixture &g) { g.f32s("stt.ecapa_tdnn.channels", {16, 16, 16, 16, 48}); };
         },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array"},
        {"even kernel at stage 2", set_key("stt.ecapa_tdnn.kernel_sizes", std::vector<int32_t>{5, 3, 4, 3, 1}),
         "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        {"MFA kernel 3", set_key("stt.ecapa_tdnn.kernel_sizes", std::vector<int32_t>{5, 3, 3, 3, 3}),
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        {"block channels differ", set_key("stt.ecapa_tdnn.channels", std::vector<int32_t>{16, 16, 24, 16, 48}),
         "ecapa_tdnn: channels[2] = 24 differs from channels[0] = 16"},
        {"MFA 1535", set_key("stt.ecapa_tdnn.channels", std::vector<int32_t>{512, 512, 512, 512, 1535}),
         "ecapa_tdnn: MFA channels 1535 must equal 3 x block channels 512"},
        {"channels 508", set_key("stt.ecapa_tdnn.channels", std::vector<int32_t>{508, 508, 508, 508, 1524}),
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 508)"},
        {"res2net scale 4", set_key("stt.ecapa_tdnn.res2net_scale", uint32_t(4)),
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 16)"},
        {"aliases as integers",
         [](EcapaRecipe &r) {
             r.removed.push_back("stt.langid.labels.aliases");
             r.extra = [](tolva::test::GgufFixture &g) { g.i32s("stt.langid.labels.aliases", {1, 2}); };
         },
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"codes missing", [](EcapaRecipe &r) { r.removed.push_back("stt.langid.labels.codes"); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"names missing", [](EcapaRecipe &r) { r.removed.push_back("stt.langid.labels.names"); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"alias of an unknown code", set_key("stt.langid.labels.aliases", std::vector<std::string>{"xx=zz"}), "xx=zz",
         true},
        {"missing key", [](EcapaRecipe &r) { r.removed.push_back("stt.ecapa_tdnn.asp_eps"); }, "stt.ecapa_tdnn.asp_eps",
         true},
        // A negative floor lets the pooled deviation take the root of a negative value.
        {"negative asp_eps", set_key("stt.ecapa_tdnn.asp_eps", -1e-5f),
         "ecapa_tdnn: stt.ecapa_tdnn.asp_eps must be finite and not negative (got -1e-05)"},
        {"NaN asp_eps", set_key("stt.ecapa_tdnn.asp_eps", nan),
         "ecapa_tdnn: stt.ecapa_tdnn.asp_eps must be finite and not negative (got nan)"},
        {"infinite slope", set_key("stt.ecapa_tdnn.classifier_leaky_slope", inf),
         "ecapa_tdnn: stt.ecapa_tdnn.classifier_leaky_slope must be finite (got inf)"},
        // The class count follows the codes: a classifier of 107 outputs with five labels is refused.
        {"107 outputs for five labels", [](EcapaRecipe &r) { r.labels = 107; },
         "ecapa_tdnn: tensor \"cls.out.weight\" shape mismatch: expected ne[1]=5, got 107"},
        {"missing tensor", [](EcapaRecipe &r) { r.removed_tensors.push_back("blk.2.res2.6.bn.shift"); },
         "ecapa_tdnn: missing tensor \"blk.2.res2.6.bn.shift\""},
        {"filterbank missing", [](EcapaRecipe &r) { r.removed_tensors.push_back("frontend.mel_filterbank"); },
         "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 1608 f32 values)"},
        // The tensors' extents follow the hyper-parameters.
        {"stage-0 kernel of the wrong length", set_key("stt.ecapa_tdnn.kernel_sizes", std::vector<int32_t>{7, 3, 3, 3, 1}),
         "ecapa_tdnn: tensor \"blk.0.conv.weight\" shape mismatch: expected ne[2]=7, got 5"},
    };
    // Each case loads into a pointer of its own, so no model carries over to the next row.
    tolva::test::expect_each_load_fails(cases, [](const EcapaRecipe &r) {
        ModelPtr m;
        return load(r, m);
    });
}

TEST(EcapaModel, PaddingsAndWidthsAreComputedIn64Bits) {
    et::HParams hp;
    hp.kernel_sizes = {5, 3, 3, 3, 1};
    hp.dilations = {1, 2, 3, 2147483647, 1};
    hp.num_mels = 60;
    // The padding is (k - 1) * d / 2. Here 2 * 2147483647 already exceeds 32 bits before the
    // halving, though the result would fit.
    EXPECT_EQ(et::stage_padding(hp, 3), int64_t(2147483647));
    EXPECT_EQ(et::stage_padding(hp, 1), 2);
    hp.kernel_sizes[3] = 2147483647;
    // The product is about 4.6e18, still below the 64-bit limit of about 9.2e18.
    EXPECT_EQ(et::stage_padding(hp, 3), int64_t(2147483647) * 2147483646 / 2);
    // 60 mels x 5 taps make 300, rounded up to the next multiple of 32.
    EXPECT_EQ(et::unfolded_width(hp), 320);
    hp.num_mels = 2147483647;
    hp.kernel_sizes[0] = 2147483647;
    EXPECT_EQ(et::unfolded_width(hp), (int64_t(2147483647) * 2147483647 + 31) / 32 * 32);
}

TEST(EcapaModel, Q8_0WeightsAreHeldAsTheirDequantisedValuesRoundedToF16) {
    EcapaRecipe recipe;
    recipe.matrix_type = GGML_TYPE_Q8_0;
    std::map<std::string, TensorValues> values;
    ModelPtr m;
    // The capture has to exist before the load, since the notice is logged while loading.
    LogCapture log;
    ASSERT_EQ(load(recipe, m, &values), 0);
    const et::Model &model = model_of(m);
    // Only fc.weight has rows of whole 32-value blocks at this size.
    EXPECT_EQ(model.widened_count, 1);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "ecapa_tdnn: 1 Q8_0 weights widened to F16 at load"));
    ASSERT_EQ(model.w.fc_weight->type, GGML_TYPE_F16);
    const std::vector<float> got = tensor_floats(model.w.fc_weight);
    // These are the values a reader gets back from the Q8_0 file, so the quantisation loss is
    // already in them. What remains is the rounding to F16, done here with the same ggml
    // conversion, which is why the comparison can be exact.
    const std::vector<float> &deq = values.at("fc.weight").values;
    ASSERT_EQ(got.size(), deq.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(deq[i]))) << i;
    }

    // No widening, no notice.
    ModelPtr plain;
    LogCapture quiet;
    ASSERT_EQ(load(EcapaRecipe{}, plain), 0);
    EXPECT_EQ(quiet.count_containing("widened"), 0u);
}

TEST(EcapaModel, WideningRetypesQ8_0TensorsWithHalfPrecisionStrides) {
    // The context is created without data allocation, so the tensor is only a description: the
    // test looks at type and strides, and no weights are converted.
    ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 3);
    ASSERT_EQ(et::widen_q8_0_tensors(ctx), 1);
    EXPECT_EQ(t->type, GGML_TYPE_F16);
    EXPECT_EQ(t->nb[0], 2u);
    // 64 values of 2 bytes make a row of 128, and 3 rows make 384. The last two strides are equal
    // because the third dimension is 1. Left at the Q8_0 stride, a row would be 68 bytes (two
    // blocks of 34), and the buffer allocated from it would be too small.
    EXPECT_EQ(t->nb[1], 128u);
    EXPECT_EQ(t->nb[2], 384u);
    EXPECT_EQ(t->nb[3], 384u);
    ggml_free(ctx);
}

// Tensor data that does not fit its bound tensor is refused, each with its own message.
TEST(EcapaModel, StreamingRefusesDataThatDoesNotFitTheBoundTensor) {
    struct Case {
        const char *name;
        ggml_type file_type;
        std::vector<int64_t> file_ne;
        ggml_type bound_type;
        const char *message;
    };
    // The bound tensor is 64 x 2 = 128 values in each case. The first and last rows store 32 x 2 =
    // 64 values, so their size is wrong; the middle row has the right count but the wrong type.
    // Only Q8_0 data is converted on the way in, so F32 data for an F16 tensor is refused.
    const Case cases[] = {
        {"Q8_0 bytes of another count", GGML_TYPE_Q8_0, {32, 2}, GGML_TYPE_Q8_0,
         "ecapa_tdnn: Q8_0 tensor \"w\" size mismatch"},
        {"another type", GGML_TYPE_F32, {64, 2}, GGML_TYPE_F16,
         "ecapa_tdnn: tensor \"w\" is f32 in the file but bound as f16"},
        {"F32 bytes of another count", GGML_TYPE_F32, {32, 2}, GGML_TYPE_F32, "ecapa_tdnn: tensor \"w\" size mismatch"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        tolva::test::GgufFixture g;
        const int64_t n = c.file_ne[0] * c.file_ne[1];
        // All n values are treated as one row. This works for both types because each n here, 64
        // or 128, is a multiple of the 32-value block.
        std::vector<uint8_t> bytes(ggml_row_size(c.file_type, n));
        const std::vector<float> v = tolva::test::seeded_values(5, size_t(n));
        ggml_quantize_chunk(c.file_type, v.data(), bytes.data(), 0, 1, n, nullptr);
        g.tensor_raw("w", c.file_type, c.file_ne, bytes);
        ASSERT_TRUE(g.write(dir.file("f.gguf")));
        ggml_context *meta = nullptr;
        // With the no-allocation flag, only the tensor descriptions are read. The call also
        // creates the meta context, which the caller must free separately from the gguf handle.
        gguf_context *gguf = gguf_init_from_file(dir.file("f.gguf").c_str(), gguf_init_params{true, &meta});
        ASSERT_NE(gguf, nullptr);
        ggml_context *ctx = ggml_init(ggml_init_params{ggml_tensor_overhead() * 2, nullptr, true});
        ggml_tensor *t = ggml_new_tensor_2d(ctx, c.bound_type, 64, 2);
        // The message quotes this name, and it is what ties the bound tensor to the one in the
        // file.
        ggml_set_name(t, "w");
        // Widening comes before allocation because the buffer is sized from the tensor's type and
        // strides. In the first case the tensor is F16 from here on, although the file holds Q8_0.
        et::widen_q8_0_tensors(ctx);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
        ASSERT_NE(buf, nullptr);
        transcribe::load_common::WeightStorage storage;
        LogCapture log;
        EXPECT_EQ(et::stream_weights(dir.file("f.gguf"), gguf, ctx, storage), TRANSCRIBE_ERR_GGUF) << c.name;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_free(meta);
        gguf_free(gguf);
    }
}

TEST(EcapaModel, WideningSplitsBlocksOverThreads) {
    // The argument counts blocks, not values. Both expectations fit one thread for every 64
    // blocks: 127 / 64 gives 1 and 4096 / 64 gives 64, the latter capped by the default thread
    // count.
    EXPECT_EQ(et::widening_threads(127), 1);
    EXPECT_EQ(et::widening_threads(4096), std::min(64, transcribe::default_n_threads(8)));
    // The conversion over threads equals one block-wise conversion.
    const int64_t n = 4096 * 32;
    std::vector<float> src(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) src[size_t(i)] = std::sin(0.001f * float(i)) * 3.0f;
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, n));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, src.data(), q.data(), 0, 1, n, nullptr);
    std::vector<float> deq(static_cast<size_t>(n));
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), deq.data(), n);
    // 127 blocks take the single-thread path and 4096 blocks may be split. Each Q8_0 block carries
    // its own scale, so the first 127 blocks decode the same alone as within the whole array, and
    // one reference serves both counts.
    for (int64_t count : {int64_t(127 * 32), n}) {
        std::vector<ggml_fp16_t> out(static_cast<size_t>(count));
        et::widen_q8_0(q.data(), count, out.data());
        for (int64_t i = 0; i < count; ++i) {
            ASSERT_EQ(ggml_fp16_to_fp32(out[size_t(i)]), ggml_fp16_to_fp32(ggml_fp32_to_fp16(deq[size_t(i)]))) << i;
        }
    }
}

TEST(EcapaModel, UnfoldedStage0WeightHoldsEachTapsBandsThenZeros) {
    et::HParams hp;
    hp.num_mels = 60;
    hp.channels = {2, 2, 2, 2, 6};
    hp.kernel_sizes = {5, 3, 3, 3, 1};
    const int64_t M = 60, C = 2, k = 5, W = et::unfolded_width(hp);
    ASSERT_EQ(W, 320);
    std::vector<float> src(size_t(M * C * k));
    // Every source value is distinct and none is zero, so a misplaced element cannot match by
    // chance or pass for padding.
    for (size_t i = 0; i < src.size(); ++i) src[i] = float(i + 1);
    // The fill of -1 shows that the padding is really written as zeros and not merely left alone.
    std::vector<float> dst(size_t(W * C), -1.0f);
    et::unfold_blk0_weight(hp, reinterpret_cast<const uint8_t *>(src.data()), sizeof(float),
                           reinterpret_cast<uint8_t *>(dst.data()));
    // The file order runs over bands, then outputs, then taps; the unfolded order gives each
    // output one row with its taps side by side. For output 1, tap 2, band 3, the source index is
    // 3 + 60 * (1 + 2 * 2) = 303 and the target is 320 + 120 + 3 = 443.
    for (int64_t o = 0; o < C; ++o) {
        for (int64_t t = 0; t < k; ++t)
            for (int64_t m = 0; m < M; ++m)
                ASSERT_EQ(dst[size_t(o * W + t * M + m)], src[size_t(m + M * (o + C * t))]) << o << " " << t << " " << m;
        // Positions 300 to 319 of each row are the padding.
        for (int64_t p = M * k; p < W; ++p) ASSERT_EQ(dst[size_t(o * W + p)], 0.0f);
    }
}

TEST(EcapaModel, LoadedUnfoldedWeightMatchesTheFileKernel) {
    // The unfolded copy keeps the type of the file's kernel, so both element sizes are run through
    // the whole load.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        EcapaRecipe recipe;
        recipe.matrix_type = type; // F16 also stores the convolutions as F16
        std::map<std::string, TensorValues> values;
        ModelPtr m;
        ASSERT_EQ(load(recipe, m, &values), 0);
        const et::Model &model = model_of(m);
        const ggml_tensor *u = model.w.blk0_conv_weight_im2col;
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->type, type);
        EXPECT_EQ(u->ne[0], 64); // 8 mels x 5 taps, rounded up to 32
        EXPECT_EQ(u->ne[1], 16);
        const std::vector<float> got = tensor_floats(u);
        // These values were read back in the stored type, so for F16 they are already rounded and
        // the comparison can be exact.
        const std::vector<float> &k = values.at("blk.0.conv.weight").values;
        // The same mapping as in the test above with 8 bands, 16 outputs and rows of 64: output 1,
        // tap 2, band 3 sits at 64 + 16 + 3 = 83 and comes from 3 + 8 * (1 + 32) = 267.
        for (int64_t o = 0; o < 16; ++o)
            for (int64_t t = 0; t < 5; ++t)
                for (int64_t mm = 0; mm < 8; ++mm)
                    ASSERT_EQ(got[size_t(o * 64 + t * 8 + mm)], k[size_t(mm + 8 * (o + 16 * t))]);
    }
}

} // namespace
