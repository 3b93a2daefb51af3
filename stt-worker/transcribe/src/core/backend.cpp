// Backends and devices: the allowed-backend mask and its registration filter, the module directory
// scan, the device list of the C interface, and each model's backend plan.
//
// ggml registers its compiled-in backends by itself; the filter decides which of ggml's devices this
// engine admits (the CPU always), and it is consulted before any backend module is loaded from a
// directory, so an excluded module is never loaded at all.
#include "core/backend.h"

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "core/entry.h"
#include "core/env.h"
#include "ggml-cpu.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/struct_layout.h"

namespace transcribe {
namespace {

// Sits just above the 32 mask bits. Keeping the mask and its "fixed" flag in one atomic word means
// that no thread can see or change one without the other.
constexpr uint64_t kFixedBit = uint64_t{1} << 32;
// Starts with every backend allowed and the mask not yet fixed.
std::atomic<uint64_t> s_backend_mask_state{0xFFFFFFFFull};

// Stops at the end of the shorter string; the last comparison is true only if both ended together,
// so "cuda" does not equal "cuda0". The casts are needed because tolower is undefined for negative
// char values.
bool iequals(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    }
    return *a == *b;
}

uint32_t env_backend_mask() {
    // Parsed once per process, so later changes to the variable have no effect and the message
    // about unknown names appears at most once. An unset variable allows everything.
    static const uint32_t mask = [] {
        const char *v = env::str("TRANSCRIBE_BACKENDS");
        if (v == nullptr) return 0xFFFFFFFFu;
        bool unknown = false;
        const uint32_t bits = parse_backend_tokens(v, unknown);
        if (unknown) {
            char allowed[64];
            if (bits == 0xFFFFFFFFu || bits == 0xFFFFFFFEu) {
                std::snprintf(allowed, sizeof allowed, "all");
            } else {
                // The list starts with cpu even if the variable does not name it, because
                // effective() adds that bit anyway.
                std::string list = "cpu";
                const struct {
                    uint32_t bit;
                    const char *name;
                } names[] = {{MASK_METAL, "metal"}, {MASK_VULKAN, "vulkan"}, {MASK_CUDA, "cuda"}, {MASK_ROCM, "rocm"},
                             {MASK_OTHER, "other"}};
                for (const auto &n : names) {
                    if (bits & n.bit) {
                        list += ',';
                        list += n.name;
                    }
                }
                std::snprintf(allowed, sizeof allowed, "%s", list.c_str());
            }
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "TRANSCRIBE_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, "
                    "vulkan, cuda, rocm, other, all)",
                    v, allowed);
        }
        return bits;
    }();
    return mask;
}

// A backend needs the consent of both the program and the environment; the CPU bit is added last
// so that neither can remove it. If the program allows Metal and CUDA and the environment names
// only cuda, the result is CUDA and CPU.
uint32_t effective(uint32_t api_mask) { return (api_mask & env_backend_mask()) | MASK_CPU; }

// Debug line for a refused backend; goes only to an installed callback, never to standard error.
void log_refused(const char *name) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "backend '%s' not registered: excluded by allowed-backend mask",
                  name != nullptr ? name : "(null)");
    log_to_callback_only(TRANSCRIBE_LOG_DEBUG, buf);
}

const char *reg_name_of(ggml_backend_dev_t dev) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
}

void ensure_cpu_modules();

// ggml's devices that this engine admits, refreshed whenever ggml's device count changes.
struct DeviceView {
    std::mutex mutex;
    // SIZE_MAX matches no real count, so the first call builds the list even when ggml reports no
    // devices.
    size_t seen_ggml_count = SIZE_MAX;
    std::vector<ggml_backend_dev_t> devices;
};

DeviceView &view() {
    static DeviceView v;
    return v;
}

// Returns a copy, so callers can iterate without the lock while another thread refreshes the list.
// The CPU modules are loaded first because loading them changes ggml's device count.
std::vector<ggml_backend_dev_t> admitted_devices() {
    ensure_cpu_modules();
    DeviceView &v = view();
    std::lock_guard<std::mutex> lock(v.mutex);
    const size_t n = ggml_backend_dev_count();
    if (n != v.seen_ggml_count) {
        // The verdict is remembered per registry, so the filter runs, and logs a refusal, once per
        // registry in a refresh, however many devices it has.
        std::set<ggml_backend_reg_t> refused, admitted;
        v.devices.clear();
        for (size_t i = 0; i < n; ++i) {
            ggml_backend_dev_t dev = ggml_backend_dev_get(i);
            ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
            if (refused.count(reg)) continue;
            if (!admitted.count(reg)) {
                // The filter also fixes the allowed-backend mask, so the first listing that meets
                // a device ends the time in which the mask can be changed.
                if (!backend_reg_filter(reg != nullptr ? ggml_backend_reg_name(reg) : nullptr)) {
                    refused.insert(reg);
                    continue;
                }
                admitted.insert(reg);
            }
            v.devices.push_back(dev);
        }
        // Only the count is compared, so a refresh happens when modules add devices, not when the
        // properties of a device change.
        v.seen_ggml_count = n;
    }
    return v.devices;
}

