// A family's table of malformed files: each case edits a sound recipe, and loading the result must
// fail with the family's status and log the case's message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "log_capture.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test {

template <class Recipe> struct LoadCase {
    const char *name;
    std::function<void(Recipe &)> edit;
    std::string message; // the exact error line, or a fragment of any line when `fragment` is set
    bool fragment = false;
};

inline auto set_key(const std::string &key, KvValue v) {
    return [key, v](RecipeEdits &r) { r.overrides[key] = v; };
}
inline auto drop_key(const std::string &key) {
    return [key](RecipeEdits &r) { r.removed.push_back(key); };
}

// `load(recipe)` writes the edited recipe and loads it, answering the status.
template <class Recipe, class Load>
void expect_each_load_fails(const std::vector<LoadCase<Recipe>> &cases, Load load, int status = TRANSCRIBE_ERR_GGUF) {
    for (const LoadCase<Recipe> &c : cases) {
        Recipe recipe;
        c.edit(recipe);
        LogCapture log;
        EXPECT_EQ(load(recipe), status) << c.name;
        if (c.fragment) {
            EXPECT_GE(log.count_containing(c.message), 1u) << c.name << ": wanted \"" << c.message << "\"";
        } else {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name << ": wanted \"" << c.message << "\"";
        }
    }
}

// A backend tensor's values, for tensors held as F32.
inline std::vector<float> read_back(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

} // namespace tolva::test
