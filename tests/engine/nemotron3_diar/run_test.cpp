// The diarize operations: the whole-buffer run against the reference network, the push stream
// against the run, the presets and the extension record, and a real recording end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/step.h"
#include "arch/nemotron3_diar/stream.h"
#include "core/debug_dump.h"
#include "core/diarize.h"
#include "env_guard.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "speech_clips.h"
#include "temp_dir.h"

namespace tolva::test::nemotron3_diar {
namespace {

namespace nd = transcribe::nemotron3_diar;

// Drives the diarizer in two ways: through the public C functions, which give segments, and
// through the k_diarize_ops table, which gives the probability rows behind them. CFixture writes
// and loads a small model and hands out sessions; segments_of and run_frames reduce a run to
// something comparable. A whole-buffer run takes all the audio in one call, while a stream goes
// through begin, any number of feeds and a flush, and both must yield the same number of rows. The
// tests declare the fixture before its sessions, so the sessions are freed before the model.
struct ModelFree {
    void operator()(transcribe_model *m) const { transcribe_model_free(m); }
};
// A unique_ptr calls its deleter only for a non-null pointer, so a session that could not be
// created, and was left null, needs no special handling.
struct DiarFree {
    void operator()(transcribe_diarize_session *s) const { transcribe_diarize_session_free(s); }
};
using CModel = std::unique_ptr<transcribe_model, ModelFree>;
using CDiar = std::unique_ptr<transcribe_diarize_session, DiarFree>;

// Members are destroyed in reverse order, so the model is freed before the directory that holds
// its file goes away. The constructor can only use EXPECT, since ASSERT returns from the function
// and does not compile here; each test therefore starts with its own ASSERT on the model pointer.
struct CFixture {
    TempDir dir;
    std::map<std::string, TensorValues> values;
    CModel model;
    explicit CFixture(const ModelRecipe &r = ModelRecipe{}) {
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, r, &values));
        transcribe_model *m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), 0);
        model.reset(m);
    }
    // The parameters are initialised before the thread count is set, so the remaining fields keep
    // the library's defaults. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    CDiar session() const {
        transcribe_diarize_session_params sp;
        transcribe_diarize_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_diarize_session *s = nullptr;
        EXPECT_EQ(transcribe_diarize_session_init(model.get(), &sp, &s), 0);
        return CDiar(s);
    }
    // The downcast is unchecked. It holds because the fixture only writes files of this
    // architecture, but it must not be used before the test has made sure that the model loaded.
    const nd::Nemotron3DiarModel &m() const { return static_cast<const nd::Nemotron3DiarModel &>(*model); }
};

// Every record is declared anew and gets its struct_size before the call, as the public interface
// reads the size to learn which layout the caller was built with.
std::vector<transcribe::SpeakerSegmentEntry> segments_of(transcribe_diarize_session *s) {
    std::vector<transcribe::SpeakerSegmentEntry> out;
    for (int i = 0; i < transcribe_diarize_n_segments(s); ++i) {
        transcribe_speaker_segment seg;
        seg.struct_size = sizeof seg;
        EXPECT_EQ(transcribe_diarize_get_segment(s, i, &seg), 0);
        out.push_back({seg.t0_ms, seg.t1_ms, seg.speaker, seg.confidence});
    }
    return out;
}

// The init call fills in the size and the kind, so the preset is set after it; the other way round
// it would be overwritten with 0.
transcribe_nemotron3_diar_diarize_ext ext_of(int preset) {
    transcribe_nemotron3_diar_diarize_ext e;
    transcribe_nemotron3_diar_diarize_ext_init(&e);
    e.preset = preset;
    return e;
}

