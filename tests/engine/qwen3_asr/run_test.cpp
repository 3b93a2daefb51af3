// The qwen3_asr single run through the family's hooks against the double-precision reference: the
// encoder, the prompt with the audio in place of its placeholders, the prefill and the greedy tokens;
// fused and plain attention, a language header, a reused larger cache, and the context checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/model.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run.h"
#include "blocks/repetition.h"
#include "causal_lm_reference.h"
#include "lm_greedy.h"
#include "child_process.h"
#include "core/threads.h"
#include "graph_check.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::qwen3_asr {
namespace {

namespace qa = transcribe::qwen3_asr;
namespace ref = tolva::test::reference;

// Holds the two sides of a comparison: the weights as written, for the reference, and the model
// loaded from that same file, for the engine. The file is needed only inside the constructor.
struct Fixture {
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    Dims dims;
    explicit Fixture(const ModelRecipe &recipe) : dims(recipe.dims) {
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, recipe, &values));
        EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
    }
    qa::QwenAsrModel &m() { return static_cast<qa::QwenAsrModel &>(*model); }
};

using Expected = ref::LmGreedy;

// The reference run: front end (the model's own), encoder, prompt rows, greedy decode with the
// engine's stop rules.
ref::DecoderReference decoder_of(Fixture &f) {
    // The layer sizes come from the recipe, the vocabulary size from the loaded model's
    // hyperparameters.
    const ref::DecoderShape shape{f.dims.hidden, f.dims.heads, f.dims.kv_heads, f.dims.head_dim, f.dims.intermediate,
                                  1e-6, 1000000.0};
    return ref::dec_blocks_decoder(f.values, f.dims.dec_layers, shape, f.m().hp.dec_vocab_size);
}

// Feeds the chat prompt around `audio` (the audio rows, [H, T]); answers the last row's hidden state
// and the prompt's length.
ref::Vec feed_prompt(Fixture &f, ref::DecoderReference &dec, const Seq &audio, const std::vector<int32_t> &language_ids,
                     int &T_prompt) {
    const qa::QwenAsrModel &m = f.m();
    const qa::ChatTokens &c = m.chat;
    // The same layout as build_prompt_tokens with an empty system turn, written out again so that
    // the two can be checked against each other. These nine tokens put the first audio row at
    // position 9, a number the prefill test uses directly.
    std::vector<int32_t> before = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user,
                                   c.newline, m.hp.audio_start_token_id};
    std::vector<int32_t> after = {m.hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline};
    after.insert(after.end(), language_ids.begin(), language_ids.end());
    ref::Vec h;
    // The decoder takes one row per call and moves on by one position, so the three loops have to
    // run in prompt order. The audio rows go in as they are, without a token lookup. With 7 audio
    // rows and no language the prompt has 9 + 7 + 6 = 22 positions.
    for (int32_t id : before) h = dec.feed(dec.embedding(id));
    for (int64_t t = 0; t < audio.T; ++t) h = dec.feed(ref::frame(audio, t, 0));
    for (int32_t id : after) h = dec.feed(dec.embedding(id));
    T_prompt = static_cast<int>(before.size() + after.size() + static_cast<size_t>(audio.T));
    return h;
}

Expected reference_run(Fixture &f, const std::vector<float> &pcm, const std::vector<int32_t> &language_ids) {
    const qa::QwenAsrModel &m = f.m();
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    // The spectrogram is the engine's own, so a difference found by these tests lies after the
    // front end.
    EXPECT_EQ(m.mel->compute(pcm.data(), pcm.size(), mel, n_mels, frames, 1), TRANSCRIBE_OK);
    const EncoderStages enc = reference_encoder(f.values, f.dims, mel, frames);
    ref::DecoderReference dec = decoder_of(f);
    const int T = static_cast<int>(enc.proj.T);
    int T_prompt = 0;
    ref::Vec h = feed_prompt(f, dec, enc.proj, language_ids, T_prompt);
    // The rule of decode_budget with 80 ms per position and twelve tokens a second. For 7
    // positions it gives trunc(6.72) = 6, raised to 256, and then the room left in the context
    // caps it. Both sides need the same limit, or one could stop earlier than the other.
    const int max_new = std::min(std::max(static_cast<int>(std::trunc(80.0 * T / 1000.0 * 12.0)), 256),
                                 m.hp.dec_max_position_embeddings - T_prompt);

    return ref::greedy_with_stop_rules(dec, h, m.hp.eos_token_id, max_new);
}

