// Whole whisper runs through the C interface on a small random-weight model with one-second windows,
// against a double-precision greedy decoder written from the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "arch/whisper/rules.h"
#include "arch/whisper/segments.h"
#include "child_process.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::whisper {
namespace {

namespace wh = transcribe::whisper;
namespace ref = tolva::test::reference;
using tolva::test::run_process;

constexpr int kWindowSamples = 16000; // one-second windows keep long-form cases small
constexpr int kWindowFrames = 100;

struct RunFixture {
    TempDir dir;
    ModelRecipe recipe;
    std::map<std::string, TensorValues> values;
    transcribe_model *model = nullptr;
    transcribe_session *session = nullptr;
    SpecialIds ids{};

    explicit RunFixture(ModelRecipe r = ModelRecipe{}) : recipe(std::move(r)) {
        recipe.overrides["stt.frontend.n_samples"] = uint32_t{kWindowSamples};
        recipe.overrides["stt.frontend.nb_max_frames"] = uint32_t{kWindowFrames};
        ids = special_ids(recipe.dims);
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, recipe, &values));
        transcribe_model_load_params lp;
        transcribe_model_load_params_init(&lp);
        lp.backend = TRANSCRIBE_BACKEND_CPU;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), &lp, &model), 0);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1; // a second thread spins at every graph node while a busy machine holds it off
        sp.kv_type = 1;
        EXPECT_EQ(transcribe_session_init(model, &sp, &session), 0);
    }
    ~RunFixture() {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    wh::WhisperModel &m() { return static_cast<wh::WhisperModel &>(*model); }
    wh::WhisperSession &s() { return static_cast<wh::WhisperSession &>(*session); }

    // The frame-major mel the run computes, through the model's own front end.
    std::vector<float> band_major(const std::vector<float> &audio, int32_t &frames) {
        std::vector<float> in = audio;
        if (in.size() <= static_cast<size_t>(kWindowSamples)) in.resize(kWindowSamples, 0.0f);
        std::vector<float> out;
        int32_t mels = 0;
        EXPECT_EQ(m().mel->compute(in.data(), in.size(), out, mels, frames), 0);
        return out;
    }

    // The reference tokens of the window of `win` frames at `seek`, padded to the window.
    std::vector<int32_t> reference_window(const std::vector<float> &mel, int32_t frames, int seek,
                                          const std::vector<int32_t> &prompt, bool want_ts) {
        const int M = recipe.dims.mels;
        std::vector<float> window(static_cast<size_t>(M) * kWindowFrames, 0.0f);
        const int win = std::min(frames - seek, kWindowFrames);
        for (int b = 0; b < M; ++b)
            for (int f = 0; f < win; ++f)
                window[static_cast<size_t>(b) * kWindowFrames + f] = mel[static_cast<size_t>(b) * frames + seek + f];
        const auto enc = reference_encoder(values, recipe.dims, window, kWindowFrames);
        GreedyRules rules;
        rules.want_ts = want_ts;
        rules.eot = ids.eot;
        rules.no_timestamps = ids.no_timestamps;
        rules.vocab = ids.vocab;
        rules.n_ctx = recipe.dims.dec_positions;
        return reference_greedy(values, recipe.dims, enc.at("enc.final"), prompt, rules);
    }
};

std::vector<float> tone(int n, float hz) {
    std::vector<float> a(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) a[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * hz * i / 16000.0f);
    return a;
}

transcribe_whisper_run_ext greedy_only() {
    transcribe_whisper_run_ext e;
    transcribe_whisper_run_ext_init(&e);
    e.temperature_increment = 0.0f; // a random model never passes the fallback tests
    e.seed = 1;
    return e;
}

std::string text_of(const wh::WhisperModel &m, const std::vector<int32_t> &tokens, int32_t ts_begin) {
    std::vector<int32_t> text;
    for (int32_t t : tokens)
        if (wh::is_text_token(t, ts_begin, m.hp.vocab_size)) text.push_back(t);
    return text.empty() ? std::string()
                        : wh::whisper_trim(m.vocab.decode(text.data(), static_cast<int64_t>(text.size())));
}

transcribe_run_params run_params(const transcribe_whisper_run_ext *ext, int timestamps, const char *language = "en") {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.ext = ext;
    return p;
}

transcribe_whisper_chunk_trace trace_at(transcribe_session *s, int i) {
    transcribe_whisper_chunk_trace t;
    transcribe_whisper_chunk_trace_init(&t);
    EXPECT_EQ(transcribe_get_whisper_chunk_trace(s, i, &t), 0);
    return t;
}

