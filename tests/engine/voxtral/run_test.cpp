// The voxtral single run through the family's hooks: the greedy text against the double-precision
// reference for each prompt kind, the context and budget limits, chunked prefill, the cache that grows
// while an instruction's answer runs on, the run-time refusals, the worker and the fuzz seeds; the batch
// run against single runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "arch/voxtral/encoder.h"
#include "arch/voxtral/model.h"
#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run.h"
#include "blocks/causal_lm_cache.h"
#include "child_process.h"
#include "log_capture.h"
#include "loader_seed.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::voxtral {
namespace {

namespace vx = transcribe::voxtral;
namespace ref = tolva::test::reference;

// A written and fully loaded model together with the weight values the reference needs. Sessions
// point at the model, so tests declare them after this object and they are destroyed first.
struct Loaded {
    TempDir dir;
    Values values;
    ModelPtr model;
    explicit Loaded(const ModelRecipe &r = ModelRecipe{}) {
        const std::string path = dir.file("m.gguf");
        // gtest's fatal assertions cannot be used in a constructor, so a failure here is recorded
        // and construction goes on. A test that expects trouble checks the model pointer itself.
        EXPECT_TRUE(write_model(path, r, &values));
        EXPECT_EQ(load_model(path, model), 0);
    }
    const vx::VoxtralModel &m() const { return static_cast<const vx::VoxtralModel &>(*model); }
};

struct Outcome {
    int status = -1;
    std::string raw, full;
};

// Calls the family's hook directly, without the engine's public interface in between. The texts
// are copied out because the next run on the session clears them.
Outcome run_once(transcribe_session *s, const std::vector<float> &clip, const transcribe_run_params *p = nullptr) {
    s->clear_result();
    // Both flags are set back by hand so that what a test reads afterwards belongs to this run,
    // also when a session is used again.
    s->truncated = s->repetition = false;
    Outcome o;
    o.status = family_hooks().run(s, clip.data(), static_cast<int>(clip.size()), p);
    o.raw = s->raw_text;
    o.full = s->full_text;
    return o;
}

// The statuses after which a text exists. A random model may never choose the end token, so
// running out of budget or repeating itself counts as decoded too.
bool decoded(int st) {
    return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION;
}

// Starts from the library's defaults and stores only the pointers, so the strings must outlive the
// run; the callers pass literals.
transcribe_run_params params_of(int32_t task, const char *language, const char *target, const char *prompt) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = task;
    p.language = language;
    p.target_language = target;
    p.prompt = prompt;
    return p;
}

// Drops one end token from the back before decoding, because the reference keeps it in its list
// and the run's text leaves it out.
std::string text_of(const vx::VoxtralModel &m, std::vector<int32_t> tokens) {
    if (!tokens.empty() && tokens.back() == m.hp.eos_token_id) tokens.pop_back();
    return m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
}

// Sets a variable for one scope. The name is kept as a pointer and must outlive the object; the
// destructor removes the variable and does not bring back a value it had earlier.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char *name_;
};

// The output head with the end token's row scaled: the random model then ends its answers by itself.
// Seed 104 with the row doubled ends each prompt kind after a few tokens whose choices lead the
// runner-up by more than half a percent; seed 100 with the row times -3 ends at once.
ModelRecipe ending_recipe(float scale, uint32_t seed = 100) {
    ModelRecipe r;
    r.seed = seed;
    const int32_t eos = vocab_of(r).id("</s>");
    const int64_t H = r.dims.hidden;
    // Captures by value because the recipe runs the edit after this function has returned.
    r.edit_values = [=](const std::string &name, std::vector<float> &v) {
        if (name != "dec.output.weight") return;
        // A token's row is H consecutive values, and scaling it scales that token's logit by the
        // same factor. A logit of 1.5 becomes 3.0 with factor 2, a negative one turns positive
        // with -3, and factor 0 fixes it at 0, where any positive rival beats it.
        for (int64_t i = 0; i < H; ++i) v[static_cast<size_t>(eos * H + i)] *= scale;
    };
    return r;
}

// Three windows of 640 samples, the last one mostly padding: 12 audio tokens.
const std::vector<float> &clip() {
    // One static object serves all tests, so pointers to it stay valid in the batch lists below.
    static const std::vector<float> pcm = noisy_sine(1500, 5u);
    return pcm;
}

