// The canary_qwen runs against the double-precision reference: the single run's greedy text through
// the family's hooks (flash on and off), the budget and cache rules, the context check, the
// refusals, the batched run against single runs, and the worker end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "arch/canary_qwen/model.h"
#include "arch/canary_qwen/run.h"
#include "blocks/repetition.h"
#include "causal_lm_reference.h"
#include "graph_check.h"
#include "lm_greedy.h"
#include "child_process.h"
#include "encdec_reference.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "temp_dir.h"

namespace tolva::test::canary_qwen {
namespace {

namespace cq = transcribe::canary_qwen;
namespace ref = tolva::test::reference;

using RunFixture = LoadedFixture<cq::CanaryQwenModel, ModelRecipe, ModelPtr>;

// Adds the number of audio vectors to the tokens, status and smallest margin that the greedy
// reference returns.
struct Expected : ref::LmGreedy {
    int T_audio = 0;
};

// Builds a new reference decoder from the values written to the file, so it shares neither weights
// nor cache with the engine. It keeps state from one feed to the next, and so each reference run
// needs its own.
ref::DecoderReference decoder_of(RunFixture &f) {
    const ref::DecoderShape shape{f.dims.hidden, f.dims.heads, f.dims.kv_heads, f.dims.head_dim, f.dims.intermediate,
                                  1e-6, 1000000.0};
    return ref::dec_blocks_decoder(f.values, f.dims.dec_layers, shape, f.m().hp.vocab_size);
}

// The reference run: the model's own front end, the reference encoder and projection, the prompt
// with the audio rows, greedy decoding with the engine's stop rules.
Expected reference_run(RunFixture &f, const std::vector<float> &pcm) {
    const cq::CanaryQwenModel &m = f.m();
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    // The mel comes from the engine, so both sides start from the same input and a difference in
    // text points to the encoder, the projection, the prompt or the decoder. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_EQ(m.mel->compute(pcm.data(), pcm.size(), mel, n_mels, frames, 1), TRANSCRIBE_OK);
    // The frame count decides how many vectors the encoder gives, so the reference has to drop the
    // padding frame too. One second is 16000 / 160 = 100 frames, and 100 / 8 rounded up gives the
    // 13 vectors that other tests here count on.
    frames = m.mel->drop_nemo_padding_frame(mel, frames, pcm.size());
    const Dims &d = f.dims;
    ref::NetNames names;
    names.projection = "enc.proj";
    // The result is looked up under this same name below, so the two must be changed together.
    names.output = "perception.proj.out";
    const ref::Seq audio = ref::reference_encoder(f.values, {d.enc_layers, d.d, d.enc_heads, d.kernel, d.channels,
                                                             d.dec_layers, d.hidden, d.heads},
                                                  names, mel, frames)
                               .at("perception.proj.out");
    ref::DecoderReference dec = decoder_of(f);
    // Holds the hidden state of the latest position. Just the last one, after the suffix, is used:
    // it predicts the first answer token.
    ref::Vec h;
    // The order is the prompt's layout: prefix, audio rows, suffix. Positions follow the order of
    // feeding, so any other order would give different rotary positions and a different text.
    for (int32_t id : m.prefix_ids) h = dec.feed(dec.embedding(id));
    for (int64_t t = 0; t < audio.T; ++t) h = dec.feed(ref::frame(audio, t, 0));
    for (int32_t id : m.suffix_ids) h = dec.feed(dec.embedding(id));
    Expected e;
    e.T_audio = static_cast<int>(audio.T);
    const int T_prompt = static_cast<int>(m.prefix_ids.size() + m.suffix_ids.size()) + e.T_audio;
    // Worked out here instead of by calling generation_budget, so that the two can disagree. The
    // rate is 12 tokens per second with a minimum of 256: 13 vectors are 1.04 s, which gives 12
    // tokens, so 256 applies unless the context has less room. The fixed 80 ms holds for the
    // default hop, factor and sample rate.
    const int max_new = std::min(std::max(static_cast<int>(80.0 * e.T_audio / 1000.0 * 12.0), 256),
                                 m.hp.dec_max_position - T_prompt);
    // Assigns the base part alone, so T_audio set above is kept.
    static_cast<ref::LmGreedy &>(e) = ref::greedy_with_stop_rules(dec, h, m.hp.eos_id, max_new);
    return e;
}

// Takes the tokens by value because it may remove one. The end token is dropped when it is last; a
// decode stopped by the repetition guard or the budget has none there, and its text is decoded
// whole.
std::string text_of(const cq::CanaryQwenModel &m, std::vector<int32_t> tokens) {
    if (!tokens.empty() && tokens.back() == m.hp.eos_id) tokens.pop_back();
    return m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
}

// A seed whose decode ends at the end token (its embedding scaled so that the random model stops).
ModelRecipe ending_recipe(uint32_t seed) {
    ModelRecipe r;
    r.seed = seed;
    const int32_t eos = vocab_of(r).id("<|im_end|>");
    const int64_t H = r.dims.hidden;
    // Captures by value, since the recipe carries this function out of the scope that eos and H
    // belong to.
    r.edit_values = [=](const std::string &name, std::vector<float> &v) {
        if (name != "dec.token_embd.weight") return;
        // The table is stored row by row, so the row of token `eos` starts at eos * H. With H = 16
        // and an id of 3, for example, elements 48 to 63 would change and no others.
        for (int64_t i = 0; i < H; ++i) v[static_cast<size_t>(eos * H + i)] *= 3.0f;
    };
    return r;
}

// Seeds whose greedy choices lead the runner-up by about a percent: the first ends at the end token
// after 6 tokens, the second repeats itself and is stopped by the guard after 26.
ModelRecipe repeating_recipe() {
    ModelRecipe r;
    // The 6 and 26 tokens expected by the tests depend on the seed together with the fixture's
    // vocabulary, shape and random draw. After a change to any of these, new seeds have to be
    // found.
    r.seed = 142;
    return r;
}

// One second at 16 kHz. The vector is static so that pointers from data() stay valid in the clip
// arrays of the tests.
const std::vector<float> &one_second() {
    static const std::vector<float> pcm = noisy_sine(16000, 5);
    return pcm;
}

TEST(CanaryQwenRun, GreedyTokensMatchTheReference) {
    // Covers two ways a decode can end: at the end token, and through the repetition guard, which
    // returns an error status but keeps the text.
    for (const auto &[recipe, status, count] : {std::tuple{ending_recipe(107), TRANSCRIBE_OK, size_t{6}},
                                                std::tuple{repeating_recipe(), TRANSCRIBE_ERR_OUTPUT_REPETITION, size_t{26}}}) {
        RunFixture f(recipe, write_model, load_model);
        ASSERT_NE(f.model, nullptr);
        const Expected want = reference_run(f, one_second());
        // The engine works in single precision and the reference in double. If two candidates were
        // almost level, rounding alone could swap them and every later token would differ.
        ASSERT_GT(want.min_margin, 5e-3) << "the fixture's argmax margins are too narrow to compare";
        // Status and count are checked on the reference first. If the fixture drifted, both sides
        // could agree on some other ending and the intended one would no longer be tested.
        ASSERT_EQ(want.status, status);
        ASSERT_EQ(want.tokens.size(), count);
        for (bool flash : {true, false}) {
            SessionPtr session = new_session(f.model.get());
            ASSERT_NE(session, nullptr);
            auto &s = static_cast<cq::CanaryQwenSession &>(*session);
            // Overrides the session's defaults, which are off for the encoder and on for the
            // decoder, so the loop runs both attention paths throughout.
            s.enc_flash = s.dec_flash = flash;
            EXPECT_EQ(cq::run(session.get(), one_second().data(), 16000, nullptr), want.status);
            EXPECT_EQ(s.raw_text, text_of(f.m(), want.tokens)) << "flash " << flash;
            EXPECT_EQ(s.full_text, s.raw_text);
            // Holds for the repetition case as well: the run returns an error, yet its text and
            // single segment are there for the caller to read.
            EXPECT_TRUE(s.has_result);
            ASSERT_EQ(s.segments.size(), 1u);
            EXPECT_EQ(s.segments[0].t0_ms, 0);
            // 16000 samples at 16 kHz; the single segment spans the whole clip.
            EXPECT_EQ(s.segments[0].t1_ms, 1000);
            EXPECT_EQ(s.segments[0].text, s.full_text);
            EXPECT_EQ(s.repetition, status == TRANSCRIBE_ERR_OUTPUT_REPETITION);
        }
    }
}

TEST(CanaryQwenRun, BudgetCacheAndContextRules) {
    // The three rules are plain functions of the hyper-parameters and the session's limit, so they
    // are tested without a model. With these values one audio vector lasts 80 ms.
    cq::CanaryQwenHParams hp;
    hp.subsampling_factor = 8, hp.hop_length = 160, hp.sample_rate = 16000, hp.dec_max_position = 2048;
    // The budget is the larger of 12 tokens per second and 256, cut to n_ctx - T_prompt and never
    // below 0. For 300 vectors: 24 s * 12 = 288. With a prompt of 1900 just 2048 - 1900 = 148 are
    // left, and with 1792 exactly 256.
    const struct {
        int64_t T_audio;
        int32_t n_ctx;
        int64_t T_prompt;
        int32_t want;
    } budgets[] = {
        {125, 2048, 160, 256},  // 10 s: 120 tokens by the rate, the minimum wins
        {300, 2048, 335, 288},  // 24 s: 288 by the rate
        {0, 2048, 35, 256},     // no audio
        {300, 2048, 1900, 148}, // within the context
        {1750, 2048, 1792, 256}, // the last prompt that fits 2048 positions: the whole minimum
        {1792, 2048, 2100, 0},   // never negative
    };
    for (const auto &b : budgets) {
        EXPECT_EQ(cq::generation_budget(hp, b.T_audio, b.n_ctx, b.T_prompt), b.want) << b.T_audio << " " << b.T_prompt;
    }
    // The length starts at 1024 and doubles until it covers the need, then is cut to the cap: 1025
    // gives 2048, and 3000 gives 4096. The cap wins even over the need, as 2304 with a cap of 2048
    // shows, so the result alone does not tell a caller that the prompt and answer fit.
    const struct {
        int64_t need;
        int32_t cap, want;
    } lengths[] = {{300, 2048, 1024}, {1024, 2048, 1024}, {1025, 2048, 2048}, {2048, 2048, 2048},
                   {3000, 8192, 4096}, {100, 512, 512},    {2304, 2048, 2048}};
    for (const auto &l : lengths) EXPECT_EQ(cq::cache_length(l.need, l.cap), l.want) << l.need << " " << l.cap;
    cq::CanaryQwenSession s;
    // A limit of 0 means the model's own context. A larger limit than the model's is cut to it,
    // and a smaller one is used as given.
    for (const auto &[limit, want] : {std::pair{0, 2048}, std::pair{4096, 2048}, std::pair{1000, 1000}}) {
        s.n_ctx = limit;
        EXPECT_EQ(cq::context_of(s, hp), want) << limit;
    }
}

// A context of exactly the prompt and 256 answer tokens runs; one less is refused before any decoder
// work with the input-too-long line.
TEST(CanaryQwenRun, ContextFitBoundary) {
    RunFixture f(ending_recipe(107), write_model, load_model);
    ASSERT_NE(f.model, nullptr);
    // The prompt pieces plus the 13 vectors of one second of audio.
    const int T_prompt = static_cast<int>(f.m().prefix_ids.size() + f.m().suffix_ids.size()) + 13;
    // The pair pins the comparison: need equal to the context is accepted, need one above it is
    // refused. The answer itself takes 6 tokens, so the refusal comes from the reserved 256 and
    // not from the text that would have been produced.
    for (int n_ctx : {T_prompt + 256, T_prompt + 255}) {
        SessionPtr session = new_session(f.model.get(), 1, n_ctx);
        ASSERT_NE(session, nullptr);
        // Created inside the loop so that the message found belongs to this run.
        LogCapture log;
        const int st = cq::run(session.get(), one_second().data(), 16000, nullptr);
        if (n_ctx == T_prompt + 256) {
            EXPECT_EQ(st, TRANSCRIBE_OK);
        } else {
            EXPECT_EQ(st, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                     "canary_qwen run: input too long — 13 audio + " + std::to_string(T_prompt - 13) +
                                         " prompt tokens leave no room for output within the " +
                                         std::to_string(n_ctx) + "-token context (need " +
                                         std::to_string(T_prompt + 256) +
                                         "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                                         "into segments."));
            // A refused run must not leave something that looks like a transcript.
            EXPECT_FALSE(static_cast<cq::CanaryQwenSession &>(*session).has_result);
        }
    }
}

// A cache grown by an earlier long run stays as large, is cleared, and gives the same text.
TEST(CanaryQwenRun, AGrownCacheServesAShortRunUnchanged) {
    ModelRecipe r = ending_recipe(107);
    // Raises the context above 4096, so that a cache of that size is one this model could really
    // need.
    r.dims.max_positions = 8192;
    RunFixture f(r, write_model, load_model);
    ASSERT_NE(f.model, nullptr);
    SessionPtr fresh = new_session(f.model.get()), grown = new_session(f.model.get());
    ASSERT_TRUE(fresh && grown);
    auto &g = static_cast<cq::CanaryQwenSession &>(*grown);
    // The session comes with a cache of its own; it is released before kv_init sets up a new one
    // in the same object.
    g.kv_cache.free();
    // Makes the larger cache directly, which spares the test a long clip. The shape must be the
    // fixture's: 1 kv head, 8 values per head, 2 layers.
    ASSERT_TRUE(transcribe::causal_lm::kv_init(g.kv_cache, f.m().plan.primary, 4096, 1, 8, 2, GGML_TYPE_F32));
    const std::vector<float> other = noisy_sine(8000, 3);
    // Fills the cache with keys and values from another clip. How this run ends does not matter,
    // so its status is not checked; what matters is that none of its content affects the next run.
    cq::run(grown.get(), other.data(), 8000, nullptr);
    EXPECT_EQ(cq::run(grown.get(), one_second().data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(cq::run(fresh.get(), one_second().data(), 16000, nullptr), TRANSCRIBE_OK);
    // The cache is kept at its size when a shorter run needs less, and the attention must then
    // ignore the unused positions for the texts to match.
    EXPECT_EQ(g.kv_cache.capacity, 4096);
    EXPECT_EQ(static_cast<cq::CanaryQwenSession &>(*fresh).kv_cache.capacity, 2048);
    EXPECT_EQ(g.raw_text, static_cast<cq::CanaryQwenSession &>(*fresh).raw_text);
}

// Bad arguments, an abort request and a model without weights must each end in a status, with no
// crash and no partial result.
TEST(CanaryQwenRun, RefusalsBeforeAnyWork) {
    RunFixture f(ModelRecipe{}, write_model, load_model);
    ASSERT_NE(f.model, nullptr);
    SessionPtr session = new_session(f.model.get());
    ASSERT_NE(session, nullptr);
    const float *pcm = one_second().data();
    EXPECT_EQ(cq::run(nullptr, pcm, 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(cq::run(session.get(), nullptr, 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(cq::run(session.get(), pcm, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    const int counts[2] = {16000, 16000};
    const float *clips[2] = {pcm, pcm};
    // The arrays are valid here and the count is 0; the next line has it the other way round.
    EXPECT_EQ(cq::run_batch(session.get(), clips, counts, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(cq::run_batch(session.get(), nullptr, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARG);

    auto &s = static_cast<cq::CanaryQwenSession &>(*session);
    // Asks to stop from the first poll on, so both calls must return before they produce anything.
    s.abort_callback = [](void *) { return true; };
    EXPECT_EQ(cq::run(session.get(), pcm, 16000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    // The flag stays set after an aborted run. It is cleared so that the batch call has to find
    // the abort through the callback itself.
    s.aborted = false;
    EXPECT_EQ(cq::run_batch(session.get(), clips, counts, 2, nullptr), TRANSCRIBE_ERR_ABORTED);
    // An abort of the whole batch leaves no results, unlike a refused utterance, which gets an
    // entry with its own status.
    EXPECT_TRUE(s.batch_results.empty());

    ModelPtr header_only;
    TempDir dir;
    ASSERT_TRUE(write_model(dir.file("h.gguf"), ModelRecipe{}, nullptr));
    ASSERT_EQ(load_model(dir.file("h.gguf"), header_only, true), TRANSCRIBE_OK);
    SessionPtr hs = new_session(header_only.get());
    // Either outcome is accepted: the session may already be refused, or it is created and then
    // the run has to refuse. What must not happen is a run that reads weights which were not
    // loaded.
    if (hs != nullptr) {
        EXPECT_EQ(cq::run(hs.get(), pcm, 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    }
}

struct Single {
    int status;
    std::string text;
};

// Uses a new session for the clip, so no cache or text from another run is involved. The text is
// copied out before the session is destroyed on return.
Single single_run(transcribe_model *model, const std::vector<float> &pcm) {
    SessionPtr session = new_session(model);
    const int st = cq::run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    return {st, static_cast<cq::CanaryQwenSession &>(*session).raw_text};
}

// Utterances of different lengths decoded together give each the text and status of its own single
// run; an empty one gets status 1, and flash off runs them one by one with the same results.
TEST(CanaryQwenBatch, BatchEqualsSingleRuns) {
    RunFixture f(ending_recipe(107), write_model, load_model);
    ASSERT_NE(f.model, nullptr);
    // 1 s and 0.6 s: the audio rows differ in number, so the batch has to handle prompts of
    // unequal length.
    const std::vector<float> a = one_second(), c = noisy_sine(9600, 11);
    const Single sa = single_run(f.model.get(), a), sc = single_run(f.model.get(), c);
    // The empty clip stands in the middle on purpose. Results must stay at the index of their
    // input even though only two utterances are decoded.
    const float *clips[3] = {a.data(), nullptr, c.data()};
    const int counts[3] = {16000, 0, 9600};
    for (bool flash : {true, false}) {
        SessionPtr session = new_session(f.model.get());
        auto &s = static_cast<cq::CanaryQwenSession &>(*session);
        s.dec_flash = flash;
        // The batch succeeds as a whole although one utterance is refused; callers have to read
        // the status of each result.
        ASSERT_EQ(cq::run_batch(session.get(), clips, counts, 3, nullptr), TRANSCRIBE_OK) << flash;
        ASSERT_EQ(s.batch_results.size(), 3u);
        EXPECT_EQ(s.batch_results[0].status, sa.status) << flash;
        EXPECT_EQ(s.batch_results[0].raw_text, sa.text) << flash;
        EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG) << flash;
        EXPECT_FALSE(s.batch_results[1].has_result);
        EXPECT_EQ(s.batch_results[2].status, sc.status) << flash;
        EXPECT_EQ(s.batch_results[2].raw_text, sc.text) << flash;
        ASSERT_EQ(s.batch_results[2].segments.size(), 1u);
        // 9600 / 16000 s, the utterance's own length and not that of the longest clip in the
        // batch.
        EXPECT_EQ(s.batch_results[2].segments[0].t1_ms, 600);
        // The texts are equal on both paths, so this is what shows which one ran: the batched
        // cache exists only if the decoder uses flash attention.
        EXPECT_EQ(s.kv_cache_batched.k != nullptr, flash);
    }
}

// A second batch of the same shape clears and reuses the batched cache and decodes the same.
TEST(CanaryQwenBatch, SameShapeReusesTheBatchedCache) {
    RunFixture f(ending_recipe(107), write_model, load_model);
    ASSERT_NE(f.model, nullptr);
    SessionPtr session = new_session(f.model.get());
    auto &s = static_cast<cq::CanaryQwenSession &>(*session);
    const std::vector<float> b = noisy_sine(12800, 2);
    const float *clips[2] = {one_second().data(), b.data()};
    const int counts[2] = {16000, 12800};
    ASSERT_EQ(cq::run_batch(session.get(), clips, counts, 2, nullptr), TRANSCRIBE_OK);
    // Remembers the cache's key tensor so that the second call can be seen to use the same one.
    const ggml_tensor *k = s.kv_cache_batched.k;
    ASSERT_NE(k, nullptr);
    // Copied, because the results are cleared before the second batch. The clearing makes sure
    // that index 1 is then read from the second batch.
    const std::string first = s.batch_results[1].raw_text;
    s.batch_results.clear();
    ASSERT_EQ(cq::run_batch(session.get(), clips, counts, 2, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(s.kv_cache_batched.k, k);
    EXPECT_EQ(s.batched_n_seq, 2);
    // Equal text shows that nothing left in the reused cache from the first batch reaches the
    // second.
    EXPECT_EQ(s.batch_results[1].raw_text, first);
}

// An utterance whose prompt does not fit gets 17 and its line while the others decode; when none
// fits, every result is empty with 17.
TEST(CanaryQwenBatch, TooLongUtterancesAreRefusedOneByOne) {
    RunFixture f(ending_recipe(107), write_model, load_model);
    ASSERT_NE(f.model, nullptr);
    const int T_short = static_cast<int>(f.m().prefix_ids.size() + f.m().suffix_ids.size()) + 4;
    const std::vector<float> shorter = noisy_sine(4800, 7); // 30 frames: 4 vectors
    // Runs with the full context. Its budget is the 256-token minimum, the same as under the tight
    // limit below, so the two results can be compared.
    const Single ss = single_run(f.model.get(), shorter);
    for (bool all : {false, true}) {
        // T_short + 256 fits the short clip exactly. The one-second clip needs 9 more positions,
        // 13 vectors against 4, and is refused. One position less and neither fits.
        SessionPtr session = new_session(f.model.get(), 1, all ? T_short + 255 : T_short + 256);
        auto &s = static_cast<cq::CanaryQwenSession &>(*session);
        const float *clips[2] = {one_second().data(), shorter.data()};
        const int counts[2] = {16000, 4800};
        LogCapture log;
        ASSERT_EQ(cq::run_batch(session.get(), clips, counts, 2, nullptr), TRANSCRIBE_OK);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        // Exactly one line, naming the utterance by its index in the batch.
        EXPECT_EQ(log.count_containing("canary_qwen run_batch: utterance 0 input too long — 13 audio"), 1u);
        if (all) {
            EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            EXPECT_FALSE(s.batch_results[1].has_result);
            // With nobody left to decode, no batched cache may be allocated.
            EXPECT_EQ(s.kv_cache_batched.k, nullptr);
        } else {
            EXPECT_EQ(s.batch_results[1].status, ss.status);
            EXPECT_EQ(s.batch_results[1].raw_text, ss.text);
        }
    }
}

// The worker loads the fixture through the engine's table and writes the reference's transcript.
TEST(CanaryQwenRun, WorkerTranscribesEndToEnd) {
    TempDir dir;
    const std::string path = dir.file("cq.gguf");
    ASSERT_TRUE(write_model(path, ending_recipe(107), nullptr));
    // The fixture builds the same model a second time for the reference. Equal recipes give equal
    // weights, so the worker's file and the fixture can be compared.
    RunFixture f(ending_recipe(107), write_model, load_model);
    ASSERT_NE(f.model, nullptr);
    const Expected want = reference_run(f, one_second());
    ASSERT_EQ(want.status, TRANSCRIBE_OK);
    const std::string text = text_of(f.m(), want.tokens);
    const std::vector<float> &clip = one_second();
    // The raw bytes of the floats in the machine's own byte order. The length is passed because
    // the data contains zero bytes.
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    // The samples follow directly after the newline of the transcribe command, and the quit
    // command follows directly after the last sample. The sample count is what tells the worker
    // where the binary part ends, so it must match the bytes sent.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    // Limits the worker's thread pools to one thread, so that the run does not depend on the
    // machine's core count.
    const auto r =
        run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}}, 300);
    // One reply line for each command: load, transcribe, quit. Comparing the whole output also
    // catches stray text on the worker's standard output.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(text) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
}

// With TRANSCRIBE_DUMP_DIR the prefill's last layer computes every prompt position, the stages and the
// eighth token's logits are dumped, and the text does not change.
TEST(CanaryQwenRun, DumpsKeepTheTextAndComputeEveryPosition) {
    // Two recipes are needed because the ending one stops after 6 tokens and so never reaches the
    // eighth token's dump, while the repeating one does.
    for (const bool ending : {true, false}) {
        const ModelRecipe recipe = ending ? ending_recipe(107) : repeating_recipe();
        TempDir dir, dumps;
        const std::string path = dir.file("cq.gguf");
        ASSERT_TRUE(write_model(path, recipe, nullptr));
        RunFixture f(recipe, write_model, load_model);
        ASSERT_NE(f.model, nullptr);
        const Expected want = reference_run(f, one_second());
        const std::vector<float> &clip = one_second();
        const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
        const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path +
                                  "\"}\n{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(clip.size()) + "}\n" +
                                  pcm + "{\"cmd\":\"quit\"}\n";
        // The dump variable is given to the worker process alone, so the reference run in this
        // process is unaffected.
        const auto r = run_process(TOLVA_WORKER_PATH, {}, input,
                                   {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}, {"OMP_THREAD_LIMIT", "1"},
                                    {"OPENBLAS_NUM_THREADS", "1"}},
                                   300);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        if (!ending) {
            // 26 tokens, stopped by the repetition guard: the eighth token's logits were dumped.
            ASSERT_GE(want.tokens.size(), 9u);
            // Here the worker answers with the repetition error, so there is no transcript to
            // compare and the loop goes on after the dump check.
            EXPECT_NE(r.out.find("output repetition"), std::string::npos) << r.out;
            // One float for each vocabulary entry, the logits of a single position.
            EXPECT_EQ(read_bytes(dumps.file("dec.logits_raw.gen8.f32")).size(),
                      static_cast<size_t>(f.m().hp.vocab_size) * sizeof(float));
            continue;
        }
        ASSERT_EQ(want.status, TRANSCRIBE_OK);
        // The same replies as without dumps: making the last layer compute extra positions must
        // not change the text.
        EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(text_of(f.m(), want.tokens)) + "\n" +
                             worker::reply_ok() + "\n");
        for (const char *name : {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out",
                                 "enc.block.1.out", "enc.final", "perception.proj.out", "dec.audio_injected",
                                 "dec.block.0.out", "dec.block.1.out", "dec.logits_raw.gen0"}) {
            EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".json"))) << name;
        }
        // Prefix, suffix and the 13 vectors of one second of audio.
        const size_t T_prompt = f.m().prefix_ids.size() + f.m().suffix_ids.size() + 13;
        // Without dumping, the last position would be enough to pick the first token, and the file
        // would hold one row. With a hidden size of 16, each prompt position adds 64 bytes.
        EXPECT_EQ(read_bytes(dumps.file("dec.out_before_head.f32")).size(),
                  T_prompt * static_cast<size_t>(f.dims.hidden) * sizeof(float));
    }
}

// The loader fuzz target's seeds (one encoder and one decoder layer, F16 matrices, 400 positions)
// reach the run, and damaged copies give statuses. TOLVA_CANARY_QWEN_WRITE_SEEDS=<dir> rewrites them.
TEST(CanaryQwenRun, LoaderSeedsReachTheRun) {
    TempDir dir;
    // Rewriting happens on request only; the check at the end runs either way.
    if (const char *out = std::getenv("TOLVA_CANARY_QWEN_WRITE_SEEDS")) {
        ModelRecipe r;
        // One layer on each side and a short context keep the seed files small and the runs quick.
        r.dims.enc_layers = r.dims.dec_layers = 1;
        r.dims.max_positions = 400;
        r.matrix_type = GGML_TYPE_F16;
        ASSERT_TRUE(write_model(dir.file("seed.gguf"), r, nullptr));
        const std::string model = read_bytes(dir.file("seed.gguf"));
        for (const auto &[suffix, mode] : {std::pair{"", 0}, std::pair{"_copied", 2}, std::pair{"_cpu", 9},
                                           std::pair{"_metadata", 4}}) {
            // A seed is one mode byte followed by the model file's bytes, so the four seeds share
            // one model and differ in their first byte and file name.
            ASSERT_TRUE(write_bytes(std::string(out) + "/canary_qwen_gguf" + suffix,
                                    std::string(1, static_cast<char>(mode)) + model));
        }
    }
    expect_family_seeds_reach_the_run("canary_qwen", dir.file("cq.gguf"), 61, 24);
}

} // namespace
} // namespace tolva::test::canary_qwen
