// An attention encoder-decoder recogniser as ggml graphs: a conformer encoder with relative-position
// attention over 8x subsampled log-mel frames, an optional projection into the decoder's width, and a
// pre-normalised transformer decoder with cached self- and cross-attention, decoded greedily. The
// families built this way (cohere_asr, canary) differ in tensor names, head and dump points: they
// fill the weight record and describe themselves with a `NetShape`.
//
// Builders only add operations to a no-alloc context; a record without a graph is a failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/conformer_block.h"
#include "blocks/encdec_cache.h"
#include "core/backend.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::encdec {

inline constexpr int kEncoderNodes = 16384;
inline constexpr int kCrossNodes = 4096;
inline constexpr int kCrossBatchedNodes = 8192;
inline constexpr int kDecoderNodes = 8192;
inline constexpr int kStepBatchedNodes = 16384;

struct ConformerLayer {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *pos_w = nullptr;
    ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr;
    ggml_tensor *dw_w = nullptr, *dw_b = nullptr;
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr; // made by the batch-norm fusion
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct DecoderLayer {
    ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_k_b = nullptr;
    ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr, *self_out_w = nullptr, *self_out_b = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_k_b = nullptr;
    ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr, *cross_out_w = nullptr, *cross_out_b = nullptr;
    ggml_tensor *norm_ff_w = nullptr, *norm_ff_b = nullptr;
    ggml_tensor *dense_in_w = nullptr, *dense_in_b = nullptr;
    ggml_tensor *dense_out_w = nullptr, *dense_out_b = nullptr;
};

struct Weights {
    ggml_tensor *pre_conv0_w = nullptr, *pre_conv0_b = nullptr;
    ggml_tensor *pre_conv2_w = nullptr, *pre_conv2_b = nullptr;
    ggml_tensor *pre_conv3_w = nullptr, *pre_conv3_b = nullptr;
    ggml_tensor *pre_conv5_w = nullptr, *pre_conv5_b = nullptr;
    ggml_tensor *pre_conv6_w = nullptr, *pre_conv6_b = nullptr;
    ggml_tensor *pre_out_w = nullptr, *pre_out_b = nullptr;
    std::vector<ConformerLayer> enc_blocks;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr; // absent: the encoder already has the decoder's width
    ggml_tensor *token_embedding = nullptr;
    ggml_tensor *pos_table = nullptr;
    ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
    std::vector<DecoderLayer> dec_blocks;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor *head_w = nullptr; // may be the token embedding itself
    ggml_tensor *head_bias = nullptr;
};

// What the graphs need to know of a family.
struct NetShape {
    const char *tag = "encdec"; // first word of the log lines ("cohere", "canary")
    int32_t enc_d_model = 0, enc_n_heads = 0, enc_conv_kernel = 0;
    int32_t subsampling_factor = 0, num_mels = 0;
    int32_t dec_hidden = 0, dec_n_heads = 0;
    bool relu = true;        // else SiLU
    bool log_softmax = true; // full logits are log-probabilities
    bool dw_direct_default = false; // direct depth-wise convolution unless the environment says otherwise
    // Encoder dump points: the state after the blocks and the output (after the projection when
    // there is one); the middle block observed is n/2 - 1 or, with `mid_is_half`, n/2.
    const char *state_name = "enc.final";
    const char *output_name = "enc_dec_proj.out";
    bool mid_is_half = false;
    // The state is dumped as its transpose made contiguous ([T, d]), a tensor of its own.
    bool state_transposed = false;
    // Decoder dump points: every layer's output, or the three sub-results of the first, middle and
    // last layer ("dec.layer.%d.self_attn.out", ".cross_attn.out", ".ffn.out").
    bool sublayer_dumps = false;
};

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr;      // "mel.in" [frames, 128]
    ggml_tensor *pos_emb_in = nullptr;  // "pos_emb.in" [d, 2 T - 1]; absent without blocks
    ggml_tensor *output = nullptr;      // [H, T]
    ggml_tensor *pre_encode = nullptr;  // observation points
    ggml_tensor *block0 = nullptr;
    ggml_tensor *block_mid = nullptr;
    ggml_tensor *block_last = nullptr;
    ggml_tensor *final_state = nullptr;
    ggml_tensor *projection = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor *token_ids = nullptr;   // "dec.token_ids"
    ggml_tensor *pos_ids = nullptr;     // "dec.pos_ids"
    ggml_tensor *encoder_out = nullptr; // "dec.encoder_out"
    ggml_tensor *logits = nullptr;      // "dec.logits"
    ggml_tensor *argmax = nullptr;      // "dec.argmax"
    ggml_tensor *token_emb = nullptr;
    ggml_tensor *pos_emb = nullptr;
    ggml_tensor *embed_norm = nullptr;
    std::vector<ggml_tensor *> layer_out; // "dec.block.%d.out", one per decoder layer
    // With sublayer dumps: per layer, null where the layer is not observed.
    std::vector<ggml_tensor *> self_attn_out, cross_attn_out, ffn_out;
    ggml_tensor *before_head = nullptr;
    ggml_tensor *logits_raw = nullptr;
    ggml_tensor *final_logits = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct StepGraph {
    ggml_tensor *token_id = nullptr; // "step.token_id" I32 [1]
    ggml_tensor *pos_id = nullptr;   // "step.pos_id" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor *argmax = nullptr;   // "step.argmax"
    int32_t max_n_kv = 0;
    ggml_cgraph *graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor *token_ids = nullptr;  // I32 [n]
    ggml_tensor *pos_ids = nullptr;    // I32 [n]
    ggml_tensor *kv_idx = nullptr;     // I64 [1, n]
    ggml_tensor *self_mask = nullptr;  // F16 [n_kv, 1, 1, n]
    ggml_tensor *cross_mask = nullptr; // F16 [T_max, 1, 1, n]
    ggml_tensor *argmax = nullptr;     // I32 [n]
    int32_t n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph *graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context *ctx, const Weights &w, const NetShape &s, int n_mel_frames,
                                 int flash_kv_type, bool flash, const char *backend_name);

DecoderGraph build_cross_kv_graph(ggml_context *ctx, const Weights &w, const NetShape &s, const EncDecKvCache &cache,
                                  int T_enc);
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const Weights &w, const NetShape &s,
                                    const EncDecKvCache &cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash);
