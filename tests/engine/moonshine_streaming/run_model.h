// Models and clips for runs and streams: a clip's reference decoding without an end token, and a
// model whose end id is set so that the decoding of a clip ends after a few tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "moonshine_reference.h"
#include "temp_dir.h"

namespace tolva::test::moonshine_streaming {

// The reference decoding of `clip` (padded to whole input frames) without an end token.
reference::RotaryGreedy free_decoding(const ModelRecipe &recipe, const std::vector<float> &clip, const TempDir &dir);

struct RunModel {
    std::string path;
    ModelRecipe recipe;
    std::vector<float> clip;
    std::vector<int32_t> tokens; // the decoding the end id stops
};

// The end id is the token the decoding would choose after `n_tokens` (or a few more, until that token
// is new), with clear margins on the way. The clip is noise of `clip_len` samples from `seed`.
RunModel run_model(const TempDir &dir, int n_tokens = 3, size_t clip_len = 1500, uint32_t seed = 3,
                   ModelRecipe recipe = {});

} // namespace tolva::test::moonshine_streaming
