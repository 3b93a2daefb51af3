// The granite_speech_nar encoder and projector graphs: stacked mel frames through the block-attention
// conformer with its mid-depth CTC bypass, the BPE head over windows of frames weighted by how little
// the CTC head calls them blank, the chosen layers captured side by side; then per-layer norms, a
// projection, and per window a few mean-pooled queries that cross-attend to the window's frames.
#include "arch/granite_speech_nar/encoder.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "blocks/shaw_conformer.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::granite_nar {

namespace {

using granite_conformer::layer_norm_eps;
using granite_conformer::linear;

// Builds two separate graphs, the encoder's and the projector's, and moves data into and out of
// them. Each graph is built, allocated, filled by its upload function, computed and then read.
// Between the two, the concatenated encoder layers travel through a plain float vector, from
// read_encoder_layers to upload_projector_inputs, so both graphs must be built for the same number
// of frames. Tensors that are read back are flagged as outputs, because the allocator may
// otherwise reuse their memory during compute. A failed build logs a line and returns a struct
// whose graph is null.
constexpr size_t kEncoderNodes = 16384;
constexpr size_t kProjectorNodes = 4096;

ggml_tensor *new_input(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor *named_output(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// The cast adds a node only when the weight is stored in another type.
ggml_tensor *as_f32(ggml_context *ctx, ggml_tensor *t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Appends to the list of the EncoderBuild it was made from, so it must not outlive that struct.
// The recorded tensors are expanded into the graph at the end of the build, which gets them
// computed even if no output depends on them.
struct Dumps {
    std::vector<std::pair<std::string, ggml_tensor *>> &list;

    ggml_tensor *add(ggml_tensor *t, const std::string &name) {
        ggml_set_name(t, name.c_str());
        debug::mark_tensor_for_dump(t);
        list.emplace_back(name, t);
        return t;
    }
    ggml_tensor *block(ggml_tensor *t, int i, const char *what) {
        char name[64];
        std::snprintf(name, sizeof(name), "enc.block.%d.%s", i, what);
        return add(t, name);
    }
};

// The BPE head over the final frames x [H, T]: each frame weighted by its non-blank probability,
// windows of W frames (the last padded with zero-weight frames), the weighted mean of each window's
// frames, and the head's class of each window, chunk by chunk.
void bpe_window_head(ggml_context *ctx, const GraniteNarWeights &w, int64_t W, ggml_tensor *x, ggml_tensor *blank,
                     EncoderBuild &out) {
    // Rounds up to whole windows: T = 10 and W = 4 give n_w = 3 and pad = 2.
    const int64_t H = x->ne[0], T = x->ne[1], n_w = (T + W - 1) / W, pad = n_w * W - T;
    // Computes 1 - blank for each frame, so a frame that is surely blank weighs nothing.
    ggml_tensor *weight = ggml_scale_bias(ctx, blank, -1.0f, 1.0f); // [T]
    if (pad > 0) {
        // Weights grow along axis 0 and frames along axis 1, both with zeros. A padded frame
        // therefore has no share in its window, and the last mean is taken over real frames alone.
        weight = ggml_pad(ctx, weight, static_cast<int>(pad), 0, 0, 0);
        x = ggml_pad(ctx, x, 0, static_cast<int>(pad), 0, 0);
    }
    weight = ggml_reshape_2d(ctx, weight, W, n_w);
    ggml_tensor *mass = ggml_sum_rows(ctx, weight); // [1, n_w]
    out.bpe_window_mass = named_output(ggml_cont_1d(ctx, mass, n_w), "enc.bpe_window_mass");
    // Weights 0.6, 0.2, 0, 0 have mass 0.8 and shares 0.75, 0.25, 0, 0. The floor keeps a window
    // of pure blanks from dividing zero by zero: its shares, and so its pooled vector, come out
    // zero. The mass reported above is the unclamped one.
    ggml_tensor *share = ggml_div(ctx, weight, ggml_clamp(ctx, mass, 1e-9f, FLT_MAX)); // [W, n_w]
    // ggml_mul_mat sums over axis 0, so the frame axis has to come first: [H, W, n_w] becomes [W,
    // H, n_w]. The copy is needed because its first operand may not be a transposed view.
    ggml_tensor *frames = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, H, W, n_w), 1, 0, 2, 3));
    // The third axis works as a batch, so each window's frames meet only that window's shares.
    ggml_tensor *pooled = ggml_mul_mat(ctx, frames, ggml_reshape_3d(ctx, share, W, 1, n_w)); // [H, 1, n_w]
    out.bpe_pooled = pooled = ggml_cont_2d(ctx, pooled, H, n_w);
    ggml_set_name(pooled, "enc.bpe_pooled");
    out.bpe_argmax = causal_lm::argmax_chunks(ctx, w.ctc_bpe_w, w.ctc_bpe_b, pooled, k_argmax_chunk);
    out.n_windows = static_cast<int32_t>(n_w);
}

} // namespace

