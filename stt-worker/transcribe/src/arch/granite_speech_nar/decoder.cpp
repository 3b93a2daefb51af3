// The granite_speech_nar language-model graph; see decoder.h.
#include "arch/granite_speech_nar/decoder.h"

#include "blocks/causal_lm_blocks.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::granite_nar {

namespace {

// Builds the graph for one pass over audio embeddings followed by text tokens; allocation, upload
// and compute are left to the caller. The two inputs are joined along the position axis, scaled
// and run through the shared bidirectional layers, and only the text tail reaches the final norm
// and the vocabulary product. That product uses the token embedding table again, so one tensor is
// both lookup and output head. The `logits` flag decides whether the full logits or the chunked
// argmax is filled; the other stays empty.
constexpr size_t kForwardNodes = 16384;
// Text positions per vocabulary product when the logits are not asked for.
constexpr int64_t kTextArgmaxChunk = 256;

// n1 = 0 asks for a one-dimensional tensor. The input flag makes the allocator give the tensor
// memory before the graph runs, so the caller can upload into it.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

} // namespace

ForwardBuild build_forward_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                 int32_t n_audio, int32_t n_text, bool flash, bool logits) {
    ForwardBuild g;
    if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return g;
    }
    g.graph = ggml_new_graph_custom(ctx, kForwardNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t D = hp.dec_hidden;
    g.n_audio = n_audio;
    g.n_text = n_text;
    g.n_total = n_audio + n_text;
    g.audio_in = input(ctx, GGML_TYPE_F32, D, n_audio, "dec.audio_in");
    g.text_ids = input(ctx, GGML_TYPE_I32, n_text, 0, "dec.text_ids");
    g.positions = input(ctx, GGML_TYPE_I32, g.n_total, 0, "dec.positions");

    ggml_tensor *text = ggml_get_rows(ctx, w.token_embd, g.text_ids);
    // ggml_concat takes operands of one type only, and audio_in is F32.
    if (text->type != GGML_TYPE_F32) text = ggml_cast(ctx, text, GGML_TYPE_F32);
    g.flat_embeds = ggml_concat(ctx, g.audio_in, text, 1);
    ggml_set_name(g.flat_embeds, "dec.flat_embeds");
    debug::mark_tensor_for_dump(g.flat_embeds);
    ggml_build_forward_expand(g.graph, g.flat_embeds);
    ggml_tensor *x = ggml_scale(ctx, g.flat_embeds, hp.dec_embedding_multiplier);
    const causal_lm::BlockParams p = causal_lm::granite_block_params_of(hp);
    x = causal_lm::bidirectional_layers(ctx, x, w.dec_blocks, p, g.positions, flash);

    // Only the text positions are read out; the norm is per position, so cutting first is the same.
    ggml_tensor *tail = ggml_view_2d(ctx, x, D, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]);
    // With 100 audio and 20 text positions the view starts at row 100, and y is [D, 20].
    ggml_tensor *y = ggml_mul(ctx, ggml_rms_norm(ctx, tail, hp.dec_rms_norm_eps), w.output_norm);
    if (logits) {
        ggml_tensor *l = ggml_mul_mat(ctx, w.token_embd, y);
        // Half-precision sums over D products can overflow or lose digits, so F32 accumulation is
        // requested.
        if (w.token_embd->type == GGML_TYPE_F16) ggml_prec_set_acc(l, GGML_PREC_F32);
        // A scaling of zero or less counts as none, which also rules out a division by zero. A
        // scaling of 8 multiplies the logits by 0.125.
        if (hp.dec_logits_scaling > 0.0f && hp.dec_logits_scaling != 1.0f) {
            l = ggml_scale(ctx, l, 1.0f / hp.dec_logits_scaling);
        }
        g.logits = l;
        ggml_set_name(g.logits, "dec.text_logits");
        debug::mark_tensor_for_dump(g.logits);
        ggml_set_output(g.logits);
        ggml_build_forward_expand(g.graph, g.logits);
    } else {
        // A positive divisor does not move the argmax, so the chunks read the plain product.
        g.argmax = causal_lm::argmax_chunks(ctx, w.token_embd, nullptr, y, kTextArgmaxChunk);
        // No chunk depends on another, so each is expanded on its own or it would not be computed.
        for (ggml_tensor *ids : g.argmax) ggml_build_forward_expand(g.graph, ids);
    }
    return g;
}

} // namespace transcribe::granite_nar
