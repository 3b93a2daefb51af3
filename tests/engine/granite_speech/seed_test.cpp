// The model-loader fuzz target's seeds: tiny files (one block of each network, F16 matrices) that the
// family's own loading hooks accept, and whose damaged copies give statuses, not crashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "arch/granite/model.h"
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

int load_seed(const std::string &input, const std::string &path) {
    write_bytes(path, input.substr(1));
    ModelPtr model;
    const bool header_only = (static_cast<uint8_t>(input[0]) >> 2) & 1;
    return load_model(path, model, header_only);
}

TEST(GraniteSpeechFuzzSeeds, LoadThroughTheFamilyAndSurviveDamage) {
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
    transcribe_log_set(nullptr, nullptr);
    for (const char *suffix : {"", "_copied", "_cpu", "_metadata"}) {
        const std::string seed = read_bytes(seeds + suffix);
        ASSERT_GT(seed.size(), 4096u) << suffix;
        EXPECT_EQ(load_seed(seed, dir.file("m.gguf")), TRANSCRIBE_OK) << suffix;
    }
    const std::string seed = read_bytes(seeds);
    const std::vector<float> noise = seeded_values(63, 600);
    for (size_t i = 0; i < 40; ++i) {
        std::string damaged = seed;
        // The family's own keys come first in the file.
        const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * 1400.0f);
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + 300] * 0.5f + 0.5f) * 255.0f));
        // Any status; a crash fails the test binary.
        load_seed(damaged, dir.file("m.gguf"));
    }
    transcribe_log_set(nullptr, nullptr);
}

} // namespace
} // namespace tolva::test::granite_speech
