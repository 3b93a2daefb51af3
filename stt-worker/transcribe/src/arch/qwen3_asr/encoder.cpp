/*
 * Turns a mel spectrogram into audio embeddings for the decoder through two separate ggml graphs.
 * compute_encoder_timing fixes the chunk layout, pack_mel_chunks fills the subsampler's input by
 * it, and the subsampler's output has the shape of the encoder graph's subsample_in.
 * build_sinusoid_pe makes the table for pos_emb_in. The single-utterance encoder cuts the padding
 * off before attention, while the batched one keeps it and relies on a mask. The builders only
 * describe tensors, so the caller must allocate the graphs and fill the inputs before computing.
 */
#include "arch/qwen3_asr/encoder.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::qwen3_asr {

namespace {

constexpr float kNormEps = 1e-5f;
constexpr int kChunksPerPass = 16;
// Node allowance for one pass of build_subsample_graph, covering its convolutions, reshapes,
// projection and share of the joins. Operations added to a pass have to fit in it, because ggml
// aborts when a graph runs out of node slots.
constexpr int kNodesPerPass = 48;
// The scheduler keeps its buffer at the size of the largest graph it has served, so the subsampler's
// convolution scratch stays resident beside the weights and the cache for the session's lifetime.
constexpr int64_t kPassScratchBytes = int64_t{64} << 20;
// Keeps a graph of 512 chunks far below the scheduler's node capacity whatever the chunk size.
constexpr int kMaxPassesPerGraph = 64;
// Fixed capacity of both transformer graphs. It does not grow with the number of encoder blocks.
constexpr int kEncoderGraphNodes = 8192;

// ggml_norm normalizes along the first dimension, and w and b are then broadcast over the
// positions and the batch.
ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), w), b);
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

