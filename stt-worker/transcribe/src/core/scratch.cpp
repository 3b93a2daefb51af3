#include "core/scratch.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/load_cost.h"
#include "core/log.h"

namespace transcribe {

namespace flash {
void apply_env_overrides(bool &a, bool &b) {
    if (env::flag("TRANSCRIBE_NO_FLASH")) a = b = false;
    if (env::flag("TRANSCRIBE_FORCE_FLASH")) a = b = true;
}
} // namespace flash

namespace {

std::mutex g_sizes_mutex;
std::map<const void *, std::vector<uint64_t>> g_sched_sizes;

// Runs a ggml release function; any error it raises (or the injected one) is contained and logged.
template <typename F> void contained_release(const char *fn_name, F &&release) {
    auto guarded = [&](auto &&step) {
        try {
            step();
        } catch (const std::exception &e) {
            log_msg(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", fn_name,
                    e.what());
        } catch (...) {
            log_msg(TRANSCRIBE_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
                    fn_name);
        }
    };
    bool released = false;
    guarded([&] {
        release();
        released = true;
    });
    // Fault injection counts any non-empty value, even "0": it is a test switch, not a flag.
    if (released && env::str("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr) {
        guarded([] { throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection"); });
    }
}

} // namespace

void safe_backend_free(ggml_backend_t backend) {
    if (backend == nullptr) return;
    contained_release("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    contained_release("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    contained_release("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    try {
        std::lock_guard<std::mutex> lock(g_sizes_mutex);
        g_sched_sizes.erase(sched);
    } catch (...) {
    }
}

void release_context(ggml_context *&ctx) {
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

void release_buffer(ggml_backend_buffer_t &buffer) {
    safe_buffer_free(buffer);
    buffer = nullptr;
}

void release_compute_scratch(ggml_backend_sched_t &sched, ggml_context *&ctx) {
    safe_sched_free(sched);
    sched = nullptr;
    release_context(ctx);
}

bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *tag, int site, int64_t extent) {
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;

    // Reused per thread so that logging changes allocates nothing once it has grown.
    thread_local std::vector<std::pair<const char *, uint64_t>> changes;
    changes.clear();
    double total = 0.0;
    {
        std::lock_guard<std::mutex> lock(g_sizes_mutex);
        auto &sizes = g_sched_sizes[sched];
        const int n = ggml_backend_sched_get_n_backends(sched);
        if (sizes.size() != static_cast<size_t>(n)) sizes.assign(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
            const uint64_t size = ggml_backend_sched_get_buffer_size(sched, backend);
            total += static_cast<double>(size);
            if (size != sizes[static_cast<size_t>(i)]) {
                sizes[static_cast<size_t>(i)] = size;
                changes.emplace_back(ggml_backend_name(backend), size);
            }
        }
    }
    // The buffers are reserved, not yet written: refusing here keeps a graph the load checks did not
    // foresee from taking the machine's memory.
    if (total > kMemoryCeiling) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s@%d: compute buffers of %.0f MiB are above the %.0f MiB a run may hold", tag,
                site, total / double(kMiB), kMemoryCeiling / double(kMiB));
        return false;
    }
    for (const auto &[name, size] : changes) {
        const double mb = static_cast<double>(size) / 1000000.0;
        if (extent < 0) {
            log_msg(TRANSCRIBE_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB", tag, site, name, mb);
        } else {
            log_msg(TRANSCRIBE_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", tag, site, name, mb,
                    static_cast<long long>(extent));
        }
    }
    return true;
}

} // namespace transcribe
