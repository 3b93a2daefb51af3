/*
 * Builds the ggml graph of an audio encoder and binds its weights from a loaded weight context.
 * bind_whisper_encoder fills the stem and the block list by tensor name, checking type and shape,
 * and has to succeed before whisper_encoder_forward uses them. The forward pass only adds nodes to
 * the graph; the numbers are computed when the caller runs it. Data goes from time-first [frames,
 * mels] through the convolutions to [d, T], gains positions, passes the blocks in order and ends
 * in a layer norm. Intermediate results are named and returned as taps.
 */
#include "blocks/whisper_encoder.h"

#include <cmath>
#include <cstdio>

#include "blocks/conformer_prims.h"
#include "blocks/encdec_cache.h"
#include "core/debug_dump.h"
#include "core/weights.h"
#include "transcribe.h"

namespace transcribe {

namespace {

// ggml copies the name into the tensor, so a buffer on the caller's stack will do.
ggml_tensor *whisper_tap(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// A [L, C, windows] signal through a convolution of kernel [3, C, d] with padding 1, its bias and GELU:
// [d, L', windows].
ggml_tensor *whisper_conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int stride) {
    // With kernel 3 and padding 1 the length is (L - 1) / stride + 1: 3000 frames stay 3000 at
    // stride 1 and become 1500 at stride 2.
    ggml_tensor *y = conformer::conv_1d_f32(ctx, kernel, x, stride, 1, 1);
    y = ggml_reshape_3d(ctx, y, y->ne[0], y->ne[1], y->ne[2]);
    // The bias is shaped [1, d] so that it broadcasts over the time axis, which still comes first
    // here.
    if (bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_gelu_erf(ctx, y)));
}

// Pre-norm block: attention and feed-forward each read a normalised copy and add their result to
// the unnormalised x. heads must divide d, or the reshape into heads does not fit.
ggml_tensor *whisper_encoder_block(ggml_context *ctx, const WhisperEncBlock &b, ggml_tensor *x, int64_t heads, bool flash) {
    const int64_t d = x->ne[0], T = x->ne[1], windows = x->ne[2], hd = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor *h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    // [hd, T, heads, windows]: each window attends only to its own frames.
    auto split = [&](ggml_tensor *t) {
        // Going from [hd, heads, T, windows], the permute swaps heads and T. ggml_cont then makes
        // the result contiguous.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, heads, T, windows), 0, 2, 1, 3));
    };
    ggml_tensor *q = split(encdec_linear(ctx, b.q_w, b.q_b, h));
    ggml_tensor *k = split(encdec_linear(ctx, b.k_w, nullptr, h));
    ggml_tensor *v = split(encdec_linear(ctx, b.v_w, b.v_b, h));
    ggml_tensor *a = ggml_reshape_3d(ctx, encdec_attention(ctx, q, k, v, nullptr, scale, flash), d, T, windows);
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
    // Must equal the length after the second convolution, hence the even frame count: 3001 frames
    // would leave 1501 there but 1500 here, and the addition of positions would not fit.
    const int64_t T = signal->ne[0] / 2;
    taps.conv1 = whisper_tap(whisper_conv_gelu(ctx, signal, stem.conv0_w, stem.conv0_b, 1), "enc.conv1.out");
    // whisper_conv_gelu returns channels first but expects time first, so the signal is turned
    // back between the two convolutions.
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, taps.conv1));
    taps.conv2 = whisper_tap(whisper_conv_gelu(ctx, x, stem.conv1_w, stem.conv1_b, 2), "enc.conv2.out");
    // A view even of the whole table: naming it must not rename the weight.
    ggml_tensor *table = stem.pos_emb;
    taps.pos_emb = whisper_tap(ggml_view_2d(ctx, table, table->ne[0], T, table->nb[1], 0), "enc.pos_emb");
    // The [d, T] positions broadcast over the window axis, so every window starts at position 0.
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

