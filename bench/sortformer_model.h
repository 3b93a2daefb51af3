// The sortformer diarizer at a realistic size: about 120 M parameters (a 17-layer FastConformer 512
// wide with 8 heads, feed-forward 2048, module kernel 9, 256 subsampling channels, 128 mels; an
// 18-layer post-LN transformer 192 wide with feed-forward 768; 4 speakers), its matrices in the
// writer's type. A standalone file and a speech model carrying it (under the writer's name prefix)
// write the same keys and tensors; the front-end keys are the host's.
#pragma once

#include <string>

#include "bench_model.h"
#include "encdec_bench.h"

namespace bench_model {

constexpr EncoderShape kDiarShape{.E = 512, .layers = 17, .heads = 8, .ff = 2048, .kernel = 9, .channels = 256,
                                  .subsampling = 8};
constexpr int kDiarTf = 192, kDiarTfLayers = 18, kDiarTfFf = 768, kDiarSpeakers = 4;

inline void write_sortformer(ModelWriter &w) {
    const EncoderShape &shape = kDiarShape;
    const int tf = kDiarTf, ff = kDiarTfFf, speakers = kDiarSpeakers;
    w.u32("stt.sortformer.max_speakers", speakers);
    w.u32("stt.sortformer.frame_hop", 1280);
    write_encoder_keys(w, "stt.sortformer.encoder.", shape);
    w.u32("stt.sortformer.encoder.feat_in", kMels);
    w.str("stt.sortformer.encoder.conv_norm_type", "batch_norm");
    w.u32("stt.sortformer.transformer.n_layers", kDiarTfLayers);
    w.u32("stt.sortformer.transformer.d_model", tf);
    w.u32("stt.sortformer.transformer.n_heads", 8);
    w.u32("stt.sortformer.transformer.d_ff", ff);
    w.str("stt.sortformer.transformer.activation", "relu");
    w.u32("stt.sortformer.stream.chunk_len", 188);
    w.u32("stt.sortformer.stream.spkcache_len", 188);
    w.u32("stt.sortformer.stream.fifo_len", 0);
    w.u32("stt.sortformer.stream.spkcache_update_period", 188);
    write_conformer_encoder(w, shape);
    w.tensor("diar.encoder_proj.weight", {shape.E, tf}, 'm');
    w.tensor("diar.encoder_proj.bias", {tf}, 'f');
    for (int i = 0; i < kDiarTfLayers; ++i) {
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_1", "norm_2"}) {
            w.tensor(p + n + ".weight", {tf}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {tf}, 'f');
        }
        for (const char *n : {"q", "k", "v", "out"}) {
            w.tensor(p + "attn." + n + ".weight", {tf, tf}, 'm');
            w.tensor(p + "attn." + n + ".bias", {tf}, 'f');
        }
        w.tensor(p + "ff.in.weight", {tf, ff}, 'm');
        w.tensor(p + "ff.in.bias", {ff}, 'f');
        w.tensor(p + "ff.out.weight", {ff, tf}, 'm');
        w.tensor(p + "ff.out.bias", {tf}, 'f');
    }
    w.tensor("diar.fc1.weight", {tf, tf}, 'm');
    w.tensor("diar.fc1.bias", {tf}, 'f');
    w.tensor("diar.single_spk_head.weight", {tf, speakers}, 'm', 0.3f);
    w.tensor("diar.single_spk_head.bias", {speakers}, 'f');
    w.tensor("diar.spk_head.weight", {2 * tf, speakers}, 'm');
    w.tensor("diar.spk_head.bias", {speakers}, 'f');
}

} // namespace bench_model
