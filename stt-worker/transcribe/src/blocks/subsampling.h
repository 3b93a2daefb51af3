// Convolutional subsampling front of the conformer encoders: a full k x k convolution, then stages of
// depth-wise k x k + pointwise convolution, all with one stride and each stage ending in the
// activation; frequency and channels flattened, and a linear projection to the model width. Optional
// valid-frame masks per stage for batches of different lengths and for streaming.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "blocks/conformer_prims.h"
#include "ggml.h"

namespace transcribe::conformer {

// The conformer front: three stride-2 3x3 stages with ReLU.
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

// The same front with what other families read from their model files: any number of depth-wise +
// pointwise stages, a k x k kernel (padding (k - 1) / 2 a side, k - 1 when causal) and the stride.
struct SubsamplingStage {
    ggml_tensor *dw_w = nullptr, *dw_b = nullptr; // depth-wise [k, k, 1, C]
    ggml_tensor *pw_w = nullptr, *pw_b = nullptr; // pointwise [1, 1, C, C]
};

struct SubsamplingView {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr; // [k, k, 1, C]
    std::vector<SubsamplingStage> stages;
    ggml_tensor *out_w = nullptr, *out_b = nullptr; // [F'' * C, D]; without it the flattened features
};

enum class SubsamplingActivation : uint8_t { Relu, Silu };

struct SubsamplingParams {
    int stride = 2;
    SubsamplingActivation activation = SubsamplingActivation::Relu;
    bool conv0_f32 = false;     // first convolution: f32 columns against the kernel cast to f32
    bool pointwise_mul = false; // pointwise convolutions as one matrix product over the channels
};

// Asked at each mask point for a 0/1 mask broadcasting over [F, T, C, B], or null for none: point 0
// after the first convolution's activation, 2j - 1 after stage j's depth-wise convolution and 2j after
// its activation, with the frames T at that point.
using SubsamplingMasks = std::function<ggml_tensor *(int point, int64_t frames)>;

ggml_tensor *build_subsampling(ggml_context *ctx, const SubsamplingView &view, ggml_tensor *mel,
                               const SubsamplingParams &params, const ConvPolicy &policy, const char *name_prefix,
                               const char *family_tag, const SubsamplingMasks &masks);

} // namespace transcribe::conformer
