// silero_vad files: hyper-parameter checks, tensor binding, the .bin form, the derived weights, and
// what a loaded model reports through the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>
#include <functional>
#include <limits>

#include "arch/silero_vad/model.h"
#include "log_capture.h"
#include "silero_vad_fixture.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace {

using tolva::test::LogCapture;
using tolva::test::SileroBinFile;
using tolva::test::SileroGgufOptions;
using tolva::test::SileroShape;
using tolva::test::TempDir;
namespace sv = transcribe::silero_vad;

// Owns the result of one load: `load` fills in the status and handle, and the destructor frees the
// handle at scope end, also when a failed `ASSERT_` leaves the test early. After a refused load
// the handle is null and is passed to the free function as such. A copy would share the handle and
// free it twice, so the tests declare it in place and hand it on by reference.
struct Loaded {
    transcribe_model *model = nullptr;
    // Starts at -1 so that a `Loaded` no load has touched cannot pass for a successful one, which
    // is 0.
    int status = -1;
    ~Loaded() { transcribe_model_free(model); }
    // The cast is unchecked and a null handle would be dereferenced, so the tests assert a status
    // of 0 before calling this.
    const sv::Model &m() const { return *static_cast<const sv::Model *>(model); }
};

// Loads through the public C entry point, so the tests see the same status and handle as a C
// caller. The handle in `out` is overwritten without being freed, so each `Loaded` takes one load
// only.
void load(const std::string &path, Loaded &out, bool metadata_only = false) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    // Set after the init call, which fills the struct with its defaults and would otherwise
    // overwrite the choice.
    p.metadata_only = metadata_only;
    out.status = transcribe_model_load_file(path.c_str(), &p, &out.model);
}

