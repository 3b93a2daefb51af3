// The model-loader fuzz target's seeds: tiny files (two encoder blocks so that the window head
// exists, one projector and one language-model block, F16 matrices) that reach the whole run through
// the engine (the metadata-only one is refused there), and whose damaged copies give statuses, not
// crashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "gguf_fixture.h"
#include "loader_seed.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech_nar {
namespace {

ModelRecipe seed_recipe() {
    ModelRecipe r;
    r.matrix_type = GGML_TYPE_F16;
    r.dims.enc_layers = 2;
    r.dims.layer_indices = {-1};
    r.dims.prj_layers = 1;
    r.dims.dec_layers = 1;
    // The window head's blank never wins, so that a hypothesis reaches the language model.
    r.edit_values = [](const std::string &name, std::vector<float> &v) {
        if (name == "enc.ctc_bpe.bias") v[0] = -100.0f;
    };
    return r;
}

TEST(GraniteNarFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    if (const char *out = std::getenv("TOLVA_GRANITE_SPEECH_NAR_WRITE_SEEDS")) {
        ASSERT_TRUE(write_model(dir.file("seed.gguf"), seed_recipe(), nullptr));
        for (const auto &[suffix, mode] : {std::tuple{"", 0}, std::tuple{"_copied", 2}, std::tuple{"_cpu", 1},
                                           std::tuple{"_metadata", 4}}) {
            ASSERT_TRUE(write_bytes(std::string(out) + "/granite_speech_nar_gguf" + suffix,
                                    std::string(1, static_cast<char>(mode)) + read_bytes(dir.file("seed.gguf"))));
        }
    }
    expect_family_seeds_reach_the_run("granite_speech_nar", dir.file("m.gguf"), 67, 24);
}

} // namespace
} // namespace tolva::test::granite_speech_nar