// Without timestamps: one segment holding the full text at zero times, timestamp kind 0.
void expect_one_untimed_segment(transcribe_session *s) {
    EXPECT_EQ(transcribe_returned_timestamp_kind(s), 0);
    ASSERT_EQ(transcribe_n_segments(s), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(s, 0, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_STREQ(seg.text, transcribe_full_text(s));
}

TEST(WhisperRun, ShortAndLongInputGiveTheReferenceGreedyText) {
    RunFixture f;
    const transcribe_whisper_run_ext ext = greedy_only();
    const SpecialIds &id = f.ids;
    const std::vector<int32_t> prompt = {id.sot, id.first_language, id.transcribe, id.no_timestamps};
    const int32_t tb = id.no_timestamps + 1;
    for (int n : {8000, 24000}) {
        SCOPED_TRACE(n);
        const std::vector<float> audio = tone(n, 440.0f);
        int32_t frames = 0;
        const std::vector<float> mel = f.band_major(audio, frames);
        std::vector<int32_t> text;
        std::vector<int64_t> ends;
        for (int seek = 0; seek < frames; seek += kWindowFrames) {
            const auto w = f.reference_window(mel, frames, seek, prompt, false);
            text.insert(text.end(), w.begin(), w.end());
            ends.push_back(10LL * std::min(frames, seek + kWindowFrames));
        }
        const transcribe_run_params p = run_params(&ext, 0);
        ASSERT_EQ(transcribe_run(f.session, audio.data(), n, &p), 0);
        ASSERT_FALSE(text_of(f.m(), text, tb).empty());
        EXPECT_EQ(std::string(transcribe_full_text(f.session)), text_of(f.m(), text, tb));
        expect_one_untimed_segment(f.session);
        ASSERT_EQ(transcribe_get_whisper_chunk_count(f.session), static_cast<int>(ends.size()));
        for (size_t i = 0; i < ends.size(); ++i) {
            const transcribe_whisper_chunk_trace t = trace_at(f.session, static_cast<int>(i));
            EXPECT_EQ(t.start_ms, 1000LL * static_cast<int64_t>(i));
            EXPECT_EQ(t.end_ms, ends[i]);
            EXPECT_EQ(t.temperature_index, 0);
            EXPECT_EQ(t.temperature, 0.0f);
        }
    }
}

TEST(WhisperRun, TimestampsFollowTheReferenceAndBothStepPathsAgree) {
    RunFixture f;
    const transcribe_whisper_run_ext ext = greedy_only();
    const SpecialIds &id = f.ids;
    const int32_t tb = id.no_timestamps + 1;
    const std::vector<float> audio = tone(8000, 300.0f);
    int32_t frames = 0;
    const std::vector<float> mel = f.band_major(audio, frames);
    const auto w = f.reference_window(mel, frames, 0, {id.sot, id.first_language, id.transcribe}, true);
    const auto cut = wh::whisper_retrieve_segment(w, f.m().vocab, 0, kWindowFrames, true, tb, id.vocab);
    ASSERT_EQ(cut.seek_advance, kWindowFrames); // one window: the reference covers the whole run
    const std::vector<int32_t> kept(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(cut.kept));
    std::vector<std::string> raws;
    for (int path : {0, 1}) {
        f.s().step_path_override = path;
        const transcribe_run_params p = run_params(&ext, 2);
        ASSERT_EQ(transcribe_run(f.session, audio.data(), 8000, &p), 0);
        EXPECT_EQ(transcribe_returned_timestamp_kind(f.session), 2);
        const std::string raw = transcribe_raw_text(f.session);
        EXPECT_EQ(raw, wh::whisper_decode_raw(f.m().vocab, kept, tb));
        EXPECT_EQ(transcribe_n_segments(f.session), static_cast<int>(cut.segments.size()));
        raws.push_back(raw);
    }
    EXPECT_EQ(raws[0], raws[1]);
}

TEST(WhisperRun, APrefixWithAutomaticTimestampsGivesOneUntimedSegment) {
    RunFixture f;
    const transcribe_whisper_run_ext ext = greedy_only();
    const std::vector<float> audio = tone(8000, 500.0f);
    // A space piece and a merge table let the small vocabulary encode " a".
    f.m().vocab.pieces[1] = "Ġ";
    f.m().vocab.index_pieces();
    f.m().vocab.merge_ranks.emplace(std::string("no\x1Fmerge"), 0);
    transcribe_run_params p = run_params(&ext, 1);
    p.prefix = "a";
    ASSERT_EQ(transcribe_run(f.session, audio.data(), 8000, &p), 0);
    EXPECT_EQ(std::string(transcribe_raw_text(f.session)).rfind(" a", 0), 0u); // the prefix leads the raw text
    expect_one_untimed_segment(f.session);
}

// The no-speech probability is read at the start token the prompt places, even when the caller's
// previous text holds that id too.
TEST(WhisperRun, NoSpeechIsReadAtThePromptsOwnStartToken) {
    RunFixture f;
    const SpecialIds &id = f.ids;
    const std::vector<int32_t> previous = {id.sot, 5};
    transcribe_whisper_run_ext ext = greedy_only();
    ext.prompt_tokens = previous.data();
    ext.n_prompt_tokens = 2;
    const std::vector<float> audio = tone(8000, 440.0f);
    const transcribe_run_params p = run_params(&ext, 0);
    ASSERT_EQ(transcribe_run(f.session, audio.data(), 8000, &p), 0);
    const float got = trace_at(f.session, 0).no_speech_prob;

    int32_t frames = 0;
    const std::vector<float> mel = f.band_major(audio, frames);
    std::vector<float> window(static_cast<size_t>(f.recipe.dims.mels) * kWindowFrames, 0.0f);
    for (int b = 0; b < f.recipe.dims.mels; ++b)
        for (int t = 0; t < std::min(frames, kWindowFrames); ++t)
            window[static_cast<size_t>(b) * kWindowFrames + t] = mel[static_cast<size_t>(b) * frames + t];
    const auto enc = reference_encoder(f.values, f.recipe.dims, window, kWindowFrames);
    const std::vector<int32_t> prompt = {id.prev, id.sot, 5, id.sot, id.first_language, id.transcribe,
                                         id.no_timestamps};
    const ref::Seq lg = reference_logits(f.values, f.recipe.dims, enc.at("enc.final"), prompt);
    double sum = 0.0;
    for (int64_t v = 0; v < id.vocab; ++v) sum += std::exp(lg.at(v, 3, 0));
    const double want = std::exp(lg.at(id.no_timestamps - 1, 3, 0)) / sum;
    EXPECT_NEAR(got, want, 1e-3 * std::max(want, 1e-3));
}

TEST(WhisperRun, FallbackAndSkipShowInTheTraces) {
    RunFixture f;
    const std::vector<float> audio = tone(8000, 440.0f);
    struct Case {
        const char *name;
        float cr_max, lp_min, ns_max;
        int32_t index;
        bool skipped;
    } cases[] = {
        {"every attempt falls back: the last is used", 0.0f, -1e9f, 2.0f, 1, false},
        {"silence: skipped at once", 1e9f, 1e9f, -1.0f, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_whisper_run_ext ext = greedy_only();
        ext.temperature_increment = 1.0f; // temperatures 0 and 1
        ext.compression_ratio_threshold = c.cr_max;
        ext.logprob_threshold = c.lp_min;
        ext.no_speech_threshold = c.ns_max;
        const transcribe_run_params p = run_params(&ext, 0);
        ASSERT_EQ(transcribe_run(f.session, audio.data(), 8000, &p), 0);
        ASSERT_EQ(transcribe_get_whisper_chunk_count(f.session), 1);
        const transcribe_whisper_chunk_trace t = trace_at(f.session, 0);
        EXPECT_EQ(t.temperature_index, c.index);
        EXPECT_EQ(t.temperature, static_cast<float>(c.index));
        EXPECT_EQ(t.skipped, c.skipped ? 1 : 0);
        EXPECT_EQ(t.end_ms, 1000);
        if (c.skipped) {
            EXPECT_STREQ(transcribe_full_text(f.session), "");
        }
    }
}

bool abort_in_second_window(void *user) {
    auto *state = static_cast<std::pair<transcribe_session *, int> *>(user);
    if (transcribe_get_whisper_chunk_count(state->first) < 1) return false;
    // The previous run's traces count at the entry check; the second window's own check passes too.
    return ++state->second >= 3;
}

TEST(WhisperRun, AnAbortKeepsTheFinishedWindows) {
    RunFixture f;
    const transcribe_whisper_run_ext ext = greedy_only();
    const std::vector<float> audio = tone(24000, 440.0f);
    const transcribe_run_params p = run_params(&ext, 0);
    ASSERT_EQ(transcribe_run(f.session, audio.data(), 24000, &p), 0);
    ASSERT_EQ(transcribe_get_whisper_chunk_count(f.session), 2);
    const transcribe_whisper_chunk_trace first = trace_at(f.session, 0);
    std::pair<transcribe_session *, int> state{f.session, 0};
    transcribe_set_abort_callback(f.session, abort_in_second_window, &state);
    EXPECT_EQ(transcribe_run(f.session, audio.data(), 24000, &p), TRANSCRIBE_ERR_ABORTED);
    transcribe_set_abort_callback(f.session, nullptr, nullptr);
    EXPECT_TRUE(transcribe_was_aborted(f.session));
    EXPECT_EQ(transcribe_get_whisper_chunk_count(f.session), 1);
    EXPECT_EQ(transcribe_n_segments(f.session), 1); // the untimed segment of the finished text
    const transcribe_whisper_chunk_trace again = trace_at(f.session, 0);
    EXPECT_EQ(again.avg_logprob, first.avg_logprob);
    EXPECT_GT(state.second, 1);
}

TEST(WhisperRun, LanguageIsDetectedOnTheFirstWindowOnly) {
    RunFixture f;
    const transcribe_whisper_run_ext ext = greedy_only();
    const SpecialIds &id = f.ids;
    const std::vector<float> audio = tone(8000, 440.0f);
    int32_t frames = 0;
    const std::vector<float> mel = f.band_major(audio, frames);
    std::vector<float> window(static_cast<size_t>(f.recipe.dims.mels) * kWindowFrames, 0.0f);
    for (int b = 0; b < f.recipe.dims.mels; ++b)
        for (int t = 0; t < std::min(frames, kWindowFrames); ++t)
            window[static_cast<size_t>(b) * kWindowFrames + t] = mel[static_cast<size_t>(b) * frames + t];
    const auto enc = reference_encoder(f.values, f.recipe.dims, window, kWindowFrames);
    const ref::Seq lg = reference_logits(f.values, f.recipe.dims, enc.at("enc.final"), {id.sot});
    const char *codes[] = {"en", "de", "fr"};
    int best = 0;
    for (int i = 1; i < 3; ++i)
        if (lg.at(id.first_language + i, 0, 0) > lg.at(id.first_language + best, 0, 0)) best = i;
    const transcribe_run_params p = run_params(&ext, 0, nullptr);
    ASSERT_EQ(transcribe_run(f.session, audio.data(), 8000, &p), 0);
    EXPECT_STREQ(transcribe_detected_language(f.session), codes[best]);
    const transcribe_run_params given = run_params(&ext, 0, "de");
    ASSERT_EQ(transcribe_run(f.session, audio.data(), 8000, &given), 0);
    EXPECT_STREQ(transcribe_detected_language(f.session), "");
}

// A decoder whose output ignores its input: the final norm gives a constant vector that only the eot
// row (20) and the "cat" row (15) of the head see. The begin-suppress list bans eot on the first
// choice, so a window reads "cat" then eot, confidently enough to pass the fallback tests.
ModelRecipe cat_recipe() {
    ModelRecipe r;
    r.overrides["stt.whisper.begin_suppress_tokens"] = std::vector<int32_t>{special_ids(r.dims).eot};
    make_decoder_confident(r, 9);
    return r;
}

// The worker program runs with the engine's defaults (timestamps off, fallback on, detection on).
TEST(WhisperWorker, RepliesWithTheReferenceText) {
    TempDir dir;
    const ModelRecipe recipe = cat_recipe();
    std::map<std::string, TensorValues> values;
    const std::string path = dir.file("cat.gguf");
    ASSERT_TRUE(write_model(path, recipe, &values));
    const SpecialIds ids = special_ids(recipe.dims);

    const std::vector<float> x = tone(16000, 440.0f);
    ModelPtr model;
    ASSERT_EQ(load_model(path, model), 0);
    const auto &m = static_cast<wh::WhisperModel &>(*model);
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    std::vector<float> padded = x;
    padded.resize(480000, 0.0f);
    ASSERT_EQ(m.mel->compute(padded.data(), padded.size(), mel, mels, frames), 0);
    ASSERT_EQ(frames, 3000);
    const auto enc = reference_encoder(values, recipe.dims, mel, frames);
    GreedyRules rules;
    rules.begin_suppress = {ids.eot};
    rules.eot = ids.eot;
    rules.no_timestamps = ids.no_timestamps;
    rules.vocab = ids.vocab;
    rules.n_ctx = recipe.dims.dec_positions;
    const std::vector<int32_t> tokens = reference_greedy(
        values, recipe.dims, enc.at("enc.final"), {ids.sot, ids.first_language, ids.transcribe, ids.no_timestamps},
        rules);
    const std::string want = text_of(m, tokens, ids.no_timestamps + 1);
    ASSERT_EQ(want, "cat");

    const std::string pcm(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(x.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(WhisperRun, AnInitialisedRecordRunsLikeNoRecord) {
    RunFixture f(cat_recipe());
    const std::vector<float> audio = tone(24000, 440.0f);
    transcribe_whisper_run_ext init;
    transcribe_whisper_run_ext_init(&init);
    const transcribe_whisper_run_ext *ext = &init;
    std::vector<std::string> texts;
    std::vector<std::vector<float>> traces;
    for (const transcribe_whisper_run_ext *e : {static_cast<const transcribe_whisper_run_ext *>(nullptr), ext}) {
        const transcribe_run_params p = run_params(e, 0);
        ASSERT_EQ(transcribe_run(f.session, audio.data(), 24000, &p), 0);
        texts.push_back(transcribe_full_text(f.session));
        std::vector<float> t;
        for (int i = 0; i < transcribe_get_whisper_chunk_count(f.session); ++i) {
            const transcribe_whisper_chunk_trace c = trace_at(f.session, i);
            t.insert(t.end(), {static_cast<float>(c.end_ms), c.temperature, c.compression_ratio, c.avg_logprob,
                               c.no_speech_prob, static_cast<float>(c.temperature_index)});
        }
        traces.push_back(t);
    }
    EXPECT_EQ(texts[0], "catcat"); // the small vocabulary's pieces carry no spaces
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(traces[1], traces[0]);
    EXPECT_EQ(traces[0].size(), 12u); // two windows, each accepted at the first temperature
}

TEST(WhisperRun, AWindowEndingAtOnceKeepsNothingAndMovesOn) {
    ModelRecipe recipe = cat_recipe();
    recipe.removed.push_back("stt.whisper.begin_suppress_tokens"); // eot is the first choice
    RunFixture f(recipe);
    const transcribe_whisper_run_ext ext = greedy_only();
    const std::vector<float> audio = tone(24000, 440.0f);
    const transcribe_run_params p = run_params(&ext, 0); // with timestamps the first choice is a timestamp
    ASSERT_EQ(transcribe_run(f.session, audio.data(), 24000, &p), 0);
    EXPECT_STREQ(transcribe_full_text(f.session), "");
    EXPECT_EQ(transcribe_n_segments(f.session), 1); // the untimed segment, empty
    EXPECT_STREQ(transcribe_raw_text(f.session), "");
    ASSERT_EQ(transcribe_get_whisper_chunk_count(f.session), 2);
    const transcribe_whisper_chunk_trace first = trace_at(f.session, 0), second = trace_at(f.session, 1);
    EXPECT_EQ(first.start_ms, 0);
    EXPECT_EQ(second.start_ms, 1000); // the whole window
    // Over the single eot: 2 bytes into zlib's 10 for this vocabulary size (1 byte into 9 here).
    EXPECT_GT(first.compression_ratio, 0.0f);
    EXPECT_NEAR(first.avg_logprob, 0.0f, 0.01f); // the eot's own log-probability
}

TEST(WhisperRun, ThePerformanceReportCountsTheGraphs) {
    RunFixture f(cat_recipe());
    const transcribe_whisper_run_ext ext = greedy_only();
    const std::vector<float> audio = tone(24000, 440.0f);
    const transcribe_run_params p = run_params(&ext, 0);
    for (bool on : {false, true}) {
        if (on) setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
        LogCapture log;
        ASSERT_EQ(transcribe_run(f.session, audio.data(), 24000, &p), 0);
        unsetenv("TRANSCRIBE_PERF_DEBUG");
        // Two windows, each a prompt pass choosing "cat" and one step choosing eot.
        EXPECT_EQ(log.contains(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=2  encs=2  crosses=2  prompts=2  steps=2"), on);
        EXPECT_EQ(log.count_containing("[whisper-perf]"), on ? 9u : 0u);
    }
}

// A decoder whose blocks add nothing and whose positions dominate the final norm: the row at
// position p answers the token given a weight at channel p of its embedding, whatever the audio.
// `design` maps positions to the tokens they answer.
ModelRecipe position_recipe(std::map<int, int32_t> design) {
    ModelRecipe r;
    const int64_t E = r.dims.d;
    r.edit_values = [=](const std::string &name, std::vector<float> &v) {
        const bool silent_block = name.find("dec.blocks.") == 0 &&
                                  (name.find("attn.out.") != std::string::npos || name.find("ffn.fc2.") != std::string::npos);
        if (silent_block) std::fill(v.begin(), v.end(), 0.0f);
        if (name == "dec.final_norm.weight") std::fill(v.begin(), v.end(), 1.0f);
        if (name == "dec.final_norm.bias") std::fill(v.begin(), v.end(), 0.0f);
        if (name == "dec.pos_emb.weight")
            for (int64_t p = 0; p < E; ++p) v[static_cast<size_t>(p * E + p)] = 1000.0f;
        if (name == "dec.token_embd.weight")
            for (const auto &[pos, token] : design) v[static_cast<size_t>(token * E + pos)] = 10.0f;
    };
    return r;
}

// The first window ends inside an unfinished segment: "cat" closes at 0.04 s, a new segment opens
// there and "sat" follows without a closing timestamp. The next window starts 4 frames in and reads
// "sat" again; the full text holds it once. The caller's previous text (5 ids) conditions the first
// window only, so the second window's rows lie before the first window's.
TEST(WhisperRun, ATokenDecodedAgainAfterTheCutAppearsOnce) {
    const SpecialIds id = special_ids(Dims{});
    const int32_t cat = 9, sat = 10, ts0 = id.no_timestamps + 1, ts4 = ts0 + 2;
    // First window: prompt of 9 (previous text marker, 5 ids, sot, language, task), rows 8 to 13.
    // Second window: prompt of 3, rows 2 to 4.
    RunFixture f(position_recipe({{8, ts0}, {9, cat}, {10, ts4}, {11, ts4}, {12, sat}, {13, id.eot},
                                  {2, ts0}, {3, sat}, {4, id.eot}}));
    const std::vector<int32_t> previous = {0, 1, 2, 3, 4};
    transcribe_whisper_run_ext ext = greedy_only();
    ext.prompt_tokens = previous.data();
    ext.n_prompt_tokens = previous.size();
    const std::vector<float> audio = tone(8000, 440.0f);
    const transcribe_run_params p = run_params(&ext, 2);
    ASSERT_EQ(transcribe_run(f.session, audio.data(), 8000, &p), 0);
    EXPECT_STREQ(transcribe_full_text(f.session), "catsat");
    ASSERT_EQ(transcribe_get_whisper_chunk_count(f.session), 2);
    EXPECT_EQ(trace_at(f.session, 1).start_ms, 40); // the cut at the opening 0.04 s timestamp
    struct Want {
        int64_t t0, t1;
        const char *text;
    } want[] = {{0, 40, "cat"}, {40, 1000, "sat"}}; // no closing timestamp: half of the 96-frame window
    ASSERT_EQ(transcribe_n_segments(f.session), 2);
    for (int i = 0; i < 2; ++i) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(f.session, i, &seg), 0);
        EXPECT_EQ(seg.t0_ms, want[i].t0) << i;
        EXPECT_EQ(seg.t1_ms, want[i].t1) << i;
        EXPECT_STREQ(seg.text, want[i].text) << i;
    }
    EXPECT_EQ(std::string(transcribe_raw_text(f.session)), "<|0.00|>cat<|0.04|><|0.04|><|0.00|>sat");
}

// The language of the first window decides every window, although the second window alone would
// pick another one.
TEST(WhisperRun, OnlyTheFirstOfTwoWindowsDetectsTheLanguage) {
    // A decoder that hears the audio loudly (a strong cross attention),
    // and "<|de|>" and "<|fr|>" on either side of "<|en|>": the sign of one direction of the decoder's
    // output picks between them, so audio that moves the output picks another language.
    ModelRecipe loud;
    const SpecialIds sid = special_ids(loud.dims);
    const int64_t E = loud.dims.d;
    loud.edit_values = [=](const std::string &name, std::vector<float> &v) {
        if (name == "dec.token_embd.weight") {
            for (int64_t c = 0; c < E; ++c) {
                const float en = v[static_cast<size_t>(sid.first_language * E + c)];
                const float delta = 0.3f * std::sin(1.7f * static_cast<float>(c) + 0.3f);
                v[static_cast<size_t>((sid.first_language + 1) * E + c)] = en + delta;
                v[static_cast<size_t>((sid.first_language + 2) * E + c)] = en - delta;
            }
        }
        if (name.find("dec.blocks.") == 0 && name.find("cross_attn.out.weight") != std::string::npos)
            for (float &x : v) x *= 20.0f;
    };
    RunFixture f(loud);
    const transcribe_whisper_run_ext ext = greedy_only();
    const SpecialIds &id = f.ids;
    const char *codes[] = {"en", "de", "fr"};
    const int32_t tb = id.no_timestamps + 1;
    auto detect = [&](const std::vector<float> &mel, int32_t frames, int seek) {
        std::vector<float> window(static_cast<size_t>(f.recipe.dims.mels) * kWindowFrames, 0.0f);
        const int win = std::min(frames - seek, kWindowFrames);
        for (int b = 0; b < f.recipe.dims.mels; ++b)
            for (int t = 0; t < win; ++t)
                window[static_cast<size_t>(b) * kWindowFrames + t] = mel[static_cast<size_t>(b) * frames + seek + t];
        const auto enc = reference_encoder(f.values, f.recipe.dims, window, kWindowFrames);
        const ref::Seq lg = reference_logits(f.values, f.recipe.dims, enc.at("enc.final"), {id.sot});
        int best = 0;
        for (int i = 1; i < 3; ++i)
            if (lg.at(id.first_language + i, 0, 0) > lg.at(id.first_language + best, 0, 0)) best = i;
        return best;
    };
    auto prompt = [&](int language) {
        return std::vector<int32_t>{id.sot, id.first_language + language, id.transcribe, id.no_timestamps};
    };
    // A silent second half: the reference hears another language there and decodes differently under it.
    std::vector<float> audio = tone(16000, 440.0f);
    audio.resize(24000, 0.0f);
    int32_t frames = 0;
    const std::vector<float> mel = f.band_major(audio, frames);
    ASSERT_GT(frames, kWindowFrames);
    const int first = detect(mel, frames, 0), second = detect(mel, frames, kWindowFrames);
    ASSERT_NE(first, second);
    const auto w1 = f.reference_window(mel, frames, 0, prompt(first), false);
    const auto w2 = f.reference_window(mel, frames, kWindowFrames, prompt(first), false);
    ASSERT_NE(w2, f.reference_window(mel, frames, kWindowFrames, prompt(second), false));
    std::vector<int32_t> text = w1;
    text.insert(text.end(), w2.begin(), w2.end());
    const transcribe_run_params p = run_params(&ext, 0, nullptr);
    ASSERT_EQ(transcribe_run(f.session, audio.data(), static_cast<int>(audio.size()), &p), 0);
    ASSERT_EQ(transcribe_get_whisper_chunk_count(f.session), 2);
    EXPECT_STREQ(transcribe_detected_language(f.session), codes[first]);
    EXPECT_EQ(std::string(transcribe_full_text(f.session)), text_of(f.m(), text, tb));
}

// Sampling at temperature 1: a fixed seed repeats its tokens, seed 0 draws a new seed each run.
TEST(WhisperRun, SeedZeroDrawsANewSeedPerRun) {
    RunFixture f;
    const std::vector<float> audio = tone(8000, 440.0f);
    const std::vector<int32_t> previous(48, 8);
    auto sampled = [&](uint32_t seed) {
        transcribe_whisper_run_ext ext = greedy_only();
        ext.temperature = 1.0f;
        ext.seed = seed;
        ext.prompt_tokens = previous.data(); // a long previous text leaves a few positions to sample
        ext.n_prompt_tokens = previous.size();
        ext.max_prompt_tokens = static_cast<int32_t>(previous.size());
        const transcribe_run_params p = run_params(&ext, 0);
        EXPECT_EQ(transcribe_run(f.session, audio.data(), 8000, &p), 0);
        return std::string(transcribe_raw_text(f.session)) + "|" + std::to_string(trace_at(f.session, 0).avg_logprob);
    };
    const std::string fixed = sampled(7);
    EXPECT_EQ(sampled(7), fixed);
    std::vector<std::string> drawn;
    for (int i = 0; i < 4; ++i) drawn.push_back(sampled(0));
    std::sort(drawn.begin(), drawn.end());
    EXPECT_GT(std::unique(drawn.begin(), drawn.end()) - drawn.begin(), 1) << drawn[0];
}

std::vector<float> read_f32(const std::string &path) {
    std::vector<float> v;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return v;
    float x;
    while (std::fread(&x, sizeof x, 1, file) == 1) v.push_back(x);
    std::fclose(file);
    return v;
}

double worst_gap(const std::vector<float> &got, const std::vector<double> &want) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    return worst;
}

// With TRANSCRIBE_DUMP_DIR the worker writes the first window's encoder and prompt-pass stages and the
// logits of the twentieth step; they are the reference's.
TEST(WhisperWorker, DumpsTheFirstWindowsStages) {
    RunFixture f;
    const SpecialIds &id = f.ids;
    const std::vector<float> x = tone(8000, 440.0f);
    int32_t frames = 0;
    const std::vector<float> mel = f.band_major(x, frames);
    const auto enc = reference_encoder(f.values, f.recipe.dims, mel, frames);
    const ref::Seq detect = reference_logits(f.values, f.recipe.dims, enc.at("enc.final"), {id.sot});
    int language = 0;
    for (int i = 1; i < 3; ++i)
        if (detect.at(id.first_language + i, 0, 0) > detect.at(id.first_language + language, 0, 0)) language = i;
    const std::vector<int32_t> prompt = {id.sot, id.first_language + language, id.transcribe, id.no_timestamps};
    const std::vector<int32_t> tokens = f.reference_window(mel, frames, 0, prompt, false);
    ASSERT_GE(tokens.size(), 20u); // the random model talks on past the twentieth step
    std::vector<int32_t> forced = prompt;
    forced.insert(forced.end(), tokens.begin(), tokens.begin() + 20);
    const ref::Seq lg = reference_logits(f.values, f.recipe.dims, enc.at("enc.final"), forced);

    TempDir dumps;
    const std::string pcm(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + f.dir.file("m.gguf") +
                              "\"}\n{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(x.size()) + "}\n" + pcm +
                              "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input,
                               {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}, {"OMP_THREAD_LIMIT", "1"},
                                {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    for (const char *name : {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.embed.out", "enc.block.0.out",
                             "enc.block.1.out", "enc.final", "dec.block.0.out", "dec.block.1.out", "dec.logits_raw",
                             "dec.logits", "dec.logits_raw.gen20"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".json"))) << name;
    }
    EXPECT_LT(worst_gap(read_f32(dumps.file("enc.final.f32")), enc.at("enc.final").v), 1e-3);
    const int64_t V = id.vocab, n = static_cast<int64_t>(prompt.size());
    std::vector<double> prompt_rows(lg.v.begin(), lg.v.begin() + n * V);
    EXPECT_LT(worst_gap(read_f32(dumps.file("dec.logits_raw.f32")), prompt_rows), 1e-3);
    // The twentieth step decodes the twentieth kept token at position n + 19.
    std::vector<double> step_row(lg.v.begin() + (n + 19) * V, lg.v.begin() + (n + 20) * V);
    EXPECT_LT(worst_gap(read_f32(dumps.file("dec.logits_raw.gen20.f32")), step_row), 1e-3);
}

// What a caller reads of one result, single or from a batch.
struct Outcome {
    int status = -1;
    std::string text, raw, language;
    int kind = -1;
    std::vector<std::string> segments; // "t0-t1:text"

    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "status " << o.status << " text '" << o.text << "' raw '" << o.raw << "' language '" << o.language << "'";
    for (const std::string &seg : o.segments) os << " [" << seg << "]";
    return os;
}

std::string segment_text(const transcribe_segment &seg) {
    return std::to_string(seg.t0_ms) + "-" + std::to_string(seg.t1_ms) + ":" + seg.text;
}

Outcome single_outcome(transcribe_session *s, const std::vector<float> &x, const transcribe_run_params &p) {
    Outcome o;
    o.status = transcribe_run(s, x.data(), static_cast<int>(x.size()), &p);
    if (o.status != 0) return o;
    o.text = transcribe_full_text(s);
    o.raw = transcribe_raw_text(s);
    o.language = transcribe_detected_language(s);
    o.kind = transcribe_returned_timestamp_kind(s);
    for (int j = 0; j < transcribe_n_segments(s); ++j) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        EXPECT_EQ(transcribe_get_segment(s, j, &seg), 0);
        o.segments.push_back(segment_text(seg));
    }
    return o;
}

// The batch's result sets; a null entry of `inputs` is passed as a null pointer.
std::vector<Outcome> batch_outcomes(transcribe_session *s, const std::vector<const std::vector<float> *> &inputs,
                                    const transcribe_run_params &p) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const std::vector<float> *x : inputs) {
        ptrs.push_back(x != nullptr ? x->data() : nullptr);
        counts.push_back(x != nullptr ? static_cast<int>(x->size()) : 0);
    }
    EXPECT_EQ(transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(inputs.size()), &p), 0);
    std::vector<Outcome> out;
    EXPECT_EQ(transcribe_batch_n_results(s), static_cast<int>(inputs.size()));
    for (int i = 0; i < transcribe_batch_n_results(s); ++i) {
        Outcome o;
        o.status = transcribe_batch_status(s, i);
        if (o.status == 0) {
            o.text = transcribe_batch_full_text(s, i);
            o.raw = transcribe_batch_raw_text(s, i);
            o.language = transcribe_batch_detected_language(s, i);
            o.kind = transcribe_batch_returned_timestamp_kind(s, i);
            for (int j = 0; j < transcribe_batch_n_segments(s, i); ++j) {
                transcribe_segment seg;
                transcribe_segment_init(&seg);
                EXPECT_EQ(transcribe_batch_get_segment(s, i, j, &seg), 0);
                o.segments.push_back(segment_text(seg));
            }
        }
        out.push_back(o);
    }
    return out;
}

