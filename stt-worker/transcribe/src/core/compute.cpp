/*
 * Runs ggml graphs for one session. new_compute_ctx gives the builder an empty tensor context, and
 * ensure_sched makes session->sched on first use over backends that belong to the session. A graph
 * then goes through alloc_and_compute in one call, or through realloc_sched followed by
 * compute_allocated when the caller needs to act between the two. Both paths use session->sched
 * without a null check, so ensure_sched must have succeeded first.
 */
#include "core/compute.h"

#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe {

namespace {

const char *family_tag(const SessionCore *session) {
    const transcribe_model *m = session->model;
    return m != nullptr && m->arch != nullptr && m->arch->name != nullptr ? m->arch->name : "transcribe";
}

} // namespace

int new_compute_ctx(SessionCore *session, size_t n_tensors, size_t graph_size) {
    // Freeing the old context ends the life of the tensors and graphs built in it, so pointers
    // kept from the previous graph must not be used after this call.
    if (session->compute_ctx != nullptr) ggml_free(session->compute_ctx);
    session->compute_ctx = nullptr;
    ggml_init_params ip{};
    // Room for bookkeeping only: the graph, one header per tensor and 4096 spare bytes. Tensor
    // data gets its memory later from the scheduler.
    ip.mem_size = ggml_graph_overhead_custom(graph_size, false) + n_tensors * ggml_tensor_overhead() + 4096;
    ip.no_alloc = true;
    session->compute_ctx = ggml_init(ip);
    return session->compute_ctx != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

const std::vector<ggml_backend_t> &session_backends(SessionCore &session, const std::vector<ggml_backend_t> &backends) {
    // The first successful call fixes the list; later calls ignore `backends`.
    if (!session.backends.empty()) return session.backends;
    for (ggml_backend_t model_backend : backends) {
        ggml_backend_dev_t dev = model_backend != nullptr ? ggml_backend_get_device(model_backend) : nullptr;
        ggml_backend_t own = dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
        if (own == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: the session's %s backend did not start", family_tag(&session),
                    model_backend != nullptr ? ggml_backend_name(model_backend) : "(null)");
            // All or nothing: a scheduler over part of the devices would not match the model's
            // backends.
            session.release_backends();
            break;
        }
        session.backends.push_back(own);
    }
    return session.backends;
}

ggml_backend_sched_t new_session_sched(SessionCore &session, const std::vector<ggml_backend_t> &backends,
                                       size_t graph_size) {
    std::vector<ggml_backend_t> list = session_backends(session, backends); // the scheduler takes a mutable array
    if (list.empty()) return nullptr;
    return ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), graph_size, false, true);
}

int ensure_sched(SessionCore *session, const std::vector<ggml_backend_t> &backends, size_t graph_size) {
    // graph_size counts only when the scheduler is made, so the first call must pass a size that
    // also covers later graphs.
    if (session->sched == nullptr) {
        session->sched = new_session_sched(*session, backends, graph_size);
        if (session->sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_new failed", family_tag(session));
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    // Set on each call, so a changed n_threads reaches a scheduler that already exists.
    configure_sched_n_threads(session->sched, session->n_threads);
    return TRANSCRIBE_OK;
}

int alloc_and_compute(SessionCore *session, ggml_cgraph *graph, const std::function<void()> &write_inputs,
                      const char *name) {
    const char *tag = family_tag(session);
    // The reset drops the previous graph's allocation; without it the new graph could not be
    // allocated.
    ggml_backend_sched_reset(session->sched);
    if (!alloc_sched_graph(session->sched, graph, tag, 629, 0)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s graph allocation failed (out of memory)", tag, name);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Inputs have no memory before the allocation above, so they can only be written here, between
    // allocation and compute.
    if (write_inputs) write_inputs();
    const int status = compute_graph(session->sched, graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s compute failed (%d)", tag, name, status);
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

bool realloc_sched(SessionCore *session, ggml_cgraph *graph, const char *tag) {
    ggml_backend_sched_reset(session->sched);
    return alloc_sched_graph(session->sched, graph, tag, 0, -1);
}

int compute_allocated(SessionCore *session, ggml_cgraph *graph, const char *failure) {
    configure_sched_n_threads(session->sched, session->n_threads);
    const ggml_status st = compute_graph(session->sched, graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, failure, static_cast<int>(st));
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

void dump_list(const DumpList &list, const char *tag) {
    for (const auto &entry : list) debug::dump_tensor(entry.first.c_str(), entry.second, tag);
}

} // namespace transcribe
