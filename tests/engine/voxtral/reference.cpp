/*
 * Recomputes in double precision what the voxtral graphs should produce, so that tests can compare
 * texts with an independent result. A clip is padded to whole windows, and each window passes
 * through the shared Whisper encoder reference and the stacking projector to become audio
 * embeddings. These then take the place of the placeholder ids while the prompt is fed to a
 * decoder built from the same weight values. Only the mel front end is the model's own, so a fault
 * there would show on both sides alike.
 */
#include "reference.h"

#include "arch/voxtral/encoder.h"

namespace tolva::test::voxtral {

namespace ref = tolva::test::reference;
namespace vx = transcribe::voxtral;

// Frame j * factor + k lands in rows k * d to k * d + d - 1 of token j. With d = 32 and factor 2,
// token 3 holds frame 6 in rows 0 to 31 and frame 7 in rows 32 to 63. Frames left over after the
// last full group are dropped by the integer division.
ref::Seq reference_projector(const Values &values, const ref::Seq &frames, int factor) {
    const ref::Lookup<Values> v{values};
    const int64_t d = frames.C, n = frames.T / factor;
    ref::Seq stacked = ref::zeros(d * factor, n, 1);
    for (int64_t j = 0; j < n; ++j)
        for (int64_t k = 0; k < factor; ++k)
            for (int64_t c = 0; c < d; ++c) stacked.at(k * d + c, j, 0) = frames.at(c, j * factor + k, 0);
    // ggml puts the input width first, so ne[1] is the output width, the decoder's hidden size.
    // Both linear layers run without a bias.
    const int64_t H = values.at("proj.linear_2.weight").ne[1];
    return ref::map_frames(stacked, H, [&](const ref::Vec &f) {
        ref::Vec h = ref::linear(v.at("proj.linear_1.weight"), nullptr, f);
        for (double &e : h) e = ref::gelu(e);
        return ref::linear(v.at("proj.linear_2.weight"), nullptr, h);
    });
}

// Returns an empty vector when the front end fails, so callers should check the size before using
// the rows.
std::vector<double> reference_embeddings(const Values &values, const vx::VoxtralModel &m, const Dims &dims,
                                         const std::vector<float> &pcm) {
    const vx::WindowGeometry g = vx::window_geometry(m.hp);
    const int64_t windows = vx::window_count(static_cast<int64_t>(pcm.size()), g.samples);
    // The samples past the clip stay zero. A clip of 1500 samples with windows of 640 takes three
    // windows, 1920 samples in all.
    std::vector<float> padded(static_cast<size_t>(windows * g.samples), 0.0f);
    std::copy(pcm.begin(), pcm.end(), padded.begin());
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    if (m.mel->compute(padded.data(), padded.size(), mel, n_mels, n_frames, 1) != 0) return {};
    // The shared encoder looks its last norm up under other names, so a copy of the map carries
    // the two tensors under both.
    Values named = values;
    named["enc.final_norm.weight"] = values.at("enc.ln_post.weight");
    named["enc.final_norm.bias"] = values.at("enc.ln_post.bias");
    std::vector<double> out;
    const int64_t F = g.frames;
    for (int64_t w = 0; w < windows; ++w) {
        // The mel values lie band after band over the whole clip, so a window is a slice out of
        // every band. With 48 frames in all and 16 a window, band 1 of window 2 starts at 1 * 48 +
        // 2 * 16 = 80.
        std::vector<float> bands(static_cast<size_t>(n_mels * F));
        for (int64_t b = 0; b < n_mels; ++b)
            for (int64_t t = 0; t < F; ++t)
                bands[static_cast<size_t>(b * F + t)] = mel[static_cast<size_t>(b * n_frames + w * F + t)];
        // Each window is encoded alone, so positions restart at zero and nothing attends across a
        // window border.
        const ref::Seq enc =
            ref::whisper_encoder(named, dims.d, dims.enc_heads, dims.enc_layers, n_mels, bands, F).at("enc.final");
        const ref::Seq proj = reference_projector(values, enc, dims.downsample);
        out.insert(out.end(), proj.v.begin(), proj.v.end());
    }
    return out;
}

// The layer shape comes from the fixture's dimensions, while the norm epsilon, the rope base and
// the vocabulary size are those the loader read.
ref::DecoderReference reference_decoder(const Values &values, const Dims &d, const vx::VoxtralHParams &hp) {
    const ref::Lookup<Values> v{values};
    std::vector<ref::DecoderLayerWeights> layers;
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        ref::DecoderLayerWeights l;
        l.attn_norm = v(b + "norm_attn.weight");
        l.ffn_norm = v(b + "norm_ffn.weight");
        l.wq = v(b + "attn.q.weight");
        l.wk = v(b + "attn.k.weight");
        l.wv = v(b + "attn.v.weight");
        l.wo = v(b + "attn.o.weight");
        l.gate = v(b + "ffn.gate.weight");
        l.up = v(b + "ffn.up.weight");
        l.down = v(b + "ffn.down.weight");
        layers.push_back(l);
    }
    ref::DecoderShape shape;
    shape.n_embd = d.hidden;
    shape.n_head = d.heads;
    shape.n_kv_head = d.kv_heads;
    shape.head_dim = d.head_dim;
    shape.n_ff = d.intermediate;
    shape.rms_eps = hp.dec_rms_norm_eps;
    shape.rope_theta = hp.dec_rope_theta;
    return ref::DecoderReference(shape, layers, v("dec.output_norm.weight"), v("dec.token_embd.weight"),
                                 hp.dec_vocab_size, v("dec.output.weight"));
}

// Feeds one position at a time and returns the hidden state of the last. The decoder remembers
// what it was fed, so each prompt needs a new one.
ref::Vec feed_prompt(ref::DecoderReference &dec, const vx::Prompt &prompt, const std::vector<double> &audio,
                     int hidden) {
    const int N = static_cast<int>(audio.size()) / hidden;
    ref::Vec h;
    for (int t = 0; t < static_cast<int>(prompt.ids.size()); ++t) {
        // The index into the audio rows. With prefix 3 and 12 rows, positions 3 to 14 take rows 0
        // to 11; those before and after take the embedding of their id.
        const int a = t - prompt.prefix;
        h = dec.feed(a >= 0 && a < N ? ref::Vec(audio.begin() + static_cast<size_t>(a) * hidden,
                                                audio.begin() + static_cast<size_t>(a + 1) * hidden)
                                     : dec.embedding(prompt.ids[static_cast<size_t>(t)]));
    }
    return h;
}

} // namespace tolva::test::voxtral