// The seam for the road of GPU backends: the CPU still computes, the family decides by the kind.
void pretend_gpu(RunFixture &f) { f.m().plan.primary_kind = transcribe::BACKEND_GPU; }

// The batch's report line, or empty when the batch did not decode together.
std::string batch_report(LogCapture &log) {
    for (const auto &[level, text] : log.messages())
        if (text.rfind("whisper run_batch:", 0) == 0) return text;
    return {};
}

// Runs the batch with the report on.
std::vector<Outcome> reported_batch(transcribe_session *s, const std::vector<const std::vector<float> *> &inputs,
                                    const transcribe_run_params &p, std::string &report) {
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    LogCapture log;
    std::vector<Outcome> out = batch_outcomes(s, inputs, p);
    unsetenv("TRANSCRIBE_PERF_DEBUG");
    report = batch_report(log);
    return out;
}

// The batch through the seam gives each input's single result, in order; its report holds `part`
// exactly when `decoded_together`.
void expect_batch_of_singles(RunFixture &f, const std::vector<const std::vector<float> *> &inputs,
                             const transcribe_run_params &p, const std::vector<Outcome> &want, const std::string &part,
                             bool decoded_together = true) {
    pretend_gpu(f);
    std::string report;
    const std::vector<Outcome> got = reported_batch(f.session, inputs, p, report);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(report.find(part) != std::string::npos, decoded_together) << report;
}

