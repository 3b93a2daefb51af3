// The cohere_asr encoder: the conformer subsampling front, relative-position conformer blocks and the
// projection into the decoder's width.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/cohere/graphs.h"
#include "blocks/conformer_block.h"
#include "blocks/subsampling.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::cohere {

namespace {

conformer::ConvPolicy conv_policy(const char *backend_name) {
    conformer::ConvPolicy policy{};
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    const bool gpu_default =
        backend_name != nullptr && (std::strstr(backend_name, "Vulkan") != nullptr || std::strstr(backend_name, "CUDA"));
    const bool dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                                   gpu_default);
    policy.direct_dw = dw;
    policy.direct_dw_pre = dw;
    return policy;
}

conformer::BlockView block_view(const CohereBlock &k) {
    conformer::BlockView v;
    v.norm_ff1_w = k.norm_ff1_w, v.norm_ff1_b = k.norm_ff1_b;
    v.ff1_w1 = k.ff1_w1, v.ff1_b1 = k.ff1_b1, v.ff1_w2 = k.ff1_w2, v.ff1_b2 = k.ff1_b2;
    v.norm_attn_w = k.norm_attn_w, v.norm_attn_b = k.norm_attn_b;
    v.q_w = k.q_w, v.q_b = k.q_b, v.k_w = k.k_w, v.k_b = k.k_b, v.v_w = k.v_w, v.v_b = k.v_b;
    v.out_w = k.out_w, v.out_b = k.out_b;
    v.pos_w = k.pos_w, v.pos_bias_u = k.pos_bias_u, v.pos_bias_v = k.pos_bias_v;
    v.norm_conv_w = k.norm_conv_w, v.norm_conv_b = k.norm_conv_b;
    v.pw1_w = k.pw1_w, v.pw1_b = k.pw1_b, v.dw_w = k.dw_w, v.dw_b = k.dw_b, v.pw2_w = k.pw2_w, v.pw2_b = k.pw2_b;
    v.bn_scale = k.bn_scale, v.bn_shift = k.bn_shift;
    v.norm_ff2_w = k.norm_ff2_w, v.norm_ff2_b = k.norm_ff2_b;
    v.ff2_w1 = k.ff2_w1, v.ff2_b1 = k.ff2_b1, v.ff2_w2 = k.ff2_w2, v.ff2_b2 = k.ff2_b2;
    v.norm_out_w = k.norm_out_w, v.norm_out_b = k.norm_out_b;
    return v;
}

ggml_tensor *observed(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

} // namespace

EncoderGraph build_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 int n_mel_frames, int flash_kv_type, bool flash, const char *backend_name) {
    EncoderGraph g;
    const conformer::ConvPolicy policy = conv_policy(backend_name);
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return g;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.subsampling_factor, hp.num_mels);
        return g;
    }
    ggml_tensor *mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128);
    ggml_set_name(mel, "mel.in");
    ggml_set_input(mel);

    const conformer::PreEncodeView front{
        .conv0_w = w.pre_conv0_w, .conv0_b = w.pre_conv0_b, .conv2_w = w.pre_conv2_w, .conv2_b = w.pre_conv2_b,
        .conv3_w = w.pre_conv3_w, .conv3_b = w.pre_conv3_b, .conv5_w = w.pre_conv5_w, .conv5_b = w.pre_conv5_b,
        .conv6_w = w.pre_conv6_w, .conv6_b = w.pre_conv6_b, .out_w = w.pre_out_w,   .out_b = w.pre_out_b};
    ggml_tensor *x = conformer::build_pre_encode(ctx, front, ggml_reshape_4d(ctx, mel, n_mel_frames, 128, 1, 1), policy,
                                                 "enc.pre_encode", "cohere", nullptr);
    if (x == nullptr) return g;
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]); // [d, T]
    g.pre_encode = observed(x, "enc.pre_encode.out");
    const int64_t T = x->ne[1];

    ggml_tensor *pos = nullptr;
    const size_t n_blocks = w.enc_blocks.size();
    if (n_blocks > 0) {
        pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * T - 1);
        ggml_set_name(pos, "pos_emb.in");
        ggml_set_input(pos);
    }
    conformer::BlockParams params;
    params.d_model = hp.enc_d_model;
    params.n_heads = hp.enc_n_heads;
    params.conv_kernel = hp.enc_conv_kernel;
    params.flash_kv_type = flash_kv_type;
    params.use_flash = flash;
    params.conv = policy;
    const size_t mid = n_blocks / 2 >= 1 ? n_blocks / 2 - 1 : 0;
    for (size_t b = 0; b < n_blocks; ++b) {
        x = conformer::build_conformer_block(ctx, x, pos, block_view(w.enc_blocks[b]), params, nullptr);
        if (x == nullptr) return g;
        x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
        char name[48];
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", b);
        if (b == 0) g.block0 = observed(x, name);
        if (b == mid && b != 0) g.block_mid = observed(x, name);
        if (b == n_blocks - 1) g.block_last = observed(x, name);
    }
    // The last stage keeps its name; the state gets its own through a view.
    x = ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0);
    g.final_state = observed(x, "enc.final");
    ggml_tensor *out = encdec_linear(ctx, w.proj_w, w.proj_b, x);
    g.projection = observed(out, "enc_dec_proj.out");
    ggml_set_output(out);

    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, out);
    g.mel_in = mel;
    g.pos_emb_in = pos;
    g.output = out;
    return g;
}

void fill_positional_table(int T, int d, std::vector<float> &inv_freq, std::vector<float> &table) {
    const int half = d / 2;
    inv_freq.resize(static_cast<size_t>(half));
    for (int i = 0; i < half; ++i) inv_freq[static_cast<size_t>(i)] = std::exp(float(2 * i) * (-9.2103405f / float(d)));
    const int64_t rows = int64_t{2} * T - 1;
    table.assign(static_cast<size_t>(rows * d), 0.0f);
    for (int64_t j = 0; j < rows; ++j) {
        const float p = static_cast<float>(T - 1 - j);
        float *row = table.data() + j * d;
        for (int i = 0; i < half; ++i) {
            row[2 * i] = std::sin(p * inv_freq[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(p * inv_freq[static_cast<size_t>(i)]);
        }
    }
}

} // namespace transcribe::cohere
