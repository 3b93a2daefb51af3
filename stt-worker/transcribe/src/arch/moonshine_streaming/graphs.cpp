// The moonshine_streaming graphs. The encoder has no position embedding: positions enter only through
// the per-layer window masks and the causal convolutions, which is what lets a frame's encoding be
// final once its right context has arrived.
#include "arch/moonshine_streaming/graphs.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/conformer_prims.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::moonshine_streaming {

namespace {

// Node capacities are fixed when a graph is created, and ggml aborts when one is exceeded. The
// encoder figure has to cover both the whole-input encoder and the streaming one, so adding
// operations per layer uses up this headroom.
constexpr int kEncoderNodes = 8192;
constexpr int kAdapterNodes = 4096;
constexpr int kProjectionNodes = 4096;
constexpr int kCommitNodes = 4096;

// Makes a 1-D tensor when `n1` is 0 and a 2-D one otherwise. The input flag has the allocator keep
// room for data that the caller writes before the compute. ggml copies the name into the tensor,
// so callers may reuse one stack buffer for many names.
ggml_tensor *new_input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Returns the same tensor, so a stage can be named and marked in the middle of an expression
// without adding a node.
ggml_tensor *for_dump(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w) {
    return conformer::layer_norm(ctx, x, w, nullptr);
}

// The last argument turns gradients off. On failure this logs and returns null, and the builders
// then return a build whose graph is not set.
ggml_cgraph *new_graph(ggml_context *ctx, int nodes, const char *builder) {
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, nodes, false);
    if (gf == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", kTag, builder);
    return gf;
}

// A causal stride-2 convolution of a time-major map [F, C_in] with kernel 5 (four zero frames in
// front), plus bias; time-major [F', C_out].
ggml_tensor *causal_conv(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    // Padding goes in front of the time axis, so output t sees inputs 2t-4 to 2t and nothing
    // later. The length becomes (F + 4 - 5) / 2 + 1, which is (F + 1) / 2 in integers: 5 frames
    // are padded to 9 and give 3. encoder_t_enc relies on this formula.
    x = ggml_pad_ext(ctx, x, 4, 0, 0, 0, 0, 0, 0, 0);
    x = conformer::conv_1d_f32(ctx, w, x, 2, 0, 1); // [F', C_out, 1]
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    // As [1, C_out] the bias broadcasts over time, one value per channel.
    return ggml_add(ctx, x, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

// ggml_transpose only swaps strides in a view; the copy makes the result contiguous for the
// operations that follow. It turns time-major into channel-major and back alike.
ggml_tensor *channel_major(ggml_context *ctx, ggml_tensor *x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// [H, T] into per-head [hd, T, heads].
ggml_tensor *heads_of(ggml_context *ctx, ggml_tensor *t, int64_t hd, int64_t heads) {
    // The reshape splits H into [hd, heads, T], so H must equal hd * heads. The permute then swaps
    // the last two axes and yields a non-contiguous view.
    return ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, heads, t->ne[1]), 0, 2, 1, 3);
}


// The framed front end over the samples: per-frame normalisation, compression, the embedding map and
// the two causal convolutions; [E, T]. The stages are kept in `g` for dumps when given.
ggml_tensor *embed_frames(ggml_context *ctx, const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp,
                          ggml_tensor *pcm, EncoderBuild *g) {
    // The reshape below needs exactly L * F samples, so both encoder builders reject a count that
    // is not a multiple of the frame length before they call this.
    const int64_t L = hp.frame_len, F = pcm->ne[0] / L;
    // ggml_norm works along the first axis, here the samples of one frame. No statistic crosses
    // frames, so a frame is normalised the same way whichever slice of audio it arrives in.
    ggml_tensor *x = ggml_norm(ctx, ggml_reshape_2d(ctx, pcm, L, F), hp.cmvn_eps);
    if (g != nullptr) g->cmvn = for_dump(x, "enc.embedder.cmvn.out");
    // asinh(k x) = ln(k x + sqrt((k x)^2 + 1)), k = exp(log_k).
    ggml_tensor *y = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // ggml_scale_bias supplies the + 1 under the root. For k x = 0.75 the root is 1.25 and the
    // result ln 2, about 0.693; for 0 it is 0. The root exceeds |k x|, so mathematically the
    // logarithm's argument stays positive for negative samples too.
    x = ggml_log(ctx, ggml_add(ctx, y, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f))));
    if (g != nullptr) g->comp = for_dump(x, "enc.embedder.comp.out");
    x = ggml_silu(ctx, encdec_linear(ctx, w.embed_linear_w, nullptr, x)); // [E, F]
    if (g != nullptr) g->linear = for_dump(x, "enc.embedder.linear.out");
    // Linear layers want channels first and the convolution wants time first, hence the transposes
    // around each convolution. SiLU follows the first convolution but not the second, whose output
    // goes to the encoder blocks as it is.
    x = ggml_silu(ctx, causal_conv(ctx, channel_major(ctx, x), w.conv1_w, w.conv1_b));
    x = channel_major(ctx, x); // [2E, F1]
    if (g != nullptr) g->conv1 = for_dump(x, "enc.embedder.conv1.out");
    x = channel_major(ctx, causal_conv(ctx, channel_major(ctx, x), w.conv2_w, w.conv2_b)); // [E, T]
    if (g != nullptr) g->conv2 = for_dump(x, "enc.embedder.conv2.out");
    return x;
}

