// What the run tests compare the engine with: the reference transcripts of the shared run model.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "run_model.h"
#include "reference.h"

namespace tolva::test::cohere_v2 {

// The reference decoder memory of `samples` as one piece: mel from the engine's front end (checked on
// its own against a reference), encoder from the reference.
Mat reference_audio_memory(const std::string &model_path, const std::map<std::string, TensorValues> &w,
                           const std::vector<float> &samples);

// The double-precision greedy transcript of `samples` as one piece: mel from the engine's front end
// (checked on its own against a reference), encoder and decoder from the reference.
ReferenceGreedy reference_transcript(const std::string &model_path, const std::map<std::string, TensorValues> &w,
                                     const std::vector<float> &samples, const std::vector<int32_t> &prompt,
                                     int n_ctx);

// The model's text processor decoding of ids.
std::string decode_ids(const std::string &model_path, const std::vector<int32_t> &ids);

} // namespace tolva::test::cohere_v2