// Splits the T frames into attention blocks of C, runs the conformer layers in order and sends the
// stream through the CTC bypass once, at mid depth. Captured layers are joined into cat_out, while
// the CTC and BPE results are side branches with roots of their own.
EncoderBuild build_encoder_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                 int32_t T, bool /*flash*/) {
    EncoderBuild out;
    const int64_t C = hp.enc_context_size, H = hp.enc_hidden;
    const int n_layers = hp.enc_n_layers;
    // The loop below indexes enc_blocks up to n_layers - 1, so the loaded block count has to agree
    // with the hyper-parameter. C is tested here because the block count divides by it.
    if (ctx == nullptr || T < 1 || C < 1 || static_cast<int>(w.enc_blocks.size()) != n_layers) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: invalid arg (T=%d)", T);
        return out;
    }
    Dumps dumps{out.dumps};
    // T = 450 and C = 200 give three blocks, the last holding 50 frames, and a zero_pad of 150. T
    // = 400 gives two full blocks, a last length of 200 and no zero_pad.
    const int64_t nb = (int64_t{T} + C - 1) / C;
    out.n_blocks = static_cast<int32_t>(nb);
    out.last_block_len = static_cast<int32_t>(T - C * (nb - 1));
    out.mel_in = new_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
    // Two positions in a block of C lie between -(C - 1) and C - 1 apart, which makes 2C - 1
    // distances.
    out.pos_rows = new_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
    out.last_block_mask = new_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, nb), "enc.last_block_mask");
    if (T < nb * C) out.zero_pad = new_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, nb * C - T), "enc.zero_pad");

    ggml_tensor *x = dumps.add(linear(ctx, w.input_linear_w, w.input_linear_b, out.mel_in), "enc.input_linear.out");

    std::vector<int32_t> resolved;
    // With 16 layers, the entries 4 and -1 become blocks 3 and 15. The order of the entries is
    // kept, since it sets the order of the concatenation.
    for (int32_t e : hp.enc_layer_indices) resolved.push_back(resolve_layer_index(e, n_layers));
    std::vector<ggml_tensor *> captured(resolved.size(), nullptr);

    const granite_conformer::ShawLayerDims dims = encoder_dims(hp);
    const granite_conformer::ShawBlocks blocks{out.zero_pad, out.last_block_mask, out.pos_rows,
                                               static_cast<int32_t>(C), out.n_blocks, T};
    const int middle = n_layers / 2;
    for (int i = 0; i < n_layers; ++i) {
        granite_conformer::ShawLayerTaps taps;
        x = granite_conformer::shaw_conformer_layer(ctx, w.enc_blocks[static_cast<size_t>(i)], dims, x, blocks, true,
                                                    &taps);
        // An empty build is returned so that the caller never sees pointers into a half-made
        // graph.
        if (x == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: block %d could not be built", i);
            return EncoderBuild{};
        }
        if (i == 0) {
            dumps.block(taps.post_ff1, i, "post_ff1");
            dumps.block(taps.post_attn, i, "post_attn");
            dumps.block(taps.post_conv, i, "post_conv");
            dumps.block(taps.post_ff2, i, "post_ff2");
        }
        if (i == 0 || i == middle - 1 || i == middle || i == n_layers - 1) dumps.block(x, i, "out");
        // With 16 layers the bypass follows block 7, the eighth. A single layer has no block
        // before the middle, so the CTC outputs stay null and the BPE head is skipped too.
        if (n_layers >= 2 && i == middle - 1) {
            const granite_conformer::MidCtc ctc =
                granite_conformer::mid_ctc_bypass(ctx, w.ctc_proj_w, w.ctc_proj_b, w.ctc_bypass_w, w.ctc_bypass_b, x);
            out.ctc_logits = dumps.add(ctc.logits, "enc.ctc_logits");
            ggml_set_output(out.ctc_logits);
            // Class 0 of every frame: the blank the BPE head weighs frames by.
            ggml_tensor *blank = ggml_view_2d(ctx, ctc.probs, 1, T, ctc.probs->nb[1], 0);
            // The view takes one value from each row and is strided; the copy packs the T values
            // so that they can be reshaped and read back as one run.
            out.mid_blank_probs = named_output(ggml_cont_1d(ctx, blank, T), "enc.mid_blank_probs");
            x = ctc.out;
        }
        // Runs after the bypass, so a capture of block middle - 1 holds the stream with the CTC
        // feedback, whereas the dump of that block's output was taken before it. An index listed
        // twice fills both of its slots.
        for (size_t j = 0; j < resolved.size(); ++j) {
            if (resolved[j] == i) captured[j] = x;
        }
    }

    if (w.ctc_bpe_w != nullptr && out.mid_blank_probs != nullptr && hp.enc_bpe_pool_window > 0) {
        bpe_window_head(ctx, w, hp.enc_bpe_pool_window, x, out.mid_blank_probs, out);
    }

    ggml_tensor *cat = nullptr;
    for (size_t j = 0; j < captured.size(); ++j) {
        // A slot is still empty when its entry resolved to -1, which matches no block.
        if (captured[j] == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                    hp.enc_layer_indices[j]);
            return EncoderBuild{};
        }
        // Joins along the feature axis: two layers of width 1024 give [2048, T]. The projector
        // applies its per-layer norms by position, so slot j must stay layer j.
        cat = cat == nullptr ? captured[j] : ggml_concat(ctx, cat, captured[j], 0);
    }
    if (cat == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: no layer index to capture");
        return EncoderBuild{};
    }
    // With a single captured layer, cat is that block's own output; the copy gives cat_out a
    // tensor and a name of its own.
    out.cat_out = named_output(ggml_cont(ctx, cat), "enc.cat_out");

    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    ggml_build_forward_expand(out.graph, out.cat_out);
    // cat_out does not depend on these branches, so expanding it alone would leave them out of the
    // graph. Tensors already in the graph are not added twice.
    for (ggml_tensor *t : {out.ctc_logits, out.mid_blank_probs, out.bpe_window_mass, out.bpe_pooled}) {
        if (t != nullptr) ggml_build_forward_expand(out.graph, t);
    }
    for (ggml_tensor *t : out.bpe_argmax) ggml_build_forward_expand(out.graph, t);
    for (const auto &d : out.dumps) ggml_build_forward_expand(out.graph, d.second);
    return out;
}