TEST(Nemotron3DiarDiarize, WholeRunSegmentsAreTheReferenceSegments) {
    ModelRecipe r;
    r.dims.chunk_len = 64; // one step: the reference network over the whole clip
    r.dims.head_scale = 6.0f;
    CFixture f(r);
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    transcribe_diarize_info info;
    info.struct_size = sizeof info;
    ASSERT_EQ(transcribe_diarize_get_info(f.model.get(), &info), 0);
    EXPECT_EQ(info.max_speakers, 4);
    EXPECT_EQ(info.streaming, 1);
    // At 16 kHz this is 1.5 s: 24000 / 160 = 150 mel frames, or 19 encoder frames with the last
    // one partly filled. That is well below the chunk length of 64, so the run takes a single
    // step.
    const std::vector<float> audio = noisy_sine(24000, 11);
    ASSERT_EQ(transcribe_diarize_run(s.get(), audio.data(), int(audio.size()), nullptr), 0);

    const nd::Nemotron3DiarModel &m = f.m();
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    ASSERT_EQ(m.mel->compute(audio.data(), audio.size(), mel, n_mels, frames, 1), 0);
    // The front end may return more frames than there are whole hops in the audio, so the count is
    // capped at 24000 / 160 = 150.
    const int64_t used = std::min<int64_t>(int64_t(audio.size()) / 160, frames);
    std::vector<float> rows(size_t(used * n_mels));
    for (int64_t t = 0; t < used; ++t) {
        // The front end stores one band after another, and the stacking needs one frame after
        // another. The stride on the right is the full frame count, not the capped one, because
        // that is how the buffer was laid out.
        for (int b = 0; b < n_mels; ++b) rows[size_t(t * n_mels + b)] = mel[size_t(b * frames + t)];
    }
    std::vector<float> stacked;
    const int T = nd::stack_mel_window(m.hparams, rows.data(), 0, 0, used, stacked);
    const reference::Seq want = reference_step(f.values, r.dims, stacked, T, {}, 0).frame_probs;
    // Segments come from comparing probabilities with 0.5, and the reference computes in double
    // while the model uses float. A value almost on the threshold could fall on different sides,
    // so the smallest distance is measured and the fixture is rejected if it is too close.
    double margin = 1.0;
    for (double v : want.v) margin = std::min(margin, std::fabs(v - 0.5));
    ASSERT_GT(margin, 1e-3) << "the fixture should keep every activity clear of the threshold";
    const std::vector<float> probs(want.v.begin(), want.v.end());
    std::vector<transcribe::SpeakerSegmentEntry> expected;
    // The expected segments go through the library's own conversion, so a difference points at the
    // probabilities and not at the segment rules. A row lasts 40 ms, which is 640 samples at 16
    // per millisecond.
    transcribe::probs_to_segments(probs.data(), int(want.T), 4, 40.0, expected);
    const auto got = segments_of(s.get());
    // Without this check two empty lists would be equal and the loop below would compare nothing.
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].t0_ms, expected[i].t0_ms);
        EXPECT_EQ(got[i].t1_ms, expected[i].t1_ms);
        EXPECT_EQ(got[i].speaker, expected[i].speaker);
    }
}

// Calls the operation directly because the public run hands back segments, from which the number
// of rows cannot be read. The checks hold for every run: four probabilities per row, and no rows
// at all is a valid result.
int run_frames(transcribe_diarize_session *s, const std::vector<float> &audio, const void *ext = nullptr) {
    transcribe_diarize_params p;
    transcribe_diarize_params_init(&p);
    p.ext = ext;
    transcribe::DiarizeProbs out;
    EXPECT_EQ(nd::k_diarize_ops.run(s, audio.data(), int(audio.size()), &p, out), TRANSCRIBE_OK);
    EXPECT_EQ(out.n_speakers, 4);
    EXPECT_DOUBLE_EQ(out.frame_ms, 40.0);
    EXPECT_EQ(out.probs.size(), size_t(out.n_frames) * 4);
    return out.n_frames;
}