// One encoder block for the query frames `xq` attending over the key frames `xk` under `mask16`
// ([keys, queries]); when every frame is a query both are the same map.
ggml_tensor *windowed_encoder_block(ggml_context *ctx, const MoonshineStreamingEncBlock &b,
                                    const MoonshineStreamingHParams &hp, ggml_tensor *xk, ggml_tensor *xq,
                                    ggml_tensor *mask16, bool flash) {
    // A pre-norm block: attention and feed-forward each read a normalised copy and add their
    // result to the unnormalised stream. Queries come from `xq`, keys and values from `xk`, so the
    // streaming encoder can use context rows without recomputing their outputs.
    const int64_t heads = hp.enc_n_heads, hd = hp.enc_head_dim;
    ggml_tensor *hk = norm(ctx, xk, b.norm_attn_w);
    // The pointer comparison saves a second norm when keys and queries are the same tensor. A view
    // over all of `xk` is a different pointer and gets its own norm, with equal values.
    ggml_tensor *hq = xq == xk ? hk : norm(ctx, xq, b.norm_attn_w);
    ggml_tensor *q = heads_of(ctx, encdec_linear(ctx, b.q_w, nullptr, hq), hd, heads);
    ggml_tensor *k = heads_of(ctx, encdec_linear(ctx, b.k_w, nullptr, hk), hd, heads);
    ggml_tensor *v = heads_of(ctx, encdec_linear(ctx, b.v_w, nullptr, hk), hd, heads);
    ggml_tensor *a = moonshine::padded_attention(ctx, q, k, v, mask16, hp.pad_head_dim_to, flash);
    a = ggml_reshape_2d(ctx, a, heads * hd, xq->ne[1]);
    // The residual starts from `xq`, so the block returns one row per query frame and none for the
    // frames that serve as keys alone.
    ggml_tensor *x = ggml_add(ctx, xq, encdec_linear(ctx, b.out_w, nullptr, a));
    ggml_tensor *h = ggml_gelu_erf(ctx, encdec_linear(ctx, b.fc1_w, b.fc1_b, norm(ctx, x, b.norm_ffn_w)));
    return ggml_add(ctx, x, encdec_linear(ctx, b.fc2_w, b.fc2_b, h));
}

} // namespace

// Mirrors the lengths that embed_frames produces: whole frames, then (F + 1) / 2 for each
// convolution. With a frame of 80 samples, 800 samples are 10 frames, then 5, then 3. A trailing
// partial frame is not counted, and less than one frame gives 0. Masks are sized from this value,
// so it must change together with the convolutions.
int32_t encoder_t_enc(const MoonshineStreamingHParams &hp, int64_t n) {
    if (n <= 0 || hp.frame_len <= 0 || n < hp.frame_len) return 0;
    const int64_t F = n / hp.frame_len;
    return static_cast<int32_t>(((F + 1) / 2 + 1) / 2);
}

// The whole-input case of the block mask: keys and queries are the same T frames, both counted
// from 0. `out` must hold T * T floats.
void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, float *out) {
    if (T <= 0 || out == nullptr) return;
    build_window_mask_block(T, T, 0, 0, left, right, out);
}

