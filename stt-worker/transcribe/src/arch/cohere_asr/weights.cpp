// The cohere_asr tensor table and the preparation of loaded weights: batch norm folded into a scale
// and a shift, the attention's Q bias folded into the positional biases, and 16-bit pointwise
// convolutions widened on the CPU.
#include <cmath>
#include <cstdio>

#include "arch/cohere_asr/model.h"
#include "core/log.h"

namespace transcribe::cohere {

namespace {

const std::vector<ggml_type> &kLinear = encdec::kMatrixTypes;
const std::vector<ggml_type> &kF32 = encdec::kF32Types;
using Binder = encdec::TensorBinder;

const encdec::DecoderLayerNames kDecoderNames{.prefix = "dec.blocks",
                                               .norms = {"norm_self", "norm_cross", "norm_ff"},
                                               .attn_out = "out",
                                               .ff_in = "ff.dense_in",
                                               .ff_out = "ff.dense_out"};

// The token embedding is read by the row gather and used as the head's matrix: only a float or
// block-quantised type can be either.
bool is_matrix_type(ggml_type type) {
    // Integer types and F64 are refused by name, since the size test below would let them through.
    // The range test has to come before the size lookups, which index ggml's type table by the
    // value. Type numbers with a block size of zero are refused as well.
    switch (type) {
    case GGML_TYPE_I8:
    case GGML_TYPE_I16:
    case GGML_TYPE_I32:
    case GGML_TYPE_I64:
    case GGML_TYPE_F64: return false;
    default: return type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(type) > 0 && ggml_type_size(type) > 0;
    }
}

// Binds the embedding by hand instead of through the Binder because its row count is not known in
// advance: only the width is compared with the hyperparameters, and ne[1] is taken as it is found.
// w.token_embedding is set only once all checks have passed.
int bind_token_embedding(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w) {
    ggml_tensor *t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (t == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere: missing tensor \"dec.embed.token.weight\"");
        return TRANSCRIBE_ERR_GGUF;
    }
    if (t->ne[0] != hp.dec_hidden) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(t->ne[0]), static_cast<long long>(hp.dec_hidden));
        return TRANSCRIBE_ERR_GGUF;
    }
    if (!is_matrix_type(t->type) || t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere: dec.embed.token.weight must be a %s matrix, got %s [%lld, %lld, %lld]",
                "float or quantised", ggml_type_name(t->type), static_cast<long long>(t->ne[1]),
                static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]));
        return TRANSCRIBE_ERR_GGUF;
    }
    w.token_embedding = t;
    return TRANSCRIBE_OK;
}

// Makes a context for tensor headers alone, two per block for the u and v biases: 48 blocks need
// room for 96. With no_alloc set, the data memory has to come from a backend buffer allocated
// afterwards.
ggml_context *new_meta_ctx(size_t n_blocks) {
    ggml_init_params ip{};
    ip.mem_size = 2 * n_blocks * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    return ggml_init(ip);
}

// Copies through the backend interface, so the tensor may live in device memory. The byte count
// assumes four bytes per element, so the tensor must be F32.
std::vector<float> read_f32(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void write_f32(ggml_tensor *t, const std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

} // namespace

// Looks up the tensors by name and checks their shapes against the hyperparameters. A failed
// lookup does not end the function but is gathered in b.ok, so one call can go through the whole
// table before it returns TRANSCRIBE_ERR_GGUF. The weights must not be used after that status.
int build_cohere_weights(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    Binder b{ctx, kTag};
    const int64_t H = hp.dec_hidden;
    // freq_bins is an integer division, so 128 mel bands at a factor of 8 give 16 bins. The factor
    // must be nonzero by the time this runs.
    const encdec::EncoderDims dims{.channels = hp.subsampling_channels,
                                   .freq_bins = hp.num_mels / hp.subsampling_factor,
                                   .d_model = hp.enc_d_model,
                                   .d_ff = hp.enc_d_ff,
                                   .kernel = hp.enc_conv_kernel,
                                   .heads = hp.enc_n_heads,
                                   .n_layers = hp.enc_n_layers};
    encdec::bind_encoder(b, dims, w);
    const int64_t d = hp.enc_d_model;
    w.proj_w = b.get("enc_dec_proj.weight", kLinear, {d, H});
    w.proj_b = b.get("enc_dec_proj.bias", kF32, {H});
    if (bind_token_embedding(ctx, hp, w) != TRANSCRIBE_OK) b.ok = false;
    w.pos_table = b.get("dec.embed.pos_enc", kF32, {H, hp.dec_max_seq_len});
    w.embed_norm_w = b.get("dec.embed.norm.weight", kF32, {H});
    w.embed_norm_b = b.get("dec.embed.norm.bias", kF32, {H});
    // Sized before the loop, which binds each layer into its own element.
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), CohereDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        encdec::bind_decoder_layer(b, kDecoderNames, i, H, hp.dec_inner, w.dec_blocks[static_cast<size_t>(i)]);
    }
    w.final_norm_w = b.get("dec.final_norm.weight", kF32, {H});
    w.final_norm_b = b.get("dec.final_norm.bias", kF32, {H});
    // The head shares the embedding's tensor, so anything that replaces one pointer later must
    // replace the other too.
    w.head_w = w.token_embedding;
    // The bias needs one value per vocabulary row, and that count comes from the embedding.
    // Without an embedding there is no length to check against, and b.ok is already false.
    if (w.token_embedding != nullptr) w.head_bias = b.get("head.bias", kF32, {w.token_embedding->ne[1]});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