void upload_encoder_inputs(const EncoderBuild &b, const GraniteNarHParams &hp, const std::vector<float> &stacked) {
    // The copy length comes from the tensor, so `stacked` must hold at least enc_input_dim * T
    // values.
    ggml_backend_tensor_set(b.mel_in, stacked.data(), 0, ggml_nbytes(b.mel_in));
    const auto T = static_cast<int32_t>(b.mel_in->ne[1]);
    // Passes the same block geometry the graph was built with, so the mask, padding and position
    // rows fit their tensors.
    granite_conformer::upload_shaw_blocks(
        {b.zero_pad, b.last_block_mask, b.pos_rows, hp.enc_context_size, b.n_blocks, T}, hp.enc_max_pos_emb);
}

// Clears both vectors first, so a graph without BPE windows cannot leave an earlier clip's results
// in them. Afterwards masses[i] and ids[i] describe the same window.
void read_window_hypothesis(const EncoderBuild &b, std::vector<float> &masses, std::vector<int32_t> &ids) {
    masses.clear();
    ids.clear();
    if (b.bpe_window_mass == nullptr || b.n_windows < 1) return;
    masses.resize(static_cast<size_t>(b.n_windows));
    ggml_backend_tensor_get(b.bpe_window_mass, masses.data(), 0, masses.size() * sizeof(float));
    ids = causal_lm::read_argmax_chunks(b.bpe_argmax);
}

