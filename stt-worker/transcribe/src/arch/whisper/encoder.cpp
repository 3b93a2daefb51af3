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

// Prepares the two halves of audio encoding: a mel front end configured from the hyper-parameter
// record, and a ggml graph that turns mel frames into encoder states. Front-end settings are
// copied into a MelConfig and vetted before anything is constructed, with both accepted
// normalisation names leading to the same mode. The graph side checks the frame count, declares
// the mel input and hands the tensor work to whisper_encoder_forward. Nothing is computed while
// building: the caller allocates, fills the input and runs the graph.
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
    // The stride-2 convolution halves the length, so 3000 mel frames give T = 1500. The bound
    // keeps the positional table, which has one column per encoder frame, long enough for the
    // addition.
    const int T = n_mel_frames / 2;
    if (T > hp.enc_n_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T,
                hp.enc_n_positions);
        return g;
    }
    ggml_tensor *mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_n_mels, n_mel_frames);
    if (mel == nullptr) return g;
    g.mel_in = g.mel = debug::named_for_dump(mel, "enc.mel.in");
    ggml_set_input(mel);

    // Transposing only makes a view with swapped strides; ggml_cont writes it out contiguously,
    // with time as the first dimension, before the convolutions read it.
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, mel)); // [frames, mels]
    const WhisperEncStem stem = {w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b, w.enc_pos_emb, w.enc_norm_w, w.enc_norm_b};
    const WhisperEncTaps taps =
        whisper_encoder_forward(ctx, stem, w.enc_blocks, hp.enc_n_heads, x, flash, {"enc.embed.out", "enc.final"});
    g.conv1 = taps.conv1;
    g.conv2 = taps.conv2;
    g.pos_emb = taps.pos_emb;
    g.embed = taps.pos_add;
    g.blocks = taps.blocks;
    // front() and back() on an empty vector are undefined, so without blocks both taps stay null.
    if (!g.blocks.empty()) {
        g.block_first = g.blocks.front();
        g.block_last = g.blocks.back();
    }
    g.output = g.final_out = taps.output;
    // Marked as an output so the graph allocator does not reuse its memory for a later tensor
    // before it is read.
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
