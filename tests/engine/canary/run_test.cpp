// The canary run and batch run through the engine's C interface: the text against the reference's
// greedy decoding for both prompt formats, translation, the transcript prefix, special tokens,
// refused languages and pairs, the ways decoding ends, batches, and the worker program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "arch/canary/model.h"
#include "arch/canary/run.h"
#include "child_process.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::canary {
namespace {

namespace ca = transcribe::canary;
namespace ref = tolva::test::reference;

// Lets a unique_ptr release the C handle through the library's own function. A null handle is not
// passed to it.
struct SessionFree {
    void operator()(transcribe_session *s) const { transcribe_session_free(s); }
};
using Session = std::unique_ptr<transcribe_session, SessionFree>;

// Opens through the public interface, which loads the file anew for each session. Changing the
// model behind one session, as pretend_gpu does, therefore does not reach the others. n_ctx 0 asks
// for no particular context size.
Session open_session(const std::string &path, int n_ctx = 0) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = 1;
    // Stays null if the open fails. The check below does not stop the test, so a failed open shows
    // up again at the first use.
    transcribe_session *s = nullptr;
    EXPECT_EQ(transcribe_open(path.c_str(), &lp, &sp, &s), TRANSCRIBE_OK);
    return Session(s);
}

// The seam for the paths of GPU backends: the CPU still computes, the family decides by the kind.
void pretend_gpu(transcribe_session *s) {
    // Has to come before the run it is meant for. It changes the model, not the session, so all
    // sessions on that model would be affected.
    static_cast<ca::CanaryModel *>(s->model)->plan.primary_kind = transcribe::BACKEND_GPU;
}

// Two tones of 220 and 700 Hz under a slow envelope, with a little noise, so that frames differ
// over time. The same n and seed give the same samples, which the tests rely on when they compare
// separate runs. The seed sets both the noise and the phase of the envelope.
std::vector<float> audio(size_t n, uint32_t seed) {
    std::vector<float> noise = seeded_values(seed, n);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // Stays between 0 and 1, which keeps the two tones together within 0.5 of zero.
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 1.3 * t + seed);
        x[i] = static_cast<float>(env * (0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 700 * t)) +
                                  0.05 * noise[i]);
    }
    return x;
}

// The defaults describe a plain transcription with no language given, so a test names just the
// fields it is about.
struct Request {
    const char *language = nullptr;
    const char *target = nullptr;
    bool translate = false;
    const char *prefix = nullptr;
    bool keep_special = false;
};

struct Outcome {
    // -1 until a run has stored its status, so an Outcome that was not filled does not pass for a
    // success.
    int status = -1;
    std::string text;
    std::string raw;
};

// Copies the pointers and not the text behind them: the request's strings have to outlive the use
// of the result. Starting from the init function keeps fields that are not set here at their
// defaults.
transcribe_run_params params_of(const Request &q) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = q.language;
    p.target_language = q.target;
    p.task = q.translate ? TRANSCRIBE_TASK_TRANSLATE : TRANSCRIBE_TASK_TRANSCRIBE;
    p.prefix = q.prefix;
    p.keep_special_tokens = q.keep_special ? 1 : 0;
    return p;
}

// The texts are copied into strings, so an Outcome stays valid when the same session runs again. A
// null text becomes an empty one, and a test that cares about the difference must ask the session.
Outcome run(transcribe_session *s, const std::vector<float> &x, const Request &q = {}) {
    const transcribe_run_params p = params_of(q);
    Outcome o;
    o.status = transcribe_run(s, x.data(), static_cast<int>(x.size()), &p);
    o.text = transcribe_full_text(s) ? transcribe_full_text(s) : "";
    o.raw = transcribe_raw_text(s) ? transcribe_raw_text(s) : "";
    return o;
}

