// Version, status texts, ABI tables, initialisers and the extension check.
#include <cstddef>
#include <cstring>

#include "core/entry.h"
#include "core/struct_layout.h"
#include "transcribe.h"

#ifndef TRANSCRIBE_COMMIT
// Fallback for builds that do not define the commit; transcribe_version_commit returns it as is.
#define TRANSCRIBE_COMMIT "0000000"
#endif

namespace {

// Sizes of the caller-owned structs by ABI index; indices 20 to 33 hold the language-identification
// structs and the families' extension structs.
constexpr size_t kAbiSizes[] = {
    sizeof(transcribe_model_load_params), sizeof(transcribe_session_params), sizeof(transcribe_run_params),
    sizeof(transcribe_stream_params), sizeof(transcribe_capabilities), sizeof(transcribe_timings),
    sizeof(transcribe_segment), sizeof(transcribe_word), sizeof(transcribe_token), sizeof(transcribe_stream_update),
    sizeof(transcribe_stream_text), sizeof(transcribe_session_limits), sizeof(transcribe_ext_header),
    sizeof(transcribe_device_info), sizeof(transcribe_speaker_segment), sizeof(transcribe_backend_init_params),
    sizeof(transcribe_diarize_info), sizeof(transcribe_diarize_session_params), sizeof(transcribe_diarize_params),
    sizeof(transcribe_diarize_result),
    16, 24, 16, 40, 16, 16, 40, 32, 24, 32, 16, 16, 48, 24,
};
constexpr int kAbiCount = static_cast<int>(sizeof kAbiSizes / sizeof kAbiSizes[0]);
// Catches an entry added or dropped by accident: 20 sizeof entries and 14 literal sizes. The
// literals do not follow their structs, so a change of layout there has to be repeated by hand in
// the table.
static_assert(kAbiCount == 34);

// Zero is the default for every field except struct_size, which records the size of the struct as
// this library knows it. Functions that take such a struct can check that size, so callers run the
// initialiser first. A null pointer is ignored.
template <typename T> void init_zeroed(T *p) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof(T));
    p->struct_size = sizeof(T);
}

} // namespace

extern "C" {

// The returned texts are string literals, so the caller must not free them. A number outside the
// list still yields a text, not null.
const char *transcribe_status_string(int status) {
    switch (status) {
    case 0: return "ok";
    case 1: return "invalid argument";
    case 2: return "not implemented";
    case 3: return "file not found";
    case 4: return "gguf load error";
    case 5: return "unsupported architecture";
    case 6: return "unsupported variant";
    case 7: return "out of memory";
    case 8: return "backend error";
    case 9: return "sample rate mismatch";
    case 10: return "unsupported language";
    case 11: return "unsupported task";
    case 12: return "unsupported timestamp granularity";
    case 13: return "aborted by callback";
    case 14: return "caller-owned struct missing or has bad struct_size";
    case 15: return "model does not support runtime PNC control (reserved; not currently returned)";
    case 16: return "model does not support runtime ITN control (reserved; not currently returned)";
    case 17: return "input audio too long for model context";
    case 18: return "output truncated: decode hit the context/generation cap before end-of-stream";
    case 19: return "output repetition: decode stopped when the output began repeating itself";
    case 20: return "model does not serve the requested role";
    case 21: return "input audio too short";
    default: return "unknown status";
    }
}

const char *transcribe_version(void) { return "0.6.0"; }
const char *transcribe_version_commit(void) { return TRANSCRIBE_COMMIT; }

// Lets a binding written in another language compare its own struct sizes with the library's. An
// index outside 0 to 33 gives 0, which no struct can have as its size.
size_t transcribe_abi_struct_size(int index) {
    return (index >= 0 && index < kAbiCount) ? kAbiSizes[index] : 0;
}

// One alignment, 8, is reported for every valid index; a struct with another alignment would need
// a table like that of the sizes.
size_t transcribe_abi_struct_align(int index) { return (index >= 0 && index < kAbiCount) ? 8 : 0; }

int transcribe_ext_check(const void *ext, uint32_t kind, uint64_t min_size) {
    // An extension is optional, so a null pointer passes the check.
    if (ext == nullptr) return TRANSCRIBE_OK;
    transcribe_ext_header h;
    // Reads the leading 8 bytes, which hold struct_size, and nothing more. The rest of the header
    // is copied only after the caller has declared a size that covers it.
    std::memcpy(&h, ext, sizeof(uint64_t));
    if (h.struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    std::memcpy(&h, ext, sizeof h);
    // The kind is compared before min_size because the minimum belongs to the expected kind. An
    // extension of another kind is thus reported as an invalid argument, whatever its size.
    if (h.kind != kind) return TRANSCRIBE_ERR_INVALID_ARG;
    if (h.struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
    return TRANSCRIBE_OK;
}

void transcribe_model_load_params_init(transcribe_model_load_params *p) { init_zeroed(p); }
void transcribe_session_params_init(transcribe_session_params *p) { init_zeroed(p); }

void transcribe_run_params_init(transcribe_run_params *p) {
    init_zeroed(p);
    if (p == nullptr) return;
    // For these two fields the default is set explicitly on top of the zeroed struct, so clearing
    // the struct with memset alone would not give the same parameters.
    p->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    p->n_speculative = -1;
}

void transcribe_capabilities_init(transcribe_capabilities *p) { init_zeroed(p); }
void transcribe_timings_init(transcribe_timings *p) { init_zeroed(p); }
void transcribe_session_limits_init(transcribe_session_limits *p) { init_zeroed(p); }
void transcribe_segment_init(transcribe_segment *p) { init_zeroed(p); }
void transcribe_word_init(transcribe_word *p) { init_zeroed(p); }
void transcribe_token_init(transcribe_token *p) { init_zeroed(p); }
void transcribe_speaker_segment_init(transcribe_speaker_segment *p) { init_zeroed(p); }
void transcribe_stream_params_init(transcribe_stream_params *p) { init_zeroed(p); }
void transcribe_stream_update_init(transcribe_stream_update *p) { init_zeroed(p); }
void transcribe_stream_text_init(transcribe_stream_text *p) { init_zeroed(p); }
void transcribe_device_info_init(transcribe_device_info *p) { init_zeroed(p); }

void transcribe_backend_init_params_init(transcribe_backend_init_params *p) {
    init_zeroed(p);
    // All bits set allows every backend. Left at zero, the mask would admit the CPU and nothing
    // else, since the backend code adds the CPU to any mask.
    if (p != nullptr) p->allowed_backends = 0xFFFFFFFFu;
}

void transcribe_diarize_info_init(transcribe_diarize_info *p) { init_zeroed(p); }
void transcribe_diarize_session_params_init(transcribe_diarize_session_params *p) { init_zeroed(p); }
void transcribe_diarize_params_init(transcribe_diarize_params *p) { init_zeroed(p); }
void transcribe_diarize_result_init(transcribe_diarize_result *p) { init_zeroed(p); }
void transcribe_langid_info_init(transcribe_langid_info *p) { init_zeroed(p); }
void transcribe_langid_session_params_init(transcribe_langid_session_params *p) { init_zeroed(p); }
void transcribe_langid_params_init(transcribe_langid_params *p) { init_zeroed(p); }
void transcribe_langid_result_init(transcribe_langid_result *p) { init_zeroed(p); }
void transcribe_langid_candidate_init(transcribe_langid_candidate *p) { init_zeroed(p); }

} // extern "C"