TEST(WhisperBatch, OnTheCpuEachInputGivesItsSingleRunInOrder) {
    RunFixture f;
    const transcribe_whisper_run_ext ext = greedy_only();
    const transcribe_run_params p = run_params(&ext, 2);
    const std::vector<float> a = tone(8000, 440.0f), b = tone(24000, 300.0f);
    const Outcome want_a = single_outcome(f.session, a, p), want_b = single_outcome(f.session, b, p);
    ASSERT_EQ(want_a.status, 0);
    ASSERT_NE(want_a, want_b);
    std::string report;
    const std::vector<Outcome> got = reported_batch(f.session, {&b, nullptr, &a}, p, report);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], want_b);
    EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(got[2], want_a);
    EXPECT_EQ(report, ""); // the CPU kind runs every input alone
}

TEST(WhisperBatch, ShortInputsDecodeTogetherALongOneAloneAndANullOneFails) {
    RunFixture f;
    const transcribe_whisper_run_ext ext = greedy_only();
    const std::vector<float> a = tone(8000, 440.0f), b = tone(12000, 300.0f), longer = tone(24000, 500.0f);
    for (int timestamps : {0, 2}) {
        SCOPED_TRACE(timestamps);
        const transcribe_run_params p = run_params(&ext, timestamps, nullptr); // each stream detects its language
        f.m().plan.primary_kind = transcribe::BACKEND_CPU;
        std::vector<Outcome> want;
        for (const std::vector<float> *x : {&a, &longer, &b}) want.push_back(single_outcome(f.session, *x, p));
        Outcome missing;
        missing.status = TRANSCRIBE_ERR_INVALID_ARG;
        want.insert(want.begin() + 2, missing);
        expect_batch_of_singles(f, {&a, &longer, nullptr, &b}, p, want, "n=4 batched=2 serial=1");
    }
}

