// Any bytes as a model file: GGUF and legacy whisper files go through the real loader (with the
// test-only family, so keys, tensors and weight placement are reached too) and the legacy parser. A
// small share of the inputs that load also run every role they serve: a transcription, a language-
// identification or diarization model's own entry, turn and VAD models stepping through their tables.
// A malformed file gives a status, never a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/bin_loader.h"
#include "model_roles.h"
#include "test_family.h"
#include "transcribe.h"

namespace {

// The input is the file: it lives in memory under a path of its own, and goes with the process
// (libFuzzer ends without running exit handlers, so a file on disk would stay behind).
int g_file = -1;

const std::string &scratch_path() {
    static const std::string path = "/proc/self/fd/" + std::to_string(g_file);
    return path;
}

bool write_file(const uint8_t *data, size_t size) {
    if (::ftruncate(g_file, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(g_file, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One input in eight runs its model's roles. A run costs as much as tens or hundreds of loads, and the
// fuzzer's minute is for the loader's checks, which every input reaches; the choice hangs on the
// input's bytes alone, so an input that fails fails again when it is run by itself.
bool runs_roles(const uint8_t *data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return (h >> 29) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    transcribe_log_set(nullptr, nullptr);
    tolva::test::register_test_family();
    g_file = ::memfd_create("fuzz_model_loader", MFD_CLOEXEC);
    if (g_file < 0) {
        std::perror("fuzz_model_loader: memfd_create");
        std::exit(1);
    }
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
        if (runs_roles(data, size)) {
            tolva::test::run_every_role(model,
                                        {.samples = 3200, .level = (mode & 8) ? 0.5f : -0.5f, .max_checks = 16});
        }
        transcribe_model_free(model);
    }

    transcribe::bin_loader::WhisperBinModel bin;
    transcribe::bin_loader::parse_whisper_bin(scratch_path().c_str(), bin);
    return 0;
}