std::once_flag g_time_once;
void ensure_ggml_time_init() { std::call_once(g_time_once, [] { ggml_time_init(); }); }

const char *dev_name_or(ggml_backend_dev_t dev, const char *fallback) {
    const char *n = dev != nullptr ? ggml_backend_dev_name(dev) : nullptr;
    return n != nullptr ? n : fallback;
}

// The value "*" matches any device; other values match as a case-sensitive part of the device
// name.
bool injected_for(const char *var, const char *device_name) {
    const char *v = env::str(var);
    if (v == nullptr) return false;
    return std::strcmp(v, "*") == 0 || (device_name != nullptr && std::strstr(device_name, v) != nullptr);
}

// Turns an exception from a driver into a warning and a null result, so that one failing device
// does not end the search for others. ggml may also return null by itself, in which case nothing
// is logged here.
ggml_backend_t dev_init_checked(ggml_backend_dev_t dev, const char *tag) {
    const char *name = dev_name_or(dev, "?");
    try {
        // Thrown inside the try block so that the injected fault takes the same path as a real
        // one.
        if (injected_for("TRANSCRIBE_TEST_DEV_INIT_THROW", name)) {
            throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
        }
        // No Metal backend exists on this platform, so there is no abort callback to install.
        return ggml_backend_dev_init(dev, nullptr);
    } catch (const std::exception &e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", tag, name, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", tag, name);
    }
    return nullptr;
}

// An accelerator whose buffers are plain host memory (a BLAS library) computes on the same cores as
// the CPU backend: next to it, its threads and the CPU backend's threads take turns spinning on those
// cores, and it widens quantised weights to floats on every product. The CPU backend's own kernels
// are faster there, so automatic plans leave such devices out; an explicit request still adds them.
bool computes_on_host(ggml_backend_dev_t dev) {
    ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
    return buft != nullptr && ggml_backend_buft_is_host(buft);
}

// Adds each admitted accelerator that initialises; one that fails is passed over, so this function
// reports no error. With host_too false, devices that compute in host memory are left out. The
// list takes ownership of the new backends.
void append_accel_backends(std::vector<ggml_backend_t> &list, const char *tag, bool host_too = true) {
    for (ggml_backend_dev_t dev : admitted_devices()) {
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        if (!host_too && computes_on_host(dev)) {
            log_msg(TRANSCRIBE_LOG_INFO, "%s: accel backend %s computes on the host CPU; the CPU backend serves",
                    tag, dev_name_or(dev, "?"));
            continue;
        }
        ggml_backend_t b = dev_init_checked(dev, tag);
        if (b == nullptr) continue;
        list.push_back(b);
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", tag, dev_name_or(dev, "?"));
    }
}

