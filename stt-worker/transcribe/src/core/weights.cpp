// Weight placement: zero-copy mapping where the primary device can use host memory in place, one copied
// buffer for everything else, streamed from the file through a bounded staging buffer.
#include "core/weights.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/env.h"
#include "gguf.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe {

namespace {

struct FileCloser {
    void operator()(FILE *f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Offsets above INT64_MAX are refused first, since the cast to a signed off_t could turn them
// negative.
bool seek_to(FILE *f, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Upper limit of one piece in stream_tensor_data, so host memory use does not grow with the
// largest tensor.
constexpr size_t kStagingMax = 16u * 1024u * 1024u;

} // namespace

namespace load_common {

// The mapped buffer wraps the file's memory, so it has to be freed before the file is unmapped.
// Tensors placed in either buffer are not touched here and keep their old pointers, so they must
// not be read after a reset.
void WeightStorage::reset() {
    safe_buffer_free(mapped_buffer);
    mapped_buffer = nullptr;
    safe_buffer_free(copied_buffer);
    copied_buffer = nullptr;
    file.reset();
}

// Placement is told by buffer identity. The null test on mapped_buffer matters: without it, an
// unplaced tensor, whose buffer is also null, would count as mapped whenever there is no mapping.
bool WeightStorage::is_mapped(const ggml_tensor *t) const {
    return t != nullptr && mapped_buffer != nullptr && t->buffer == mapped_buffer;
}

// Either the caller or the environment can switch mapping off, and neither can override the
// other's refusal. Null params leave the choice to the environment flag.
bool mmap_allowed(const transcribe_model_load_params *p) {
    if (p != nullptr && p->no_mmap) return false;
    return !env::flag("TRANSCRIBE_NO_MMAP");
}

namespace {

// True only for a tensor that has no memory yet. A view borrows its source's memory, so it never
// gets storage of its own.
bool needs_storage(const ggml_tensor *t) { return t->data == nullptr && t->buffer == nullptr && t->view_src == nullptr; }

// A tensor whose stored form equals its loaded form, with the address of its bytes inside the
// mapping.
struct Candidate {
    ggml_tensor *tensor;
    void *addr;
};

// Tallies of the mapping attempt. They feed the log lines of allocate_weights, and mapped also
// decides whether the mapping is kept at all.
struct MapCounts {
    size_t converted = 0;
    size_t misaligned = 0;
    size_t mapped = 0;
    size_t mapped_bytes = 0;
};

// Maps what can be used in place. Returns 0 (with `reason` set when nothing was mapped) or 8.
int map_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx, ggml_backend_dev_t dev,
                const char *tag, WeightStorage &storage, MapCounts &counts, const char *&reason) {
    MappedFile &file = storage.file;
    const size_t D = gguf_get_data_offset(gguf);
    const size_t L = file.length();
    // A file that ends before its data section has nothing to map. The test also keeps L - D below
    // from wrapping around, as both are unsigned.
    if (L < D) {
        file.reset();
        reason = "no tensor is stored as-is in the file";
        return TRANSCRIBE_OK;
    }
    std::vector<Candidate> cands;
    size_t largest = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (!needs_storage(t)) continue;
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        if (id < 0) continue; // reported by streaming
        const size_t nbytes = ggml_nbytes(t);
        // Mapped bytes are used exactly as they lie in the file, so type, byte size and a gapless
        // layout must all agree. A tensor that differs is counted and stays unplaced, which leaves
        // it to allocate_copied_weights.
        if (gguf_get_tensor_type(gguf, id) == t->type && gguf_get_tensor_size(gguf, id) == nbytes &&
            ggml_is_contiguous_0(t)) {
            const size_t T = gguf_get_tensor_offset(gguf, id);
            // Written with subtractions because D + T + nbytes could overflow on a damaged file.
            // With L = 1000, D = 200, T = 700 and nbytes = 200, T passes (700 <= 800) but the size
            // does not (200 > 100). Such a tensor is not counted, and streaming later reports the
            // short read.
            if (T <= L - D && nbytes <= L - D - T) {
                cands.push_back({t, static_cast<char *>(file.base()) + D + T});
                largest = std::max(largest, nbytes);
            }
        } else {
            ++counts.converted;
        }
    }
    if (cands.empty()) {
        file.reset();
        reason = "no tensor is stored as-is in the file";
        return TRANSCRIBE_OK;
    }
    // The whole file is wrapped, header included, so the buffer starts at the base of the mapping
    // and not at the data offset, which need not be aligned as a device may demand. The largest
    // candidate goes along as the maximum tensor size.
    ggml_backend_buffer_t buf = ggml_backend_dev_buffer_from_host_ptr(dev, file.base(), L, largest);
    if (buf == nullptr) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: %s cannot wrap the memory-mapped file; copying weights instead", tag,
                ggml_backend_dev_name(dev));
        // No tensor points into the mapping yet, so it can be closed and every weight takes the
        // copying path.
        file.reset();
        reason = "device could not wrap the mapping";
        return TRANSCRIBE_OK;
    }
    const size_t A = ggml_backend_buffer_get_alignment(buf);
    for (const Candidate &c : cands) {
        // The absolute address is tested, not the offset in the file. With A = 32, an address
        // ending in 0x50 leaves 80 % 32 = 16 and the tensor is copied instead. An alignment of 0
        // or 1 asks for nothing, and skipping it also avoids a division by zero.
        if (A >= 2 && reinterpret_cast<uintptr_t>(c.addr) % A != 0) {
            ++counts.misaligned;
        } else if (ggml_backend_buffer_get_alloc_size(buf, c.tensor) != ggml_nbytes(c.tensor)) {
            ++counts.converted;
        } else if (ggml_backend_tensor_alloc(buf, c.tensor, c.addr) != GGML_STATUS_SUCCESS) {
            // Unlike the cases above this is a hard error. Earlier candidates may already point
            // into buf, so it is handed to the storage rather than freed here.
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s rejected memory-mapped tensor \"%s\"", tag, ggml_backend_dev_name(dev),
                    ggml_get_name(c.tensor));
            storage.mapped_buffer = buf; // released with the storage
            return TRANSCRIBE_ERR_BACKEND;
        } else {
            ++counts.mapped;
            counts.mapped_bytes += ggml_nbytes(c.tensor);
        }
    }
    if (counts.mapped > 0) {
        // The weights mark lets ggml's scheduler prefer the backend that holds a weight for the
        // operations using it.
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // From here the storage owns the buffer, and its file must stay open as long as the buffer
        // lives.
        storage.mapped_buffer = buf;
        return TRANSCRIBE_OK;
    }
    // Nothing was placed, so the wrapper goes first and the mapping under it second, the same
    // order as in WeightStorage::reset.
    safe_buffer_free(buf);
    file.reset();
    reason = counts.misaligned > 0 ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
    return TRANSCRIBE_OK;
}

} // namespace

