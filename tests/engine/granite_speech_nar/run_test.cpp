// The run: whole transcriptions through the family's hook against the double-precision pipeline
// (window hypothesis, projector, one language-model pass, collapse), the early finishes with empty
// text, the refusals; and its host side: the context check, the language-model pass of a session
// down to its collapsed tokens, and the one-segment result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite_speech_nar/run.h"
#include "arch/granite_speech_nar/tokens.h"
#include "child_process.h"
#include "log_capture.h"
#include "lm_reference.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech_nar {
namespace {

namespace gn = transcribe::granite_nar;

TEST(GraniteNarRun, TheContextIsTheSessionsLimitBelowTheModels) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, true), TRANSCRIBE_OK);
    const auto &hp = static_cast<gn::GraniteNarModel &>(*model).hp;
    // A session limit of 0 means none was set and the model's 4096 applies. The sum may equal the
    // limit: 56 + 8 = 64 and 4000 + 96 = 4096 pass, while one more text token, 4097, is refused.
    const struct {
        int32_t n_ctx, n_audio, n_text, limit;
        int status;
    } cases[] = {
        {64, 60, 9, 64, TRANSCRIBE_ERR_AUDIO_TOO_LONG},
        {64, 56, 8, 64, TRANSCRIBE_OK},
        {0, 4000, 96, 4096, TRANSCRIBE_OK},
        {0, 4000, 97, 4096, TRANSCRIBE_ERR_AUDIO_TOO_LONG},
        {5000, 4000, 97, 4096, TRANSCRIBE_ERR_AUDIO_TOO_LONG}, // a larger session limit does not widen it
    };
    for (const auto &c : cases) {
        gn::GraniteNarSession s;
        s.n_ctx = c.n_ctx;
        const int32_t limit = gn::context_limit(s, hp);
        EXPECT_EQ(limit, c.limit) << c.n_ctx;
        LogCapture log;
        EXPECT_EQ(gn::check_context(c.n_audio, c.n_text, limit), c.status) << c.n_ctx << " " << c.n_audio;
        const std::string line = "granite_nar run: input too long — " + std::to_string(c.n_audio) + " audio + " +
                                 std::to_string(c.n_text) + " text tokens exceed the " + std::to_string(c.limit) +
                                 "-token context. Shorten audio or see transcribe_capabilities.max_audio_ms.";
        // Checked in both directions: the line must appear for a refusal and must be absent when
        // the input fits.
        EXPECT_EQ(log.contains(TRANSCRIBE_LOG_ERROR, line), c.status != TRANSCRIBE_OK);
    }
}

TEST(GraniteNarRun, TheLanguageModelPassGivesTheReferencesCollapsedPredictions) {
    // Only the collapsed token ids are compared, not the logits, so rounding in the Q8_0 matrices
    // matters only where it changes which id wins a row.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        ModelRecipe recipe;
        recipe.matrix_type = type;
        std::map<std::string, TensorValues> values;
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model, false, &values), TRANSCRIBE_OK);
        const auto &m = static_cast<gn::GraniteNarModel &>(*model);
        SessionPtr session = new_session(model.get());
        ASSERT_NE(session, nullptr);
        auto &s = static_cast<gn::GraniteNarSession &>(*session);
        // No encoder runs here: the session gets 6 made-up audio rows of the decoder's width. The
        // count and the buffer must agree, as the pass takes both from the session.
        s.n_audio = 6;
        s.audio_embeddings = seeded_values(5, static_cast<size_t>(s.n_audio) * recipe.dims.dec_hidden);
        std::vector<int32_t> text;
        // End ids go around each token: three tokens give 2 * 3 + 1 = 7 entries, padded with one
        // more end id to the minimum of 8.
        gn::add_insertion_slots({72, 101, 108}, m.hp.dec_eos_id, text);

        // The pass is called directly instead of through the run, so the scheduler it computes
        // with is set up by hand first.
        ASSERT_EQ(gn::ensure_scheduler(s, m), TRANSCRIBE_OK);
        std::vector<int32_t> tokens;
        ASSERT_EQ(gn::predict_tokens(s, m, text, false, tokens), TRANSCRIBE_OK);

        std::vector<int32_t> predicted;
        for (const Vec &row : reference_text_logits(values, recipe.dims, s.audio_embeddings, text)) {
            // max_element returns the first of equal maxima, the same tie rule as the engine's
            // argmax.
            predicted.push_back(static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin()));
        }
        std::vector<int32_t> want;
        gn::collapse_drop_eos(predicted, m.hp.dec_eos_id, want);
        // Without this, two empty lists would compare equal and the test would prove nothing.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(tokens, want);
    }
}