// Writes 0 for visible and minus infinity for hidden, one row of `keys` values per query.
// Positions are absolute, so a slice of a stream gets the same entries as the matching part of the
// full mask. `left` counts the frame itself and `right` does not reach its own distance: with left
// = 3 and right = 2, frame 5 sees frames 3 to 6. A `right` of 0 or 1 gives no look-ahead.
void build_window_mask_block(int32_t keys, int32_t queries, int64_t first_key, int64_t first_query, int32_t left,
                             int32_t right, float *out) {
    if (keys <= 0 || queries <= 0 || out == nullptr) return;
    const float hidden = -std::numeric_limits<float>::infinity();
    for (int64_t qi = 0; qi < queries; ++qi) {
        const int64_t i = first_query + qi;
        for (int64_t kj = 0; kj < keys; ++kj) {
            const int64_t j = first_key + kj;
            const bool visible = j <= i ? i - j < left : j - i < right;
            out[qi * keys + kj] = visible ? 0.0f : hidden;
        }
    }
}

// Picks the layers worth dumping: all of them up to 8, otherwise the first, the last and those
// nearest the quartiles. For n = 11 the quartile positions 2.5, 5 and 7.5 round to 2, 5 and 8, so
// layers 0, 2, 5, 8 and 10 are chosen.
bool dump_block_index(int32_t i, int32_t n) {
    if (n <= 8 || i == 0 || i == n - 1) return true;
    // std::nearbyint under the default rounding mode rounds half to even.
    for (double q : {0.25, 0.5, 0.75}) {
        if (i == static_cast<int32_t>(std::nearbyint(static_cast<double>(n - 1) * q))) return true;
    }
    return false;
}

// Describes this model to the decoder builders shared with moonshine. The result points into `w`,
// so the weights must outlive it. The output head is `lm_head`, separate from the token embedding.
// `cross_stride` is not set here; the builders that need another value assign it afterwards.
moonshine::DecoderNet decoder_net(const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp) {
    return moonshine::DecoderNet{.tag = kTag,
                                 .blocks = &w.dec_blocks,
                                 .token_embedding = w.token_embedding,
                                 .final_norm = w.dec_final_norm_w,
                                 .head = w.lm_head,
                                 .d_model = hp.dec_d_model,
                                 .n_heads = hp.dec_n_heads,
                                 .ffn_dim = hp.dec_ffn_dim,
                                 .rotary_factor = hp.partial_rotary_factor,
                                 .rope_theta = hp.rope_theta,
                                 .pad_head_dim_to = hp.pad_head_dim_to,
                                 .dump_block = [](int b, int n) { return dump_block_index(b, n); }};
}

// Builds the encoder over a whole input in which each frame is both key and query. Callers must
// check `graph`: it is assigned last, after the input checks and the graph allocation have passed.
// The caller fills `pcm` and one mask per layer before computing.
EncoderBuild build_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int n, bool flash) {
    EncoderBuild g;
    if (ctx == nullptr || n <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void *>(ctx), n);
        return g;
    }
    if (hp.frame_len < 1 || n < hp.frame_len) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n);
        return g;
    }
    if (n % hp.frame_len != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n, hp.frame_len);
        return g;
    }
    const int32_t T = encoder_t_enc(hp, n);
    ggml_tensor *pcm = for_dump(new_input(ctx, GGML_TYPE_F32, n, 0, "enc.audio.in"), "enc.audio.in");
    ggml_tensor *x = embed_frames(ctx, w, hp, pcm, &g);

    for (size_t l = 0; l < w.enc_blocks.size(); ++l) {
        char name[48];
        std::snprintf(name, sizeof(name), "enc.swa_mask.%zu", l);
        // Each layer has its own mask input because the window may differ between layers. It is
        // filled as F32, as build_sliding_window_mask writes it, and cast to F16 inside the graph
        // for the attention.
        ggml_tensor *mask = new_input(ctx, GGML_TYPE_F32, T, T, name);
        g.masks.push_back(mask);
        x = windowed_encoder_block(ctx, w.enc_blocks[l], hp, x, x, ggml_cast(ctx, mask, GGML_TYPE_F16), flash);
        if (dump_block_index(static_cast<int32_t>(l), static_cast<int32_t>(w.enc_blocks.size()))) {
            std::snprintf(name, sizeof(name), "enc.block.%zu.out", l);
            for_dump(x, name);
        }
        // Each layer's output is recorded, including those that dump_block_index leaves unnamed,
        // so the index equals the layer number.
        g.block_out.push_back(x);
    }
    ggml_tensor *out = for_dump(norm(ctx, x, w.enc_final_norm_w), "enc.final");
    ggml_set_output(out);
    ggml_cgraph *gf = new_graph(ctx, kEncoderNodes, "encoder");
    if (gf == nullptr) return EncoderBuild{};
    ggml_build_forward_expand(gf, out);
    g.pcm = pcm;
    g.output = out;
    g.graph = gf;
    g.T = T;
    return g;
}

