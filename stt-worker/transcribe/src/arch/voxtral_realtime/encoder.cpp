/*
 * Builds the ggml graphs that turn mel frames into audio embeddings of the decoder's width. Two
 * causal convolutions halve the frame rate, pre-norm attention layers with rotary positions
 * follow, and groups of neighbouring frames are then stacked and projected. Whole clips go through
 * one graph, alone or batched. For streaming, the work is split into an embedder chunk graph,
 * which carries convolution state in small caches, and an encoder chunk graph, which keeps earlier
 * keys and values in a ring. Chunks must therefore run in order, each with the state the previous
 * one left. A null graph in the result means the build failed.
 */
#include "arch/voxtral_realtime/encoder.h"

#include <cmath>
#include <string>

#include "blocks/conformer_prims.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::voxtral_realtime {

namespace {

constexpr int kEncoderNodes = 8192;
constexpr int kEmbedderNodes = 2048;

// Asks for F32 precision when the weight is half precision, since half-precision sums lose digits
// and overflow beyond 65504. Other weight types keep the default.
ggml_tensor *matmul(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    ggml_tensor *r = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(r, GGML_PREC_F32);
    return r;
}

// A null bias is allowed and means none; the key projection uses that.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = matmul(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Takes one to three sizes; the default case reads n[2], so it relies on a third being there. The
// pointer from begin() stays valid because the list's array outlives the call.
ggml_tensor *input(ggml_context *ctx, ggml_type type, std::initializer_list<int64_t> ne, const char *name) {
    const int64_t *n = ne.begin();
    ggml_tensor *t = nullptr;
    switch (ne.size()) {
    case 1: t = ggml_new_tensor_1d(ctx, type, n[0]); break;
    case 2: t = ggml_new_tensor_2d(ctx, type, n[0], n[1]); break;
    default: t = ggml_new_tensor_3d(ctx, type, n[0], n[1], n[2]); break;
    }
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Convolution over time-innermost x [T, C, B] with `left` zero frames in front and none behind, then
// the bias (one per output channel) and the exact GELU.
ggml_tensor *causal_conv(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int left,
                         int stride) {
    // Padding only in front means an output frame never depends on later input. Streaming callers
    // pass left = 0 because they prepend real earlier frames instead.
    if (left > 0) x = ggml_pad_ext(ctx, x, left, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor *y = conformer::conv_1d_f32(ctx, kernel, x, stride, 0, 1); // [T', OC, B]
    // The bias becomes [1, OC] so that it broadcasts along time; left as [OC] it would line up
    // with the time axis.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

// The stem over mel [M, F, B]: encoder frames [d, T_enc, B].
ggml_tensor *stem(ggml_context *ctx, const Weights &w, ggml_tensor *mel) {
    // The convolution runs along the innermost dimension, so time has to move there.
    // ggml_transpose only changes strides, and ggml_cont makes the data match them.
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, mel)); // [F, M, B]
    // Frame counts for 8 mel frames: padding gives 10 and the first convolution returns 8, then
    // padding gives 9 and the second, with stride 2, returns 4.
    x = causal_conv(ctx, x, w.conv0_w, w.conv0_b, 2, 1);
    x = causal_conv(ctx, x, w.conv1_w, w.conv1_b, 1, 2);
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // [d, T_enc, B]
}

// Multi-head attention of q [hd, H, Tq, B] over keys and values [hd, Tk, H, B] with the additive mask
// [Tk, Tq]; the heads concatenated: [H * hd, Tq, B].
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, int hd,
                    bool flash) {
    const int64_t H = q->ne[1], Tq = q->ne[2], B = q->ne[3];
    // Keeps the size of the dot products independent of the head width; for hd = 64 the factor is
    // 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor *qp = ggml_permute(ctx, q, 0, 2, 1, 3); // [hd, Tq, H, B]
    // Both branches return the same shape. The fused operator takes v as it is, while the manual
    // path has to transpose it.
    if (flash) {
        ggml_tensor *fa = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f); // [hd, H, Tq, B]
        ggml_prec_set_acc(fa, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, fa, H * hd, Tq, B);
    }
    // k may be a permuted tensor or a strided view into the ring, so it is packed before the
    // product.
    ggml_tensor *scores = ggml_mul_mat(ctx, ggml_cont(ctx, k), qp); // [Tk, Tq, H, B]
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    // The mask is added to the scaled scores before the softmax, so a -inf entry ends up with
    // weight zero.
    ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so Tk must come first in the
    // values as it does in probs.
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [Tk, hd, H, B]
    ggml_tensor *out = ggml_mul_mat(ctx, vt, probs);                     // [hd, Tq, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [hd, H, Tq, B]
    return ggml_reshape_3d(ctx, out, H * hd, Tq, B);
}