TEST(Nemotron3DiarDiarize, FeedsOfRandomSizesHandOutAsManyFramesAsTheWholeRun) {
    CFixture f; // chunks of 6 encoder frames, right context 2, FIFO 4, cache 8: the cache compresses
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    // The fixed seed makes the piece sizes the same in each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (size_t n : {size_t(100), size_t(160), size_t(5000), size_t(24000), size_t(41234)}) {
        const std::vector<float> audio = noisy_sine(n, uint32_t(n));
        const int whole = run_frames(s.get(), audio);
        // One session serves the whole run and the stream for all five lengths, so anything left
        // over from an earlier round would show up as a wrong row count.
        ASSERT_EQ(nd::k_diarize_ops.stream_begin(s.get(), nullptr), 0);
        int streamed = 0;
        for (size_t at = 0; at < n;) {
            // The draw can be 0, which makes an empty feed and leaves the position where it was; a
            // later draw moves on. The minimum keeps the last piece inside the buffer.
            const size_t piece = std::min(n - at, size_t(rng() % 3000));
            transcribe::DiarizeProbs out;
            ASSERT_EQ(nd::k_diarize_ops.stream_feed(s.get(), audio.data() + at, int(piece), out), 0);
            EXPECT_EQ(out.probs.size(), size_t(out.n_frames) * 4);
            streamed += out.n_frames;
            at += piece;
        }
        transcribe::DiarizeProbs last;
        // The stream holds back frames that still wait for their right context. The flush hands
        // out their rows, and without them the sum would fall short of the whole run.
        ASSERT_EQ(nd::k_diarize_ops.stream_flush(s.get(), last), 0);
        streamed += last.n_frames;
        EXPECT_EQ(streamed, whole) << n;
        if (n < 160) { EXPECT_EQ(whole, 0); }
        // Traced through: 41234 / 160 gives 257 whole mel frames, (257 + 7) / 8 rounds up to 33
        // encoder frames, and two rows for each make 66.
        if (n == 41234) { EXPECT_EQ(whole, 2 * ((41234 / 160 + 7) / 8)); } // U rows per encoder frame
    }
}

// About a second and a half on one core: the preset's first window is 30 s of audio, put through the
// front end feed by feed.
TEST(Nemotron3DiarDiarize, VeryHighLatencyWaitsForItsFirstWindow) {
    CFixture f;
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    const transcribe_nemotron3_diar_diarize_ext e = ext_of(TRANSCRIBE_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY);
    transcribe_diarize_params p;
    transcribe_diarize_params_init(&p);
    p.ext = &e;
    ASSERT_EQ(nd::k_diarize_ops.stream_begin(s.get(), &p), 0);
    // (340 + 40) × 8 mel frames are ready once 256 + 3039 × 160 samples have arrived.
    const int64_t need = 256 + 3039 * 160;
    const std::vector<float> audio = noisy_sine(size_t(need), 5);
    int64_t at = 0;
    int64_t rows_before = 0;
    while (at < need) {
        // Subtracting 1 holds back the very last sample. The loop feeds 60 pieces of 8000 and one
        // of 6495, then the piece becomes 0 and the break ends it; the loop condition alone would
        // never do so.
        const int64_t piece = std::min<int64_t>(8000, need - 1 - at);
        if (piece <= 0) break;
        transcribe::DiarizeProbs out;
        ASSERT_EQ(nd::k_diarize_ops.stream_feed(s.get(), audio.data() + at, int(piece), out), 0);
        rows_before += out.n_frames;
        at += piece;
    }
    EXPECT_EQ(rows_before, 0);
    transcribe::DiarizeProbs out;
    // This single sample completes the window, which shows that the step happens exactly when the
    // last needed sample arrives and not one feed later.
    ASSERT_EQ(nd::k_diarize_ops.stream_feed(s.get(), audio.data() + at, 1, out), 0);
    // Only the 340 frames of the chunk give rows, two each, so 680 in all. The 40 frames of right
    // context will be handed out by a later step.
    EXPECT_EQ(out.n_frames, 340 * 2);
    // Feeding nothing still steps and hands out nothing new.
    transcribe::DiarizeProbs none;
    ASSERT_EQ(nd::k_diarize_ops.stream_feed(s.get(), nullptr, 0, none), 0);
    EXPECT_EQ(none.n_frames, 0);
}

