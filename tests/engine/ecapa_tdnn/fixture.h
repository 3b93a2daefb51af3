// Tiny random-weight ecapa_tdnn model files written at test time: M 8, C 16 (groups of 2), kernels
// 5/3/3/3/1, dilations 1/2/3/4/1, se 4, att 8, emb 8, hid 8, five labels with aliases.
#pragma once

#include <map>
#include <string>

#include "model_recipe.h"

namespace tolva::test::ecapa {

struct EcapaRecipe : RecipeEdits {
    int labels = 5; // label count of cls.out (the label keys stay at five)
};

KvList default_keys();
// Writes the recipe; false when the file could not be written. `values` (may be null) receives
// what a reader gets back from every tensor.
bool write_model(const std::string &path, const EcapaRecipe &recipe, std::map<std::string, TensorValues> *values = nullptr);

} // namespace tolva::test::ecapa
