// Model loading entry. No family is registered yet, so every well-formed file ends in
// "unsupported architecture"; the probe order and statuses are the final ones.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "entry.h"
#include "gguf.h"
#include "struct_layout.h"

// Checks a load request and its file step by step and turns the first check that fails into a
// status code. transcribe_open chains loading and session creation, and on success marks the
// session as owner of the model; transcribe_session_free reads that mark to decide whether the
// model is deleted too. load_file has no path that stores a model, so its callers get a non-zero
// status and a null pointer.
struct transcribe_model {};
struct transcribe_session {
    transcribe_model *model = nullptr;
    bool owns_model = false;
};

namespace {

// The bytes 6C 6D 67 67, copied into a uint32_t on a little-endian machine, give this value.
constexpr uint32_t kLegacyMagic = 0x67676D6Cu; // "lmgg" on disk

int load_file(const char *path, const transcribe_model_load_params *in, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;

    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    if (int st = transcribe::read_input_struct(in, transcribe::layout::kMinModelLoadParams, params)) return st;
    // Requests 0 to 6 pass; -1 or 7 is refused here, before the file is touched.
    if (params.backend < 0 || params.backend > 6) {
        transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d",
                            params.backend);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    struct stat st {};
    // A path that stat cannot reach has its own status; one that exists but cannot be opened gets
    // the GGUF error below.
    if (::stat(path, &st) != 0) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return TRANSCRIBE_ERR_GGUF;
    unsigned char magic[4];
    const size_t got = std::fread(magic, 1, 4, f);
    std::fclose(f);
    // An empty or 3-byte file stops here, so the magic is compared only when all four bytes were
    // read.
    if (got < 4) return TRANSCRIBE_ERR_GGUF;
    uint32_t m = 0;
    std::memcpy(&m, magic, 4);
    if (m == kLegacyMagic) return TRANSCRIBE_ERR_NOT_IMPLEMENTED; // no legacy family registered yet

    // With no_alloc set and no ggml context asked for, only the metadata is parsed; tensor data
    // stays on disk.
    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = nullptr;
    gguf_context *g = gguf_init_from_file(path, gp);
    if (g == nullptr) return TRANSCRIBE_ERR_GGUF;
    const int64_t key = gguf_find_key(g, "general.architecture");
    // A missing key gives a negative index, which must not reach gguf_get_kv_type. The answer is
    // kept in a bool because g is freed next.
    const bool is_string = key >= 0 && gguf_get_kv_type(g, key) == GGUF_TYPE_STRING;
    gguf_free(g);
    if (!is_string) return TRANSCRIBE_ERR_GGUF;
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
}

} // namespace

extern "C" {

int transcribe_model_load_file(const char *path, const transcribe_model_load_params *params, transcribe_model **out) {
    return transcribe::guarded("transcribe_model_load_file", [&] { return load_file(path, params, out); });
}

void transcribe_model_free(transcribe_model *model) { delete model; }

int transcribe_session_init(transcribe_model *model, const transcribe_session_params *, transcribe_session **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
}

int transcribe_open(const char *path, const transcribe_model_load_params *load_params,
                    const transcribe_session_params *session_params, transcribe_session **out) {
    return transcribe::guarded("transcribe_open", [&]() -> int {
        if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
        *out = nullptr;
        transcribe_model *model = nullptr;
        if (int st = transcribe_model_load_file(path, load_params, &model)) return st;
        // Until a session takes the model, it belongs to this function and must be freed on
        // failure.
        if (int st = transcribe_session_init(model, session_params, out)) {
            transcribe_model_free(model);
            return st;
        }
        (*out)->owns_model = true;
        return TRANSCRIBE_OK;
    });
}

void transcribe_session_free(transcribe_session *session) {
    if (session == nullptr) return;
    transcribe::guarded_teardown("transcribe_session_free", [&] {
        // Read before the delete, since both fields live in the session; the model goes last, so
        // it outlives its session.
        transcribe_model *owned = session->owns_model ? session->model : nullptr;
        delete session;
        transcribe_model_free(owned);
    });
}

void transcribe_close(transcribe_session *session) { transcribe_session_free(session); }

int transcribe_run(transcribe_session *session, const float *, int, const transcribe_run_params *) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

const char *transcribe_full_text(const transcribe_session *) { return ""; }

} // extern "C"