// Gives one buffer on the primary backend to all tensors that still lack memory. After a mapping
// pass that means only the leftovers. It reserves space without filling it, so stream_tensor_data
// must follow. A second call on the same storage is refused, because it would overwrite the
// pointer to the first buffer.
int allocate_copied_weights(ggml_context *ctx, const BackendPlan &plan, const char *tag, WeightStorage &storage) {
    if (storage.copied_buffer != nullptr || plan.primary == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: weight storage already allocated or no primary backend", tag);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // ggml_backend_alloc_ctx_tensors also returns null when there is nothing left to allocate.
    // Without this scan, a fully mapped model would be reported as out of memory.
    bool any = false;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr && !any; t = ggml_get_next_tensor(ctx, t)) {
        any = needs_storage(t);
    }
    if (!any) return TRANSCRIBE_OK;
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (buf == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", tag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage.copied_buffer = buf;
    return TRANSCRIBE_OK;
}

// Decides where each weight lives: mapped where possible, copied otherwise. A failed mapping
// attempt is usually no error, since whatever it leaves unplaced is picked up by
// allocate_copied_weights.
int allocate_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx, const BackendPlan &plan,
                     const transcribe_model_load_params *params, const char *tag, WeightStorage &storage) {
    if (ctx == nullptr || gguf == nullptr || plan.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;

    // Doubles as the switch for mapping: while it is null, mapping is still to be tried. Later it
    // explains in the log why nothing was mapped.
    const char *reason = nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(plan.primary);
    if (!mmap_allowed(params)) {
        reason = "memory mapping disabled";
    } else if (!MappedFile::supported()) {
        reason = "memory mapping unsupported on this platform";
    } else {
        ggml_backend_dev_props props{};
        if (dev != nullptr) ggml_backend_dev_get_props(dev, &props);
        // The device must take host pointers as buffers and use mapped host memory in place.
        if (dev == nullptr || !props.caps.buffer_from_host_ptr || !props.caps.mmap_support) {
            reason = "device keeps weights in its own memory";
        } else if (plan.primary_kind == BACKEND_METAL && load_common::metal_backend_lacks_simdgroup_mm(plan.primary, dev)) {
            reason = "device keeps weights in its own memory";
        }
    }

    MapCounts counts;
    if (reason == nullptr) {
        std::string err;
        // Failing to open the mapping costs only the zero-copy path, so it is a warning and the
        // load goes on.
        if (!storage.file.open(path, &err)) {
            log_msg(TRANSCRIBE_LOG_WARN, "%s: cannot memory-map %s (%s); copying weights instead", tag, path.c_str(),
                    err.c_str());
            // A zero status does not mean that anything was mapped: map_weights also returns it
            // after giving up, with reason set and the file closed.
            reason = "memory mapping failed";
        } else if (int st = map_weights(path, gguf, ctx, dev, tag, storage, counts, reason)) {
            return st;
        }
    }

    if (int st = allocate_copied_weights(ctx, plan, tag, storage)) return st;

    // These totals serve the log alone; placement is settled by now.
    size_t copied_bytes = 0, copied_tensors = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (storage.copied_buffer != nullptr && t->buffer == storage.copied_buffer) {
            copied_bytes += ggml_nbytes(t);
            ++copied_tensors;
        }
    }
    const double mib = static_cast<double>(kMiB);
    if (counts.mapped == 0) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: weights copied: %.1f MiB in %s (%s)", tag, copied_bytes / mib,
                storage.copied_buffer != nullptr ? ggml_backend_buffer_name(storage.copied_buffer) : "-",
                reason != nullptr ? reason : "no tensor is stored as-is in the file");
    } else if (copied_tensors == 0) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s", tag, counts.mapped_bytes / mib,
                ggml_backend_buffer_name(storage.mapped_buffer));
    } else {
        // The longest form has two counts of up to 20 digits and 43 characters of text, 84 bytes
        // with the terminator, so 96 is enough.
        char why[96];
        if (counts.converted > 0 && counts.misaligned > 0) {
            std::snprintf(why, sizeof why, "%zu converted at load, %zu misaligned in the file", counts.converted,
                          counts.misaligned);
        } else if (counts.misaligned > 0) {
            std::snprintf(why, sizeof why, "misaligned in the file");
        } else {
            std::snprintf(why, sizeof why, "converted at load");
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)",
                tag, counts.mapped_bytes / mib, ggml_backend_buffer_name(storage.mapped_buffer), copied_tensors,
                copied_bytes / mib, why);
    }
    return TRANSCRIBE_OK;
}