// The seed and the two biases belong together. They were chosen values for which greedy decoding
// ends in time and without near ties, two things Reference::greedy checks. After changing one, or
// the fixture's weights, see that those checks still hold.
constexpr uint32_t kRunSeed = 113;
constexpr float kRunEosBias = 2.1f;
// Lower than the bias above, so end-of-text wins less readily and the text has more room to grow.
constexpr float kPrefixEosBias = 0.8f;

// Control pieces other than end-of-text pushed down so that text pieces win, and one piece's head
// bias set (eos to end decoding, another to make it loop).
ModelRecipe biased(const std::string &piece, float bias, const char *format = "canary2") {
    ModelRecipe r;
    r.seed = kRunSeed;
    r.overrides["stt.canary.tokenizer.prompt_format"] = std::string(format);
    const int32_t id = piece_id(piece);
    // Captures by value because the recipe, and this function with it, outlives the call that made
    // it.
    r.edit_values = [id, bias](const std::string &name, std::vector<float> &v) {
        // The hook is offered tensors by name and must leave all but the head bias as they are.
        if (name != "dec.head.bias") return;
        for (size_t i = 0; i < kEnFirst; ++i) {
            // Taking 6 from a logit divides the piece's odds by about 400, enough for text pieces
            // to win without making the control pieces impossible. End-of-text and id 2 are left
            // out.
            if (i != static_cast<size_t>(kEosId) && i != 2) v[i] -= 6.0f;
        }
        // Comes after the loop so that the bias given is the final value, even for a piece the
        // loop has just lowered.
        v[static_cast<size_t>(id)] = bias;
    };
    return r;
}

// The model written, loaded, and the reference's greedy text for a prompt built by the model's own
// builders.
struct Reference {
    // Declared first and so destroyed last, after the model that was loaded from it.
    TempDir dir;
    std::string path;
    Weights values;
    ModelPtr model;
    ref::Seq enc;
    ModelRecipe recipe;

    // Prepares what all requests on one clip share: the file, the model and the reference's
    // encoder output. The encoder does not depend on the prompt, so greedy can be called
    // repeatedly on the same object. The mel features come from the model's own front end, which
    // means a fault there would reach both sides of a comparison and not show in these tests.
    explicit Reference(const ModelRecipe &r, const std::vector<float> &x) : recipe(r) {
        path = dir.file("m.gguf");
        // Also fills values, which the reference computes from in place of the model's prepared
        // weights.
        EXPECT_TRUE(write_model(path, r, &values));
        EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
        const ca::CanaryModel &m = this->m();
        std::vector<float> mel;
        int32_t n_mels = 0, frames = 0;
        EXPECT_EQ(m.mel->compute(x.data(), x.size(), mel, n_mels, frames), TRANSCRIBE_OK);
        // The reference must see as many frames as the model's encoder, so the padding frame goes
        // before encoding. The new count replaces the old one, and the features beyond it are
        // ignored.
        frames = m.mel->drop_nemo_padding_frame(mel, frames, x.size());
        enc = ref::reference_encoder(values, net_dims(r.dims), net_names(r.dims), mel, frames).at("enc.final");
    }
    const ca::CanaryModel &m() const { return static_cast<const ca::CanaryModel &>(*model); }

    // The reference's decoded text after the prompt of this request (prefix not included).
    std::string greedy(const Request &q, std::vector<int32_t> *prefix_ids = nullptr) {
        // Follows the run's own choice of languages: English when none is given, and the source
        // again as target unless translating. A target without the translate flag is therefore
        // ignored here.
        const ca::CanaryHParams &hp = m().hp;
        const char *src = q.language != nullptr ? q.language : "en";
        const char *tgt = q.translate && q.target != nullptr ? q.target : src;
        const int32_t s = ca::find_language_id(hp, src), t = ca::find_language_id(hp, tgt);
        const char *task = q.translate ? "translate" : "asr";
        std::vector<int32_t> prefix;
        std::vector<int32_t> prompt;
        if (hp.prompt_format == "canary2") {
            // The prefix is in the target language, which equals the source for a plain
            // transcription.
            EXPECT_EQ(ca::encode_canary2_prefix(m(), q.prefix, tgt, prefix), TRANSCRIBE_OK);
            // Punctuation is on in both builders, matching the default parameters the runs are
            // given.
            prompt = ca::build_prompt_canary2(m(), hp, s, t, task, true, prefix);
        } else {
            prompt = ca::build_prompt_canary(hp, s, t, task, true);
        }
        // Lets a caller check how many tokens its prefix became.
        if (prefix_ids != nullptr) *prefix_ids = prefix;
        // 40 is the limit on steps; reaching it without end-of-text fails the check below.
        const ref::Greedy g =
            ref::reference_greedy(values, net_dims(recipe.dims), net_names(recipe.dims), enc, prompt, kEosId, 40);
        EXPECT_TRUE(g.ended);
        // The narrowest win over all steps. The engine and the reference round differently, and
        // with a gap of this size such small differences do not change which token comes first.
        // Without it a mismatch could be mere rounding.
        EXPECT_GT(g.min_margin, 0.02);
        std::string text = m().vocab.decode(g.tokens.data(), static_cast<int64_t>(g.tokens.size()));
        // Decoding turns the first word mark into a space, so " the cat" becomes "the cat", the
        // form in which the run reports its text.
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        return text;
    }
};

// Runs two formats, with and without projection, for three requests: twelve cases. Each case is
// run twice in fresh sessions, as a CPU and as a pretended GPU, and both texts must equal the same
// reference.
TEST(CanaryRun, BothFormatsTranscribeAndTranslateToTheReferenceText) {
    const std::vector<float> x = audio(16000, 7);
    int texts = 0; // cases whose reference decodes something before end-of-text
    for (const char *format : {"canary2", "canary"}) {
        for (bool proj : {false, true}) {
            ModelRecipe r = biased("<|endoftext|>", kRunEosBias, format);
            // Set on the recipe before the file is written; the reference takes its tensor names
            // from the same dims and so includes the projection too.
            r.dims.proj = proj;
            Reference want(r, x);
            const std::vector<Request> requests = {
                {}, {.language = "de"}, {.language = "en", .target = "de", .translate = true}};
            for (const Request &q : requests) {
                const std::string expected = want.greedy(q);
                texts += expected.empty() ? 0 : 1;
                Session s = open_session(want.path);
                const Outcome o = run(s.get(), x, q);
                EXPECT_EQ(o.status, TRANSCRIBE_OK) << format << proj;
                EXPECT_EQ(o.text, expected) << format << " proj " << proj << " " << (q.language ? q.language : "");
                // A second session with its own copy of the model, so that the pretended kind
                // cannot leak into the CPU run.
                Session g = open_session(want.path);
                pretend_gpu(g.get());
                EXPECT_EQ(run(g.get(), x, q).text, expected) << "fixed step graph " << format;
            }
        }
    }
    // Comparing two empty texts proves little, so at least 8 of the 12 cases must decode
    // something.
    EXPECT_GE(texts, 8);
}

TEST(CanaryRun, PrefixStartsTheRawTextAndStaysOutOfTheText) {
    const std::vector<float> x = audio(16000, 7);
    // One clip and one model serve both sides: the reference text is computed first, then the file
    // at want.path is opened as a session.
    Reference want(biased("<|endoftext|>", kPrefixEosBias), x);
    for (const Request &q : {Request{.prefix = "cat"}}) {
        std::vector<int32_t> prefix;
        const std::string expected = want.greedy(q, &prefix);
        // The prefix must be a single token for the raw text below to start as expected.
        ASSERT_EQ(prefix.size(), 1u);
        Session s = open_session(want.path);
        const Outcome o = run(s.get(), x, q);
        EXPECT_EQ(o.status, TRANSCRIBE_OK);
        EXPECT_EQ(o.text, expected) << q.prefix;
        const std::string decoded_prefix = std::string(" ") + q.prefix;
        EXPECT_EQ(o.raw.rfind(decoded_prefix, 0), 0u) << o.raw;
        // The text was stripped of its leading space, so it is put back between the two parts:
        // with "the" as text the raw text is " cat the". Comparing the whole string also rules out
        // control tokens from the prompt.
        EXPECT_EQ(o.raw, decoded_prefix + " " + expected);
    }
}

// A piece that wins every step: the repetition guard stops it. Specials leave the text unless kept;
// the raw text shows them either way.
TEST(CanaryRun, SpecialTokensDropUnlessKept) {
    const std::vector<float> x = audio(16000, 7);
    TempDir dir;
    const std::string path = dir.file("fr.gguf");
    // At 40 this piece beats all others at each step, so decoding does not reach end-of-text by
    // itself.
    ASSERT_TRUE(write_model(path, biased("<|fr|>", 40.0f), nullptr));
    Session s = open_session(path);
    // The session is used twice. The second run differs only in keeping specials, and so isolates
    // the effect of that flag.
    const Outcome dropped = run(s.get(), x);
    EXPECT_EQ(dropped.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED); // the context ends it before the guard
    EXPECT_EQ(dropped.text, "");
    // The segment remains even when nothing is left of its text, so callers cannot take a segment
    // count above zero to mean there is text.
    EXPECT_EQ(transcribe_n_segments(s.get()), 1);
    EXPECT_NE(dropped.raw.find("<|fr|>"), std::string::npos);
    // Same decoding as before, now with the special tokens left in the text.
    const Outcome kept = run(s.get(), x, {.keep_special = true});
    EXPECT_EQ(kept.text.rfind("<|fr|>", 0), 0u) << kept.text;
}

TEST(CanaryRun, RefusedLanguagesPairsAndPrompts) {
    const std::vector<float> x = audio(8000, 7);
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    // "it" is a language of the file without a token of its own.
    ModelRecipe recipe = biased("<|endoftext|>", kRunEosBias);
    recipe.overrides["general.languages"] = std::vector<std::string>{"en", "de", "fr", "it"};
    ASSERT_TRUE(write_model(path, recipe, nullptr));
    Session s = open_session(path);
    // The rows also fix the order of the checks. Neither en>it nor en>fr is in the list of pairs,
    // but the first is refused for its missing token id and the second for the pair, so token ids
    // are looked up before pairs. The count of 3 languages leaves out "it", which has no id.
    struct Case {
        Request q;
        int status;
        const char *message;
    } cases[] = {
        {{.language = "it"}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'it' has no token id (model supports 3 langs)"},
        {{.language = "en", .target = "it", .translate = true}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: target language 'it' has no token id (model supports 3 langs)"},
        {{.language = "en", .target = "fr", .translate = true}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'en>fr' is not advertised"},
        {{.language = "fr", .prefix = "cat"}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: no tokenizer for prefix language 'fr'"},
    };
    for (const Case &c : cases) {
        // Through the public interface the status alone is compared, as the refusal may come from
        // the engine or from the family.
        EXPECT_EQ(run(s.get(), x, c.q).status, c.status) << c.message;
        // The engine refuses an unadvertised pair before the family does: the family's own check.
        LogCapture log;
        const transcribe_run_params p = params_of(c.q);
        // Calls the family's run directly with the same samples, so that its own check and message
        // are reached. The request is a loop variable and stays alive while p points into it.
        EXPECT_EQ(ca::run(s.get(), x.data(), static_cast<int>(x.size()), &p), c.status) << c.message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    // Transcribing French compares nothing with the pairs.
    EXPECT_EQ(run(s.get(), x, {.language = "fr"}).status, TRANSCRIBE_OK);

    ModelRecipe no_emotion = biased("<|endoftext|>", kRunEosBias);
    no_emotion.overrides["tokenizer.ggml.tokens"] = [] {
        auto p = base_pieces();
        // As in the prompt tests, the piece is renamed and not removed. The file opens normally
        // and the run is the first to notice.
        p[5] = "<|emo:happy|>";
        return p;
    }();
    const std::string bad = dir.file("bad.gguf");
    ASSERT_TRUE(write_model(bad, no_emotion, nullptr));
    Session b = open_session(bad);
    LogCapture log;
    // A default request on a good clip: the prompt is the one thing that cannot be built.
    EXPECT_EQ(run(b.get(), x).status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='canary2'"));
}

// A context that leaves a few positions: decoding stops at the budget with its warning and 18.
TEST(CanaryRun, ShortContextTruncates) {
    const std::vector<float> x = audio(16000, 7);
    TempDir dir;
    const std::string path = dir.file("loop.gguf");
    // This text piece wins at each step, so decoding would go on without end if nothing stopped
    // it.
    ASSERT_TRUE(write_model(path, biased("\xE2\x96\x81" "the", 12.0f), nullptr));
    for (bool gpu : {false, true}) {
        // The prompt takes nine of the 13 positions and leaves four.
        Session s = open_session(path, 13);
        // The two kinds step through different graphs and must stop at the same limit with the
        // same warning.
        if (gpu) pretend_gpu(s.get());
        LogCapture log;
        const Outcome o = run(s.get(), x);
        EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << gpu;
        // The flag on the session has to agree with the status, for callers that look at one of
        // them.
        EXPECT_TRUE(transcribe_was_truncated(s.get()));
        // Exactly one warning per run, not one per step; the next check makes sure it names the
        // limit that was hit.
        EXPECT_EQ(log.count_containing("canary run: output truncated at "), 1u) << gpu;
        EXPECT_EQ(log.count_containing("decoder context (13)"), 1u) << gpu;
    }
}

// Holds copies, so the results remain usable after the session is run again.
struct BatchItem {
    int status = -1;
    std::string text, raw;
};

// A null entry in inputs is passed on as a null pointer with a count of zero, which is how a test
// puts a bad utterance into a batch. The caller's vectors are not copied and have to live through
// the call.
std::vector<BatchItem> run_batch(transcribe_session *s, const std::vector<const std::vector<float> *> &inputs,
                                 int *status, const Request &q = {}) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto *x : inputs) {
        ptrs.push_back(x != nullptr ? x->data() : nullptr);
        counts.push_back(x != nullptr ? static_cast<int>(x->size()) : 0);
    }
    const transcribe_run_params p = params_of(q);
    *status = transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(inputs.size()), &p);
    std::vector<BatchItem> out;
    // Goes by the number of results the session reports and not by the number of inputs. Callers
    // therefore check the size before they index.
    for (int i = 0; i < transcribe_batch_n_results(s); ++i) {
        BatchItem b;
        b.status = transcribe_batch_status(s, i);
        const char *t = transcribe_batch_full_text(s, i);
        // An utterance that failed may have no text, hence the guard.
        b.text = t != nullptr ? t : "";
        const char *r = transcribe_batch_raw_text(s, i);
        b.raw = r != nullptr ? r : "";
        out.push_back(b);
    }
    return out;
}

// Compares one batch with separate runs of the same clips. The clips last 1 s, about 0.56 s and
// 1.5 s, so shorter ones share a batch with longer ones and must not be influenced by them.
TEST(CanaryBatch, BatchedEqualsSingleRuns) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, biased("<|endoftext|>", kRunEosBias), nullptr));
    const std::vector<float> a = audio(16000, 7), b = audio(9000, 3), c = audio(24000, 5);
    for (const Request &q : {Request{}, Request{.language = "en", .target = "de", .translate = true}}) {
        Session single = open_session(path);
        std::vector<std::string> want;
        // These runs stay on the CPU kind, which makes them independent of the batched path under
        // test.
        for (const auto *x : {&a, &b, &c}) want.push_back(run(single.get(), *x, q).text);
        Session batched = open_session(path);
        // Without this the batch would be run one by one, and the test would compare the single
        // run with itself.
        pretend_gpu(batched.get());
        int status = -1;
        // The bad utterance stands in the middle on purpose of position: its neighbours must keep
        // their own index, so b's text is at 2 and not at 1.
        const auto got = run_batch(batched.get(), {&a, nullptr, &b, &c}, &status, q);
        // One refused utterance does not make the whole call fail; its own status tells.
        EXPECT_EQ(status, TRANSCRIBE_OK);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].text, want[0]);
        EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_EQ(got[2].text, want[1]);
        EXPECT_EQ(got[3].text, want[2]);
    }
}

// On the CPU the batch is the serial runs, prefix included.
TEST(CanaryBatch, CpuKindRunsSerially) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, biased("<|endoftext|>", kPrefixEosBias), nullptr));
    const std::vector<float> a = audio(16000, 7), b = audio(9000, 3);
    // Named and not a temporary, as the parameters made from it keep pointing to it.
    const Request q{.prefix = "cat"};
    Session single = open_session(path);
    // Two runs on one session, in the order the batch takes the clips, give the texts to expect.
    const Outcome wa = run(single.get(), a, q), wb = run(single.get(), b, q);
    Session s = open_session(path);
    // The engine refuses a prefix in a batch; the family's hook still serves it on the CPU.
    const std::vector<const float *> ptrs = {a.data(), b.data()};
    const std::vector<int> counts = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    const transcribe_run_params p = params_of(q);
    // The two vectors give the pointers and lengths in matching order, and 2 is the length of
    // both.
    EXPECT_EQ(ca::run_batch(s.get(), ptrs.data(), counts.data(), 2, &p), TRANSCRIBE_OK);
    std::vector<BatchItem> got;
    for (int i = 0; i < transcribe_batch_n_results(s.get()); ++i) {
        got.push_back({transcribe_batch_status(s.get(), i), transcribe_batch_full_text(s.get(), i),
                       transcribe_batch_raw_text(s.get(), i)});
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, wa.text);
    EXPECT_EQ(got[0].raw, wa.raw);
    // The raw text holds the prefix and the decoded text, so this covers both for the second clip.
    EXPECT_EQ(got[1].raw, wb.raw);
    // The equality above would hold if both sides had lost the prefix, so its presence is checked
    // by itself.
    EXPECT_EQ(got[0].raw.rfind(" cat", 0), 0u);
}

// A prompt longer than the context: every utterance goes through the single run, which refuses it.
TEST(CanaryBatch, PromptLongerThanTheContextRunsSerially) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, biased("<|endoftext|>", kRunEosBias), nullptr));
    const std::vector<float> a = audio(16000, 7), b = audio(9000, 3);
    // Eight positions, one fewer than the nine tokens of the prompt without a prefix.
    Session s = open_session(path, 8);
    // Selects the batched path, so that falling back to single runs is a decision made for the
    // prompt and not for the backend.
    pretend_gpu(s.get());
    LogCapture log;
    int status = -1;
    const auto got = run_batch(s.get(), {&a, &b}, &status);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    // One message for each of the two utterances: a refusal of the batch as a whole would have
    // logged it once or not at all.
    EXPECT_EQ(log.count_containing("canary run: a 9-token decoder prompt does not fit the 8-token decoder context"), 2u);
}

// The worker program loads the fixture and answers with the run's text; "auto" means English.
TEST(CanaryWorker, TranscribesEndToEnd) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, biased("<|endoftext|>", kPrefixEosBias), nullptr));
    const std::vector<float> x = audio(16000, 7);
    // Expected text from the same file inside this process, with no language given, which the
    // reference also treats as English. The temporary session lives until the end of the
    // statement, and the text has been copied by then.
    const std::string want = run(open_session(path).get(), x).text;
    // An empty text would let a worker that decodes nothing pass.
    ASSERT_FALSE(want.empty());
    // Built with an explicit length because the raw bytes of the floats contain zeros.
    const std::string pcm(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
    // Commands are one JSON object per line. The samples follow the newline of their command as
    // raw bytes with nothing after them, and the count is in floats: 16000 samples are 64000
    // bytes. If the two disagreed, the worker would read the quit command as audio or audio as a
    // command.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path +
                              "\",\"language\":\"auto\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(x.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    // One reply line per command in the order sent: the load, the text, the quit. Comparing the
    // entire output also catches stray prints from the libraries, which would break the protocol
    // for a caller reading line by line.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
}

} // namespace
} // namespace tolva::test::canary

namespace tolva::test::canary {
namespace {

// The loader's fuzz seeds are tiny fixtures of both prompt formats: each reaches the run (the
// metadata-only one is refused there), and damaged copies of their keys give statuses, not crashes.
TEST(CanaryFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/";
    // With the variable set, the test first writes the seeds to that directory and then goes on as
    // usual. The checks below read from the source tree, so new seeds count once that is where
    // they are.
    if (const char *out = std::getenv("TOLVA_CANARY_WRITE_SEEDS")) {
        // File name, prompt format and the mode byte that goes in front of the file.
        for (const auto &[name, format, mode] : {std::tuple{"canary2_gguf", "canary2", 0},
                                                 std::tuple{"canary2_gguf_copied", "canary2", 2},
                                                 std::tuple{"canary_gguf_cpu", "canary", 1},
                                                 std::tuple{"canary_gguf_metadata", "canary", 4}}) {
            ModelRecipe r;
            r.overrides["stt.canary.tokenizer.prompt_format"] = std::string(format);
            // For canary2 the nine tokens of the prompt leave seven positions to decode into.
            r.dims.max_position = 16; // a few decoding steps: the fuzz target runs every input
            ASSERT_TRUE(write_model(dir.file("seed.gguf"), r, nullptr));
            // A seed is one mode byte followed by the model file, which is the layout load_and_run
            // is given below. The byte is not part of the model, so offsets into the file are one
            // higher here.
            ASSERT_TRUE(write_bytes(std::string(out) + "/" + name,
                                    std::string(1, static_cast<char>(mode)) + read_bytes(dir.file("seed.gguf"))));
        }
    }
    transcribe_log_set(nullptr, nullptr);
    // The weights have no bias set to end the decoding, so running out of context or into the
    // repetition guard is as good a result as a finished text. What matters is that the run was
    // reached.
    for (const char *name : {"canary2_gguf", "canary2_gguf_copied", "canary_gguf_cpu"}) {
        const int st = load_and_run(read_bytes(seeds + name), dir.file("m.gguf"));
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_ERR_OUTPUT_REPETITION)
            << name << " " << st;
    }
    // The file with metadata alone gives one definite status, so it is checked apart from the
    // others.
    EXPECT_EQ(load_and_run(read_bytes(seeds + "canary_gguf_metadata"), dir.file("m.gguf")),
              TRANSCRIBE_ERR_INVALID_ARG);
    const std::string seed = read_bytes(seeds + "canary2_gguf");
    // The damage below reaches offset 1201 at most, so this bound keeps the writes inside the
    // string.
    ASSERT_GT(seed.size(), 4096u);
    // Twelve rounds use values 0 to 11 for the position and 300 to 311 for the new byte, so the
    // two do not depend on each other. A fixed seed repeats the same damage in each test run.
    std::vector<float> noise = seeded_values(77, 600);
    for (size_t i = 0; i < 12; ++i) {
        // Starts from the sound seed again, so one byte is changed per round and the damage does
        // not add up.
        std::string damaged = seed;
        // The family's keys come first in the file; the tokenizer's arrays after them have their own fuzzing.
        const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * 1200.0f);
        // A noise value of 0 gives offset 601 and byte 127. The leading 1 in the offset spares the
        // mode byte. The value goes through uint8_t because converting a float above 127 straight
        // to a signed char would be undefined.
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + 300] * 0.5f + 0.5f) * 255.0f));
        // Any status; a crash fails the test binary. A short clip keeps damaged front ends quick.
        load_and_run(damaged, dir.file("m.gguf"), 480);
    }
}

} // namespace
} // namespace tolva::test::canary