// Copies a tensor out through the backend interface, so it does not depend on where the buffer
// lives. The byte count assumes 4-byte floats, so the tensor must be f32. Values come out with
// ne[0] running fastest: for a matrix, element (row, col) is at row * ne[0] + col.
std::vector<float> tensor_values(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Common start of the range-check messages. The table wraps it in std::string because two C
// strings cannot be joined with +.
constexpr const char *kInvalid = "silero_vad: invalid hparams: ";

TEST(SileroVadModel, HyperParameterChecks) {
    TempDir dir;
    LogCapture log;
    const auto standard = SileroShape::standard;
    const auto small = SileroShape::small;
    // Each refused case starts from a valid shape and changes as little as it can, so that the
    // expected check is the one that fires. With a frame of 100, no context and a reflect pad of
    // 50, the pad is still below the window of 100, but the padded length of 150 is under the
    // n_fft of 256. Cases that sit exactly on an allowed limit, such as a hop equal to n_fft, must
    // load.
    const struct {
        const char *name;
        // A callable rather than a value, so that a case can edit a fresh shape in place within
        // the table.
        std::function<SileroShape()> shape;
        // Edits how the file is written: keys or tensors left out, other tensor types or extents.
        // Null keeps the writer's defaults.
        std::function<void(SileroGgufOptions &)> options;
        int status;
        std::string message; // empty: loads
    } cases[] = {
        {"standard", standard, nullptr, 0, ""},
        {"small", small, nullptr, 0, ""},
        {"sample rate 8000", [&] { auto s = standard(); s.sample_rate = 8000; return s; }, nullptr, 4,
         std::string(kInvalid) + "stt.frontend.sample_rate must be 16000"},
        {"hop 0", [&] { auto s = small(); s.hop_length = 0; return s; }, nullptr, 4,
         std::string(kInvalid) + "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"hop n_fft + 1", [&] { auto s = small(); s.hop_length = 17; return s; }, nullptr, 4,
         std::string(kInvalid) + "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"hop equal to n_fft", [&] { auto s = small(); s.hop_length = 16; return s; }, nullptr, 0, ""},
        {"odd n_fft", [&] { auto s = small(); s.n_fft = 15; return s; }, nullptr, 4,
         std::string(kInvalid) + "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"n_fft 4098", [&] { auto s = small(); s.n_fft = 4098; return s; }, nullptr, 4,
         std::string(kInvalid) + "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"frame 0", [&] { auto s = small(); s.frame_samples = 0; s.context_samples = 0; return s; }, nullptr, 4,
         std::string(kInvalid) + "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"context longer than the frame", [&] { auto s = small(); s.context_samples = 33; return s; }, nullptr, 4,
         std::string(kInvalid) + "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"context equal to the frame", [&] { auto s = small(); s.context_samples = 32; return s; }, nullptr, 0, ""},
        {"reflect equal to the window", [&] { auto s = small(); s.reflect_pad = 40; return s; }, nullptr, 4,
         std::string(kInvalid) + "reflect_pad must be in [0, context + frame)"},
        {"padded frame shorter than n_fft",
         [&] { auto s = standard(); s.frame_samples = 100; s.context_samples = 0; s.reflect_pad = 50; return s; },
         nullptr, 4, std::string(kInvalid) + "padded frame shorter than n_fft"},
        {"hidden 132", [&] { auto s = standard(); s.lstm_hidden = 132; return s; }, nullptr, 4,
         std::string(kInvalid) + "lstm_hidden must be a positive multiple of 8"},
        {"hidden 0", [&] { auto s = small(); s.lstm_hidden = 0; return s; }, nullptr, 4,
         std::string(kInvalid) + "lstm_hidden must be a positive multiple of 8"},
        {"channels[0] not n_bins", [&] { auto s = standard(); s.encoder_channels[0] = 128; return s; }, nullptr, 4,
         std::string(kInvalid) + "encoder_channels[0] must equal n_fft / 2 + 1"},
        {"a channel count of 0", [&] { auto s = small(); s.encoder_channels[2] = 0; return s; }, nullptr, 4,
         std::string(kInvalid) + "encoder channels and strides must be positive"},
        {"a stride of 0", [&] { auto s = small(); s.encoder_strides[1] = 0; return s; }, nullptr, 4,
         std::string(kInvalid) + "encoder channels and strides must be positive"},
        {"strides [1,1,1,1]", [&] { auto s = standard(); s.encoder_strides = {1, 1, 1, 1}; return s; }, nullptr, 4,
         std::string(kInvalid) + "the encoder must end on a single time step"},
        {"scalar key missing", standard, [](SileroGgufOptions &o) { o.omit = {"stt.silero_vad.lstm_hidden"}; }, 4,
         "silero_vad: required KV \"stt.silero_vad.lstm_hidden\" missing or wrong type"},
        {"channels missing", standard, [](SileroGgufOptions &o) { o.omit = {"stt.silero_vad.encoder_channels"}; },
         4, "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"strides short", [&] { auto s = standard(); s.encoder_strides = {1, 2, 2}; return s; }, nullptr, 4,
         "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {"tensor missing", small, [](SileroGgufOptions &o) { o.omit = {"head.bias"}; }, 4,
         "silero_vad: missing tensor \"head.bias\""},
        {"F16 tensor", small, [](SileroGgufOptions &o) { o.tensor_types["lstm.weight_hh"] = GGML_TYPE_F16; }, 4,
         "silero_vad: tensor \"lstm.weight_hh\" type mismatch: expected one of {f32}, got f16"},
        {"Q8_0 tensor", standard, [](SileroGgufOptions &o) { o.tensor_types["lstm.weight_ih"] = GGML_TYPE_Q8_0; },
         4, "silero_vad: tensor \"lstm.weight_ih\" type mismatch: expected one of {f32}, got q8_0"},
        {"wrong extents", small, [](SileroGgufOptions &o) { o.tensor_ne["enc.1.conv.weight"] = {3, 6, 4}; }, 4,
         "silero_vad: tensor \"enc.1.conv.weight\" shape mismatch: expected ne[2]=5, got 4"},
    };
    for (const auto &c : cases) {
        // The capture is shared by all cases; without clearing it, a message from an earlier case
        // could satisfy the check of this one.
        log.clear();
        SileroGgufOptions options;
        if (c.options) c.options(options);
        // Every case reuses one file name. `loaded` lives inside the loop body, so the previous
        // model is freed before its file is overwritten.
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(tolva::test::write_silero_gguf(path, c.shape(), 1, options)) << c.name;
        Loaded loaded;
        load(path, loaded);
        EXPECT_EQ(loaded.status, c.status) << c.name;
        if (!c.message.empty()) {
            // The status is the same for all refused cases, so the message is what shows which
            // check refused the file.
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name << ": " << c.message;
        }
        // The handle and the status must agree: a refused load hands back no model, a successful
        // one always does.
        EXPECT_EQ(loaded.model == nullptr, c.status != 0) << c.name;
    }
}

// Hyper-parameters within every range can still ask for unrolled convolutions of many gigabytes; the
// load refuses them as out of memory before allocating anything.
TEST(SileroVadModel, DerivedWeightsAboveTheCeilingAreRefused) {
    TempDir dir;
    LogCapture log;
    SileroShape s = SileroShape::small();
    // The window is 16000 + 16000 = 32000 samples and the pad is one below its limit, giving 63999
    // padded samples. With a hop of 1 that makes 63999 - 16 + 1 = 63984 STFT frames.
    s.frame_samples = 16000;
    s.context_samples = 16000;
    s.reflect_pad = 31999;
    s.hop_length = 1;
    // The file stays small, since the first kernel holds only 3 * 9 * 4096 values. Unrolled over
    // the frames, the same layer needs 16 * 63984 columns by 4096 rows, about 4.19 billion floats
    // or 15.6 GiB.
    s.encoder_channels = {9, 4096, 1, 1, 8};
    // A first stride larger than the frame count brings the 63984 frames down to one step at once,
    // so the shape still meets the rule that the encoder ends on a single step.
    s.encoder_strides = {1 << 20, 1, 1, 1};
    const std::string path = dir.file("huge.gguf");
    ASSERT_TRUE(tolva::test::write_silero_gguf(path, s, 1));
    Loaded loaded;
    load(path, loaded);
    EXPECT_EQ(loaded.status, TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "silero_vad: derived weight allocation failed"));

    // The figure is the hand count in 64 bits: basis, four matrices and biases, summed bias, host
    // recurrent matrix and head weight (floats), for the standard model and for the one above.
    sv::HParams hp;
    // The fields are filled in by hand, so the byte count is tested apart from the loader's own
    // derivation. `n_bins_padded` is the bin count brought up to a multiple of 8: 129 becomes 136
    // here, and 9 becomes 16 below.
    hp.n_fft = 256;
    hp.n_bins_padded = 136;
    hp.n_stft_frames = 4;
    hp.encoder_channels = {129, 128, 64, 64, 128};
    hp.enc_steps = {4, 2, 1, 1};
    hp.lstm_hidden = 128;
    // Each layer counts inputs times outputs plus one bias per output, where a side is steps times
    // channels: layer 0 has 4 * 136 = 544 inputs and 4 * 128 = 512 outputs. The lone 512 is the
    // summed LSTM bias, 4 * 128. The total is 497088 floats, or 1988352 bytes.
    EXPECT_EQ(sv::derived_weight_bytes(hp),
              4 * (256 * 272 + (544 * 512 + 512) + (512 * 128 + 128) + (128 * 64 + 64) + (64 * 128 + 128) + 512 +
                   128 * 512 + 128));
    hp.n_fft = 16;
    hp.n_bins_padded = 16;
    hp.n_stft_frames = 63984;
    hp.encoder_channels = {9, 4096, 1, 1, 8};
    hp.enc_steps = {1, 1, 1, 1};
    hp.lstm_hidden = 8;
    // The 64-bit casts are needed: the layer 0 product alone is 4193255424, more than a 32-bit int
    // can hold, and it is then multiplied by 4 bytes.
    EXPECT_EQ(sv::derived_weight_bytes(hp), int64_t(4) * (16 * 32 + (16 * 63984 * int64_t(4096) + 4096) + (4096 + 1) +
                                                           (1 + 1) + (8 + 8) + 32 + 8 * 32 + 8));
}

TEST(SileroVadModel, StandardShapeAndDerivedWeights) {
    TempDir dir;
    const std::string path = dir.file("s.gguf");
    ASSERT_TRUE(tolva::test::write_silero_gguf(path, SileroShape::standard(), 3));
    Loaded loaded;
    load(path, loaded);
    ASSERT_EQ(loaded.status, 0);
    const sv::Model &m = loaded.m();
    const sv::HParams &hp = m.hp;
    EXPECT_EQ(hp.n_bins, 129);
    EXPECT_EQ(hp.n_bins_padded, 136);
    // The window is context plus frame. The reflect pad is added once, not on both sides, hence
    // 640 - 576 = 64 samples more in the next check.
    EXPECT_EQ(hp.window_samples, 576);
    EXPECT_EQ(hp.padded_samples, 640);
    EXPECT_EQ(hp.n_stft_frames, 4);
    // Output steps per layer. With a kernel of 3 and one step of padding on each side, n steps at
    // stride s give (n - 1) / s + 1, so the 4 frames become 4 at stride 1 and then 2 at stride 2.
    EXPECT_EQ(hp.enc_steps, (std::array<int32_t, 4>{4, 2, 1, 1}));

    // Columns are input steps times input channels, rows are output steps times output channels.
    // Layer 0 counts 136 padded bins per step, so 4 * 136 = 544; layer 1 has 4 * 128 = 512 columns
    // and 2 * 64 = 128 rows.
    const int64_t extents[4][2] = {{544, 512}, {512, 128}, {128, 64}, {64, 128}};
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(m.layer_matrix[l]->ne[0], extents[l][0]) << l;
        EXPECT_EQ(m.layer_matrix[l]->ne[1], extents[l][1]) << l;
    }
    EXPECT_EQ(m.stft_basis_padded->ne[0], 256);
    // The basis has two halves of 129 rows, each padded to 136, so there are 272 rows of n_fft
    // samples.
    EXPECT_EQ(m.stft_basis_padded->ne[1], 272);

    // The padded rows of both halves of the basis are zero; the others are the basis rows.
    const std::vector<float> basis = tensor_values(m.w.stft_basis);
    const std::vector<float> padded = tensor_values(m.stft_basis_padded);
    for (int row = 0; row < 272; ++row) {
        // Maps a padded row back to its basis row. Rows 0 to 128 map to themselves and rows 136 to
        // 264 to 129 to 257; rows 129 to 135 and 265 to 271 are padding and give -1.
        const int source = row < 129 ? row : (row >= 136 && row < 265 ? row - 136 + 129 : -1);
        // A stride of 51 visits 0, 51, and so on up to 255, so the first and the last sample of
        // each row are both compared.
        for (int k = 0; k < 256; k += 51) {
            const float want = source < 0 ? 0.0f : basis[static_cast<size_t>(source * 256 + k)];
            ASSERT_EQ(padded[static_cast<size_t>(row * 256 + k)], want) << "row " << row;
        }
    }

    // Layer 1 (stride 2, four input steps of 128 channels): output step 0 reads input steps 0 and 1
    // (tap 0 falls before the window), output step 1 reads steps 1, 2 and 3.
    const std::vector<float> w1 = tensor_values(m.w.conv_w[1]); // [3, 128, 64]
    const std::vector<float> mat = tensor_values(m.layer_matrix[1]); // [512, 128]
    // Kernel lookup by tap, input channel and output channel, with the tap running fastest as in
    // the [3, 128, 64] tensor.
    auto weight = [&](int k, int i, int o) { return w1[static_cast<size_t>(k + 3 * (i + 128 * o))]; };
    for (int o : {0, 17, 63}) {
        for (int i : {0, 5, 127}) {
            // A matrix row is output step * 64 + output channel, and a column within it is input
            // step * 128 + input channel. Tap k of output step t reads input step 2t + k - 1.
            const float *row0 = mat.data() + static_cast<size_t>(0 * 64 + o) * 512;
            const float *row1 = mat.data() + static_cast<size_t>(1 * 64 + o) * 512;
            EXPECT_EQ(row0[0 * 128 + i], weight(1, i, o));
            EXPECT_EQ(row0[1 * 128 + i], weight(2, i, o));
            EXPECT_EQ(row0[2 * 128 + i], 0.0f);
            EXPECT_EQ(row0[3 * 128 + i], 0.0f);
            // Output step 1 is centred on input step 2, so input step 0 is out of its reach and
            // must hold zeros rather than a stray weight.
            EXPECT_EQ(row1[0 * 128 + i], 0.0f);
            EXPECT_EQ(row1[1 * 128 + i], weight(0, i, o));
            EXPECT_EQ(row1[2 * 128 + i], weight(1, i, o));
            EXPECT_EQ(row1[3 * 128 + i], weight(2, i, o));
        }
    }
    // Layer 0's columns for the padded bins are zero.
    const std::vector<float> mat0 = tensor_values(m.layer_matrix[0]); // [544, 512]
    // Each of the 544 columns is step * 136 + bin, so the seven padded bins 129 to 135 recur in
    // every step. Zero weights there keep the padding from adding anything to the layer's output.
    for (int row : {0, 200, 511}) {
        for (int step = 0; step < 4; ++step) {
            for (int bin = 129; bin < 136; ++bin) ASSERT_EQ(mat0[static_cast<size_t>(row * 544 + step * 136 + bin)], 0.0f);
        }
    }
    // The summed bias and the transposed recurrent matrix.
    const std::vector<float> b_ih = tensor_values(m.w.lstm_b_ih), b_hh = tensor_values(m.w.lstm_b_hh);
    const std::vector<float> bias = tensor_values(m.lstm_bias);
    // The stride of 37 samples all four blocks of 128. Exact comparison works because each
    // expected value is the same single float addition.
    for (size_t j = 0; j < 512; j += 37) EXPECT_EQ(bias[j], b_ih[j] + b_hh[j]);
    const std::vector<float> w_hh = tensor_values(m.w.lstm_w_hh);
    for (size_t j : {0u, 129u, 511u}) {
        // The stored matrix has 128 values in each of 512 rows. The transposed copy has 512 values
        // in each of 128 rows, so the value at (j, k) moves to k * 512 + j.
        for (size_t k : {0u, 64u, 127u}) EXPECT_EQ(m.w_hh_t[k * 512 + j], w_hh[j * 128 + k]);
    }
}

// Scoring multiplies every output step of a layer with one band of its matrix: the rows of a step whose
// three taps all fall inside the window. The band must sit where the whole kernel lies; a layer with no
// such step has none and is multiplied whole.
TEST(SileroVadModel, KernelBandsHoldTheWholeKernel) {
    // Expected band positions in matrix units, worked out by hand; the test turns them into byte
    // offsets. For a layer without a band the step entry is a filler and is not read.
    struct Case {
        const char *shape;
        SileroShape (*make)();
        std::array<int64_t, 4> band_row;  // first matrix row of the band's step, or -1 for none
        std::array<int64_t, 4> band_step; // first input step of its taps
    };
    // The row is the chosen output step times the layer's output channels. In the standard shape,
    // layer 0's step 1 reads input steps 0 to 2, so its band starts at row 128. Layer 1 has stride
    // 2, so its step 1 reads input steps 1 to 3 and the band starts at row 64, input step 1.
    const Case cases[] = {
        // Steps [4, 4, 2, 1, 1]: layers 0 and 1 have a step with three taps inside, layers 2 and 3 none.
        {"standard", &SileroShape::standard, {128, 64, -1, -1}, {0, 1, 0, 0}},
        // Steps [5, 5, 3, 2, 1]: layer 2's second step has its last tap past the window.
        {"small", &SileroShape::small, {6, 5, -1, -1}, {0, 1, 0, 0}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        const std::string path = dir.file(std::string(c.shape) + ".gguf");
        ASSERT_TRUE(tolva::test::write_silero_gguf(path, c.make(), 5));
        Loaded loaded;
        load(path, loaded);
        ASSERT_EQ(loaded.status, 0) << c.shape;
        const sv::Model &m = loaded.m();
        for (int l = 0; l < 4; ++l) {
            const std::string what = std::string(c.shape) + " layer " + std::to_string(l);
            const int64_t cols = m.layer_matrix[l]->ne[0];
            // Columns taken by one input step. For layer 0 this includes the padded bins, so it is
            // wider than `C_in`, and the taps in the matrix lie `W` apart, not `C_in`.
            const int64_t W = sv::width_in(m.hp, l);
            if (c.band_row[l] < 0) {
                EXPECT_EQ(m.kernel_band[l], -1) << what;
                continue;
            }
            // The offset is in bytes. For the standard layer 1 it is (64 * 512 + 1 * 128) * 4 =
            // 131584. The assertion also has to stop the test here, since the offset is used as an
            // index below.
            ASSERT_EQ(m.kernel_band[l], (c.band_row[l] * cols + c.band_step[l] * W) * int64_t(sizeof(float))) << what;
            const int64_t C_in = m.hp.encoder_channels[l];
            const int64_t C_out = m.hp.encoder_channels[l + 1];
            const std::vector<float> w = tensor_values(m.w.conv_w[l]); // [3, C_in, C_out]
            const std::vector<float> mat = tensor_values(m.layer_matrix[l]);
            // Converts the byte offset back into a float index, because `mat` is a host copy of
            // the matrix.
            const float *band = mat.data() + m.kernel_band[l] / int64_t(sizeof(float));
            for (int64_t o = 0; o < C_out; ++o) {
                for (int64_t k = 0; k < 3; ++k) {
                    for (int64_t i = 0; i < C_in; ++i) {
                        // Moving to the next output channel takes a full matrix row, even though
                        // the band covers only three input steps of it. The kernel tensor has the
                        // tap running fastest, while the matrix has the input channel running
                        // fastest.
                        ASSERT_EQ(band[o * cols + k * W + i], w[static_cast<size_t>(k + 3 * (i + C_in * o))])
                            << what << " o " << o << " tap " << k << " i " << i;
                    }
                }
            }
        }
    }
}

TEST(SileroVadModel, VariantMetadataRolesAndBackend) {
    TempDir dir;
    // Without a variant key the model falls back to a default name; a named variant is reported as
    // the file gives it.
    const struct {
        const char *name;
        bool with_variant;
        std::string variant;
        std::string expected;
    } cases[] = {
        {"no variant key", false, "", "silero-vad-v6.2"},
        {"empty variant", true, "", "silero-vad-v6.2"},
        {"named variant", true, "silero-vad-v5.1.2", "silero-vad-v5.1.2"},
    };
    for (const auto &c : cases) {
        SileroGgufOptions o;
        o.with_variant = c.with_variant;
        o.variant = c.variant;
        const std::string path = dir.file("v.gguf");
        ASSERT_TRUE(tolva::test::write_silero_gguf(path, SileroShape::small(), 1, o));
        Loaded loaded;
        load(path, loaded);
        ASSERT_EQ(loaded.status, 0) << c.name;
        EXPECT_STREQ(transcribe_model_variant_string(loaded.model), c.expected.c_str()) << c.name;
        EXPECT_STREQ(transcribe_model_arch_string(loaded.model), "silero_vad");
        EXPECT_EQ(transcribe_model_roles(loaded.model), static_cast<uint32_t>(TRANSCRIBE_ROLE_VAD));
        EXPECT_TRUE(transcribe_model_supports(loaded.model, 3)) << "feature bit 3";
        EXPECT_STREQ(transcribe_model_backend(loaded.model), "CPU") << "the automatic request runs on the CPU";
        // This call reports on a role the model does not have, so it must answer with the role
        // error even though the struct was set up properly.
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        EXPECT_EQ(transcribe_model_get_capabilities(loaded.model, &caps), TRANSCRIBE_ERR_ROLE_UNSUPPORTED);
    }
    // In the .bin form the version is three numbers, and the loader builds both the variant name
    // and the metadata strings from them. All three parts are kept, so 6.2.0 gives
    // `silero-vad-v6.2.0`, unlike the two-part default of the GGUF form.
    for (const auto &[version, variant, text] :
         {std::tuple{std::array<uint32_t, 3>{6, 2, 0}, "silero-vad-v6.2.0", "6.2.0"},
          std::tuple{std::array<uint32_t, 3>{5, 1, 2}, "silero-vad-v5.1.2", "5.1.2"}}) {
        SileroBinFile file = tolva::test::silero_bin(1);
        std::copy(version.begin(), version.end(), file.version);
        const std::string path = dir.file("v.bin");
        ASSERT_TRUE(tolva::test::write_silero_bin(path, file));
        Loaded loaded;
        load(path, loaded);
        ASSERT_EQ(loaded.status, 0) << text;
        EXPECT_STREQ(transcribe_model_variant_string(loaded.model), variant);
        EXPECT_STREQ(transcribe_model_meta_val_str(loaded.model, "general.version"), text);
        EXPECT_STREQ(transcribe_model_meta_val_str(loaded.model, "general.architecture"), "silero_vad");
        EXPECT_STREQ(transcribe_model_meta_val_str(loaded.model, "stt.variant"), variant);
        EXPECT_EQ(transcribe_model_roles(loaded.model), static_cast<uint32_t>(TRANSCRIBE_ROLE_VAD));
        EXPECT_TRUE(transcribe_model_supports(loaded.model, 3));
        EXPECT_TRUE(loaded.m().bin_records.empty()) << "the record list is dropped once the weights are in";
    }
}

TEST(SileroVadModel, BinFileFaults) {
    TempDir dir;
    LogCapture log;
    using Edit = std::function<void(SileroBinFile &)>;
    // Finds a record by its tensor name, translated to the name used in the .bin form. It returns
    // a reference into `f.records`, so edits change the file in place; replacing or growing the
    // list invalidates it, which is why cases that rebuild `f` do so before the lookup.
    auto record = [](SileroBinFile &f, const std::string &tensor) -> tolva::test::SileroBinRecord & {
        for (auto &r : f.records) {
            if (r.name == tolva::test::silero_record_name(tensor)) return r;
        }
        // A misspelt tensor name in the table ends the test here instead of leaving the file
        // unedited.
        throw std::logic_error("no record " + tensor);
    };
    const struct {
        const char *name;
        Edit edit;
        int status;
        bool header_fails; // the fault is found by the header pass (also when only metadata is wanted)
    } cases[] = {
        {"sound file", [](SileroBinFile &) {}, 0, false},
        {"records in reverse order", [](SileroBinFile &f) { std::reverse(f.records.begin(), f.records.end()); }, 0,
         false},
        {"half-float records", [](SileroBinFile &f) { f = tolva::test::silero_bin(1, {"lstm.weight_hh", "head.bias"}); },
         0, false},
        {"header only", [](SileroBinFile &f) { f.records.clear(); }, 4, true},
        {"version 6.1.0", [](SileroBinFile &f) { f.version[1] = 1; }, 4, true},
        {"version 5.2.0", [](SileroBinFile &f) { f.version[0] = 5; f.version[1] = 2; }, 4, true},
        {"a fixed value changed", [](SileroBinFile &f) { f.fixed[6] = 256; }, 4, true},
        {"duplicate head.weight", [&](SileroBinFile &f) { f.records.push_back(record(f, "head.weight")); }, 4, true},
        {"four stray bytes", [](SileroBinFile &f) { f.trailing = {0, 0, 0, 0}; }, 4, true},
        {"record missing", [](SileroBinFile &f) { f.records.pop_back(); }, 4, true},
        {"unknown record name", [&](SileroBinFile &f) { record(f, "head.bias").name = "_model.decoder.decoder.2.biaz"; },
         4, true},
        {"record name of length 0", [&](SileroBinFile &f) { record(f, "head.bias").name.clear(); }, 4, true},
        {"record name of 129 bytes", [&](SileroBinFile &f) { record(f, "head.bias").name.assign(129, 'a'); }, 4, true},
        {"type 2", [&](SileroBinFile &f) { record(f, "head.weight").type = 2; }, 4, true},
        {"four extents", [&](SileroBinFile &f) { record(f, "head.weight").ne = {128, 1, 1, 1}; }, 4, true},
        {"wrong extent", [&](SileroBinFile &f) { record(f, "enc.2.conv.bias").ne = {65}; }, 4, true},
        {"wrong n_dims", [&](SileroBinFile &f) { record(f, "head.bias").ne = {1}; }, 4, true},
        {"data cut short", [](SileroBinFile &f) { f.records.back().data.resize(f.records.back().data.size() - 4); },
         4, true},
        {"NaN weight", [&](SileroBinFile &f) {
             // Byte 400 is the start of float 100, so the NaN replaces exactly one weight. Sizes
             // and header fields stay correct, and only a pass that reads the weight values can
             // notice it.
             float nan = std::numeric_limits<float>::quiet_NaN();
             std::memcpy(record(f, "lstm.weight_ih").data.data() + 400, &nan, 4);
         }, 4, false},
        {"infinite half-float weight", [&](SileroBinFile &f) {
             f = tolva::test::silero_bin(1, {"enc.3.conv.bias"});
             // The half-float pattern for positive infinity: all exponent bits set and a zero
             // mantissa. At 2 bytes per value, byte offset 6 is element 3.
             const uint16_t inf = 0x7C00;
             std::memcpy(record(f, "enc.3.conv.bias").data.data() + 6, &inf, 2);
         }, 4, false},
    };
    for (const auto &c : cases) {
        SileroBinFile file = tolva::test::silero_bin(1);
        c.edit(file);
        const std::string path = dir.file("m.bin");
        ASSERT_TRUE(tolva::test::write_silero_bin(path, file)) << c.name;
        // Each file is loaded both ways to show which pass finds the fault. A full load runs into
        // either kind; a metadata-only load must still refuse a fault in the record layout.
        for (bool metadata_only : {false, true}) {
            log.clear();
            Loaded loaded;
            load(path, loaded, metadata_only);
            // A fault in the weight values goes unnoticed when only metadata is wanted, so the NaN
            // and infinity cases are expected to load then.
            const int expected = metadata_only && !c.header_fails ? 0 : c.status;
            EXPECT_EQ(loaded.status, expected) << c.name << (metadata_only ? " (metadata only)" : "");
            if (expected != 0) {
                EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "silero_vad: invalid or unsupported Silero .bin"))
                    << c.name;
            }
        }
    }
    // A file of exactly the header's 106 bytes.
    const std::string header_only = dir.file("header.bin");
    SileroBinFile file = tolva::test::silero_bin(1);
    // With no records the writer emits the header alone, which fixes its size. The loader refuses
    // such a file, as the "header only" case shows, so only the size is checked.
    file.records.clear();
    ASSERT_TRUE(tolva::test::write_silero_bin(header_only, file));
    EXPECT_EQ(std::filesystem::file_size(header_only), 106u);
}

