// The cohere_asr network on the shared encoder-decoder graphs: the encoder's state is "enc.final"
// and its projected output "enc_dec_proj.out", every decoder layer's output is observed, and the head
// is the token embedding.
#pragma once

#include "arch/cohere_asr/model.h"
#include "blocks/encdec_net.h"

namespace transcribe::cohere {

using encdec::BatchedStepGraph;
using encdec::DecoderGraph;
using encdec::EncoderGraph;
using encdec::StepGraph;
using encdec::fill_positional_table;
using encdec::find_causal_mask_input;

// Reduces the hyper-parameters to the few values the shared graphs need. The builders below call
// it afresh each time and hand the result to the function of the same name in encdec, so a change
// to the shape reaches every graph through this one place.
encdec::NetShape net_shape(const CohereHParams &hp);

inline EncoderGraph build_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                        int n_mel_frames, int flash_kv_type, bool flash, const char *backend_name) {
    return encdec::build_encoder_graph(ctx, w, net_shape(hp), n_mel_frames, flash_kv_type, flash, backend_name);
}
// Takes no token count and no past length: cross-attention keys and values depend on the encoder
// output alone, so they can serve all the decoding steps of an utterance.
inline DecoderGraph build_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                         const CohereKvCache &cache, int T_enc) {
    return encdec::build_cross_kv_graph(ctx, w, net_shape(hp), cache, T_enc);
}
// n_tokens is the number of tokens fed in this pass and n_past the number of positions before
// them.
inline DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                           const CohereKvCache &cache, int n_tokens, int n_past, int T_enc,
                                           bool argmax, bool flash) {
    return encdec::build_decoder_graph_kv(ctx, w, net_shape(hp), cache, n_tokens, n_past, T_enc, argmax, flash);
}
// Unlike build_decoder_graph_kv it is given neither a token count nor a past length, only the
// bound max_n_kv.
inline StepGraph build_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                  const CohereKvCache &cache, int max_n_kv, int T_enc, bool flash) {
    return encdec::build_step_graph(ctx, w, net_shape(hp), cache, max_n_kv, T_enc, flash);
}
inline DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                                 const CohereKvCache &cache, int T_max, int n) {
    return encdec::build_cross_kv_graph_batched(ctx, w, net_shape(hp), cache, T_max, n);
}
// T_max and n must agree with those given to build_cross_kv_graph_batched for the same cache.
inline BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                                 const CohereKvCache &cache, int n_kv, int T_max, int n, bool flash) {
    return encdec::build_step_graph_batched(ctx, w, net_shape(hp), cache, n_kv, T_max, n, flash);
}
// Takes no cache, so the whole sequence of seq_len tokens goes through in one pass.
inline DecoderGraph build_decoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                        int seq_len, int T_enc, bool flash) {
    return encdec::build_decoder_graph(ctx, w, net_shape(hp), seq_len, T_enc, flash);
}

} // namespace transcribe::cohere