StepGraph build_step_graph(ggml_context *ctx, const Weights &w, const NetShape &s, const EncDecKvCache &cache,
                           int max_n_kv, int T_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const Weights &w, const NetShape &s,
                                          const EncDecKvCache &cache, int T_max, int n);
BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const Weights &w, const NetShape &s,
                                          const EncDecKvCache &cache, int n_kv, int T_max, int n, bool flash);
// The whole sequence at once without a cache (a reference for the cached forms).
DecoderGraph build_decoder_graph(ggml_context *ctx, const Weights &w, const NetShape &s, int seq_len, int T_enc,
                                 bool flash);

// The relative positional table of the encoder: 2 T - 1 rows of d values, row j for the relative
// position T - 1 - j, sines in even and cosines in odd places. inv_freq is filled on the way.
void fill_positional_table(int T, int d, std::vector<float> &inv_freq, std::vector<float> &table);
// The same with `rows` rows, row j for the relative position center - j.
void fill_positional_rows(int64_t rows, int64_t center, int d, std::vector<float> &inv_freq,
                          std::vector<float> &table);

// The shared conformer block's view of a layer (folded batch norm; no layer-norm convolution).
conformer::BlockView block_view(const ConformerLayer &k);

// The first F32 tensor named "dec.causal_mask" of the context, or null.
ggml_tensor *find_causal_mask_input(ggml_context *ctx);

