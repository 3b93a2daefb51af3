/*
 * Computes in plain double precision the values that the audio path should give at each named
 * stage. Features from the clip go into the encoder function, whose last normalised output is the
 * natural input of the adaptor function. Each keeps a running sequence and copies it into a map at
 * the points worth comparing, so a mismatch can be traced to the first stage that differs. Weights
 * are looked up by their tensor names, so those names and the dimensions must match the fixture's.
 */
#include "reference.h"

#include <cmath>

namespace tolva::test::funasr_nano {

namespace {

namespace ref = tolva::test::reference;

Seq norm(const Seq &x, const reference::Host *w, const reference::Host *b, double eps) {
    return ref::map_frames(x, x.C, [&](const ref::Vec &f) { return ref::layer_norm(f, w, b, eps); });
}

} // namespace

Seq reference_features(const Dims &d, const std::vector<float> &clip) {
    ref::KaldiFbank fb;
    fb.n_mels = d.mels;
    fb.frame_length = d.win_length;
    fb.frame_shift = d.hop_length;
    fb.lfr_m = d.lfr_m;
    fb.lfr_n = d.lfr_n;
    fb.upscale = true;
    return ref::kaldi_lfr_cmvn(fb, clip);
}

std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &d, const Seq &features) {
    const reference::Lookup<Weights> find{w};
    std::map<std::string, Seq> out;
    out["frontend.fbank.lfr.cmvn.out"] = features;
    Seq x = features;
    const ref::Vec pe = ref::sinusoidal_table(static_cast<int>(x.C), static_cast<int>(x.T));
    // The scale uses the model width although the frames are still d_input wide: with 32 and 24
    // the factor is sqrt(32), about 5.66. The flat index fits the position table because there is
    // a single clip.
    for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = x.v[i] * std::sqrt(static_cast<double>(d.d_model)) + pe[i];
    out["enc.embed.out"] = x;
    const std::vector<int> lens = {static_cast<int>(x.T)};
    // The flag is false only for this block, which takes frames d_input wide; the stacks below
    // pass true.
    x = ref::sanm_block(ref::sanm_block_of(find, "enc.encoders0.0"), d.enc_heads, d.kernel, x, false, lens);
    out["enc.encoders0.0.out"] = x;
    // First, middle (count / 2) and last block of each stack are kept.
    const auto stack = [&](const std::string &prefix, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + "." + std::to_string(i);
            x = ref::sanm_block(ref::sanm_block_of(find, name), d.enc_heads, d.kernel, x, true, lens);
            if (i == 0 || (count >= 2 && i == count / 2) || i == count - 1) out[name + ".out"] = x;
        }
    };
    // n_blocks includes the projection block above, hence one less here.
    stack("enc.encoders", d.n_blocks - 1);
    // The result replaces x, so the tp stack reads normalised frames. The encoder's epsilon is
    // 1e-12, against 1e-5 in the adaptor.
    x = norm(x, find("enc.after_norm.weight"), find("enc.after_norm.bias"), 1e-12);
    out["enc.after_norm.out"] = x;
    stack("enc.tp_encoders", d.tp_blocks);
    out["enc.tp_norm.out"] = norm(x, find("enc.tp_norm.weight"), find("enc.tp_norm.bias"), 1e-12);
    return out;
}

std::map<std::string, Seq> reference_adaptor(const Weights &w, const Dims &d, const Seq &encoder_out) {
    const reference::Lookup<Weights> find{w};
    const double eps = 1e-5;
    std::map<std::string, Seq> out;
    out["adaptor.enc_in"] = encoder_out;
    const Seq h = ref::map_frames(encoder_out, d.pre_ffn, [&](const ref::Vec &f) {
        return ref::linear(find.at("adaptor.linear1.weight"), find("adaptor.linear1.bias"), f);
    });
    out["adaptor.linear1.out"] = h;
    Seq x = ref::map_frames(h, d.hidden, [&](const ref::Vec &f) {
        ref::Vec r(f.size());
        // Applied to a copy, so the stage recorded as adaptor.linear1.out holds the values before
        // the ReLU.
        for (size_t i = 0; i < f.size(); ++i) r[i] = std::max(0.0, f[i]);
        return ref::linear(find.at("adaptor.linear2.weight"), find("adaptor.linear2.bias"), r);
    });
    out["adaptor.linear2.out"] = x;
    for (int b = 0; b < d.adaptor_blocks; ++b) {
        const std::string p = "adaptor.blocks." + std::to_string(b);
        ref::Attention att;
        att.q_w = find(p + ".attn.q.weight");
        att.q_b = find(p + ".attn.q.bias");
        att.k_w = find(p + ".attn.k.weight");
        att.k_b = find(p + ".attn.k.bias");
        att.v_w = find(p + ".attn.v.weight");
        att.v_b = find(p + ".attn.v.bias");
        att.out_w = find(p + ".attn.out.weight");
        att.out_b = find(p + ".attn.out.bias");
        const Seq a = norm(x, find(p + ".norm_attn.weight"), find(p + ".norm_attn.bias"), eps);
        // Self-attention on the normalised frames, added to the frames before the norm.
        x = ref::add(x, ref::attention(att, d.adaptor_heads, a, a, nullptr));
        const Seq f = norm(x, find(p + ".norm_ffn.weight"), find(p + ".norm_ffn.bias"), eps);
        x = ref::add(x, ref::map_frames(f, d.hidden, [&](const ref::Vec &v) {
                         ref::Vec r = ref::linear(find.at(p + ".ffn.fc1.weight"), find(p + ".ffn.fc1.bias"), v);
                         for (double &e : r) e = std::max(0.0, e);
                         return ref::linear(find.at(p + ".ffn.fc2.weight"), find(p + ".ffn.fc2.bias"), r);
                     }));
        if (b == 0) out["adaptor.blocks.0.out"] = x;
    }
    // With no adaptor blocks this equals adaptor.linear2.out.
    out["adaptor.out"] = x;
    return out;
}

} // namespace tolva::test::funasr_nano
