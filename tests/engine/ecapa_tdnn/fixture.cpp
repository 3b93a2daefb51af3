/*
 * Writes a miniature ecapa_tdnn model file for the tests. default_keys supplies a complete set of
 * metadata that agrees with itself; write_model applies the recipe's key edits to it and emits
 * tensors whose shapes come from the constants below. Key edits do not reach those shapes, so a
 * test can make keys and tensors disagree by changing a single key. Only the classifier's output
 * size follows the recipe, through its label count.
 */
#include "fixture.h"

#include "family_model.h"

namespace tolva::test::ecapa {

namespace {
// The widths depend on each other: Cs is C split into 8 groups (16 / 8 = 2) and Cm is three times
// C (3 x 16 = 48). The loader refuses keys that break either rule, so changing C means changing
// these and the literal channel list in default_keys together.
constexpr int64_t M = 8, C = 16, Cs = 2, Cm = 48, SE = 4, ATT = 8, EMB = 8, HID = 8, NFFT = 400;
const int32_t kKernels[] = {5, 3, 3, 3, 1};
} // namespace

// Codes and names pair up by position, and the part of an alias after the equals sign must be one
// of the codes.
KvList default_keys() {
    return {
        {"general.architecture", std::string("ecapa_tdnn")},
        {"stt.frontend.sample_rate", uint32_t(16000)},
        {"stt.frontend.n_fft", uint32_t(NFFT)},
        {"stt.frontend.hop_length", uint32_t(160)},
        {"stt.frontend.win_length", uint32_t(400)},
        {"stt.frontend.num_mels", uint32_t(M)},
        {"stt.frontend.window", std::string("hamming_periodic")},
        {"stt.frontend.pad_mode", std::string("constant")},
        {"stt.frontend.log_clamp_min", 1e-10f},
        {"stt.frontend.top_db", 80.0f},
        {"stt.frontend.normalize", std::string("sentence_mean")},
        {"stt.ecapa_tdnn.channels", std::vector<int32_t>{16, 16, 16, 16, 48}},
        {"stt.ecapa_tdnn.kernel_sizes", std::vector<int32_t>{5, 3, 3, 3, 1}},
        {"stt.ecapa_tdnn.dilations", std::vector<int32_t>{1, 2, 3, 4, 1}},
        {"stt.ecapa_tdnn.res2net_scale", uint32_t(8)},
        {"stt.ecapa_tdnn.se_channels", uint32_t(SE)},
        {"stt.ecapa_tdnn.attention_channels", uint32_t(ATT)},
        {"stt.ecapa_tdnn.asp_eps", 1e-12f},
        {"stt.ecapa_tdnn.embedding_dim", uint32_t(EMB)},
        {"stt.ecapa_tdnn.classifier_hidden", uint32_t(HID)},
        {"stt.ecapa_tdnn.classifier_leaky_slope", 0.01f},
        {"stt.langid.labels.codes", std::vector<std::string>{"en", "de", "fr", "es", "it"}},
        {"stt.langid.labels.names", std::vector<std::string>{"English", "German", "French", "Spanish", "Italian"}},
        {"stt.langid.labels.aliases", std::vector<std::string>{"eng=en", "deu=de"}},
    };
}

bool write_model(const std::string &path, const EcapaRecipe &recipe, std::map<std::string, TensorValues> *values) {
    // A 400-point transform gives 400 / 2 + 1 = 201 bins, so the filterbank has 201 x 8 = 1608
    // values.
    const int64_t B = NFFT / 2 + 1, L = recipe.labels;
    const int64_t block = ggml_blck_size(recipe.matrix_type);
    return write_family_model(path, edited_keys(default_keys(), recipe), recipe, values, [&](TensorWriter &t) {
        // A quantised type only where its blocks fit the rows; the rest of the matrices stay F32.
        auto mat = [&](const std::string &name, int64_t in, int64_t out) {
            // With Q8_0, whose blocks hold 32 values, only the 96-wide rows of fc.weight divide
            // evenly; rows of 48, 16, 8 or 4 do not. F16 has a block size of 1, so there every
            // matrix passes the test.
            t.add(name, {in, out}, in % block == 0 ? 'm' : 'f', 0.5f);
        };
        auto bn = [&](const std::string &p, const char *bias, int64_t n) {
            t.add(p + bias, {n}, 'f', 0.2f);
            t.add(p + ".bn.scale", {n}, 'f', 0.2f, 1.0f);
            t.add(p + ".bn.shift", {n}, 'f', 0.2f);
        };
        std::vector<float> bank(size_t(B * M));
        for (int64_t m = 0; m < M; ++m) // triangles over neighbouring bins, each band its own stretch
            for (int64_t b = 0; b < B; ++b) {
                // Centres run from bin 4 to 144 in steps of 20 and the weight reaches zero 12 bins
                // away. Band 1 therefore covers bins 13 to 35 and shares 13 to 15 with band 0.
                const double c = 4.0 + 20.0 * double(m), d = std::abs(double(b) - c);
                bank[size_t(m * B + b)] = d < 12.0 ? float(1.0 - d / 12.0) : 0.0f;
            }
        t.add_values("frontend.mel_filterbank", {B, M}, GGML_TYPE_F32, bank);
        t.add("blk.0.conv.weight", {M, C, kKernels[0]}, 'c', 0.4f);
        t.add("blk.0.conv.bias", {C}, 'f', 0.2f);
        t.add("blk.0.bn.scale", {C}, 'f', 0.2f, 1.0f);
        t.add("blk.0.bn.shift", {C}, 'f', 0.2f);
        for (int i = 1; i <= 3; ++i) {
            const std::string p = "blk." + std::to_string(i);
            mat(p + ".tdnn1.weight", C, C);
            bn(p + ".tdnn1", ".bias", C);
            // Eight groups need only seven convolutions, numbered 0 to 6.
            for (int j = 0; j < 7; ++j) {
                const std::string g = p + ".res2." + std::to_string(j);
                t.add(g + ".conv.weight", {Cs, Cs, kKernels[i]}, 'c', 0.5f);
                bn(g, ".conv.bias", Cs);
            }
            mat(p + ".tdnn2.weight", C, C);
            bn(p + ".tdnn2", ".bias", C);
            mat(p + ".se.c1.weight", C, SE);
            t.add(p + ".se.c1.bias", {SE}, 'f', 0.2f);
            mat(p + ".se.c2.weight", SE, C);
            t.add(p + ".se.c2.bias", {C}, 'f', 0.2f);
        }
        // The three matrices share the one bias and normalisation that follow.
        for (const char *w : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) mat(w, C, Cm);
        t.add("mfa.bias", {Cm}, 'f', 0.2f);
        t.add("mfa.bn.scale", {Cm}, 'f', 0.2f, 1.0f);
        t.add("mfa.bn.shift", {Cm}, 'f', 0.2f);
        for (const char *w : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"}) mat(w, Cm, ATT);
        t.add("asp.tdnn.bias", {ATT}, 'f', 0.2f);
        t.add("asp.tdnn.bn.scale", {ATT}, 'f', 0.2f, 1.0f);
        t.add("asp.tdnn.bn.shift", {ATT}, 'f', 0.2f);
        mat("asp.attn.weight", ATT, Cm);
        t.add("asp.attn.bias", {Cm}, 'f', 0.2f);
        mat("fc.weight", 2 * Cm, EMB);
        t.add("fc.bias", {EMB}, 'f', 0.2f);
        mat("cls.l1.weight", EMB, HID);
        t.add("cls.l1.bias", {HID}, 'f', 0.2f);
        mat("cls.out.weight", HID, L);
        t.add("cls.out.bias", {L}, 'f', 0.2f);
    });
}

} // namespace tolva::test::ecapa
