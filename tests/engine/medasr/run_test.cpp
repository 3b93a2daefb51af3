// The medasr run and batch run through the engine's C interface: the reference's greedy text with
// token times, silence, audio past the trained rotary range, abort, the worker, batches in one padded
// graph against single runs, the serial fallback, and the loader's fuzz seeds.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/medasr/model.h"
#include "child_process.h"
#include "graph_check.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::medasr {
namespace {

namespace md = transcribe::medasr;

struct Expected {
    std::vector<int> ids, frames;
    std::string text;
};

// The text a reader of the pieces gets: word markers become spaces, the first one dropped.
std::string text_of(const std::vector<int> &ids) {
    const std::string out = joined_pieces(pieces(), ids);
    // Only the first space goes, so " a b" becomes "a b" and the spaces between words stay.
    return !out.empty() && out[0] == ' ' ? out.substr(1) : out;
}

// The reference's greedy result for a clip: the engine's own front end, then the reference encoder.
Expected reference_result(const std::string &path, const ModelRecipe &recipe,
                          const std::map<std::string, TensorValues> &values, const std::vector<float> &clip) {
    // The model is loaded only for its front end, so that the reference encoder sees the same
    // features as the engine. The greedy decoder is the engine's own too, so a mismatch in a run
    // points at the encoder or at the handling of its result.
    ModelPtr model;
    EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
    const auto &m = static_cast<const md::MedAsrModel &>(*model);
    std::vector<float> band;
    int32_t mels = 0, frames = 0;
    EXPECT_EQ(m.mel->compute(clip.data(), clip.size(), band, mels, frames, 1), TRANSCRIBE_OK);
    std::vector<float> mel(band.size());
    // The front end returns one band after another, while the reference wants one frame after
    // another. With 32 mels and 200 frames, band 2 of frame 3 moves from index 403 to index 98.
    for (int32_t b = 0; b < mels; ++b)
        for (int32_t t = 0; t < frames; ++t) mel[static_cast<size_t>(t) * mels + b] = band[static_cast<size_t>(b) * frames + t];
    const ReferenceStages r = reference_encoder(values, recipe.dims, mel, frames);
    // The decoder takes floats, so the double logits are narrowed before decoding.
    const std::vector<float> logits(r.logits.v.begin(), r.logits.v.end());
    Expected e;
    md::decode_ctc_greedy(logits.data(), static_cast<int>(r.logits.C), static_cast<int>(r.logits.T), kBlankId, e.ids,
                          e.frames);
    e.text = text_of(e.ids);
    return e;
}

// What the C interface reports for one utterance. Single runs and batch entries are both gathered
// into this form, so expect_same can compare them directly. The fields start at -1, so one left
// unset is noticeable.
struct Outcome {
    int status = -1;
    std::string text;
    std::vector<transcribe_token> tokens;
    int kind = -1;
};

Outcome run(transcribe_session *s, const std::vector<float> &x) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    Outcome o;
    o.status = transcribe_run(s, x.data(), static_cast<int>(x.size()), &p);
    // A null text is stored as an empty string, because building a std::string from a null pointer
    // is undefined.
    o.text = transcribe_full_text(s) ? transcribe_full_text(s) : "";
    o.kind = transcribe_returned_timestamp_kind(s);
    for (int i = 0; i < transcribe_n_tokens(s); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        EXPECT_EQ(transcribe_get_token(s, i, &t), TRANSCRIBE_OK);
        o.tokens.push_back(t);
    }
    return o;
}

// Keeps the model file alive for a test, along with the recipe and the values written to it. The
// directory is declared before the path because members are initialised in declaration order and
// the path is made from it.
struct Fixture {
    TempDir dir;
    std::string path;
    ModelRecipe recipe;
    std::map<std::string, TensorValues> values;
    explicit Fixture(ModelRecipe r = {}) : path(dir.file("m.gguf")), recipe(std::move(r)) {
        EXPECT_TRUE(write_model(path, recipe, &values));
    }
};