TEST(Nemotron3DiarDiarize, PresetsAndTheExtensionRecord) {
    EnvGuard unset("TRANSCRIBE_NEMOTRON3_DIAR_PRESET", nullptr);
    ModelRecipe r;
    ModelPtr model;
    ASSERT_EQ(load_recipe(r, model, nullptr, true), 0);
    const nd::Nemotron3DiarHParams &hp = static_cast<nd::Nemotron3DiarModel &>(*model).hparams;
    // Preset 0 means no preset: the values come from the file, here the fixture's chunk of 6 with
    // a right context of 2.
    const nd::StreamParams file = nd::resolve_stream_params(hp, 0);
    EXPECT_EQ(file.chunk_len, 6);
    EXPECT_EQ(file.chunk_right_context, 2);
    EXPECT_EQ(file.spkcache_len, 8);
    EXPECT_EQ(file.max_index, 99999);
    // A preset replaces the lengths that shape the stream, and the score thresholds and silence
    // slots still come from the file, as the last checks of this group show.
    const nd::StreamParams low = nd::resolve_stream_params(hp, 2);
    EXPECT_EQ(low.chunk_len, 9);
    EXPECT_EQ(low.chunk_right_context, 4);
    EXPECT_EQ(low.fifo_len, 264);
    EXPECT_EQ(low.spkcache_len, 264);
    EXPECT_EQ(low.spkcache_update_period, 222);
    EXPECT_EQ(low.chunk_left_context, 0);
    EXPECT_FLOAT_EQ(low.pred_score_threshold, 0.25f); // the file's thresholds stay
    EXPECT_EQ(low.spkcache_sil_frames_per_spk, 1);
    EXPECT_EQ(nd::resolve_stream_params(hp, 4).chunk_len, 3);
    EXPECT_EQ(nd::resolve_stream_params(hp, 7).chunk_len, 6); // refused earlier; no row
    {
        // The variable wins over the preset that the caller asked for: preset 1 alone would give
        // chunks of 340, and with "small" set they are 20.
        EnvGuard small("TRANSCRIBE_NEMOTRON3_DIAR_PRESET", "small");
        const nd::StreamParams p = nd::resolve_stream_params(hp, 1);
        EXPECT_EQ(p.chunk_len, 20);
        EXPECT_EQ(p.spkcache_len, 24);
        EXPECT_EQ(p.fifo_len, 10);
    }
    // The name must match in full and in case. Text that matches no preset leaves the caller's
    // choice in force, both for a real preset and for 0.
    for (const char *ignored : {"Small", "", "very_high_latency_x"}) {
        EnvGuard g("TRANSCRIBE_NEMOTRON3_DIAR_PRESET", ignored);
        EXPECT_EQ(nd::resolve_stream_params(hp, 1).chunk_len, 340) << ignored;
        EXPECT_EQ(nd::resolve_stream_params(hp, 0).chunk_len, 6) << ignored;
    }

    transcribe_nemotron3_diar_diarize_ext e;
    // The record is filled with a non-zero pattern first, so a field that the init function
    // forgot, the reserved ones included, would not pass as 0 by luck.
    std::memset(&e, 0xAB, sizeof e);
    transcribe_nemotron3_diar_diarize_ext_init(&e);
    EXPECT_EQ(e.struct_size, 24u);
    EXPECT_EQ(e.kind, 0x4444334Eu);
    EXPECT_EQ(e.preset, 0);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.reserved2, 0u);
    // A null record must simply be ignored; the check is that the test gets past this call.
    transcribe_nemotron3_diar_diarize_ext_init(nullptr);

    struct Case {
        const char *name;
        int preset;
        uint64_t size;
        uint32_t kind;
        int status;
    };
    // Each refused row differs from a valid record in one field. Presets 4 and 5 mark the upper
    // limit and -1 the lower one, and a short record has a status of its own, apart from the one
    // for bad values.
    const Case cases[] = {
        {"preset 0", 0, 24, TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND, 0},
        {"preset 4", 4, 24, TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND, 0},
        {"preset 5", 5, 24, TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND, TRANSCRIBE_ERR_INVALID_ARG},
        {"preset -1", -1, 24, TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND, TRANSCRIBE_ERR_INVALID_ARG},
        {"record of 20 bytes", 1, 20, TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"sortformer's kind", 1, 24, TRANSCRIBE_SORTFORMER_DIARIZE_EXT_KIND, TRANSCRIBE_ERR_INVALID_ARG},
    };
    for (const Case &c : cases) {
        transcribe_nemotron3_diar_diarize_ext x = ext_of(c.preset);
        // Size and kind are overwritten after ext_of, because the init call inside it has already
        // set both to valid values.
        x.struct_size = c.size;
        x.kind = c.kind;
        transcribe_diarize_params p;
        transcribe_diarize_params_init(&p);
        p.ext = &x;
        EXPECT_EQ(nd::diarize_run_validate(&p), c.status) << c.name;
    }
    EXPECT_TRUE(nd::preset_is_valid(0));
    EXPECT_FALSE(nd::preset_is_valid(-2));
}

