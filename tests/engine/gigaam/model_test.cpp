// Loading a gigaam model: every load-time check of a malformed file with its exact message, the
// defaults of a sound file, the session's buffers; and the family's own log-mel front end.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "arch/gigaam/frontend.h"
#include "arch/gigaam/model.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::gigaam {
namespace {

namespace gg = transcribe::gigaam;

int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, nullptr)) return -1;
    return load_model(path, out, header_only);
}

int load_status(const ModelRecipe &recipe) {
    ModelPtr m;
    return load_recipe(recipe, m);
}

gg::GigaamModel &as_model(ModelPtr &m) { return static_cast<gg::GigaamModel &>(*m); }

auto ctc(std::function<void(RecipeEdits &)> edit) {
    return [edit](ModelRecipe &r) {
        r.dims.rnnt = false;
        edit(r);
    };
}
auto drop_tensor(const std::string &name) {
    return [name](ModelRecipe &r) { r.removed_tensors.push_back(name); };
}

TEST(GigaamLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing head kind", drop_key("stt.gigaam.head_kind"),
         "gigaam: required KV \"stt.gigaam.head_kind\" missing or wrong type"},
        {"unknown head kind", set_key("stt.gigaam.head_kind", std::string("tdt")),
         "gigaam: unsupported stt.gigaam.head_kind=tdt"},
        {"capitalised encoder type", set_key("stt.gigaam.encoder.type", std::string("Conformer")),
         "gigaam: unsupported stt.gigaam.encoder.type=Conformer (expected conformer or zapformer)"},
        {"encoder type of the wrong type", set_key("stt.gigaam.encoder.type", uint32_t{1}),
         "gigaam: optional KV \"stt.gigaam.encoder.type\" has wrong type"},
        {"missing layer count", drop_key("stt.gigaam.encoder.n_layers"),
         "gigaam: required KV \"stt.gigaam.encoder.n_layers\" missing or wrong type"},
        {"missing conformer key", drop_key("stt.gigaam.encoder.subs_kernel_size"),
         "gigaam: required KV \"stt.gigaam.encoder.subs_kernel_size\" missing or wrong type"},
        {"heads do not divide", set_key("stt.gigaam.encoder.n_heads", uint32_t{3}),
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
        {"no heads", set_key("stt.gigaam.encoder.n_heads", uint32_t{0}),
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        {"other attention", set_key("stt.gigaam.encoder.self_attention_model", std::string("rel_pos")),
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"other convolution norm", set_key("stt.gigaam.encoder.conv_norm_type", std::string("batch_norm")),
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"no feed-forward width", set_key("stt.gigaam.encoder.d_ff", uint32_t{0}),
         "gigaam: encoder sizes must be positive (n_layers=2, d_model=16, d_ff=0)"},
        {"even module kernel", set_key("stt.gigaam.encoder.conv_kernel", uint32_t{4}),
         "gigaam: kernels must be odd and positive (subs_kernel_size=3, conv_kernel=4)"},
        {"even subsampling kernel", set_key("stt.gigaam.encoder.subs_kernel_size", uint32_t{2}),
         "gigaam: kernels must be odd and positive (subs_kernel_size=2, conv_kernel=3)"},
        {"zero module kernel", set_key("stt.gigaam.encoder.conv_kernel", uint32_t{0}),
         "gigaam: kernels must be odd and positive (subs_kernel_size=3, conv_kernel=0)"},
        {"language embedding width without codes", set_key("stt.gigaam.language.embedding_dim", uint32_t{4}),
         "gigaam: invalid language conditioning metadata"},
        {"language codes on a conformer", set_key("stt.gigaam.language.codes", std::vector<std::string>{"ru"}),
         "gigaam: invalid language conditioning metadata"},
        {"language codes of the wrong type", set_key("stt.gigaam.language.codes", uint32_t{1}),
         "gigaam: invalid language conditioning metadata"},
        {"missing predictor key", drop_key("stt.gigaam.predictor.hidden"),
         "gigaam: required KV \"stt.gigaam.predictor.hidden\" missing or wrong type"},
        {"max symbols zero", set_key("stt.gigaam.rnnt.max_symbols", int32_t{0}),
         "gigaam: stt.gigaam.rnnt.max_symbols must be positive, got 0"},
        {"predictor vocabulary differs", set_key("stt.gigaam.predictor.vocab", uint32_t{7}),
         "gigaam: pred_vocab (7) != joint_n_classes (11)"},
        {"no predictor layer", set_key("stt.gigaam.predictor.n_layers", uint32_t{0}),
         "gigaam: RNN-T sizes must be positive (hidden=8, n_layers=0, joint=12, classes=11)"},
        {"ctc width differs", ctc(set_key("stt.gigaam.head.feat_in", uint32_t{8})),
         "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
        {"ctc without classes", ctc(drop_key("stt.gigaam.head.num_classes")),
         "gigaam: required KV \"stt.gigaam.head.num_classes\" missing or wrong type"},
        {"ctc classes zero", ctc(set_key("stt.gigaam.head.num_classes", uint32_t{0})),
         "gigaam: stt.gigaam.head.num_classes must be positive, got 0"},
        {"encoder input differs from the mel bins", set_key("stt.frontend.num_mels", uint32_t{12}),
         "gigaam: stt.gigaam.encoder.feat_in=16 differs from stt.frontend.num_mels=12"},
        {"missing front-end key", drop_key("stt.frontend.mel_norm"),
         "gigaam: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
        {"window longer than the transform", set_key("stt.frontend.win_length", uint32_t{65}),
         "gigaam: invalid front-end sizes (num_mels=16, n_fft=64, win_length=65, hop_length=16)"},
        {"transform length zero", set_key("stt.frontend.n_fft", uint32_t{0}),
         "gigaam: invalid front-end sizes (num_mels=16, n_fft=0, win_length=48, hop_length=16)"},
        {"hop zero", set_key("stt.frontend.hop_length", uint32_t{0}),
         "gigaam: invalid front-end sizes (num_mels=16, n_fft=64, win_length=48, hop_length=0)"},
        {"no mel bins", [](ModelRecipe &r) {
             r.overrides["stt.frontend.num_mels"] = uint32_t{0};
             r.overrides["stt.gigaam.encoder.feat_in"] = uint32_t{0};
         },
         "gigaam: invalid front-end sizes (num_mels=0, n_fft=64, win_length=48, hop_length=16)"},
        {"missing block tensor", drop_tensor("enc.blocks.1.conv.ln.bias"),
         "gigaam: missing tensor \"enc.blocks.1.conv.ln.bias\""},
        {"missing window", drop_tensor("frontend.window"), "gigaam: missing tensor \"frontend.window\""},
        {"missing second LSTM layer", set_key("stt.gigaam.predictor.n_layers", uint32_t{2}),
         "gigaam: missing tensor \"pred.lstm.1.Wx\""},
        // Counts far beyond the file's tensors stop at the first missing one, sizing nothing.
        {"huge block count", set_key("stt.gigaam.encoder.n_layers", uint32_t{0x7fffffff}),
         "gigaam: missing tensor \"enc.blocks.2.norm_ff1.weight\""},
        {"huge predictor depth", set_key("stt.gigaam.predictor.n_layers", uint32_t{0x7fffffff}),
         "gigaam: missing tensor \"pred.lstm.1.Wx\""},
        {"16-bit bias", [](ModelRecipe &r) { r.tensor_types["joint.enc.bias"] = GGML_TYPE_F16; },
         "gigaam: tensor \"joint.enc.bias\" type mismatch", true},
        {"language embedding without metadata",
         [](ModelRecipe &r) { r.extra = [](GgufFixture &g) { g.tensor_f32("lang.embed.weight", {4, 2}, 7); }; },
         "gigaam: language embedding present without conditioning metadata"},
    };
    expect_each_load_fails(cases, load_status);
}

TEST(GigaamLoad, TheMultiRateEncoderIsNotImplementedYet) {
    ModelRecipe r;
    r.overrides["stt.gigaam.encoder.type"] = std::string("zapformer");
    LogCapture log;
    EXPECT_EQ(load_status(r), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "gigaam: stt.gigaam.encoder.type=zapformer is not implemented"));
}

TEST(GigaamLoad, ASoundFileGivesTheFamilyDefaults) {
    ModelRecipe r;
    r.removed = {"stt.gigaam.encoder.type", "stt.gigaam.rnnt.max_symbols"};
    r.overrides["stt.variant"] = std::string("");
    ModelPtr m;
    ASSERT_EQ(load_recipe(r, m), TRANSCRIBE_OK);
    const gg::GigaamModel &g = as_model(m);
    EXPECT_EQ(g.hp.encoder_type, "conformer");
    EXPECT_EQ(g.hp.max_symbols, 10);
    EXPECT_EQ(g.variant, "gigaam-v3-e2e-rnnt");
    EXPECT_EQ(g.caps.sample_rate, 16000);
    EXPECT_EQ(g.caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(g.features & 0xC, 0xCu);
    EXPECT_FALSE(g.backend_name.empty());
    // The host copies of the head and the front end's tables come from the file.
    EXPECT_EQ(g.host.lstm_wx.size(), 1u);
    EXPECT_EQ(g.host.joint_out_b.size(), static_cast<size_t>(n_classes()));
    EXPECT_TRUE(g.host.ctc_w.empty());
    EXPECT_EQ(g.mel.window.size(), 48u);
    EXPECT_NE(g.mel.window[0], 0.0f);
}

TEST(GigaamLoad, QuantisedDecoderWeightsAreReadBackAsFloats) {
    ModelRecipe r;
    r.matrix_type = GGML_TYPE_Q8_0;
    r.dims.pred_hidden = 32; // Q8_0 rows hold 32 values
    r.dims.joint = 32;
    r.dims.d = 32;
    r.dims.d_ff = 64;
    r.dims.heads = 2;
    std::map<std::string, TensorValues> values;
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, r, &values));
    ModelPtr m;
    ASSERT_EQ(load_model(path, m), TRANSCRIBE_OK);
    EXPECT_EQ(as_model(m).host.lstm_wx[0], values.at("pred.lstm.0.Wx").values);
    EXPECT_EQ(as_model(m).host.joint_out_w, values.at("joint.out.weight").values);
}

