// The sensevoice encoder graph: the four prefix rows joined in front of the stacked filterbank frames,
// scaled and given sinusoidal positions, one projecting SANM block into the model width, the main
// residual blocks and their norm, the tp blocks and their norm, then the CTC head's log-probabilities.
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "arch/sensevoice/model.h"
#include "blocks/sanm.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::sensevoice {

namespace {

// Node capacity of the graph. ggml does not grow a graph, so a deeper model or more operations per
// block must still fit.
constexpr int kGraphNodes = 8192;

// Names a tensor, marks it for dumping and records it in the graph's tap list. It keeps a
// reference, so it must not outlive the graph struct it was made for.
struct Taps {
    SenseVoiceEncoderGraph &g;
    void operator()(ggml_tensor *t, const std::string &name) const {
        ggml_set_name(t, name.c_str());
        debug::mark_tensor_for_dump(t);
        g.taps.emplace_back(name, t);
    }
};

// The first, middle and last block of a list of n: the indices whose outputs are tapped.
std::set<int> tapped_blocks(int n) {
    if (n < 1) return {};
    // The set merges equal indices: 50 blocks give 0, 25 and 49, two give 0 and 1, and a single
    // block gives just 0.
    return {0, n / 2, n - 1};
}

// Residual SANM blocks over x, tapping "<prefix>.%d.out" at the first, middle and last block.
ggml_tensor *residual_blocks(ggml_context *ctx, ggml_tensor *x, const std::vector<SenseVoiceBlock> &blocks,
                             const sanm::SanmBlockParams &p, const char *prefix, const Taps &tap) {
    const std::set<int> tapped = tapped_blocks(static_cast<int>(blocks.size()));
    // A block that cannot be built yields null, which ends the loop and is passed on to the
    // caller. An empty list returns x unchanged.
    for (size_t i = 0; i < blocks.size() && x != nullptr; ++i) {
        x = sanm::sanm_block_residual(ctx, x, blocks[i], p);
        if (x != nullptr && tapped.count(static_cast<int>(i)) != 0) {
            tap(x, std::string(prefix) + "." + std::to_string(i) + ".out");
        }
    }
    return x;
}

} // namespace