// Returns the first device of the wanted kind that initialises, or null. BACKEND_GPU as the wanted
// kind accepts any GPU. out_kind is written only on success, and the caller owns the returned
// backend.
ggml_backend_t try_init_kind(BackendKind wanted, const char *tag, BackendKind &out_kind) {
    const std::vector<ggml_backend_dev_t> devs = admitted_devices();
    std::vector<int> types;
    types.reserve(devs.size());
    for (ggml_backend_dev_t d : devs) types.push_back(static_cast<int>(ggml_backend_dev_type(d)));
    // The order holds indices into devs, with discrete GPUs ahead of integrated ones. CPU and
    // accelerator devices are absent from it.
    for (int idx : gpu_probe_order(types)) {
        ggml_backend_dev_t dev = devs[static_cast<size_t>(idx)];
        const BackendKind kind = classify_device(dev);
        if (wanted != BACKEND_GPU && kind != wanted) continue;
        ggml_backend_t b = dev_init_checked(dev, tag);
        if (b == nullptr) continue;
        const char *name = dev_name_or(dev, "?");
        if (kind == BACKEND_METAL && load_common::metal_backend_lacks_simdgroup_mm(b, dev)) {
            // A caller who asked for Metal by name gets the device with a warning. In an automatic
            // search it is skipped so that another GPU or the CPU can serve.
            if (wanted == BACKEND_METAL) {
                log_msg(TRANSCRIBE_LOG_WARN,
                        "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription "
                        "may be incorrect and very slow",
                        tag, name);
            } else {
                log_msg(TRANSCRIBE_LOG_WARN,
                        "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", tag, name);
                // The backend already exists at this point, so it has to be freed before the next
                // device is tried.
                safe_backend_free(b);
                continue;
            }
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", tag, kind_name(kind), name);
        out_kind = kind;
        return b;
    }
    return nullptr;
}

// Requests 1 and 4 both need a CPU device; they differ in whether accelerators are added.
// BACKEND_UNKNOWN means no constraint, so callers must test for it before comparing kinds.
BackendKind required_kind(int32_t request) {
    switch (request) {
    case 1:
    case 4: return BACKEND_CPU;
    case 2: return BACKEND_METAL;
    case 3: return BACKEND_VULKAN;
    case 5: return BACKEND_CUDA;
    case 6: return BACKEND_ROCM;
    default: return BACKEND_UNKNOWN; // 0: any
    }
}

// ---- module directory scan ----

const char *const kModuleNames[] = {"blas",   "zendnn", "zdnn",    "cann",    "cuda",   "hip",      "metal", "rpc",
                                    "sycl",   "vulkan", "virtgpu", "opencl",  "hexagon", "musa",    "openvino", "cpu"};

// The module file to load for `name`: the best-scoring "libggml-<name>-*.so" variant, else
// "libggml-<name>.so"; empty when there is none.
std::string best_module(const std::filesystem::path &dir, const std::string &name) {
    namespace fs = std::filesystem;
    const std::string prefix = "libggml-" + name + "-";
    int best_score = 0;
    fs::path best;
    std::error_code ec;
    // The error_code overloads make an unreadable folder end the loop instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const std::string file = it->path().filename().string();
        if (file.rfind(prefix, 0) != 0 || it->path().extension() != ".so") continue;
        // The file is opened just to ask for its score. RTLD_NOW makes a variant with unresolved
        // symbols fail here, where it is skipped, and RTLD_LOCAL keeps its symbols out of the
        // process's global scope.
        void *h = dlopen(it->path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) continue;
        using score_fn = int (*)();
        auto score = reinterpret_cast<score_fn>(dlsym(h, "ggml_backend_score"));
        // A variant without a score function counts as 0 and cannot win, since the best score
        // starts at 0 and has to be exceeded. On a tie, the file met first stays.
        const int s = score != nullptr ? score() : 0;
        dlclose(h);
        if (s > best_score) {
            best_score = s;
            best = it->path();
        }
    }
    // Without a variant that scored, the file without a suffix is used if it exists.
    if (best_score > 0) return best.string();
    const fs::path base = dir / ("libggml-" + name + ".so");
    return fs::exists(base, ec) ? base.string() : std::string();
}

// "libggml-cpu-haswell.so" → "haswell"; the plain "libggml-cpu.so" → "cpu".
std::string cpu_variant_of(const std::filesystem::path &file) {
    const std::string stem = file.stem().string();
    const std::string prefix = "libggml-cpu-";
    return stem.rfind(prefix, 0) == 0 ? stem.substr(prefix.size()) : std::string("cpu");
}

void load_modules_from(const std::filesystem::path &dir) {
    for (const char *name : kModuleNames) {
        // The filter comes before best_module because that function already opens files to score
        // them, and opening a library runs its initialisers.
        if (!backend_reg_filter(name)) continue;
        const std::string file = best_module(dir, name);
        if (file.empty()) continue;
        ggml_backend_reg_t reg = ggml_backend_load(file.c_str());
        // The chosen CPU variant is reported because it depends on the machine and decides which
        // instructions the kernels use.
        if (reg != nullptr && std::strcmp(name, "cpu") == 0) {
            char line[512];
            std::snprintf(line, sizeof line, "transcribe: CPU backend variant %s loaded from %s",
                          cpu_variant_of(file).c_str(), file.c_str());
            log_to_callback_only(TRANSCRIBE_LOG_INFO, line);
        }
    }
    // "external" is none of the names module_bit knows, so a module given through this variable
    // needs the "other" bit of the mask.
    if (const char *extra = std::getenv("GGML_BACKEND_PATH"); extra != nullptr && backend_reg_filter("external")) {
        ggml_backend_load(extra);
    }
}

// Gives different spellings of one folder the same key for scan_once. If the path cannot be
// resolved, it is used as given.
std::filesystem::path canonical_or_given(const std::filesystem::path &dir) {
    std::error_code ec;
    std::filesystem::path canon = std::filesystem::weakly_canonical(dir, ec);
    return ec ? dir : canon;
}