// Both windows end inside an unfinished segment ("sat" opens at 0.04 s and is not closed): the single
// run reads on from there, so the batch hands the inputs to it.
TEST(WhisperBatch, AStreamEndingInsideAnOpenSegmentIsRedoneAlone) {
    const SpecialIds id = special_ids(Dims{});
    const int32_t cat = 9, sat = 10, ts0 = id.no_timestamps + 1, ts4 = ts0 + 2;
    RunFixture f(position_recipe({{2, ts0}, {3, cat}, {4, ts4}, {5, ts4}, {6, sat}, {7, id.eot}}));
    const transcribe_whisper_run_ext ext = greedy_only();
    const transcribe_run_params p = run_params(&ext, 2);
    const std::vector<float> a = tone(8000, 440.0f), b = tone(8000, 300.0f);
    const Outcome want_a = single_outcome(f.session, a, p);
    ASSERT_GT(transcribe_get_whisper_chunk_count(f.session), 1); // the single run reads on past the first window
    const Outcome want_b = single_outcome(f.session, b, p);
    expect_batch_of_singles(f, {&a, &b}, p, {want_a, want_b}, "n=2 batched=2 serial=2");
}

// Sampling at temperature 1 with seed 0: each stream has its own generator from a fixed seed, so
// every call repeats itself while two streams of the same audio differ.
TEST(WhisperBatch, SeedZeroSamplesTheSameWayOnEveryCall) {
    RunFixture f;
    pretend_gpu(f);
    transcribe_whisper_run_ext ext = greedy_only();
    ext.temperature = 1.0f;
    ext.seed = 0;
    const transcribe_run_params p = run_params(&ext, 0);
    const std::vector<float> a = tone(8000, 440.0f);
    std::string report;
    const std::vector<Outcome> first = reported_batch(f.session, {&a, &a}, p, report);
    EXPECT_NE(report.find("batched=2 serial=0"), std::string::npos) << report;
    const std::vector<Outcome> second = batch_outcomes(f.session, {&a, &a}, p);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].status, 0);
    EXPECT_EQ(second, first);
    EXPECT_NE(first[0].raw, first[1].raw);
}