// Only describes the computation; the caller allocates the graph, fills the inputs and runs it.
// Failure shows as a null `graph`, which must be checked before anything else in the result is
// used.
SenseVoiceEncoderGraph build_encoder_graph(ggml_context *ctx, const SenseVoiceWeights &w, const SenseVoiceHParams &hp,
                                           int n_lfr_frames, int n_batch, bool batch_masks) {
    SenseVoiceEncoderGraph g;
    if (ctx == nullptr || n_lfr_frames < 1 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void *>(ctx), n_lfr_frames, n_batch);
        return g;
    }
    const Taps tap{g};
    // Sizes in ggml order, innermost first. Tp counts the prefix rows too, so masks and positions
    // must cover them as well as the frames.
    const int64_t T = n_lfr_frames, B = n_batch, Tp = T + kPrefixFrames, I = hp.d_input;

    g.features = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, I, T, B);
    ggml_set_name(g.features, "frontend.in");
    ggml_set_input(g.features);
    tap(g.features, "frontend.fbank.lfr.cmvn.out");

    // A batch of one has no shorter neighbour to pad for, so it gets no masks even when they are
    // asked for. Both masks hold one value per position and batch entry, in different layouts.
    if (batch_masks && B > 1) {
        g.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B);
        ggml_set_name(g.attn_mask, "batch.attn_pad_mask");
        ggml_set_input(g.attn_mask);
        g.conv_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, B);
        ggml_set_name(g.conv_mask, "batch.conv_pad_mask");
        ggml_set_input(g.conv_mask);
    }
    const auto index_input = [ctx](int64_t n, const char *name) {
        ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    };
    g.lid_idx = index_input(1, "prefix.lid_idx");
    g.event_emo_idx = index_input(2, "prefix.event_emo_idx");
    g.textnorm_idx = index_input(1, "prefix.textnorm_idx");
    g.pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, Tp);
    ggml_set_name(g.pe, "pe.in");
    ggml_set_input(g.pe);

    // The three lookups read the same embedding table and give 1 + 2 + 1 rows; their sum must
    // equal kPrefixFrames, or the reshapes below fail.
    ggml_tensor *lid = ggml_get_rows(ctx, w.embed, g.lid_idx);
    tap(lid, "enc.prefix.lid_emb");
    ggml_tensor *event_emo = ggml_get_rows(ctx, w.embed, g.event_emo_idx);
    tap(event_emo, "enc.prefix.event_emo_emb");
    ggml_tensor *textnorm = ggml_get_rows(ctx, w.embed, g.textnorm_idx);
    tap(textnorm, "enc.prefix.textnorm_emb");

    ggml_tensor *x;
    // Both branches join along dimension 1, time, in the same order: lid, event_emo, textnorm,
    // frames. A batch shares one prefix, which is repeated B times first because ggml_concat needs
    // the other dimensions to match.
    if (B == 1) {
        ggml_tensor *head = ggml_concat(ctx, lid, event_emo, 1);
        ggml_tensor *tail = ggml_concat(ctx, textnorm, ggml_reshape_2d(ctx, g.features, I, T), 1);
        x = ggml_reshape_3d(ctx, ggml_concat(ctx, head, tail, 1), I, Tp, 1);
    } else {
        ggml_tensor *prefix = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), textnorm, 1); // [I, 4]
        prefix = ggml_repeat(ctx, ggml_reshape_3d(ctx, prefix, I, kPrefixFrames, 1),
                             ggml_new_tensor_3d(ctx, GGML_TYPE_F32, I, kPrefixFrames, B));
        x = ggml_concat(ctx, prefix, g.features, 1);
    }
    tap(x, "enc.input.with_prefix");
    // The scaling comes before the addition, so the positions themselves stay unscaled. The factor
    // uses the model width although the rows are still d_input wide.
    x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.pe);
    tap(x, "enc.embed.out");

    const bool masked = g.attn_mask != nullptr;
    const sanm::SanmBlockParams p{hp.n_heads, hp.d_model, hp.kernel_size, g.attn_mask, g.conv_mask, !masked};
    // This block stands apart from the lists because it changes the width from d_input to d_model;
    // a residual block adds its input to its output and needs equal widths.
    x = sanm::sanm_block_projection(ctx, x, w.encoders0, p);
    if (x == nullptr) return {};
    tap(x, "enc.encoders0.0.out");
    x = residual_blocks(ctx, x, w.encoders, p, "enc.encoders", tap);
    if (x == nullptr) return {};
    x = sanm::sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b);
    tap(x, "enc.after_norm.out");
    x = residual_blocks(ctx, x, w.tp_encoders, p, "enc.tp_encoders", tap);
    if (x == nullptr) return {};
    x = sanm::sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b);
    tap(x, "enc.tp_norm.out");

    ggml_tensor *head = ggml_mul_mat(ctx, w.ctc_w, x);
    // With half-precision weights the product is asked to run in F32, as F16 accumulation on some
    // backends can lose accuracy or overflow.
    if (w.ctc_w->type == GGML_TYPE_F16) ggml_prec_set_acc(head, GGML_PREC_F32);
    ggml_tensor *logits = ggml_add(ctx, head, w.ctc_b);
    tap(logits, "ctc.logits.raw");
    // The softmax runs over dimension 0, the vocabulary, separately for each position.
    g.output = ggml_log(ctx, ggml_soft_max(ctx, logits));
    tap(g.output, "ctc.log_probs");
    // Marking the output keeps the allocator from reusing its memory before the caller reads it.
    ggml_set_output(g.output);

    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Walks back from the output and adds what it depends on, so a tensor that does not feed the
    // output would not be computed.
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace transcribe::sensevoice