TEST(Nemotron3DiarDiarize, ShortRunsRefusedStreamsAndAbort) {
    ModelRecipe r;
    CFixture f(r);
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    // Below one hop: no frames, and no failure.
    EXPECT_EQ(run_frames(s.get(), std::vector<float>(159, 0.1f)), 0);
    // Exactly one hop: one mel frame, one short chunk.
    EXPECT_EQ(run_frames(s.get(), noisy_sine(160, 2)), 1);

    // A file whose chunk length is 0 can start neither a stream nor a run.
    ModelRecipe zero;
    // Such a file still loads, as the check on the model below shows; the refusal comes only when
    // a stream or a run is started.
    zero.dims.chunk_len = 0;
    CFixture z(zero);
    ASSERT_TRUE(z.model);
    CDiar zs = z.session();
    LogCapture log;
    EXPECT_EQ(nd::k_diarize_ops.stream_begin(zs.get(), nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    const std::vector<float> audio = noisy_sine(4000, 3);
    transcribe::DiarizeProbs out;
    EXPECT_EQ(nd::k_diarize_ops.run(zs.get(), audio.data(), int(audio.size()), nullptr, out),
              TRANSCRIBE_ERR_INVALID_ARG);

    // The abort callback stops a run before its first chunk.
    transcribe_diarize_set_abort_callback(s.get(), [](void *) -> bool { return true; }, nullptr);
    // The 4000 samples make 25 mel frames, so there is work that the callback can stop. The
    // callback stays set on the session, which is why this check comes last.
    EXPECT_EQ(transcribe_diarize_run(s.get(), audio.data(), int(audio.size()), nullptr), TRANSCRIBE_ERR_ABORTED);
}

// Dumps are switched on once per process: this test needs a process of its own (ctest runs each
// test alone).
TEST(Nemotron3DiarDiarize, DumpsOfTheFirstStepAndTheRun) {
    TempDir dumps;
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    transcribe::debug::init();
    const bool on = transcribe::debug::enabled();
    // The variable is only needed while init reads it. Removing it at once, before the skip below
    // can leave the test, keeps it from leaking into later code.
    unsetenv("TRANSCRIBE_DUMP_DIR");
    if (!on) GTEST_SKIP() << "dumps were switched off earlier in this process";
    EnvGuard encoder("TRANSCRIBE_NEMOTRON3_DIAR_ENCODER_DUMP", "1");
    CFixture f;
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    // Rounded up, 150 / 8 is 19 encoder frames, which chunks of 6 split into 6, 6, 6 and 1.
    const std::vector<float> audio = noisy_sine(24000, 4); // 150 mel frames: four chunks
    EXPECT_EQ(run_frames(s.get(), audio), 2 * 19);
    for (const char *name : {"enc.mel.in", "enc.pre_encode.out", "enc.embed_norm.out", "enc.layers.0.out",
                             "enc.layers.1.out", "enc.final_norm.out", "diar.encoder_proj.out",
                             "diar.subpixel_conv.out", "diar.upsample.out", "diar.logits", "diar.probs"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".f32"))) << name;
    }
    // The first step's window: six encoder frames and two of right context, nothing in front.
    EXPECT_EQ(std::filesystem::file_size(dumps.file("diar.logits.f32")), 2u * 8 * 4 * sizeof(float));
    // Unlike the logits, this file covers the whole run: all 19 encoder frames with two rows each.
    // The mel dump below also spans the full clip, 150 frames of 32 bands.
    EXPECT_EQ(std::filesystem::file_size(dumps.file("diar.probs.f32")), 2u * 19 * 4 * sizeof(float));
    EXPECT_EQ(std::filesystem::file_size(dumps.file("enc.mel.in.f32")), 150u * 32 * sizeof(float));
}

