// The whisper tensor catalogue: every canonical name with its types and shape, bound handle by handle.
#include <cstdio>
#include <vector>

#include "arch/whisper/model.h"
#include "core/try.h"
#include "core/weights.h"

namespace transcribe::whisper {

namespace {

// Matrices may be stored in any of the kernels' weight types.
const std::vector<ggml_type> kMatrix = weights::matrix_types();
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
// Convolution kernels may also be half precision; their biases stay under kF32.
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};

// Looks tensors up in one ggml context and stores the handles in the weight structs. It owns
// neither the context nor the tensors, so the handles are valid only as long as that context
// lives.
struct Binder {
    ggml_context *ctx;

    // Writes the slot whether or not the lookup succeeds: a null handle is left in it and reported
    // as TRANSCRIBE_ERR_GGUF. Slots bound before a failure keep their handles, so a failed build
    // leaves the weights partly filled.
    int operator()(ggml_tensor *&slot, const char *name, const std::vector<ggml_type> &types,
                   const std::vector<int64_t> &ne) const {
        slot = weights::find_tensor(ctx, name, types, ne, kTag);
        return slot != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
    }

    // "<prefix><index>.<suffix>" in a per-thread buffer.
    int block(ggml_tensor *&slot, const char *prefix, size_t index, const char *suffix,
              const std::vector<ggml_type> &types, const std::vector<int64_t> &ne) const {
        thread_local char name[128];
        // The prefix already ends in a dot: "enc.blocks.", 3 and "attn.q.weight" give
        // "enc.blocks.3.attn.q.weight". The next call on the same thread overwrites the buffer, so
        // the name is good for this lookup only.
        std::snprintf(name, sizeof(name), "%s%zu.%s", prefix, index, suffix);
        return (*this)(slot, name, types, ne);
    }
};

// Binds one encoder layer of width d and feed-forward width F. Shapes are in ggml order, with the
// input width first, so a {d, F} matrix takes d values to F.
int bind_encoder_block(const Binder &bind, size_t i, int64_t d, int64_t F, WhisperEncBlock &b) {
    const char *p = "enc.blocks.";
    TRY(bind.block(b.norm_attn_w, p, i, "norm_attn.weight", kF32, {d}));
    TRY(bind.block(b.norm_attn_b, p, i, "norm_attn.bias", kF32, {d}));
    TRY(bind.block(b.q_w, p, i, "attn.q.weight", kMatrix, {d, d}));
    TRY(bind.block(b.q_b, p, i, "attn.q.bias", kF32, {d}));
    // The key projection has no bias, unlike query, value and output; the graph code must not
    // expect one.
    TRY(bind.block(b.k_w, p, i, "attn.k.weight", kMatrix, {d, d}));
    TRY(bind.block(b.v_w, p, i, "attn.v.weight", kMatrix, {d, d}));
    TRY(bind.block(b.v_b, p, i, "attn.v.bias", kF32, {d}));
    TRY(bind.block(b.out_w, p, i, "attn.out.weight", kMatrix, {d, d}));
    TRY(bind.block(b.out_b, p, i, "attn.out.bias", kF32, {d}));
    TRY(bind.block(b.norm_ffn_w, p, i, "norm_ffn.weight", kF32, {d}));
    TRY(bind.block(b.norm_ffn_b, p, i, "norm_ffn.bias", kF32, {d}));
    // fc1 widens d to F and fc2 narrows F back to d, so their shapes mirror each other and each
    // bias has its matrix's output width.
    TRY(bind.block(b.fc1_w, p, i, "ffn.fc1.weight", kMatrix, {d, F}));
    TRY(bind.block(b.fc1_b, p, i, "ffn.fc1.bias", kF32, {F}));
    TRY(bind.block(b.fc2_w, p, i, "ffn.fc2.weight", kMatrix, {F, d}));
    return bind.block(b.fc2_b, p, i, "ffn.fc2.bias", kF32, {d});
}

// Binds one decoder layer of width D and feed-forward width G: self-attention, cross-attention,
// then feed-forward, each with its own norm before it in the list.
int bind_decoder_block(const Binder &bind, size_t i, int64_t D, int64_t G, WhisperDecBlock &b) {
    const char *p = "dec.blocks.";
    TRY(bind.block(b.norm_self_w, p, i, "norm_self.weight", kF32, {D}));
    TRY(bind.block(b.norm_self_b, p, i, "norm_self.bias", kF32, {D}));
    TRY(bind.block(b.self_q_w, p, i, "self_attn.q.weight", kMatrix, {D, D}));
    TRY(bind.block(b.self_q_b, p, i, "self_attn.q.bias", kF32, {D}));
    TRY(bind.block(b.self_k_w, p, i, "self_attn.k.weight", kMatrix, {D, D}));
    TRY(bind.block(b.self_v_w, p, i, "self_attn.v.weight", kMatrix, {D, D}));
    TRY(bind.block(b.self_v_b, p, i, "self_attn.v.bias", kF32, {D}));
    TRY(bind.block(b.self_out_w, p, i, "self_attn.out.weight", kMatrix, {D, D}));
    TRY(bind.block(b.self_out_b, p, i, "self_attn.out.bias", kF32, {D}));
    TRY(bind.block(b.norm_cross_w, p, i, "norm_cross.weight", kF32, {D}));
    TRY(bind.block(b.norm_cross_b, p, i, "norm_cross.bias", kF32, {D}));
    TRY(bind.block(b.cross_q_w, p, i, "cross_attn.q.weight", kMatrix, {D, D}));
    TRY(bind.block(b.cross_q_b, p, i, "cross_attn.q.bias", kF32, {D}));
    // Cross-attention keys and values take inputs of width D, so the encoder output multiplied
    // here must have that width too.
    TRY(bind.block(b.cross_k_w, p, i, "cross_attn.k.weight", kMatrix, {D, D}));
    TRY(bind.block(b.cross_v_w, p, i, "cross_attn.v.weight", kMatrix, {D, D}));
    TRY(bind.block(b.cross_v_b, p, i, "cross_attn.v.bias", kF32, {D}));
    TRY(bind.block(b.cross_out_w, p, i, "cross_attn.out.weight", kMatrix, {D, D}));
    TRY(bind.block(b.cross_out_b, p, i, "cross_attn.out.bias", kF32, {D}));
    TRY(bind.block(b.norm_ffn_w, p, i, "norm_ffn.weight", kF32, {D}));
    TRY(bind.block(b.norm_ffn_b, p, i, "norm_ffn.bias", kF32, {D}));
    TRY(bind.block(b.fc1_w, p, i, "ffn.fc1.weight", kMatrix, {D, G}));
    TRY(bind.block(b.fc1_b, p, i, "ffn.fc1.bias", kF32, {G}));
    TRY(bind.block(b.fc2_w, p, i, "ffn.fc2.weight", kMatrix, {G, D}));
    return bind.block(b.fc2_b, p, i, "ffn.fc2.bias", kF32, {D});
}

} // namespace