// A log-probability threshold between the two inputs' greedy attempts: the better one is accepted at
// temperature 0 and reads as its single run; the other samples from 0.2 on, the same on every call.
TEST(WhisperBatch, FallbackJudgesEachStreamOnItsOwn) {
    RunFixture f;
    const std::vector<float> a = tone(8000, 440.0f), b = tone(8000, 300.0f);
    const transcribe_whisper_run_ext greedy = greedy_only();
    const transcribe_run_params gp = run_params(&greedy, 0);
    float lp[2];
    Outcome greedy_of[2];
    for (int i = 0; i < 2; ++i) {
        greedy_of[i] = single_outcome(f.session, i == 0 ? a : b, gp);
        lp[i] = trace_at(f.session, 0).avg_logprob;
    }
    ASSERT_NE(lp[0], lp[1]);
    const int good = lp[0] > lp[1] ? 0 : 1;
    transcribe_whisper_run_ext ext = greedy_only();
    ext.temperature_increment = 0.2f;
    ext.compression_ratio_threshold = 1e9f;
    ext.no_speech_threshold = 2.0f; // never skipped
    ext.logprob_threshold = 0.5f * (lp[0] + lp[1]);
    ext.seed = 5;
    const transcribe_run_params p = run_params(&ext, 0);
    pretend_gpu(f);
    const std::vector<Outcome> first = batch_outcomes(f.session, {&a, &b}, p);
    const std::vector<Outcome> second = batch_outcomes(f.session, {&a, &b}, p);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[good], greedy_of[good]);
    EXPECT_NE(first[1 - good], greedy_of[1 - good]);
    EXPECT_EQ(second, first);
}

