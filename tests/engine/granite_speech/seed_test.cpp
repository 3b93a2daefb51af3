// The model-loader fuzz target's seeds: tiny files (one block of each network, F16 matrices) that reach
// the run through the engine (the metadata-only one is refused there), and whose damaged copies give
// statuses, not crashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "arch/granite_speech/model.h"
#include "gguf_fixture.h"
#include "loader_seed.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech {
namespace {

ModelRecipe seed_recipe() {
    ModelRecipe r;
    r.matrix_type = GGML_TYPE_F16;
    r.dims.enc_layers = 1;
    r.dims.cat_layers = {};
    r.dims.prj_layers = 1;
    r.dims.dec_layers = 1;
    r.dims.max_pos = 400; // a few decoding steps past the reserved prompt and output
    return r;
}

TEST(GraniteSpeechFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/granite_speech_gguf";
    if (const char *out = std::getenv("TOLVA_GRANITE_SPEECH_WRITE_SEEDS")) {
        ASSERT_TRUE(write_model(dir.file("seed.gguf"), seed_recipe(), nullptr));
        for (const auto &[suffix, mode] : {std::tuple{"", 0}, std::tuple{"_copied", 2}, std::tuple{"_cpu", 1},
                                           std::tuple{"_metadata", 4}}) {
            ASSERT_TRUE(write_bytes(std::string(out) + "/granite_speech_gguf" + suffix,
                                    std::string(1, static_cast<char>(mode)) + read_bytes(dir.file("seed.gguf"))));
        }
    }
    expect_family_seeds_reach_the_run("granite_speech", dir.file("m.gguf"), 63, 24);
}

} // namespace
} // namespace tolva::test::granite_speech