// Where a layer's attention reads its keys and values: straight from the new frames, or from a ring
// the new frames are first written into.
struct RingAccess {
    // Borrowed: only read while the layer's nodes are being built.
    const causal_lm::KvCache *ring = nullptr;
    // Slots and lengths count frames within this layer's part of the ring, not bytes.
    int layer = 0, write_slot = 0, read_start = 0, read_len = 0;
};

// ggml_rope_ext expects the positions to match the third dimension, hence the [hd, H, T, B] layout
// at the call. With the extension factor at 0, the 32 and 1 at the end have no effect.
ggml_tensor *rope(ggml_context *ctx, ggml_tensor *t, ggml_tensor *positions, const HParams &hp) {
    return ggml_rope_ext(ctx, t, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX,
                         hp.enc_max_position_embeddings, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// One pre-norm encoder layer over x [d, T, B].
ggml_tensor *encoder_layer(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const EncBlock &b, const HParams &hp,
                           ggml_tensor *positions, ggml_tensor *mask, bool flash, const RingAccess *ring) {
    const int64_t T = x->ne[1], B = x->ne[2];
    const int hd = hp.enc_head_dim, H = hp.enc_n_heads;
    ggml_tensor *h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), b.norm_attn);
    ggml_tensor *q = ggml_reshape_4d(ctx, linear(ctx, b.q_w, b.q_b, h), hd, H, T, B);
    ggml_tensor *k = ggml_reshape_4d(ctx, linear(ctx, b.k_w, nullptr, h), hd, H, T, B);
    ggml_tensor *v = ggml_reshape_4d(ctx, linear(ctx, b.v_w, b.v_b, h), hd, H, T, B);
    // Keys are rotated before they are stored, so ring entries keep the position they were written
    // with. Positions must therefore run on across chunks rather than restart at 0. Values carry
    // no position.
    q = rope(ctx, q, positions, hp);
    k = rope(ctx, k, positions, hp);
    ggml_tensor *kk = nullptr, *vv = nullptr;
    if (ring == nullptr) {
        kk = ggml_permute(ctx, k, 0, 2, 1, 3); // [hd, T, H, B]
        vv = ggml_permute(ctx, v, 0, 2, 1, 3);
    } else {
        // Each layer owns `capacity` consecutive rows of H * hd values. With capacity 750, layer 2
        // and write_slot 10, the write starts at row 2 * 750 + 10 = 1510. This branch handles a
        // single clip, as the views below have a batch size of 1.
        const causal_lm::KvCache &c = *ring->ring;
        const int64_t row = int64_t{H} * hd;
        const size_t es = ggml_type_size(c.k->type), rb = static_cast<size_t>(row) * es;
        const size_t region = (static_cast<size_t>(ring->layer) * c.capacity) * rb;
        const size_t write_off = region + static_cast<size_t>(ring->write_slot) * rb;
        // The reads below are views of the ring itself and do not depend on these copies, so the
        // graph would not pick them up by itself. Expanding them now also places them ahead of the
        // attention nodes; otherwise attention could read the slots before the new frames are in.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, c.k, row * T, write_off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, c.v, row * T, write_off)));
        const size_t read_off = region + static_cast<size_t>(ring->read_start) * rb;
        // The strides do the work of a permute: the second dimension steps a whole row to the next
        // frame, the third steps hd values to the next head. Mask column c thus stands for slot
        // read_start + c, whatever the age of the frame in it.
        kk = ggml_view_4d(ctx, c.k, hd, ring->read_len, H, 1, rb, hd * es, rb * ring->read_len, read_off);
        vv = ggml_view_4d(ctx, c.v, hd, ring->read_len, H, 1, rb, hd * es, rb * ring->read_len, read_off);
    }
    ggml_tensor *attn = attend(ctx, q, kk, vv, mask, hd, flash);
    // The attention result is added to the x from before the norm, so the residual path itself is
    // never normalised within a layer.
    x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, ggml_reshape_3d(ctx, attn, int64_t{H} * hd, T, B)));
    h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), b.norm_ffn);
    // Gated feed-forward: the SiLU of one projection scales the other element by element before
    // `down` maps back to width d.
    ggml_tensor *f = ggml_mul(ctx, ggml_silu(ctx, matmul(ctx, b.gate, h)), matmul(ctx, b.up, h));
    return ggml_add(ctx, x, linear(ctx, b.down, b.down_b, f));
}