// Binds the front end and the encoder without touching the decoder slots, so it can serve alone or
// as the first half of build_whisper_weights.
int build_whisper_encoder_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const Binder bind{ctx};
    const int64_t d = hp.enc_d_model, M = hp.enc_n_mels, N = hp.fe_n_fft;
    // A real FFT of N samples has N / 2 + 1 bins, so N = 400 needs filters of 201 values, one
    // filter per mel band.
    TRY(bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {N / 2 + 1, M}));
    TRY(bind(w.window, "frontend.window", kF32, {N}));
    // Kernel order is width, input channels, output channels: the first convolution takes M mel
    // bands to d channels, the second keeps d.
    TRY(bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, M, d}));
    TRY(bind(w.conv0_b, "enc.conv.0.bias", kF32, {d}));
    TRY(bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, d, d}));
    TRY(bind(w.conv1_b, "enc.conv.1.bias", kF32, {d}));
    TRY(bind(w.enc_pos_emb, "enc.pos_emb.weight", kF32, {d, hp.enc_n_positions}));
    TRY(bind(w.enc_norm_w, "enc.final_norm.weight", kF32, {d}));
    TRY(bind(w.enc_norm_b, "enc.final_norm.bias", kF32, {d}));
    // Blocks are kept one at a time as they bind: a damaged layer count fails at its first missing block
    // instead of sizing a list from it.
    w.enc_blocks.clear();
    // A negative count turns into a huge size_t here, and the loop then ends at the first block
    // that fails to bind.
    for (size_t i = 0; i < static_cast<size_t>(hp.enc_n_layers); ++i) {
        WhisperEncBlock b{};
        TRY(bind_encoder_block(bind, i, d, hp.enc_ffn_dim, b));
        // The block is added after its last tensor is bound, so the list does not hold half-bound
        // blocks.
        w.enc_blocks.push_back(b);
    }
    return TRANSCRIBE_OK;
}

int build_whisper_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w) {
    // Runs first because it also rejects a null ctx, which the decoder lookups below rely on.
    TRY(build_whisper_encoder_weights(ctx, hp, w));
    const Binder bind{ctx};
    const int64_t D = hp.dec_d_model;
    // One row of D values per vocabulary entry. No separate output projection is bound in this
    // catalogue.
    TRY(bind(w.token_embd, "dec.token_embd.weight", kMatrix, {D, hp.vocab_size}));
    TRY(bind(w.dec_pos_emb, "dec.pos_emb.weight", kF32, {D, hp.dec_n_positions}));
    TRY(bind(w.dec_norm_w, "dec.final_norm.weight", kF32, {D}));
    TRY(bind(w.dec_norm_b, "dec.final_norm.bias", kF32, {D}));
    // Clearing first lets the same struct be bound again without old blocks staying in front of
    // the new ones.
    w.dec_blocks.clear();
    for (size_t i = 0; i < static_cast<size_t>(hp.dec_n_layers); ++i) {
        WhisperDecBlock b{};
        TRY(bind_decoder_block(bind, i, D, hp.dec_ffn_dim, b));
        w.dec_blocks.push_back(b);
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::whisper