// The prompt a request should give, spelt out from the vocabulary: the specials, the placeholders and
// the text the tokenizer makes of the hint or the instruction.
vx::Prompt expected_prompt(const vx::VoxtralModel &m, const ModelRecipe &r, int N, const char *hint,
                           const char *instruction) {
    const ByteBpeVocab v = vocab_of(r);
    vx::Prompt p;
    p.ids = {v.id("<s>"), v.id("[INST]"), v.id("[BEGIN_AUDIO]")};
    // The three control tokens above. The count returns as the 3 in the suffix formula below.
    p.prefix = 3;
    p.ids.insert(p.ids.end(), static_cast<size_t>(N), v.id("[AUDIO]"));
    std::vector<int32_t> text;
    if (instruction != nullptr) {
        // The model's own tokenizer encodes the text, so a comparison with this prompt checks the
        // layout and not the encoding.
        EXPECT_EQ(m.vocab.encode(instruction, text), 0);
        p.ids.insert(p.ids.end(), text.begin(), text.end());
        p.ids.push_back(v.id("[/INST]"));
    } else {
        p.ids.push_back(v.id("[/INST]"));
        if (hint != nullptr) {
            EXPECT_EQ(m.vocab.encode(hint, text), 0);
            p.ids.insert(p.ids.end(), text.begin(), text.end());
        }
        p.ids.push_back(v.id("[TRANSCRIBE]"));
    }
    // Everything after the audio: without a hint and with N = 12 there are 17 ids, and 17 - 12 - 3
    // = 2.
    p.suffix = static_cast<int32_t>(p.ids.size()) - N - 3;
    return p;
}

// Works out the expected text once for each prompt kind in double precision, then runs the real
// graphs twice, with and without flash attention, against that one result.
TEST(VoxtralRun, GreedyTextFollowsTheReferenceForEachPromptKind) {
    const ModelRecipe r = ending_recipe(2.0f, 104);
    Loaded l(r);
    const vx::VoxtralModel &m = l.m();
    const std::vector<double> audio = reference_embeddings(l.values, m, r.dims, clip());
    const int N = 12;
    ASSERT_EQ(audio.size(), static_cast<size_t>(N) * r.dims.hidden) << "three windows of four tokens";
    const struct {
        const char *name;
        transcribe_run_params params;
        const char *hint, *instruction;
    } cases[] = {
        {"transcription", params_of(TRANSCRIBE_TASK_TRANSCRIBE, nullptr, nullptr, nullptr), nullptr, nullptr},
        {"language hint", params_of(TRANSCRIBE_TASK_TRANSCRIBE, "fr", nullptr, nullptr), "lang:fr", nullptr},
        {"translation", params_of(TRANSCRIBE_TASK_TRANSLATE, nullptr, "pt", nullptr), nullptr,
         "Translate this to Portuguese."},
    };
    for (const auto &c : cases) {
        const vx::Prompt prompt = expected_prompt(m, r, N, c.hint, c.instruction);
        // A new decoder for each case, since it keeps the positions it has been fed.
        ref::DecoderReference dec = reference_decoder(l.values, r.dims, m.hp);
        const ref::Vec h = feed_prompt(dec, prompt, audio, r.dims.hidden);
        // 12 audio tokens are fewer than the floor of 448, and the context has far more room left,
        // so the floor is the budget for all three prompts.
        const int32_t budget = vx::transcription_budget(N, m.hp.dec_max_position_embeddings,
                                                        static_cast<int64_t>(prompt.ids.size()));
        EXPECT_EQ(budget, 448) << c.name;
        const ref::LmGreedy want = ref::greedy_with_stop_rules(dec, h, m.hp.eos_token_id, budget);
        // The graphs compute in lower precision than the reference. If two candidates were nearly
        // level, a rounding difference could pick another token and the texts would differ without
        // a fault.
        ASSERT_GT(want.min_margin, 5e-3) << c.name << ": argmax margins too narrow to compare";
        // More than one token means that at least one step ran after the prefill.
        ASSERT_GT(want.tokens.size(), 1u) << c.name;
        for (bool flash : {true, false}) {
            SessionPtr session = new_session(l.model.get());
            auto &s = static_cast<vx::VoxtralSession &>(*session);
            s.flash_enc = s.flash_dec = flash;
            const Outcome o = run_once(session.get(), clip(), &c.params);
            EXPECT_EQ(o.status, want.status) << c.name;
            EXPECT_EQ(o.raw, text_of(m, want.tokens)) << c.name << (flash ? " flash" : " plain");
            // The raw text keeps its surrounding white space; only the full text and the segment
            // are trimmed.
            EXPECT_EQ(o.full, vx::trimmed(o.raw)) << c.name;
            EXPECT_TRUE(s.has_result);
            EXPECT_EQ(s.returned_timestamp_kind, 0);
            ASSERT_EQ(s.segments.size(), 1u);
            EXPECT_EQ(s.segments[0].text, o.full);
            EXPECT_EQ(s.segments[0].t0_ms, 0);
            // The end time comes from the clip's own 1500 samples and not from the 1920 after
            // padding: 1500000 / 16000 is 93 ms after integer division.
            EXPECT_EQ(s.segments[0].t1_ms, 1500 * 1000 / 16000);
            EXPECT_EQ(s.repetition, want.status == TRANSCRIBE_ERR_OUTPUT_REPETITION);
            EXPECT_EQ(s.audio_embd.size(), audio.size());
        }
    }
}

