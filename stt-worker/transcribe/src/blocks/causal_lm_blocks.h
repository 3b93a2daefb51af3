// One decoder layer of the decoder-only language models as a graph fragment: pre-norm grouped-query
// self-attention with NeoX rotary positions and optional per-head q/k norms, then a pre-norm SwiGLU
// feed-forward network whose gate and up projections are one packed matrix (gate rows first).
//
// Every builder adds its K/V stores to `gf` before the attention that reads them, and returns the
// layer's output hidden states (null only where a form is refused).
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/causal_lm_cache.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::causal_lm {

struct BlockView {
    ggml_tensor *attn_norm = nullptr;
    ggml_tensor *ffn_norm = nullptr;
    ggml_tensor *wq = nullptr;
    ggml_tensor *wk = nullptr;
    ggml_tensor *wv = nullptr;
    ggml_tensor *wo = nullptr;
    ggml_tensor *q_norm = nullptr; // optional, width head_dim
    ggml_tensor *k_norm = nullptr; // optional
    ggml_tensor *w_gate_up = nullptr;
    ggml_tensor *w_down = nullptr;
    ggml_tensor *ffn_scale = nullptr; // optional
};

// One layer's tensors as the families bind them (no biases); gate_up is packed at load, gate rows first.
struct LayerTensors {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    ggml_tensor *gate_up = nullptr;
};

struct BlockParams {
    int32_t n_head = 0;
    int32_t n_kv_head = 0;
    int32_t head_dim = 0;
    int32_t n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    float attn_scale = 0.0f;     // score scale; 0: 1 / sqrt(head_dim)
    float residual_scale = 1.0f; // multiplies both branches before their residual additions
};

struct BlockOpts {
    bool flash_attn = false;
    bool last_only = false; // keep only the last token after the attention residual
    int32_t slot = 0;
    int32_t n_slots = 1;
};

// The view and parameters of a family's decoder block and hyper-parameter records, for the families
// whose records use the common names (norm_attn, norm_ffn, q, k, v, o, q_norm, k_norm, gate_up, down;
// dec_n_heads, dec_n_kv_heads, dec_head_dim, dec_max_position_embeddings, dec_rms_norm_eps,
// dec_rope_theta).
template <class Block> BlockView block_view_of(const Block &b) {
    BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.q_norm = b.q_norm;
    v.k_norm = b.k_norm;
    v.w_gate_up = b.gate_up;
    v.w_down = b.down;
    return v;
}

template <class HParams> BlockParams block_params_of(const HParams &hp) {
    BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_kv_head = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_position_embeddings;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_theta = hp.dec_rope_theta;
    return p;
}

// The same for the Granite language models (granite_speech, granite_speech_nar): their records name the
// context dec_max_pos and carry the attention multiplier (the score scale) and the residual multiplier.
template <class HParams> BlockParams granite_block_params_of(const HParams &hp) {
    BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_kv_head = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_pos;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_theta = hp.dec_rope_theta;
    p.attn_scale = hp.dec_attention_multiplier;
    p.residual_scale = hp.dec_residual_multiplier;
    return p;
}

// Prompt of T tokens written to rows 0..T-1 of the (layer, slot) block; attention over those rows.
ggml_tensor *block_prefill(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w,
                           const BlockParams &p, const KvCache &cache, int32_t layer, int32_t T, ggml_tensor *mask,
                           ggml_tensor *positions, BlockOpts opts);

// One new token stored at row kv_idx[0]; attention over rows 0..n_kv-1.
ggml_tensor *block_step(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w, const BlockParams &p,
                        const KvCache &cache, int32_t layer, int32_t n_kv, ggml_tensor *mask, ggml_tensor *positions,
                        ggml_tensor *kv_idx, bool flash);

// T new tokens stored at the rows in kv_idx; attention over rows 0..n_kv-1 (mask as fill_prefill_chunk_mask).
ggml_tensor *block_step_n(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w,
                          const BlockParams &p, const KvCache &cache, int32_t layer, int32_t T, int32_t n_kv,
                          ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash);

// One token for each of n_seq sequences of a batched cache (kv_idx: one row per sequence, within its
// own slot); flash attention only.
ggml_tensor *block_step_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w,
                                const BlockParams &p, const KvCache &cache, int32_t layer, int32_t n_kv,
                                int32_t n_seq, ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx,
                                bool flash);

