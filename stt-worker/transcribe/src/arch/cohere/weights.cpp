// The cohere_asr tensor table and the preparation of loaded weights: batch norm folded into a scale
// and a shift, the attention's Q bias folded into the positional biases, and 16-bit pointwise
// convolutions widened on the CPU.
#include <cmath>
#include <cstdio>

#include "arch/cohere/model.h"
#include "core/log.h"

namespace transcribe::cohere {

namespace {

// The same tag goes to the tensor lookup and to the pointwise promotion, so log lines from shared
// helpers can be traced to this family.
constexpr const char *kTag = "cohere";

// Matrices used in plain matrix products may be float or block-quantised. Adding a type here lets
// it through for each linear weight of the encoder and decoder and for the projections between
// them.
const std::vector<ggml_type> kLinear = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                        GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                        GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Convolution kernels are limited to the two unquantised types; the pointwise ones among them are
// what promote_conv_pw_to_f32_on_cpu later works on.
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
// Biases, norms and the positional table must be plain 32-bit floats. fuse_encoder_q_bias depends
// on this, because read_f32 copies raw bytes with no conversion.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// Binds tensors in order; every failure is logged, the first one decides the status.
struct Binder {
    // Borrowed: the binder neither creates nor frees the context, and the tensors it hands out
    // belong to it.
    ggml_context *ctx;
    // Goes from true to false on a failure and is never set back, so one check after the last
    // lookup covers the whole table.
    bool ok = true;

