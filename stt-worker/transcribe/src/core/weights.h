// Weight placement: memory-mapped in place where the device allows it, else copied into one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe {

// A read-only mapping of one whole file that stays valid whatever happens to the file.
//
// A shared mapping of a file faults (SIGBUS) where the file is cut short under it, and shows whatever
// is written over it. So the mapping is held only under a read lease: the kernel then makes any
// process that opens the file for writing or truncates it wait, and tells us first. Told, the
// mapping's contents are copied into private memory put at the same addresses, and only then is the
// lease given up, so every pointer into the mapping keeps the weights as they were loaded. Where no
// lease can be had (the file is open for writing somewhere, belongs to another user, or lives on a
// file system without leases) open() fails and the caller copies the weights instead.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { reset(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    static bool supported();
    // Maps the whole file and asks the kernel to read it ahead. `error` (may be null) gets the reason.
    bool open(const std::string &path, std::string *error);
    void reset();

    void *base() const { return base_; }
    size_t length() const { return length_; }
    // Whether the file's contents were taken into private memory because someone began to change it.
    bool detached() const;

private:
    void *base_ = nullptr;
    size_t length_ = 0;
    int slot_ = -1;
};

namespace load_common {

// Where a model's weights live. Owned by the family's model; reset() before the backends are freed.
struct WeightStorage {
    MappedFile file;
    ggml_backend_buffer_t mapped_buffer = nullptr;
    ggml_backend_buffer_t copied_buffer = nullptr;

    WeightStorage() = default;
    WeightStorage(const WeightStorage &) = delete;
    WeightStorage &operator=(const WeightStorage &) = delete;
    ~WeightStorage() { reset(); }

    // Frees the mapped buffer, then the copied buffer, then unmaps.
    void reset();
    bool is_mapped(const ggml_tensor *tensor) const;
};

// Location of a model's tensor pointer and the 16-bit tensor stored there.
struct ConvPwF32Slot {
    ggml_tensor **location;
    ggml_tensor *source;
};

bool mmap_allowed(const transcribe_model_load_params *params);

// allocate_weights, then stream_tensor_data.
int load_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx, const BackendPlan &plan,
                 const transcribe_model_load_params *params, const char *tag, WeightStorage &storage);
// 0, 1, 7 or 8.
int allocate_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx, const BackendPlan &plan,
                     const transcribe_model_load_params *params, const char *tag, WeightStorage &storage);
// Every tensor without data into one buffer of the primary backend: 0, 7 or 8.
int allocate_copied_weights(ggml_context *ctx, const BackendPlan &plan, const char *tag, WeightStorage &storage);
// Fills every tensor not in the mapped buffer from the file: 0 or 4. `storage` may be null.
int stream_tensor_data(const std::string &path, const gguf_context *gguf, ggml_context *ctx, const char *tag,
                       const WeightStorage *storage);

// 0 read, 1 absent (no message), 2 wrong type, 3 wrong size, 4 input error. expected_count 0: any.
int read_f32_tensor_checked(const gguf_context *gguf, const std::string &path, const char *name,
                            size_t expected_count, const char *tag, std::vector<float> &out);

// What a promotion logs after its tag and a colon: the error when its buffer cannot be made, and the
// warning when ggml has no conversion of the source type (the promotion is then skipped).
struct F32CopyLines {
    const char *alloc_failed;
    const char *no_trait;
};

// Points every slot at an F32 copy of its tensor (of type `from`; same name and extents), the copies
// held in one weights buffer of `backend` in *out_ctx / *out_buffer (the caller keeps and frees them).
// The replaced tensors stay where they are. 0 (nothing made when there is nothing to copy or no
// conversion) or 7.
int replace_with_f32_copies(ggml_backend_t backend, ggml_type from, std::vector<ConvPwF32Slot> &slots, const char *tag,
                            const F32CopyLines &lines, ggml_context **out_ctx, ggml_backend_buffer_t *out_buffer);

// On a CPU primary backend, replaces the listed F16 tensors by F32 copies held in *out_ctx / *out_buffer
// (the caller keeps and frees them). 0 or 7.
int promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan &plan, std::vector<ConvPwF32Slot> &slots, const char *tag,
                                      ggml_context **out_ctx, ggml_backend_buffer_t *out_buffer);

// Replaces each slot's tensor by an F32 copy with its name and extents, all copies in one weights buffer
// on `backend` held in *out_ctx / *out_buffer (the caller keeps and frees them); the replaced tensors
// keep their data. An empty list does nothing. 0; 8 when the context or buffer cannot be made; 4 for a
// type that cannot be converted (the slots before it keep their copies).
int promote_slots_to_f32(const std::vector<ggml_tensor **> &slots, ggml_backend_t backend, const char *tag,
                         ggml_context **out_ctx, ggml_backend_buffer_t *out_buffer);

} // namespace load_common

namespace weights {

// The types a weight matrix may be stored in: every weight type the CPU kernels multiply.
const std::vector<ggml_type> &matrix_types();

// The named tensor when its type is one of `types` and its extents are exactly `ne` (1 to 4 values, the
// rest 1); otherwise null after an error message.
ggml_tensor *find_tensor(ggml_context *ctx, const char *name, std::initializer_list<ggml_type> types,
                         std::initializer_list<int64_t> ne, const char *tag);
ggml_tensor *find_tensor(ggml_context *ctx, const char *name, const std::vector<ggml_type> &types,
                         const std::vector<int64_t> &ne, const char *tag);

} // namespace weights
} // namespace transcribe
