/*
 * Works out, mostly in double precision and straight from the written weights, what a
 * voxtral_realtime model should give, as a yardstick for the engine. A spectrogram passes through
 * the convolution stem, the encoder blocks and the projector and becomes one audio row per token.
 * The delay becomes one set of scales per decoder layer, and greedy decoding adds an audio row to
 * each token's embedding. From raw samples, the whole chain runs with only the front end, a few
 * sizes and the special ids taken from the loaded model. Sequences are frame-major: frame t starts
 * at t * C.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>

namespace tolva::test::voxtral_realtime {

namespace {

using reference::Host;

// Fills a layer index into a tensor name, so the format must hold exactly one %d: layer 1 turns
// "enc.blocks.%d.attn.q.weight" into "enc.blocks.1.attn.q.weight". A result over 127 characters
// would be cut short and match no tensor.
std::string at_layer(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Puts zero frames in front and none behind, which makes the convolutions causal. Being
// frame-major, the original data simply moves back by frames * C values.
Seq left_padded(const Seq &x, int frames) {
    Seq y = reference::zeros(x.C, x.T + frames, 1);
    std::copy(x.v.begin(), x.v.end(), y.v.begin() + frames * x.C);
    return y;
}

Seq gelu_all(Seq x) {
    for (double &v : x.v) v = reference::gelu(v);
    return x;
}

// Normalises each frame over its own channels, with w as the gain, so no frame depends on another.
Seq rms_frames(const Seq &x, const Host &w, double eps) {
    return reference::map_frames(x, x.C, [&](const Vec &f) { return reference::rms_norm(f, 0, f.size(), &w, eps); });
}

} // namespace

// The first convolution keeps the frame count and the second halves it. Output frame t covers
// first-layer frames 2t - 1 to 2t + 1 and so needs mel frames up to 2t + 1. Every two mel frames
// therefore complete one output frame, which is what lets the engine stream in even chunks.
Seq reference_stem(const Weights &w, const Dims &dims, const std::vector<float> &mel, int frames) {
    Seq x = reference::zeros(dims.mels, frames, 1);
    std::copy(mel.begin(), mel.begin() + static_cast<size_t>(dims.mels) * frames, x.v.begin());
    const reference::Lookup<Weights> at{w};
    x = gelu_all(reference::conv1d(left_padded(x, 2), at.at("enc.conv.0.weight"), at("enc.conv.0.bias"), dims.d, 3, 1, 0));
    return gelu_all(reference::conv1d(left_padded(x, 1), at.at("enc.conv.1.weight"), at("enc.conv.1.bias"), dims.d, 3, 2, 0));
}

EncoderStages reference_encoder(const Weights &w, const Dims &dims, const std::vector<float> &mel, int frames) {
    const reference::Lookup<Weights> at{w};
    const double eps = 1e-5;
    EncoderStages st;
    st.embedder = reference_stem(w, dims, mel, frames);
    Seq x = st.embedder;
    const int hd = dims.enc_head_dim, heads = dims.enc_heads, window = dims.enc_window;
    // Turns each head of frame t by the angle for position t, in place. Head h occupies hd values
    // from t * C + h * hd.
    const auto rotate = [&](Seq &s) {
        for (int64_t t = 0; t < s.T; ++t)
            for (int h = 0; h < heads; ++h) reference::rope_neox(s.v, static_cast<size_t>(t * s.C + h * hd), t, hd, 10000.0);
    };
    // Frame i sees itself and the window - 1 frames before it: with a window of 6, frame 10 sees 5
    // to 10.
    const reference::Visible visible = [window](int64_t i, int64_t j) { return j <= i && i - j < window; };
    for (int l = 0; l < dims.enc_layers; ++l) {
        const auto n = [&](const char *f) { return at_layer(f, l); };
        reference::Attention a;
        a.q_w = at(n("enc.blocks.%d.attn.q.weight"));
        a.q_b = at(n("enc.blocks.%d.attn.q.bias"));
        // The keys have no bias, while the query, value and output projections each have one.
        a.k_w = at(n("enc.blocks.%d.attn.k.weight"));
        a.v_w = at(n("enc.blocks.%d.attn.v.weight"));
        a.v_b = at(n("enc.blocks.%d.attn.v.bias"));
        a.out_w = at(n("enc.blocks.%d.attn.out.weight"));
        a.out_b = at(n("enc.blocks.%d.attn.out.bias"));
        const Seq h = rms_frames(x, at.at(n("enc.blocks.%d.norm_attn.weight")), eps);
        // The norm is applied only to the input of the attention; the sum uses x as it was before
        // the norm. The feed-forward step below follows the same pattern.
        x = reference::add(x, reference::attention(a, heads, h, h, visible, rotate));
        const Seq h2 = rms_frames(x, at.at(n("enc.blocks.%d.norm_ffn.weight")), eps);
        const Host &gate = at.at(n("enc.blocks.%d.ffn.gate.weight")), &up = at.at(n("enc.blocks.%d.ffn.up.weight"));
        const Host &down = at.at(n("enc.blocks.%d.ffn.down.weight"));
        const Host *down_b = at(n("enc.blocks.%d.ffn.down.bias"));
        x = reference::add(x, reference::map_frames(h2, dims.d, [&](const Vec &f) {
                               Vec g = reference::linear(gate, nullptr, f);
                               const Vec u = reference::linear(up, nullptr, f);
                               // The gate goes through SiLU and multiplies the up projection value
                               // by value. Neither of the two has a bias; only the down projection
                               // does.
                               for (size_t i = 0; i < g.size(); ++i) g[i] = reference::silu(g[i]) * u[i];
                               return reference::linear(down, down_b, g);
                           }));
        st.blocks.push_back(x);
    }
    st.enc_out = rms_frames(x, at.at("enc.final_norm.weight"), eps);
    // Integer division drops an unfinished group: 18 frames at a factor of 4 give 4 tokens, and
    // the last two frames go unused.
    const int64_t n_tok = st.enc_out.T / dims.downsample;
    st.proj = reference::zeros(dims.hidden, n_tok, 1);
    for (int64_t t = 0; t < n_tok; ++t) {
        const auto first = st.enc_out.v.begin() + t * dims.downsample * dims.d;
        // Consecutive frames lie side by side in memory, so one copy joins downsample frames into
        // a single projector input.
        const Vec stacked(first, first + dims.downsample * dims.d);
        Vec y = reference::linear(at.at("proj.linear_1.weight"), nullptr, stacked);
        for (double &v : y) v = reference::gelu(v);
        y = reference::linear(at.at("proj.linear_2.weight"), nullptr, y);
        std::copy(y.begin(), y.end(), st.proj.v.begin() + t * dims.hidden);
    }
    return st;
}

// Returns one column per decoder layer that takes the place of that layer's feed-forward norm
// gain. The delay is embedded as cosines in the first half and sines in the second, then passed
// through the layer's two projections.
std::vector<Host> reference_ada_scales(const Weights &w, const Dims &dims, int delay) {
    const reference::Lookup<Weights> at{w};
    const Host &inv = at.at("dec.time_embed.inv_freq");
    const int H = dims.hidden, half = H / 2;
    Vec e(static_cast<size_t>(H), 0.0);
    for (int i = 0; i < half; ++i) {
        e[static_cast<size_t>(i)] = std::cos(delay * double(inv[static_cast<size_t>(i)]));
        e[static_cast<size_t>(half + i)] = std::sin(delay * double(inv[static_cast<size_t>(i)]));
    }
    std::vector<Host> cols;
    for (int l = 0; l < dims.dec_layers; ++l) {
        Vec h = reference::linear(at.at(at_layer("dec.blocks.%d.ada.linear_1.weight", l)), nullptr, e);
        for (double &v : h) v = reference::gelu(v);
        const Vec s = reference::linear(at.at(at_layer("dec.blocks.%d.ada.linear_2.weight", l)), nullptr, h);
        const Host &norm = at.at(at_layer("dec.blocks.%d.norm_ffn.weight", l));
        Host col(static_cast<size_t>(H));
        // Folds the modulation into the gain, so that one multiplication does both: a scale of
        // 0.25 on a gain of 2 gives 2.5, and a scale of 0 leaves the plain norm.
        for (int i = 0; i < H; ++i) col[static_cast<size_t>(i)] = static_cast<float>((1.0 + s[static_cast<size_t>(i)]) * norm[static_cast<size_t>(i)]);
        cols.push_back(col);
    }
    return cols;
}

// An empty ada selects the plain feed-forward norms; otherwise it needs one column per decoder
// layer. The layers point into w and ada instead of copying them, so both must stay alive while
// the decoder is in use.
reference::DecoderReference reference_decoder(const Weights &w, const Dims &dims, const std::vector<Host> &ada,
                                              int window) {
    const reference::Lookup<Weights> at{w};
    std::vector<reference::DecoderLayerWeights> layers;
    for (int l = 0; l < dims.dec_layers; ++l) {
        const auto n = [&](const char *f) { return at(at_layer(f, l)); };
        reference::DecoderLayerWeights lw;
        lw.attn_norm = n("dec.blocks.%d.norm_attn.weight");
        lw.ffn_norm = ada.empty() ? n("dec.blocks.%d.norm_ffn.weight") : &ada[static_cast<size_t>(l)];
        lw.wq = n("dec.blocks.%d.attn.q.weight");
        lw.wk = n("dec.blocks.%d.attn.k.weight");
        lw.wv = n("dec.blocks.%d.attn.v.weight");
        lw.wo = n("dec.blocks.%d.attn.o.weight");
        lw.gate = n("dec.blocks.%d.ffn.gate.weight");
        lw.up = n("dec.blocks.%d.ffn.up.weight");
        lw.down = n("dec.blocks.%d.ffn.down.weight");
        layers.push_back(lw);
    }
    reference::DecoderShape shape;
    shape.n_embd = dims.hidden;
    shape.n_head = dims.heads;
    shape.n_kv_head = dims.kv_heads;
    shape.head_dim = dims.head_dim;
    shape.n_ff = dims.intermediate;
    shape.rms_eps = 1e-5;
    shape.rope_theta = 1000000.0;
    shape.window = window;
    // The vocabulary size follows from the embedding table. No separate output matrix is passed,
    // because the head is tied to that table.
    const int64_t V = static_cast<int64_t>(at.at("dec.token_embd.weight").size()) / dims.hidden;
    return reference::DecoderReference(shape, layers, at("dec.output_norm.weight"), at("dec.token_embd.weight"), V);
}

// Position i takes audio row i, for the prompt and for generated tokens alike, so audio needs at
// least as many rows as the prompt has ids. The prompt must not be empty, because its last step
// supplies the first token.
std::vector<int32_t> reference_greedy(const Weights &w, const Dims &dims, const std::vector<int32_t> &prompt,
                                      const std::vector<float> &audio, int32_t eos, int delay,
                                      std::vector<Vec> *logits, int window) {
    const std::vector<Host> ada = reference_ada_scales(w, dims, delay);
    reference::DecoderReference dec = reference_decoder(w, dims, ada, window);
    const size_t H = static_cast<size_t>(dims.hidden), N = audio.size() / H;
    const auto feed = [&](int32_t id, size_t row) {
        Vec x = dec.embedding(id);
        for (size_t i = 0; i < H; ++i) x[i] += audio[row * H + i];
        const Vec l = dec.logits(dec.feed(x));
        if (logits != nullptr) logits->push_back(l);
        // On a tie the lowest id wins, as max_element returns the first of equal values.
        return static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    };
    int32_t next = 0;
    // Only the prediction after the last prompt id is kept; the earlier steps are there to build
    // up the decoder's state.
    for (size_t i = 0; i < prompt.size(); ++i) next = feed(prompt[i], i);
    std::vector<int32_t> out = {next};
    // Stops at the end id or when the audio runs out. With 40 rows and a prompt of 35, rows 35 to
    // 39 are fed, giving at most 6 tokens including the first.
    for (size_t i = prompt.size(); next != eos && i < N; ++i) {
        next = feed(next, i);
        if (next == eos) break;
        out.push_back(next);
    }
    return out;
}

std::vector<int32_t> reference_clip_tokens(const transcribe::voxtral_realtime::Model &m, const Weights &w,
                                           const Dims &dims, const std::vector<float> &clip, int delay,
                                           std::vector<Vec> *logits, int window) {
    const int64_t S = int64_t{m.hp.audio_length_per_tok} * m.hp.hop_length, L = m.specials.left_pad_tokens;
    const int64_t n = static_cast<int64_t>(clip.size());
    // Rounds the clip up to whole tokens and adds silence on both sides, with L tokens of it in
    // front. A clip one sample longer than two tokens counts as 3, so with L = 32 and a delay of 6
    // the buffer is 3 + 32 + 6 + 11 = 52 tokens long.
    std::vector<float> buf(static_cast<size_t>(((n + S - 1) / S + L + delay + 11) * S), 0.0f);
    std::copy(clip.begin(), clip.end(), buf.begin() + L * S);
    std::vector<float> mel;
    int32_t bins = 0, frames = 0;
    if (m.mel->compute(buf.data(), buf.size(), mel, bins, frames, 1) != TRANSCRIBE_OK) return {};
    std::vector<float> fm(mel.size());
    // The front end writes all frames of one bin together, while the encoder reads all bins of one
    // frame together, so the matrix is transposed.
    for (int b = 0; b < bins; ++b)
        for (int t = 0; t < frames; ++t) fm[static_cast<size_t>(t) * bins + b] = mel[static_cast<size_t>(b) * frames + t];
    const EncoderStages enc = reference_encoder(w, dims, fm, frames);
    const std::vector<float> audio(enc.proj.v.begin(), enc.proj.v.end());
    // One start id and then L + delay pads: 39 ids in all for L = 32 and a delay of 6.
    std::vector<int32_t> prompt(static_cast<size_t>(L + delay + 1), m.specials.streaming_pad);
    prompt[0] = m.specials.bos;
    return reference_greedy(w, dims, prompt, audio, m.specials.eos, delay, logits, window);
}

// Makes a recipe whose end token beats winner. The end row of the tied table becomes twice the
// winner's row, so its logit is always double: 3 against 6. This works only where the winner's
// logit is positive, as -3 would become -6.
ModelRecipe end_id_beats(int32_t winner) {
    ModelRecipe r;
    const int32_t eos = vocab_of(r).id("</s>");
    const size_t H = static_cast<size_t>(r.dims.hidden);
    r.edit_values = [eos, winner, H](const std::string &name, std::vector<float> &v) {
        if (name != "dec.token_embd.weight") return;
        for (size_t i = 0; i < H; ++i) v[static_cast<size_t>(eos) * H + i] = 2.0f * v[static_cast<size_t>(winner) * H + i];
    };
    return r;
}

} // namespace tolva::test::voxtral_realtime