// Loads the modules of a directory once per process; false when it was scanned before.
bool scan_once(const std::filesystem::path &canon) {
    static std::mutex scan_mutex;
    static std::set<std::string> scanned;
    // The lock is held while the modules load, so a second caller with the same folder returns
    // only after they are registered.
    std::lock_guard<std::mutex> lock(scan_mutex);
    // The folder is recorded before it is loaded, so one that held no usable module is not scanned
    // again, even if files are added later.
    if (!scanned.insert(canon.string()).second) return false;
    load_modules_from(canon);
    return true;
}

bool has_cpu_backend() { return ggml_backend_reg_by_name("CPU") != nullptr; }

// Folders that may hold the CPU modules: the one ggml's own library was loaded from (an installed
// program finds it, off PATH, through its run path), the running program's own, then the build tree's.
std::vector<std::filesystem::path> default_module_dirs() {
    std::vector<std::filesystem::path> dirs;
    Dl_info ggml_library{};
    // dladdr finds the file that contains a ggml function, which is the library actually in use,
    // wherever it was installed.
    if (dladdr(reinterpret_cast<const void *>(&ggml_backend_load), &ggml_library) != 0 &&
        ggml_library.dli_fname != nullptr) {
        const std::filesystem::path file = ggml_library.dli_fname;
        // A bare file name has no parent folder and is left out, since an empty path would be no
        // useful place to search.
        if (file.has_parent_path()) dirs.push_back(file.parent_path());
    }
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path());
#ifdef TRANSCRIBE_MODULE_DIR
    dirs.emplace_back(TRANSCRIBE_MODULE_DIR);
#endif
    return dirs;
}

// A ggml whose CPU backend comes as modules (one per x86-64 feature level) registers no CPU by
// itself. Before the first use of the registry the modules are loaded from the first folder of
// default_module_dirs that has one; the best variant this machine runs is taken.
void ensure_cpu_modules() {
    static std::once_flag once;
    // One attempt per process: if no CPU module is found, later calls do not search again. A
    // folder can still be given explicitly through transcribe_init_backends.
    std::call_once(once, [] {
        // With a CPU backend already registered, compiled in or loaded earlier, no folder is
        // scanned here.
        if (has_cpu_backend()) return;
        const std::vector<std::filesystem::path> dirs = default_module_dirs();
        for (const auto &dir : dirs) {
            std::error_code ec;
            if (!std::filesystem::is_directory(dir, ec)) continue;
            // A scan loads every admitted kind of module in the folder, not just the CPU's, and it
            // fixes the allowed-backend mask through the filter.
            scan_once(canonical_or_given(dir));
            if (has_cpu_backend()) return;
        }
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe: no CPU backend module (libggml-cpu-*.so) that runs on this machine in %s",
                dirs.empty() ? "(no folder)" : dirs.front().c_str());
    });
}

// Reports success when at least one admitted device exists after the scan, wherever that device
// came from. A folder that adds nothing is therefore no error if the CPU is already there.
int init_backends_impl(const char *dir) {
    if (dir == nullptr || *dir == '\0') return TRANSCRIBE_ERR_INVALID_ARG;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_init_backends: %s is not an existing directory", dir);
        return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    }
    // The summary is written only by the call that did the scan; repeating the call with the same
    // folder goes straight to the device check.
    if (scan_once(canonical_or_given(dir))) {
        std::string names;
        const std::vector<ggml_backend_dev_t> devices = admitted_devices();
        for (ggml_backend_dev_t d : devices) {
            const char *n = dev_name_or(d, "");
            // Two bytes are counted for the ", " before every name but the first. The list stops
            // before reaching 256 bytes, which leaves room for the rest of the message in the
            // 512-byte line.
            const size_t add = (names.empty() ? 0 : 2) + std::strlen(n);
            if (names.size() + add >= 256) break;
            if (!names.empty()) names += ", ";
            names += n;
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "transcribe_init_backends: %zu compute device(s) registered after scanning %s: %s",
                      devices.size(), dir, names.empty() ? "(none)" : names.c_str());
        log_to_callback_only(TRANSCRIBE_LOG_INFO, line);
    }
    if (admitted_devices().empty()) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "transcribe_init_backends: no compute devices registered after loading %s (no usable ggml backend "
                "modules found there, and no backends are compiled in)",
                dir);
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

} // namespace

// The modules have to be loaded first, or a ggml with its CPU backend in modules would find no CPU
// device. Returns null if there is still none; otherwise the caller owns the backend.
ggml_backend_t new_cpu_backend() {
    ensure_cpu_modules();
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
}