TEST(GigaamSession, BuffersAboveFourMebibytesAreFreedWhenTheScratchIsReleased) {
    ModelPtr m;
    ASSERT_EQ(load_recipe(ModelRecipe{}, m), TRANSCRIBE_OK);
    SessionPtr s = new_session(m.get());
    ASSERT_TRUE(s);
    auto &gs = static_cast<gg::GigaamSession &>(*s);
    gs.mel.resize((size_t{4} << 20) / sizeof(float) + 1);
    gs.window_mel.resize(1000);
    gs.encoder_out.resize((size_t{4} << 20) / sizeof(float));
    gs.release_scratch();
    EXPECT_EQ(gs.mel.capacity(), 0u);
    EXPECT_GE(gs.window_mel.capacity(), 1000u);
    EXPECT_GE(gs.encoder_out.capacity(), (size_t{4} << 20) / sizeof(float));
}

TEST(GigaamSession, AModelOfAnotherFamilyGetsNoSession) {
    transcribe_model other;
    transcribe_session_params sp{};
    transcribe_session *s = nullptr;
    EXPECT_EQ(gg::arch.init_context(&other, &sp, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
}

// A front end with the given sizes, a seeded window and a non-negative filterbank.
gg::GigaamMelFrontend frontend(int n_fft, int win, int hop, int mels) {
    gg::GigaamMelFrontend f;
    f.n_fft = n_fft;
    f.n_bins = n_fft / 2 + 1;
    f.win_length = win;
    f.hop_length = hop;
    f.n_mels = mels;
    f.window = seeded_values(3, static_cast<size_t>(win));
    f.filterbank = seeded_values(4, static_cast<size_t>(mels * f.n_bins));
    for (float &v : f.filterbank) v = std::fabs(v);
    return f;
}

// The log-mel of one frame from a naive DFT in double precision.
std::vector<double> naive_frame(const gg::GigaamMelFrontend &f, const float *x) {
    std::vector<double> power(static_cast<size_t>(f.n_bins));
    for (int k = 0; k < f.n_bins; ++k) {
        std::complex<double> acc = 0;
        for (int j = 0; j < f.win_length; ++j) {
            acc += static_cast<double>(x[j]) * f.window[static_cast<size_t>(j)] *
                   std::polar(1.0, -2.0 * M_PI * k * j / f.n_fft);
        }
        power[static_cast<size_t>(k)] = std::norm(acc);
    }
    std::vector<double> mel(static_cast<size_t>(f.n_mels));
    for (int m = 0; m < f.n_mels; ++m) {
        double s = 0;
        for (int k = 0; k < f.n_bins; ++k) s += f.filterbank[static_cast<size_t>(m * f.n_bins + k)] * power[static_cast<size_t>(k)];
        mel[static_cast<size_t>(m)] = std::log(std::clamp(s, 1e-9, 1e9));
    }
    return mel;
}

TEST(GigaamFrontend, FramesStartAtTheSignalStartWithoutPadding) {
    const gg::GigaamMelFrontend f = frontend(64, 48, 16, 4);
    const struct {
        int samples, frames;
    } cases[] = {{48, 1}, {48 + 16 - 1, 1}, {48 + 16, 2}, {47, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(f.n_frames_for(c.samples), c.frames) << c.samples;
        const std::vector<float> x(static_cast<size_t>(c.samples), 0.25f);
        std::vector<float> out;
        int32_t n = -1;
        const int st = f.compute(x.data(), c.samples, out, n, 1);
        if (c.frames == 0) {
            EXPECT_EQ(st, TRANSCRIBE_ERR_INVALID_ARG);
        } else {
            ASSERT_EQ(st, TRANSCRIBE_OK);
            EXPECT_EQ(n, c.frames);
            EXPECT_EQ(out.size(), static_cast<size_t>(4 * c.frames));
        }
    }
    std::vector<float> out;
    int32_t n = 0;
    EXPECT_EQ(f.compute(nullptr, 100, out, n, 1), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GigaamFrontend, MatchesANaiveTransformWithTheWindowAtTheFrameStart) {
    // 400 = 16 x 25 ends in a direct odd-length transform; 64 halves down to single values. The
    // window is shorter than the transform, so it must sit at the frame's start.
    for (const auto &[n_fft, win] : {std::pair{400, 320}, std::pair{64, 40}}) {
        const gg::GigaamMelFrontend f = frontend(n_fft, win, 160, 6);
        const std::vector<float> x = noisy_sine(static_cast<size_t>(win + 2 * 160), 9);
        std::vector<float> out;
        int32_t n = 0;
        ASSERT_EQ(f.compute(x.data(), static_cast<int64_t>(x.size()), out, n, 1), TRANSCRIBE_OK);
        ASSERT_EQ(n, 3);
        for (int t = 0; t < n; ++t) {
            const std::vector<double> want = naive_frame(f, x.data() + t * 160);
            for (int m = 0; m < f.n_mels; ++m) {
                EXPECT_NEAR(out[static_cast<size_t>(m * n + t)], want[static_cast<size_t>(m)], 1e-3)
                    << "n_fft " << n_fft << " frame " << t << " mel " << m;
            }
        }
    }
}

TEST(GigaamFrontend, SilenceGivesTheLowerClampEverywhere) {
    const gg::GigaamMelFrontend f = frontend(400, 400, 160, 8);
    const std::vector<float> x(1200, 0.0f);
    std::vector<float> out;
    int32_t n = 0;
    ASSERT_EQ(f.compute(x.data(), 1200, out, n, 1), TRANSCRIBE_OK);
    for (float v : out) EXPECT_FLOAT_EQ(v, -20.7232666f);
}

TEST(GigaamFrontend, ThreadCountsDoNotChangeTheResult) {
    const gg::GigaamMelFrontend f = frontend(64, 48, 16, 5);
    const std::vector<float> x = noisy_sine(48 + 16 * 6, 2); // seven frames
    std::vector<float> one, many, automatic;
    int32_t n = 0;
    ASSERT_EQ(f.compute(x.data(), static_cast<int64_t>(x.size()), one, n, 1), TRANSCRIBE_OK);
    ASSERT_EQ(f.compute(x.data(), static_cast<int64_t>(x.size()), many, n, 32), TRANSCRIBE_OK);
    ASSERT_EQ(f.compute(x.data(), static_cast<int64_t>(x.size()), automatic, n, 0), TRANSCRIBE_OK);
    EXPECT_EQ(one, many);
    EXPECT_EQ(one, automatic);
}

} // namespace
} // namespace tolva::test::gigaam