// T tokens for each of n_seq sequences (x: n_embd x T x n_seq), stored at the rows in kv_idx [T, n_seq];
// attention over rows 0..T-1 of each sequence; flash attention only.
ggml_tensor *block_prefill_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w,
                                   const BlockParams &p, const KvCache &cache, int32_t layer, int32_t T,
                                   int32_t n_seq, ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx,
                                   bool flash);

// Every layer in turn over one new token per sequence (block_step), or per sequence of a batched cache
// (block_step_batched), or over each sequence's prompt (block_prefill_batched); null when a layer
// refuses.
ggml_tensor *step_layers(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const std::vector<LayerTensors> &layers,
                         const BlockParams &p, const KvCache &cache, int32_t n_kv, ggml_tensor *mask,
                         ggml_tensor *positions, ggml_tensor *kv_idx, bool flash);
ggml_tensor *step_layers_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x,
                                 const std::vector<LayerTensors> &layers, const BlockParams &p, const KvCache &cache,
                                 int32_t n_kv, int32_t n_seq, ggml_tensor *mask, ggml_tensor *positions,
                                 ggml_tensor *kv_idx);
ggml_tensor *prefill_layers_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x,
                                    const std::vector<LayerTensors> &layers, const BlockParams &p,
                                    const KvCache &cache, int32_t T, int32_t n_seq, ggml_tensor *mask,
                                    ggml_tensor *positions, ggml_tensor *kv_idx);

// The whole sequence x [n_embd, N] at once, without a cache or a mask: every position attends to
// every other, for the models that read their input in one bidirectional pass.
ggml_tensor *block_bidirectional(ggml_context *ctx, ggml_tensor *x, const BlockView &w, const BlockParams &p,
                                 ggml_tensor *positions, bool flash);
ggml_tensor *bidirectional_layers(ggml_context *ctx, ggml_tensor *x, const std::vector<LayerTensors> &layers,
                                  const BlockParams &p, ggml_tensor *positions, bool flash);

// The head tied to the token embedding: token_embd x (RMS norm of x times output_norm), [vocab, rows].
ggml_tensor *tied_head(ggml_context *ctx, ggml_tensor *token_embd, ggml_tensor *output_norm, ggml_tensor *x, float eps);

// The argmax over the rows of w x (+ bias, which may be null) for x [in, N], in chunks of up to `chunk`
// columns: one I32 tensor per chunk, in order, each marked output. Added to a graph in that order, only
// one chunk's [rows, chunk] product is alive at a time, so a large vocabulary never costs a [rows, N]
// matrix.
std::vector<ggml_tensor *> argmax_chunks(ggml_context *ctx, ggml_tensor *w, ggml_tensor *bias, ggml_tensor *x,
                                         int64_t chunk);
// After compute: the ids of all chunks, in order.
std::vector<int32_t> read_argmax_chunks(const std::vector<ggml_tensor *> &chunks);

// A prompt's rows with the audio spliced in: the first prefix_len rows of `embedded` (n_embd x T),
// then `audio` (n_embd x n_audio), then the last suffix_len rows of `embedded`; empty parts are left
// out. The placeholder rows of `embedded` are not used.
ggml_tensor *splice_audio_rows(ggml_context *ctx, ggml_tensor *embedded, ggml_tensor *audio, int32_t prefix_len,
                               int32_t suffix_len);

// A batch's rows with the audio injected: embedded x keep + audio, where keep (1 x rows) is 0 on the
// audio rows and 1 elsewhere, and audio (n_embd x rows) is zero outside them.
ggml_tensor *inject_audio_rows(ggml_context *ctx, ggml_tensor *embedded, ggml_tensor *keep, ggml_tensor *audio);

struct GateUpEntry {
    ggml_tensor *gate = nullptr;
    ggml_tensor *up = nullptr;
    ggml_tensor **out = nullptr;
};

struct PackedGateUpHandles {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    void free(); // safe to call twice
};

// Prepares the packed gate/up matrix of every entry: aliases the stored weights when they lie back to
// back, copies otherwise. Status 0, 4 (bad input), 7 (allocation), 8 (alias refused).
int pack_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, std::vector<GateUpEntry> &entries,
                 PackedGateUpHandles &handles, const char *name);

// pack_gate_up over a family's blocks (each with gate, up and gate_up); the handles are freed again
// when packing fails.
template <class Blocks>
int pack_blocks_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, Blocks &blocks,
                        PackedGateUpHandles &handles, const char *name) {
    std::vector<GateUpEntry> entries;
    for (auto &b : blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const int st = pack_gate_up(backend, n_embd, n_ff, entries, handles, name);
    if (st != 0) handles.free();
    return st;
}

} // namespace transcribe::causal_lm
