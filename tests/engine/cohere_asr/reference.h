// The shared encoder-decoder reference with cohere_asr's names: the projection "enc_dec_proj", the
// decoder's "dec.blocks.<l>.*" and a head tied to the token embedding.
#pragma once

#include "encdec_reference.h"
#include "model_fixture.h"

namespace tolva::test::cohere_asr {

using reference::Greedy;
using Weights = reference::Weights;

// The values fill NetDims by position, so their order has to follow the fields of that struct; two
// sizes swapped here would still compile and give a different network.
inline reference::NetDims net_dims(const Dims &d) {
    return {d.enc_layers, d.d, d.heads, d.kernel, d.channels, d.dec_layers, d.H, d.dec_heads};
}

// The static is built on the first call and lives until the program ends, so the returned
// reference can be handed on without a copy.
inline const reference::NetNames &net_names() {
    static const reference::NetNames names{"enc_dec_proj", "enc_dec_proj.out", "dec.blocks.", "norm_self",
                                           "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out",
                                           "dec.final_norm", "dec.embed.token.weight", "head.bias"};
    return names;
}

// The result is keyed by stage name; the run test reads the entry "enc_dec_proj.out" and passes it
// on as the encoder output.
inline std::map<std::string, reference::Seq> reference_encoder(const Weights &w, const Dims &d,
                                                               const std::vector<float> &mel, int64_t frames) {
    return reference::reference_encoder(w, net_dims(d), net_names(), mel, frames);
}

inline reference::Seq reference_logits(const Weights &w, const Dims &d, const reference::Seq &enc,
                                       const std::vector<int32_t> &tokens) {
    return reference::reference_logits(w, net_dims(d), net_names(), enc, tokens);
}

// Takes a finished encoder output, so one encoder pass can serve several decodings.
inline Greedy reference_greedy(const Weights &w, const Dims &d, const reference::Seq &enc,
                               const std::vector<int32_t> &prompt, int32_t eos, int max_new) {
    return reference::reference_greedy(w, net_dims(d), net_names(), enc, prompt, eos, max_new);
}

} // namespace tolva::test::cohere_asr