TEST(GraniteNarRun, TheResultIsOneSegmentOverTheInput) {
    // The end time is samples * 1000 / rate with the fraction dropped: 8001 samples at 16000 Hz
    // are 500.06 ms and give 500, and 15 samples are 0.94 ms and give 0. Even an empty text gets
    // its segment.
    const struct {
        const char *text;
        bool full_run;
        int64_t samples;
        int32_t rate;
        int64_t end_ms;
    } cases[] = {
        {"hello", true, 8000, 16000, 500},
        {"", false, 8001, 16000, 500},
        {"", false, 15, 16000, 0},
        {"x", true, 44100, 44100, 1000},
    };
    for (const auto &c : cases) {
        gn::GraniteNarSession s;
        gn::publish_result(s, c.text, c.full_run, c.samples, c.rate);
        EXPECT_TRUE(s.has_result);
        EXPECT_EQ(s.full_text, c.text);
        // The raw text is filled only after a full run; an early finish leaves it empty.
        EXPECT_EQ(s.raw_text, c.full_run ? c.text : "");
        EXPECT_EQ(s.returned_timestamp_kind, 0);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, c.text);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, c.end_ms);
    }
}


// The fixture with a BPE head whose blank never wins, so that every window with mass gives a token, and
// a token embedding whose rows other than the lowercase letters and the end are shrunk, so that the
// predictions (the head is the embedding) spell plain lowercase words.
ModelRecipe speaking_recipe() {
    ModelRecipe r;
    const int32_t end = vocab_of(r).size() - 1;
    const auto D = static_cast<size_t>(r.dims.dec_hidden);
    // The hook is called after this function has returned, so it captures its two numbers by
    // value. It sees the tensors one at a time by name and changes only the two it knows.
    r.edit_values = [end, D](const std::string &name, std::vector<float> &v) {
        if (name == "enc.ctc_bpe.bias") v[0] = -100.0f;
        if (name != "dec.token_embd.weight") return;
        for (size_t id = 0; id * D < v.size(); ++id) {
            if ((id >= 'a' && id <= 'z') || id == static_cast<size_t>(end)) continue;
            // Because the head shares these weights, the logits of the shrunk ids fall to a
            // twentieth, for example from 2.0 to 0.1, and seldom win a row.
            for (size_t i = 0; i < D; ++i) v[id * D + i] *= 0.05f;
        }
    };
    return r;
}

// Keeps the recipe, the tensor values and the loaded model together, so the reference and the
// engine work from the same weights. A constructor cannot use ASSERT macros, so a failed load is
// only recorded here, and each test must check the model for null before calling m().
struct RunFixture {
    ModelRecipe recipe;
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    explicit RunFixture(ModelRecipe r) : recipe(std::move(r)) {
        EXPECT_EQ(load_recipe(recipe, model, false, &values), TRANSCRIBE_OK);
    }
    const gn::GraniteNarModel &m() const { return static_cast<const gn::GraniteNarModel &>(*model); }
};