// Stacks downsample_factor consecutive frames of x [d, T, B] (the first n_tok * factor of them) and
// projects them: [dec_hidden, n_tok, B].
ggml_tensor *project(ggml_context *ctx, const Weights &w, const HParams &hp, ggml_tensor *x, int64_t n_tok) {
    const int64_t d = x->ne[0], T = x->ne[1], B = x->ne[2], kept = n_tok * hp.downsample_factor;
    // The view and reshape below need packed data.
    x = ggml_cont(ctx, x);
    // Drops trailing frames that do not fill a group: T = 13 with a factor of 4 and n_tok = 3
    // keeps 12 frames.
    if (kept != T) x = ggml_cont(ctx, ggml_view_3d(ctx, x, d, kept, B, x->nb[1], x->nb[2], 0));
    // Merges each group of frames into one long column without moving data. This works only if
    // proj_input_dim equals d * downsample_factor; ggml asserts the element count.
    x = ggml_reshape_3d(ctx, x, hp.proj_input_dim, n_tok, B);
    return matmul(ctx, w.proj_2, ggml_gelu_erf(ctx, matmul(ctx, w.proj_1, x)));
}

ggml_tensor *final_norm(ggml_context *ctx, const Weights &w, const HParams &hp, ggml_tensor *x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.enc_final_norm);
}

void mark(ggml_tensor *t, const std::string &name) {
    ggml_set_name(t, name.c_str());
    if (debug::enabled()) debug::mark_tensor_for_dump(t);
}

} // namespace

// Row q says which keys k frame q may see: itself and the window - 1 frames before it. With T = 5
// and window = 3, row 4 opens keys 2, 3 and 4, and row 0 only key 0. The layout fits the [T, T]
// mask inputs of the whole-clip graphs.
std::vector<ggml_fp16_t> sliding_window_mask(int T, int window) {
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY), open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, closed);
    for (int q = 0; q < T; ++q) {
        for (int k = 0; k <= q; ++k) {
            if (q - k < window) mask[static_cast<size_t>(q) * T + k] = open;
        }
    }
    return mask;
}

// Builds the whole-clip graph and also exposes the embedder output, each layer's output and the
// final norm for inspection.
EncoderBuild build_encoder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int n_mel_frames,
                                 bool use_flash) {
    EncoderBuild g;
    if (ctx == nullptr || n_mel_frames <= 4) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return g;
    }
    // Integer division: frames beyond the last full group yield no token, and fewer frames than
    // one group is refused just below.
    const int T = encoder_frames(n_mel_frames), n_tok = T / hp.downsample_factor;
    if (n_tok < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T);
        return g;
    }
    g.T_enc = T;
    g.n_tok = n_tok;
    g.mel_in = input(ctx, GGML_TYPE_F32, {hp.num_mel_bins, n_mel_frames}, "enc.mel.in");
    g.positions = input(ctx, GGML_TYPE_I32, {T}, "enc.positions");
    g.mask = input(ctx, GGML_TYPE_F16, {T, T}, "enc.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = stem(ctx, w, g.mel_in);
    g.embedder_out = x;
    mark(x, "enc.embedder.out");
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = encoder_layer(ctx, g.graph, x, w.enc_blocks[i], hp, g.positions, g.mask, use_flash, nullptr);
        mark(x, "enc.block." + std::to_string(i) + ".out");
        g.block_outs.push_back(x);
    }
    x = final_norm(ctx, w, hp, x);
    g.enc_out = x;
    mark(x, "enc.out");
    g.out = ggml_reshape_2d(ctx, project(ctx, w, hp, x, n_tok), hp.dec_hidden, n_tok);
    mark(g.out, "proj.out");
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    // These tensors are ancestors of g.out, so expanding adds no nodes. The output flag is what
    // matters: it keeps their memory from being reused, at the price of holding each layer's
    // activations until the end.
    ggml_set_output(g.embedder_out);
    ggml_build_forward_expand(g.graph, g.embedder_out);
    ggml_set_output(g.enc_out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    for (ggml_tensor *b : g.block_outs) {
        ggml_set_output(b);
        ggml_build_forward_expand(g.graph, b);
    }
    return g;
}