// Fills the tensors in context order, reading the file through a handle of its own. Storage must
// have been allocated before. With a null storage no tensor is treated as mapped, so all of them
// are read. An error stops at once and leaves the tensors before it filled.
int stream_tensor_data(const std::string &path, const gguf_context *gguf, ggml_context *ctx, const char *tag,
                       const WeightStorage *storage) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", tag, path.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    const size_t data_offset = gguf_get_data_offset(gguf);
    std::vector<uint8_t> staging;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        // A mapped tensor already shows the file's bytes, and writing to it would write into the
        // mapping.
        if (storage != nullptr && storage->is_mapped(t)) continue;
        const char *name = ggml_get_name(t);
        const int64_t id = gguf_find_tensor(gguf, name);
        // map_weights passes over an unknown name silently; here it ends the load, since the
        // tensor would keep undefined contents.
        if (id < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", tag, name);
            return TRANSCRIBE_ERR_GGUF;
        }
        const size_t nbytes = ggml_nbytes(t);
        // Tensor offsets in a GGUF file count from the start of the data section, not of the file.
        const uint64_t off = uint64_t{data_offset} + gguf_get_tensor_offset(gguf, id);
        if (!seek_to(f.get(), off)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
            return TRANSCRIBE_ERR_GGUF;
        }
        if (nbytes == 0) continue;
        if (t->buffer == nullptr) { // never placed: nothing to fill
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has no weight storage", tag, name);
            return TRANSCRIBE_ERR_GGUF;
        }
        // Host memory is read into directly, which saves the staging copy.
        if (ggml_backend_buffer_is_host(t->buffer)) {
            if (std::fread(t->data, 1, nbytes, f.get()) != nbytes) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, name, nbytes);
                return TRANSCRIBE_ERR_GGUF;
            }
            continue;
        }
        const size_t piece_max = std::min(nbytes, kStagingMax);
        // The staging buffer only grows and is shared by all tensors: after one of 3 MiB and one
        // of 40 MiB it stands at 16 MiB and stays there. If all weights sit in host memory, it is
        // never allocated.
        if (staging.size() < piece_max) staging.resize(piece_max);
        // A tensor of 40 MiB goes over in pieces of 16, 16 and 8 MiB. The single seek above is
        // enough, because the reads follow one another, while done gives the position inside the
        // tensor.
        for (size_t done = 0; done < nbytes;) {
            const size_t piece = std::min(piece_max, nbytes - done);
            if (std::fread(staging.data(), 1, piece, f.get()) != piece) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, name, nbytes);
                return TRANSCRIBE_ERR_GGUF;
            }
            ggml_backend_tensor_set(t, staging.data(), done, piece);
            done += piece;
        }
    }
    return TRANSCRIBE_OK;
}

