// Convolutional subsampling front of the conformer encoders: three stride-2 stages (a full 3x3
// convolution, then twice depth-wise 3x3 + pointwise, each ending in ReLU), frequency and channels
// flattened, and a linear projection to the model width. Optional valid-frame masks per stage for
// batches of different lengths and for streaming.
#pragma once

#include "blocks/conformer_prims.h"
#include "ggml.h"

namespace transcribe::conformer {

struct PreEncodeView {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr; // [3, 3, 1, C]
    ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr; // depth-wise [3, 3, 1, C]
    ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr; // pointwise [1, 1, C, C]
    ggml_tensor *conv5_w = nullptr, *conv5_b = nullptr;
    ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr; // [F'' * C, D]
};

// Graph inputs [1, T_stage, 1, B] the caller fills (1 valid, 0 padding); only those applied are set.
struct PreEncodeValidMasks {
    ggml_tensor *valid_s1 = nullptr;
    ggml_tensor *valid_s2 = nullptr;
    ggml_tensor *valid_s3 = nullptr;
    ggml_tensor *extent_s2 = nullptr;
    ggml_tensor *extent_s3 = nullptr;
};

// mel [T, n_mels, 1, B] (band-major per sequence) -> [D, T'', B], or null on a width mismatch.
ggml_tensor *build_pre_encode(ggml_context *ctx, const PreEncodeView &view, ggml_tensor *mel, const ConvPolicy &policy,
                              const char *name_prefix, const char *family_tag, PreEncodeValidMasks *masks);

} // namespace transcribe::conformer