std::string text_of(const qa::QwenAsrModel &m, std::vector<int32_t> tokens) {
    // The reference's list can end with the end token, which the engine's raw text doesn't
    // contain. Only a last one is removed, from the copy taken by value.
    if (!tokens.empty() && tokens.back() == m.hp.eos_token_id) tokens.pop_back();
    return m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
}

transcribe_run_params params_with(const char *language) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    return p;
}

// A seed whose decode ends at the end token after 34 tokens without a language and 16 with one (its
// end-token embedding scaled by 3 so that the random model stops), every greedy choice ahead of the
// runner-up by more than 1 %.
ModelRecipe ending_recipe() {
    ModelRecipe r;
    r.seed = 973;
    const int32_t eos = vocab_of(r).id("<|im_end|>");
    const int64_t H = r.dims.hidden;
    // Captures by value, because the recipe keeps this function after eos and H have gone out of
    // scope.
    r.edit_values = [=](const std::string &name, std::vector<float> &v) {
        if (name != "dec.token_embd.weight") return;
        // The embedding table holds H values per token, so the end token's row starts at eos * H.
        // The other rows stay as seeded.
        for (int64_t i = 0; i < H; ++i) v[static_cast<size_t>(eos * H + i)] *= 3.0f;
    };
    return r;
}

// A seed whose decode runs 21 tokens without a language and 8 with one before the repetition guard
// stops it, every greedy choice ahead of the runner-up by at least half a percent.
ModelRecipe repeating_recipe() {
    ModelRecipe r;
    r.seed = 2040;
    return r;
}

TEST(Qwen3AsrRun, GreedyTokensMatchTheReference) {
  // One recipe for each way to stop before the budget runs out: the end token, which gives an OK
  // status, and the repetition guard, which gives an error.
  for (const auto &[recipe, status] : {std::pair{ending_recipe(), TRANSCRIBE_OK},
                                       std::pair{repeating_recipe(), TRANSCRIBE_ERR_OUTPUT_REPETITION}}) {
    Fixture f(recipe);
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> pcm = noisy_sine(8000, 5); // 50 frames: chunks of 16, 16, 16 and 2
    for (const char *language : {static_cast<const char *>(nullptr), "de"}) {
        std::vector<int32_t> language_ids;
        // The ids come from the engine's own encoder and go to the reference as well, so a wrong
        // header would pass here; prompt_test.cpp checks it.
        if (language != nullptr) { ASSERT_EQ(qa::encode_language_prefix(f.m().vocab, language, language_ids), 0); }
        const Expected want = reference_run(f, pcm, language_ids);
        // The engine computes in lower precision than the reference. Where two logits nearly tie,
        // rounding alone could change the chosen token and with it the rest of the text, so the
        // clip must keep its margins wide enough for the comparison to mean something.
        ASSERT_GT(want.min_margin, 5e-3) << "the fixture's argmax margins are too narrow to compare";
        // Guards against a comparison that passes because there is hardly any output.
        ASSERT_GE(want.tokens.size(), 8u);
        ASSERT_EQ(want.status, status);
        for (bool flash : {true, false}) {
            SessionPtr session = new_session(f.model.get());
            ASSERT_NE(session, nullptr);
            auto &s = static_cast<qa::QwenAsrSession &>(*session);
            // Set by hand after the session is made, so that the fused and the plain attention are
            // both run whatever the session chose for itself.
            s.flash_dec = s.flash_enc = flash;
            const transcribe_run_params p = params_with(language);
            // A stop by the repetition guard returns an error and still leaves a result: the text,
            // the flag and the segment below are checked for both statuses.
            EXPECT_EQ(qa::run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), want.status);
            EXPECT_EQ(s.raw_text, text_of(f.m(), want.tokens)) << "flash " << flash;
            EXPECT_TRUE(s.has_result);
            ASSERT_EQ(s.segments.size(), 1u);
            // The 8000 samples last 500 ms, and the one segment covers the clip up to its end.
            EXPECT_EQ(s.segments[0].t1_ms, 500);
            EXPECT_EQ(s.segments[0].text, s.full_text);
        }
    }
  }
}