// The .bin and the GGUF form of the same weights give the same model: every loaded and derived tensor
// is equal, half-float records included.
TEST(SileroVadModel, BinAndGgufOfTheSameWeightsLoadAlike) {
    TempDir dir;
    // The chosen records are a convolution kernel and a bias, so half-float conversion is covered
    // for tensors of different rank.
    const std::set<std::string> half = {"enc.0.conv.weight", "head.bias"};
    // The same seed of 5 goes to both writers; it is what makes the two files hold the same
    // weights.
    ASSERT_TRUE(tolva::test::write_silero_bin(dir.file("m.bin"), tolva::test::silero_bin(5, half)));
    SileroGgufOptions o;
    // The GGUF form takes f32 tensors, so the chosen weights are rounded to half precision but
    // stored as floats. Without the rounding they would keep digits the .bin records have lost,
    // and the exact comparisons below would fail.
    o.round_to_half = half;
    ASSERT_TRUE(tolva::test::write_silero_gguf(dir.file("m.gguf"), SileroShape::standard(), 5, o));
    Loaded bin, gguf;
    load(dir.file("m.bin"), bin);
    load(dir.file("m.gguf"), gguf);
    ASSERT_EQ(bin.status, 0);
    ASSERT_EQ(gguf.status, 0);
    // Both references point into the handles owned by `bin` and `gguf`, which stay alive to the
    // end of the test.
    const sv::Model &a = bin.m();
    const sv::Model &b = gguf.m();
    EXPECT_EQ(tensor_values(a.w.stft_basis), tensor_values(b.w.stft_basis));
    EXPECT_EQ(tensor_values(a.stft_basis_padded), tensor_values(b.stft_basis_padded));
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(tensor_values(a.w.conv_w[l]), tensor_values(b.w.conv_w[l])) << l;
        EXPECT_EQ(tensor_values(a.layer_matrix[l]), tensor_values(b.layer_matrix[l])) << l;
        EXPECT_EQ(tensor_values(a.layer_bias[l]), tensor_values(b.layer_bias[l])) << l;
    }
    EXPECT_EQ(tensor_values(a.w.lstm_w_ih), tensor_values(b.w.lstm_w_ih));
    EXPECT_EQ(tensor_values(a.lstm_bias), tensor_values(b.lstm_bias));
    // The transposed recurrent matrix and the head weights are kept in host memory, so they are
    // compared directly instead of through `tensor_values`.
    EXPECT_EQ(a.w_hh_t, b.w_hh_t);
    EXPECT_EQ(a.head_w, b.head_w);
    EXPECT_EQ(a.head_b, b.head_b);
}

} // namespace
