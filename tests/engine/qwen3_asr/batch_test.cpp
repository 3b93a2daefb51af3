// The qwen3_asr batched run against single runs: utterances of different chunk counts share one
// encoder, prefill and step graph and each gets the single run's text and status; an empty and a
// too-long utterance keep their own status; batches the batched graphs cannot serve run one by one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "arch/qwen3_asr/model.h"
#include "arch/qwen3_asr/run.h"
#include "child_process.h"
#include "family_model.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::qwen3_asr {
namespace {

namespace qa = transcribe::qwen3_asr;

struct BatchModel {
    ModelPtr model;
    explicit BatchModel(const ModelRecipe &recipe) {
        TempDir dir;
        EXPECT_TRUE(write_model(dir.file("m.gguf"), recipe, nullptr));
        EXPECT_EQ(load_model(dir.file("m.gguf"), model), TRANSCRIBE_OK);
    }
    const qa::QwenAsrModel &m() const { return static_cast<const qa::QwenAsrModel &>(*model); }
};

// Samples whose spectrogram has `chunks` encoder chunks.
int samples_for_chunks(const qa::QwenAsrModel &m, int chunks) {
    const int chunk = 2 * m.hp.enc_n_window;
    int n = 160;
    while (qa::compute_encoder_timing(m.mel->n_frames_for(static_cast<uint64_t>(n)), m.hp).n_chunks < chunks) n += 160;
    return n + chunk * 160 / 2; // well inside the chunk count
}

struct Single {
    int status;
    std::string raw_text;
};

Single single_run(BatchModel &l, const float *pcm, int n, int32_t n_ctx, const transcribe_run_params *p) {
    SessionPtr s = new_family_session(qa::arch, l.model.get(), 1, n_ctx, 1);
    const int st = qa::run(s.get(), pcm, n, p);
    return {st, static_cast<qa::QwenAsrSession &>(*s).raw_text};
}

TEST(Qwen3AsrBatch, EqualsSingleRunsWithPerUtteranceStatuses) {
    BatchModel l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const int n2 = samples_for_chunks(l.m(), 2), n9 = samples_for_chunks(l.m(), 9), n20 = samples_for_chunks(l.m(), 20);
    ASSERT_EQ(qa::compute_encoder_timing(l.m().mel->n_frames_for(static_cast<uint64_t>(n9)), l.m().hp).n_chunks, 9);
    const std::vector<float> a = noisy_sine(static_cast<size_t>(n2), 1), b = noisy_sine(static_cast<size_t>(n9), 2),
                             c = noisy_sine(static_cast<size_t>(n20), 3);
    // 20 audio positions fit beside the prompt and the output: 9 chunks do, 20 do not.
    const int32_t n_ctx = 271 + 20;
    const float *pcm[] = {a.data(), nullptr, b.data(), c.data()};
    const int counts[] = {n2, 0, n9, n20};
    for (const char *language : {static_cast<const char *>(nullptr), "de"}) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = language;
        SessionPtr s = new_family_session(qa::arch, l.model.get(), 1, n_ctx, 1);
        ASSERT_NE(s, nullptr);
        auto &qs = static_cast<qa::QwenAsrSession &>(*s);
        ASSERT_EQ(qa::run_batch(s.get(), pcm, counts, 4, &p), TRANSCRIBE_OK);
        EXPECT_NE(qs.kv_cache_batched.k, nullptr); // the batched graphs served it
        ASSERT_EQ(qs.batch_results.size(), 4u);
        EXPECT_EQ(qs.batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_FALSE(qs.batch_results[1].has_result);
        EXPECT_EQ(qs.batch_results[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_FALSE(qs.batch_results[3].has_result);
        for (int i : {0, 2, 3}) {
            const Single want = single_run(l, pcm[i], counts[i], n_ctx, &p);
            EXPECT_EQ(qs.batch_results[static_cast<size_t>(i)].status, want.status) << i;
            EXPECT_EQ(qs.batch_results[static_cast<size_t>(i)].raw_text, want.raw_text) << i;
        }
        EXPECT_FALSE(qs.batch_results[0].raw_text.empty());
    }
}

// One utterance, or the decoder's flash switch off: every utterance goes through the single run, and
// the batched cache is never made.
TEST(Qwen3AsrBatch, SerialPathWhenTheBatchedGraphsCannotServe) {
    BatchModel l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const int n2 = samples_for_chunks(l.m(), 2);
    const std::vector<float> a = noisy_sine(static_cast<size_t>(n2), 4), b = noisy_sine(static_cast<size_t>(n2), 5);
    const float *pcm[] = {a.data(), b.data()};
    const int counts[] = {n2, n2};
    const Single want = single_run(l, a.data(), n2, 0, nullptr);
    const struct {
        const char *name;
        int n;
        bool flash_dec;
    } cases[] = {{"one utterance", 1, true}, {"no flash", 2, false}};
    for (const auto &c : cases) {
        SessionPtr s = new_family_session(qa::arch, l.model.get(), 1, 0, 1);
        auto &qs = static_cast<qa::QwenAsrSession &>(*s);
        qs.flash_dec = c.flash_dec;
        const int st = qa::run_batch(s.get(), pcm, counts, c.n, nullptr);
        EXPECT_EQ(st, TRANSCRIBE_OK) << c.name;
        EXPECT_EQ(qs.kv_cache_batched.k, nullptr) << c.name;
        ASSERT_EQ(qs.batch_results.size(), static_cast<size_t>(c.n)) << c.name;
        EXPECT_EQ(qs.batch_results[0].raw_text, want.raw_text) << c.name;
    }
}

// A language the table does not know fails the whole batch with no entries; a tokenizer that cannot
// write the header fails it with its own status.
TEST(Qwen3AsrBatch, LanguageFailuresKeepTheirStatus) {
    BatchModel l(ModelRecipe{});
    ModelRecipe no_marker;
    no_marker.specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
                          "<|audio_pad|>"};
    BatchModel without(no_marker);
    ASSERT_TRUE(l.model && without.model);
    const std::vector<float> a = noisy_sine(3200, 4);
    const float *pcm[] = {a.data(), a.data()};
    const int counts[] = {3200, 3200};
    const struct {
        BatchModel *model;
        const char *language;
        int status;
    } cases[] = {{&l, "EN", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE}, {&without, "en", TRANSCRIBE_ERR_GGUF}};
    for (const auto &c : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = c.language;
        SessionPtr s = new_family_session(qa::arch, c.model->model.get(), 1, 0, 1);
        EXPECT_EQ(qa::run_batch(s.get(), pcm, counts, 2, &p), c.status) << c.language;
        EXPECT_TRUE(static_cast<qa::QwenAsrSession &>(*s).batch_results.empty());
    }
}

// Tensor dumps switch on once per process, so the test runs this binary again with TRANSCRIBE_DUMP_DIR
// set and only the child body below. With dumps on, a batch runs one utterance at a time (each single
// run writes its stages), never through the batched graphs.
TEST(Qwen3AsrDump, ABatchWithDumpsRunsOneByOneAndWritesEveryStage) {
    if (std::getenv("TRANSCRIBE_DUMP_DIR") != nullptr) {
        BatchModel l(ModelRecipe{});
        ASSERT_NE(l.model, nullptr);
        const int n2 = samples_for_chunks(l.m(), 2), n3 = samples_for_chunks(l.m(), 3);
        const std::vector<float> a = noisy_sine(static_cast<size_t>(n2), 6), b = noisy_sine(static_cast<size_t>(n3), 7);
        const float *pcm[] = {a.data(), b.data()};
        const int counts[] = {n2, n3};
        SessionPtr s = new_family_session(qa::arch, l.model.get(), 1, 0, 1);
        auto &qs = static_cast<qa::QwenAsrSession &>(*s);
        ASSERT_TRUE(qs.flash_dec);
        ASSERT_EQ(qa::run_batch(s.get(), pcm, counts, 2, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(qs.kv_cache_batched.k, nullptr);
        ASSERT_EQ(qs.batch_results.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const Single want = single_run(l, pcm[i], counts[i], 0, nullptr);
            EXPECT_EQ(qs.batch_results[static_cast<size_t>(i)].status, want.status) << i;
            EXPECT_EQ(qs.batch_results[static_cast<size_t>(i)].raw_text, want.raw_text) << i;
        }
        return;
    }
    TempDir dumps;
    const ProcessResult r =
        run_process("/proc/self/exe", {"--gtest_filter=Qwen3AsrDump.*"}, "",
                    {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}, {"OMP_THREAD_LIMIT", "1"}}, 120);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    const Dims dims;
    const std::string enc_last = "enc.block." + std::to_string(dims.enc_layers - 1) + ".out",
                      dec_last = "dec.block." + std::to_string(dims.dec_layers - 1) + ".out";
    const struct {
        std::string name, stage;
    } written[] = {{"enc.mel.in", "frontend.mel.norm"},  {"enc.subsample.out", "enc.subsample"},
                   {"enc.pos_add.out", "enc.pos_add"},   {"enc.block.0.out", "enc.block.0"},
                   {enc_last, "enc.block.last"},         {"enc.ln_post.out", "enc.ln_post"},
                   {"enc.proj.out", "enc.proj"},         {"dec.token_emb", "dec.token_emb"},
                   {"dec.audio_injected", "dec.audio_injected"}, {"dec.block.0.out", "dec.block.0"},
                   {dec_last, "dec.block.last"},         {"dec.out_before_head", "dec.out_before_head"},
                   {"dec.logits_raw", "dec.logits_raw"}};
    for (const auto &w : written) {
        EXPECT_GT(std::filesystem::file_size(dumps.file(w.name + ".f32")), 0u) << w.name;
        const std::string json = read_bytes(dumps.file(w.name + ".json"));
        EXPECT_NE(json.find("\"stage\": \"" + w.stage + "\""), std::string::npos) << w.name << json;
    }
    // The head reads the last prompt position only; with dumps on the last decoder layer keeps every row.
    EXPECT_EQ(std::filesystem::file_size(dumps.file("dec.logits_raw.f32")),
              static_cast<uint64_t>(vocab_of(ModelRecipe{}).size()) * sizeof(float));
    const uint64_t last = std::filesystem::file_size(dumps.file(dec_last + ".f32")),
                   row = static_cast<uint64_t>(dims.hidden) * sizeof(float);
    EXPECT_EQ(last % row, 0u);
    EXPECT_GT(last / row, 1u);
}

} // namespace
} // namespace tolva::test::qwen3_asr