// Builds one streaming step. Each layer joins the input rows held from earlier steps with the new
// rows from the layer below, and computes outputs for the requested range of queries. Those
// outputs are the next layer's new rows. The caller keeps the held rows between steps and fills
// the held inputs and masks.
StreamEncoderBuild build_stream_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                              const MoonshineStreamingHParams &hp, const StreamEncoderShape &shape,
                                              bool flash) {
    StreamEncoderBuild g;
    const size_t layers = w.enc_blocks.size();
    const bool shape_ok = shape.held.size() == layers && shape.first_query.size() == layers &&
                          shape.queries.size() == layers && shape.n_samples >= 0 && shape.warmup >= 0 &&
                          hp.frame_len > 0 && shape.n_samples % hp.frame_len == 0 && shape.n_samples <= INT32_MAX;
    if (ctx == nullptr || !shape_ok) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming stream encoder: invalid arg (ctx=%p)",
                static_cast<void *>(ctx));
        return g;
    }
    const int64_t E = hp.enc_d_model;
    // Stays null when a step brings no samples. Layers can then still run on their held rows,
    // which lets the last frames be finished without new audio.
    ggml_tensor *below = nullptr; // the new rows of the layer below
    if (shape.n_samples > 0) {
        const int32_t T = encoder_t_enc(hp, shape.n_samples);
        // The first `warmup` frames come from samples repeated to give the convolutions their left
        // context, so they are not new. A slice must reach beyond them.
        if (T <= shape.warmup) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming stream encoder: slice of %lld samples has no new frame",
                    static_cast<long long>(shape.n_samples));
            return g;
        }
        g.pcm = new_input(ctx, GGML_TYPE_F32, shape.n_samples, 0, "enc.stream.audio.in");
        ggml_tensor *x = embed_frames(ctx, w, hp, g.pcm, nullptr);
        // Skips the warmup rows: with T = 10 and warmup = 4, rows 4 to 9 remain. The copy below
        // gives them contiguous storage of their own, to be read back as an output.
        below = ggml_view_2d(ctx, x, E, T - shape.warmup, x->nb[1], static_cast<size_t>(shape.warmup) * x->nb[1]);
        g.embedded = ggml_cont(ctx, below);
        ggml_set_output(g.embedded);
        below = g.embedded;
    }
    ggml_cgraph *gf = new_graph(ctx, kEncoderNodes, "stream encoder");
    if (gf == nullptr) return StreamEncoderBuild{};
    // Added explicitly because a first layer without queries would leave the embedded rows
    // unreachable from any other output, and they would not be computed.
    if (g.embedded != nullptr) ggml_build_forward_expand(gf, g.embedded);
    for (size_t l = 0; l < layers; ++l) {
        char name[48];
        ggml_tensor *held = nullptr;
        if (shape.held[l] > 0) {
            std::snprintf(name, sizeof(name), "enc.stream.held.%zu", l);
            held = new_input(ctx, GGML_TYPE_F32, E, shape.held[l], name);
        }
        g.held.push_back(held);
        // Joined along time with the older rows first, so row order stays chronological.
        // `first_query` counts from the start of this joined input, not from the new rows.
        ggml_tensor *in = held != nullptr && below != nullptr ? ggml_concat(ctx, held, below, 1)
                          : held != nullptr                   ? held
                                                              : below;
        const int64_t keys = in != nullptr ? in->ne[1] : 0;
        const int32_t n_q = shape.queries[l], at = shape.first_query[l];
        // A layer without queries is a normal case: its right context may not have arrived yet.
        // Null entries keep the vectors aligned with layer numbers, and the layer above then has
        // just its held rows. A positive query count that does not fit the input discards the
        // whole build.
        if (n_q <= 0 || in == nullptr || at < 0 || at + n_q > keys) {
            if (n_q > 0) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "moonshine_streaming stream encoder: layer %zu asks for queries [%d, %d) of %lld inputs", l, at,
                        at + n_q, static_cast<long long>(keys));
                return StreamEncoderBuild{};
            }
            g.masks.push_back(nullptr);
            g.layer_out.push_back(nullptr);
            below = nullptr;
            continue;
        }
        std::snprintf(name, sizeof(name), "enc.stream.mask.%zu", l);
        ggml_tensor *mask = new_input(ctx, GGML_TYPE_F32, keys, n_q, name);
        g.masks.push_back(mask);
        // With 6 held rows, 4 new ones, at = 3 and n_q = 5, the layer has 10 keys and computes
        // rows 3 to 7. Rows 8 and 9 serve as right context here and have to be held for a later
        // step to become queries.
        ggml_tensor *xq = ggml_view_2d(ctx, in, E, n_q, in->nb[1], static_cast<size_t>(at) * in->nb[1]);
        ggml_tensor *x =
            windowed_encoder_block(ctx, w.enc_blocks[l], hp, in, xq, ggml_cast(ctx, mask, GGML_TYPE_F16), flash);
        // Without the output flag the allocator could reuse this memory for a later layer before
        // the caller reads the rows.
        ggml_set_output(x);
        ggml_build_forward_expand(gf, x);
        g.layer_out.push_back(x);
        below = x;
    }
    // The final norm exists only when the last layer produced rows. Otherwise `output` stays unset
    // while the graph is still returned, since lower layers may have made progress that the caller
    // must keep.
    if (below != nullptr && !g.layer_out.empty() && g.layer_out.back() == below) {
        g.output = norm(ctx, below, w.enc_final_norm_w);
        ggml_set_name(g.output, "enc.stream.final");
        ggml_set_output(g.output);
        ggml_build_forward_expand(gf, g.output);
    }
    g.graph = gf;
    return g;
}