// Stride 2 with padding 1 halves both axes, rounding up, for a kernel of 3: 200 frames become 100
// and 25 become 13.
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x) {
    ggml_tensor *y = ggml_conv_2d(ctx, kernel, x, 2, 2, 1, 1, 1, 1);
    // The channel is the third dimension of the convolution's output, so the flat bias is reshaped
    // to broadcast one value over each channel's plane.
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

// (h_e, T, n_e, B) from (d, T, B): one contiguous head after another.
ggml_tensor *heads_of(ggml_context *ctx, ggml_tensor *x, int head_dim, int n_heads) {
    x = ggml_reshape_4d(ctx, x, head_dim, n_heads, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// Expanding the graph with t makes it a node in its own right, and ggml skips a tensor it has
// already visited. The name is set whether or not dumping is enabled.
void keep_for_dump(ggml_cgraph *gf, ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    if (debug::enabled()) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, t);
}

// Bytes one chunk occupies at the widest of the three convolutions: its F32 input, the F16 patch matrix
// ggml's im2col builds from it, and the product with its contiguous copy.
int64_t chunk_conv_scratch(const QwenAsrWeights &w, const QwenAsrHParams &hp) {
    int64_t T = 2 * int64_t{hp.enc_n_window}, F = hp.enc_num_mel_bins, widest = 0;
    for (const ggml_tensor *k : {w.conv0_w, w.conv1_w, w.conv2_w}) {
        // A kernel that is absent adds no bytes and leaves T and F unhalved for the next one.
        if (k == nullptr) continue;
        const int64_t to = (T + 1) / 2, fo = (F + 1) / 2, c_in = k->ne[2], c_out = k->ne[3];
        // With T = 200, F = 128, 3x3 kernels and 480 channels, the first convolution needs
        // 24,793,600 bytes, the second 32,256,000 and the third 8,064,000. The second is the
        // widest because its input already has 480 channels while its planes have been halved only
        // once.
        const int64_t bytes = T * F * c_in * 4 + to * fo * k->ne[0] * k->ne[1] * c_in * 2 + 2 * to * fo * c_out * 4;
        widest = std::max(widest, bytes);
        T = to, F = fo;
    }
    return widest;
}

// Chunks per convolution pass: at most 16, fewer when a pass's scratch would exceed the budget, and
// never so few that the graph's passes outnumber kMaxPassesPerGraph.
int chunks_per_pass(const QwenAsrWeights &w, const QwenAsrHParams &hp, int n_chunks) {
    // The floor of 1 keeps the division below defined when the estimate is 0.
    const int64_t per_chunk = std::max<int64_t>(chunk_conv_scratch(w, hp), 1);
    const int64_t fewest = (int64_t{n_chunks} + kMaxPassesPerGraph - 1) / kMaxPassesPerGraph;
    // At 32,256,000 bytes per chunk the 64 MiB budget allows 2 chunks. For 200 chunks, fewest is
    // 263 / 64 = 4, which wins over the budget and gives 50 passes.
    return static_cast<int>(std::clamp<int64_t>(std::max(kPassScratchBytes / per_chunk, fewest), 1, kChunksPerPass));
}

// Post-norm and the two-layer projector.
ggml_tensor *post_and_projector(ggml_context *ctx, const QwenAsrWeights &w, ggml_tensor *x, ggml_tensor **ln_post) {
    x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    if (ln_post != nullptr) *ln_post = x;
    x = ggml_gelu_erf(ctx, linear(ctx, w.proj1_w, w.proj1_b, x));
    return linear(ctx, w.proj2_w, w.proj2_b, x);
}

} // namespace

// Each (x + 1) / 2 is one convolution's rounded-up halving, so 50 frames go to 25, 13 and then 7.
int aftercnn_len(int x) { return (((x + 1) / 2 + 1) / 2 + 1) / 2; }

// With enc_n_window = 50 and 450 frames, chunks are 100 frames long and there are 5, the last
// holding 50. A full chunk leaves 13 positions and the last 7, so padded_positions is 65 and
// valid_positions 4 * 13 + 7 = 59. The unchunked length would be 57, as rounding up happens once
// per chunk.
EncoderTiming compute_encoder_timing(int n_mel_frames, const QwenAsrHParams &hp) {
    EncoderTiming t;
    t.n_mel_frames = n_mel_frames;
    t.chunk_frames = 2 * hp.enc_n_window;
    // The early return leaves n_chunks at 0, which build_encoder_graph rejects and for which
    // pack_mel_chunks produces an empty buffer.
    if (n_mel_frames < 1 || hp.enc_n_window < 1) return t;
    t.n_chunks = (n_mel_frames + t.chunk_frames - 1) / t.chunk_frames;
    t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * t.chunk_frames;
    // The chunk is twice the window, so its first halving gives exactly enc_n_window and only two
    // remain. The result equals aftercnn_len(chunk_frames).
    t.per_chunk_aftercnn = ((hp.enc_n_window + 1) / 2 + 1) / 2;
    t.last_chunk_aftercnn = aftercnn_len(t.last_chunk_frames);
    t.padded_positions = t.n_chunks * t.per_chunk_aftercnn;
    t.valid_positions = (t.n_chunks - 1) * t.per_chunk_aftercnn + t.last_chunk_aftercnn;
    t.total_aftercnn = aftercnn_len(n_mel_frames);
    return t;
}

std::vector<float> build_sinusoid_pe(int channels, int length, double max_timescale) {
    std::vector<float> pe(channels > 0 && length > 0 ? static_cast<size_t>(channels) * length : 0, 0.0f);
    if (channels % 2 != 0 || channels < 4 || length <= 0) return pe;
    const int half = channels / 2;
    // Dividing by half - 1 makes the timescales run from 1 at j = 0 to max_timescale at the last
    // j. For 4 channels a row is sin(t), sin(t / max_timescale), cos(t), cos(t / max_timescale).
    const double inc = std::log(max_timescale) / (half - 1);
    for (int t = 0; t < length; ++t) {
        float *row = pe.data() + static_cast<size_t>(t) * channels;
        for (int j = 0; j < half; ++j) {
            const double a = t * std::exp(-inc * j);
            row[j] = static_cast<float>(std::sin(a));
            row[half + j] = static_cast<float>(std::cos(a));
        }
    }
    return pe;
}

// timing must have been computed from the same n_frames, since the source offsets are trusted to
// stay inside each band. The output order matches mel_in, with frames varying fastest, then bands,
// then chunks.
void pack_mel_chunks(const float *mel, int n_mels, int n_frames, const EncoderTiming &timing, std::vector<float> &out) {
    const size_t chunk = static_cast<size_t>(timing.chunk_frames);
    out.assign(static_cast<size_t>(timing.n_chunks) * n_mels * chunk, 0.0f);
    for (int i = 0; i < timing.n_chunks; ++i) {
        // The last chunk copies only its real frames. A full-length copy would run on into the
        // next band, and the zeros from assign serve as its padding.
        const int frames = i == timing.n_chunks - 1 ? timing.last_chunk_frames : timing.chunk_frames;
        for (int b = 0; b < n_mels; ++b) {
            // For chunk 2, band 5, 128 bands, 450 frames and chunks of 200, the source starts at 5
            // * 450 + 400 = 2650 and the destination at (2 * 128 + 5) * 200 = 52200.
            const float *src = mel + static_cast<size_t>(b) * n_frames + static_cast<size_t>(i) * chunk;
            float *dst = out.data() + (static_cast<size_t>(i) * n_mels + b) * chunk;
            std::copy(src, src + frames, dst);
        }
    }
}

SubsampleGraph build_subsample_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                     int n_chunks) {
    SubsampleGraph g;
    if (ctx == nullptr || n_chunks < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                n_chunks);
        return g;
    }
    const int64_t chunk_frames = 2 * int64_t{hp.enc_n_window}, M = hp.enc_num_mel_bins;
    const int64_t per_chunk = ((hp.enc_n_window + 1) / 2 + 1) / 2;
    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, chunk_frames, M, 1, n_chunks);
    ggml_set_name(g.mel_in, "enc.mel_in");
    ggml_set_input(g.mel_in);

    const int per_pass = chunks_per_pass(w, hp, n_chunks);
    std::vector<ggml_tensor *> passes;
    // 40 chunks at 16 per pass give passes of 16, 16 and 8.
    for (int start = 0; start < n_chunks; start += per_pass) {
        const int count = std::min(per_pass, n_chunks - start);
        // When one pass is enough it reads the input directly. Otherwise it takes a view without
        // copying, offset by nb[3], the byte size of one chunk.
        ggml_tensor *x = n_chunks <= per_pass
                             ? g.mel_in
                             : ggml_view_4d(ctx, g.mel_in, chunk_frames, M, 1, count, g.mel_in->nb[1], g.mel_in->nb[2],
                                            g.mel_in->nb[3], static_cast<size_t>(start) * g.mel_in->nb[3]);
        x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x);
        x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x);
        x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x);
        // The encoder graph is sized from this same formula, so kernels that leave another length
        // are refused here and not at a later shape mismatch. The returned graph and out are null.
        if (x->ne[0] != per_chunk) {
            log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                    static_cast<long long>(x->ne[0]), static_cast<long long>(per_chunk));
            return SubsampleGraph{g.mel_in, nullptr, nullptr};
        }
        const int64_t T = x->ne[0], F = x->ne[1], c = x->ne[2];
        x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3)); // frequency, channel, time, chunk
        // Frequency and channel fold into one vector per time position, with frequency varying
        // fastest. conv_out_w expects that order and maps the F * c values to the model width.
        x = ggml_reshape_3d(ctx, x, F * c, T, count);
        passes.push_back(ggml_mul_mat(ctx, w.conv_out_w, x));
    }
    // The count is taken before the joins below shrink the vector, because the graph's capacity
    // depends on it.
    const size_t n_passes = passes.size();
    // Neighbours are joined pairwise, level by level: a long chain of joins would copy the growing
    // result once per pass.
    while (passes.size() > 1) {
        std::vector<ggml_tensor *> joined;
        // Joining neighbours along the chunk dimension, with an odd last one carried over at the
        // end, keeps the chunks in time order. Five passes become 3, then 2, then 1.
        for (size_t i = 0; i + 1 < passes.size(); i += 2) joined.push_back(ggml_concat(ctx, passes[i], passes[i + 1], 2));
        if (passes.size() % 2 != 0) joined.push_back(passes.back());
        passes.swap(joined);
    }
    ggml_tensor *all = passes.front();
    ggml_set_name(all, "enc.subsample.pass");
    // Marking the output keeps the graph allocator from reusing its memory before the caller has
    // read it.
    ggml_set_output(all);
    g.graph = ggml_new_graph_custom(ctx, n_passes * kNodesPerPass + 64, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr subsample: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, all);
    g.out = all;
    return g;
}

