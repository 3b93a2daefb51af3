// The cohere_v2 fixture model that the speech worker runs in tests: the tiny model with the worker's
// style names, a third language written without spaces and a short clip, so that a second of audio
// already takes the long-form road. Its seed gives greedy decoding with clear argmax margins that
// ends in end-of-text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model_fixture.h"

namespace tolva::test::cohere_v2 {

inline constexpr int kRunMaxLength = 24;
inline constexpr int kRunClipSamples = 8000;        // 0.5 s
inline constexpr int kRunSinglePassSamples = 6400;  // clip minus 0.1 s overlap
inline constexpr int kRunEnergyWindow = 16;

// `eos_scale` multiplies the end-of-text row of the (tied) token embedding, which makes decoding stop.
ModelRecipe run_model_recipe(uint32_t seed, float eos_scale);
// Seed and end-of-text scale of the run tests, found by scanning seeds 100 to 300 and scales 2 to 3
// through the reference: greedy decoding of test_audio(kRunAudioSamples, 7) ends in end-of-text after
// eleven tokens, with every argmax at least 1.8 above the runner-up (checked by the tests).
inline constexpr uint32_t kRunSeed = 133;
inline constexpr float kRunEosScale = 3.0f;
inline constexpr int kRunAudioSamples = 6000;

// Deterministic speech-like audio: a few tones under a slow envelope plus seeded noise; never silent.
std::vector<float> test_audio(size_t n, uint32_t seed);

// The worker computes on every hardware thread; on a machine shared with other test processes a
// second thread spins at every node while the first waits for a core: one thread keeps runs short.
inline const std::vector<std::pair<std::string, std::string>> kFewThreads = {{"OMP_THREAD_LIMIT", "1"},
                                                                             {"OPENBLAS_NUM_THREADS", "1"}};

// A worker "transcribe" request with its samples.
std::string transcribe_line(const std::vector<float> &x);

} // namespace tolva::test::cohere_v2
