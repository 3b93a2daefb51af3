/*
 * Writes float tensors and host arrays to a directory, each as a raw .f32 file with a .json
 * description beside it. init reads the directory from the environment; until it has found one,
 * the dump, mark and prefix functions return without effect. A graph tensor is marked while its
 * graph is built and read back by dump_tensor after the compute, while host arrays go straight to
 * dump_host_f32. Both end in write_files, and a refused or failed dump is reported on stderr, not
 * to the caller. One State per process holds the switch, the directory and the prefix stack.
 */
#include "core/debug_dump.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace transcribe::debug {
namespace {

struct State {
    bool initialised = false;
    bool on = false;
    std::string dir;
    std::vector<std::string> prefixes;
};

State &state() {
    static State s;
    return s;
}

void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *format, ...) {
    // Longer messages are cut at 1023 characters by vsnprintf, which still ends them with a zero.
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::fprintf(stderr, "transcribe-debug: %s\n", buf);
}

// The name becomes part of a file path, so separators are refused, as are empty names and control
// characters.
bool unsafe_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return true;
    for (const char *p = name; *p; ++p) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is
        // signed and would be refused as control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '/' || c == '\\') return true;
    }
    return false;
}

// Only the newest prefix is used; outer ones are not joined to it. After pushing "a." and then
// "b.", the name "x" becomes "b.x", so a nested push has to carry the whole prefix.
std::string prefixed(const char *name) {
    const auto &s = state();
    return s.prefixes.empty() ? std::string(name) : s.prefixes.back() + name;
}

struct Stats {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    double mean = 0.0;
};

// Needs n of at least 1, which both dump functions check. A NaN fails both comparisons and leaves
// min and max alone, but it carries into the sum: 1, NaN, 3 gives min 1, max 3 and a NaN mean.
Stats stats_of(const float *v, int64_t n) {
    Stats st;
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        if (v[i] < st.min) st.min = v[i];
        if (v[i] > st.max) st.max = v[i];
        sum += v[i];
    }
    st.mean = sum / static_cast<double>(n);
    return st;
}

void put_number(FILE *f, double v) {
    // JSON has no NaN or infinity, so these become null. Nine significant digits are enough to
    // read a 32-bit float back exactly.
    if (std::isfinite(v)) {
        std::fprintf(f, "%.9g", v);
    } else {
        std::fputs("null", f);
    }
}

// Writes the raw values and the JSON description; `who` starts every warning.
void write_files(const std::string &who, const std::string &file_name, const char *json_name, const char *stage,
                 const std::vector<int64_t> &shape, const float *data, int64_t count) {
    const Stats st = stats_of(data, count);
    const std::string base = state().dir + "/" + file_name;

    const std::string raw_path = base + ".f32";
    FILE *f = std::fopen(raw_path.c_str(), "wb");
    if (f == nullptr) {
        warn("%s: cannot open %s for write", who.c_str(), raw_path.c_str());
        return;
    }
    const size_t written = std::fwrite(data, sizeof(float), static_cast<size_t>(count), f);
    const bool raw_failed = written != static_cast<size_t>(count) || std::ferror(f) != 0;
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // can also be the first to report an error, since buffered data may reach the disk only then.
    if (std::fclose(f) != 0 || raw_failed) {
        warn("%s: write failed for %s", who.c_str(), raw_path.c_str());
        return;
    }

    // Reached only once the raw file has been written and closed without error, so a failed raw
    // write produces no new description.
    const std::string json_path = base + ".json";
    f = std::fopen(json_path.c_str(), "w");
    if (f == nullptr) {
        warn("%s: cannot open %s for write", who.c_str(), json_path.c_str());
        return;
    }
    std::fprintf(f, "{\n  \"name\": \"%s\",\n", json_name);
    if (stage != nullptr && stage[0] != '\0') std::fprintf(f, "  \"stage\": \"%s\",\n", stage);
    std::fputs("  \"shape\": [", f);
    for (size_t i = 0; i < shape.size(); ++i) std::fprintf(f, "%s%lld", i ? ", " : "", static_cast<long long>(shape[i]));
    std::fputs("],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n  \"min\": ", f);
    put_number(f, st.min);
    std::fputs(",\n  \"max\": ", f);
    put_number(f, st.max);
    std::fputs(",\n  \"mean\": ", f);
    put_number(f, st.mean);
    std::fputs(",\n  \"source\": { \"kind\": \"cpp\" }\n}\n", f);
    // Read before fclose, because the stream cannot be queried after it.
    const bool json_failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || json_failed) warn("%s: write failed for %s", who.c_str(), json_path.c_str());
}

