// The canary_qwen encoder graph: the shared FastConformer encoder (8x convolution subsampler,
// relative-position conformer layers with folded batch norm, full attention) followed by the
// projection into the language model's embedding space.
#pragma once

#include <vector>

#include "arch/canary_qwen/model.h"
#include "blocks/encdec_net.h"
#include "ggml.h"

namespace transcribe::canary_qwen {

using EncoderBuild = encdec::EncoderGraph;

// The relative-position table of T encoder vectors: 2T - 1 rows of d values for the positions T - 1
// down to -(T - 1), sines in even and cosines in odd places.
void build_relpos_emb_host(std::vector<float> &table, std::vector<float> &scratch, int d_model, int T);

// Input "mel.in" [n_mel_frames, 128] (and "pos_emb.in" [enc_d_model, 2T - 1] with layers); output
// "perception.proj.out" [output_dim, T]. A record without graph means the build failed (logged).
EncoderBuild build_encoder_graph(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                                 int n_mel_frames, int attn_type, bool flash, const char *backend_name);

} // namespace transcribe::canary_qwen