// A cache left larger by an earlier run is zeroed and reused, and gives the same text.
TEST(Qwen3AsrRun, AReusedLargerCacheGivesTheSameText) {
    Fixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> pcm = noisy_sine(4800, 9);
    SessionPtr fresh = new_session(f.model.get()), reused = new_session(f.model.get());
    ASSERT_TRUE(fresh && reused);
    auto &r = static_cast<qa::QwenAsrSession &>(*reused);
    ASSERT_EQ(r.kv_cache.capacity, 2048);
    // The status is kept and not checked for success. A random model may stop in several ways;
    // what counts is that the reused session stops in the same one.
    const int a = qa::run(fresh.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    const std::vector<float> other = noisy_sine(9600, 3);
    // Fills the cache with the rows of a longer clip. The status is of no interest: the run is
    // there to leave old keys and values behind that the next one must not see.
    qa::run(reused.get(), other.data(), static_cast<int>(other.size()), nullptr);
    EXPECT_EQ(qa::run(reused.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), a);
    // The capacity is the same as at the start, so the runs between didn't leave a cache of
    // another size.
    EXPECT_EQ(r.kv_cache.capacity, 2048);
    EXPECT_EQ(r.raw_text, static_cast<qa::QwenAsrSession &>(*fresh).raw_text);
}

// n_ctx exactly valid_positions + |L| + 271 passes the first check; one less is refused before any
// decoder work.
TEST(Qwen3AsrRun, ContextFitBoundary) {
    Fixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    // Of the 50 frames the three full chunks give 2 positions each and the last 2 frames give 1.
    const std::vector<float> pcm = noisy_sine(8000, 5); // 7 audio positions
    for (const char *language : {static_cast<const char *>(nullptr), "en"}) {
        std::vector<int32_t> language_ids;
        if (language != nullptr) { ASSERT_EQ(qa::encode_language_prefix(f.m().vocab, language, language_ids), 0); }
        // 271 is the 15 fixed prompt tokens plus the reserve of 256 for the answer. Without a
        // language the limit is 7 + 0 + 271 = 278: a prompt of 22 and 256 new tokens fill it
        // exactly.
        const int exact = 7 + static_cast<int>(language_ids.size()) + 271;
        const transcribe_run_params p = params_with(language);
        for (int n_ctx : {exact, exact - 1}) {
            SessionPtr session = new_family_session(qa::arch, f.model.get(), 1, n_ctx, 1);
            ASSERT_NE(session, nullptr);
            LogCapture log;
            const int st = qa::run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
            if (n_ctx == exact) {
                // The run may still end with another status, such as a stop by repetition, so the
                // test asks only that the length is not the reason and that a result was stored.
                EXPECT_NE(st, TRANSCRIBE_ERR_AUDIO_TOO_LONG) << n_ctx;
                EXPECT_TRUE(static_cast<qa::QwenAsrSession &>(*session).has_result);
            } else {
                EXPECT_EQ(st, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
                // The message counts the audio apart from the other prompt tokens: 7 audio and,
                // without a language, 15 prompt tokens. It must be logged once, not again by a
                // later check.
                EXPECT_EQ(log.count_containing("qwen3_asr run: input too long — 7 audio + " +
                                               std::to_string(15 + language_ids.size()) + " prompt tokens"),
                          1u);
            }
        }
    }
}

TEST(Qwen3AsrRun, RefusalsBeforeAnyWork) {
    Fixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    SessionPtr session = new_session(f.model.get());
    ASSERT_NE(session, nullptr);
    const std::vector<float> pcm = noisy_sine(1600, 1);
    const int n = static_cast<int>(pcm.size());
    EXPECT_EQ(qa::run(session.get(), nullptr, n, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(qa::run(session.get(), pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    LogCapture log;
    const transcribe_run_params upper = params_with("EN");
    EXPECT_EQ(qa::run(session.get(), pcm.data(), n, &upper), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"EN\""));
    // The refused language leaves the session without a result, so a caller can't take an empty
    // transcript for an answer.
    EXPECT_FALSE(static_cast<qa::QwenAsrSession &>(*session).has_result);

    // A file whose encoder window is 0 loads and every run refuses it.
    ModelRecipe zero;
    // A window of 0 makes the chunk length 0, and no number of positions can be derived from it.
    zero.overrides["stt.qwen3_asr.encoder.n_window"] = uint32_t{0};
    Fixture z(zero);
    ASSERT_NE(z.model, nullptr);
    SessionPtr zs = new_session(z.model.get());
    ASSERT_NE(zs, nullptr);
    EXPECT_EQ(qa::run(zs.get(), pcm.data(), n, nullptr), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(log.count_containing("qwen3_asr run: encoder timing is degenerate (n_mel_frames="), 1u);

    ModelPtr header_only;
    TempDir dir;
    ASSERT_TRUE(write_model(dir.file("h.gguf"), ModelRecipe{}, nullptr));
    ASSERT_EQ(load_model(dir.file("h.gguf"), header_only, true), TRANSCRIBE_OK);
    SessionPtr hs = new_session(header_only.get());
    // A model loaded with the third argument true may or may not give a session. If it does, the
    // run must refuse it.
    if (hs != nullptr) { EXPECT_EQ(qa::run(hs.get(), pcm.data(), n, nullptr), TRANSCRIBE_ERR_INVALID_ARG); }
}

// The prefill graph alone on the reference encoder's embeddings: the spliced rows and the last
// position's logits at each weight type.
TEST(Qwen3AsrRun, PrefillMatchesTheReferenceAtEveryWeightType) {
    const struct {
        const char *name;
        ggml_type type;
        double tol;
    } cases[] = {{"f32", GGML_TYPE_F32, 1e-4}, {"f16", GGML_TYPE_F16, 5e-3}, {"q8_0", GGML_TYPE_Q8_0, 5e-2}};
    for (const auto &c : cases) {
        ModelRecipe recipe;
        recipe.matrix_type = c.type;
        Fixture f(recipe);
        ASSERT_NE(f.model, nullptr) << c.name;
        const qa::QwenAsrModel &m = f.m();
        // Seeded values stand in for a spectrogram, since the test begins behind the front end.
        // The 40 frames make chunks of 16, 16 and 8, which give 2 + 2 + 1 = 5 audio rows and a
        // prompt of 20.
        const std::vector<float> mel = seeded_values(31, static_cast<size_t>(40) * f.dims.mels);
        const EncoderStages enc = reference_encoder(f.values, f.dims, mel, 40);
        ref::DecoderReference dec = decoder_of(f);
        int T_prompt = 0;
        const ref::Vec want = dec.logits(feed_prompt(f, dec, enc.proj, {}, T_prompt));

        std::vector<int32_t> prompt;
        std::vector<int64_t> audio_positions;
        const int T_enc = static_cast<int>(enc.proj.T);
        qa::build_prompt_tokens(m.hp, m.chat, T_enc, {}, nullptr, prompt, audio_positions);
        // Compares the length of the engine's layout with the reference's own before the buffers
        // are sized from it.
        ASSERT_EQ(static_cast<int>(prompt.size()), T_prompt);
        SessionPtr session = new_session(f.model.get());
        auto &s = static_cast<qa::QwenAsrSession &>(*session);
        for (bool flash : {true, false}) {
            GraphCtx ctx;
            // The prompt is described as three parts: 9 tokens before the audio, T_enc audio rows
            // and the rest after it, here 20 - 9 - 5 = 6. They must add up to T_prompt.
            const qa::PrefillGraph g = qa::build_prefill_graph(ctx.ctx, m.w, m.hp, s.kv_cache, T_prompt, T_enc, 9,
                                                               T_prompt - 9 - T_enc, flash, true, 0, 1);
            ASSERT_NE(g.graph, nullptr);
            Scheduler sched;
            sched.make(f.m().plan.backends);
            // Has to come before the allocation. Without the mark the allocator may give this
            // intermediate tensor's memory to a later one, and the rows read back below would be
            // overwritten.
            ggml_set_output(g.audio_injected);
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
            // The reference's rows are doubles and the graph's input holds floats. The exact
            // comparison further down uses this converted copy.
            std::vector<float> audio(enc.proj.v.begin(), enc.proj.v.end());
            std::vector<int32_t> pos(static_cast<size_t>(T_prompt));
            for (int i = 0; i < T_prompt; ++i) pos[static_cast<size_t>(i)] = i;
            const std::vector<ggml_fp16_t> mask = qa::causal_prompt_mask(T_prompt);
            // The inputs can be filled only now, because the tensors have no memory before the
            // graph is allocated.
            ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            transcribe::configure_sched_n_threads(sched, 1);
            ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
            EXPECT_LT(rel_diff(tensor_values(g.logits), want), c.tol) << c.name << " flash " << flash;
            // The audio rows are the embeddings as given; the rows around them the token embeddings.
            const std::vector<float> rows = tensor_values(g.audio_injected);
            const size_t H = static_cast<size_t>(f.dims.hidden);
            // Exact equality, not a tolerance: the rows must be put in place unchanged, starting 9
            // * H values into the prompt.
            EXPECT_TRUE(std::equal(audio.begin(), audio.end(), rows.begin() + static_cast<std::ptrdiff_t>(9 * H)));
            const std::vector<float> &embd = f.values.at("dec.token_embd.weight").values;
            // The last prompt token follows the audio, so its row shows that the splice ended in
            // the right place and left the token embeddings behind it alone.
            const size_t last = static_cast<size_t>(T_prompt - 1), id = static_cast<size_t>(prompt.back());
            EXPECT_TRUE(std::equal(rows.begin() + static_cast<std::ptrdiff_t>(last * H), rows.end(),
                                   embd.begin() + static_cast<std::ptrdiff_t>(id * H)))
                << c.name;
        }
    }
}

// The worker loads the fixture through the engine's table and writes the reference's transcript.
TEST(Qwen3AsrRun, WorkerTranscribesEndToEnd) {
    TempDir dir;
    const std::string path = dir.file("q.gguf");
    std::map<std::string, TensorValues> values;
    // The worker is a separate process and needs a file that exists while it runs, whereas the
    // Fixture's path is local to its constructor. Both are written from the same seeded recipe, so
    // the reference below describes the worker's model too.
    ASSERT_TRUE(write_model(path, ending_recipe(), &values));
    Fixture f(ending_recipe());
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 5);
    for (const char *language : {"auto", "de"}) {
        std::vector<int32_t> language_ids;
        // "auto" puts no header in the prompt, so the answer's own header is read. A named
        // language is sent as ids, and parse_answer is told so.
        const bool named = std::string(language) != "auto";
        if (named) { ASSERT_EQ(qa::encode_language_prefix(f.m().vocab, language, language_ids), 0); }
        const Expected want = reference_run(f, clip, language_ids);
        ASSERT_EQ(want.status, TRANSCRIBE_OK);
        const std::string text = qa::parse_answer(text_of(f.m(), want.tokens), named).full_text;
        const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
        // The commands are JSON lines, but the audio follows its line as raw floats, 8000 * 4 =
        // 32000 bytes, with no separator before the quit command. The sample count is what tells
        // where the audio ends, so it has to match the bytes exactly.
        const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\",\"language\":\"" + language +
                                  "\"}\n{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(clip.size()) + "}\n" +
                                  pcm + "{\"cmd\":\"quit\"}\n";
        // Holds OpenMP and OpenBLAS to one thread each in the worker.
        const auto r = run_process(TOLVA_WORKER_PATH, {}, input,
                                   {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}}, 300);
        // One reply line for each of the three commands, in order. Comparing the whole output also
        // catches anything else printed to standard output, which would break the protocol.
        EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(text) + "\n" + worker::reply_ok() + "\n")
            << language;
        EXPECT_EQ(r.exit_status, 0);
    }
}

// The loader fuzz target's seeds (one encoder and one decoder layer, F16 matrices) reach the run, and
// damaged copies give statuses.
TEST(Qwen3AsrRun, LoaderSeedsReachTheRun) {
    TempDir dir;
    expect_family_seeds_reach_the_run("qwen3_asr", dir.file("q.gguf"), 58, 24);
}

} // namespace
} // namespace tolva::test::qwen3_asr
