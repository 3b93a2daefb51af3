// The loaded model, the family descriptor and the operation tables that hang on it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/key_limits.h"
#include "core/load_cost.h"
#include "transcribe.h"

struct gguf_context;
struct ggml_backend;
struct transcribe_session;
struct transcribe_diarize_session;
struct transcribe_langid_session;
struct transcribe_vad_session;
struct transcribe_turn_session;

namespace transcribe {

class Tokenizer;
struct Loader;
struct Arch;
struct DiarizeProbs;
struct LangidLabels;

} // namespace transcribe

// Base of every family's model. Families derive from it and are destroyed through the virtual destructor.
struct transcribe_model {
    transcribe_model();
    virtual ~transcribe_model();
    transcribe_model(const transcribe_model &) = delete;
    transcribe_model &operator=(const transcribe_model &) = delete;

    // The model's tokenizer, or null.
    virtual const transcribe::Tokenizer *tokenizer() const { return nullptr; }

    const transcribe::Arch *arch = nullptr;
    uint32_t roles = 0; // TRANSCRIBE_ROLE_* bits
    std::string variant;
    std::map<std::string, std::string> metadata; // every string-typed key of the file
    std::string backend_name;
    ggml_backend *primary_backend = nullptr;
    transcribe_capabilities caps{};
    uint64_t features = 0;

    // Context limits, filled by families whose audio limit depends on the decoder context.
    bool ctx_limits_known = false;
    bool max_audio_fixed = false;
    int32_t max_n_ctx = 0;
    int32_t ctx_prompt_reserve = 0;
    int32_t ctx_output_reserve = 0;
    double ms_per_ctx_position = 0.0;
    int64_t kv_elems_per_position = 0;

    int64_t load_time_us = 0;
    bool metadata_only = false;

    std::vector<std::string> language_storage;
    std::vector<const char *> language_ptrs;
    std::vector<std::string> target_storage;
    std::vector<const char *> target_ptrs;
    std::vector<std::string> translation_pairs; // "src>dst"; empty means any pair
    std::vector<std::string> language_aliases;  // further accepted values, e.g. "auto"

    void set_languages(std::vector<std::string> list);
    void set_translate_target_languages(std::vector<std::string> list);
    void set_translation_pairs(std::vector<std::string> list);
    void set_language_aliases(std::vector<std::string> list);

    // Empty language list: every code. Otherwise an exact match with a language or an alias.
    bool accepts_language(const char *code) const;
    // No pairs: any. Otherwise "source>target" must be listed.
    bool allows_translation_pair(const char *source, const char *target) const;
};

namespace transcribe {

// ---- operation tables of the non-ASR roles ----

struct DiarizeOps {
    int (*max_speakers)(const transcribe_model *model);
    transcribe_diarize_session *(*new_session)();
    int (*run_validate)(const transcribe_diarize_params *params); // optional
    int (*run)(transcribe_diarize_session *session, const float *samples, int n, const transcribe_diarize_params *params,
               DiarizeProbs &out);
    // The four stream entries: streaming works only when all are present.
    int (*stream_begin)(transcribe_diarize_session *session, const transcribe_diarize_params *params);
    int (*stream_feed)(transcribe_diarize_session *session, const float *samples, int n, DiarizeProbs &out);
    int (*stream_flush)(transcribe_diarize_session *session, DiarizeProbs &out);
    void (*stream_reset)(transcribe_diarize_session *session);
};

struct LangidOps {
    const LangidLabels *(*labels)(const transcribe_model *model);
    transcribe_langid_session *(*new_session)();
    // One logit per label.
    int (*run)(transcribe_langid_session *session, const float *samples, int n, std::vector<float> &logits);
};

struct VadOps {
    int (*frame_samples)(const transcribe_model *model);
    transcribe_vad_session *(*new_session)();
    void (*reset)(transcribe_vad_session *session);
    int (*score)(transcribe_vad_session *session, const float *samples, int64_t n, float *out);
    int (*lookahead_frames)(const transcribe_model *model); // may be null
};

// What a turn model reports about itself; no size may be negative.
struct TurnInfo {
    int32_t max_audio_samples; // longest clip score_clip takes; 0 for a streaming model
    int32_t step_samples;      // samples per streaming frame; 0 for a clip model
    uint8_t flag;              // 1 in the streaming family, 0 in the clip family; read by no engine code
    int32_t lookahead_frames;  // frames a streaming model's outputs lag its input; 0 for a clip model
    double threshold;          // the model's end-of-turn decision threshold, from its file
};

struct TurnOps {
    const TurnInfo *(*info)(const transcribe_model *model);
    transcribe_turn_session *(*new_session)();
    int (*score_clip)(transcribe_turn_session *session, const float *samples, int64_t n, float *out);
    void (*reset)(transcribe_turn_session *session);
    int (*step)(transcribe_turn_session *session, const float *samples, int64_t n, float *out1, float *out2);
    int (*step_batch)(transcribe_turn_session **sessions, int n, int step, const float *const *samples, float *out1,
                      float *out2);
};

// A model family's descriptor, null where the family has none. Families write it with designated
// initializers, naming only the hooks they have.
struct Arch {
    const char *name;
    int (*load_header)(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
    int (*load_weights)(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
    int (*init_context)(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);
    int (*run)(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);
    int (*run_batch)(transcribe_session *session, const float *const *samples, const int *counts, int n,
                     const transcribe_run_params *params);
    int (*stream_validate)(const transcribe_session *session, const transcribe_run_params *params,
                           const transcribe_stream_params *stream_params);
    int (*stream_begin)(transcribe_session *session, const transcribe_run_params *params,
                        const transcribe_stream_params *stream_params);
    int (*stream_feed)(transcribe_session *session, const float *samples, int n, transcribe_stream_update *update);
    int (*stream_finalize)(transcribe_session *session, transcribe_stream_update *update);
    int (*stream_reset)(transcribe_session *session);
    bool (*accepts_ext_kind)(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind);
    int (*run_validate)(const transcribe_session *session, const transcribe_run_params *params);
    const DiarizeOps *diarize_ops;
    const LangidOps *langid_ops;
    const VadOps *vad_ops;
    const TurnOps *turn_ops;
    // The family's bounds on the numbers of its key table, held once load_header has read and checked them.
    std::span<const KeyLimit> key_limits;
    // The family's checks of what its keys add up to (front-end work, head widths, cache, window and
    // padding sizes) within the file's limits: 0, or 4 with a message naming the keys. Run once the key
    // bounds hold and before any weight or buffer is placed; null where the key bounds say all there is.
    int (*check_costs)(const transcribe_model *model, const CostLimits &limits);
};

// The family table in search order (exact, case-sensitive names).
const std::vector<const Arch *> &family_table();

// The descriptor named `name`, or null (also for a null name).
const Arch *find_arch(const char *name);

// Adds a descriptor searched after the family table. Test builds use it to load their own family;
// the shipped worker never calls it. A second descriptor of the same name replaces the first.
void register_test_arch(const Arch *arch);

// Checks the roles a model declares against the hooks its family provides: 0 or 2 (logged).
int resolve_roles(transcribe_model *model);

// 0 for a model with weights; 1 (logged under `caller`) for a metadata-only model.
int reject_metadata_only(const transcribe_model *model, const char *caller);

} // namespace transcribe