// Placement has to come first: streaming needs both the buffers to fill and the record of what is
// mapped. On failure, whatever was allocated stays in storage for its owner to release.
int load_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx, const BackendPlan &plan,
                 const transcribe_model_load_params *params, const char *tag, WeightStorage &storage) {
    if (int st = allocate_weights(path, gguf, ctx, plan, params, tag, storage)) return st;
    return stream_tensor_data(path, gguf, ctx, tag, &storage);
}

// Reads one tensor straight from the file, without a ggml context. Returns 0 on success, 1 when
// the tensor is absent, 2 for a wrong type, 3 for a wrong size and 4 when reading fails. Absence
// is not logged, so a caller can treat the tensor as optional. After any nonzero result, out is
// empty.
int read_f32_tensor_checked(const gguf_context *gguf, const std::string &path, const char *name, size_t expected_count,
                            const char *tag, std::vector<float> &out) {
    out.clear();
    if (gguf == nullptr || name == nullptr) return 1;
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) return 1;
    const int type = static_cast<int>(gguf_get_tensor_type(gguf, id));
    if (type != GGML_TYPE_F32) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", tag, name, type, 0);
        return 2;
    }
    const size_t size = gguf_get_tensor_size(gguf, id);
    // A whole number of floats is needed so that the resized vector holds exactly size bytes for
    // the read below; 10 bytes would leave room for 8.
    if (size == 0 || size % sizeof(float) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", tag, name, size,
                sizeof(float));
        return 3;
    }
    // An expected_count of 0 accepts any length. Otherwise 320 bytes match only a count of 80.
    if (expected_count != 0 && expected_count != size / sizeof(float)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", tag, name,
                size / sizeof(float), expected_count);
        return 3;
    }
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", tag, path.c_str(), name);
        return 4;
    }
    if (!seek_to(f.get(), uint64_t{gguf_get_data_offset(gguf)} + gguf_get_tensor_offset(gguf, id))) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
        return 4;
    }
    out.resize(size / sizeof(float));
    const size_t got = std::fread(out.data(), 1, size, f.get());
    if (got != size) {
        // The vector has its full length already, so a partial read must not leave zeros that pass
        // for data.
        out.clear();
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, got, size);
        return 4;
    }
    return 0;
}