// Has three outcomes: false without a registered CPU backend, the caller's `unknown` value when
// that backend offers no feature list, and otherwise whether the name is listed. It does not load
// the CPU modules itself.
bool cpu_backend_has_feature(const char *name, bool unknown) {
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
    if (reg == nullptr) return false;
    auto get = reinterpret_cast<ggml_backend_get_features_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
    if (get == nullptr) return unknown;
    // The list ends at the first entry with a null name.
    for (const ggml_backend_feature *f = get(reg); f != nullptr && f->name != nullptr; ++f) {
        if (std::strcmp(f->name, name) == 0) return true;
    }
    return false;
}

const char *kind_name(BackendKind kind) {
    switch (kind) {
    case BACKEND_CPU: return "cpu";
    case BACKEND_METAL: return "metal";
    case BACKEND_VULKAN: return "vulkan";
    case BACKEND_CUDA: return "cuda";
    case BACKEND_ROCM: return "rocm";
    case BACKEND_SYCL: return "sycl";
    case BACKEND_ACCEL: return "accel";
    case BACKEND_GPU: return "gpu";
    default: return "unknown";
    }
}

namespace {
// Compares only the beginning of the name, so text after the prefix does not matter. A null name
// matches nothing.
bool reg_name_is(const char *name, const char *prefix) {
    return name != nullptr && prefix != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}
} // namespace

// The device type decides first, and the registry name matters only for GPUs. A GPU with an
// unrecognised name becomes BACKEND_GPU: an automatic search accepts it, but a request for a
// specific kind does not.
BackendKind classify_backend_type(int type, const char *reg) {
    switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return BACKEND_CPU;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BACKEND_ACCEL;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
        if (reg_name_is(reg, "MTL") || reg_name_is(reg, "Metal")) return BACKEND_METAL;
        if (reg_name_is(reg, "Vulkan")) return BACKEND_VULKAN;
        if (reg_name_is(reg, "CUDA")) return BACKEND_CUDA;
        if (reg_name_is(reg, "ROCm")) return BACKEND_ROCM;
        if (reg_name_is(reg, "SYCL")) return BACKEND_SYCL;
        return BACKEND_GPU;
    default: return BACKEND_UNKNOWN;
    }
}

BackendKind classify_device(ggml_backend_dev_t dev) {
    if (dev == nullptr) return BACKEND_UNKNOWN;
    return classify_backend_type(static_cast<int>(ggml_backend_dev_type(dev)), reg_name_of(dev));
}

// Two passes put the discrete GPUs first and keep ggml's order within each group. For the types
// CPU, IGPU, GPU the result is 2, 1; an empty result means that there is no GPU.
std::vector<int> gpu_probe_order(const std::vector<int> &types) {
    std::vector<int> order;
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == GGML_BACKEND_DEVICE_TYPE_GPU) order.push_back(static_cast<int>(i));
    }
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == GGML_BACKEND_DEVICE_TYPE_IGPU) order.push_back(static_cast<int>(i));
    }
    return order;
}

uint32_t module_bit(const char *name) {
    const char *n = name != nullptr ? name : "";
    // blas and zendnn share the CPU bit, which effective() always sets, so the mask cannot exclude
    // them.
    if (iequals(n, "cpu") || iequals(n, "blas") || iequals(n, "zendnn")) return MASK_CPU;
    if (iequals(n, "metal")) return MASK_METAL;
    if (iequals(n, "vulkan")) return MASK_VULKAN;
    if (iequals(n, "cuda")) return MASK_CUDA;
    if (iequals(n, "hip")) return MASK_ROCM;
    // Any other name, including a null one, falls under the "other" bit.
    return MASK_OTHER;
}

// Splits at spaces, tabs and commas and ignores case. "CUDA, foo" yields the CUDA bit and sets
// unknown, so a misspelt name does not discard the valid ones. A null value yields 0.
uint32_t parse_backend_tokens(const char *value, bool &unknown) {
    unknown = false;
    uint32_t bits = 0;
    const struct {
        const char *name;
        uint32_t bits;
    } tokens[] = {{"cpu", MASK_CPU},   {"metal", MASK_METAL}, {"vulkan", MASK_VULKAN}, {"cuda", MASK_CUDA},
                  {"rocm", MASK_ROCM}, {"other", MASK_OTHER}, {"all", 0xFFFFFFFFu}};
    std::string tok;
    auto flush = [&] {
        // Adjacent separators, as in ", ", produce empty tokens, which must not count as unknown
        // names.
        if (tok.empty()) return;
        bool found = false;
        for (const auto &t : tokens) {
            if (iequals(tok.c_str(), t.name)) {
                bits |= t.bits;
                found = true;
            }
        }
        unknown = unknown || !found;
        tok.clear();
    };
    for (const char *p = value; p != nullptr && *p != '\0'; ++p) {
        if (*p == '\t' || *p == ' ' || *p == ',') {
            flush();
        } else {
            tok += *p;
        }
    }
    // The last name has no separator after it and would be lost without this call.
    flush();
    return bits;
}

