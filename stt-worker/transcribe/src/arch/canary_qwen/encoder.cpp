/*
 * Describes the canary_qwen encoder to the shared encoder builder by copying the model's sizes
 * into a shape record and choosing the tensor names.
 */
#include "arch/canary_qwen/encoder.h"

namespace transcribe::canary_qwen {

void build_relpos_emb_host(std::vector<float> &table, std::vector<float> &scratch, int d_model, int T) {
    encdec::fill_positional_table(T, d_model, scratch, table);
}

// dec_hidden is passed as the output width because the projected vectors take the place of token
// embeddings in the prompt. The names set here are the ones callers use to find the tensors.
EncoderBuild build_encoder_graph(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                                 int n_mel_frames, int attn_type, bool flash, const char *backend_name) {
    encdec::NetShape shape;
    shape.tag = "canary_qwen";
    shape.enc_d_model = hp.enc_d_model;
    shape.enc_n_heads = hp.enc_n_heads;
    shape.enc_conv_kernel = hp.enc_conv_kernel;
    shape.subsampling_factor = hp.subsampling_factor;
    shape.num_mels = hp.num_mels;
    shape.dec_hidden = hp.dec_hidden;
    shape.dw_direct_default = true;
    shape.state_name = "enc.final";
    shape.state_transposed = true;
    shape.output_name = "perception.proj.out";
    shape.mid_is_half = true;
    return encdec::build_encoder_graph(ctx, w.enc, shape, n_mel_frames, attn_type, flash, backend_name);
}

} // namespace transcribe::canary_qwen