// A computed tensor keeps its data after the graph only as a graph output (or a view of one); the
// allocator may reuse the memory of anything else, inputs included, for later nodes.
bool kept_after_compute(const ggml_tensor *t) {
    if ((t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0) return true;
    if (t->view_src != nullptr && (t->view_src->flags & GGML_TENSOR_FLAG_OUTPUT) != 0) return true;
    // A view has its source's memory, so the source's buffer decides. Buffers not meant for
    // compute, such as those of weights, are not reused for later nodes.
    const ggml_backend_buffer_t buf = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
    return buf != nullptr && ggml_backend_buffer_get_usage(buf) != GGML_BACKEND_BUFFER_USAGE_COMPUTE;
}

// Copies a strided (permuted or viewed) tensor into `out` in logical order, ne[0] fastest.
void gather(const ggml_tensor *t, float *out) {
    const size_t row = static_cast<size_t>(t->ne[0]);
    size_t k = 0;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                // Byte offset of a row from the tensor's own strides. For a transposed tensor with
                // ne = {2, 3} and nb = {12, 4}, row i1 = 2 starts at byte 8; its element i0 = 1 is
                // read at 8 + 12 = 20 and stored at out[5].
                const size_t base = i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                // Neighbouring values in a row allow one read per row; otherwise each element
                // takes its own backend read, which is much slower on a device.
                if (t->nb[0] == sizeof(float)) {
                    ggml_backend_tensor_get(t, out + k, base, row * sizeof(float));
                } else {
                    for (size_t i0 = 0; i0 < row; ++i0) ggml_backend_tensor_get(t, &out[k + i0], base + i0 * t->nb[0], sizeof(float));
                }
                k += row;
            }
        }
    }
}

} // namespace