bool backend_reg_filter(const char *name) {
    // Fixes the mask and reads it in one atomic step, so no other thread can change it between the
    // decision and the registration it governs. From here on init_backends_ex refuses a different
    // effective mask.
    const uint64_t prev = s_backend_mask_state.fetch_or(kFixedBit);
    const uint32_t api = static_cast<uint32_t>(prev & 0xFFFFFFFFull);
    const bool ok = (module_bit(name) & effective(api)) != 0;
    if (!ok) log_refused(name);
    return ok;
}

// Reads the mask without fixing it, so asking for it does not prevent a later change.
uint32_t effective_allowed_mask() {
    return effective(static_cast<uint32_t>(s_backend_mask_state.load() & 0xFFFFFFFFull));
}

size_t device_count() { return admitted_devices().size(); }

// Works on a fresh copy of the list, so an index counted earlier may be out of date once modules
// have been added; past the end the result is null.
ggml_backend_dev_t device_get(size_t index) {
    const auto devs = admitted_devices();
    return index < devs.size() ? devs[index] : nullptr;
}

// Compares addresses without dereferencing the handle, so a pointer that came from elsewhere is
// rejected before ggml sees it.
bool is_registered_device(ggml_backend_dev_t device) {
    if (device == nullptr) return false;
    for (ggml_backend_dev_t d : admitted_devices()) {
        if (d == device) return true;
    }
    return false;
}

// Frees in reverse order of creation in the list. primary merely points to one of the entries in
// backends, so it is reset and not freed a second time. Calling this on an empty plan does nothing
// harmful to later use.
void BackendPlan::release() {
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) safe_backend_free(*it);
    backends.clear();
    primary = nullptr;
    primary_kind = BACKEND_UNKNOWN;
}

