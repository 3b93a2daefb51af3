// Compute backends: which kinds may register, device classification, and each model's backend plan.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

namespace transcribe {

enum BackendKind : int32_t {
    BACKEND_UNKNOWN = 0,
    BACKEND_CPU = 1,
    BACKEND_METAL = 2,
    BACKEND_VULKAN = 3,
    BACKEND_CUDA = 4,
    BACKEND_ROCM = 5,
    BACKEND_SYCL = 6,
    BACKEND_ACCEL = 7,
    BACKEND_GPU = 8, // a GPU of no known vendor backend; also "any GPU" when probing
};

// Allowed-backend mask bits.
inline constexpr uint32_t MASK_CPU = 0x1u;
inline constexpr uint32_t MASK_METAL = 0x2u;
inline constexpr uint32_t MASK_VULKAN = 0x4u;
inline constexpr uint32_t MASK_CUDA = 0x8u;
inline constexpr uint32_t MASK_ROCM = 0x10u;
inline constexpr uint32_t MASK_OTHER = 0x80000000u;

const char *kind_name(BackendKind kind);
BackendKind classify_backend_type(int ggml_device_type, const char *reg_name);
BackendKind classify_device(ggml_backend_dev_t device);
// Discrete GPUs (type 1) in index order, then integrated GPUs (type 2).
std::vector<int> gpu_probe_order(const std::vector<int> &device_types);

// The mask bit of a registry or module name (case-insensitive); MASK_OTHER for unknown names.
uint32_t module_bit(const char *name);
// Bits named by a TRANSCRIBE_BACKENDS value; `unknown` is set when a token was not recognised.
uint32_t parse_backend_tokens(const char *value, bool &unknown);
// The registration filter: true when a backend of that name may register. The first call fixes the mask.
bool backend_reg_filter(const char *name);
// The effective allowed mask: API mask AND environment mask, OR the CPU bit.
uint32_t effective_allowed_mask();

// The devices this engine admits: ggml's devices whose registry passes the filter, in ggml's order.
size_t device_count();
ggml_backend_dev_t device_get(size_t index);
bool is_registered_device(ggml_backend_dev_t device);

// A new CPU backend, null when none can start. Where ggml's CPU backend comes as modules, the best
// variant for this machine is loaded first (from the program's folder, else the build's).
ggml_backend_t new_cpu_backend();

// Whether ggml's CPU backend lists the feature among those it was built with (for example "OPENMP",
// "LLAMAFILE"); `unknown` when it lists none. False when there is no CPU backend.
bool cpu_backend_has_feature(const char *name, bool unknown);

// A model's backends: primary first, CPU last. The model owns every backend in the list.
struct BackendPlan {
    int32_t request = 0;
    ggml_backend_t primary = nullptr;
    BackendKind primary_kind = BACKEND_UNKNOWN;
    std::vector<ggml_backend_t> backends;

    BackendPlan() = default;
    BackendPlan(const BackendPlan &) = delete;
    BackendPlan &operator=(const BackendPlan &) = delete;
    // Frees the list's backends in reverse order; release the weight storage first.
    void release();
    ~BackendPlan() { release(); }
};

namespace load_common {

// Chooses and starts the backends for a request (0..6) and an optional device: 0, 1 or 8.
int init_backends(int32_t request, transcribe_device *device, const char *tag, BackendPlan &plan);

// True for a Metal backend without simdgroup matrix multiply (never on this platform unless injected).
bool metal_backend_lacks_simdgroup_mm(ggml_backend_t backend, ggml_backend_dev_t device);

} // namespace load_common
} // namespace transcribe
