// The speech worker client against the real tolva-stt-worker loading the small cohere_v2 fixture
// model: the client's text is the worker's own answer for the same samples.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "captured_log.h"
#include "child_process.h"
#include "run_model.h"
#include "platform/fakes/fake_clock.h"
#include "temp_dir.h"
#include "speech/engine.h"
#include "speech/models.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

std::vector<float> audio(std::size_t n) { return test::cohere_v2::test_audio(n, 7); }

// The worker's own answer: the same load and transcribe requests written straight to it.
std::string worker_answer(const fs::path &model, const std::vector<float> &samples) {
    nlohmann::json load{{"cmd", "load"}, {"language", "auto"}, {"mode", "clean"}, {"model", model.string()}};
    std::string input = load.dump() + "\n" + nlohmann::json{{"cmd", "transcribe"}, {"samples", samples.size()}}.dump() + "\n";
    input.append(reinterpret_cast<const char *>(samples.data()), samples.size() * sizeof(float));
    auto result = test::run_process(TOLVA_WORKER_PATH, {}, input, {}, 300);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<nlohmann::json> replies;
    std::size_t start = 0;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
        replies.push_back(nlohmann::json::parse(result.out.substr(start, end - start)));
    EXPECT_EQ(replies.size(), 2u) << result.out;
    if (replies.size() != 2 || !replies[1].value("ok", false)) return "<no answer>";
    return replies[1].at("text").get<std::string>();
}

TEST(RealSpeechWorker, TranscribesAsTheWorkerItselfAnswers) {
    test::TempDir dir;
    fs::path models = dir.path() / "models";
    fs::path file = models / ModelSpec::cohere_nano().folder / "model.gguf";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(test::cohere_v2::write_model(file.string(), test::cohere_v2::run_model_recipe(test::cohere_v2::kRunSeed, test::cohere_v2::kRunEosScale), nullptr));

    test::CapturedLog log({"tolva_app_lib::dictate", "tolva_dictate::engine"});
    platform::FakeClock clock;
    DictatorEngine speech(models, fs::path(TOLVA_WORKER_PATH), [] { return false; }, clock);
    ASSERT_TRUE(ensure_model_loaded(speech).has_value());
    EXPECT_EQ(log.count("[tolva/dictate] speech model (cohere_nano) loaded in"), 1u);

    // The run model's audio, whose greedy decoding ends in end-of-text.
    auto samples = audio(test::cohere_v2::kRunAudioSamples);
    auto text = transcribe_samples(speech, samples);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_FALSE(text->empty());
    EXPECT_EQ(*text, worker_answer(file, samples));

    EXPECT_EQ(transcribe_samples(speech, {}), std::string());
    for (std::size_t n : {1u, 160u, 319u}) EXPECT_EQ(transcribe_samples(speech, audio(n)), std::string()) << n;
    // The worker is still the first one: short input is no fault.
    auto again = transcribe_samples(speech, samples);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *text);
    EXPECT_EQ(log.count("loaded in"), 2u); // the client's line and the engine's, once each
}

} // namespace
} // namespace tolva