// Same pipeline with clips along the third dimension, but with only the projected result kept as
// an output.
EncoderBuildBatched build_encoder_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                                int n_mel_frames, int n_batch, bool use_flash) {
    EncoderBuildBatched g;
    if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                n_mel_frames, n_batch);
        return g;
    }
    const int T = encoder_frames(n_mel_frames), n_tok = T / hp.downsample_factor;
    if (n_tok < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T);
        return g;
    }
    g.T_enc = T;
    g.n_tok = n_tok;
    g.n_batch = n_batch;
    g.mel_in = input(ctx, GGML_TYPE_F32, {hp.num_mel_bins, n_mel_frames, n_batch}, "enc.mel.in.batched");
    g.positions = input(ctx, GGML_TYPE_I32, {T}, "enc.positions.batched");
    // One mask serves all clips, so it cannot hide the padding of a single clip. With a causal
    // mask that does no harm to real frames, since padding at a clip's end lies after them.
    g.mask = input(ctx, GGML_TYPE_F16, {T, T}, "enc.attn_mask.batched");
    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = stem(ctx, w, g.mel_in);
    for (const EncBlock &b : w.enc_blocks) {
        x = encoder_layer(ctx, g.graph, x, b, hp, g.positions, g.mask, use_flash, nullptr);
    }
    g.out = project(ctx, w, hp, final_norm(ctx, w, hp, x), n_tok);
    ggml_set_name(g.out, "proj.out.batched");
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

EmbedderBuild build_embedder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int n_mel_frames) {
    EmbedderBuild g;
    if (ctx == nullptr || n_mel_frames <= 4) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder: invalid n_mel_frames=%d", n_mel_frames);
        return g;
    }
    g.T_enc = encoder_frames(n_mel_frames);
    g.mel_in = input(ctx, GGML_TYPE_F32, {hp.num_mel_bins, n_mel_frames}, "enc.mel.in");
    g.graph = ggml_new_graph_custom(ctx, kEmbedderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder: graph alloc failed");
        return g;
    }
    // The reshape also enforces that encoder_frames() agrees with the length the convolutions
    // really produce.
    g.out = ggml_reshape_2d(ctx, stem(ctx, w, g.mel_in), hp.enc_d_model, g.T_enc);
    ggml_set_name(g.out, "enc.embedder.out");
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Runs the stem on the next n_new_mel frames only. An even count keeps the stride-2 convolution in
// step: for 8 frames it sees 1 + 8 = 9 and gives 4, and its next window starts at the last frame,
// the one carried over.
EmbedderChunkBuild build_embedder_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int n_new_mel) {
    EmbedderChunkBuild g;
    if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return g;
    }
    const int64_t M = hp.num_mel_bins, d = hp.enc_d_model;
    g.n_out = n_new_mel / 2;
    g.mel_in = input(ctx, GGML_TYPE_F32, {M, n_new_mel}, "enc.mel.chunk.in");
    // Zeros in both caches before the first chunk match the zero padding of the whole-clip stem.
    // Only the next conv1 cache is produced here; the last two mel frames must be saved by the
    // caller.
    g.conv0_cache = input(ctx, GGML_TYPE_F32, {M, 2}, "enc.conv0.cache");
    g.conv1_cache = input(ctx, GGML_TYPE_F32, {d, 1}, "enc.conv1.cache");
    g.graph = ggml_new_graph_custom(ctx, kEmbedderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return g;
    }
    // The caches stand in for the causal padding: the last two mel frames and the last conv0 frame
    // seen before this chunk.
    ggml_tensor *mel = ggml_concat(ctx, g.conv0_cache, g.mel_in, 1);             // [M, 2 + n]
    ggml_tensor *g0 = causal_conv(ctx, ggml_cont(ctx, ggml_transpose(ctx, mel)), w.conv0_w, w.conv0_b, 0, 1);
    g0 = ggml_reshape_2d(ctx, g0, n_new_mel, d);                                  // [n, d]
    // Time is innermost in g0, so the last frame is a strided slice: offset n_new_mel - 1, then
    // one nb[1] step per channel. It is turned into a packed [d, 1], the shape conv1_cache takes
    // for the next chunk.
    g.conv1_cache_next = ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, g0, 1, d, g0->nb[1],
                                                                         (n_new_mel - 1) * g0->nb[0])));
    ggml_set_name(g.conv1_cache_next, "enc.conv1.cache.next");
    ggml_tensor *carried = ggml_cont(ctx, ggml_transpose(ctx, g.conv1_cache)); // [1, d]
    ggml_tensor *x = causal_conv(ctx, ggml_concat(ctx, carried, g0, 0), w.conv1_w, w.conv1_b, 0, 2);
    g.out = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, g.n_out, d)));
    ggml_set_name(g.out, "enc.embedder.chunk.out");
    ggml_set_output(g.out);
    ggml_set_output(g.conv1_cache_next);
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.conv1_cache_next);
    return g;
}

