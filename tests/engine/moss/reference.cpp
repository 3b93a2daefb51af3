/*
 * Computes in double precision what the moss adaptor, the audio embeddings and greedy decoding
 * should produce, working from the weight values. Audio is cut into chunks, each is encoded by the
 * reference encoder, and the frames that cover real samples are joined and sent through the
 * adaptor. The resulting embeddings then stand in for the audio placeholders while the decoder is
 * fed the prompt. The mel front end, chunk length and token counts come from the engine itself, so
 * an error in those would not show up as a difference.
 */
#include "reference.h"

#include <algorithm>

#include "arch/moss/prompt.h"
#include "causal_lm_reference.h"

namespace tolva::test::moss {

namespace ref = tolva::test::reference;

// Stacks merge consecutive frames into one vector, then applies two linear layers with SiLU
// between them and a layer norm. Frames left over after the last full group are dropped by the
// integer division.
ref::Seq reference_adaptor(const Weights &w, const ref::Seq &frames, int merge, double eps) {
    const ref::Lookup<Weights> v{w};
    const int64_t d = frames.C, n = frames.T / merge;
    ref::Seq merged = ref::zeros(d * merge, n, 1);
    // With d = 32 and merge = 2, row 33 of token 3 is channel 1 of frame 7.
    for (int64_t j = 0; j < n; ++j)
        for (int64_t k = 0; k < merge; ++k)
            for (int64_t c = 0; c < d; ++c) merged.at(k * d + c, j, 0) = frames.at(c, j * merge + k, 0);
    const int64_t H = static_cast<int64_t>(v.at("adaptor.fc2.bias").size());
    return ref::map_frames(merged, H, [&](const ref::Vec &f) {
        ref::Vec h = ref::linear(v.at("adaptor.fc1.weight"), v("adaptor.fc1.bias"), f);
        for (double &e : h) e = ref::silu(e);
        h = ref::linear(v.at("adaptor.fc2.weight"), v("adaptor.fc2.bias"), h);
        return ref::layer_norm(h, v("adaptor.norm_out.weight"), v("adaptor.norm_out.bias"), eps);
    });
}

// Returns the embeddings token after token in one flat vector, or an empty one if the front end
// fails. The chunk length must be positive, since the loop advances by it.
std::vector<double> reference_embeddings(const Weights &w, const transcribe::moss::MossModel &m, const Dims &dims,
                                         const std::vector<float> &pcm) {
    const int64_t L = transcribe::moss::chunk_samples(m.hp), n = static_cast<int64_t>(pcm.size());
    std::vector<double> kept;
    int64_t frames_kept = 0;
    for (int64_t start = 0; start < n; start += L) {
        const int64_t real = std::min(n - start, L);
        // A short last chunk is padded with zeros to the full length, so the encoder gets the same
        // input size throughout.
        std::vector<float> chunk(static_cast<size_t>(L), 0.0f), mel;
        std::copy(pcm.begin() + start, pcm.begin() + start + real, chunk.begin());
        int32_t n_mels = 0, n_frames = 0;
        if (m.mel->compute(chunk.data(), chunk.size(), mel, n_mels, n_frames, 1) != 0) return {};
        const ref::Seq enc =
            ref::whisper_encoder(w, dims.d, dims.enc_heads, dims.enc_layers, n_mels, mel, n_frames).at("enc.final");
        // Keeps only frames that cover real audio. At 640 samples per token, 1800 samples round up
        // to 3 tokens, so 6 frames stay with merge 2. A multiple of merge also keeps frames of two
        // chunks from sharing a token.
        const int64_t keep =
            static_cast<int64_t>(transcribe::moss::audio_token_length(m.hp, static_cast<uint64_t>(real))) * dims.merge;
        kept.insert(kept.end(), enc.v.begin(), enc.v.begin() + keep * dims.d);
        frames_kept += keep;
    }
    ref::Seq frames = ref::zeros(dims.d, frames_kept, 1);
    frames.v = kept;
    return reference_adaptor(w, frames, dims.merge, m.hp.dec_rms_norm_eps).v;
}

// Feeds the prompt one position at a time, then picks the likeliest token until eos or the limit.
// The prompt must not be empty, audio_positions must ascend, and embd must hold one hidden-size
// row for each of them.
std::vector<int32_t> reference_greedy(const Weights &w, const Dims &dims, const std::vector<int32_t> &prompt,
                                      const std::vector<int64_t> &audio_positions, const std::vector<double> &embd,
                                      int32_t eos, int limit, double rms_eps, double rope_theta) {
    const ref::Lookup<Weights> v{w};
    std::vector<ref::DecoderLayerWeights> layers;
    for (int i = 0; i < dims.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        ref::DecoderLayerWeights l;
        // The layers hold pointers into the weights, not copies, so w must outlive the decoder.
        l.attn_norm = &v.at(p + "norm_attn.weight");
        l.ffn_norm = &v.at(p + "norm_ffn.weight");
        l.wq = &v.at(p + "attn.q.weight");
        l.wk = &v.at(p + "attn.k.weight");
        l.wv = &v.at(p + "attn.v.weight");
        l.wo = &v.at(p + "attn.o.weight");
        l.q_norm = &v.at(p + "attn.q_norm.weight");
        l.k_norm = &v.at(p + "attn.k_norm.weight");
        l.gate = &v.at(p + "ffn.gate.weight");
        l.up = &v.at(p + "ffn.up.weight");
        l.down = &v.at(p + "ffn.down.weight");
        layers.push_back(l);
    }
    const ref::Host &emb = v.at("dec.token_embd.weight");
    const int64_t H = dims.hidden, V = static_cast<int64_t>(emb.size()) / H;
    ref::DecoderShape shape;
    shape.n_embd = dims.hidden;
    shape.n_head = dims.heads;
    shape.n_kv_head = dims.kv_heads;
    shape.head_dim = dims.head_dim;
    shape.n_ff = dims.intermediate;
    shape.rms_eps = rms_eps;
    shape.rope_theta = rope_theta;
    // The token embedding also serves as the output projection, in line with the tied head the
    // loader insists on.
    ref::DecoderReference dec(shape, layers, &v.at("dec.output_norm.weight"), &emb, V);
    ref::Vec h;
    size_t next_audio = 0;
    for (size_t i = 0; i < prompt.size(); ++i) {
        if (next_audio < audio_positions.size() && audio_positions[next_audio] == static_cast<int64_t>(i)) {
            h = dec.feed(ref::Vec(embd.begin() + static_cast<int64_t>(next_audio) * H,
                                  embd.begin() + static_cast<int64_t>(next_audio + 1) * H));
            ++next_audio;
        } else {
            h = dec.feed(dec.embedding(prompt[i]));
        }
    }
    std::vector<int32_t> out;
    while (static_cast<int>(out.size()) < limit) {
        const ref::Vec lg = dec.logits(h);
        // On equal logits the lowest id wins, because max_element returns the first maximum.
        const int32_t next = static_cast<int32_t>(std::max_element(lg.begin(), lg.end()) - lg.begin());
        out.push_back(next);
        // The end token is already in the output here, but it is not fed back.
        if (next == eos) break;
        h = dec.feed(dec.embedding(next));
    }
    return out;
}

} // namespace tolva::test::moss