void read_encoder_layers(const EncoderBuild &b, std::vector<float> &out) {
    out.resize(static_cast<size_t>(ggml_nelements(b.cat_out)));
    ggml_backend_tensor_get(b.cat_out, out.data(), 0, out.size() * sizeof(float));
}

// Normalises and projects the concatenated layers, cuts them into windows of B frames, and turns
// each window into Q = B / rate embeddings. The queries start as means of the frames and are
// refined by cross-attention to their own window.
ProjectorBuild build_projector_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                     int32_t T) {
    ProjectorBuild out;
    const int64_t P = hp.prj_hidden, heads = hp.prj_n_heads;
    // heads < 1 is tested first, so the remainder is never taken by zero.
    if (heads < 1 || P % heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
                hp.prj_n_heads);
        return out;
    }
    const int64_t B = hp.prj_block_size, rate = hp.prj_downsample_rate;
    const int64_t Ep = hp.prj_encoder_dim, L = static_cast<int64_t>(w.prj_layer_norm_w.size());
    if (ctx == nullptr || T < 1 || B < 1 || rate < 1 || B % rate != 0 || L < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: invalid arg (T=%d, block_size=%d, downsample_rate=%d)",
                T, hp.prj_block_size, hp.prj_downsample_rate);
        return out;
    }
    // T = 100, B = 15 and rate = 5 give 7 windows, 5 padded frames, 3 queries per window and 21
    // tokens.
    const int64_t n_win = (int64_t{T} + B - 1) / B, pad = n_win * B - T, Q = B / rate;
    out.n_tokens = static_cast<int32_t>(n_win * Q);
    const float eps = hp.prj_layernorm_eps;

    // Every fed layer normalised with its own weights: [Ep, L, T] against [Ep, L].
    out.enc_in = new_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Ep * L, T), "proj.enc_in");
    // Stacks the L norm vectors into [Ep, L], so one broadcast normalises all layers at once. The
    // normalisation runs over Ep, which keeps the layers' statistics apart.
    ggml_tensor *norm_w = w.prj_layer_norm_w[0], *norm_b = w.prj_layer_norm_b[0];
    for (int64_t i = 1; i < L; ++i) {
        norm_w = ggml_concat(ctx, norm_w, w.prj_layer_norm_w[static_cast<size_t>(i)], 1);
        norm_b = ggml_concat(ctx, norm_b, w.prj_layer_norm_b[static_cast<size_t>(i)], 1);
    }
    ggml_tensor *x = ggml_reshape_3d(ctx, out.enc_in, Ep, L, T);
    x = layer_norm_eps(ctx, x, ggml_reshape_3d(ctx, norm_w, Ep, L, 1), ggml_reshape_3d(ctx, norm_b, Ep, L, 1), eps);
    x = linear(ctx, w.prj_layer_projector_w, w.prj_layer_projector_b, ggml_reshape_2d(ctx, x, Ep * L, T));
    x = ggml_gelu(ctx, x);
    // Padding comes after the projection and the GELU, so padded frames are exact zeros; padded
    // earlier, they would pick up the projector's bias. They still count in the means below: a
    // group made only of padding starts from its learned query alone.
    if (pad > 0) {
        out.t_pad_zero = new_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, pad), "proj.t_pad_zero");
        x = ggml_concat(ctx, x, out.t_pad_zero, 1);
    }
    ggml_tensor *s = ggml_reshape_3d(ctx, x, P, B, n_win);
    // Window positions go into the keys and values only; the query means below are taken from s
    // without them.
    ggml_tensor *kv = ggml_add(ctx, s, as_f32(ctx, w.prj_window_positions));

    // One query per group of `rate` frames of a window: their mean plus the learned query.
    ggml_tensor *groups = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, s, P, rate, Q, n_win), 1, 0, 2, 3));
    // ggml_mean averages over axis 0, which is why the permutation put the `rate` frames there.
    // [rate, P, Q, n_win] shrinks to one value per feature and is reshaped to [P, Q, n_win].
    ggml_tensor *q = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), P, Q, n_win);
    q = ggml_add(ctx, q, as_f32(ctx, w.prj_query));

    const auto dh = static_cast<int32_t>(P / heads);
    // Each block normalises the queries, adds the cross-attention result, then normalises again
    // and adds the feed-forward result. kv is never updated, so all blocks look at the same
    // frames, and the queries do not attend to one another.
    for (const GraniteNarProjBlock &k : w.prj_blocks) {
        ggml_tensor *a = layer_norm_eps(ctx, q, k.norm_attn_w, k.norm_attn_b, eps);
        ggml_tensor *att = granite_conformer::window_attention(ctx, linear(ctx, k.q_w, k.q_b, a),
                                                               linear(ctx, k.k_w, k.k_b, kv),
                                                               linear(ctx, k.v_w, k.v_b, kv), hp.prj_n_heads, dh);
        q = ggml_add(ctx, q, linear(ctx, k.o_w, k.o_b, att));
        ggml_tensor *f = layer_norm_eps(ctx, q, k.norm_ffn_w, k.norm_ffn_b, eps);
        q = ggml_add(ctx, q, linear(ctx, k.fc2_w, k.fc2_b, ggml_silu(ctx, linear(ctx, k.fc1_w, k.fc1_b, f))));
    }
    out.qformer_out = q;
    ggml_set_name(q, "proj.qformer.out");
    debug::mark_tensor_for_dump(q);
    ggml_tensor *normed = layer_norm_eps(ctx, q, w.prj_out_norm_w, w.prj_out_norm_b, eps);
    // Flattening keeps the embeddings in time order: with Q = 3, query 1 of window 2 is token 7.
    out.out = linear(ctx, w.prj_out_linear_w, w.prj_out_linear_b, ggml_reshape_2d(ctx, normed, P, n_win * Q));
    ggml_set_name(out.out, "proj.out");
    debug::mark_tensor_for_dump(out.out);
    ggml_set_output(out.out);

    out.graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return ProjectorBuild{};
    }
    ggml_build_forward_expand(out.graph, out.out);
    ggml_build_forward_expand(out.graph, out.qformer_out);
    return out;
}