// Encodes n_new frames against the keys and values in the ring. The slots become fixed view
// offsets in the graph, so a different write_slot or read_start needs a new graph.
EncoderChunkBuild build_encoder_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                            const causal_lm::KvCache &ring, int n_new, int write_slot,
                                            int read_start, int read_len, bool use_flash) {
    EncoderChunkBuild g;
    const int64_t n_ctx = ring.capacity;
    // Neither the write nor the read may wrap around the ring's end: with capacity 750, writing 4
    // frames at slot 748 is refused. The sums are done in 64 bits so that large arguments cannot
    // overflow past the check.
    const bool bad = ctx == nullptr || n_new < 1 || read_len < 1 || write_slot < 0 || read_start < 0 ||
                     n_new % hp.downsample_factor != 0 || int64_t{read_start} + read_len > n_ctx ||
                     int64_t{write_slot} + n_new > n_ctx || ring.k == nullptr || ring.v == nullptr;
    if (bad) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, ring.capacity);
        return g;
    }
    g.n_new = n_new;
    g.read_len = read_len;
    // Divides evenly, as checked above, so no frame of a chunk is dropped in project().
    g.n_tok = n_new / hp.downsample_factor;
    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return g;
    }
    g.embed_in = input(ctx, GGML_TYPE_F32, {hp.enc_d_model, n_new}, "enc.chunk.embed_in");
    g.positions = input(ctx, GGML_TYPE_I32, {n_new}, "enc.chunk.positions");
    // One column per ring slot read and one row per new frame, so the caller decides which slots
    // each frame sees.
    g.mask = input(ctx, GGML_TYPE_F16, {read_len, n_new}, "enc.chunk.mask");
    ggml_tensor *x = ggml_reshape_3d(ctx, g.embed_in, hp.enc_d_model, n_new, 1);
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const RingAccess access{&ring, static_cast<int>(i), write_slot, read_start, read_len};
        x = encoder_layer(ctx, g.graph, x, w.enc_blocks[i], hp, g.positions, g.mask, use_flash, &access);
    }
    x = final_norm(ctx, w, hp, x);
    g.enc_out = ggml_reshape_2d(ctx, x, hp.enc_d_model, n_new);
    ggml_set_name(g.enc_out, "enc.chunk.enc_out");
    g.proj_out = ggml_reshape_2d(ctx, project(ctx, w, hp, x, g.n_tok), hp.dec_hidden, g.n_tok);
    ggml_set_name(g.proj_out, "enc.chunk.proj_out");
    ggml_set_output(g.proj_out);
    ggml_set_output(g.enc_out);
    ggml_build_forward_expand(g.graph, g.proj_out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    return g;
}

} // namespace transcribe::voxtral_realtime