// Attention and feed-forward each normalize their input and add their result back to x, so the
// shape never changes. d must be a multiple of n_heads, or the reshape into heads fails.
ggml_tensor *build_enc_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *mask, const QwenAsrEncBlock &b, int d,
                             int n_heads, bool use_flash) {
    const int head_dim = d / n_heads;
    const int64_t T = x->ne[1], B = x->ne[2];
    ggml_tensor *h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    ggml_tensor *q = heads_of(ctx, linear(ctx, b.q_w, b.q_b, h), head_dim, n_heads);
    ggml_tensor *k = heads_of(ctx, linear(ctx, b.k_w, b.k_b, h), head_dim, n_heads);
    ggml_tensor *v = heads_of(ctx, linear(ctx, b.v_w, b.v_b, h), head_dim, n_heads);
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    ggml_tensor *attn = nullptr;
    if (use_flash) {
        attn = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        // Requests 32-bit precision for the attention computation, where a backend might otherwise
        // use less.
        ggml_prec_set_acc(attn, GGML_PREC_F32);
    } else {
        ggml_tensor *scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
        // ggml_mul_mat contracts the first dimensions of its operands, so the values are
        // transposed to put the positions first, matching the key axis of the scores.
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        attn = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3));
    }
    // Both branches arrive here as (head_dim, n_heads, T, B), so one reshape merges the heads back
    // into width d.
    attn = B == 1 ? ggml_reshape_2d(ctx, attn, d, T) : ggml_reshape_3d(ctx, attn, d, T, B);
    x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, attn));
    h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    ggml_tensor *f = ggml_gelu_erf(ctx, linear(ctx, b.fc1_w, b.fc1_b, h));
    return ggml_add(ctx, x, linear(ctx, b.fc2_w, b.fc2_b, f));
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const EncoderTiming &timing, bool use_flash) {
    EncoderGraph g;
    if (ctx == nullptr || timing.n_chunks < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                timing.n_chunks);
        return g;
    }
    g.timing = timing;
    const int d = hp.enc_d_model, P = timing.per_chunk_aftercnn;
    g.subsample_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, P, timing.n_chunks);
    ggml_set_name(g.subsample_in, "enc.subsample.out");
    ggml_set_input(g.subsample_in);
    // The position add may take the input's memory; the dump needs the subsampler's output intact.
    debug::mark_tensor_for_dump(g.subsample_in);
    g.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, P);
    ggml_set_name(g.pos_emb_in, "enc.pos_emb.in");
    ggml_set_input(g.pos_emb_in);

    // Positions restart at 0 in every chunk; the last chunk's padding is cut before the first block.
    ggml_tensor *x = ggml_cont(ctx, ggml_add(ctx, g.subsample_in, g.pos_emb_in));
    x = ggml_reshape_2d(ctx, x, d, timing.padded_positions);
    if (timing.valid_positions < timing.padded_positions) {
        // Only the last chunk is padded, so the padding lies at the tail and a view of the first
        // valid_positions rows drops it, such as 59 of 65.
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, timing.valid_positions, x->nb[1], 0));
    }
    g.pos_add = x;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        // No mask is needed because the padding is gone, and attention crosses chunk boundaries.
        x = build_enc_block(ctx, x, nullptr, w.enc_blocks[i], d, hp.enc_n_heads, use_flash);
        if (i == 0) g.block_first = x;
        if (i + 1 == w.enc_blocks.size()) g.block_last = x;
    }
    x = post_and_projector(ctx, w, x, &g.ln_post);
    ggml_set_name(x, "enc.proj.out");
    ggml_set_output(x);

    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, x);
    ggml_build_forward_expand(g.graph, g.subsample_in);
    keep_for_dump(g.graph, g.pos_add, "enc.pos_add.out");
    if (g.block_first != nullptr) keep_for_dump(g.graph, g.block_first, "enc.block.0.out");
    // With a single block both pointers refer to the same tensor, which has already been kept.
    if (g.block_last != nullptr && g.block_last != g.block_first) {
        keep_for_dump(g.graph, g.block_last, ("enc.block." + std::to_string(w.enc_blocks.size() - 1) + ".out").c_str());
    }
    keep_for_dump(g.graph, g.ln_post, "enc.ln_post.out");
    // out is assigned only once the graph exists, so it stays null on failure even though the
    // input tensors are already set.
    g.out = x;
    return g;
}