void upload_projector_inputs(const ProjectorBuild &b, const std::vector<float> &encoder_layers) {
    // `encoder_layers` must come from an encoder run with the same T, because the tensor's size
    // decides how much is copied.
    ggml_backend_tensor_set(b.enc_in, encoder_layers.data(), 0, ggml_nbytes(b.enc_in));
    if (b.t_pad_zero != nullptr) {
        // Allocated graph memory is not cleared, so the zeros have to be written. The tensor is
        // null when T fills its last window.
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(b.t_pad_zero)), 0.0f);
        ggml_backend_tensor_set(b.t_pad_zero, zeros.data(), 0, ggml_nbytes(b.t_pad_zero));
    }
}

void read_audio_embeddings(const ProjectorBuild &b, int32_t n_audio, std::vector<float> &out) {
    // A negative count gives an empty result and one above n_tokens is cut to n_tokens, so the
    // number of embeddings returned is out.size() divided by the row width, not always n_audio.
    // Cutting also drops tokens that stand for padding.
    const int64_t n = std::clamp<int64_t>(n_audio, 0, b.out->ne[1]);
    out.resize(static_cast<size_t>(n * b.out->ne[0]));
    ggml_backend_tensor_get(b.out, out.data(), 0, out.size() * sizeof(float));
}

} // namespace transcribe::granite_nar
