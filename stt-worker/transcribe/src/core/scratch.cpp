#include "core/scratch.h"

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/load_cost.h"
#include "core/log.h"
#include "core/shared_cores.h"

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
    forget_backend_threads(backend);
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

namespace {

// The most a graph's compute buffers can need: every tensor of it not yet placed, each in memory of
// its own (the allocator reuses memory, so the buffers are never larger). Inputs are reached as the
// sources of the nodes; one read by several nodes is counted as often.
double unshared_bytes(ggml_cgraph *graph) {
    const auto unplaced = [](const ggml_tensor *t) {
        return t != nullptr && t->data == nullptr && t->buffer == nullptr && t->view_src == nullptr;
    };
    double bytes = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor *t = ggml_graph_node(graph, i);
        if (unplaced(t)) bytes += static_cast<double>(ggml_nbytes(t));
        for (const ggml_tensor *src : t->src) {
            if (unplaced(src) && src->op == GGML_OP_NONE) bytes += static_cast<double>(ggml_nbytes(src));
        }
    }
    return bytes;
}

// Drops the plan a measurement left in the scheduler's allocator, which would otherwise take it for
// the layout of the buffers it holds: an empty graph is planned in its place, and the next graph is
// planned afresh.
void forget_measured_plan(ggml_backend_sched_t sched) {
    ggml_context *ctx = ggml_init({ggml_graph_overhead() + 1024, nullptr, true});
    if (ctx == nullptr) throw std::bad_alloc();
    ggml_backend_sched_reserve(sched, ggml_new_graph(ctx));
    ggml_free(ctx);
}

// Whether the graph's compute buffers stay within the ceiling: measured without allocating, and only
// for a graph that could pass it, so that the allocator never reserves more (its buffers only grow).
bool within_ceiling(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *tag, int site) {
    if (unshared_bytes(graph) <= kMemoryCeiling) return true;
    std::vector<size_t> sizes(static_cast<size_t>(ggml_backend_sched_get_n_backends(sched)), 0);
    ggml_backend_sched_reserve_size(sched, graph, sizes.data());
    forget_measured_plan(sched);
    double total = 0.0;
    for (size_t size : sizes) total += static_cast<double>(size);
    if (total <= kMemoryCeiling) return true;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s@%d: compute buffers of %.0f MiB are above the %.0f MiB a run may hold", tag, site,
            total / double(kMiB), kMemoryCeiling / double(kMiB));
    return false;
}

} // namespace

bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *tag, int site, int64_t extent) {
    if (!within_ceiling(sched, graph, tag, site)) return false;
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;

    // Reused per thread so that logging changes allocates nothing once it has grown.
    thread_local std::vector<std::pair<const char *, uint64_t>> changes;
    changes.clear();
    {
        std::lock_guard<std::mutex> lock(g_sizes_mutex);
        auto &sizes = g_sched_sizes[sched];
        const int n = ggml_backend_sched_get_n_backends(sched);
        if (sizes.size() != static_cast<size_t>(n)) sizes.assign(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
            const uint64_t size = ggml_backend_sched_get_buffer_size(sched, backend);
            if (size != sizes[static_cast<size_t>(i)]) {
                sizes[static_cast<size_t>(i)] = size;
                changes.emplace_back(ggml_backend_name(backend), size);
            }
        }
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