// Adds a learned position row to each encoder frame and projects to the decoder width if the model
// has a projection. Without one the widths must already agree, which is checked before anything is
// built.
AdapterBuild build_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int T) {
    AdapterBuild g;
    if (ctx == nullptr || T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), T);
        return g;
    }
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                hp.enc_d_model, hp.dec_d_model);
        return g;
    }
    g.encoder_in = new_input(ctx, GGML_TYPE_F32, hp.enc_d_model, T, "adapter.encoder_in");
    // Position ids are an input, so a later slice of a stream can continue from its absolute
    // position instead of starting at 0. Each id must be a valid row of the `pos_emb` table.
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, T, 0, "adapter.pos_ids");
    g.pos_emb = for_dump(ggml_get_rows(ctx, w.pos_emb, g.pos_ids), "adapter.pos_emb");
    // The sum comes before the projection, so the position table has the encoder's width, not the
    // decoder's.
    ggml_tensor *out = ggml_add(ctx, g.encoder_in, g.pos_emb);
    if (hp.adapter_has_proj) out = encdec_linear(ctx, w.adapter_proj_w, nullptr, out);
    g.output = for_dump(out, "adapter.out");
    ggml_set_output(g.output);
    ggml_cgraph *gf = new_graph(ctx, kAdapterNodes, "adapter");
    if (gf == nullptr) return AdapterBuild{};
    ggml_build_forward_expand(gf, g.pos_emb);
    ggml_build_forward_expand(gf, g.output);
    g.graph = gf;
    return g;
}

CrossKVBuild build_cross_kv_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                  const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache, int T) {
    return moonshine::build_cross_kv_graph(ctx, decoder_net(w, hp), cache, T, "dec.encoder_in_adapted");
}

// Computes cross-attention keys and values for `n` adapted frames and hands them back as outputs,
// without touching the cache. Each frame is projected on its own, so new frames can be processed
// alone and give the rows a full pass would. build_cross_kv_commit_graph takes rows of this layout
// and stores them.
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                       const MoonshineStreamingHParams &hp, int n) {
    CrossKVProjectionBuild g;
    if (ctx == nullptr || n <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void *>(ctx), n);
        return g;
    }
    ggml_cgraph *gf = new_graph(ctx, kProjectionNodes, "cross_kv_proj");
    if (gf == nullptr) return g;
    g.input = new_input(ctx, GGML_TYPE_F32, hp.dec_d_model, n, "dec.encoder_in_adapted.proj");
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        char name[48];
        ggml_tensor *k = encdec_linear(ctx, w.dec_blocks[l].cross_k_w, nullptr, g.input);
        ggml_tensor *v = encdec_linear(ctx, w.dec_blocks[l].cross_v_w, nullptr, g.input);
        std::snprintf(name, sizeof(name), "xkv.proj.k.%zu", l);
        ggml_set_name(k, name);
        std::snprintf(name, sizeof(name), "xkv.proj.v.%zu", l);
        ggml_set_name(v, name);
        // Marked as outputs because nothing in the graph consumes them and the caller has to read
        // them after the compute.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(gf, k);
        ggml_build_forward_expand(gf, v);
        g.k_out.push_back(k);
        g.v_out.push_back(v);
    }
    g.graph = gf;
    return g;
}

