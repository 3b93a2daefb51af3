// The zuzu network as one ggml graph over C columns: T columns per stream, stream-major, padding after.
// Every carried value is read from the streams' state tensors and written back by copies that are
// expanded after everything else, so one evaluation reads each state before overwriting it.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "arch/zuzu/model.h"
#include "core/debug_dump.h"

namespace transcribe::sava {

namespace {

// Holds what the layer builders share while one graph is made. The S streams take T columns each,
// so stream s starts at column s * T; the columns from S * T up to C are padding. Of each stream's
// T columns the first n_frames are real. The methods only create nodes: no arithmetic runs until
// the graph is evaluated.
struct Builder {
    ggml_context *ctx;
    StepGraph &sg;
    const Model &m;
    const HParams &hp;
    Stream *const *streams;
    int S;
    int T;
    int C;
    int n_frames;
    bool dump;
    // State updates are gathered here and must be expanded by build_graph at the end; a copy left
    // out of this list would not run, as no output depends on it.
    std::vector<ggml_tensor *> writes;
    ggml_tensor *head_cos = nullptr, *head_sin = nullptr;

    // RMS norm over each column with a learned scale and no bias.
    ggml_tensor *norm(ggml_tensor *x, ggml_tensor *w) const { return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_eps), w); }

    // Columns [first, first + n) of a 2-D tensor.
    ggml_tensor *cols(ggml_tensor *x, int64_t first, int64_t n) const {
        // A view, not a copy: it shares x's data and keeps its column stride.
        return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(first) * x->nb[1]);
    }

    void mark(ggml_tensor *t) const {
        if (dump && t != nullptr) debug::mark_tensor_for_dump(t);
    }

    // The per-stream blocks joined along the columns, stream 0's block repeated up to C columns.
    ggml_tensor *join(const std::vector<ggml_tensor *> &blocks) const {
        // Needs at least one block. Padding grows by T columns at a time, so C - S * T must be a
        // multiple of T: S = 3, T = 4, C = 16 adds stream 0 once.
        ggml_tensor *y = blocks[0];
        for (size_t i = 1; i < blocks.size(); ++i) y = ggml_concat(ctx, y, blocks[i], 1);
        while (y->ne[1] < C) y = ggml_concat(ctx, y, blocks[0], 1);
        return y;
    }

    // Each column gets the previous column's value of x; the stream's state tensor holds the value
    // before its first column and takes its last real column.
    ggml_tensor *carry(ggml_tensor *x, ggml_tensor *Stream::*state) {
        std::vector<ggml_tensor *> blocks;
        const int64_t n = x->ne[0];
        for (int s = 0; s < S; ++s) {
            ggml_tensor *st = streams[s]->*state;
            // This is a view of the state itself. With T = 1 and no joining, later nodes read the
            // state tensor directly, which is why its update has to wait.
            ggml_tensor *block = ggml_reshape_2d(ctx, st, n, 1);
            if (T > 1) block = ggml_concat(ctx, block, cols(x, int64_t(s) * T, T - 1), 1);
            blocks.push_back(block);
            // Saves the last real column, not column T - 1: with T = 4 and n_frames = 2, stream 1
            // saves column 5.
            writes.push_back(ggml_cpy(ctx, cols(x, int64_t(s) * T + n_frames - 1, 1), st));
        }
        return join(blocks);
    }

    ggml_tensor *mlp(ggml_tensor *h, const MlpWeights &w) const {
        ggml_tensor *n = norm(h, w.norm);
        ggml_tensor *g = ggml_mul_mat(ctx, w.gate, n);
        ggml_tensor *u = ggml_mul_mat(ctx, w.up, n);
        // SiLU is applied to the gate branch, which then multiplies the up branch.
        return ggml_mul_mat(ctx, w.down, ggml_swiglu_split(ctx, g, u));
    }

    // x1*cos - x2*sin followed by x2*cos + x1*sin over each head's halves, as x*[cos, cos] plus
    // [x2, x1]*[-sin, sin]: the same products and sums in fewer nodes, the whole-head tables made once.
    ggml_tensor *rope(ggml_tensor *x) {
        // Made on first use and shared by the later attention blocks. The tables are sized by the
        // trunk's head_dim, so the VAD and turn heads must have a head width that fits them.
        if (head_cos == nullptr) {
            head_cos = ggml_concat(ctx, sg.g.rope_cos, sg.g.rope_cos, 0);
            head_sin = ggml_concat(ctx, ggml_neg(ctx, sg.g.rope_sin), sg.g.rope_sin, 0);
        }
        const int64_t half = x->ne[0] / 2;
        ggml_tensor *x1 = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
        ggml_tensor *x2 = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], half * x->nb[0]);
        return ggml_add(ctx, ggml_mul(ctx, x, head_cos), ggml_mul(ctx, ggml_concat(ctx, x2, x1, 0), head_sin));
    }

    ggml_tensor *attention(ggml_tensor *x, const AttnWeights &w, const AttnHParams &p, int block) {
        const int64_t h = p.num_heads, k = p.num_kv_heads, a = p.head_dim;
        // One product yields queries, keys and values side by side in each column. With h = 8, k =
        // 2 and a = 64, queries take values 0 to 511, keys 512 to 639 and values 640 to 767.
        ggml_tensor *qkv = ggml_mul_mat(ctx, w.qkv, norm(x, w.norm));
        const size_t es = sizeof(float);
        ggml_tensor *q = ggml_view_3d(ctx, qkv, a, h, C, a * es, qkv->nb[1], 0);
        ggml_tensor *kn = ggml_view_3d(ctx, qkv, a, k, C, a * es, qkv->nb[1], h * a * es);
        // Copied into contiguous memory because the reshapes below do not accept a strided view.
        ggml_tensor *vn = ggml_cont(ctx, ggml_view_3d(ctx, qkv, a, k, C, a * es, qkv->nb[1], (h + k) * a * es));
        // Queries and keys share the column's rotation, so they are rotated together as h + k heads.
        ggml_tensor *qk = rope(ggml_concat(ctx, norm(q, w.q_norm), norm(kn, w.k_norm), 1)); // [a, h + k, C]
        q = ggml_view_3d(ctx, qk, a, h, C, qk->nb[1], qk->nb[2], 0);
        ggml_tensor *k2 = ggml_view_2d(ctx, qk, k * a, C, qk->nb[2], h * qk->nb[1]);
        ggml_tensor *v2 = ggml_reshape_2d(ctx, vn, k * a, C);
        const float scale = 1.0f / std::sqrt(static_cast<float>(a));
        std::vector<ggml_tensor *> blocks;
        for (int s = 0; s < S; ++s) {
            // The block number picks the cache, the row list and the mask together, so it must
            // follow the order in which build_graph calls attention.
            const AttnState &st = streams[s]->attn_states[static_cast<size_t>(block)];
            ggml_tensor *rows = sg.g.kv_rows[static_cast<size_t>(block)][static_cast<size_t>(s)];
            ggml_tensor *mask = sg.g.kv_mask[static_cast<size_t>(block)][static_cast<size_t>(s)];
            ggml_tensor *qs = ggml_view_3d(ctx, q, a, h, T, q->nb[1], q->nb[2], static_cast<size_t>(s) * T * q->nb[2]);
            qs = ggml_cont(ctx, ggml_permute(ctx, qs, 0, 2, 1, 3)); // [a, T, h]
            // Short steps repeat their queries to 4 rows, matching the mask's max(4, T) rows. T
            // must divide 4 for the repeat, so 1 and 2 work but 3 does not; the extra rows are cut
            // off again below.
            if (T < 4) qs = ggml_repeat(ctx, qs, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a, 4, h));
            // Writes the rotated keys into the cache slots named by rows, in place. Scoring uses
            // the returned tensor, which makes the write run before the read; unlike the other
            // states, the caches do not go through writes.
            ggml_tensor *kc = ggml_set_rows(ctx, st.k_cache, cols(k2, int64_t(s) * T, T), rows);
            ggml_tensor *vt = ggml_cont(ctx, ggml_transpose(ctx, cols(v2, int64_t(s) * T, T))); // [T, k*a]
            // The value cache is stored transposed, with one feature's slots lying together. Seen
            // as rows of a single value, the same slot list updates each of the k * a features.
            ggml_tensor *vc3 = ggml_view_3d(ctx, st.v_cache, 1, st.capacity, k * a, es, st.v_cache->nb[1], 0);
            ggml_tensor *vc = ggml_set_rows(ctx, vc3, ggml_reshape_3d(ctx, vt, 1, T, k * a), rows);
            ggml_tensor *K = ggml_view_3d(ctx, kc, a, st.capacity, k, kc->nb[1], a * es, 0);
            // With fewer key heads than query heads, ggml shares each key head among h / k
            // neighbouring query heads, so h must be a multiple of k. The values below are shared
            // the same way.
            ggml_tensor *scores = ggml_mul_mat(ctx, K, qs); // [cap, T', h]
            // The mask is added after scaling by 1 / sqrt(a), and the softmax runs over cache
            // slots, so a slot masked with minus infinity gets no weight.
            ggml_tensor *prob = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
            ggml_tensor *V = ggml_view_3d(ctx, vc, st.capacity, a, k, st.capacity * es, a * st.capacity * es, 0);
            ggml_tensor *ys = ggml_mul_mat(ctx, V, prob);                     // [a, T', h]
            ys = ggml_cont(ctx, ggml_permute(ctx, ys, 0, 2, 1, 3));          // [a, h, T']
            // Keeps the first T columns, dropping the repeated queries, and joins the heads into
            // one column of h * a values.
            ys = ggml_view_2d(ctx, ys, a * h, T, ys->nb[2], 0);
            blocks.push_back(ys);
        }
        ggml_tensor *y = join(blocks); // [h*a, C]
        // Removes from each head's output its part along the column's own value vector, scaled by
        // xsa_alpha. With output (3, 4), value (1, 0) and alpha 1, c is 3 and the result is (0,
        // 4).
        if (p.xsa) {
            ggml_tensor *y4 = ggml_reshape_4d(ctx, ggml_cont(ctx, y), a, h / k, k, C);
            ggml_tensor *v4 = ggml_reshape_4d(ctx, vn, a, 1, k, C);
            ggml_tensor *vr = ggml_repeat(ctx, v4, y4);
            ggml_tensor *dot = ggml_sum_rows(ctx, ggml_mul(ctx, y4, vr));
            // The floor keeps an all-zero value vector from causing a division by zero.
            ggml_tensor *len = ggml_clamp(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, v4)), 1e-12f, FLT_MAX);
            ggml_tensor *c = ggml_div(ctx, dot, len);
            if (p.xsa_alpha != 1.0f) c = ggml_scale(ctx, c, p.xsa_alpha);
            y = ggml_reshape_2d(ctx, ggml_sub(ctx, y4, ggml_mul(ctx, vr, c)), h * a, C);
        }
        return ggml_mul_mat(ctx, w.out, y);
    }

    ggml_tensor *mamba(ggml_tensor *x, const Block &w, size_t layer, ggml_tensor **scan_out) {
        const int64_t Di = hp.d_inner, Cd = hp.conv_dim, H = hp.ssm_heads, P = hp.mamba_head_dim,
                      G = hp.mamba_num_groups, N = hp.mamba_state_size, K = hp.mamba_conv_kernel;
        const size_t es = sizeof(float);
        // Each projected column holds the gate z (Di values), the convolution input (Cd) and one
        // time step per SSM head (H), in that order.
        ggml_tensor *zx = ggml_mul_mat(ctx, w.ssm_in, norm(x, w.norm_mix));
        ggml_tensor *z = ggml_view_2d(ctx, zx, Di, C, zx->nb[1], 0);
        // Transposed so that time runs along the first dimension, as the convolution needs.
        ggml_tensor *xbc = ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, zx, Cd, C, zx->nb[1], Di * es)));
        ggml_tensor *dt = ggml_view_2d(ctx, zx, H, C, zx->nb[1], (Di + Cd) * es);
        // The scan runs over the stream's real frames only: it is causal, so their outputs and the state
        // after the last of them are those of a scan over all T columns, and the padding columns, never
        // read back, get zeros instead of three more columns of state updates and snapshots.
        const int64_t n = n_frames;
        std::vector<ggml_tensor *> blocks;
        for (int s = 0; s < S; ++s) {
            const SsmState &st = streams[s]->ssm_states[layer];
            ggml_tensor *mine = ggml_view_2d(ctx, xbc, T, Cd, xbc->nb[1], static_cast<size_t>(s) * T * es);
            // The K - 1 inputs kept from the previous step go in front, so the causal convolution
            // gives exactly T outputs.
            ggml_tensor *seq = ggml_concat(ctx, st.conv_state, mine, 0); // [K - 1 + T, Cd]
            ggml_tensor *xc = ggml_ssm_conv(ctx, ggml_reshape_3d(ctx, seq, K - 1 + T, Cd, 1), w.conv_w);
            xc = ggml_silu(ctx, ggml_add(ctx, xc, w.conv_b)); // [Cd, T]
            // The convolved channels split into the scan input (Di), B (G * N) and C (G * N), so
            // Cd has to cover Di + 2 * G * N. The views also take P * H as equal to Di.
            ggml_tensor *xs = ggml_view_4d(ctx, xc, P, H, n, 1, P * es, xc->nb[1], xc->nb[1] * n, 0);
            ggml_tensor *B = ggml_view_4d(ctx, xc, N, G, n, 1, N * es, xc->nb[1], xc->nb[1] * n, Di * es);
            ggml_tensor *Cm = ggml_view_4d(ctx, xc, N, G, n, 1, N * es, xc->nb[1], xc->nb[1] * n, (Di + G * N) * es);
            ggml_tensor *dts = ggml_add(ctx, cols(dt, int64_t(s) * T, n), w.dt_bias);
            dts = ggml_reshape_3d(ctx, dts, H, n, 1);
            ggml_tensor *scan = ggml_ssm_scan(ctx, st.ssm_state, xs, dts, w.a, B, Cm, sg.g.scan_ids, 1);
            ggml_tensor *y = ggml_view_3d(ctx, scan, P, H, n, P * es, P * H * es, 0);
            // The debug handle covers stream 0 alone and is taken before the skip term is added.
            if (s == 0 && scan_out != nullptr) *scan_out = y;
            y = ggml_add(ctx, y, ggml_mul(ctx, xs, ggml_reshape_3d(ctx, w.d, 1, H, 1)));
            if (n < T) y = ggml_pad(ctx, y, 0, 0, static_cast<int>(T - n), 0);
            blocks.push_back(ggml_reshape_2d(ctx, y, Di, T));
            // Starts n_frames into seq, so the kept inputs end at the last real frame. With K = 4,
            // T = 4 and n_frames = 2 it saves entries 2 to 4 of 7: one old input and the two new
            // ones.
            writes.push_back(ggml_cpy(ctx, ggml_view_2d(ctx, seq, K - 1, Cd, seq->nb[1], n_frames * es), st.conv_state));
            const int64_t state_n = N * P * H;
            // The scan result holds n * Di output values followed by the final state, so the
            // snapshot starts right after the outputs.
            ggml_tensor *snap = ggml_view_1d(ctx, scan, state_n, n * Di * es);
            writes.push_back(ggml_cpy(ctx, snap, st.ssm_state));
        }
        ggml_tensor *y = join(blocks);
        // One node reading z in place: a one-frame step is bound by per-node thread barriers.
        ggml_tensor *g = ggml_swiglu_split(ctx, z, y);
        // Normalises each of the G groups of Di / G values separately; Di must be a multiple of G.
        g = ggml_rms_norm(ctx, ggml_reshape_3d(ctx, g, Di / G, G, C), hp.rms_eps);
        g = ggml_mul(ctx, ggml_reshape_2d(ctx, g, Di, C), w.norm_gated);
        return ggml_mul_mat(ctx, w.ssm_out, g);
    }
};

} // namespace

