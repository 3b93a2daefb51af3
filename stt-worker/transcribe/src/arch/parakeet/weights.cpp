// The parakeet tensor table and the preparation of loaded weights: batch norm folded into a scale and
// a shift, and 16-bit pointwise convolutions widened on the CPU.
#include <cstdint>
#include <cstdio>
#include <string>

#include "arch/parakeet/model.h"
#include "core/log.h"

namespace transcribe::parakeet {

namespace {

using encdec::kConvTypes;
using encdec::kF32Types;
using encdec::kMatrixTypes;
using Binder = encdec::TensorBinder;

// The format must hold exactly one %d. snprintf cuts a name that would pass 127 characters, and
// the names used here stay far below that.
std::string numbered(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Binds the subsampling front and the encoder blocks through the shared encoder binder into a
// temporary, then copies the tensor pointers into the parakeet layout. It returns nothing: a
// missing or misshapen tensor shows up as b.ok being false, which the caller has to check.
void bind_front_and_blocks(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    encdec::Weights front;
    const encdec::EncoderDims dims{.channels = hp.subsampling_channels,
                                   .freq_bins = subsampled_mel_bins(hp),
                                   .d_model = hp.d_model,
                                   .d_ff = hp.d_ff,
                                   .kernel = hp.conv_kernel,
                                   .heads = hp.n_heads,
                                   .n_layers = hp.n_layers,
                                   .biases = hp.use_bias,
                                   .running_stats = hp.conv_norm_type == CONV_NORM_BATCH,
                                   .flat_pointwise = true};
    encdec::bind_encoder(b, dims, front);
    w.pre_conv0_w = front.pre_conv0_w, w.pre_conv0_b = front.pre_conv0_b;
    w.pre_conv2_w = front.pre_conv2_w, w.pre_conv2_b = front.pre_conv2_b;
    w.pre_conv3_w = front.pre_conv3_w, w.pre_conv3_b = front.pre_conv3_b;
    w.pre_conv5_w = front.pre_conv5_w, w.pre_conv5_b = front.pre_conv5_b;
    w.pre_conv6_w = front.pre_conv6_w, w.pre_conv6_b = front.pre_conv6_b;
    w.pre_out_w = front.pre_out_w, w.pre_out_b = front.pre_out_b;
    // The blocks are moved, not copied. Nothing reads the temporary afterwards.
    w.blocks = std::move(front.enc_blocks);
}

// Finds the number of output classes from the tensor itself, since the hyper-parameters do not
// have it yet. It therefore looks the weight up once to read its shape and then binds it with that
// shape. The binder is local, so the outcome travels in the return value and not in the caller's
// binder.
int bind_ctc_head(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w) {
    const ggml_tensor *found = ggml_get_tensor(ctx, "head.ctc.weight");
    if (found == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
        return TRANSCRIBE_ERR_GGUF;
    }
    // The weight has the shape {1, d_model, classes}, so the class count is the third dimension. A
    // count of 1 would leave the extra class and no vocabulary.
    const int64_t n = found->ne[2];
    if (n <= 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        return TRANSCRIBE_ERR_GGUF;
    }
    // The class count sizes host tables and the tokenizer's id range, all 32-bit.
    if (n > INT32_MAX) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) is too large", static_cast<long long>(n));
        return TRANSCRIBE_ERR_GGUF;
    }
    Binder b{ctx, kTag};
    w.ctc_w = b.get("head.ctc.weight", kMatrixTypes, {1, hp.d_model, n});
    w.ctc_b = b.get("head.ctc.bias", kF32Types, {n});
    if (!b.ok) return TRANSCRIBE_ERR_GGUF;
    // Written only after both tensors have bound, so a failed load leaves the old count in place.
    // The cast cannot lose bits after the INT32_MAX check.
    hp.ctc_classes = static_cast<int32_t>(n);
    return TRANSCRIBE_OK;
}

// Binds the prediction network (embedding and LSTM layers) and the joint network. Each shape
// follows from four widths, so a file whose tensors disagree with its hyper-parameters is caught
// here.
void bind_transducer_head(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    const int64_t H = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden, D = hp.d_model;
    w.pred_embed = b.get("pred.embed.weight", kMatrixTypes, {H, V});
    w.pred_lstm.assign(static_cast<size_t>(hp.pred_n_layers), {});
    // Stops at the first layer that fails. The remaining layers keep their empty entries, which is
    // harmless because the caller then rejects the whole load.
    for (int i = 0; i < hp.pred_n_layers && b.ok; ++i) {
        auto &layer = w.pred_lstm[static_cast<size_t>(i)];
        // The 4 * H outputs are the LSTM's four gate vectors in one matrix: H = 640 gives 2560
        // outputs.
        layer.wx = b.get(numbered("pred.lstm.%d.Wx", i), kMatrixTypes, {H, 4 * H});
        layer.wh = b.get(numbered("pred.lstm.%d.Wh", i), kMatrixTypes, {H, 4 * H});
        layer.bias = b.get(numbered("pred.lstm.%d.bias", i), kF32Types, {4 * H});
    }
    w.joint_enc_w = b.get("joint.enc.weight", kMatrixTypes, {D, J});
    w.joint_enc_b = b.get("joint.enc.bias", kF32Types, {J});
    w.joint_pred_w = b.get("joint.pred.weight", kMatrixTypes, {H, J});
    w.joint_pred_b = b.get("joint.pred.bias", kF32Types, {J});
    // The joint output scores the vocabulary and the extra outputs in one vector: 1025 entries and
    // 5 extras give 1030 rows. Weight and bias must use the same sum.
    w.joint_out_w = b.get("joint.out.weight", kMatrixTypes, {J, V + hp.joint_num_extra_outputs});
    w.joint_out_b = b.get("joint.out.bias", kF32Types, {V + hp.joint_num_extra_outputs});
}

void bind_prompt(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    const int64_t D = hp.d_model, P = hp.num_prompts, Q = hp.prompt_hidden;
    // The first layer takes D + P inputs and the second returns D, so the result has the encoder's
    // width again and fits whatever consumed the encoder output.
    w.prompt_mlp0_w = b.get("prompt.mlp.0.weight", kMatrixTypes, {D + P, Q});
    w.prompt_mlp0_b = b.get("prompt.mlp.0.bias", kF32Types, {Q});
    w.prompt_mlp2_w = b.get("prompt.mlp.2.weight", kMatrixTypes, {Q, D});
    w.prompt_mlp2_b = b.get("prompt.mlp.2.bias", kF32Types, {D});
}

void bind_speaker_kernels(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    const int64_t D = hp.d_model;
    w.spk_kernels.clear();
    // The list gives encoder layer indices, not a running count, and the index is part of the
    // tensor name: layer 3 reads "enc.spk_kernel.3.0.weight". The index is stored in k.layer
    // because the position in spk_kernels does not reveal it.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (!b.ok) return;
        ParakeetSpkKernel k;
        k.layer = layer;
        k.w0 = b.get(numbered("enc.spk_kernel.%d.0.weight", layer), kMatrixTypes, {D, D});
        k.b0 = b.get(numbered("enc.spk_kernel.%d.0.bias", layer), kF32Types, {D});
        k.w3 = b.get(numbered("enc.spk_kernel.%d.3.weight", layer), kMatrixTypes, {D, D});
        k.b3 = b.get(numbered("enc.spk_kernel.%d.3.bias", layer), kF32Types, {D});
        k.has_bg = hp.add_bg_spk_kernel;
        // The background tensors are looked up only when the model declares them. Asking for them
        // unconditionally would fail models that have none.
        if (k.has_bg) {
            k.bg_w0 = b.get(numbered("enc.bg_spk_kernel.%d.0.weight", layer), kMatrixTypes, {D, D});
            k.bg_b0 = b.get(numbered("enc.bg_spk_kernel.%d.0.bias", layer), kF32Types, {D});
            k.bg_w3 = b.get(numbered("enc.bg_spk_kernel.%d.3.weight", layer), kMatrixTypes, {D, D});
            k.bg_b3 = b.get(numbered("enc.bg_spk_kernel.%d.3.bias", layer), kF32Types, {D});
        }
        w.spk_kernels.push_back(k);
    }
}

