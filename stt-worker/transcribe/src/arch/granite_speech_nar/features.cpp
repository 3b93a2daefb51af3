// The encoder's input: the front end's mel frames stacked in pairs.
#include "arch/granite_speech_nar/model.h"

namespace transcribe::granite_nar {

int compute_mel_encoder_input(const MelFrontend &mel, const float *samples, int64_t n_samples, int n_threads,
                              std::vector<float> &out, int32_t &n_frames) {
    return stack_mel_pairs(mel, samples, n_samples, n_threads, "granite_nar", out, n_frames);
}

} // namespace transcribe::granite_nar