namespace load_common {

// The answer depends only on the test variable, which lets the Metal branches be exercised on a
// machine without Metal.
bool metal_backend_lacks_simdgroup_mm(ggml_backend_t backend, ggml_backend_dev_t device) {
    if (injected_for("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", dev_name_or(device, ""))) return true;
    (void)backend; // no Metal backend is built here, so no backend lacks it
    return false;
}

int init_backends(int32_t request, transcribe_device *device, const char *tag, BackendPlan &plan) {
    plan.release();
    // An invalid number is stored as 0 here, but the untouched `request` is what the checks below
    // reject.
    plan.request = (request >= 0 && request <= 6) ? request : 0;

    if (device != nullptr) {
        auto dev = reinterpret_cast<ggml_backend_dev_t>(device);
        if (request < 0 || request > 6) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", tag, request);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        // Has to come before any ggml call on the handle, because those calls would dereference
        // it.
        if (!is_registered_device(dev)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: device handle is not registered with this runtime", tag);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", tag,
                    dev_name_or(dev, "?"));
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        const BackendKind kind = classify_device(dev);
        const BackendKind want = required_kind(request);
        // Request 0 accepts any kind of device. Otherwise both must agree: a CUDA device with
        // request 3 is an error, not a silent switch to Vulkan.
        if (want != BACKEND_UNKNOWN && kind != want) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: selected %s device does not match requested %s backend", tag,
                    kind_name(kind), kind_name(want));
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        ggml_backend_t b = dev_init_checked(dev, tag);
        if (b == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize selected device %s", tag, dev_name_or(dev, "?"));
            return TRANSCRIBE_ERR_BACKEND;
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using selected %s device: %s", tag, kind_name(kind), dev_name_or(dev, "?"));
        // The caller picked this very device, so a missing matrix multiply brings a warning and
        // the device is still used.
        if (kind == BACKEND_METAL && metal_backend_lacks_simdgroup_mm(b, dev)) {
            log_msg(TRANSCRIBE_LOG_WARN,
                    "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                    "incorrect and very slow",
                    tag, dev_name_or(dev, "?"));
        }
        plan.primary = b;
        plan.primary_kind = kind;
        if (kind == BACKEND_CPU) {
            // The accelerators go ahead of the CPU so that the scheduler offers them the
            // operations first. With request 0 or 1 the chosen CPU device stands alone.
            if (request == 4) append_accel_backends(plan.backends, tag);
            plan.backends.push_back(b);
        } else {
            plan.backends.push_back(b);
            // Accelerators that compute in host memory join only if the caller made a specific
            // request; with request 0 they are left out.
            append_accel_backends(plan.backends, tag, request != 0);
            ggml_backend_t cpu = new_cpu_backend();
            if (cpu == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
                return TRANSCRIBE_ERR_BACKEND;
            }
            plan.backends.push_back(cpu);
        }
        return TRANSCRIBE_OK;
    }

    switch (request) {
    case 0: {
        BackendKind kind = BACKEND_UNKNOWN;
        // A null result is no error here: the automatic request falls back to the CPU as primary
        // further down.
        ggml_backend_t gpu = try_init_kind(BACKEND_GPU, tag, kind);
        if (gpu != nullptr) {
            plan.primary = gpu;
            plan.primary_kind = kind;
            plan.backends.push_back(gpu);
        }
        append_accel_backends(plan.backends, tag, false);
        ggml_backend_t cpu = new_cpu_backend();
        if (cpu == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
            return TRANSCRIBE_ERR_BACKEND;
        }
        // The CPU backend is created even when a GPU leads, since it serves the operations the GPU
        // does not support. It becomes primary only without a GPU.
        if (plan.primary == nullptr) {
            plan.primary = cpu;
            plan.primary_kind = BACKEND_CPU;
        }
        plan.backends.push_back(cpu);
        return TRANSCRIBE_OK;
    }
    case 1:
    case 4: {
        ggml_backend_t cpu = new_cpu_backend();
        if (cpu == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
            return TRANSCRIBE_ERR_BACKEND;
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", tag, request == 4 ? "with accel" : "strict");
        plan.primary = cpu;
        plan.primary_kind = BACKEND_CPU;
        // The CPU stays primary even with accelerators in the plan; they come before it in the
        // list just for scheduling priority.
        if (request == 4) append_accel_backends(plan.backends, tag);
        plan.backends.push_back(cpu);
        return TRANSCRIBE_OK;
    }
    case 2:
    case 3:
    case 5:
    case 6: {
        const BackendKind want = required_kind(request);
        BackendKind kind = BACKEND_UNKNOWN;
        ggml_backend_t gpu = try_init_kind(want, tag, kind);
        // A request for a specific GPU kind does not fall back to the CPU, so the caller learns
        // that the hardware is missing instead of getting a slow run.
        if (gpu == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", tag, kind_name(want));
            return TRANSCRIBE_ERR_BACKEND;
        }
        plan.primary = gpu;
        plan.primary_kind = kind;
        plan.backends.push_back(gpu);
        append_accel_backends(plan.backends, tag);
        ggml_backend_t cpu = new_cpu_backend();
        if (cpu == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
            return TRANSCRIBE_ERR_BACKEND;
        }
        plan.backends.push_back(cpu);
        return TRANSCRIBE_OK;
    }
    default:
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", tag, request);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
}

} // namespace load_common

namespace {

// Settles the mask first and loads modules afterwards, because loading consults and fixes the
// mask. It succeeds only if at least one device is admitted in the end.
int init_backends_ex(const transcribe_backend_init_params *p) {
    ensure_ggml_time_init();
    transcribe_backend_init_params params;
    transcribe_backend_init_params_init(&params);
    if (int st = read_input_struct(p, layout::kMinBackendInitParams, params)) return st;
    const uint32_t want = params.allowed_backends;
    uint64_t state = s_backend_mask_state.load();
    for (;;) {
        if (state & kFixedBit) {
            // Compares the masks after the environment and the CPU bit are applied, so a request
            // that would change nothing in practice is accepted. If the environment allows only
            // the CPU, any mask passes.
            const uint32_t old_eff = effective(static_cast<uint32_t>(state & 0xFFFFFFFFull));
            const uint32_t new_eff = effective(want);
            if (old_eff != new_eff) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "transcribe_init_backends_ex: allowed-backend mask is already fixed at 0x%08x (backends were "
                        "registered earlier in this process); cannot change it to 0x%08x",
                        old_eff, new_eff);
                return TRANSCRIBE_ERR_BACKEND;
            }
            break;
        }
        // Stores the mask without the fixed bit, so it can be replaced until the filter first
        // runs. A failed exchange reloads `state`, and the next round sees it if another thread
        // fixed the mask meanwhile.
        if (s_backend_mask_state.compare_exchange_weak(state, want)) break;
    }
    if (params.backend_dir != nullptr) {
        if (int st = init_backends_impl(params.backend_dir)) return st;
    }
    // Also covers a call without a folder, which then relies on compiled-in backends and the
    // default module folders.
    if (!admitted_devices().empty()) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_init_backends_ex: no compute devices registered (allowed-backend mask 0x%08x)",
            effective_allowed_mask());
    return TRANSCRIBE_ERR_BACKEND;
}

} // namespace
} // namespace transcribe