// Element types a weight may have: matrices, convolutions, and everything else (F32).
extern const std::vector<ggml_type> kMatrixTypes;
extern const std::vector<ggml_type> kConvTypes;
extern const std::vector<ggml_type> kF32Types;

// Binds tensors of a weight context by name, type and shape in order, and stops at the first failure
// (logged with the tag by the finder).
struct TensorBinder {
    ggml_context *ctx;
    const char *tag;
    bool ok = true;

    ggml_tensor *get(const std::string &name, const std::vector<ggml_type> &types, const std::vector<int64_t> &ne);
    // "<prefix>.<index>.<rest>"
    ggml_tensor *layer(const char *prefix, int index, const char *rest, const std::vector<ggml_type> &types,
                       const std::vector<int64_t> &ne);
    // "<prefix>.<index>.<rest>.weight" and ".bias": a norm's pair (F32 [d] each).
    void norm(const char *prefix, int index, const char *rest, int64_t d, ggml_tensor *&w, ggml_tensor *&b);
    // The same for a linear map: a matrix [in, out] and an F32 bias [out].
    void linear(const char *prefix, int index, const char *rest, int64_t in, int64_t out, ggml_tensor *&w,
                ggml_tensor *&b);
};

struct EncoderDims {
    int64_t channels = 0;  // subsampling channels
    int64_t freq_bins = 0; // mel bins after subsampling
    int64_t d_model = 0, d_ff = 0, kernel = 0, heads = 0;
    int32_t n_layers = 0;
    bool biases = true;          // linear and convolution biases (the norms always have theirs)
    bool running_stats = true;   // batch-norm running mean and variance
    bool flat_pointwise = false; // a pointwise convolution stored as a two-dimensional matrix is accepted
};

// How a family names a decoder layer's tensors below "<prefix>.<index>.": the three norms (self,
// cross, feed-forward), the attention blocks' output projection next to "q", "k" and "v", and the
// feed-forward's two matrices.
struct DecoderLayerNames {
    const char *prefix;
    const char *norms[3];
    const char *attn_out;
    const char *ff_in, *ff_out;
};

// A decoder layer of width D and feed-forward width G, every norm and projection with its bias.
void bind_decoder_layer(TensorBinder &b, const DecoderLayerNames &names, int index, int64_t D, int64_t G,
                        DecoderLayer &k);

// The subsampling front ("enc.pre_encode.*") and the conformer layers ("enc.blocks.%d.*") into w.
void bind_encoder(TensorBinder &b, const EncoderDims &dims, Weights &w);

// Folds every layer's batch norm into a scale and a shift (F32 [d]) in a context and buffer of the
// plan's last backend; 0, or 7 when either cannot be made.
int fuse_batch_norm(std::vector<ConformerLayer> &layers, int64_t d, const BackendPlan &plan, ggml_context *&ctx,
                    ggml_backend_buffer_t &buffer);

// One layer's batch norm and where its folded scale and shift go, for layers of other records.
struct BatchNormSlots {
    ggml_tensor *weight, *bias, *mean, *var;
    ggml_tensor **scale, **shift;
};
// As above; a failure is logged under `tag` when it is not null.
int fuse_batch_norm(const std::vector<BatchNormSlots> &layers, int64_t d, const BackendPlan &plan,
                    ggml_context *&ctx, ggml_backend_buffer_t &buffer, const char *tag);
// The same on a given backend.
int fuse_batch_norm(const std::vector<BatchNormSlots> &layers, int64_t d, ggml_backend_t backend,
                    ggml_context *&ctx, ggml_backend_buffer_t &buffer, const char *tag);

// Widens the layers' 16-bit pointwise convolutions to F32 where the plan computes on the CPU.
int promote_pointwise_to_f32_on_cpu(std::vector<ConformerLayer> &layers, const BackendPlan &plan, const char *tag,
                                    ggml_context **ctx, ggml_backend_buffer_t *buffer);

} // namespace transcribe::encdec