// Writes frames [first, T) of each layer into the cross cache and leaves the frames before `first`
// as they were. An empty range is refused, and T may not exceed the frames the cache was made for.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                               const MoonshineStreamingKvCache &cache, int first, int T) {
    CrossKVCommitBuild g;
    const bool cache_ok = cache.cross_k != nullptr && cache.cross_v != nullptr && T <= cache.t_cross;
    if (ctx == nullptr || first < 0 || first >= T || !cache_ok) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, frames [%d, %d), cache=%s)",
                static_cast<void *>(ctx), first, T, cache_ok ? "ok" : "null or short");
        return g;
    }
    ggml_cgraph *gf = new_graph(ctx, kCommitNodes, "cross_kv_commit");
    if (gf == nullptr) return g;
    // Layers are spaced by the cache's capacity, not by T, so rows already stored keep their place
    // as T grows.
    const int64_t D = hp.dec_d_model, n = T - first, stride = cache.t_cross;
    // The element size of `cross_k` is used for the offsets into both tensors, so `cross_v` must
    // have the same type.
    const size_t es = ggml_element_size(cache.cross_k);
    for (int64_t l = 0; l < hp.dec_n_layers; ++l) {
        char name[48];
        std::snprintf(name, sizeof(name), "xkv.commit.k_in.%lld", static_cast<long long>(l));
        ggml_tensor *k = new_input(ctx, GGML_TYPE_F32, D, n, name);
        std::snprintf(name, sizeof(name), "xkv.commit.v_in.%lld", static_cast<long long>(l));
        ggml_tensor *v = new_input(ctx, GGML_TYPE_F32, D, n, name);
        // Byte offset of the layer's first new row. With a stride of 100, first = 20 and T = 30,
        // layer 2 starts at row 220 and gets 10 rows.
        const size_t at = static_cast<size_t>((l * stride + first) * D) * es;
        // The copies are the graph's results, so each is expanded by itself; nothing else refers
        // to it and it would not run otherwise. ggml_cpy converts from F32 when the cache has
        // another type.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_2d(ctx, cache.cross_k, D, n, D * es, at)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.cross_v, D, n, D * es, at)));
        g.k_in.push_back(k);
        g.v_in.push_back(v);
    }
    g.graph = gf;
    return g;
}

// Fills in the per-call `cross_stride` and leaves the rest to the shared decoder builder. The
// network description is a local copy, so the stride does not carry over to other builders.
DecoderBuild build_decoder_graph_kv(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                    const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                    int n_tokens, int n_past, int T, bool argmax, bool flash, int cross_stride) {
    moonshine::DecoderNet net = decoder_net(w, hp);
    net.cross_stride = cross_stride;
    return moonshine::build_decoder_graph_kv(ctx, net, cache, n_tokens, n_past, T, argmax, flash);
}

// Takes a fixed `window` where build_decoder_graph_kv takes a token count and a past length. The
// stride is set here as well, since decoder_net starts afresh on each call.
StepBuild build_step_graph(ggml_context *ctx, const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp,
                           const MoonshineStreamingKvCache &cache, int window, int T, bool flash, int cross_stride) {
    moonshine::DecoderNet net = decoder_net(w, hp);
    net.cross_stride = cross_stride;
    return moonshine::build_step_graph(ctx, net, cache, window, T, flash);
}

CrossKVBuild build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                          int T, int B) {
    return moonshine::build_cross_kv_graph_batched(ctx, decoder_net(w, hp), cache, T, B);
}

// Has no stride parameter, unlike the single-sequence step, so the network keeps the default
// `cross_stride`. The same holds for the batched cross cache builder above.
BatchedStepBuild build_step_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                          int window, int T, int B, bool flash) {
    return moonshine::build_step_graph_batched(ctx, decoder_net(w, hp), cache, window, T, B, flash);
}

} // namespace transcribe::moonshine_streaming