int fuse_batch_norm(CohereModel &m) {
    return encdec::fuse_batch_norm(m.w.enc_blocks, m.hp.enc_d_model, m.plan, m.bn_ctx, m.bn_buffer);
}

// Moves the Q bias of each encoder block into new copies of its u and v biases. It reads tensor
// values, so it must run after the weights' data are loaded, and only once per model, because it
// leaves q_b null. With no encoder blocks it succeeds without allocating anything.
int fuse_encoder_q_bias(CohereModel &m) {
    const size_t n_blocks = m.w.enc_blocks.size();
    if (n_blocks == 0) return TRANSCRIBE_OK;
    m.bias_ctx = new_meta_ctx(n_blocks);
    if (m.bias_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> fused;
    // All headers must exist before the buffer is allocated, since the allocation covers the
    // tensors the context holds at that moment. They are pushed as u, v for each block, so block 3
    // owns entries 6 and 7 of fused.
    for (const CohereBlock &k : m.w.enc_blocks) {
        for (const ggml_tensor *src : {k.pos_bias_u, k.pos_bias_v}) {
            ggml_tensor *t = ggml_new_tensor(m.bias_ctx, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
            ggml_set_name(t, src->name);
            fused.push_back(t);
        }
    }
    m.bias_buffer = ggml_backend_alloc_ctx_tensors(m.bias_ctx, m.plan.primary);
    if (m.bias_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Marking the buffer as weights lets ggml's scheduler prefer this backend for the operations
    // that read these tensors.
    ggml_backend_buffer_set_usage(m.bias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Q enters the relative attention only as Q + u and Q + v, so its bias can live in u and v.
    for (size_t i = 0; i < n_blocks; ++i) {
        CohereBlock &k = m.w.enc_blocks[i];
        const std::vector<float> q_bias = read_f32(k.q_b);
        std::vector<float> u = read_f32(k.pos_bias_u), v = read_f32(k.pos_bias_v);
        // The tensors are added as flat arrays, so q_b must have at least as many elements as u,
        // and v as many as u. A Q bias of 0.5 turns a u of 0.25 into 0.75 and a v of -0.5 into 0.
        for (size_t j = 0; j < u.size(); ++j) {
            u[j] += q_bias[j];
            v[j] += q_bias[j];
        }
        write_f32(fused[2 * i], u);
        write_f32(fused[2 * i + 1], v);
        // The block is switched to the new tensors only after their values are written. q_b is
        // cleared in the same step, because a bias still added to Q would then count twice.
        k.pos_bias_u = fused[2 * i];
        k.pos_bias_v = fused[2 * i + 1];
        k.q_b = nullptr;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", n_blocks);
    return TRANSCRIBE_OK;
}

int promote_conv_pw_to_f32_on_cpu(CohereModel &m) {
    return encdec::promote_pointwise_to_f32_on_cpu(m.w.enc_blocks, m.plan, kTag, &m.promote_ctx, &m.promote_buffer);
}

} // namespace transcribe::cohere