// White space inside the text has to survive, and a text of nothing else becomes empty.
TEST(VoxtralRun, TheFullTextLosesOnlySurroundingWhiteSpace) {
    EXPECT_EQ(vx::trimmed(" \t hello world \n"), "hello world");
    EXPECT_EQ(vx::trimmed("hello"), "hello");
    EXPECT_EQ(vx::trimmed(" \n "), "");
    EXPECT_EQ(vx::trimmed(""), "");
}

// An immediate end is a success: the status is OK and there is a result with one segment, whose
// text is empty.
TEST(VoxtralRun, AFirstEndTokenGivesAnEmptyText) {
    Loaded l(ending_recipe(-3.0f));
    SessionPtr s = new_session(l.model.get());
    const Outcome o = run_once(s.get(), clip());
    EXPECT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.raw, "");
    EXPECT_TRUE(s->has_result);
    ASSERT_EQ(s->segments.size(), 1u);
    EXPECT_EQ(s->segments[0].text, "");
    EXPECT_EQ(static_cast<vx::VoxtralSession &>(*s).kv_cache.used, static_cast<int32_t>(12 + 5))
        << "only the prompt's rows: no step ran";
}

TEST(VoxtralRun, ChunkedPrefillGivesTheSingleResult) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    // The reference result uses the same session as the chunked runs below, which also shows that
    // a run does not depend on the cache contents left by the one before.
    const Outcome single = run_once(s.get(), clip());
    ASSERT_TRUE(decoded(single.status));
    // Chunks ending in the prefix, inside the audio and in the suffix.
    for (const char *chunk : {"2", "5", "16"}) {
        // The variable is set between runs of one session, so the run must read it each time. The
        // prompt has 17 positions: chunks of 2 first end inside the three prefix ids, chunks of 5
        // end inside the audio and then exactly at its end, and 16 leaves a last chunk of one id.
        ScopedEnv env("TRANSCRIBE_PREFILL_CHUNK", chunk);
        const Outcome chunked = run_once(s.get(), clip());
        EXPECT_EQ(chunked.status, single.status) << chunk;
        EXPECT_EQ(chunked.raw, single.raw) << chunk;
    }
}

TEST(VoxtralRun, PromptAtTheContextLessTheReserveRunsAndOneMoreIsTooLong) {
    Loaded l;
    // Twelve audio tokens, three ids before them and two after.
    const int T = 12 + 5;
    // 17 + 448 = 465 positions is the smallest context that takes this prompt with its full
    // reserve. The next session has 464 and is refused before anything is decoded.
    SessionPtr fits = new_session(l.model.get(), 1, 1, T + 448);
    EXPECT_TRUE(decoded(run_once(fits.get(), clip()).status));
    SessionPtr short_ctx = new_session(l.model.get(), 1, 1, T + 447);
    LogCapture log;
    EXPECT_EQ(run_once(short_ctx.get(), clip()).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_FALSE(short_ctx->has_result);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "voxtral run: input too long — 12 audio tokens + 5 prompt exceed the 464-token context "
                             "(need 465 incl. generation reserve). Shorten the audio (see "
                             "transcribe_capabilities.max_audio_ms) or split it into segments."));
}

TEST(VoxtralRun, BudgetsFollowTheAudioAndTheContext) {
    // The budget is the larger of 448 and the audio token count, cut to what the context leaves
    // after the prompt and never below zero. The third row has 1500 - 1005 = 495 left; in the
    // fourth the prompt is longer than the context.
    EXPECT_EQ(vx::transcription_budget(12, 4096, 17), 448);
    EXPECT_EQ(vx::transcription_budget(1000, 4096, 1005), 1000);
    EXPECT_EQ(vx::transcription_budget(1000, 1500, 1005), 495);
    EXPECT_EQ(vx::transcription_budget(12, 100, 200), 0);
    vx::VoxtralSession s;
    vx::VoxtralHParams hp;
    hp.dec_max_position_embeddings = 4096;
    // A session that sets no context of its own gets the model's. One that does can only lower it:
    // 1000 is taken, 9000 is cut to 4096.
    EXPECT_EQ(vx::run_context(s, hp), 4096);
    s.n_ctx = 1000;
    EXPECT_EQ(vx::run_context(s, hp), 1000);
    s.n_ctx = 9000;
    EXPECT_EQ(vx::run_context(s, hp), 4096);
}

