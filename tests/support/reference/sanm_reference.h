// Double-precision references of the SANM encoders' pieces, written from their descriptions: the
// Kaldi log mel filterbank (naive DFT) with low-frame-rate stacking and CMVN, the sinusoidal position
// table and the SANM block (self-attention plus FSMN memory on the values, ReLU feed-forward, both
// normalised first). Weights are host values in ggml order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conformer_reference.h"

namespace tolva::test::reference {

inline constexpr double kPi = 3.14159265358979323846;

// |X[k]|^2 of a real frame for k = 0 .. n/2, by the definition of the DFT.
class NaiveDft {
public:
    explicit NaiveDft(int n);
    std::vector<double> power(const std::vector<double> &x) const;

private:
    int n_;
    std::vector<double> cos_, sin_;
};

struct KaldiFbank {
    int n_mels = 80, sample_rate = 16000, frame_length = 400, frame_shift = 160;
    int lfr_m = 1, lfr_n = 1;
    bool upscale = false; // samples times 32768 first
    const Host *cmvn_shift = nullptr, *cmvn_scale = nullptr; // both or neither
};

// Log energies of the snipped frames, T x n_mels frame-major: DC removed, pre-emphasis 0.97, Hamming
// window, power spectrum of the next power of two, HTK mel triangles from 20 Hz to Nyquist, floor 2^-23.
Vec kaldi_log_energies(const KaldiFbank &p, const std::vector<float> &x, int &T);

// Output frame o stacks frames o * lfr_n - (lfr_m - 1) / 2 + j (j < lfr_m, clamped to the ends); then
// (x + shift) * scale per column: [n_mels * lfr_m, ceil(T / lfr_n), 1].
Seq kaldi_lfr_cmvn(const KaldiFbank &p, const std::vector<float> &x);

// count rows of dim values; row k is position k + 1: sin(pos * 10000^(-i / (dim/2 - 1))) in the first
// half, the cosines in the second; all zeros below a width of 4.
Vec sinusoidal_table(int dim, int count);

struct SanmBlock {
    const Host *norm_attn_w = nullptr, *norm_attn_b = nullptr, *qkv_w = nullptr, *qkv_b = nullptr;
    const Host *out_w = nullptr, *out_b = nullptr, *fsmn_w = nullptr; // fsmn [K, 1, D]
    const Host *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    const Host *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// One block over x [C, T, B] with layer norms of eps 1e-12: a = attention(LN(x)) + FSMN memory of its
// values (kernel K centred, zero beyond the sequence); y = a (+ x when `residual`); y + ffn(LN(y)).
// lens[b]: the valid frames of sequence b; later keys are closed and later values do not reach the memory.
Seq sanm_block(const SanmBlock &w, int64_t heads, int K, const Seq &x, bool residual, const std::vector<int> &lens);

// The block's tensors "<prefix>.<name>" of a fixture's values.
template <class Map>
SanmBlock sanm_block_of(const Lookup<Map> &find, const std::string &prefix) {
    SanmBlock b;
    const char *names[] = {"norm_attn.weight", "norm_attn.bias", "attn.qkv.weight", "attn.qkv.bias",
                           "attn.out.weight",  "attn.out.bias",  "attn.fsmn.weight", "norm_ffn.weight",
                           "norm_ffn.bias",    "ffn.fc1.weight", "ffn.fc1.bias",    "ffn.fc2.weight",
                           "ffn.fc2.bias"};
    const Host **slots[] = {&b.norm_attn_w, &b.norm_attn_b, &b.qkv_w,  &b.qkv_b, &b.out_w,  &b.out_b, &b.fsmn_w,
                            &b.norm_ffn_w,  &b.norm_ffn_b,  &b.fc1_w,  &b.fc1_b, &b.fc2_w,  &b.fc2_b};
    for (size_t i = 0; i < 13; ++i) *slots[i] = find(prefix + "." + names[i]);
    return b;
}

} // namespace tolva::test::reference