// Upper bound for the graph's node count, growing with streams because attention and scans are
// built per stream. The 2 extra layers leave room for the VAD and turn heads: 10 layers and 2
// streams give 12 * 144 + 512 = 2240. Adding nodes per stream or layer may call for larger
// factors.
int64_t node_budget(const HParams &hp, int streams) {
    return (int64_t(hp.layer_is_mamba.size()) + 2) * (40 * int64_t(streams) + 64) + 512;
}

// Builds the graph for one step into sg. The caller sets sg.columns and sg.steps_per_stream
// beforehand and fills the input tensors before evaluation. Returns false when the graph object
// cannot be made.
bool build_graph(ggml_context *ctx, StepGraph &sg, const Model &m, Stream *const *streams, int S, int n_frames) {
    const HParams &hp = m.hp;
    Builder b{ctx, sg, m, hp, streams, S, sg.steps_per_stream, sg.columns, n_frames, debug::enabled(), {}};
    GraphTensors &g = sg.g;
    const int C = sg.columns, T = sg.steps_per_stream;
    const int64_t half = hp.trunk_attention.head_dim / 2;
    auto input = [&](ggml_tensor *t, const char *name) {
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    };
    g.features = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.mel_values_per_step, C), "features");
    g.log_energy = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, C), "log_energy");
    g.scan_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "scan_ids");
    g.rope_cos = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, half, 1, C), "rope_cos");
    g.rope_sin = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, half, 1, C), "rope_sin");
    // Stream 0 sets the block count, so the streams must agree on it; cache capacity may differ by
    // stream and block.
    const size_t blocks = streams[0]->attn_states.size();
    g.kv_rows.assign(blocks, {});
    g.kv_mask.assign(blocks, {});
    for (size_t blk = 0; blk < blocks; ++blk) {
        for (int s = 0; s < S; ++s) {
            const int cap = streams[s]->attn_states[blk].capacity;
            g.kv_rows[blk].push_back(input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T), "kv_rows"));
            g.kv_mask[blk].push_back(input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cap, std::max(4, T)), "kv_mask"));
        }
    }

    const Weights &w = m.w;
    ggml_tensor *x0 = ggml_concat(ctx, g.features, g.log_energy, 0); // [F, C]
    // Each column is its predecessor's features and log energy followed by its own, giving the
    // projection twice the input width.
    ggml_tensor *u = ggml_concat(ctx, b.carry(x0, &Stream::mixer_carry), x0, 0);
    ggml_tensor *x = b.norm(ggml_mul_mat(ctx, w.mixer_proj, u), w.mixer_norm);
    g.mixer_out = x;
    int attn_block = 0;
    g.layer_mixer_out.clear();
    g.layer_out.clear();
    g.layer_scan.clear();
    for (size_t i = 0; i < w.trunk.size(); ++i) {
        const Block &blk = w.trunk[i];
        ggml_tensor *scan = nullptr;
        ggml_tensor *y = blk.is_mamba ? b.mamba(x, blk, i, &scan)
                                      : b.attention(x, blk.attn, hp.trunk_attention, attn_block++);
        ggml_tensor *h = ggml_add(ctx, x, y);
        x = ggml_add(ctx, h, b.mlp(h, blk.mlp));
        g.layer_mixer_out.push_back(y);
        g.layer_out.push_back(x);
        // Attention layers add a null here so that the three lists keep the same index.
        g.layer_scan.push_back(scan);
    }
    ggml_tensor *o = b.norm(x, w.trunk_norm);
    g.trunk_norm_out = o;

    ggml_tensor *v = ggml_mul_mat(ctx, w.vad_down, b.norm(o, w.vad_norm_in));
    v = ggml_add(ctx, v, b.attention(v, w.vad_attn, hp.vad_attention, attn_block++));
    v = ggml_add(ctx, v, b.mlp(v, w.vad_mlp));
    ggml_tensor *hv = b.norm(v, w.vad_norm_out);
    g.vad_hidden = hv;
    g.vad_logit = ggml_add(ctx, ggml_mul_mat(ctx, w.vad_readout_w, hv), w.vad_readout_b);
    g.vad_la_logit = ggml_add(ctx, ggml_mul_mat(ctx, w.vad_readout_la_w, hv), w.vad_readout_la_b);

    // The turn head sees the speech probability of the column before, with the first column taking
    // it from the previous step.
    ggml_tensor *sp = b.carry(ggml_sigmoid(ctx, g.vad_logit), &Stream::speech_carry); // [1, C]
    const int64_t E = hp.vad_embed_size;
    // The one probability per column is spread over E values, then given a scale and an offset for
    // each; the new tensor serves only as a shape.
    ggml_tensor *e = ggml_add(ctx, ggml_mul(ctx, ggml_repeat(ctx, sp, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, C)),
                                            w.turn_embed_w),
                              w.turn_embed_b);
    ggml_tensor *in = ggml_concat(ctx, b.norm(o, w.turn_norm_in), e, 0);
    ggml_tensor *t = ggml_mul_mat(ctx, w.turn_down, in);
    t = ggml_add(ctx, t, b.attention(t, w.turn_attn, hp.turn_attention, attn_block++));
    t = ggml_add(ctx, t, b.mlp(t, w.turn_mlp));
    ggml_tensor *ht = b.norm(t, w.turn_norm_out);
    g.turn_speech = sp;
    g.turn_input = in;
    g.turn_embed = e;
    g.turn_hidden = ht;
    g.turn_logits = ggml_add(ctx, ggml_mul_mat(ctx, w.turn_readout_w, ht), w.turn_readout_b);

    // Marking them as outputs keeps the allocator from reusing their memory before they are read.
    for (ggml_tensor *out : {g.vad_logit, g.vad_la_logit, g.turn_logits}) ggml_set_output(out);
    g.graph = ggml_new_graph_custom(ctx, static_cast<size_t>(node_budget(hp, S)), false);
    if (g.graph == nullptr) return false;
    ggml_build_forward_expand(g.graph, g.turn_logits);
    // vad_logit needs no line of its own: the speech_carry update depends on it, so expanding
    // writes brings it in.
    ggml_build_forward_expand(g.graph, g.vad_la_logit);
    if (b.dump) {
        std::vector<ggml_tensor *> dumped = {g.mixer_out, o, hv, sp, in, e, ht};
        for (size_t i = 0; i < g.layer_out.size(); ++i) {
            dumped.push_back(g.layer_mixer_out[i]);
            dumped.push_back(g.layer_out[i]);
            if (g.layer_scan[i] != nullptr) dumped.push_back(g.layer_scan[i]);
        }
        for (ggml_tensor *d : dumped) {
            b.mark(d);
            // Expanded before the state updates, so dumped values are also computed from the old
            // states.
            ggml_build_forward_expand(g.graph, d);
        }
    } else {
        // Without dumping, these tensors' memory may be reused during evaluation, so the handles
        // are dropped rather than left to be read.
        g.mixer_out = g.trunk_norm_out = g.vad_hidden = g.turn_speech = g.turn_input = g.turn_embed = g.turn_hidden =
            nullptr;
        g.layer_mixer_out.clear();
        g.layer_out.clear();
        g.layer_scan.clear();
    }
    // Nodes run in the order they were added, and nothing links a copy to the other readers of its
    // target. Moving this loop up could overwrite a state that is still to be read.
    for (ggml_tensor *wr : b.writes) ggml_build_forward_expand(g.graph, wr);
    return true;
}

} // namespace transcribe::sava
