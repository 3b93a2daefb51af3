// The voxtral audio encoder: fixed windows of log-mel frames through the Whisper-style encoder, then a
// projector that lays `downsample_factor` consecutive encoder frames end to end and maps them to the
// decoder's width, one audio token each.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral/model.h"
#include "ggml.h"

namespace transcribe::voxtral {

// A run's window geometry (see `window_geometry`).
struct WindowGeometry {
    int64_t samples = 0; // W
    int64_t frames = 0;  // F, mel frames per window
    int64_t tokens = 0;  // Q, audio tokens per window
};

// W: "n_samples" when set, else ("chunk_length" or 30 seconds) at the sample rate; F: "nb_max_frames"
// when set, else W / hop; Q: positions / downsample (0 when either is below 1). All in 64 bits.
WindowGeometry window_geometry(const VoxtralHParams &hp);

// Windows a clip of n samples fills: at least one.
int64_t window_count(int64_t n_samples, int64_t window_samples);

struct VoxtralEncoderGraph {
    ggml_tensor *mel_in = nullptr; // "enc.mel.in" F32 [mels, F], frame after frame
    ggml_tensor *output = nullptr; // the projector's output
    ggml_tensor *enc_out = nullptr;  // "enc.out" [d, F / 2]
    ggml_tensor *proj_out = nullptr; // "proj.out" [hidden, Q]
    std::vector<ggml_tensor *> blocks; // "enc.block.%d.out"
    ggml_cgraph *graph = nullptr;
};

// One window of F frames (F / 2 must equal the positions); an empty record after a logged line.
VoxtralEncoderGraph build_encoder_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                        int n_mel_frames, bool flash);

// `windows` windows of F frames each in one graph, flash attention only: input "enc.mel.in.batched"
// [mels, F, windows], output "proj.out.batched" [hidden, Q, windows]; only the input, the output and
// the graph are set. An empty record after a logged line.
VoxtralEncoderGraph build_encoder_graph_batched(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                                int n_mel_frames, int n_windows, bool flash);

// The projector over encoder frames [d, T, windows]: Q tokens of `downsample_factor` frames laid end to
// end per window, [hidden, Q, windows]; no biases.
ggml_tensor *project_frames(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp, ggml_tensor *enc_out,
                            int64_t Q);

} // namespace transcribe::voxtral
