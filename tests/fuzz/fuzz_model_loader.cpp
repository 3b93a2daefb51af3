// Any bytes as a model file: GGUF and legacy whisper files go through the real loader (with the
// test-only family, so keys, tensors, weight placement and a run are reached too; a language-
// identification or diarization model runs its own entry, turn and VAD models step through their tables) and the
// legacy parser. A malformed file gives a status, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/bin_loader.h"
#include "model_roles.h"
#include "test_family.h"
#include "transcribe.h"

namespace {

const std::string &scratch_path() {
    static const std::string path = "/tmp/fuzz_model_loader." + std::to_string(::getpid()) + ".bin";
    return path;
}

bool write_file(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(scratch_path().c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    transcribe_log_set(nullptr, nullptr);
    tolva::test::register_test_family();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the load parameters; the rest is the file.
    const uint8_t mode = data[0];
    if (!write_file(data + 1, size - 1)) return 0;

    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = (mode & 1) ? TRANSCRIBE_BACKEND_CPU : TRANSCRIBE_BACKEND_AUTO;
    p.no_mmap = (mode >> 1) & 1;
    p.metadata_only = (mode >> 2) & 1;
    // Loaded once; each role the model serves is then reached through its own entry.
    transcribe_model *model = nullptr;
    if (transcribe_model_load_file(scratch_path().c_str(), &p, &model) == TRANSCRIBE_OK) {
        // A fifth of a second. A made-up language model decodes to its budget, and a few hundred
        // steps per input would leave no time for the inputs themselves: the run stops after a few
        // of its own checks, once loading, the encoder, the prompt and the first steps have run.
        tolva::test::run_every_role(model, {.samples = 3200, .level = (mode & 8) ? 0.5f : -0.5f, .max_checks = 16});
        transcribe_model_free(model);
    }

    transcribe::bin_loader::WhisperBinModel bin;
    transcribe::bin_loader::parse_whisper_bin(scratch_path().c_str(), bin);
    return 0;
}
