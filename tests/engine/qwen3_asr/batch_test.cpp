// The qwen3_asr batched run against single runs: utterances of different chunk counts share one
// encoder, prefill and step graph and each gets the single run's text and status; an empty and a
// too-long utterance keep their own status; batches the batched graphs cannot serve run one by one.
#include <gtest/gtest.h>

#include "arch/qwen3_asr/model.h"
#include "arch/qwen3_asr/run.h"
#include "family_model.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::qwen3_asr {
namespace {

namespace qa = transcribe::qwen3_asr;

struct Loaded {
    ModelPtr model;
    explicit Loaded(const ModelRecipe &recipe) {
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

Single single_run(Loaded &l, const float *pcm, int n, int32_t n_ctx, const transcribe_run_params *p) {
    SessionPtr s = new_family_session(qa::arch, l.model.get(), 1, n_ctx, 1);
    const int st = qa::run(s.get(), pcm, n, p);
    return {st, static_cast<qa::QwenAsrSession &>(*s).raw_text};
}

TEST(Qwen3AsrBatch, EqualsSingleRunsWithPerUtteranceStatuses) {
    Loaded l(ModelRecipe{});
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
    Loaded l(ModelRecipe{});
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
    Loaded l(ModelRecipe{});
    ModelRecipe no_marker;
    no_marker.specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
                          "<|audio_pad|>"};
    Loaded without(no_marker);
    ASSERT_TRUE(l.model && without.model);
    const std::vector<float> a = noisy_sine(3200, 4);
    const float *pcm[] = {a.data(), a.data()};
    const int counts[] = {3200, 3200};
    const struct {
        Loaded *model;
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

} // namespace
} // namespace tolva::test::qwen3_asr