TEST(MedAsrRun, TranscribesToTheReferenceWithTokenTimes) {
    // A token's encoder frame counts 40 ms whatever the file's hop length.
    for (const int hop : {160, 32}) {
    SCOPED_TRACE(hop);
    ModelRecipe recipe;
    recipe.dims.hop_length = hop;
    Fixture f(recipe);
    // At 16 kHz these 32000 samples give 200 mel frames with the hop of 160 and a window of 48,
    // and so 49 encoder frames.
    const std::vector<float> clip = noisy_sine(32000, 11); // 2 s
    const Expected want = reference_result(f.path, f.recipe, f.values, clip);
    // Without at least one token the loop below would check nothing.
    ASSERT_FALSE(want.ids.empty());
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const Outcome got = run(s.get(), clip);
    ASSERT_EQ(got.status, TRANSCRIBE_OK);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    ASSERT_EQ(got.tokens.size(), want.ids.size());
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        EXPECT_EQ(got.tokens[i].id, want.ids[i]);
        EXPECT_STREQ(got.tokens[i].text, pieces()[static_cast<size_t>(want.ids[i])].c_str());
        // A token covers exactly the encoder frame where it was emitted: frame 3 gives 120 to 160
        // ms.
        EXPECT_EQ(got.tokens[i].t0_ms, int64_t{40} * want.frames[i]);
        EXPECT_EQ(got.tokens[i].t1_ms, int64_t{40} * want.frames[i] + 40);
        EXPECT_EQ(got.tokens[i].word, -1);
    }
    // A second run on the same session gives the same result.
    EXPECT_EQ(run(s.get(), clip).text, want.text);
    // The kept logits tensor lives in the compute scratch and is forgotten with it.
    auto &session = static_cast<md::MedAsrSession &>(*s);
    // Calls the family's run function directly, so the session can be examined straight after the
    // compute and before its scratch is released.
    ASSERT_EQ(md::arch.run(&session, clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_NE(session.output, nullptr);
    session.release_scratch();
    EXPECT_EQ(session.output, nullptr);
    }
}

TEST(MedAsrRun, OnlyBlanksGiveAPresentEmptyResult) {
    ModelRecipe recipe;
    recipe.edit_values = [](const std::string &name, std::vector<float> &v) {
        // A bias of 100 lifts the blank far above the other scores in every frame, whatever the
        // encoder produces.
        if (name == "ctc.proj.bias") v[kBlankId] = 100.0f;
    };
    Fixture f(recipe);
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const Outcome got = run(s.get(), std::vector<float>(16000, 0.0f));
    EXPECT_EQ(got.status, TRANSCRIBE_OK);
    EXPECT_EQ(got.text, "");
    EXPECT_TRUE(got.tokens.empty());
    EXPECT_EQ(got.kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    // An empty transcript still counts as a result, so the flag is checked apart from the text and
    // the tokens.
    EXPECT_TRUE(s->has_result);
}

// Two minutes of audio: the longest test here (about 1.5 s on one core), sized by the figures the
// warning must report.
TEST(MedAsrRun, AudioPastTheRotaryRangeWarnsOnceAndRuns) {
    ModelRecipe recipe;
    // Lowers the range to 1500 positions, which the 2998 encoder frames of this clip exceed.
    recipe.overrides["stt.medasr.encoder.max_pos_emb"] = uint32_t{1500};
    Fixture f(recipe);
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    // 11995 mel frames: 5997, then 2998 encoder frames.
    const std::vector<float> clip = noisy_sine(11994 * 160 + 48, 4);
    // The capture covers a single run, so a count of one also shows that the warning is not
    // repeated within it.
    LogCapture log;
    const Outcome got = run(s.get(), clip);
    EXPECT_EQ(got.status, TRANSCRIBE_OK);
    EXPECT_EQ(log.count_containing("beyond the"), 1u);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "medasr run: audio is 119.9 s (2998 encoder frames), beyond the 1500-frame RoPE range "
                             "this model was trained on; transcription may be degraded past this point. See "
                             "transcribe_capabilities.max_audio_ms."));
}

