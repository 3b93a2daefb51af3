// The whisper run extension and window traces of the C interface, and the checks a run passes before
// the engine clears the previous result.
#include <cstring>

#include "arch/whisper/model.h"
#include "arch/whisper/prompt.h"
#include "core/entry.h"
#include "core/log.h"
#include "core/struct_layout.h"
#include "core/try.h"

namespace transcribe::whisper {

// Guards the boundary between callers' C structs and the whisper session. Run parameters are
// screened for rules that span several fields, using the loaded model's limits, while the init
// functions give callers structs with a size stamp and defaults. The trace getters go the other
// way: whisper_session establishes that a session belongs to this family, then its stored window
// traces are counted or copied out. Those getters run inside guarded, as they are called through
// the C interface.
bool accepts_ext_kind(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == TRANSCRIBE_WHISPER_RUN_EXT_KIND;
}

int run_validate(const transcribe_session *session, const transcribe_run_params *params) {
    if (params == nullptr) return TRANSCRIBE_OK;
    // Runs ahead of the session test and of the copy below, so no extension field is read here
    // until its kind and size have been checked.
    TRY(transcribe_ext_check(params->ext, TRANSCRIBE_WHISPER_RUN_EXT_KIND, layout::kMinWhisperRunExt));
    if (session == nullptr || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const auto &model = static_cast<const WhisperModel &>(*session->model);
    if (params->prefix != nullptr && params->prefix[0] != '\0') {
        if (params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: a transcript prefix does not compose with segment "
                                          "timestamps; use NONE or AUTO");
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        std::vector<int32_t> ids;
        TRY(whisper_prefix_ids(model, params->prefix, ids));
        // A prefix may take less than half the decoder's positions: with 448, limit is 224, so 223
        // tokens pass and 224 are refused. The ids serve only for this count and are dropped.
        const int limit = model.hp.dec_n_positions / 2;
        if (ids.size() >= static_cast<size_t>(limit)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(),
                    limit - 1);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    if (params->ext == nullptr) return TRANSCRIBE_OK;
    transcribe_whisper_run_ext ext;
    std::memcpy(&ext, params->ext, sizeof ext);
    const bool generic = params->n_vocabulary > 0 || (params->prompt != nullptr && params->prompt[0] != '\0');
    // Tokens count as a prompt only with both a pointer and a non-zero length, and text only when
    // non-empty, so an initialised but unused extension does not clash with the generic prompt.
    const bool ext_prompt = (ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0) ||
                            (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0');
    if (generic && ext_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: generic vocabulary/prompt cannot be combined with the whisper "
                                      "extension's initial_prompt/prompt_tokens");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    return whisper_check_prompt_tokens(ext, model.hp.vocab_size);
}

} // namespace transcribe::whisper

using transcribe::guarded;

extern "C" {

void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext *p) {
    if (p == nullptr) return;
    // Clearing starts after the first eight bytes and takes in padding; pointers not set below,
    // such as initial_prompt, therefore begin null.
    std::memset(reinterpret_cast<unsigned char *>(p) + sizeof(uint64_t), 0, sizeof *p - sizeof(uint64_t));
    p->struct_size = sizeof *p;
    p->kind = TRANSCRIBE_WHISPER_RUN_EXT_KIND;
    p->max_prompt_tokens = 223;
    p->temperature = 0.0f;
    p->temperature_increment = 0.2f;
    p->compression_ratio_threshold = 2.4f;
    p->logprob_threshold = -1.0f;
    p->no_speech_threshold = 0.6f;
    p->seed = 0;
    p->max_initial_timestamp = 1.0f;
}

void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace *p) {
    if (p == nullptr) return;
    std::memset(reinterpret_cast<unsigned char *>(p) + sizeof(uint64_t), 0, sizeof *p - sizeof(uint64_t));
    p->struct_size = sizeof *p;
}

namespace {
const transcribe::whisper::WhisperSession *whisper_session(const transcribe_session *session) {
    // Each pointer is tested before the name is read, and the downcast below is valid only once
    // the name has matched.
    if (session == nullptr || session->model == nullptr || session->model->arch == nullptr ||
        std::strcmp(session->model->arch->name, "whisper") != 0) {
        return nullptr;
    }
    return static_cast<const transcribe::whisper::WhisperSession *>(session);
}
} // namespace

int transcribe_get_whisper_chunk_count(const transcribe_session *session) {
    int count = 0;
    guarded("transcribe_get_whisper_chunk_count", [&]() -> int {
        // A session of another family, or none, leaves the count at 0.
        if (const auto *s = whisper_session(session)) count = static_cast<int>(s->traces.size());
        return TRANSCRIBE_OK;
    });
    return count;
}

int transcribe_get_whisper_chunk_trace(const transcribe_session *session, int index,
                                       transcribe_whisper_chunk_trace *out) {
    return guarded("transcribe_get_whisper_chunk_trace", [&]() -> int {
        TRY(transcribe::check_output_struct(out, transcribe::layout::kMinWhisperChunkTrace));
        constexpr size_t kBody = sizeof *out - sizeof(uint64_t);
        unsigned char *body = reinterpret_cast<unsigned char *>(out) + sizeof(uint64_t);
        // The body is cleared before the lookup, so a bad index or a foreign session yields zeros
        // with an OK status. The first eight bytes stay the caller's.
        std::memset(body, 0, kBody);
        const auto *s = whisper_session(session);
        if (s != nullptr && index >= 0 && static_cast<size_t>(index) < s->traces.size()) {
            std::memcpy(body, reinterpret_cast<const unsigned char *>(&s->traces[static_cast<size_t>(index)]) +
                                  sizeof(uint64_t),
                        kBody);
        }
        return TRANSCRIBE_OK;
    });
}

} // extern "C"
