/*
 * Builds a smart_turn model file from a recipe: write_model hands write_family_model the recipe's
 * key list and a callback that adds the tensors. Keys and tensor extents are derived from the same
 * Dims, so changing a dimension moves both together. The filterbank and window are computed with
 * the front end's settings, while the other tensors are requested by name, extents, a kind letter
 * and a scale.
 */
#include "smart_turn_fixture.h"

#include <cmath>
#include <memory>

#include "arch/whisper/encoder.h"
#include "family_model.h"

namespace tolva::test::smart_turn {

namespace {

// The window length is written from n_fft, which matches add_frontend, where the window has
// exactly n_fft values. The front-end settings appear here and again in add_frontend, so a change
// to one must be made in the other.
KvList default_keys(const ModelRecipe &r) {
    const Dims &d = r.dims;
    KvList kv = {
        {"general.architecture", std::string("smart_turn")},
        {"stt.smart_turn.encoder.n_layers", uint32_t(d.layers)},
        {"stt.smart_turn.encoder.d_model", uint32_t(d.d)},
        {"stt.smart_turn.encoder.n_heads", uint32_t(d.heads)},
        {"stt.smart_turn.encoder.ffn_dim", uint32_t(d.ffn)},
        {"stt.smart_turn.encoder.num_mel_bins", uint32_t(d.mels)},
        {"stt.smart_turn.encoder.max_source_positions", uint32_t(d.positions)},
        {"stt.smart_turn.max_audio_samples", uint32_t(d.max_audio_samples())},
        {"stt.smart_turn.encoder.activation", std::string("gelu")},
        {"stt.smart_turn.threshold", r.threshold},
        {"stt.smart_turn.waveform_normalize", true},
        {"stt.smart_turn.waveform_normalize_eps", 1e-7f},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.n_fft)},
        {"stt.frontend.hop_length", uint32_t(d.hop)},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("whisper_logmel")},
    };
    // The edits come last, so edited_keys is given the complete default list.
    return edited_keys(std::move(kv), r);
}

// The filterbank and window the front end computes for these settings: what a converted model
// carries.
void add_frontend(TensorWriter &t, const Dims &d) {
    transcribe::whisper::WhisperHParams hp;
    hp.fe_type = "mel";
    hp.fe_num_mels = d.mels;
    hp.fe_sample_rate = 16000;
    hp.fe_n_fft = hp.fe_win_length = d.n_fft;
    hp.fe_hop_length = d.hop;
    hp.fe_window = "hann_periodic";
    hp.fe_normalize = "whisper_logmel";
    hp.fe_f_max = 8000.0f;
    hp.fe_pad_mode = "reflect";
    hp.fe_mel_norm = "slaney";
    std::unique_ptr<transcribe::MelFrontend> mel;
    const int64_t bins = d.n_fft / 2 + 1;
    std::vector<float> window(static_cast<size_t>(d.n_fft));
    // Periodic Hann: the divisor is n_fft, not n_fft - 1. With n_fft 400 the values are 0 at index
    // 0, 0.5 at 100 and 1 at 200, and index 399 stays just above 0 because the next zero would
    // fall at 400.
    for (int i = 0; i < d.n_fft; ++i) window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / d.n_fft));
    std::vector<float> bank;
    if (transcribe::whisper::install_mel_from_buffers(hp, {}, window, mel) == 0 && mel) bank = mel->filterbank();
    // Gives the tensor its bins * mels values even if no front end was installed and the bank is
    // still empty; the missing values are then zeros. With the defaults that is 201 * 8 = 1,608
    // values.
    bank.resize(static_cast<size_t>(bins * d.mels), 0.0f);
    t.add_values("frontend.mel_filterbank", {bins, d.mels}, GGML_TYPE_F32, bank);
    t.add_values("frontend.window", {d.n_fft}, GGML_TYPE_F32, window);
}

void add_tensors(TensorWriter &t, const Dims &d) {
    const int64_t E = d.d, M = d.mels;
    add_frontend(t, d);
    // Extents run fastest first: kernel width 3, input channels, output channels. The first
    // convolution goes from mels to the model width and the second keeps that width.
    t.add("enc.conv.0.weight", {3, M, E}, 'c', 0.2f);
    t.add("enc.conv.0.bias", {E}, 'f', 0.1f);
    t.add("enc.conv.1.weight", {3, E, E}, 'c', 0.2f);
    t.add("enc.conv.1.bias", {E}, 'f', 0.1f);
    t.add("enc.pos_emb.weight", {E, d.positions}, 'f', 0.5f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_attn", "norm_ffn"}) {
            t.add(p + n + ".weight", {E}, 'f', 0.2f, 1.0f);
            t.add(p + n + ".bias", {E}, 'f', 0.1f);
        }
        // The names are std::string rather than const char * so that the test against "k" compares
        // text, not pointers. The key projection is the one without a bias.
        for (const std::string n : {"q", "k", "v", "out"}) {
            t.add(p + "attn." + n + ".weight", {E, E}, 'm', 0.5f);
            if (n != "k") t.add(p + "attn." + n + ".bias", {E}, 'f', 0.2f);
        }
        // Matrices list the input width first, so fc1 widens E to ffn and fc2 brings it back.
        t.add(p + "ffn.fc1.weight", {E, d.ffn}, 'm', 0.5f);
        t.add(p + "ffn.fc1.bias", {d.ffn}, 'f', 0.1f);
        t.add(p + "ffn.fc2.weight", {d.ffn, E}, 'm', 0.5f);
        t.add(p + "ffn.fc2.bias", {E}, 'f', 0.1f);
    }
    t.add("enc.final_norm.weight", {E}, 'f', 0.2f, 1.0f);
    t.add("enc.final_norm.bias", {E}, 'f', 0.1f);
    // The pooling pair ends in one value per frame (16 to 8 to 1 with the defaults). The
    // classifier narrows 16 to 8 to 4 to 1, and head.cls.1 is a per-channel weight and bias
    // between its first two matrices.
    t.add("head.pool.0.weight", {E, d.pool}, 'm', 0.5f);
    t.add("head.pool.0.bias", {d.pool}, 'f', 0.2f);
    t.add("head.pool.2.weight", {d.pool, 1}, 'm', 1.0f);
    t.add("head.pool.2.bias", {1}, 'f', 0.2f);
    t.add("head.cls.0.weight", {E, d.cls1}, 'm', 0.5f);
    t.add("head.cls.0.bias", {d.cls1}, 'f', 0.2f);
    t.add("head.cls.1.weight", {d.cls1}, 'f', 0.2f, 1.0f);
    t.add("head.cls.1.bias", {d.cls1}, 'f', 0.1f);
    t.add("head.cls.4.weight", {d.cls1, d.cls2}, 'm', 0.5f);
    t.add("head.cls.4.bias", {d.cls2}, 'f', 0.2f);
    t.add("head.cls.6.weight", {d.cls2, 1}, 'm', 0.8f);
    t.add("head.cls.6.bias", {1}, 'f', 0.1f);
}

} // namespace

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims); });
}

} // namespace tolva::test::smart_turn