    // Returns null when the lookup fails and lets binding go on, so that one load reports each bad
    // tensor. Nothing may be read through the returned pointer until ok has been checked or the
    // pointer itself tested.
    ggml_tensor *get(const char *name, const std::vector<ggml_type> &types, const std::vector<int64_t> &ne) {
        ggml_tensor *t = weights::find_tensor(ctx, name, types, ne, kTag);
        if (t == nullptr) ok = false;
        return t;
    }
    // Builds the name from a pattern with a single %d, so "enc.blocks.%d.attn.linear_q.weight"
    // with index 3 gives "enc.blocks.3.attn.linear_q.weight". The pattern must hold exactly that
    // one integer conversion. A name longer than 127 characters would be cut and then not found;
    // the patterns used here are far shorter.
    ggml_tensor *block(const char *format, int index, const std::vector<ggml_type> &types,
                       const std::vector<int64_t> &ne) {
        char name[128];
        std::snprintf(name, sizeof(name), format, index);
        return get(name, types, ne);
    }
};

// Shapes are in ggml order, with the fastest-running dimension first, so a linear weight is
// {inputs, outputs} and its bias has the length of the outputs. A failed lookup leaves a null in
// its field and clears b.ok.
void bind_encoder_block(Binder &b, const CohereHParams &hp, int i, CohereBlock &k) {
    const int64_t d = hp.enc_d_model, F = hp.enc_d_ff, K = hp.enc_conv_kernel, heads = hp.enc_n_heads;
    // Width of one attention head, for example 1280 / 8 = 160. The division needs a non-zero head
    // count that divides d_model exactly, which validate checks when the hyper-parameters are
    // read.
    const int64_t h = d / heads;
    k.norm_ff1_w = b.block("enc.blocks.%d.norm_ff1.weight", i, kF32, {d});
    k.norm_ff1_b = b.block("enc.blocks.%d.norm_ff1.bias", i, kF32, {d});
    k.ff1_w1 = b.block("enc.blocks.%d.ff1.linear1.weight", i, kLinear, {d, F});
    k.ff1_b1 = b.block("enc.blocks.%d.ff1.linear1.bias", i, kF32, {F});
    k.ff1_w2 = b.block("enc.blocks.%d.ff1.linear2.weight", i, kLinear, {F, d});
    k.ff1_b2 = b.block("enc.blocks.%d.ff1.linear2.bias", i, kF32, {d});
    k.norm_attn_w = b.block("enc.blocks.%d.norm_attn.weight", i, kF32, {d});
    k.norm_attn_b = b.block("enc.blocks.%d.norm_attn.bias", i, kF32, {d});
    k.q_w = b.block("enc.blocks.%d.attn.linear_q.weight", i, kLinear, {d, d});
    k.q_b = b.block("enc.blocks.%d.attn.linear_q.bias", i, kF32, {d});
    k.k_w = b.block("enc.blocks.%d.attn.linear_k.weight", i, kLinear, {d, d});
    k.k_b = b.block("enc.blocks.%d.attn.linear_k.bias", i, kF32, {d});
    k.v_w = b.block("enc.blocks.%d.attn.linear_v.weight", i, kLinear, {d, d});
    k.v_b = b.block("enc.blocks.%d.attn.linear_v.bias", i, kF32, {d});
    k.out_w = b.block("enc.blocks.%d.attn.linear_out.weight", i, kLinear, {d, d});
    k.out_b = b.block("enc.blocks.%d.attn.linear_out.bias", i, kF32, {d});
    // The positional projection is the one linear layer of the block bound without a bias.
    k.pos_w = b.block("enc.blocks.%d.attn.linear_pos.weight", i, kLinear, {d, d});
    // One row of h values for each head, so the flat length is h * heads = d, the same as the Q
    // bias. fuse_encoder_q_bias relies on that match to add the two element by element.
    k.pos_bias_u = b.block("enc.blocks.%d.attn.pos_bias_u", i, kF32, {h, heads});
    k.pos_bias_v = b.block("enc.blocks.%d.attn.pos_bias_v", i, kF32, {h, heads});
    k.norm_conv_w = b.block("enc.blocks.%d.norm_conv.weight", i, kF32, {d});
    k.norm_conv_b = b.block("enc.blocks.%d.norm_conv.bias", i, kF32, {d});
    // A kernel of width 1 that doubles the channels from d to 2 * d. The depthwise kernel below
    // takes d channels again, so the graph has to halve them in between, as the gated linear unit
    // of a Conformer block does.
    k.pw1_w = b.block("enc.blocks.%d.conv.pointwise1.weight", i, kConv, {1, d, 2 * d});
    k.pw1_b = b.block("enc.blocks.%d.conv.pointwise1.bias", i, kF32, {2 * d});
    // The middle dimension of 1 makes this a depthwise kernel: d separate filters of length K,
    // each seeing a single channel.
    k.dw_w = b.block("enc.blocks.%d.conv.depthwise.weight", i, kConv, {K, 1, d});
    k.dw_b = b.block("enc.blocks.%d.conv.depthwise.bias", i, kF32, {d});
    k.pw2_w = b.block("enc.blocks.%d.conv.pointwise2.weight", i, kConv, {1, d, d});
    k.pw2_b = b.block("enc.blocks.%d.conv.pointwise2.bias", i, kF32, {d});
    // At inference batch norm computes (x - mean) / sqrt(var + eps) * weight + bias for each
    // channel. With fixed statistics that is one scale and one shift, which is why the running
    // mean and variance are bound as weights next to the learned pair.
    k.bn_w = b.block("enc.blocks.%d.conv.bn.weight", i, kF32, {d});
    k.bn_b = b.block("enc.blocks.%d.conv.bn.bias", i, kF32, {d});
    k.bn_mean = b.block("enc.blocks.%d.conv.bn.running_mean", i, kF32, {d});
    k.bn_var = b.block("enc.blocks.%d.conv.bn.running_var", i, kF32, {d});
    k.norm_ff2_w = b.block("enc.blocks.%d.norm_ff2.weight", i, kF32, {d});
    k.norm_ff2_b = b.block("enc.blocks.%d.norm_ff2.bias", i, kF32, {d});
    k.ff2_w1 = b.block("enc.blocks.%d.ff2.linear1.weight", i, kLinear, {d, F});
    k.ff2_b1 = b.block("enc.blocks.%d.ff2.linear1.bias", i, kF32, {F});
    k.ff2_w2 = b.block("enc.blocks.%d.ff2.linear2.weight", i, kLinear, {F, d});
    k.ff2_b2 = b.block("enc.blocks.%d.ff2.linear2.bias", i, kF32, {d});
    k.norm_out_w = b.block("enc.blocks.%d.norm_out.weight", i, kF32, {d});
    k.norm_out_b = b.block("enc.blocks.%d.norm_out.bias", i, kF32, {d});
}

// Works like bind_encoder_block, but at the decoder width H. The cross-attention K and V matrices
// are {H, H} too, not {d, H}, because the encoder output has already been brought to width H by
// enc_dec_proj.
void bind_decoder_block(Binder &b, const CohereHParams &hp, int i, CohereDecBlock &k) {
    const int64_t H = hp.dec_hidden, I = hp.dec_inner;
    k.norm_self_w = b.block("dec.blocks.%d.norm_self.weight", i, kF32, {H});
    k.norm_self_b = b.block("dec.blocks.%d.norm_self.bias", i, kF32, {H});
    k.self_q_w = b.block("dec.blocks.%d.self_attn.q.weight", i, kLinear, {H, H});
    k.self_q_b = b.block("dec.blocks.%d.self_attn.q.bias", i, kF32, {H});
    k.self_k_w = b.block("dec.blocks.%d.self_attn.k.weight", i, kLinear, {H, H});
    k.self_k_b = b.block("dec.blocks.%d.self_attn.k.bias", i, kF32, {H});
    k.self_v_w = b.block("dec.blocks.%d.self_attn.v.weight", i, kLinear, {H, H});
    k.self_v_b = b.block("dec.blocks.%d.self_attn.v.bias", i, kF32, {H});
    k.self_out_w = b.block("dec.blocks.%d.self_attn.out.weight", i, kLinear, {H, H});
    k.self_out_b = b.block("dec.blocks.%d.self_attn.out.bias", i, kF32, {H});
    k.norm_cross_w = b.block("dec.blocks.%d.norm_cross.weight", i, kF32, {H});
    k.norm_cross_b = b.block("dec.blocks.%d.norm_cross.bias", i, kF32, {H});
    k.cross_q_w = b.block("dec.blocks.%d.cross_attn.q.weight", i, kLinear, {H, H});
    k.cross_q_b = b.block("dec.blocks.%d.cross_attn.q.bias", i, kF32, {H});
    k.cross_k_w = b.block("dec.blocks.%d.cross_attn.k.weight", i, kLinear, {H, H});
    k.cross_k_b = b.block("dec.blocks.%d.cross_attn.k.bias", i, kF32, {H});
    k.cross_v_w = b.block("dec.blocks.%d.cross_attn.v.weight", i, kLinear, {H, H});
    k.cross_v_b = b.block("dec.blocks.%d.cross_attn.v.bias", i, kF32, {H});
    k.cross_out_w = b.block("dec.blocks.%d.cross_attn.out.weight", i, kLinear, {H, H});
    k.cross_out_b = b.block("dec.blocks.%d.cross_attn.out.bias", i, kF32, {H});
    k.norm_ff_w = b.block("dec.blocks.%d.norm_ff.weight", i, kF32, {H});
    k.norm_ff_b = b.block("dec.blocks.%d.norm_ff.bias", i, kF32, {H});
    k.dense_in_w = b.block("dec.blocks.%d.ff.dense_in.weight", i, kLinear, {H, I});
    k.dense_in_b = b.block("dec.blocks.%d.ff.dense_in.bias", i, kF32, {I});
    k.dense_out_w = b.block("dec.blocks.%d.ff.dense_out.weight", i, kLinear, {I, H});
    k.dense_out_b = b.block("dec.blocks.%d.ff.dense_out.bias", i, kF32, {H});
}

// The token embedding is read by the row gather and used as the head's matrix: only a float or
// block-quantised type can be either.
bool is_matrix_type(ggml_type type) {
    switch (type) {
    case GGML_TYPE_I8:
    case GGML_TYPE_I16:
    case GGML_TYPE_I32:
    case GGML_TYPE_I64:
    case GGML_TYPE_F64: return false;
    // The range test has to stay first, since the two size calls index a table by type. Numbers of
    // types that ggml has retired still lie inside the range but have a block size of 0, so the
    // size tests refuse those.
    default: return type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(type) > 0 && ggml_type_size(type) > 0;
    }
}

// Does its own lookup instead of going through Binder because the row count is not known from the
// hyper-parameters: only ne[0] has a fixed expected value. Whatever ne[1] the file has is taken
// here, then sizes the head bias and is compared with the tokenizer in check_vocabulary_fits. On
// failure w.token_embedding is left as it was.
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
    // Dimensions 2 and 3 must be 1, so the tensor is a true matrix of dec_hidden by rows.
    if (!is_matrix_type(t->type) || t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere: dec.embed.token.weight must be a %s matrix, got %s [%lld, %lld, %lld]",
                "float or quantised", ggml_type_name(t->type), static_cast<long long>(t->ne[1]),
                static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]));
        return TRANSCRIBE_ERR_GGUF;
    }
    w.token_embedding = t;
    return TRANSCRIBE_OK;
}