TEST(Nemotron3DiarDiarize, LibriVoxRecordingDiarizesEndToEnd) {
    const auto clips = librivox_clips();
    if (clips.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    const std::vector<float> audio = read_wav(clips.front());
    ASSERT_GT(audio.size(), 16000u);
    CFixture f;
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    ASSERT_EQ(transcribe_diarize_run(s.get(), audio.data(), int(audio.size()), nullptr), 0);
    transcribe_diarize_result res;
    transcribe_diarize_result_init(&res);
    ASSERT_EQ(transcribe_diarize_get_result(s.get(), &res), 0);
    // There are 16 samples per millisecond; the tolerance of 1 allows for rounding to whole
    // milliseconds.
    EXPECT_NEAR(double(res.duration_ms), double(audio.size()) / 16.0, 1.0);
    for (const auto &seg : segments_of(s.get())) {
        EXPECT_GE(seg.speaker, 1);
        EXPECT_LE(seg.speaker, 4);
        EXPECT_LT(seg.t0_ms, seg.t1_ms);
        // The last encoder frame is filled up beyond the end of the audio, so a segment may run
        // over by up to one such frame: 1280 samples, or 80 ms.
        EXPECT_LE(seg.t1_ms, res.duration_ms + 80);
    }
    // The same clip streamed in half-second pieces.
    ASSERT_EQ(transcribe_diarize_stream_begin(s.get(), nullptr), 0);
    for (size_t at = 0; at < audio.size(); at += 8000) {
        // The minimum shortens the last piece to what is left, as a clip is rarely a multiple of
        // 8000 samples long.
        ASSERT_EQ(transcribe_diarize_stream_feed(s.get(), audio.data() + at, int(std::min<size_t>(8000, audio.size() - at))),
                  0);
    }
    ASSERT_EQ(transcribe_diarize_stream_flush(s.get()), 0);
}

} // namespace
} // namespace tolva::test::nemotron3_diar

namespace tolva::test::nemotron3_diar {
namespace {

// The model loader's fuzz seed is a small fixture (CPU, the first byte): it loads and diarizes, and
// copies with one byte of the key table damaged give statuses, not crashes.
TEST(Nemotron3DiarDiarize, LoaderFuzzSeedReachesTheDiarizer) {
    const std::string seed_path = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/nemotron3_diar_gguf";
    TempDir dir;
    // With the variable set, the test first writes the seed anew and then checks it like any
    // other, so a bad seed fails in the same run that made it.
    if (std::getenv("TOLVA_NEMOTRON3_DIAR_WRITE_SEEDS") != nullptr) {
        ModelRecipe r;
        // One layer and 16 bands instead of the fixture's two and 32 keep the seed file small.
        r.dims.layers = 1, r.dims.mels = 16;
        ASSERT_TRUE(write_model(dir.file("seed.gguf"), r, nullptr));
        ASSERT_TRUE(write_bytes(seed_path, std::string(1, '\x01') + read_bytes(dir.file("seed.gguf"))));
    }
    LogCapture quiet;
    expect_diarizer_seed_reaches_the_run(seed_path, dir.file("m.gguf"));
}

} // namespace
} // namespace tolva::test::nemotron3_diar
