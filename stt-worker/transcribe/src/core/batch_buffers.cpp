/*
 * Lays utterances of unequal length side by side in one rectangular batch on the host: features go
 * into a zero-filled block, and masks mark which positions hold real frames. The two mask fillers
 * share one routine and differ only in the pair of values they pass to it.
 */
#include "core/batch_buffers.h"

#include <algorithm>
#include <cstring>

#include "ggml-backend.h"
#include "core/log.h"

namespace transcribe {

void pack_pad_channel_major(std::vector<float> &out, const std::vector<std::vector<float>> &feats,
                            const std::vector<int> &lens, int channels, int t_max) {
    const size_t n_utt = feats.size();
    const size_t c_count = channels > 0 ? static_cast<size_t>(channels) : 0;
    const size_t t_pad = t_max > 0 ? static_cast<size_t>(t_max) : 0;
    out.assign(n_utt * c_count * t_pad, 0.0f);
    if (n_utt < 1 || c_count < 1) return;
    for (size_t b = 0; b < n_utt && b < lens.size(); ++b) {
        if (lens[b] < 1) continue;
        const size_t len = static_cast<size_t>(lens[b]);
        // Never read past an utterance's own buffer nor write past its padded block.
        const size_t copy = std::min(len, t_pad);
        // The source must hold full channels of len floats, even when fewer are copied, because
        // channel c starts at c * len. With 2 channels, len 3 and t_max 4, channel 1 moves from
        // offset 3 to offset 4. An utterance that is too short stays zero.
        if (feats[b].size() < c_count * len) continue;
        for (size_t c = 0; c < c_count; ++c)
            std::memcpy(out.data() + b * c_count * t_pad + c * t_pad, feats[b].data() + c * len, copy * sizeof(float));
    }
}

namespace {

bool fill_mask(ggml_tensor *mask, const std::vector<int> &lens, int t, int b, float valid, float padded) {
    if (mask == nullptr) return true;
    if (t < 0 || b < 0 || mask->type != GGML_TYPE_F32 || ggml_nelements(mask) != static_cast<int64_t>(t) * b) {
        log_msg(TRANSCRIBE_LOG_ERROR, "batch mask: tensor does not hold %d x %d f32 values", b, t);
        return false;
    }
    std::vector<float> host(static_cast<size_t>(t) * static_cast<size_t>(b), padded);
    for (int row = 0; row < b; ++row) {
        // A row without an entry in lens counts as length 0 and is wholly padded; longer lengths
        // are cut to t, so the fill stays inside its row.
        const int len = row < static_cast<int>(lens.size()) ? std::clamp(lens[static_cast<size_t>(row)], 0, t) : 0;
        std::fill_n(host.begin() + static_cast<ptrdiff_t>(row) * t, len, valid);
    }
    ggml_backend_tensor_set(mask, host.data(), 0, host.size() * sizeof(float));
    return true;
}

} // namespace

bool fill_keypad_mask(ggml_tensor *mask, const std::vector<int> &lens, int t, int b) {
    return fill_mask(mask, lens, t, b, 0.0f, kKeyPadMasked);
}

bool fill_valid_frame_mask(ggml_tensor *mask, const std::vector<int> &lens, int t, int b) {
    return fill_mask(mask, lens, t, b, 1.0f, 0.0f);
}

} // namespace transcribe
