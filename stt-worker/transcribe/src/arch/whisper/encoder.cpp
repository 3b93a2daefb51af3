// The whisper encoder: the mel front end, then two GELU convolutions (the second of stride 2), learned
// positions and pre-norm transformer blocks.
#include "arch/whisper/encoder.h"

#include <cmath>
#include <cstdio>

#include "blocks/conformer_prims.h"
#include "blocks/encdec_cache.h"
#include "core/debug_dump.h"
#include "core/loader.h"
#include "core/log.h"

namespace transcribe::whisper {

int install_mel_from_buffers(const WhisperHParams &hp, std::vector<float> filterbank, std::vector<float> window,
                             std::unique_ptr<MelFrontend> &mel) {
    if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance") {
        return reject_file("whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
    }
    MelConfig cfg;
    cfg.sample_rate = hp.fe_sample_rate;
    cfg.n_mels = hp.fe_num_mels;
    cfg.n_fft = hp.fe_n_fft;
    cfg.win_length = hp.fe_win_length;
    cfg.hop_length = hp.fe_hop_length;
    cfg.pre_emphasis = hp.fe_pre_emphasis;
    cfg.f_min = hp.fe_f_min;
    cfg.f_max = hp.fe_f_max;
    cfg.pad_mode = hp.fe_pad_mode;
    cfg.window = hp.fe_window;
    cfg.normalize = "per_utterance";
    cfg.global_log_mel_max = 1.5f;
    cfg.mel_filterbank = std::move(filterbank);
    cfg.window_values = std::move(window);
    // The settings come from a file: a set the front end cannot run is a malformed file, not a throw.
    if (const char *why = MelFrontend::invalid_reason(cfg)) return reject_file("whisper: mel front end: %s", why);
    mel = std::make_unique<MelFrontend>(cfg);
    return TRANSCRIBE_OK;
}

namespace {

ggml_tensor *inspected(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// A [L, C] signal through a convolution of kernel [3, C, d] with padding 1, its bias and GELU: [d, L'].
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int stride) {
    ggml_tensor *y = conformer::conv_1d_f32(ctx, kernel, x, stride, 1, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    if (bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_gelu_erf(ctx, y)));
}

ggml_tensor *encoder_block(ggml_context *ctx, const WhisperEncBlock &b, ggml_tensor *x, int64_t heads, bool flash) {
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

WhisperEncoderGraph build_encoder_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                        int n_mel_frames, bool flash, const char *) {
    WhisperEncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void *>(ctx), n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_mel_frames);
        return g;
    }
    const int T = n_mel_frames / 2;
    if (T > hp.enc_n_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T,
                hp.enc_n_positions);
        return g;
    }
    ggml_tensor *mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_n_mels, n_mel_frames);
    if (mel == nullptr) return g;
    g.mel_in = g.mel = inspected(mel, "enc.mel.in");
    ggml_set_input(mel);

    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, mel)); // [frames, mels]
    g.conv1 = inspected(conv_gelu(ctx, x, w.conv0_w, w.conv0_b, 1), "enc.conv1.out");
    x = ggml_cont(ctx, ggml_transpose(ctx, g.conv1));
    g.conv2 = inspected(conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2), "enc.conv2.out");
    // A view even of the whole table: naming it must not rename the weight.
    ggml_tensor *table = w.enc_pos_emb;
    g.pos_emb = inspected(ggml_view_2d(ctx, table, table->ne[0], T, table->nb[1], 0), "enc.pos_emb");
    x = g.embed = inspected(ggml_add(ctx, g.conv2, g.pos_emb), "enc.embed.out");

    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = encoder_block(ctx, w.enc_blocks[i], x, hp.enc_n_heads, flash);
        char name[48];
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
        inspected(x, name);
        g.blocks.push_back(x);
    }
    if (!g.blocks.empty()) {
        g.block_first = g.blocks.front();
        g.block_last = g.blocks.back();
    }
    g.output = g.final_out = inspected(conformer::layer_norm(ctx, x, w.enc_norm_w, w.enc_norm_b), "enc.final");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace transcribe::whisper
