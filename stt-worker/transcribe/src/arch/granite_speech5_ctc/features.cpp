// Host inputs of the encoder: stacked log-mel frames with deltas, the position rows and the masks.
#include <algorithm>
#include <vector>

#include "arch/granite_speech5_ctc/model.h"
#include "core/log.h"

namespace transcribe::granite5_ctc {

// Prepares on the host the values that the encoder graph reads. compute_encoder_input pads the
// audio where needed, runs the mel front end, and writes rows of stacked frames with optional
// deltas. The two mask functions describe which frames are real, one as values to add to attention
// scores and one as factors, and both read an empty length list as a single full-length utterance.
// Their element order must match the pad_mask and frame_mask tensors of the graph.
int compute_encoder_input(const MelFrontend &mel, const Granite5CtcHParams &hp, const float *pcm, long long n_samples,
                          int n_threads, std::vector<float> &out, int &n_frames) {
    n_frames = 0;
    if (pcm == nullptr || n_samples < 1 || hp.hop_length < 1 || hp.stack_factor < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    const long long hop = hp.hop_length, S = hp.stack_factor;
    const long long F = n_samples / hop;
    if (F < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    // The frame count is rounded up to a multiple of the stack factor, so 101 frames become 102
    // for S = 2 and no row is left half filled.
    const long long F2 = S * ((F + S - 1) / S);
    // Centred framing gives n / hop + 1 frames; padding up to hop (F2 - 1) + 1 samples makes it F2.
    std::vector<float> padded;
    const float *src = pcm;
    long long n = n_samples;
    // With hop 160, 16160 samples give F = 101 and F2 = 102; they are not more than 160 * 101, so
    // one zero sample is added and the front end can reach 102 frames.
    if (n_samples <= hop * (F2 - 1)) {
        n = hop * (F2 - 1) + 1;
        padded.assign(static_cast<size_t>(n), 0.0f);
        std::copy(pcm, pcm + n_samples, padded.begin());
        src = padded.data();
    }
    std::vector<float> feats;
    int32_t bins = 0, frames = 0;
    if (int st = mel.compute(src, static_cast<uint64_t>(n), feats, bins, frames, n_threads,
                             static_cast<int32_t>(F2))) {
        return st;
    }
    // Extra frames are harmless because they are skipped below, but fewer than F2 would make the
    // reads run past the data.
    if (bins != hp.num_mels || frames < F2) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", bins, frames,
                hp.num_mels, static_cast<int>(F2));
        return TRANSCRIBE_ERR_GGUF;
    }
    const int per_frame = hp.num_mels * (hp.deltas ? 2 : 1);
    if (static_cast<long long>(per_frame) * S != hp.input_dim) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d",
                static_cast<int>(per_frame * S), hp.input_dim);
        return TRANSCRIBE_ERR_GGUF;
    }
    const long long M = hp.num_mels, T = F2;
    // Band-major value (m, t) sits at m * frames + t; the frames past F2 are left out.
    const auto x = [&](long long m, long long t) { return feats[static_cast<size_t>(m * frames + t)]; };
    const long long out_frames = F2 / S;
    out.assign(static_cast<size_t>(out_frames * hp.input_dim), 0.0f);
    for (long long j = 0; j < out_frames; ++j) {
        float *row = out.data() + j * hp.input_dim;
        // A row holds S frames side by side, each with its mel values followed by its deltas. With
        // 80 mels, deltas and S = 2, the second frame starts at 160 of 320.
        for (long long k = 0; k < S; ++k) {
            const long long t = j * S + k;
            float *dst = row + k * per_frame;
            for (long long m = 0; m < M; ++m) dst[m] = x(m, t);
            if (!hp.deltas) continue;
            // Neighbours are clamped at both ends, so the first delta is half of x(1) - x(0). The
            // upper limit is F2 - 1, which keeps left-out frames from influencing the last delta.
            const long long next = std::min(t + 1, T - 1), prev = std::max(t - 1, 0LL);
            for (long long m = 0; m < M; ++m) dst[M + m] = (x(m, next) - x(m, prev)) * 0.5f;
        }
    }
    n_frames = static_cast<int>(out_frames);
    return TRANSCRIBE_OK;
}

std::vector<float> precompute_pad_mask(int context_size, int T, const std::vector<int32_t> &lengths) {
    const int C = context_size, n_blocks = static_cast<int>((int64_t{T} + C - 1) / C);
    const std::vector<int32_t> lens = lengths.empty() ? std::vector<int32_t>{T} : lengths;
    std::vector<float> mask;
    mask.reserve(lens.size() * static_cast<size_t>(n_blocks) * C * C);
    for (int32_t length : lens) {
        const int L = std::min(length, T);
        for (int j = 0; j < n_blocks; ++j) {
            // The number of real frames in block j: length 6 with C = 4 gives 4, 2 and then 0.
            const int open = std::clamp(L - j * C, 0, C);
            for (int q = 0; q < C; ++q) {
                // Only the column decides, so every query row of a block is equal. A large finite
                // value is used because a softmax over a row of minus infinities would give NaN.
                for (int c = 0; c < C; ++c) mask.push_back(c >= open ? -1e30f : 0.0f);
            }
        }
    }
    return mask;
}

std::vector<float> precompute_frame_mask(int T, const std::vector<int32_t> &lengths) {
    if (lengths.empty()) return std::vector<float>(static_cast<size_t>(T), 1.0f);
    std::vector<float> mask(lengths.size() * static_cast<size_t>(T), 0.0f);
    for (size_t b = 0; b < lengths.size(); ++b) {
        // Clamping keeps a length beyond T from writing into the next utterance's part.
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b * T), std::clamp(lengths[b], 0, T), 1.0f);
    }
    return mask;
}

} // namespace transcribe::granite5_ctc