TEST(MedAsrRun, AbortAndBadArguments) {
    Fixture f;
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    // The callback always asks to stop, so the run is aborted as soon as it is polled.
    transcribe_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
    EXPECT_EQ(run(s.get(), noisy_sine(16000, 2)).status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(transcribe_was_aborted(s.get()));
    // The callback has to be removed before the calls below, or they could end as aborted and hide
    // the status each one is meant to give.
    transcribe_set_abort_callback(s.get(), nullptr, nullptr);
    EXPECT_EQ(run(s.get(), {}).status, TRANSCRIBE_ERR_INVALID_ARG);
    // Too short for the two convolutions.
    EXPECT_EQ(run(s.get(), noisy_sine(800, 2)).status, TRANSCRIBE_ERR_GGUF);
}

TEST(MedAsrRun, WorkerTranscribesEndToEnd) {
    Fixture f;
    const std::vector<float> clip = noisy_sine(32000, 11);
    const Expected want = reference_result(f.path, f.recipe, f.values, clip);
    // The samples travel as raw bytes, four for each float. The length is passed explicitly
    // because the data may contain zero bytes, which would end a C string early.
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    // The raw samples follow the newline of the transcribe command, and the quit command comes
    // right after the last byte with no separator. The sample count is therefore what tells the
    // reader where commands resume: 32000 samples are 128000 bytes.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + f.path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    // One reply for each command, in order: the load, the text and the quit. The whole output is
    // compared, so a stray line on standard output would fail the test.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want.text) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// Collects one batch entry the way run collects a single result, including the empty string for a
// null text.
Outcome batch_entry(transcribe_session *s, int i) {
    Outcome o;
    o.status = transcribe_batch_status(s, i);
    o.text = transcribe_batch_full_text(s, i) ? transcribe_batch_full_text(s, i) : "";
    o.kind = transcribe_batch_returned_timestamp_kind(s, i);
    for (int j = 0; j < transcribe_batch_n_tokens(s, i); ++j) {
        transcribe_token t;
        transcribe_token_init(&t);
        EXPECT_EQ(transcribe_batch_get_token(s, i, j, &t), TRANSCRIBE_OK);
        o.tokens.push_back(t);
    }
    return o;
}

void expect_same(const Outcome &a, const Outcome &b, const char *what) {
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(a.text, b.text) << what;
    EXPECT_EQ(a.kind, b.kind) << what;
    // The token loop indexes both lists, so the sizes must match first. The assertion leaves only
    // this helper, and the calling test carries on.
    ASSERT_EQ(a.tokens.size(), b.tokens.size()) << what;
    for (size_t i = 0; i < a.tokens.size(); ++i) {
        EXPECT_EQ(a.tokens[i].id, b.tokens[i].id) << what;
        EXPECT_EQ(a.tokens[i].t0_ms, b.tokens[i].t0_ms) << what;
        EXPECT_EQ(a.tokens[i].t1_ms, b.tokens[i].t1_ms) << what;
    }
}

// Returns the session's own vector and not a copy, so the next run changes what the reference
// shows. The batch test copies the logits of each single run for that reason.
std::vector<float> &kept_logits(transcribe_session *s) { return static_cast<md::MedAsrSession *>(s)->logits; }

// Utterances of different lengths share one padded graph whose masks keep each to its own frames:
// each utterance's logits equal those of its single run, not only its text.
TEST(MedAsrBatch, OnePaddedGraphEqualsSingleRuns) {
    Fixture f;
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const std::vector<float> a = noisy_sine(32000, 21), b = noisy_sine(48000, 22);
    const Outcome single_a = run(s.get(), a);
    const std::vector<float> logits_a = kept_logits(s.get());
    const Outcome single_b = run(s.get(), b);
    const std::vector<float> logits_b = kept_logits(s.get());
    // Two empty results would compare as equal, so the first clip has to yield tokens.
    ASSERT_FALSE(single_a.tokens.empty());
    const float *clips[] = {a.data(), b.data()};
    const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    ASSERT_EQ(transcribe_run_batch(s.get(), clips, counts, 2, &p), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_batch_n_results(s.get()), 2);
    expect_same(batch_entry(s.get(), 0), single_a, "2 s");
    expect_same(batch_entry(s.get(), 1), single_b, "3 s");
    const std::vector<float> &batched = kept_logits(s.get());
    // The clips give 49 and 74 encoder frames. Both take 74 in the batch, so with 12 classes each
    // holds 888 values and the whole vector 1776.
    ASSERT_EQ(batched.size(), 2 * logits_b.size()); // padded to the longer utterance
    // The shorter clip's part starts at 0 and ends after its own 588 values, which leaves its
    // padding frames out of the comparison. The second clip starts at 888, one padded length in,
    // and not at 588 where the first one's own frames end.
    const std::vector<float> first(batched.begin(), batched.begin() + static_cast<ptrdiff_t>(logits_a.size())),
        second(batched.begin() + static_cast<ptrdiff_t>(logits_b.size()), batched.end());
    // The padded graph has other shapes than the single one, so the logits are compared within a
    // tolerance and not bit for bit.
    EXPECT_LT(rel_diff(first, std::vector<double>(logits_a.begin(), logits_a.end())), 1e-4);
    EXPECT_LT(rel_diff(second, std::vector<double>(logits_b.begin(), logits_b.end())), 1e-4);
}

TEST(MedAsrBatch, ANullEntryRunsTheBatchSerially) {
    Fixture f;
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const std::vector<float> a = noisy_sine(32000, 21), c = noisy_sine(24000, 23);
    // The single runs come first, because they supply the results that the batch entries must
    // repeat.
    const Outcome single_a = run(s.get(), a), single_c = run(s.get(), c);
    const float *clips[] = {a.data(), nullptr, c.data()};
    // The null entry has a plausible count of 16000, so the missing pointer is the only thing
    // wrong with it.
    const int counts[] = {static_cast<int>(a.size()), 16000, static_cast<int>(c.size())};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // The call as a whole succeeds although one entry fails; the failure appears only in that
    // entry's own status, and the entries around it keep their results.
    ASSERT_EQ(transcribe_run_batch(s.get(), clips, counts, 3, &p), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_batch_n_results(s.get()), 3);
    expect_same(batch_entry(s.get(), 0), single_a, "first");
    EXPECT_EQ(transcribe_batch_status(s.get(), 1), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_batch_n_tokens(s.get(), 1), 0);
    expect_same(batch_entry(s.get(), 2), single_c, "third");

    // An utterance too short for one encoder frame answers as its single run does.
    const std::vector<float> tiny = noisy_sine(800, 2);
    // 800 samples give 5 mel frames, which shrink to 2 and then to none, so the second entry fails
    // while the first still matches its single run.
    const float *short_clips[] = {a.data(), tiny.data()};
    const int short_counts[] = {static_cast<int>(a.size()), static_cast<int>(tiny.size())};
    ASSERT_EQ(transcribe_run_batch(s.get(), short_clips, short_counts, 2, &p), TRANSCRIBE_OK);
    expect_same(batch_entry(s.get(), 0), single_a, "first of two");
    EXPECT_EQ(transcribe_batch_status(s.get(), 1), TRANSCRIBE_ERR_GGUF);
}

TEST(MedAsrFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    // The helper receives only a path into the temporary directory, so the directory has to live
    // until the call returns.
    expect_family_seeds_reach_the_run("medasr", dir.file("m.gguf"), 83, 24);
}

} // namespace
} // namespace tolva::test::medasr
