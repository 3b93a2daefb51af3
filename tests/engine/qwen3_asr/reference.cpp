/*
 * Computes the encoder with plain loops on the named weights and keeps the result of each stage,
 * so that a test can compare or pass on any of them. Each chunk goes through the convolutions
 * alone and lands in its own slot of the subsampled sequence, while the count of valid positions
 * grows. Only after the last chunk is that count final; the sequence is then cut to it, given its
 * positions and passed through the blocks as one. The projected rows at the end are what
 * run_test.cpp feeds to the reference decoder.
 */
#include "reference.h"

#include <cmath>

namespace tolva::test::qwen3_asr {

namespace ref = tolva::test::reference;

namespace {

// Output length of a 3-tap convolution of stride 2 with one frame of zero padding on each side.
int conv_out_len(int n) { return (n + 2 - 3) / 2 + 1; }

void gelu_all(ref::Img &x) {
    for (double &v : x.v) v = ref::gelu(v);
}

} // namespace

EncoderStages reference_encoder(const std::map<std::string, TensorValues> &weights, const Dims &dims,
                                const std::vector<float> &mel, int frames) {
    const ref::Lookup<std::map<std::string, TensorValues>> w{weights};
    const int chunk = 2 * dims.n_window, M = dims.mels, c = dims.conv_channels, d = dims.d;
    EncoderStages s;
    // Rounds up, so a partial chunk counts: 50 frames in chunks of 16 give 4 chunks, the last with
    // 50 - 48 = 2 frames. The window must be at least 1, since it is the divisor.
    s.chunks = (frames + chunk - 1) / chunk;
    for (int i = 0; i < s.chunks; ++i) {
        const int first = i * chunk, n = std::min(chunk, frames - first);
        ref::Img img = ref::make_img(chunk, M, 1, 1);
        // The row stride is the full frame count, not the chunk length, because mel holds whole
        // bands one after another. Frames from n on keep the image's zeros.
        for (int b = 0; b < M; ++b)
            for (int t = 0; t < n; ++t) img.at(t, b, 0, 0) = mel[static_cast<size_t>(b) * frames + first + t];
        for (int l = 0; l < 3; ++l) {
            const std::string p = "enc.conv." + std::to_string(l);
            img = ref::conv2d(img, w.at(p + ".weight"), w.at(p + ".bias"), c, 3, 2, 1, false);
            gelu_all(img);
        }
        s.per_chunk = static_cast<int>(img.W);
        // Follows the unpadded length through the three convolutions. A full chunk of 16 gives 8,
        // 4, 2; a rest of 2 frames gives 1, 1, 1. Three full chunks and that rest make 7 valid
        // positions out of 8 computed.
        const int valid_here = conv_out_len(conv_out_len(conv_out_len(n)));
        s.valid += valid_here;
        // The number of columns per chunk is known only after the first chunk's convolutions, so
        // the space for the full sequence is made here.
        if (i == 0) s.subsample = ref::zeros(d, int64_t{s.per_chunk} * s.chunks, 1);
        for (int t = 0; t < s.per_chunk; ++t) {
            // The channel is the outer index and the frequency the inner one. The projection's
            // weights depend on this order; swapping the two would keep the sizes and change the
            // result.
            ref::Vec f(static_cast<size_t>(c * img.H));
            for (int64_t ch = 0; ch < c; ++ch)
                for (int64_t fq = 0; fq < img.H; ++fq) f[static_cast<size_t>(ch * img.H + fq)] = img.at(t, fq, ch, 0);
            const ref::Vec o = ref::linear(w.at("enc.conv_out.weight"), nullptr, f);
            for (int k = 0; k < d; ++k) s.subsample.at(k, int64_t{i} * s.per_chunk + t, 0) = o[static_cast<size_t>(k)];
        }
    }
    // Sinusoids of timescales 1 .. 10000 over the half width, restarting with every chunk.
    s.pos_add = ref::zeros(d, s.valid, 1);
    const int half = d / 2;
    // Reading the first valid columns in a row is right only because a short chunk can be the last
    // one alone: there are no padded columns between valid ones.
    for (int p = 0; p < s.valid; ++p) {
        const int t = p % s.per_chunk;
        for (int j = 0; j < half; ++j) {
            // The divisor half - 1 makes the last timescale exactly 10000, and needs a width d of
            // at least 4. Sines fill the first half of the features and cosines the second.
            const double a = t / std::pow(10000.0, static_cast<double>(j) / (half - 1));
            s.pos_add.at(j, p, 0) = s.subsample.at(j, p, 0) + std::sin(a);
            s.pos_add.at(half + j, p, 0) = s.subsample.at(half + j, p, 0) + std::cos(a);
        }
    }
    Seq x = s.pos_add;
    for (int i = 0; i < dims.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const Seq h = ref::map_frames(x, d, [&](const ref::Vec &f) {
            return ref::layer_norm(f, &w.at(p + "norm_attn.weight"), &w.at(p + "norm_attn.bias"));
        });
        ref::Attention a;
        a.q_w = &w.at(p + "attn.q.weight");
        a.q_b = &w.at(p + "attn.q.bias");
        a.k_w = &w.at(p + "attn.k.weight");
        a.k_b = &w.at(p + "attn.k.bias");
        a.v_w = &w.at(p + "attn.v.weight");
        a.v_b = &w.at(p + "attn.v.bias");
        a.out_w = &w.at(p + "attn.out.weight");
        a.out_b = &w.at(p + "attn.out.bias");
        x = ref::add(x, ref::attention(a, dims.enc_heads, h, h, nullptr));
        // Reads x after the attention was added, so the two residual steps can't be swapped or
        // computed from the same input.
        x = ref::add(x, ref::map_frames(x, d, [&](const ref::Vec &f) {
                         ref::Vec g = ref::linear(w.at(p + "ffn.fc1.weight"), &w.at(p + "ffn.fc1.bias"),
                                                  ref::layer_norm(f, &w.at(p + "norm_ffn.weight"),
                                                                  &w.at(p + "norm_ffn.bias")));
                         for (double &v : g) v = ref::gelu(v);
                         return ref::linear(w.at(p + "ffn.fc2.weight"), &w.at(p + "ffn.fc2.bias"), g);
                     }));
        s.blocks.push_back(x);
    }
    s.ln_post = ref::map_frames(
        x, d, [&](const ref::Vec &f) { return ref::layer_norm(f, &w.at("enc.ln_post.weight"), &w.at("enc.ln_post.bias")); });
    // Takes each row from the encoder's width to the decoder's hidden size, so that it can stand
    // in for a token embedding.
    s.proj = ref::map_frames(s.ln_post, dims.hidden, [&](const ref::Vec &f) {
        ref::Vec g = ref::linear(w.at("enc.proj1.weight"), &w.at("enc.proj1.bias"), f);
        for (double &v : g) v = ref::gelu(v);
        return ref::linear(w.at("enc.proj2.weight"), &w.at("enc.proj2.bias"), g);
    });
    return s;
}

} // namespace tolva::test::qwen3_asr