// The shared previous text must leave the prompt a step inside the KV window (64 positions here):
// 58 ids make a prompt of 63 and decode together; 70 would pass the window, so every input runs
// alone and reports the prompt as too long.
TEST(WhisperBatch, APromptThatFillsTheWindowSendsTheBatchAlone) {
    RunFixture f;
    const std::vector<float> a = tone(8000, 440.0f), b = tone(8000, 300.0f);
    struct Case {
        size_t previous;
        bool batched;
    } cases[] = {{58, true}, {70, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.previous);
        const std::vector<int32_t> previous(c.previous, 8);
        transcribe_whisper_run_ext ext = greedy_only();
        ext.prompt_tokens = previous.data();
        ext.n_prompt_tokens = previous.size();
        ext.max_prompt_tokens = static_cast<int32_t>(previous.size());
        const transcribe_run_params p = run_params(&ext, 0);
        f.m().plan.primary_kind = transcribe::BACKEND_CPU;
        const Outcome want_a = single_outcome(f.session, a, p), want_b = single_outcome(f.session, b, p);
        EXPECT_EQ(want_a.status, c.batched ? 0 : TRANSCRIBE_ERR_INVALID_ARG);
        expect_batch_of_singles(f, {&a, &b}, p, {want_a, want_b}, "batched=2 serial=0", c.batched);
    }
}

} // namespace
} // namespace tolva::test::whisper