// What the run should write, computed in double precision from the same stacked mel frames.
std::string reference_transcript(const RunFixture &f, const std::vector<float> &clip) {
    const gn::GraniteNarHParams &hp = f.m().hp;
    std::vector<float> stacked;
    int32_t T = 0;
    EXPECT_EQ(gn::compute_mel_encoder_input(*f.m().mel, clip.data(), static_cast<int64_t>(clip.size()), 1, stacked, T),
              TRANSCRIBE_OK);
    const auto enc = reference_encoder(f.values, f.recipe.dims, stacked);
    const std::vector<int32_t> window_ids = argmax_frames(enc.at("enc.bpe_logits"));
    const Vec &mass = enc.at("enc.bpe_window_mass").v;
    std::vector<int32_t> hypothesis;
    EXPECT_TRUE(gn::collapse_bpe_window_ids(window_ids, std::vector<float>(mass.begin(), mass.end()), hp.enc_bpe_blank_id,
                                            hypothesis));
    EXPECT_FALSE(hypothesis.empty());
    const Seq proj = reference_projector(f.values, f.recipe.dims, enc.at("enc.cat_out")).at("proj.out");
    // The projector works in whole windows, so a partly filled last window also yields queries
    // that lie past the clip's end. The second bound cuts those off.
    const int64_t n_audio = std::min<int64_t>(proj.T, T / hp.prj_downsample_rate);
    // The run divides the audio rows by the embedding multiplier that the pass applies to every row.
    std::vector<float> audio(proj.v.begin(), proj.v.begin() + n_audio * proj.C);
    for (float &v : audio) v /= hp.dec_embedding_multiplier;
    std::vector<int32_t> text, predicted, tokens;
    gn::add_insertion_slots(hypothesis, hp.dec_eos_id, text);
    for (const Vec &row : reference_text_logits(f.values, f.recipe.dims, audio, text)) {
        predicted.push_back(static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin()));
    }
    gn::collapse_drop_eos(predicted, hp.dec_eos_id, tokens);
    return f.m().vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
}

// The session is built on the fixture's raw model pointer, so the fixture must outlive it. Tests
// declare the fixture first, and locals are destroyed in reverse order.
SessionPtr session_of(const RunFixture &f, int32_t n_ctx = 0) {
    return new_family_session(gn::arch, f.model.get(), 1, n_ctx, 1);
}