// Makes a context for tensor headers only: no_alloc keeps the data out, and a backend buffer
// supplies it afterwards. There is room for two tensors a block, so 4 blocks give space for 8
// headers plus 256 spare bytes. Storing a third tensor for each block needs a larger factor here.
ggml_context *new_meta_ctx(size_t n_blocks) {
    ggml_init_params ip{};
    ip.mem_size = 2 * n_blocks * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    return ggml_init(ip);
}

// Copies a tensor to host memory through the backend, so it also works when the data lives on a
// device. The tensor must be F32 and already have its data in a backend buffer.
std::vector<float> read_f32(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The counterpart of read_f32: t must be an allocated F32 tensor with at least v.size() elements.
void write_f32(ggml_tensor *t, const std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

} // namespace

// Fills w with pointers into ctx and copies no data, so ctx must outlive w. On TRANSCRIBE_ERR_GGUF
// some fields may be null and w must not be used to build a graph.
int build_cohere_weights(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    Binder b{ctx};
    const int64_t C = hp.subsampling_channels, d = hp.enc_d_model, H = hp.dec_hidden;
    // The subsampling stack takes a one-channel spectrogram image to C channels. Kernels with a
    // third dimension of 1 see one input channel each, while the 1x1 kernels of conv.3 and conv.6
    // mix all C channels.
    w.pre_conv0_w = b.get("enc.pre_encode.conv.0.weight", kConv, {3, 3, 1, C});
    w.pre_conv0_b = b.get("enc.pre_encode.conv.0.bias", kF32, {C});
    w.pre_conv2_w = b.get("enc.pre_encode.conv.2.weight", kConv, {3, 3, 1, C});
    w.pre_conv2_b = b.get("enc.pre_encode.conv.2.bias", kF32, {C});
    w.pre_conv3_w = b.get("enc.pre_encode.conv.3.weight", kConv, {1, 1, C, C});
    w.pre_conv3_b = b.get("enc.pre_encode.conv.3.bias", kF32, {C});
    w.pre_conv5_w = b.get("enc.pre_encode.conv.5.weight", kConv, {3, 3, 1, C});
    w.pre_conv5_b = b.get("enc.pre_encode.conv.5.bias", kF32, {C});
    w.pre_conv6_w = b.get("enc.pre_encode.conv.6.weight", kConv, {1, 1, C, C});
    w.pre_conv6_b = b.get("enc.pre_encode.conv.6.bias", kF32, {C});
    // After subsampling, the channels and the remaining mel bands of a frame are flattened into
    // one vector. With 128 mels and a factor of 8, 16 bands remain, so 256 channels would give
    // 4096 inputs.
    w.pre_out_w = b.get("enc.pre_encode.out.weight", kLinear, {C * (hp.num_mels / hp.subsampling_factor), d});
    w.pre_out_b = b.get("enc.pre_encode.out.bias", kF32, {d});
    // Sized before the loop, because each call below is given a reference into the vector.
    // Assigning fresh blocks also drops pointers from an earlier binding.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), CohereBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) bind_encoder_block(b, hp, i, w.enc_blocks[static_cast<size_t>(i)]);
    w.proj_w = b.get("enc_dec_proj.weight", kLinear, {d, H});
    w.proj_b = b.get("enc_dec_proj.bias", kF32, {H});
    // The specific status is dropped here; the failure only clears b.ok, so the remaining tensors
    // are still looked up and reported.
    if (bind_token_embedding(ctx, hp, w) != TRANSCRIBE_OK) b.ok = false;
    w.pos_table = b.get("dec.embed.pos_enc", kF32, {H, hp.dec_max_seq_len});
    w.embed_norm_w = b.get("dec.embed.norm.weight", kF32, {H});
    w.embed_norm_b = b.get("dec.embed.norm.bias", kF32, {H});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), CohereDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) bind_decoder_block(b, hp, i, w.dec_blocks[static_cast<size_t>(i)]);
    w.final_norm_w = b.get("dec.final_norm.weight", kF32, {H});
    w.final_norm_b = b.get("dec.final_norm.bias", kF32, {H});
    // The output head shares the embedding matrix, so this is a second pointer to the same tensor
    // and not a copy.
    w.head_w = w.token_embedding;
    // The bias needs one entry for each embedding row. Without an embedding there is no length to
    // expect, and reading ne[1] would follow a null pointer; b.ok is already false in that case.
    if (w.token_embedding != nullptr) w.head_bias = b.get("head.bias", kF32, {w.token_embedding->ne[1]});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// The context and buffer passed in are members of the model, so the destructor frees whatever is