// Makes an F32 twin of every slot's source in a new context and buffer, then points each location
// at its twin. All sources must have the type from, because one converter is used for all of them.
// Locations change only in the last loop, after every check that can return early, so a failure or
// a skip leaves the model as it was. The sources themselves are not freed.
int replace_with_f32_copies(ggml_backend_t backend, ggml_type from, std::vector<ConvPwF32Slot> &slots, const char *tag,
                            const F32CopyLines &lines, ggml_context **out_ctx, ggml_backend_buffer_t *out_buffer) {
    if (out_ctx != nullptr) *out_ctx = nullptr;
    if (out_buffer != nullptr) *out_buffer = nullptr;
    if (backend == nullptr || slots.empty()) return TRANSCRIBE_OK;
    ggml_init_params ip{};
    // With no_alloc the context holds only tensor headers; the data goes into the backend buffer
    // allocated below.
    ip.mem_size = ggml_tensor_overhead() * slots.size() + 256;
    ip.no_alloc = true;
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> made;
    made.reserve(slots.size());
    for (const ConvPwF32Slot &s : slots) {
        ggml_tensor *t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(s.source), s.source->ne);
        if (t == nullptr) {
            ggml_free(ctx);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        ggml_set_name(t, ggml_get_name(s.source));
        made.push_back(t);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s", tag, lines.alloc_failed);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const auto *traits = ggml_get_type_traits(from);
    // A missing converter is a skip and not an error: both allocations are undone, the outputs
    // stay null and the model keeps its original weights.
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: %s", tag, lines.no_trait);
        safe_buffer_free(buf);
        ggml_free(ctx);
        return TRANSCRIBE_OK;
    }
    std::vector<uint8_t> raw;
    std::vector<float> wide;
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor *src = slots[i].source;
        const size_t n = static_cast<size_t>(ggml_nelements(src));
        raw.resize(ggml_nbytes(src));
        wide.resize(n);
        // Going through the backend calls instead of the data pointers also works when a tensor is
        // not in host memory.
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), wide.data(), static_cast<int64_t>(n));
        ggml_backend_tensor_set(made[i], wide.data(), 0, n * sizeof(float));
        *slots[i].location = made[i];
    }
    // The twins live in these two objects, so the receiver must keep both as long as the model
    // uses the new tensors.
    if (out_ctx != nullptr) *out_ctx = ctx;
    if (out_buffer != nullptr) *out_buffer = buf;
    return TRANSCRIBE_OK;
}

// Does nothing unless the primary backend is the CPU. Success with null outputs therefore means
// that no slot was changed.
int promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan &plan, std::vector<ConvPwF32Slot> &slots, const char *tag,
                                      ggml_context **out_ctx, ggml_backend_buffer_t *out_buffer) {
    if (out_ctx != nullptr) *out_ctx = nullptr;
    if (out_buffer != nullptr) *out_buffer = nullptr;
    if (plan.primary_kind != BACKEND_CPU || plan.primary == nullptr || slots.empty()) return TRANSCRIBE_OK;
    // A local context tells a promotion from a skip even when the caller passes no out_ctx.
    ggml_context *ctx = nullptr;
    static constexpr F32CopyLines kLines = {"conv_pw f32 promotion buffer alloc failed",
                                            "no f16 to_float trait — skipping conv pw promotion"};
    if (int st = replace_with_f32_copies(plan.primary, GGML_TYPE_F16, slots, tag, kLines, &ctx, out_buffer)) return st;
    if (out_ctx != nullptr) *out_ctx = ctx;
    if (ctx == nullptr) return TRANSCRIBE_OK; // skipped, already said why
    log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", tag,
            slots.size());
    return TRANSCRIBE_OK;
}