// These files pass every load check and fail only once a clip is run, because the mismatch lies
// between what the front end delivers and what the encoder takes.
TEST(VoxtralRun, RunTimeRefusals) {
    const struct {
        const char *name;
        const char *key;
        uint32_t value;
        const char *message;
    } cases[] = {
        {"front end bins differ from the encoder's", "stt.frontend.num_mels", 20, "voxtral run: mel bins 20 != 16"},
        {"one frame fewer than the window needs", "stt.frontend.nb_max_frames", 17,
         "voxtral run: mel frames 16 < 1*17"},
        {"frames per window do not halve to the positions", "stt.frontend.nb_max_frames", 14,
         "voxtral encoder: T_enc=7 != max_source_positions=8 (mel must be padded to 16 frames)"},
    };
    for (const auto &c : cases) {
        ModelRecipe r;
        r.overrides[c.key] = c.value;
        Loaded l(r);
        // The fixture only records a failed load, so the pointer needs its own check before a
        // session is made.
        ASSERT_NE(l.model, nullptr) << c.name;
        SessionPtr s = new_session(l.model.get());
        LogCapture log;
        // The clip of 600 samples fills one window, hence the 1*17 in the second message. In the
        // third case 14 frames halve to 7 positions where the encoder has 8.
        EXPECT_EQ(run_once(s.get(), noisy_sine(600, 3u)).status, TRANSCRIBE_ERR_GGUF) << c.name;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
        EXPECT_FALSE(s->has_result) << c.name;
    }
}