// stored there.
int fuse_batch_norm(CohereModel &m) {
    return encdec::fuse_batch_norm(m.w.enc_blocks, m.hp.enc_d_model, m.plan, m.bn_ctx, m.bn_buffer);
}

// With Q = W * x + b, Q + u equals W * x + (b + u), and the same holds for v. Adding b once to u
// and v therefore saves an addition in every encoder run. The weight data must already be loaded,
// and the step can run only once for a model, since it clears the q_b it reads. On failure, what
// has been created stays in the model for its destructor.
int fuse_encoder_q_bias(CohereModel &m) {
    const size_t n_blocks = m.w.enc_blocks.size();
    // No blocks means no tensors, and an empty context would give no buffer, which would look like
    // running out of memory below.
    if (n_blocks == 0) return TRANSCRIBE_OK;
    m.bias_ctx = new_meta_ctx(n_blocks);
    if (m.bias_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> fused;
    for (const CohereBlock &k : m.w.enc_blocks) {
        // The order u, then v fixes the layout of fused: block i owns entries 2 * i and 2 * i + 1,
        // so block 3 has 6 and 7.
        for (const ggml_tensor *src : {k.pos_bias_u, k.pos_bias_v}) {
            ggml_tensor *t = ggml_new_tensor(m.bias_ctx, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
            ggml_set_name(t, src->name);
            fused.push_back(t);
        }
    }
    // All headers must exist before this call, which gives data space to the tensors in the
    // context at that moment.
    m.bias_buffer = ggml_backend_alloc_ctx_tensors(m.bias_ctx, m.plan.primary);
    if (m.bias_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Marks the buffer as weights, which ggml's scheduler uses when it picks a backend for the
    // operations that read them.
    ggml_backend_buffer_set_usage(m.bias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Q enters the relative attention only as Q + u and Q + v, so its bias can live in u and v.
    for (size_t i = 0; i < n_blocks; ++i) {
        CohereBlock &k = m.w.enc_blocks[i];
        const std::vector<float> q_bias = read_f32(k.q_b);
        std::vector<float> u = read_f32(k.pos_bias_u), v = read_f32(k.pos_bias_v);
        // Both arrays run through head 0 first, then head 1 and so on, so equal flat indexes mean
        // the same head and element. With 160 values a head, index 170 is element 10 of head 1 in
        // both. A bias of 0.5 and a u of 0.25 give 0.75.
        for (size_t j = 0; j < u.size(); ++j) {
            u[j] += q_bias[j];
            v[j] += q_bias[j];
        }
        write_f32(fused[2 * i], u);
        write_f32(fused[2 * i + 1], v);
        k.pos_bias_u = fused[2 * i];
        k.pos_bias_v = fused[2 * i + 1];
        // The bias now lives in u and v, so a graph that still added q_b would count it twice.
        // Null marks that there is none left.
        k.q_b = nullptr;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", n_blocks);
    return TRANSCRIBE_OK;
}

int promote_conv_pw_to_f32_on_cpu(CohereModel &m) {
    return encdec::promote_pointwise_to_f32_on_cpu(m.w.enc_blocks, m.plan, kTag, &m.promote_ctx, &m.promote_buffer);
}

} // namespace transcribe::cohere
