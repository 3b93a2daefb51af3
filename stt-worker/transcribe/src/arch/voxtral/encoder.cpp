/*
 * Builds the ggml graphs that turn mel spectrogram windows into audio embeddings for the decoder,
 * for a single window or a batch. The mel input is transposed, passed through
 * whisper_encoder_forward, and project_frames then merges neighbouring frames into fewer, wider
 * rows and maps them through two matrices. Two helpers work out the window's size and how many
 * windows a recording needs. Each window has to be padded to the full fixed length before it is
 * uploaded, as the builders reject any other frame count.
 */
#include "arch/voxtral/encoder.h"

#include <algorithm>

#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::voxtral {

namespace {

constexpr int kEncoderGraphNodes = 8192;

ggml_tensor *dumped(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

} // namespace

// Q is the number of output rows per window. The reshape needs hidden size * frames to equal
// proj_input_dim * Q: with 1280 * 1500 and a factor of 4, that is 5120 * 375. The third dimension
// carries the windows and is 1 for a single one.
ggml_tensor *project_frames(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp, ggml_tensor *enc_out,
                            int64_t Q) {
    // Encoder frames are stored one after another, so each token's frames are already adjacent.
    ggml_tensor *stacked = ggml_reshape_3d(ctx, ggml_cont(ctx, enc_out), hp.proj_input_dim, Q, enc_out->ne[2]);
    ggml_tensor *h = ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj_1, stacked));
    return ggml_mul_mat(ctx, w.proj_2, h);
}

// Explicit hyperparameters win and missing ones are derived. With nothing but a 16000 Hz rate and
// a hop of 160, the 30-second default gives 480000 samples and 3000 frames. A zero in frames or
// tokens means that the values needed for the division were absent.
WindowGeometry window_geometry(const VoxtralHParams &hp) {
    WindowGeometry g;
    const int64_t seconds = hp.frontend_chunk_length > 0 ? hp.frontend_chunk_length : 30;
    g.samples = hp.frontend_n_samples > 0 ? hp.frontend_n_samples : seconds * hp.frontend_sample_rate;
    g.frames = hp.frontend_nb_max_frames > 0 ? hp.frontend_nb_max_frames
                                             : (hp.frontend_hop_length > 0 ? g.samples / hp.frontend_hop_length : 0);
    g.tokens = hp.enc_max_source_positions >= 1 && hp.proj_downsample_factor >= 1
                   ? hp.enc_max_source_positions / hp.proj_downsample_factor
                   : 0;
    return g;
}

// Rounds up, so a partly filled last window counts: with 480000-sample windows, 480000 samples
// need 1 and 480001 need 2. Empty audio or an unset window size still yields 1.
int64_t window_count(int64_t n_samples, int64_t window_samples) {
    if (window_samples < 1 || n_samples < 1) return 1;
    return std::max<int64_t>(1, (n_samples + window_samples - 1) / window_samples);
}

VoxtralEncoderGraph build_encoder_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                        int n_mel_frames, bool flash) {
    VoxtralEncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return g;
    }
    // The encoder works on half as many positions as there are mel frames, hence the even count
    // required above. A full window of 3000 frames gives 1500.
    const int T = n_mel_frames / 2;
    if (T != hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)", T,
                hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
        return g;
    }
    const int64_t Q = T / hp.proj_downsample_factor;
    g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames);
    ggml_set_name(g.mel_in, "enc.mel.in");
    ggml_set_input(g.mel_in);
    // mel_in keeps the mel bins of one frame adjacent, while the encoder wants time first.
    // ggml_transpose only swaps the strides, so ggml_cont writes out a contiguous copy.
    ggml_tensor *signal = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in)); // [F, mels]
    const WhisperEncTaps taps =
        whisper_encoder_forward(ctx, w.enc, w.enc_blocks, hp.enc_n_heads, signal, flash, {"enc.embed.out", "enc.out"});
    g.blocks = taps.blocks;
    g.enc_out = taps.output;
    // output and proj_out name the same tensor. Marking it as an output keeps the allocator from
    // reusing its memory before the caller reads it.
    g.output = g.proj_out = dumped(project_frames(ctx, w, hp, g.enc_out, Q), "proj.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    ggml_build_forward_expand(g.graph, g.enc_out);
    // Keeps the encoder output and per-block taps as explicit graph members beside the projection;
    // those already reached through it are not added twice.
    for (ggml_tensor *b : g.blocks) ggml_build_forward_expand(g.graph, b);
    return g;
}

// Same path as build_encoder_graph with the windows stacked in the third dimension, so every
// window must have the same frame count. It accepts flash attention only and leaves enc_out,
// proj_out and blocks unset.
VoxtralEncoderGraph build_encoder_graph_batched(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                                int n_mel_frames, int n_windows, bool flash) {
    VoxtralEncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_windows < 1 || !flash) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", n_mel_frames,
                n_windows, flash ? 1 : 0);
        return g;
    }
    const int T = n_mel_frames / 2;
    if (T != hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", T,
                hp.enc_max_source_positions);
        return g;
    }
    const int64_t Q = T / hp.proj_downsample_factor;
    ggml_tensor *mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames, n_windows);
    ggml_set_name(mel, "enc.mel.in.batched");
    ggml_set_input(mel);
    ggml_tensor *signal = ggml_cont(ctx, ggml_transpose(ctx, mel)); // [F, mels, windows]
    const WhisperEncTaps taps =
        whisper_encoder_forward(ctx, w.enc, w.enc_blocks, hp.enc_n_heads, signal, true, {"enc.embed.out", "enc.out"});
    ggml_tensor *out = project_frames(ctx, w, hp, taps.output, Q);
    ggml_set_name(out, "proj.out.batched");
    ggml_set_output(out);
    ggml_cgraph *graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(graph, out);
    // The record is filled only once the graph exists, so a failed creation returns it without
    // input or output tensors, unlike the single-window builder.
    g.mel_in = mel;
    g.output = out;
    g.graph = graph;
    return g;
}

} // namespace transcribe::voxtral