extern "C" {

// Prepares only ggml's clock. Devices and CPU modules are looked up at the first call that needs
// them, so the mask can still be set after this.
int transcribe_init_backends_default(void) {
    return transcribe::guarded("transcribe_init_backends_default", [] {
        transcribe::ensure_ggml_time_init();
        return 0;
    });
}

int transcribe_init_backends(const char *dir) {
    return transcribe::guarded("transcribe_init_backends", [&] {
        transcribe::ensure_ggml_time_init();
        return transcribe::init_backends_impl(dir);
    });
}

int transcribe_init_backends_ex(const transcribe_backend_init_params *p) {
    return transcribe::guarded("transcribe_init_backends_ex", [&] { return transcribe::init_backends_ex(p); });
}

uint32_t transcribe_allowed_backends(void) {
    // The value returned if the lookup throws; otherwise the lambda overwrites it.
    uint32_t mask = 1;
    transcribe::guarded("transcribe_allowed_backends", [&] {
        mask = transcribe::effective_allowed_mask();
        return 0;
    });
    return mask;
}

int64_t transcribe_device_count(void) {
    // A C++ exception must not leave a C function, so a failure while listing the devices is
    // reported as no devices.
    try {
        return static_cast<int64_t>(transcribe::device_count());
    } catch (...) {
        return 0;
    }
}

transcribe_device *transcribe_device_get(int index) {
    if (index < 0) return nullptr;
    try {
        // The opaque handle is ggml's own device pointer under another type. The caller does not
        // own it and must not free it.
        return reinterpret_cast<transcribe_device *>(transcribe::device_get(static_cast<size_t>(index)));
    } catch (...) {
        return nullptr;
    }
}

int transcribe_device_get_info(transcribe_device *device, transcribe_device_info *out) {
    return transcribe::guarded("transcribe_device_get_info", [&]() -> int {
        if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
        // The caller has to set struct_size beforehand, for instance with
        // transcribe_device_info_init. A struct too small for the minimum layout is refused before
        // anything is written.
        if (out->struct_size < transcribe::layout::kMinDeviceInfo) return TRANSCRIBE_ERR_STRUCT_SIZE;
        auto dev = reinterpret_cast<ggml_backend_dev_t>(device);
        if (dev == nullptr || !transcribe::is_registered_device(dev)) return TRANSCRIBE_ERR_INVALID_ARG;
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(dev, &props);
        const transcribe::BackendKind kind = transcribe::classify_device(dev);
        transcribe_device_info info{};
        const char *name = ggml_backend_dev_name(dev);
        // The name falls back from the device to its property record and then to the kind name, so
        // the caller gets a non-empty name in each case.
        if (name == nullptr || *name == '\0') name = props.name;
        if (name == nullptr || *name == '\0') name = transcribe::kind_name(kind);
        info.name = name;
        const char *desc = ggml_backend_dev_description(dev);
        if (desc == nullptr) desc = props.description;
        info.description = desc != nullptr ? desc : "";
        info.backend = transcribe::kind_name(kind);
        info.device_id = props.device_id;
        info.memory_total = props.memory_total;
        info.memory_free = props.memory_free;
        // Types 0 to 3 pass through unchanged; any higher value is reported as 1, which is the GPU
        // type in ggml's numbering.
        info.type = static_cast<int>(props.type) >= 4 ? 1 : static_cast<int>(props.type);
        // This ggml's property record keeps only capability flags after the device id; nothing of it
        // belongs in the reserved field.
        info.reserved = 0;
        transcribe::write_output_struct(out, info);
        return TRANSCRIBE_OK;
    });
}

// Answers from the admitted device list without initialising anything, so a device reported as
// available can still fail when a model is loaded. Unknown requests and exceptions both give 0.
int transcribe_backend_available(int request) {
    try {
        const auto n = transcribe::device_count();
        if (request == 0) return n > 0 ? 1 : 0;
        transcribe::BackendKind want;
        switch (request) {
        case 1:
        // Request 4 needs just the CPU; accelerators are optional in that plan, so their absence
        // does not make it unavailable.
        case 4: want = transcribe::BACKEND_CPU; break;
        case 2: want = transcribe::BACKEND_METAL; break;
        case 3: want = transcribe::BACKEND_VULKAN; break;
        case 5: want = transcribe::BACKEND_CUDA; break;
        case 6: want = transcribe::BACKEND_ROCM; break;
        default: return 0;
        }
        for (size_t i = 0; i < n; ++i) {
            // Each device_get takes a new copy of the list. Should an index no longer exist, it
            // returns null, which classify_device maps to BACKEND_UNKNOWN and so matches no
            // request.
            if (transcribe::classify_device(transcribe::device_get(i)) == want) return 1;
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

} // extern "C"