TEST(GraniteNarRun, AWholeRunWritesTheReferencesTranscriptAsOneSegment) {
    RunFixture f(speaking_recipe());
    ASSERT_NE(f.model, nullptr);
    SessionPtr s = session_of(f);
    ASSERT_NE(s, nullptr);
    // Both clips go through one session, which shows that nothing left from the first run changes
    // the second.
    for (uint32_t seed : {4u, 9u}) {
        const std::vector<float> clip = noisy_sine(8000, seed);
        const std::string want = reference_transcript(f, clip);
        EXPECT_FALSE(want.empty());
        // The result is cleared between runs, so that the checks cannot pass on the text of the
        // previous clip.
        s->clear_result();
        ASSERT_EQ(gn::run(s.get(), clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK) << seed;
        EXPECT_EQ(s->full_text, want) << seed;
        EXPECT_EQ(s->raw_text, want) << seed;
        ASSERT_EQ(s->segments.size(), 1u);
        EXPECT_EQ(s->segments[0].t1_ms, 500);
        const auto &gs = static_cast<const gn::GraniteNarSession &>(*s);
        // The 8000 samples give 50 mel frames, which stack in pairs to 25.
        EXPECT_EQ(gs.n_enc_frames, 25);
        EXPECT_EQ(gs.n_audio, 12); // 7 windows give 14 queries; 25 frames / 2 bound them to 12
    }
}

TEST(GraniteNarRun, WithoutAHypothesisTheRunEndsWithEmptyText) {
    ModelRecipe one_block;
    one_block.dims.enc_layers = 1;
    // The fixture's default index 2 would name no block in an encoder of one, so the recipe feeds
    // just the last layer.
    one_block.dims.layer_indices = {-1};
    ModelRecipe no_head;
    no_head.dims.bpe_output = 0;
    ModelRecipe all_blank = speaking_recipe();
    // This replaces the whole hook of the speaking recipe, shrunk embedding included, which does
    // not matter as the language model is never reached. With +100 on its bias the blank wins
    // every window, and the collapse leaves nothing.
    all_blank.edit_values = [](const std::string &name, std::vector<float> &v) {
        if (name == "enc.ctc_bpe.bias") v[0] = 100.0f;
    };
    const struct {
        const char *name;
        ModelRecipe recipe;
    } cases[] = {{"one encoder block", one_block}, {"no BPE head", no_head}, {"every window blank", all_blank}};
    for (const auto &c : cases) {
        RunFixture f(c.recipe);
        ASSERT_NE(f.model, nullptr) << c.name;
        SessionPtr s = session_of(f);
        const std::vector<float> clip = noisy_sine(4000, 3);
        ASSERT_EQ(gn::run(s.get(), clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK) << c.name;
        EXPECT_TRUE(s->has_result) << c.name;
        EXPECT_EQ(s->full_text, "") << c.name;
        ASSERT_EQ(s->segments.size(), 1u) << c.name;
        // The segment still covers the clip although there is no text: 4000 samples at 16000 Hz
        // are 250 ms.
        EXPECT_EQ(s->segments[0].t1_ms, 250) << c.name;
    }
}

TEST(GraniteNarRun, RefusalsPublishNoResult) {
    RunFixture f(speaking_recipe());
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 4);
    const struct {
        const char *name;
        int32_t n_ctx;
        int samples;
        int status;
        const char *line;
    } cases[] = {
        {"no samples", 0, 0, TRANSCRIBE_ERR_INVALID_ARG, nullptr},
        {"one mel frame", 0, 100, TRANSCRIBE_ERR_INVALID_ARG, "granite_nar run: mel/stack failed (invalid argument)"},
        // 12 audio positions and at least 8 text positions do not fit in 16.
        {"context of 16", 16, 8000, TRANSCRIBE_ERR_AUDIO_TOO_LONG, "granite_nar run: input too long — 12 audio + "},
    };
    for (const auto &c : cases) {
        // A new session per case carries its own context limit and starts without a result, so the
        // checks below see only what this run published.
        SessionPtr s = session_of(f, c.n_ctx);
        LogCapture log;
        // The cases are prefixes of one clip, and 100 samples are too few for the pair of mel
        // frames that stacking needs.
        EXPECT_EQ(gn::run(s.get(), clip.data(), c.samples, nullptr), c.status) << c.name;
        EXPECT_FALSE(s->has_result) << c.name;
        EXPECT_TRUE(s->segments.empty()) << c.name;
        // The count must be exactly one, so a refusal reported again by an outer step would fail
        // here. A null line means that the log is not checked.
        if (c.line != nullptr) { EXPECT_EQ(log.count_containing(c.line), 1u) << c.name; }
    }
}

TEST(GraniteNarEndToEnd, TheCInterfaceAndTheWorkerWriteTheReferencesTranscript) {
    const ModelRecipe recipe = speaking_recipe();
    RunFixture f(recipe);
    ASSERT_NE(f.model, nullptr);
    TempDir dir;
    const std::string path = dir.file("nar.gguf");
    // The file is written from the same recipe as the fixture's model, so the transcript computed
    // from the fixture also holds for the engine and the worker that load this path.
    ASSERT_TRUE(write_model(path, recipe, nullptr));
    const std::vector<float> clip = noisy_sine(8000, 4);
    const std::string want = reference_transcript(f, clip);
    ASSERT_FALSE(want.empty());

    CSession s = open_c_session(path);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), want);
    EXPECT_EQ(transcribe_n_segments(s.get()), 1);

    // The worker gets the samples as the raw bytes of the floats, 4 per sample, so 8000 samples
    // make 32000 bytes.
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    // Commands are lines of JSON, but the sample bytes follow the transcribe line directly and end
    // without a newline. The worker finds the next command by the announced count, which is in
    // samples and not in bytes.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    // One thread for each math library keeps the child from competing with other tests for cores.
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    // One reply line per command, in order: the load, the text, the quit. Comparing the whole
    // output also catches stray lines, and the error stream must stay empty.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace tolva::test::granite_speech_nar
