// A random-weight cohere_v2 model whose greedy transcript is one known word for any audio, for tests
// that run the whole dictation or meeting road and need an exact text at the end.
//
// The decoder's attention and feed-forward outputs are zero, so each step's state is the current
// token's embedding and the audio cannot reach the head; two embedding dimensions, read by the final
// norm's weights with opposite signs, make every ordinary token predict the word and the word
// predict end-of-text. The word is one that the transcript clean-up folds when it is repeated, so the
// joined text of any number of segments cleans to the word itself.
#pragma once

#include <map>
#include <string>

#include "model_fixture.h"

namespace tolva::test::cohere_v2 {

// The word the model writes (its token is "▁" followed by it).
inline constexpr const char *kKnownWord = "this";

// The recipe behind write_known_text_model: the run model's prompt keys (the worker's style names),
// one 30 s piece per call, the word's token appended to the vocabulary.
ModelRecipe known_text_recipe();

// Writes the model to `path` and answers the text every transcription of it gives; empty when the
// file could not be written. `values` (may be null) receives every tensor's values.
std::string write_known_text_model(const std::string &path, std::map<std::string, TensorValues> *values = nullptr);

} // namespace tolva::test::cohere_v2