// Unlike replace_with_f32_copies, this one looks up a converter for each tensor, so slots may mix
// types, and a type without one is an error. Slots are switched one by one: if the third fails,
// the first two already point at their copies. The caller must therefore keep the context and
// buffer, which are handed out as soon as they exist, even after an error. An empty list leaves
// both outputs untouched.
int promote_slots_to_f32(const std::vector<ggml_tensor **> &slots, ggml_backend_t backend, const char *tag,
                         ggml_context **out_ctx, ggml_backend_buffer_t *out_buffer) {
    if (slots.empty()) return TRANSCRIBE_OK;
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * slots.size() + 1024;
    ip.no_alloc = true;
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: F32 weight context — out of memory.", tag);
        return TRANSCRIBE_ERR_BACKEND;
    }
    *out_ctx = ctx;
    std::vector<ggml_tensor *> made;
    made.reserve(slots.size());
    for (ggml_tensor **slot : slots) {
        ggml_tensor *t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(*slot), (*slot)->ne);
        ggml_set_name(t, ggml_get_name(*slot));
        made.push_back(t);
    }
    // A null backend ends in the same error as a failed allocation.
    ggml_backend_buffer_t buf = backend != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, backend) : nullptr;
    if (buf == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: F32 weight buffer — out of memory.", tag);
        return TRANSCRIBE_ERR_BACKEND;
    }
    *out_buffer = buf;
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> raw;
    std::vector<float> wide;
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor *src = *slots[i];
        const auto *traits = ggml_get_type_traits(src->type);
        // F32 sources are exempt, since they are copied as they are and need no converter.
        if (src->type != GGML_TYPE_F32 && (traits == nullptr || traits->to_float == nullptr)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: cannot upcast %s (%s)", tag, ggml_get_name(src), ggml_type_name(src->type));
            return TRANSCRIBE_ERR_GGUF;
        }
        const size_t n = static_cast<size_t>(ggml_nelements(src));
        raw.resize(ggml_nbytes(src));
        wide.resize(n);
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        if (src->type == GGML_TYPE_F32) {
            std::memcpy(wide.data(), raw.data(), n * sizeof(float));
        } else {
            traits->to_float(raw.data(), wide.data(), static_cast<int64_t>(n));
        }
        ggml_backend_tensor_set(made[i], wide.data(), 0, n * sizeof(float));
        *slots[i] = made[i];
    }
    return TRANSCRIBE_OK;
}

} // namespace load_common

namespace weights {

// The list is built once, on first use, and the reference stays valid until the program ends.
const std::vector<ggml_type> &matrix_types() {
    static const std::vector<ggml_type> types = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                 GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                 GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return types;
}

// Returns the tensor only if its name, type and full shape all fit; otherwise it logs the first
// mismatch and returns null. Dimensions are given in ggml's order, with ne[0] the one that lies
// contiguous in memory.
ggml_tensor *find_tensor(ggml_context *ctx, const char *name, const std::vector<ggml_type> &types,
                         const std::vector<int64_t> &ne, const char *tag) {
    ggml_tensor *t = ctx != nullptr && name != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
    if (t == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", tag, name != nullptr ? name : "(null)");
        return nullptr;
    }
    if (std::find(types.begin(), types.end(), t->type) == types.end()) {
        char set[192] = "";
        size_t used = 0;
        for (ggml_type ty : types) {
            const char *tn = ggml_type_name(ty);
            const size_t need = std::strlen(tn) + (used > 0 ? 1 : 0);
            // need counts the comma, and >= keeps a byte for the terminator. With 186 characters
            // used, a name of four needs 5 and ends at 191, which fits; with 187 it would reach
            // 192 and is left out.
            if (used + need >= sizeof set) break; // cut at the last name that fits
            if (used > 0) set[used++] = ',';
            std::memcpy(set + used, tn, std::strlen(tn));
            used += std::strlen(tn);
            set[used] = '\0';
        }
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name, set,
                ggml_type_name(t->type));
        return nullptr;
    }
    // ggml tensors have four dimensions, so a longer list would read past t->ne in the loop below.
    if (ne.empty() || ne.size() > 4) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", tag, ne.size(), name);
        return nullptr;
    }
    for (size_t i = 0; i < ne.size(); ++i) {
        if (t->ne[i] != ne[i]) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", tag, name,
                    i, static_cast<long long>(ne[i]), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    // Dimensions the caller did not list must be 1. Expecting {80, 512} accepts {80, 512, 1, 1}
    // but refuses {80, 512, 3, 1} at ne[2], which the loop above would let through.
    for (size_t i = ne.size(); i < 4; ++i) {
        if (t->ne[i] != 1) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", tag,
                    name, i, static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    return t;
}

// Lets callers write both lists in braces; the vectors are temporaries that live until the call
// returns.
ggml_tensor *find_tensor(ggml_context *ctx, const char *name, std::initializer_list<ggml_type> types,
                         std::initializer_list<int64_t> ne, const char *tag) {
    return find_tensor(ctx, name, std::vector<ggml_type>(types), std::vector<int64_t>(ne), tag);
}

} // namespace weights
} // namespace transcribe
