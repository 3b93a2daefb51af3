// The medasr tensor table, looked up in order, and the batch norm of every block folded on the host
// into a per-channel scale and shift.
#include <cmath>
#include <cstdio>

#include "arch/medasr/model.h"
#include "blocks/encdec_net.h"
#include "core/loader.h"
#include "core/log.h"

namespace transcribe::medasr {

namespace {

using encdec::kConvTypes;
using encdec::kF32Types;
using encdec::kMatrixTypes;
using Binder = encdec::TensorBinder;

void bind_block(Binder &b, int i, int64_t H, int64_t I, int64_t K, MedAsrBlock &k, RawBnTensors &bn) {
    const char *p = "enc.blocks";
    k.norm_ff1 = b.layer(p, i, "norm_ff1.weight", kF32Types, {H});
    k.ff1_up = b.layer(p, i, "ff1_up.weight", kMatrixTypes, {H, I});
    k.ff1_down = b.layer(p, i, "ff1_down.weight", kMatrixTypes, {I, H});
    k.norm_attn = b.layer(p, i, "norm_attn.weight", kF32Types, {H});
    k.attn_q = b.layer(p, i, "attn_q.weight", kMatrixTypes, {H, H});
    k.attn_k = b.layer(p, i, "attn_k.weight", kMatrixTypes, {H, H});
    k.attn_v = b.layer(p, i, "attn_v.weight", kMatrixTypes, {H, H});
    k.attn_o = b.layer(p, i, "attn_o.weight", kMatrixTypes, {H, H});
    k.norm_conv = b.layer(p, i, "norm_conv.weight", kF32Types, {H});
    k.conv_pointwise1 = b.layer(p, i, "conv_pointwise1.weight", kConvTypes, {1, H, 2 * H});
    // One kernel of length K for each of the H channels, with no mixing between channels; the
    // pointwise convolutions around it have kernel length 1 and do the mixing.
    k.conv_depthwise = b.layer(p, i, "conv_depthwise.weight", kConvTypes, {K, 1, H});
    k.conv_pointwise2 = b.layer(p, i, "conv_pointwise2.weight", kConvTypes, {1, H, H});
    // The batch norm tensors go into `bn` instead of the block, since the graph uses only the
    // scale and shift that fuse_batch_norm derives from them.
    bn.weight = b.layer(p, i, "conv_bn.weight", kF32Types, {H});
    bn.bias = b.layer(p, i, "conv_bn.bias", kF32Types, {H});
    bn.running_mean = b.layer(p, i, "conv_bn.running_mean", kF32Types, {H});
    bn.running_var = b.layer(p, i, "conv_bn.running_var", kF32Types, {H});
    k.norm_ff2 = b.layer(p, i, "norm_ff2.weight", kF32Types, {H});
    k.ff2_up = b.layer(p, i, "ff2_up.weight", kMatrixTypes, {H, I});
    k.ff2_down = b.layer(p, i, "ff2_down.weight", kMatrixTypes, {I, H});
    k.norm_post = b.layer(p, i, "norm_post.weight", kF32Types, {H});
}

// Reads the tensor as raw floats, so it must be F32 and its data already loaded. The batch norm
// tensors meet the first condition by being bound with kF32Types.
std::vector<float> host_values(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

} // namespace

// Fills the tables with tensor pointers only. Lookups go on after a failure and share the binder's
// `ok` flag, which alone decides the status, so `w` must not be used when the call fails.
int build_medasr_weights(ggml_context *ctx, const MedAsrHParams &hp, MedAsrWeights &w,
                         std::vector<RawBnTensors> &raw_bn) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Starting from empty tables keeps pointers of an earlier load from surviving into this one.
    w = MedAsrWeights{};
    raw_bn.assign(static_cast<size_t>(hp.n_layers), RawBnTensors{});
    Binder b{ctx, kTag};
    const int64_t H = hp.hidden, S = hp.sub_kernel, C = hp.sub_channels, V = hp.vocab_size;
    // A real transform of n_fft samples has n_fft / 2 + 1 frequency bins: 512 samples give 257.
    w.mel_filterbank = b.get("frontend.mel_filterbank", kF32Types, {hp.num_mels, int64_t{hp.n_fft} / 2 + 1});
    w.window = b.get("frontend.window", kF32Types, {hp.win_length});
    w.dense_0_w = b.get("enc.subsampling.dense_0.weight", kMatrixTypes, {hp.num_mel_bins, H});
    w.dense_0_b = b.get("enc.subsampling.dense_0.bias", kF32Types, {H});
    // The widths have to chain: conv_0 keeps H, conv_1 turns H into C, and dense_1 brings C back
    // to H for the blocks.
    w.conv_0_w = b.get("enc.subsampling.conv_0.weight", kConvTypes, {S, H, H});
    w.conv_0_b = b.get("enc.subsampling.conv_0.bias", kF32Types, {H});
    w.conv_1_w = b.get("enc.subsampling.conv_1.weight", kConvTypes, {S, H, C});
    w.conv_1_b = b.get("enc.subsampling.conv_1.bias", kF32Types, {C});
    w.dense_1_w = b.get("enc.subsampling.dense_1.weight", kMatrixTypes, {C, H});
    w.dense_1_b = b.get("enc.subsampling.dense_1.bias", kF32Types, {H});
    w.blocks.assign(static_cast<size_t>(hp.n_layers), MedAsrBlock{});
    for (int i = 0; i < hp.n_layers; ++i) {
        bind_block(b, i, H, hp.intermediate, hp.conv_kernel, w.blocks[static_cast<size_t>(i)],
                   raw_bn[static_cast<size_t>(i)]);
    }
    w.out_norm = b.get("enc.out_norm.weight", kF32Types, {H});
    // A convolution of kernel length 1, which amounts to a linear projection from H to the
    // vocabulary for each frame.
    w.ctc_w = b.get("ctc.proj.weight", kConvTypes, {1, H, V});
    w.ctc_b = b.get("ctc.proj.bias", kF32Types, {V});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Runs after build_medasr_weights and after the tensor data is loaded, because it reads values. It
// rewrites gamma * (x - mean) / sqrt(var + eps) + beta as x * scale + shift, which the encoder can
// apply with one multiplication and one addition per channel.
int fuse_batch_norm(const MedAsrHParams &hp, MedAsrWeights &w, std::vector<RawBnTensors> &raw_bn) {
    if (hp.n_layers < 1 || hp.hidden < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    // A successful call empties raw_bn, so a second call on the same model ends here with an error
    // instead of fusing again.
    if (raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
        return reject_file("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw_bn.size(),
                           hp.n_layers);
    }
    const size_t H = static_cast<size_t>(hp.hidden);
    w.bn_scale.assign(raw_bn.size(), std::vector<float>(H, 0.0f));
    w.bn_shift.assign(raw_bn.size(), std::vector<float>(H, 0.0f));
    for (size_t l = 0; l < raw_bn.size(); ++l) {
        const RawBnTensors &r = raw_bn[l];
        if (r.weight == nullptr || r.bias == nullptr || r.running_mean == nullptr || r.running_var == nullptr) {
            return reject_file("medasr fuse_batch_norm: missing raw BN tensor at layer %d", static_cast<int>(l));
        }
        const std::vector<float> gamma = host_values(r.weight), beta = host_values(r.bias),
                                 mean = host_values(r.running_mean), var = host_values(r.running_var);
        for (size_t c = 0; c < H; ++c) {
            // The small constant keeps the divisor above zero for a channel with zero variance.
            const float scale = gamma[c] / std::sqrt(var[c] + 1e-5f);
            w.bn_scale[l][c] = scale;
            // With gamma 2, variance 4, mean 3 and beta 1, the scale is about 1 and the shift
            // about 1 - 3 * 1 = -2. An input of 5 then gives 3, the same as 2 * (5 - 3) / 2 + 1.
            w.bn_shift[l][c] = beta[c] - mean[c] * scale;
        }
    }
    // From here on only the host vectors are needed; encode() uploads them with every graph.
    raw_bn.clear();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::medasr