int bind_whisper_encoder(ggml_context *ctx, const WhisperEncShape &sh, const char *tag, WhisperEncStem &stem,
                         std::vector<WhisperEncBlock> &blocks) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32}, conv = {GGML_TYPE_F32, GGML_TYPE_F16};
    // One buffer serves all block tensor names: the pointer from named() is valid until its next
    // call, so a name has to be used before another is formatted.
    char name[160];
    const auto named = [&](const char *format, long long i) {
        std::snprintf(name, sizeof(name), format, i);
        return name;
    };
    // The slot is assigned even when the lookup fails, so a failed bind leaves a null there.
    const auto bind = [&](ggml_tensor *&slot, const char *n, const std::vector<ggml_type> &types,
                          const std::vector<int64_t> &ne) {
        slot = weights::find_tensor(ctx, n, types, ne, tag);
        return slot != nullptr;
    };
    const int64_t d = sh.d;
    const std::string norm = std::string("enc.") + sh.final_norm;
    // The chain stops at the first failure. The stem may then be partly filled, while blocks still
    // holds what it held before the call.
    if (!bind(stem.conv0_w, "enc.conv.0.weight", conv, {3, sh.mels, d}) ||
        !bind(stem.conv0_b, "enc.conv.0.bias", f32, {d}) || !bind(stem.conv1_w, "enc.conv.1.weight", conv, {3, d, d}) ||
        !bind(stem.conv1_b, "enc.conv.1.bias", f32, {d}) ||
        !bind(stem.pos_emb, "enc.pos_emb.weight", f32, {d, sh.positions}) ||
        !bind(stem.norm_w, (norm + ".weight").c_str(), f32, {d}) ||
        !bind(stem.norm_b, (norm + ".bias").c_str(), f32, {d})) {
        return TRANSCRIBE_ERR_GGUF;
    }
    blocks.clear();
    for (int32_t i = 0; i < sh.layers; ++i) {
        WhisperEncBlock b;
        // Each row refers to a member of the local b, so binding a row fills that member in place.
        const struct {
            ggml_tensor *&slot;
            const char *format;
            const std::vector<ggml_type> &types;
            std::vector<int64_t> ne;
        } table[] = {
            {b.norm_attn_w, "enc.blocks.%lld.norm_attn.weight", f32, {d}},
            {b.norm_attn_b, "enc.blocks.%lld.norm_attn.bias", f32, {d}},
            {b.q_w, "enc.blocks.%lld.attn.q.weight", mat, {d, d}},
            {b.q_b, "enc.blocks.%lld.attn.q.bias", f32, {d}},
            {b.k_w, "enc.blocks.%lld.attn.k.weight", mat, {d, d}},
            {b.v_w, "enc.blocks.%lld.attn.v.weight", mat, {d, d}},
            {b.v_b, "enc.blocks.%lld.attn.v.bias", f32, {d}},
            {b.out_w, "enc.blocks.%lld.attn.out.weight", mat, {d, d}},
            {b.out_b, "enc.blocks.%lld.attn.out.bias", f32, {d}},
            {b.norm_ffn_w, "enc.blocks.%lld.norm_ffn.weight", f32, {d}},
            {b.norm_ffn_b, "enc.blocks.%lld.norm_ffn.bias", f32, {d}},
            {b.fc1_w, "enc.blocks.%lld.ffn.fc1.weight", mat, {d, sh.ffn}},
            {b.fc1_b, "enc.blocks.%lld.ffn.fc1.bias", f32, {sh.ffn}},
            {b.fc2_w, "enc.blocks.%lld.ffn.fc2.weight", mat, {sh.ffn, d}},
            {b.fc2_b, "enc.blocks.%lld.ffn.fc2.bias", f32, {d}},
        };
        for (const auto &e : table) {
            if (!bind(e.slot, named(e.format, i), e.types, e.ne)) return TRANSCRIBE_ERR_GGUF;
        }
        // Reached only after all rows are bound, so on a failure in layer 3 blocks holds the
        // complete layers 0 to 2.
        blocks.push_back(b);
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe
