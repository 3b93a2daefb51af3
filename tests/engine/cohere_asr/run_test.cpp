// The cohere_asr run and batch run through the engine's C interface: statuses, the decoding paths
// against each other (the per-step graphs on the CPU, the fixed step graph and the batched graph of
// the other backend kinds through the seam), and the length limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "arch/cohere_asr/model.h"
#include "arch/cohere_asr/run.h"
#include "child_process.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::cohere_asr {
namespace {

namespace co = transcribe::cohere;

constexpr uint32_t kRunSeed = 113;

struct SessionFree {
    void operator()(transcribe_session *s) const { transcribe_session_free(s); }
};
using Session = std::unique_ptr<transcribe_session, SessionFree>;

struct Open {
    bool no_mmap = false;
    int n_ctx = 0;
    int kv_type = 1;
};

Session open_session(const std::string &path, const Open &o = {}) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.no_mmap = o.no_mmap ? 1 : 0;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = o.n_ctx;
    sp.kv_type = o.kv_type;
    transcribe_session *s = nullptr;
    EXPECT_EQ(transcribe_open(path.c_str(), &lp, &sp, &s), TRANSCRIBE_OK);
    return Session(s);
}

// The seam for the paths of GPU backends: the CPU still computes, the family decides by the kind.
void pretend_gpu(transcribe_session *s) {
    static_cast<co::CohereModel *>(s->model)->plan.primary_kind = transcribe::BACKEND_GPU;
}

// A few tones under a slow envelope plus seeded noise.
std::vector<float> audio(size_t n, uint32_t seed) {
    std::vector<float> noise = seeded_values(seed, n);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 1.3 * t + seed);
        x[i] = static_cast<float>(env * (0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 700 * t)) +
                                  0.05 * noise[i]);
    }
    return x;
}

struct Outcome {
    int status = -1;
    std::string text;
    std::string raw;
};

Outcome run(transcribe_session *s, const std::vector<float> &x, const char *language = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    Outcome o;
    o.status = transcribe_run(s, x.data(), static_cast<int>(x.size()), &p);
    o.text = transcribe_full_text(s) ? transcribe_full_text(s) : "";
    o.raw = transcribe_raw_text(s) ? transcribe_raw_text(s) : "";
    return o;
}

// The run model: control pieces other than end-of-text pushed down so that text pieces win, and one
// piece's head bias set (eos to end decoding, another to make it loop).
ModelRecipe biased(const std::string &piece, float bias, uint32_t seed = kRunSeed) {
    ModelRecipe r;
    r.seed = seed;
    const int32_t id = piece_id(piece);
    r.edit_values = [id, bias](const std::string &name, std::vector<float> &v) {
        if (name != "head.bias") return;
        for (size_t i = 0; i < 12; ++i) {
            if (i != static_cast<size_t>(kEosId) && i != 2) v[i] -= 6.0f;
        }
        v[static_cast<size_t>(id)] = bias;
    };
    return r;
}

std::string write(const TempDir &dir, const std::string &name, const ModelRecipe &r) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_model(path, r, nullptr));
    return path;
}

// With these, greedy decoding of audio(16000, 7) gives sixteen varied tokens and then end-of-text.
constexpr float kRunEosBias = 1.5f;
const char *const kRunText = "cat cat cat cat cat cat cat cat cat cat cat....";

class CohereAsrRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        path_ = write(*dir_, "run.gguf", biased("<|endoftext|>", kRunEosBias));
        loop_path_ = write(*dir_, "loop.gguf", biased("\xE2\x96\x81" "the", 12.0f));
        eos_path_ = write(*dir_, "eos.gguf", biased("<|endoftext|>", 40.0f));
    }
    static void TearDownTestSuite() { delete dir_; }

    static TempDir *dir_;
    static std::string path_, loop_path_, eos_path_;
};
TempDir *CohereAsrRun::dir_ = nullptr;
std::string CohereAsrRun::path_, CohereAsrRun::loop_path_, CohereAsrRun::eos_path_;

// The fixture's text is the reference's greedy decoding of the same features, with clear margins.
TEST_F(CohereAsrRun, TextIsTheReferenceGreedyDecoding) {
    Weights values;
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, biased("<|endoftext|>", kRunEosBias), &values));
    ModelPtr model;
    ASSERT_EQ(load_model(path, model), TRANSCRIBE_OK);
    const auto &m = static_cast<const co::CohereModel &>(*model);
    const std::vector<float> x = audio(16000, 7);
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    ASSERT_EQ(m.mel->compute(x.data(), x.size(), mel, n_mels, frames), TRANSCRIBE_OK);
    const auto enc = reference_encoder(values, Dims{}, mel, frames).at("enc_dec_proj.out");
    std::vector<int32_t> prompt;
    ASSERT_EQ(co::build_prompt(m.vocab, nullptr, true, prompt), TRANSCRIBE_OK);
    const Greedy g = reference_greedy(values, Dims{}, enc, prompt, kEosId, 118);
    ASSERT_TRUE(g.ended);
    EXPECT_GT(g.min_margin, 0.05);
    std::string text = m.vocab.decode(g.tokens.data(), static_cast<int64_t>(g.tokens.size()));
    ASSERT_EQ(text[0], ' ');
    EXPECT_EQ(text.substr(1), kRunText);
}

// One text from every road: per-step graphs on the CPU, the fixed step graph of the other backend
// kinds, plain attention, a half-precision cache, copied weights, and again on a reused session.
TEST_F(CohereAsrRun, EveryDecodingRoadGivesTheSameText) {
    const std::vector<float> x = audio(16000, 7);
    Session cpu = open_session(path_);
    const Outcome want = run(cpu.get(), x);
    ASSERT_EQ(want.status, TRANSCRIBE_OK);
    EXPECT_EQ(want.text, kRunText);
    EXPECT_EQ(want.raw, std::string(" ") + kRunText); // the word-start marker of the first piece
    EXPECT_EQ(transcribe_n_segments(cpu.get()), 1);
    EXPECT_EQ(run(cpu.get(), x).text, want.text) << "reused session";

    Session fixed = open_session(path_);
    pretend_gpu(fixed.get());
    EXPECT_EQ(run(fixed.get(), x).text, want.text) << "fixed step graph";
    static_cast<co::CohereSession *>(fixed.get())->decoder_flash = false;
    EXPECT_EQ(run(fixed.get(), x).text, want.text) << "fixed step graph, plain attention";

    Session plain = open_session(path_);
    static_cast<co::CohereSession *>(plain.get())->decoder_flash = false;
    static_cast<co::CohereSession *>(plain.get())->encoder_flash = false;
    EXPECT_EQ(run(plain.get(), x).text, want.text) << "plain attention";

    EXPECT_EQ(run(open_session(path_, {.kv_type = 2}).get(), x).text, want.text) << "F16 cache";
    EXPECT_EQ(run(open_session(path_, {.no_mmap = true}).get(), x).text, want.text) << "copied weights";
}

TEST_F(CohereAsrRun, StatusesOfTheWaysDecodingEnds) {
    const std::vector<float> x = audio(16000, 7);
    struct Case {
        const char *name;
        const std::string *path;
        Open open;
        bool gpu;
        int status;
        const char *text;
    } cases[] = {
        // eos first: nothing decoded, no result.
        {"eos first", &eos_path_, {}, false, TRANSCRIBE_OK, ""},
        {"eos first, fixed graph", &eos_path_, {}, true, TRANSCRIBE_OK, ""},
        // One piece forever: the guard stops it after 64 copies and keeps one.
        {"repetition", &loop_path_, {}, false, TRANSCRIBE_ERR_OUTPUT_REPETITION, "the"},
        {"repetition, fixed graph", &loop_path_, {}, true, TRANSCRIBE_ERR_OUTPUT_REPETITION, "the"},
        // A context of 50 leaves 40 tokens: the budget stop, then its trim of the 40 copies.
        {"budget", &loop_path_, {.n_ctx = 50}, false, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "the"},
        {"budget, fixed graph", &loop_path_, {.n_ctx = 50}, true, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "the"},
        // Contexts of 10 and 11 leave no room for a loop: the first token alone, cut short.
        {"context 10", &path_, {.n_ctx = 10}, false, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "cat"},
        {"context 11, fixed graph", &path_, {.n_ctx = 11}, true, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "cat"},
        {"context 12", &path_, {.n_ctx = 12}, false, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "cat cat"},
        {"context 12, fixed graph", &path_, {.n_ctx = 12}, true, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "cat cat"},
    };
    for (const Case &c : cases) {
        Session s = open_session(*c.path, c.open);
        if (c.gpu) pretend_gpu(s.get());
        const Outcome o = run(s.get(), x);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.text, c.text) << c.name;
        EXPECT_EQ(transcribe_was_truncated(s.get()), c.status >= TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    }
}

TEST_F(CohereAsrRun, RefusedRequests) {
    const std::vector<float> x = audio(16000, 7);
    LogCapture log;
    Session s = open_session(path_);
    EXPECT_EQ(run(s.get(), x, "fr").status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '<|fr|>'"));
    EXPECT_NE(run(s.get(), x, "de").status, TRANSCRIBE_ERR_INVALID_ARG); // a language the vocabulary has
    for (int n_ctx : {1, 9}) {
        Session small = open_session(path_, {.n_ctx = n_ctx});
        EXPECT_EQ(run(small.get(), x).status, TRANSCRIBE_ERR_INVALID_ARG) << n_ctx;
        EXPECT_EQ(log.count_containing("transcribe_session_params.n_ctx=" + std::to_string(n_ctx)), 1u) << n_ctx;
    }
}

// An abort answered during decoding keeps what was decoded.
TEST_F(CohereAsrRun, AbortDuringDecodingKeepsThePartialText) {
    for (bool gpu : {false, true}) {
        Session s = open_session(path_);
        if (gpu) pretend_gpu(s.get());
        struct Count {
            int polls = 0;
        } count;
        // The engine and the run poll before any decoding; the fifth poll falls inside the loop.
        transcribe_set_abort_callback(
            s.get(), [](void *u) { return ++static_cast<Count *>(u)->polls >= 5; }, &count);
        const Outcome o = run(s.get(), audio(16000, 7));
        EXPECT_EQ(o.status, TRANSCRIBE_ERR_ABORTED) << gpu;
        EXPECT_TRUE(transcribe_was_aborted(s.get()));
        EXPECT_FALSE(o.text.empty()) << gpu;
        EXPECT_EQ(std::string(kRunText).rfind(o.text, 0), 0u) << "a prefix of the full text: " << o.text;
    }
}

// Encoder positions bound the audio: T = (frames - 1) / 8 + 1 against pos_emb_max_len.
TEST(CohereAsrLength, EncoderPositionsBoundTheAudio) {
    EXPECT_EQ(transcribe::cohere_predict_t_enc(40000, 8), 5000);
    EXPECT_EQ(transcribe::cohere_predict_t_enc(40001, 8), 5001);
    EXPECT_EQ(transcribe::cohere_predict_t_enc(1, 8), 1);
    EXPECT_EQ(transcribe::cohere_predict_t_enc(0, 8), 0);
    EXPECT_EQ(transcribe::cohere_predict_t_enc(100, 6), 16);
    TempDir dir;
    LogCapture log;
    // 40,001 mel frames (centred framing gives n / hop + 1) against the 5000 positions of the fixture.
    Session s = open_session(write(dir, "m.gguf", ModelRecipe{}));
    const std::vector<float> silence(40000u * 160u, 0.01f);
    EXPECT_EQ(run(s.get(), silence).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "cohere run: input too long — 5001 encoder frames exceed the 5000 the model supports (~400 "
                             "s max). See transcribe_capabilities.max_audio_ms."));
    // The boundary itself, on a model of 13 positions: 100 frames pass, 105 do not.
    ModelRecipe short_model;
    short_model.overrides["stt.cohere.encoder.pos_emb_max_len"] = uint32_t{13};
    Session t = open_session(write(dir, "short.gguf", short_model));
    EXPECT_NE(run(t.get(), audio(99u * 160u, 3)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(run(t.get(), audio(104u * 160u, 3)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // Without a limit, no check.
    ModelRecipe unlimited;
    unlimited.overrides["stt.cohere.encoder.pos_emb_max_len"] = uint32_t{0};
    Session u = open_session(write(dir, "unlimited.gguf", unlimited));
    EXPECT_NE(run(u.get(), audio(104u * 160u, 3)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST(CohereAsrBudget, TwelveTokensASecondAtLeast512) {
    EXPECT_EQ(co::token_budget(80.0, 13), 512);        // one second
    EXPECT_EQ(co::token_budget(80.0, 1000), 960);      // 80 s
    EXPECT_EQ(co::token_budget(0.0, 600), 600);        // unknown rate: one token a frame
    EXPECT_EQ(co::token_budget(1e12, 1000000), 2147483647);
}

// The worker program loads the fixture and answers the line protocol with the run's text.
TEST_F(CohereAsrRun, WorkerTranscribesEndToEnd) {
    const std::vector<float> x = audio(16000, 7);
    const std::string pcm(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path_ + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(x.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    // Two threads keep the worker's spinning barriers from crawling on a shared machine.
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(kRunText) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

struct BatchItem {
    int status = -1;
    std::string text;
};

std::vector<BatchItem> run_batch(transcribe_session *s, const std::vector<const float *> &samples,
                                 const std::vector<int> &counts, int expect_status = TRANSCRIBE_OK) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    EXPECT_EQ(transcribe_run_batch(s, samples.data(), counts.data(), static_cast<int>(samples.size()), &p),
              expect_status);
    std::vector<BatchItem> out;
    for (int i = 0; i < transcribe_batch_n_results(s); ++i) {
        const char *t = transcribe_batch_full_text(s, i);
        out.push_back({transcribe_batch_status(s, i), t != nullptr ? t : ""});
    }
    return out;
}

// Three utterances of different lengths, a missing one and one too long for the 30 encoder positions
// of this model: on the CPU the utterances run one by one; through the seam they decode together
// in one graph. Both give what single runs give, with the failures in place.
TEST(CohereAsrBatch, BatchedDecodingEqualsSingleRuns) {
    TempDir dir;
    ModelRecipe recipe = biased("<|endoftext|>", kRunEosBias);
    recipe.overrides["stt.cohere.encoder.pos_emb_max_len"] = uint32_t{30};
    const std::string path = write(dir, "batch.gguf", recipe);
    const std::vector<std::vector<float>> clips = {audio(12800, 11), audio(19200, 7), audio(32000, 5),
                                                   audio(48000, 3)};
    std::vector<const float *> samples = {clips[0].data(), clips[1].data(), nullptr, clips[2].data(), clips[3].data()};
    std::vector<int> counts = {12800, 19200, 100, 32000, 48000};

    Session single = open_session(path);
    std::vector<BatchItem> want;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] == nullptr) {
            want.push_back({TRANSCRIBE_ERR_INVALID_ARG, ""});
            continue;
        }
        const Outcome o = run(single.get(), std::vector<float>(samples[i], samples[i] + counts[i]));
        want.push_back({o.status, o.status == TRANSCRIBE_ERR_AUDIO_TOO_LONG ? "" : o.text});
    }
    ASSERT_EQ(want[4].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    for (int i : {0, 1, 3}) ASSERT_FALSE(want[static_cast<size_t>(i)].text.empty()) << i;

    for (bool gpu : {false, true}) {
        Session s = open_session(path);
        if (gpu) pretend_gpu(s.get());
        LogCapture log;
        const std::vector<BatchItem> got = run_batch(s.get(), samples, counts);
        ASSERT_EQ(got.size(), want.size()) << gpu;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].status, want[i].status) << "utterance " << i << " gpu " << gpu;
            EXPECT_EQ(got[i].text, want[i].text) << "utterance " << i << " gpu " << gpu;
        }
        if (gpu) {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                     "cohere run_batch: utterance 4 too long — 38 encoder frames exceed the 30 the "
                                     "model supports (~2 s max). See transcribe_capabilities.max_audio_ms."));
            // A second batch of the same shape reuses (and clears) the batched cache.
            const std::vector<BatchItem> again = run_batch(s.get(), samples, counts);
            ASSERT_EQ(again.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(again[i].text, want[i].text) << i;
            // A single run afterwards on the batched cache.
            EXPECT_EQ(run(s.get(), clips[0]).text, want[0].text);
        }
    }
}

TEST(CohereAsrBatch, NothingEncodedGivesOnlyStatuses) {
    TempDir dir;
    ModelRecipe recipe;
    recipe.overrides["stt.cohere.encoder.pos_emb_max_len"] = uint32_t{30};
    Session s = open_session(write(dir, "m.gguf", recipe));
    pretend_gpu(s.get());
    const std::vector<float> long_clip = audio(48000, 3);
    const std::vector<const float *> samples = {nullptr, long_clip.data()};
    const std::vector<int> counts = {0, 48000};
    const std::vector<BatchItem> got = run_batch(s.get(), samples, counts);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(got[1].text, "");
}

TEST(CohereAsrBatch, AbortWhileEncodingAppendsNothing) {
    TempDir dir;
    Session s = open_session(write(dir, "m.gguf", biased("<|endoftext|>", kRunEosBias)));
    pretend_gpu(s.get());
    const std::vector<float> a = audio(12800, 1), b = audio(16000, 2);
    int polls = 0;
    transcribe_set_abort_callback(
        s.get(), [](void *u) { return ++*static_cast<int *>(u) >= 3; }, &polls);
    const std::vector<BatchItem> got = run_batch(s.get(), {a.data(), b.data()}, {12800, 16000}, TRANSCRIBE_ERR_ABORTED);
    // The family appends nothing; the engine stands an aborted result in for each utterance.
    ASSERT_EQ(got.size(), 2u);
    for (const BatchItem &r : got) {
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(r.text, "");
    }
}

// The loader's fuzz seeds are tiny fixtures of this family: each reaches the run (the metadata-only
// one is refused there), and damaged copies of their keys and tensor table give statuses, not crashes.
TEST(CohereAsrFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/";
    transcribe_log_set(nullptr, nullptr);
    for (const char *name : {"cohere_asr_gguf", "cohere_asr_gguf_copied", "cohere_asr_gguf_cpu"}) {
        const int st = load_and_run(read_bytes(seeds + name), dir.file("m.gguf"));
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_ERR_OUTPUT_REPETITION)
            << name << " " << st;
    }
    EXPECT_EQ(load_and_run(read_bytes(seeds + "cohere_asr_gguf_metadata"), dir.file("m.gguf")),
              TRANSCRIBE_ERR_INVALID_ARG);
    const std::string seed = read_bytes(seeds + "cohere_asr_gguf");
    ASSERT_GT(seed.size(), 4096u);
    std::vector<float> noise = seeded_values(77, 600);
    for (size_t i = 0; i < 24; ++i) {
        std::string damaged = seed;
        // The family's own keys come first in the file; the tokenizer's arrays after them have their own fuzzing.
        const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * 1200.0f);
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + 300] * 0.5f + 0.5f) * 255.0f));
        // Any status; a crash fails the test binary. A short clip keeps damaged front ends quick.
        load_and_run(damaged, dir.file("m.gguf"), 480);
    }
    transcribe_log_set(nullptr, nullptr);
}

} // namespace
} // namespace tolva::test::cohere_asr
