#include "blocks/whisper_encoder.h"

#include <cmath>
#include <cstdio>

#include "blocks/conformer_prims.h"
#include "blocks/encdec_cache.h"
#include "core/debug_dump.h"

namespace transcribe {

namespace {

ggml_tensor *whisper_tap(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// A [L, C] signal through a convolution of kernel [3, C, d] with padding 1, its bias and GELU: [d, L'].
ggml_tensor *whisper_conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int stride) {
    ggml_tensor *y = conformer::conv_1d_f32(ctx, kernel, x, stride, 1, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    if (bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_gelu_erf(ctx, y)));
}

ggml_tensor *whisper_encoder_block(ggml_context *ctx, const WhisperEncBlock &b, ggml_tensor *x, int64_t heads, bool flash) {
    const int64_t d = x->ne[0], T = x->ne[1], hd = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor *h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    auto split = [&](ggml_tensor *t) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, heads, T), 0, 2, 1, 3));
    };
    ggml_tensor *q = split(encdec_linear(ctx, b.q_w, b.q_b, h));
    ggml_tensor *k = split(encdec_linear(ctx, b.k_w, nullptr, h));
    ggml_tensor *v = split(encdec_linear(ctx, b.v_w, b.v_b, h));
    ggml_tensor *a = ggml_reshape_2d(ctx, encdec_attention(ctx, q, k, v, nullptr, scale, flash), d, T);
    x = ggml_add(ctx, x, encdec_linear(ctx, b.out_w, b.out_b, a));
    h = conformer::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    h = ggml_gelu_erf(ctx, encdec_linear(ctx, b.fc1_w, b.fc1_b, h));
    return ggml_add(ctx, x, encdec_linear(ctx, b.fc2_w, b.fc2_b, h));
}

} // namespace

WhisperEncTaps whisper_encoder_forward(ggml_context *ctx, const WhisperEncStem &stem,
                                       const std::vector<WhisperEncBlock> &blocks, int64_t heads, ggml_tensor *signal,
                                       bool flash, const WhisperEncNames &names) {
    WhisperEncTaps taps;
    const int64_t T = signal->ne[0] / 2;
    taps.conv1 = whisper_tap(whisper_conv_gelu(ctx, signal, stem.conv0_w, stem.conv0_b, 1), "enc.conv1.out");
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, taps.conv1));
    taps.conv2 = whisper_tap(whisper_conv_gelu(ctx, x, stem.conv1_w, stem.conv1_b, 2), "enc.conv2.out");
    // A view even of the whole table: naming it must not rename the weight.
    ggml_tensor *table = stem.pos_emb;
    taps.pos_emb = whisper_tap(ggml_view_2d(ctx, table, table->ne[0], T, table->nb[1], 0), "enc.pos_emb");
    x = taps.pos_add = whisper_tap(ggml_add(ctx, taps.conv2, taps.pos_emb), names.pos_add);
    for (size_t i = 0; i < blocks.size(); ++i) {
        x = whisper_encoder_block(ctx, blocks[i], x, heads, flash);
        char name[48];
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
        taps.blocks.push_back(whisper_tap(x, name));
    }
    taps.output = whisper_tap(conformer::layer_norm(ctx, x, stem.norm_w, stem.norm_b), names.final_norm);
    return taps;
}

} // namespace transcribe