BatchedEncoderGraph build_encoder_graph_batched(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                                int n_chunks_max, int n_batch, bool use_flash) {
    BatchedEncoderGraph g;
    if (ctx == nullptr || n_chunks_max < 1 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                n_chunks_max, n_batch);
        return g;
    }
    const int d = hp.enc_d_model;
    g.n_batch = n_batch;
    g.n_chunks_max = n_chunks_max;
    g.per_chunk_aftercnn = ((hp.enc_n_window + 1) / 2 + 1) / 2;
    g.G = g.per_chunk_aftercnn * n_chunks_max;
    // Each utterance owns n_chunks_max consecutive chunks, so chunk c of utterance b sits at index
    // b * n_chunks_max + c.
    g.subsample_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, g.per_chunk_aftercnn, int64_t{n_batch} * n_chunks_max);
    ggml_set_name(g.subsample_in, "enc.subsample.out");
    ggml_set_input(g.subsample_in);
    g.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, g.per_chunk_aftercnn);
    ggml_set_name(g.pos_emb_in, "enc.pos_emb.in");
    ggml_set_input(g.pos_emb_in);
    // ggml adds the mask to the attention scores, so 0 leaves a position visible and negative
    // infinity hides it. The third dimension of 1 shares one mask among an utterance's heads, and
    // the element type follows the attention path.
    g.mask_in = ggml_new_tensor_4d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g.G, g.G, 1, n_batch);
    ggml_set_name(g.mask_in, "enc.attn_mask.in");
    ggml_set_input(g.mask_in);

    ggml_tensor *x = ggml_cont(ctx, ggml_add(ctx, g.subsample_in, g.pos_emb_in));
    // Utterances differ in length, so no common tail can be cut. Every slot keeps G positions, and
    // the rows of the output beyond an utterance's own valid positions are padding.
    x = ggml_reshape_3d(ctx, x, d, g.G, n_batch);
    for (const QwenAsrEncBlock &b : w.enc_blocks) x = build_enc_block(ctx, x, g.mask_in, b, d, hp.enc_n_heads, use_flash);
    x = post_and_projector(ctx, w, x, nullptr);
    ggml_set_name(x, "enc.proj.out");
    ggml_set_output(x);
    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, x);
    g.out = x;
    return g;
}

} // namespace transcribe::qwen3_asr
