// The front end a whisper file makes: its filterbank and periodic Hann window, per-utterance
// normalisation of the log-mel, 3000 frames for a 30-second window, against a direct computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/whisper/model.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::whisper {
namespace {

namespace wh = transcribe::whisper;

// Reflect-padded, centred frames of 400 samples every 160, power spectrum, the file's filterbank,
// log10 floored at 1e-10, then clamped to 8 below the maximum and scaled (x + 4) / 4. Band-major.
std::vector<double> reference_log_mel(const std::vector<float> &x, const std::vector<float> &bank,
                                      const std::vector<float> &window, int mels, int frames) {
    const int N = 400, hop = 160, P = N / 2, bins = N / 2 + 1;
    const int64_t n = static_cast<int64_t>(x.size());
    auto sample = [&](int64_t i) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * (n - 1) - i;
        return static_cast<double>(x[static_cast<size_t>(i)]);
    };
    std::vector<double> c(N), s(N);
    for (int k = 0; k < N; ++k) {
        c[static_cast<size_t>(k)] = std::cos(2.0 * M_PI * k / N);
        s[static_cast<size_t>(k)] = std::sin(2.0 * M_PI * k / N);
    }
    std::vector<double> out(static_cast<size_t>(mels * frames));
    std::vector<double> frame(N), power(bins);
    double top = -INFINITY;
    for (int t = 0; t < frames; ++t) {
        for (int i = 0; i < N; ++i) frame[static_cast<size_t>(i)] = sample(int64_t{t} * hop + i - P) * window[static_cast<size_t>(i)];
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int i = 0; i < N; ++i) {
                const size_t a = static_cast<size_t>((int64_t{k} * i) % N);
                re += frame[static_cast<size_t>(i)] * c[a];
                im -= frame[static_cast<size_t>(i)] * s[a];
            }
            power[static_cast<size_t>(k)] = re * re + im * im;
        }
        for (int m = 0; m < mels; ++m) {
            double e = 0;
            for (int k = 0; k < bins; ++k) e += bank[static_cast<size_t>(m * bins + k)] * power[static_cast<size_t>(k)];
            const double v = std::log10(std::max(e, 1e-10));
            out[static_cast<size_t>(m * frames + t)] = v;
            top = std::max(top, v);
        }
    }
    for (double &v : out) v = (std::max(v, top - 8.0) + 4.0) / 4.0;
    return out;
}

TEST(WhisperFrontEnd, FileTablesGiveTheReferenceLogMel) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    std::map<std::string, TensorValues> values;
    ASSERT_TRUE(write_model(path, ModelRecipe{}, &values));
    ModelPtr model;
    ASSERT_EQ(load_model(path, model), TRANSCRIBE_OK);
    const auto &m = static_cast<wh::WhisperModel &>(*model);
    ASSERT_NE(m.mel, nullptr);

    // A tone under noise, 30 seconds.
    std::vector<float> x = seeded_values(41, 480000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.05f * x[i] + 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(m.mel->compute(x.data(), x.size(), mel, mels, frames, 2, 3000), TRANSCRIBE_OK);
    EXPECT_EQ(mels, 80);
    EXPECT_EQ(frames, 3000);
    const std::vector<double> want = reference_log_mel(x, values.at("frontend.mel_filterbank").values,
                                                       values.at("frontend.window").values, 80, 3000);
    ASSERT_EQ(mel.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(mel[i] - want[i]));
    EXPECT_LT(worst, 2e-4);
}

// The normalisation name picks nothing but the check: both spellings give the same front end.
TEST(WhisperFrontEnd, OnlyLogMelNormalisationsBuild) {
    wh::WhisperHParams hp;
    hp.fe_sample_rate = 16000, hp.fe_num_mels = 80, hp.fe_n_fft = 400, hp.fe_win_length = 400;
    hp.fe_hop_length = 160, hp.fe_f_max = 8000.0f, hp.fe_pad_mode = "reflect", hp.fe_window = "hann_periodic";
    for (const char *name : {"whisper_logmel", "per_utterance"}) {
        hp.fe_normalize = name;
        std::unique_ptr<transcribe::MelFrontend> mel;
        EXPECT_EQ(wh::install_mel_from_buffers(hp, {}, {}, mel), TRANSCRIBE_OK) << name;
        ASSERT_NE(mel, nullptr);
        EXPECT_EQ(mel->config().normalize, "per_utterance");
        EXPECT_EQ(mel->config().window, "hann_periodic");
    }
    std::unique_ptr<transcribe::MelFrontend> kept;
    hp.fe_normalize = "whisper_logmel";
    ASSERT_EQ(wh::install_mel_from_buffers(hp, {}, {}, kept), TRANSCRIBE_OK);
    const transcribe::MelFrontend *before = kept.get();
    hp.fe_normalize = "per_feature";
    EXPECT_EQ(wh::install_mel_from_buffers(hp, {}, {}, kept), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(kept.get(), before); // untouched
    // A filterbank of the wrong size from a file is a status, never a throw.
    hp.fe_normalize = "whisper_logmel";
    EXPECT_EQ(wh::install_mel_from_buffers(hp, std::vector<float>(10, 0.1f), {}, kept), TRANSCRIBE_ERR_GGUF);
}

} // namespace
} // namespace tolva::test::whisper