void init() {
    auto &s = state();
    if (s.initialised) return;
    // Set before the variable is read, so a process without it does not look again and later calls
    // cannot change the directory.
    s.initialised = true;
    const char *dir = std::getenv("TRANSCRIBE_DUMP_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        s.dir = dir;
        s.on = true;
        std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
}

bool enabled() { return state().initialised && state().on; }
// The pointer goes into State's own string, which init sets at most once, so it stays valid after
// that.
const char *dump_dir() { return enabled() ? state().dir.c_str() : nullptr; }
bool dump_all_blocks_requested() { return false; }
const char *dump_sub_blocks_spec() { return nullptr; }
bool validation_hooks_enabled() { return false; }

void push_name_prefix(const char *prefix) {
    if (enabled() && prefix != nullptr) state().prefixes.emplace_back(prefix);
}

// Pops have to pair with pushes of a non-null prefix, since a null push adds nothing to the stack.
void pop_name_prefix() {
    if (enabled() && !state().prefixes.empty()) state().prefixes.pop_back();
}

// Has to happen before the graph is allocated: the allocator looks at the output flag when it
// decides which memory to reuse.
void mark_tensor_for_dump(ggml_tensor *t) {
    if (enabled() && t != nullptr) ggml_set_output(t);
}

// The name is set even when dumping is off; only the marking depends on the switch.
ggml_tensor *named_for_dump(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    mark_tensor_for_dump(t);
    return t;
}

void dump_tensor(const char *name, const ggml_tensor *t, const char *stage) {
    if (!enabled()) return;
    if (t == nullptr) {
        warn("dump_tensor(\"%s\"): null tensor", name ? name : "(null)");
        return;
    }
    if (unsafe_name(name)) {
        warn("dump_tensor: rejecting unsafe name \"%s\"", name ? name : "(null)");
        return;
    }
    if (t->type != GGML_TYPE_F32) {
        warn("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
        return;
    }
    // Counted from the elements, not from ggml_nbytes, because a strided tensor can span more
    // memory than its values fill and the host copy is packed.
    const size_t nbytes = static_cast<size_t>(ggml_nelements(t)) * sizeof(float);
    if (nbytes == 0) {
        warn("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (nbytes % sizeof(float) != 0) {
        warn("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
        return;
    }
    std::vector<float> host;
    // Running out of memory for the copy costs only this dump; the exception does not reach the
    // computation.
    try {
        host.resize(nbytes / sizeof(float));
    } catch (const std::bad_alloc &) {
        warn("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
        return;
    }
    // Only a warning: the dump is still written, but its values may belong to a later node.
    if (!kept_after_compute(t)) {
        warn("dump_tensor(\"%s\"): not marked for dump; its memory may hold a later stage", name);
    }
    if (ggml_is_contiguous(t)) {
        ggml_backend_tensor_get(t, host.data(), 0, nbytes);
    } else {
        gather(t, host.data());
    }

    // Drops the outer dimensions of size 1 but keeps at least one: ne = {80, 300, 1, 1} has rank
    // 2, and ne = {1, 1, 5, 1} has rank 3.
    int rank = 1;
    for (int d = GGML_MAX_DIMS - 1; d > 0; --d) {
        if (t->ne[d] != 1) {
            rank = d + 1;
            break;
        }
    }
    std::vector<int64_t> shape;
    // ggml lists the fastest dimension first and the file is declared row-major, so the order is
    // reversed: ne = {80, 300} is written as [300, 80]. The data itself needs no reordering.
    for (int d = rank - 1; d >= 0; --d) shape.push_back(t->ne[d]);

    write_files("dump_tensor(\"" + std::string(name) + "\")", prefixed(name), name, stage, shape, host.data(),
                static_cast<int64_t>(host.size()));
}

void dump_host_f32(const char *name, const float *data, int64_t count, const int64_t *shape, int rank,
                   const char *stage) {
    if (!enabled()) return;
    if (data == nullptr || count < 1) {
        warn("dump_host_f32(\"%s\"): null data or zero elements", name ? name : "(null)");
        return;
    }
    if (unsafe_name(name)) {
        warn("dump_host_f32: rejecting unsafe name \"%s\"", name ? name : "(null)");
        return;
    }
    if (shape == nullptr || rank < 1) {
        warn("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    int64_t product = 1;
    for (int i = 0; i < rank; ++i) {
        if (shape[i] < 1) {
            warn("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
            return;
        }
        // After an overflow the product stays negative, because the remaining factors are positive
        // and a further overflow sets -1 again. It can then not equal count, which is at least 1,
        // and the dump is refused below.
        if (__builtin_mul_overflow(product, shape[i], &product)) product = -1;
    }
    if (product != count) {
        warn("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, static_cast<long long>(product),
             static_cast<long long>(count));
        return;
    }
    const std::string p = prefixed(name);
    write_files("dump_host_f32(\"" + std::string(name) + "\")", p, p.c_str(), stage,
                std::vector<int64_t>(shape, shape + rank), data, count);
}

void dump_host_rows(const char *name, const float *data, int64_t rows, int64_t cols, const char *stage) {
    if (rows == 1) {
        dump_host_f32(name, data, cols, &cols, 1, stage);
        return;
    }
    const int64_t shape[2] = {rows, cols};
    int64_t count = 0;
    // A count of -1 makes dump_host_f32 refuse the matrix through its own check.
    if (__builtin_mul_overflow(rows, cols, &count)) count = -1;
    dump_host_f32(name, data, count, shape, 2, stage);
}

} // namespace transcribe::debug