TEST(VoxtralRun, BadArgumentsAndAbortAreRefused) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    const float x = 0.0f;
    EXPECT_EQ(family_hooks().run(nullptr, &x, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(family_hooks().run(s.get(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(family_hooks().run(s.get(), &x, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // Stopped before any work, and between windows.
    for (int allowed : {0, 1}) {
        // The callback says stop once it has been called more often than allowed: with 0 at the
        // first call, with 1 at the second, by which time the run has started.
        int calls = 0;
        struct Counter {
            int *calls;
            int allowed;
        } counter{&calls, allowed};
        // The field is a plain function pointer, so the lambda captures nothing and reaches its
        // counter through the user data.
        s->abort_callback = [](void *u) {
            auto *c = static_cast<Counter *>(u);
            return ++*c->calls > c->allowed;
        };
        s->abort_user_data = &counter;
        // Cleared so that the second round cannot pass on the flag the first one left.
        s->aborted = false;
        EXPECT_EQ(run_once(s.get(), clip()).status, TRANSCRIBE_ERR_ABORTED) << allowed;
        EXPECT_TRUE(s->aborted);
        EXPECT_FALSE(s->has_result);
    }
    // The counter was local to the loop body, so the callback must be gone before the session runs
    // again.
    s->abort_callback = nullptr;
    // The model's front end is gone.
    auto &m = const_cast<vx::VoxtralModel &>(l.m());
    // The model object itself is not const, so casting the reference is allowed. This comes last
    // because the model cannot run any more afterwards.
    m.mel.reset();
    LogCapture log;
    EXPECT_EQ(run_once(s.get(), clip()).status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral run: model has no MelFrontend"));
}

// Decodes that never meet the end token: the transcription stops at its budget (the prefill's token
// counted), and an instruction, whose budget is the whole remaining context, outgrows the cache it
// started with, which grows and gives the tokens of a run that started with a cache large enough.
// The repetition guard switches off once per process, so the test runs this binary again with
// TRANSCRIBE_NO_REPETITION_GUARD set and only the child body below.
TEST(VoxtralBudget, ADecodeWithoutEndRunsToItsBudgetAndGrowsTheCache) {
    // The child process has the variable set and takes this branch; the parent skips it and starts
    // the child further down.
    if (std::getenv("TRANSCRIBE_NO_REPETITION_GUARD") != nullptr) {
        // The end token's logit is always 0 here, so any token with a positive logit wins over it.
        Loaded l(ending_recipe(0.0f));
        // Must lie above the 1024 positions the small cache starts with, or the run would never
        // outgrow it.
        const int n_ctx = 1100;
        {
            SessionPtr s = new_session(l.model.get());
            LogCapture log;
            const Outcome o = run_once(s.get(), clip());
            EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            EXPECT_TRUE(s->truncated);
            EXPECT_TRUE(s->has_result);
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                                     "voxtral run: output truncated at 448 tokens — decode reached the generation "
                                     "budget before end-of-stream; the transcript may be incomplete."));
        }
        const transcribe_run_params p = params_of(TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, "Translate this");
        SessionPtr large = new_session(l.model.get(), 1, 1, n_ctx);
        const Outcome want = run_once(large.get(), clip(), &p);
        EXPECT_EQ(want.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        // The large cache kept the capacity it was made with, so this run never had to grow and
        // can serve as the reference.
        EXPECT_EQ(static_cast<vx::VoxtralSession &>(*large).kv_cache.capacity, 4096);

        SessionPtr small = new_session(l.model.get(), 1, 1, n_ctx);
        auto &s = static_cast<vx::VoxtralSession &>(*small);
        const vx::VoxtralHParams &hp = l.m().hp;
        // Swaps the session's cache for one of 1024 positions in the same layout. The old one is
        // released first because kv_init fills the same object.
        s.kv_cache.free();
        ASSERT_TRUE(transcribe::causal_lm::kv_init(s.kv_cache, l.m().plan.primary, 1024, hp.dec_n_kv_heads,
                                                   hp.dec_head_dim, hp.dec_n_layers, GGML_TYPE_F32));
        LogCapture log;
        const Outcome grown = run_once(small.get(), clip(), &p);
        EXPECT_EQ(grown.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(s.kv_cache.capacity, n_ctx) << "grown past the first 1024 positions, up to the context";
        // The default recipe is enough here: ending_recipe changes the seed and the values but not
        // the vocabulary or the layout of the prompt.
        const int T_instruct =
            static_cast<int>(expected_prompt(l.m(), ModelRecipe{}, 12, nullptr, "Translate this").ids.size());
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                                 "voxtral run: output truncated at " + std::to_string(n_ctx - T_instruct) +
                                     " tokens — decode reached the generation budget before end-of-stream; the "
                                     "transcript may be incomplete."))
            << "the budget is the whole context after the prompt";
        // Equal texts show that the rows written before the growth were carried over. A lost or
        // shifted row would change the tokens chosen after it.
        EXPECT_EQ(grown.raw, want.raw);
        EXPECT_FALSE(grown.raw.empty());
        return;
    }
    // /proc/self/exe is this test binary. The filter picks only this test, and the variable sends
    // the child into the branch above, so it does not start a child in turn.
    const ProcessResult r = run_process("/proc/self/exe", {"--gtest_filter=VoxtralBudget.*"}, "",
                                        {{"TRANSCRIBE_NO_REPETITION_GUARD", "1"}, {"OMP_THREAD_LIMIT", "1"}}, 300);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // gtest also exits with 0 when the filter matches nothing, so the summary line has to prove
    // that the test ran.
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// The worker loads the fixture through the engine's table and answers the run's text.
TEST(VoxtralRun, WorkerTranscribesEndToEnd) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, ending_recipe(2.0f, 104), nullptr));
    ModelPtr model;
    ASSERT_EQ(load_model(path, model), 0);
    SessionPtr s = new_session(model.get());
    const std::vector<float> pcm = noisy_sine(2000, 29u);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // The expected answer comes from a run in this process with default parameters, on the same
    // file the worker is about to load.
    const Outcome o = run_once(s.get(), pcm, &p);
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    ASSERT_FALSE(o.full.empty());
    // The samples follow the JSON line as raw floats, 2000 * 4 = 8000 bytes. The next command
    // starts right behind them without a newline, so the sample count must match exactly.
    const std::string bytes(reinterpret_cast<const char *>(pcm.data()), pcm.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(pcm.size()) + "}\n" + bytes + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    // One reply to each command, in order: load, transcribe, quit.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(o.full) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
}

// The loader fuzz target's seeds (one encoder and one decoder layer, F16 matrices, 500 positions) reach
// the run, and damaged copies give statuses. TOLVA_VOXTRAL_WRITE_SEEDS=<dir> rewrites them.
TEST(VoxtralRun, LoaderSeedsReachTheRun) {
    TempDir dir;
    if (const char *out = std::getenv("TOLVA_VOXTRAL_WRITE_SEEDS")) {
        ModelRecipe r;
        r.dims.enc_layers = r.dims.dec_layers = 1;
        r.dims.max_positions = 500;
        r.matrix_type = GGML_TYPE_F16;
        ASSERT_TRUE(write_model(dir.file("seed.gguf"), r, nullptr));
        const std::string model = read_bytes(dir.file("seed.gguf"));
        // Each seed is one mode byte followed by the whole model file. The four files share the
        // model and differ only in that byte.
        for (const auto &[suffix, mode] : {std::pair{"", 0}, std::pair{"_copied", 2}, std::pair{"_cpu", 9},
                                           std::pair{"_metadata", 4}}) {
            ASSERT_TRUE(write_bytes(std::string(out) + "/voxtral_gguf" + suffix,
                                    std::string(1, static_cast<char>(mode)) + model));
        }
    }
    expect_family_seeds_reach_the_run("voxtral", dir.file("v.gguf"), 67, 24);
}

// The family's batch hook over the clips (a null clip is an empty entry), the session's list cleared
// as the engine clears it.
int run_batch_once(transcribe_session *s, const std::vector<const std::vector<float> *> &clips,
                   const transcribe_run_params *p) {
    // The hook adds entries to the list, so results of an earlier batch have to go first for entry
    // i to belong to clip i.
    s->batch_results.clear();
    s->truncated = false;
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (const std::vector<float> *c : clips) {
        // A null clip still takes a slot, as a null pointer with count 0, which keeps the indices
        // of the other clips in place.
        pcm.push_back(c != nullptr ? c->data() : nullptr);
        counts.push_back(c != nullptr ? static_cast<int>(c->size()) : 0);
    }
    return family_hooks().run_batch(s, pcm.data(), counts.data(), static_cast<int>(clips.size()), p);
}

// Each entry of the last batch against a single run of its clip in a session with the batch's context
// and flash switches.
void expect_single_results(const Loaded &l, transcribe_session *batch,
                           const std::vector<const std::vector<float> *> &clips, const transcribe_run_params *p,
                           const std::string &name) {
    // A fatal assertion in a helper only leaves the helper; the calling test goes on.
    ASSERT_EQ(batch->batch_results.size(), clips.size()) << name;
    for (size_t i = 0; i < clips.size(); ++i) {
        // An empty entry has no single run to compare with, so the caller checks its status
        // itself.
        if (clips[i] == nullptr) continue;
        // The context must be the batch's, because it decides both the budget and whether an
        // utterance is refused as too long.
        SessionPtr single = new_session(l.model.get(), 1, 1, batch->n_ctx);
        auto &ss = static_cast<vx::VoxtralSession &>(*single);
        const auto &bs = static_cast<const vx::VoxtralSession &>(*batch);
        ss.flash_enc = bs.flash_enc;
        ss.flash_dec = bs.flash_dec;
        const Outcome want = run_once(single.get(), *clips[i], p);
        const transcribe_session::ResultSet &got = batch->batch_results[i];
        EXPECT_EQ(got.status, want.status) << name << " utterance " << i;
        EXPECT_EQ(got.raw_text, want.raw) << name << " utterance " << i;
        EXPECT_EQ(got.full_text, want.full) << name << " utterance " << i;
        // Refused utterances are compared too: both sides must report that there is no result.
        EXPECT_EQ(got.has_result, single->has_result) << name << " utterance " << i;
        if (got.has_result) {
            ASSERT_EQ(got.segments.size(), 1u) << name;
            EXPECT_EQ(got.segments[0].text, want.full) << name;
            // The end time follows the utterance's own length, not that of the longest one in the
            // batch.
            EXPECT_EQ(got.segments[0].t1_ms, static_cast<int64_t>(clips[i]->size()) * 1000 / 16000) << name;
        }
    }
}

// Utterances of one, three and sixteen windows and an empty one share the batched graphs: each decoded
// utterance gets the single run's text and status, the empty one 1 and the one whose prompt leaves no
// room for the reserve 17, for each prompt kind the batched path serves.
TEST(VoxtralBatch, EqualsSingleRunsWithPerUtteranceStatuses) {
    Loaded l(ending_recipe(2.0f, 104));
    const std::vector<float> one = noisy_sine(640, 11u), sixteen = noisy_sine(16 * 640, 13u);
    const std::vector<const std::vector<float> *> clips = {&one, nullptr, &clip(), &sixteen};
    // 60 prompt positions beside the reserve: 16 windows (64 audio tokens) never fit, 3 always do.
    const int32_t n_ctx = 448 + 60;
    const struct {
        const char *name;
        transcribe_run_params params;
    } cases[] = {
        {"transcription", params_of(TRANSCRIBE_TASK_TRANSCRIBE, nullptr, nullptr, nullptr)},
        {"language hint", params_of(TRANSCRIBE_TASK_TRANSCRIBE, "fr", nullptr, nullptr)},
        {"translation", params_of(TRANSCRIBE_TASK_TRANSLATE, nullptr, "de", nullptr)},
    };
    for (const auto &c : cases) {
        SessionPtr s = new_session(l.model.get(), 1, 1, n_ctx);
        auto &vs = static_cast<vx::VoxtralSession &>(*s);
        LogCapture log;
        // The batch call succeeds although two entries fail; their errors are reported only in
        // their own results.
        ASSERT_EQ(run_batch_once(s.get(), clips, &c.params), TRANSCRIBE_OK) << c.name;
        EXPECT_NE(vs.kv_cache_batched.k, nullptr) << c.name << ": the batched graphs served it";
        // The cache is laid out for all four slots, the empty and the refused one included.
        EXPECT_EQ(vs.batched_n_seq, 4) << c.name;
        ASSERT_EQ(s->batch_results.size(), 4u) << c.name;
        EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG) << c.name;
        EXPECT_FALSE(s->batch_results[1].has_result) << c.name;
        EXPECT_EQ(s->batch_results[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG) << c.name;
        EXPECT_FALSE(s->batch_results[3].has_result) << c.name;
        EXPECT_EQ(log.count_containing("voxtral run_batch: utterance 3 input too long — 64 audio tokens"), 1u)
            << c.name;
        // Guards the comparison below against passing on two empty texts.
        EXPECT_FALSE(s->batch_results[2].full_text.empty()) << c.name;
        expect_single_results(l, s.get(), clips, &c.params, c.name);
    }
}

// The same batch twice keeps its batched cache and its texts; another batch size makes a new one.
TEST(VoxtralBatch, TheBatchedCacheIsKeptWhileTheBatchShapeRepeats) {
    Loaded l(ending_recipe(2.0f, 104));
    const std::vector<float> one = noisy_sine(640, 17u);
    SessionPtr s = new_session(l.model.get());
    auto &vs = static_cast<vx::VoxtralSession &>(*s);
    ASSERT_EQ(run_batch_once(s.get(), {&one, &clip()}, nullptr), TRANSCRIBE_OK);
    // The tensor's address stands for the cache: the same pointer after the next batch means that
    // it was not built anew.
    const ggml_tensor *first = vs.kv_cache_batched.k;
    ASSERT_NE(first, nullptr);
    const std::string text = s->batch_results[1].raw_text;
    // The same two clips in swapped order, so every slot now holds rows from the other clip. Entry
    // 0 must still give the text that entry 1 gave before.
    ASSERT_EQ(run_batch_once(s.get(), {&clip(), &one}, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(vs.kv_cache_batched.k, first);
    EXPECT_EQ(s->batch_results[0].raw_text, text) << "the cache left by the last batch does not leak in";
    // A third utterance changes the batch shape, and the cache is rebuilt for three sequences.
    ASSERT_EQ(run_batch_once(s.get(), {&clip(), &one, &one}, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(vs.batched_n_seq, 3);
    expect_single_results(l, s.get(), {&clip(), &one, &one}, nullptr, "three");
}

// Batches the batched graphs cannot serve run utterance by utterance, never making the batched cache,
// and give the texts single runs give under the same settings.
TEST(VoxtralBatch, SerialPathWhenTheBatchedGraphsCannotServe) {
    Loaded l(ending_recipe(2.0f, 104));
    const std::vector<float> one = noisy_sine(640, 19u);
    const transcribe_run_params transcribe = params_of(TRANSCRIBE_TASK_TRANSCRIBE, nullptr, nullptr, nullptr);
    const transcribe_run_params instruct = params_of(TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, "Say hello");
    const struct {
        const char *name;
        const char *env, *value;
        const transcribe_run_params *params;
        // Every row ends with the three-window clip, which the check on the last entry relies on.
        std::vector<const std::vector<float> *> clips;
    } cases[] = {
        {"one utterance", nullptr, nullptr, &transcribe, {&clip()}},
        {"flash attention off", "TRANSCRIBE_NO_FLASH", "1", &transcribe, {&one, &clip()}},
        {"instruct task", nullptr, nullptr, &instruct, {&one, &clip()}},
        {"an utterance longer than a prefill chunk", "TRANSCRIBE_PREFILL_CHUNK", "8", &transcribe, {&one, &clip()}},
    };
    for (const auto &c : cases) {
        // Set before the session is made and kept until the end of the pass, so the single runs
        // used for comparison see the same setting.
        std::optional<ScopedEnv> env;
        if (c.env != nullptr) env.emplace(c.env, c.value);
        SessionPtr s = new_session(l.model.get());
        auto &vs = static_cast<vx::VoxtralSession &>(*s);
        LogCapture log;
        ASSERT_EQ(run_batch_once(s.get(), c.clips, c.params), TRANSCRIBE_OK) << c.name;
        // The batched cache is made on first use, so a null tensor shows that the batch ran
        // serially.
        EXPECT_EQ(vs.kv_cache_batched.k, nullptr) << c.name;
        expect_single_results(l, s.get(), c.clips, c.params, c.name);
        EXPECT_FALSE(s->batch_results.back().raw_text.empty()) << c.name;
        // With chunks of 8, the 12 audio tokens of utterance 1 alone are already too many, whereas
        // utterance 0 has only 4. The whole batch goes serial for that one utterance.
        if (c.env != nullptr && std::string(c.env) == "TRANSCRIBE_PREFILL_CHUNK") {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_DEBUG,
                                     "voxtral run_batch: utterance 1 needs >= 12 prompt tokens (> 8) — running the "
                                     "batch serially so prefill can chunk"));
        }
    }
}

// Tensor dumps switch on once per process, so the test runs this binary again with TRANSCRIBE_DUMP_DIR
// set and only the child body below: with dumps on, a batch runs one utterance at a time, each single
// run writing its stages.
TEST(VoxtralBatchDump, ABatchWithDumpsRunsOneByOne) {
    // True only in the child started below; the parent's environment has no dump directory.
    if (std::getenv("TRANSCRIBE_DUMP_DIR") != nullptr) {
        Loaded l(ending_recipe(2.0f, 104));
        const std::vector<float> one = noisy_sine(640, 31u);
        SessionPtr s = new_session(l.model.get());
        ASSERT_EQ(run_batch_once(s.get(), {&one, &clip()}, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(static_cast<vx::VoxtralSession &>(*s).kv_cache_batched.k, nullptr);
        expect_single_results(l, s.get(), {&one, &clip()}, nullptr, "dumps");
        return;
    }
    // The directory belongs to the parent, so the files are still there to be read once the child
    // has exited.
    TempDir dumps;
    const ProcessResult r =
        run_process("/proc/self/exe", {"--gtest_filter=VoxtralBatchDump.*"}, "",
                    {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}, {"OMP_THREAD_LIMIT", "1"}}, 120);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    // One file each from the start, the middle and the end of a run: the mel input, the projector
    // output and the decoder's logits. Only their presence and a size above zero are checked.
    for (const char *name : {"enc.mel.in", "proj.out", "dec.logits_raw"}) {
        EXPECT_FALSE(read_bytes(dumps.file(std::string(name) + ".f32")).empty()) << name;
    }
}

TEST(VoxtralBatch, BadArgumentsAreRefused) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    const float x = 0.0f;
    // Valid arguments for two utterances; each call below spoils one of them.
    const float *pcm[] = {&x, &x};
    const int counts[] = {1, 1};
    const auto &hooks = family_hooks();
    EXPECT_EQ(hooks.run_batch(nullptr, pcm, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(hooks.run_batch(s.get(), nullptr, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(hooks.run_batch(s.get(), pcm, nullptr, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(hooks.run_batch(s.get(), pcm, counts, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // Every utterance empty: each gets 1 and the batch answers 0.
    const float *none[] = {nullptr, nullptr};
    const int zero[] = {0, 0};
    // These calls go straight to the hook without the helper that clears the list.
    s->batch_results.clear();
    EXPECT_EQ(hooks.run_batch(s.get(), none, zero, 2, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), 2u);
    // A batch with nothing to decode is not an error of the call, just as a single bad entry is
    // not.
    for (const auto &r : s->batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARG);
    auto &m = const_cast<vx::VoxtralModel &>(l.m());
    // Last, since the model cannot run any more without its front end.
    m.mel.reset();
    EXPECT_EQ(hooks.run_batch(s.get(), pcm, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

// The engine's batch call reaches the family's batched path.
TEST(VoxtralBatch, TheInterfaceBatchGivesTheSingleTexts) {
    Loaded l(ending_recipe(2.0f, 104));
    const std::vector<float> one = noisy_sine(640, 23u);
    // Opens the file a second time through the public interface, so this session has a model
    // object of its own. The single runs below use the fixture's model, and the texts must agree
    // because both come from one file.
    CSession c = open_c_session(l.dir.file("m.gguf"));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(run_c_batch(c.get(), {&one, &clip()}, nullptr), TRANSCRIBE_OK);
    // Shows that the public call was served by the batched graphs and not utterance by utterance.
    EXPECT_NE(static_cast<vx::VoxtralSession &>(*c).kv_cache_batched.k, nullptr);
    expect_single_results(l, c.get(), {&one, &clip()}, nullptr, "interface");
}

} // namespace
} // namespace tolva::test::voxtral
