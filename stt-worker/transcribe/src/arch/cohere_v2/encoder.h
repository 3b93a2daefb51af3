// The cohere_v2 encoder graph: convolutional subsampling, conformer blocks with rotary attention and
// normalised queries and keys, the projection to the decoder width, and the CTC and word-boundary
// heads. Also the family's small compute routines.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere_v2/model.h"
#include "core/compute.h"

namespace transcribe::cohere_v2 {

// Node capacity of the encoder graph, the largest the family builds, and so of its scheduler.
inline constexpr int kGraphSize = 32768;

struct EncoderConfig {
    int n_frames = 0;       // T0: width of the mel input
    int n_valid_frames = 0; // V0 <= T0; later frames are padding
    bool want_heads = false;
    int dump_level = 0; // 0 .. 3
    bool long_form = false;
    bool gpu = false;
    bool metal = false;
    bool direct_dw = false;
};

struct EncoderGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel = nullptr;
    ggml_tensor *rope_cos = nullptr;
    ggml_tensor *rope_sin = nullptr;
    ggml_tensor *attn_mask = nullptr;
    ggml_tensor *conv_mask = nullptr;
    std::vector<ggml_tensor *> sub_masks;   // 2 * stages entries, null where no mask is needed
    std::vector<int> sub_valid;             // 2 * stages valid lengths
    ggml_tensor *out = nullptr;             // [D, T]
    ggml_tensor *ctc_logits = nullptr;      // [N, T]
    ggml_tensor *boundary_logits = nullptr; // [2, V0]
    int n_enc = 0;                          // T
    int n_enc_valid = 0;                    // Tv
    DumpList dumps;
};

EncoderGraph build_encoder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const EncoderConfig &cfg);
void fill_encoder_inputs(const EncoderGraph &g, const HParams &hp, std::vector<float> *cos_out = nullptr,
                         std::vector<float> *sin_out = nullptr);

int subsample_stage(int length, const HParams &hp);
int subsample_length(int length, const HParams &hp);

// Convolution as a sum of per-tap matrix products: kernel [K, Cin, Cout], x [Cin, L] -> [Cout, L].
ggml_tensor *conv1d_taps(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int padding, int dilation);

} // namespace transcribe::cohere_v2
