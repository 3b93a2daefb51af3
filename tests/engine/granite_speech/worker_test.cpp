// The family end to end: through the engine's C interface and the worker program, with a fixture whose
// head answers one known word and then the end of the text.
#include <gtest/gtest.h>

#include "arch/granite_speech/prompt.h"
#include "child_process.h"
#include "model_fixture.h"
#include "protocol.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech {
namespace {

namespace gr = transcribe::granite;

// The decoder's residual branches nearly off, so the last state follows the last input token's
// embedding; the head's row of "hello" then points along the prompt's last token and the end-of-text
// row along "hello": the answer is "hello", then the end.
struct HelloModel {
    TempDir dir;
    std::string path = dir.file("hello.gguf");

    // silent: the end-of-text row points along the prompt's last token, so nothing is said.
    explicit HelloModel(bool silent = false) {
        ModelRecipe recipe;
        recipe.overrides["stt.granite.decoder.residual_multiplier"] = 1e-4f;
        recipe.overrides["stt.capability.transcript_prefix"] = true;
        ModelPtr header;
        EXPECT_EQ(load_recipe(recipe, header, true), TRANSCRIBE_OK);
        const auto &m = static_cast<const gr::GraniteModel &>(*header);
        std::vector<int32_t> prefix, suffix;
        EXPECT_EQ(gr::build_granite_affixes(m, nullptr, 1000, prefix, suffix), TRANSCRIBE_OK);
        const int32_t last = suffix.back(), hello = m.vocab.find("hello"), eos = m.eos_id;
        EXPECT_GE(hello, 0);
        const size_t D = static_cast<size_t>(recipe.dims.dec_hidden);
        auto embd = std::make_shared<std::vector<float>>();
        recipe.edit_values = [=](const std::string &name, std::vector<float> &v) {
            if (name == "dec.token_embd.weight") *embd = v;
            if (name != "dec.output.weight") return;
            for (size_t i = 0; i < D; ++i) {
                v[static_cast<size_t>(silent ? eos : hello) * D + i] = 100.0f * (*embd)[static_cast<size_t>(last) * D + i];
                if (!silent) v[static_cast<size_t>(eos) * D + i] = 100.0f * (*embd)[static_cast<size_t>(hello) * D + i];
            }
        };
        EXPECT_TRUE(write_model(path, recipe, nullptr));
    }
};

TEST(GraniteSpeechEndToEnd, TheCInterfaceTranscribesAndKeepsAPrefixInTheRawText) {
    HelloModel f;
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 4);
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), "hello");
    EXPECT_EQ(transcribe_n_segments(s.get()), 1);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prefix = "Say ";
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int>(clip.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), "hello");
    EXPECT_EQ(std::string(transcribe_raw_text(s.get())), "Say hello");
    // Word timestamps with a prefix are refused before the run.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int>(clip.size()), &p), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GraniteSpeechEndToEnd, AnAnswerThatEndsAtOnceIsAnEmptyTranscriptOverTheAudio) {
    HelloModel f(true);
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 4);
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), "");
    ASSERT_EQ(transcribe_n_segments(s.get()), 1);
    // Batched, each utterance ends the same way, with its segment over its own audio.
    const std::vector<float> shorter(clip.begin(), clip.begin() + 4000);
    ASSERT_EQ(run_c_batch(s.get(), {&clip, &shorter}, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_batch_n_results(s.get()), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(transcribe_batch_status(s.get(), i), TRANSCRIBE_OK) << i;
        EXPECT_EQ(std::string(transcribe_batch_full_text(s.get(), i)), "") << i;
        EXPECT_EQ(transcribe_batch_n_segments(s.get(), i), 1) << i;
    }
}

TEST(GraniteSpeechEndToEnd, TheWorkerTranscribes) {
    HelloModel f;
    const std::vector<float> clip = noisy_sine(6400, 12);
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + f.path +
                              "\"}\n{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(clip.size()) + "}\n" + pcm +
                              "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text("hello") + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace tolva::test::granite_speech