void bind_vad(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    const int64_t D = hp.d_model, Hv = hp.vad_hidden, Kv = hp.vad_context_kernel;
    // The shapes are those of 1-D convolutions: kernel width, inputs, outputs. The projection and
    // the output layer have width 1, which is why build_vad_graph can reshape them to matrices.
    w.vad_proj_w = b.get("vad.proj.weight", kConvTypes, {1, D, Hv});
    w.vad_proj_b = b.get("vad.proj.bias", kF32Types, {Hv});
    w.vad_ctx_w = b.get("vad.ctx.weight", kConvTypes, {Kv, Hv, Hv});
    w.vad_ctx_b = b.get("vad.ctx.bias", kF32Types, {Hv});
    w.vad_out_w = b.get("vad.out.weight", kConvTypes, {1, Hv, 1});
    w.vad_out_b = b.get("vad.out.bias", kF32Types, {1});
}

} // namespace

// Binds the weights that the hyper-parameters call for: front and blocks, one of two heads, then
// the optional parts. hp is not const because the CTC head fills in its class count. On failure w
// may be partly bound and must not be used.
int build_parakeet_weights(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Starts from an empty table, so pointers from an earlier load cannot survive in parts this
    // model lacks.
    w = ParakeetWeights{};
    Binder b{ctx, kTag};
    bind_front_and_blocks(b, hp, w);
    if (!b.ok) return TRANSCRIBE_ERR_GGUF;
    if (hp.head_kind == HEAD_CTC) {
        // The CTC head uses its own binder, so its status has to be returned here: b.ok would not
        // show the failure.
        if (int st = bind_ctc_head(ctx, hp, w)) return st;
    } else {
        bind_transducer_head(b, hp, w);
    }
    if (hp.has_prompt) bind_prompt(b, hp, w);
    if (hp.has_spk_kernel) bind_speaker_kernels(b, hp, w);
    if (hp.has_vad) bind_vad(b, hp, w);
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Works on the bound blocks, so it has to run after build_parakeet_weights. The context and buffer
// for the new tensors are fields of the model and so stay with the weights that use them.
int fuse_batch_norm(ParakeetModel &m) {
    return encdec::fuse_batch_norm(m.weights.blocks, m.hparams.d_model, m.plan, m.bn_ctx, m.bn_buffer);
}

// Also needs the blocks bound first. It receives the addresses of the model's own context and
// buffer fields, separate from those for batch norm.
int promote_conv_pw_to_f32_on_cpu(ParakeetModel &m) {
    return encdec::promote_pointwise_to_f32_on_cpu(m.weights.blocks, m.plan, kTag, &m.pw_ctx, &m.pw_buffer);
}

} // namespace transcribe::parakeet
