// Front-end settings as a model file could carry them, and audio of any length: a config is either
// refused up front or computes without reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/kaldi_fbank.h"
#include "blocks/mel_frontend.h"

namespace {

// Turns the fuzzer's bytes into bounded values, consuming them front to back. Running out is no
// error: numbers then come out as their lower bound and samples stop. The order of the draws is
// the input format, so moving one changes what a saved input means.
class Bytes {
  public:
    Bytes(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    // Reads at most two bytes, high byte first, so v stays below 65536 and a wider range would not
    // be covered. The full 32-bit range must not be asked for: hi - lo + 1 would wrap to 0 and
    // divide by zero.
    uint32_t u(uint32_t lo, uint32_t hi) { // in [lo, hi]
        uint32_t v = 0;
        for (int i = 0; i < 2 && p_ < end_; ++i) v = (v << 8) | *p_++;
        return lo + v % (hi - lo + 1);
    }
    int32_t i(int32_t lo, int32_t hi) { return lo + (int32_t)u(0, (uint32_t)(hi - lo)); }
    // Half steps from -1000.0 to 10000.0, so negative and swapped frequency limits both occur.
    float f() { return (float)i(-2000, 20000) / 2.0f; }
    std::vector<float> samples(size_t max) {
        std::vector<float> s;
        // Takes whole little-endian pairs only; an odd last byte stays unread. The division puts
        // samples in [-1, 1).
        while (p_ + 1 < end_ && s.size() < max) {
            s.push_back((float)(int16_t)(p_[0] | (p_[1] << 8)) / 32768.0f);
            p_ += 2;
        }
        return s;
    }

  private:
    const uint8_t *p_, *end_;
};

// The list must not be empty, or size() - 1 wraps round.
const char *pick(Bytes &b, std::initializer_list<const char *> names) {
    const uint32_t k = b.u(0, (uint32_t)names.size() - 1);
    return *(names.begin() + k);
}

void mel(Bytes &b) {
    transcribe::MelConfig c;
    c.sample_rate = b.i(-1, 48000);
    c.n_mels = b.i(-1, 160);
    c.n_fft = b.i(-1, 1024);
    c.win_length = b.i(-1, 1100);
    c.hop_length = b.i(-1, 800);
    c.pre_emphasis = b.u(0, 1) ? 0.97f : 0.0f;
    c.f_min = b.f();
    c.f_max = b.f();
    c.pad_mode = pick(b, {"reflect", "constant", "none", "other"});
    c.window = pick(b, {"hann_symmetric", "hann_periodic", "hamming_periodic"});
    c.normalize = pick(b, {"per_feature", "none", "per_utterance", "global", "sentence_mean"});
    c.log_clamp_min = b.u(0, 1) ? 1e-5f : 0.0f;
    c.top_db = b.u(0, 1) ? 80.0f : 0.0f;
    c.ceil_frames = b.u(0, 1) != 0;
    // Both sizes must be positive here, so that exact is at least 1 and exact - 1 cannot wrap.
    // With 80 mels and n_fft 400, exact is 80 * 201 = 16080 and the table gets 16079 to 16081
    // values.
    if (b.u(0, 3) == 0 && c.n_mels > 0 && c.n_fft > 0) {
        // Exactly n_mels x n_bins, or one value short or long.
        const size_t exact = (size_t)c.n_mels * (size_t)(c.n_fft / 2 + 1);
        c.mel_filterbank.assign(exact - 1 + b.u(0, 2), 0.01f);
    }
    // The count is drawn without regard to win_length, so the two can disagree.
    if (b.u(0, 3) == 0) c.window_values.assign(b.u(0, 1200), 0.5f);
    const int32_t max_frames = b.i(-2, 200);
    const int32_t threads = b.i(0, 3);
    // Settings are judged before the constructor sees them; a non-null reason ends the run.
    if (transcribe::MelFrontend::invalid_reason(c)) return;
    const transcribe::MelFrontend fe(c);
    const auto x = b.samples(12000);
    std::vector<float> out;
    int32_t m = 0, f = 0;
    if (fe.compute(x.data(), x.size(), out, m, f, threads, max_frames) == TRANSCRIBE_OK) {
        if (out.size() != (size_t)m * (size_t)f) __builtin_trap();
        fe.drop_nemo_padding_frame(out, f, x.size());
    }
}

void kaldi(Bytes &b) {
    transcribe::KaldiFbankParams p;
    p.n_mels = b.i(-1, 100);
    p.sample_rate = b.i(-1, 48000);
    p.frame_length = b.i(-1, 1024);
    p.frame_shift = b.i(-1, 512);
    p.lfr_m = b.i(-1, 8);
    p.lfr_n = b.i(-1, 8);
    // Mostly the product that stacking gives, such as 80 * 7 = 560, so that many configs agree
    // with themselves; otherwise an unrelated size.
    p.feature_dim = b.u(0, 3) == 0 ? b.i(0, 900) : p.n_mels * p.lfr_m;
    p.upscale_samples = b.u(0, 1) != 0;
    p.apply_cmvn = b.u(0, 1) != 0;
    // Shift and scale get separate lengths, which may differ from each other and from feature_dim.
    p.cmvn_shift.assign(b.u(0, 900), 0.5f);
    p.cmvn_scale.assign(b.u(0, 900), 2.0f);
    if (transcribe::KaldiFbankFrontend::invalid_reason(p)) return;
    const transcribe::KaldiFbankFrontend fe(p);
    const auto x = b.samples(12000);
    std::vector<float> out;
    const int32_t n = fe.compute(x.data(), x.size(), out);
    // A negative n would become a huge size_t here and trap for any positive feature_dim.
    if (out.size() != (size_t)n * (size_t)p.feature_dim) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b(data, size);
    if (b.u(0, 1) == 0) mel(b);
    else kaldi(b);
    return 0;
}
