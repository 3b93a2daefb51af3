/* transcribe: speech recognition and audio understanding on ggml.
 *
 * Every struct the caller owns begins with a 64-bit struct_size holding the
 * size of the caller's build of the struct. Initialise each struct with its
 * transcribe_<name>_init function; the engine then reads or writes only the
 * bytes the caller's size covers, so callers built against an older or newer
 * header keep working.
 *
 * Every function returns a transcribe_status or a plain value; nothing is
 * thrown across this interface. Texts handed out belong to the model or the
 * session and stay valid until the next run or stream call on that session,
 * or until it is freed. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

typedef enum transcribe_status {
    TRANSCRIBE_OK = 0,
    TRANSCRIBE_ERR_INVALID_ARG = 1,
    TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
    TRANSCRIBE_ERR_GGUF = 4,
    TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
    TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
    TRANSCRIBE_ERR_BACKEND = 8,
    TRANSCRIBE_ERR_SAMPLE_RATE = 9,
    TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    TRANSCRIBE_ERR_ABORTED = 13,
    TRANSCRIBE_ERR_STRUCT_SIZE = 14,
    TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15,
    TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16,
    TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,
    TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
    TRANSCRIBE_ERR_OUTPUT_REPETITION = 19,
    TRANSCRIBE_ERR_ROLE_UNSUPPORTED = 20,
    TRANSCRIBE_ERR_AUDIO_TOO_SHORT = 21,
} transcribe_status;

typedef enum transcribe_log_level {
    TRANSCRIBE_LOG_NONE = 0,
    TRANSCRIBE_LOG_INFO = 1,
    TRANSCRIBE_LOG_WARN = 2,
    TRANSCRIBE_LOG_ERROR = 3,
    TRANSCRIBE_LOG_DEBUG = 4,
    TRANSCRIBE_LOG_CONT = 5,
} transcribe_log_level;

typedef void (*transcribe_log_callback)(int level, const char *text, void *user_data);

enum {
    TRANSCRIBE_TASK_TRANSCRIBE = 0,
    TRANSCRIBE_TASK_TRANSLATE = 1,
    TRANSCRIBE_TASK_INSTRUCT = 2,
};

enum {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_AUTO = 1,
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4,
};

enum {
    TRANSCRIBE_STYLE_DEFAULT = 0,
    TRANSCRIBE_STYLE_VERBATIM = 1,
    TRANSCRIBE_STYLE_CLEAN = 2,
};

/* Tri-state run switches (pnc, itn, diarize). */
enum {
    TRANSCRIBE_SWITCH_DEFAULT = 0,
    TRANSCRIBE_SWITCH_OFF = 1,
    TRANSCRIBE_SWITCH_ON = 2,
};

/* Bits of the model's feature mask (transcribe_model_supports). Bits 0 to 3 belong to the families. */
enum {
    TRANSCRIBE_FEATURE_PNC = 4,
    TRANSCRIBE_FEATURE_ITN = 5,
    TRANSCRIBE_FEATURE_DIARIZATION = 6,
    TRANSCRIBE_FEATURE_VOCABULARY = 7,
    TRANSCRIBE_FEATURE_CONTEXT_PROMPT = 8,
    TRANSCRIBE_FEATURE_INSTRUCT = 9,
    TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX = 10,
    TRANSCRIBE_FEATURE_TRANSCRIPT_STYLE = 11,
};

/* Roles a model serves (transcribe_model_roles). */
enum {
    TRANSCRIBE_ROLE_ASR = 1,
    TRANSCRIBE_ROLE_DIARIZE = 2,
    TRANSCRIBE_ROLE_LANGID = 4,
    TRANSCRIBE_ROLE_VAD = 8,
    TRANSCRIBE_ROLE_TURN = 16,
};

/* Which parameter struct carries an extension struct. */
typedef enum transcribe_ext_slot {
    TRANSCRIBE_EXT_SLOT_RUN = 0,
    TRANSCRIBE_EXT_SLOT_STREAM = 1,
    TRANSCRIBE_EXT_SLOT_DIARIZE = 2,
} transcribe_ext_slot;

/* Four-character extension kinds, stored as little-endian 32-bit values. */
#define TRANSCRIBE_EXT_KIND(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
typedef struct transcribe_device transcribe_device; /* the ggml device itself */
typedef struct transcribe_diarize_session transcribe_diarize_session;
typedef struct transcribe_langid_session transcribe_langid_session;

/* Polled during long work; answering true stops the run with status 13. */
typedef bool (*transcribe_abort_callback)(void *user_data);

/* Backend requests (transcribe_model_load_params.backend). */
typedef enum transcribe_backend_request {
    TRANSCRIBE_BACKEND_AUTO = 0,
    TRANSCRIBE_BACKEND_CPU = 1,
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4, /* CPU plus accelerator devices */
    TRANSCRIBE_BACKEND_CUDA = 5,
    TRANSCRIBE_BACKEND_ROCM = 6,
} transcribe_backend_request;

/* Bits of the allowed-backend mask. The CPU bit can never be removed. */
enum {
    TRANSCRIBE_BACKEND_MASK_CPU = 0x1,
    TRANSCRIBE_BACKEND_MASK_METAL = 0x2,
    TRANSCRIBE_BACKEND_MASK_VULKAN = 0x4,
    TRANSCRIBE_BACKEND_MASK_CUDA = 0x8,
    TRANSCRIBE_BACKEND_MASK_ROCM = 0x10,
};
#define TRANSCRIBE_BACKEND_MASK_OTHER 0x80000000u /* any other backend module */

/* The first 16 bytes of every extension struct. */
typedef struct transcribe_ext_header {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
} transcribe_ext_header;

typedef struct transcribe_model_load_params {
    uint64_t struct_size;
    int32_t backend; /* backend request 0..6, 0 automatic */
    transcribe_device *device;
    uint8_t no_mmap;
    uint8_t metadata_only;
} transcribe_model_load_params;

typedef struct transcribe_session_params {
    uint64_t struct_size;
    int32_t n_threads;
    int32_t kv_type;
    int32_t n_ctx;
} transcribe_session_params;

typedef struct transcribe_run_params {
    uint64_t struct_size;
    int32_t task;
    int32_t timestamps;
    int32_t pnc;
    int32_t itn;
    int32_t diarize;
    const char *language;
    const char *target_language;
    uint8_t keep_special_tokens;
    const void *ext;
    int32_t n_speculative;
    const char *const *vocabulary;
    int32_t n_vocabulary;
    const char *prompt;
    const char *prefix;
    int32_t transcript_style;
} transcribe_run_params;

typedef struct transcribe_capabilities {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t n_languages;
    const char *const *languages;
    int32_t timestamps;
    uint8_t lang_detect;
    uint8_t translate;
    uint8_t streaming;
    int64_t max_audio_ms;
    int32_t n_translate_targets;
    const char *const *translate_targets;
} transcribe_capabilities;

typedef struct transcribe_timings {
    uint64_t struct_size;
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} transcribe_timings;

typedef struct transcribe_session_limits {
    uint64_t struct_size;
    int32_t n_ctx;
    int32_t reserved;
    int64_t max_audio_ms;
    int64_t kv_bytes;
} transcribe_session_limits;

typedef struct transcribe_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char *text;
    int32_t speaker;
} transcribe_segment;

typedef struct transcribe_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    int32_t reserved;
    const char *text;
} transcribe_word;

typedef struct transcribe_token {
    uint64_t struct_size;
    int32_t id;
    float p;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word;
    const char *text;
} transcribe_token;

typedef struct transcribe_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker;
    float confidence;
} transcribe_speaker_segment;

typedef struct transcribe_stream_params {
    uint64_t struct_size;
    const void *ext;
    int32_t commit_policy;
    int32_t agreement_window;
} transcribe_stream_params;

typedef struct transcribe_stream_update {
    uint64_t struct_size;
    uint8_t changed;
    uint8_t final;
    int32_t revision;
    int64_t audio_ms;
    int64_t committed_ms;
    int64_t pending_ms;
    uint8_t committed_grew;
    uint8_t tentative_changed;
} transcribe_stream_update;

typedef struct transcribe_stream_text {
    uint64_t struct_size;
    const char *text;
    uint64_t text_len;
    const char *committed;
    uint64_t committed_len;
    const char *tentative;
    uint64_t tentative_len;
    uint64_t stable_len;
} transcribe_stream_text;

typedef struct transcribe_device_info {
    uint64_t struct_size;
    const char *name;
    const char *description;
    const char *backend;
    const char *device_id;
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t type;
    uint64_t reserved;
} transcribe_device_info;

typedef struct transcribe_backend_init_params {
    uint64_t struct_size;
    const char *backend_dir;
    uint32_t allowed_backends;
} transcribe_backend_init_params;

typedef struct transcribe_diarize_info {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t max_speakers;
    uint8_t streaming;
} transcribe_diarize_info;

typedef struct transcribe_diarize_session_params {
    uint64_t struct_size;
    int32_t n_threads;
} transcribe_diarize_session_params;

typedef struct transcribe_diarize_params {
    uint64_t struct_size;
    const void *ext;
} transcribe_diarize_params;

typedef struct transcribe_diarize_result {
    uint64_t struct_size;
    int64_t duration_ms;
    int32_t n_segments;
    int32_t reserved;
} transcribe_diarize_result;

typedef struct transcribe_langid_info {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t n_labels;
    int32_t min_audio_ms;
    int32_t max_audio_ms;
} transcribe_langid_info;

typedef struct transcribe_langid_session_params {
    uint64_t struct_size;
    int32_t n_threads;
} transcribe_langid_session_params;

typedef struct transcribe_langid_params {
    uint64_t struct_size;
    const char *const *allowed;
    int32_t n_allowed;
} transcribe_langid_params;

typedef struct transcribe_langid_result {
    uint64_t struct_size;
    int32_t n_candidates;
    float allowed_mass;
} transcribe_langid_result;

typedef struct transcribe_langid_candidate {
    uint64_t struct_size;
    int32_t label;
    const char *code;
    const char *name;
    float p;
    float logit;
} transcribe_langid_candidate;

/* ---- initialisers: zero the struct, store the engine's size, set defaults ---- */
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params *p);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params *p);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params *p);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities *p);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings *p);
TRANSCRIBE_API void transcribe_session_limits_init(transcribe_session_limits *p);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment *p);
TRANSCRIBE_API void transcribe_word_init(transcribe_word *p);
TRANSCRIBE_API void transcribe_token_init(transcribe_token *p);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment *p);
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params *p);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update *p);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text *p);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info *p);
TRANSCRIBE_API void transcribe_backend_init_params_init(transcribe_backend_init_params *p);
TRANSCRIBE_API void transcribe_diarize_info_init(transcribe_diarize_info *p);
TRANSCRIBE_API void transcribe_diarize_session_params_init(transcribe_diarize_session_params *p);
TRANSCRIBE_API void transcribe_diarize_params_init(transcribe_diarize_params *p);
TRANSCRIBE_API void transcribe_diarize_result_init(transcribe_diarize_result *p);
TRANSCRIBE_API void transcribe_langid_info_init(transcribe_langid_info *p);
TRANSCRIBE_API void transcribe_langid_session_params_init(transcribe_langid_session_params *p);
TRANSCRIBE_API void transcribe_langid_params_init(transcribe_langid_params *p);
TRANSCRIBE_API void transcribe_langid_result_init(transcribe_langid_result *p);
TRANSCRIBE_API void transcribe_langid_candidate_init(transcribe_langid_candidate *p);

/* ---- set-up and queries ---- */
TRANSCRIBE_API const char *transcribe_status_string(int status);
TRANSCRIBE_API const char *transcribe_version(void);
TRANSCRIBE_API const char *transcribe_version_commit(void);
TRANSCRIBE_API size_t transcribe_abi_struct_size(int index);
TRANSCRIBE_API size_t transcribe_abi_struct_align(int index);
/* A null callback silences the engine (and ggml) entirely. */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void *user_data);
TRANSCRIBE_API int transcribe_ext_check(const void *ext, uint32_t kind, uint64_t min_size);

/* ---- models ---- */
TRANSCRIBE_API int transcribe_model_load_file(const char *path, const transcribe_model_load_params *params,
                                              transcribe_model **out);
TRANSCRIBE_API void transcribe_model_free(transcribe_model *model);
/* Strings returned by the model queries live as long as the model. */
TRANSCRIBE_API const char *transcribe_model_arch_string(const transcribe_model *model);
TRANSCRIBE_API const char *transcribe_model_variant_string(const transcribe_model *model);
TRANSCRIBE_API const char *transcribe_model_meta_val_str(const transcribe_model *model, const char *key);
TRANSCRIBE_API uint32_t transcribe_model_roles(const transcribe_model *model);
TRANSCRIBE_API const char *transcribe_model_backend(const transcribe_model *model);
TRANSCRIBE_API transcribe_device *transcribe_model_device(const transcribe_model *model);
TRANSCRIBE_API bool transcribe_model_supports(const transcribe_model *model, int feature);
TRANSCRIBE_API bool transcribe_model_accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot,
                                                      uint32_t kind);
TRANSCRIBE_API int transcribe_model_get_capabilities(const transcribe_model *model, transcribe_capabilities *out);
/* Text to token ids with the model's tokenizer: the count written, -count when it exceeds n_max
 * (nothing written), or INT32_MIN on failure (no tokenizer, malformed UTF-8, encoder error). */
TRANSCRIBE_API int transcribe_tokenize(const transcribe_model *model, const char *text, int *tokens, int n_max);

/* ---- sessions and runs ---- */
TRANSCRIBE_API int transcribe_session_init(transcribe_model *model, const transcribe_session_params *params,
                                           transcribe_session **out);
TRANSCRIBE_API int transcribe_open(const char *path, const transcribe_model_load_params *load_params,
                                   const transcribe_session_params *session_params, transcribe_session **out);
TRANSCRIBE_API void transcribe_session_free(transcribe_session *session);
TRANSCRIBE_API void transcribe_close(transcribe_session *session);
TRANSCRIBE_API int transcribe_run(transcribe_session *session, const float *samples, int n,
                                  const transcribe_run_params *params);
TRANSCRIBE_API const char *transcribe_full_text(const transcribe_session *session);
TRANSCRIBE_API transcribe_model *transcribe_get_model(const transcribe_session *session);
TRANSCRIBE_API void transcribe_set_abort_callback(transcribe_session *session, transcribe_abort_callback callback,
                                                  void *user_data);
TRANSCRIBE_API bool transcribe_was_aborted(const transcribe_session *session);
TRANSCRIBE_API bool transcribe_was_truncated(const transcribe_session *session);
TRANSCRIBE_API const char *transcribe_raw_text(const transcribe_session *session);
TRANSCRIBE_API const char *transcribe_detected_language(const transcribe_session *session);
TRANSCRIBE_API int transcribe_returned_timestamp_kind(const transcribe_session *session);
TRANSCRIBE_API int transcribe_n_segments(const transcribe_session *session);
TRANSCRIBE_API int transcribe_n_words(const transcribe_session *session);
TRANSCRIBE_API int transcribe_n_tokens(const transcribe_session *session);
TRANSCRIBE_API int transcribe_n_speaker_segments(const transcribe_session *session);
/* An index out of range gives a cleared struct and status 0. */
TRANSCRIBE_API int transcribe_get_segment(const transcribe_session *session, int index, transcribe_segment *out);
TRANSCRIBE_API int transcribe_get_word(const transcribe_session *session, int index, transcribe_word *out);
TRANSCRIBE_API int transcribe_get_token(const transcribe_session *session, int index, transcribe_token *out);
TRANSCRIBE_API int transcribe_get_speaker_segment(const transcribe_session *session, int index,
                                                  transcribe_speaker_segment *out);
TRANSCRIBE_API int transcribe_get_timings(const transcribe_session *session, transcribe_timings *out);
TRANSCRIBE_API void transcribe_print_timings(const transcribe_session *session);
TRANSCRIBE_API void transcribe_reset_timings(transcribe_session *session);
TRANSCRIBE_API int transcribe_session_get_limits(const transcribe_session *session, transcribe_session_limits *out);

/* ---- backends and devices ---- */
TRANSCRIBE_API int transcribe_init_backends_default(void);
/* Loads backend modules from a directory (once per directory). */
TRANSCRIBE_API int transcribe_init_backends(const char *dir);
/* Sets the allowed-backend mask (only before the first device query) and optionally scans a directory. */
TRANSCRIBE_API int transcribe_init_backends_ex(const transcribe_backend_init_params *params);
TRANSCRIBE_API uint32_t transcribe_allowed_backends(void);
TRANSCRIBE_API int64_t transcribe_device_count(void);
TRANSCRIBE_API transcribe_device *transcribe_device_get(int index);
TRANSCRIBE_API int transcribe_device_get_info(transcribe_device *device, transcribe_device_info *out);
TRANSCRIBE_API int transcribe_backend_available(int request);

/* ---- batch runs: one result per utterance ---- */
/* With an empty batch list (the last call was transcribe_run), index 0 stands for the current result. */
TRANSCRIBE_API int transcribe_run_batch(transcribe_session *session, const float *const *samples, const int *counts,
                                        int n, const transcribe_run_params *params);
TRANSCRIBE_API int transcribe_batch_n_results(const transcribe_session *session);
TRANSCRIBE_API int transcribe_batch_status(const transcribe_session *session, int i);
TRANSCRIBE_API const char *transcribe_batch_full_text(const transcribe_session *session, int i);
TRANSCRIBE_API const char *transcribe_batch_raw_text(const transcribe_session *session, int i);
TRANSCRIBE_API const char *transcribe_batch_detected_language(const transcribe_session *session, int i);
TRANSCRIBE_API int transcribe_batch_returned_timestamp_kind(const transcribe_session *session, int i);
TRANSCRIBE_API int transcribe_batch_n_segments(const transcribe_session *session, int i);
TRANSCRIBE_API int transcribe_batch_n_words(const transcribe_session *session, int i);
TRANSCRIBE_API int transcribe_batch_n_tokens(const transcribe_session *session, int i);
TRANSCRIBE_API int transcribe_batch_n_speaker_segments(const transcribe_session *session, int i);
TRANSCRIBE_API int transcribe_batch_get_segment(const transcribe_session *session, int i, int j, transcribe_segment *out);
TRANSCRIBE_API int transcribe_batch_get_word(const transcribe_session *session, int i, int j, transcribe_word *out);
TRANSCRIBE_API int transcribe_batch_get_token(const transcribe_session *session, int i, int j, transcribe_token *out);
TRANSCRIBE_API int transcribe_batch_get_speaker_segment(const transcribe_session *session, int i, int j,
                                                        transcribe_speaker_segment *out);
TRANSCRIBE_API int transcribe_batch_get_timings(const transcribe_session *session, int i, transcribe_timings *out);

/* ---- streaming ---- */
/* Stream states (transcribe_stream_get_state). */
enum {
    TRANSCRIBE_STREAM_IDLE = 0,
    TRANSCRIBE_STREAM_STREAMING = 1,
    TRANSCRIBE_STREAM_FINALIZED = 2,
    TRANSCRIBE_STREAM_FAILED = 3,
};
/* commit_policy: 1 commits nothing before finalize; 0 and 2 commit as the model's family decides.
 * agreement_window (0..32, 0 meaning 3): hypotheses that must agree before text is committed.
 * A feed or finalize that the abort callback stops answers 13 and the stream goes on streaming: a
 * stopped feed has kept its samples, and the work it left undone is done by the next feed or the
 * finalize, so the stream ends as it ends when nothing stops it. Feed the next samples after a stopped
 * feed; call finalize again after a stopped finalize (a feed then answers 1). Any other failing status
 * fails the stream until it is reset. */
TRANSCRIBE_API int transcribe_stream_begin(transcribe_session *session, const transcribe_run_params *params,
                                           const transcribe_stream_params *stream_params);
TRANSCRIBE_API int transcribe_stream_feed(transcribe_session *session, const float *samples, int n,
                                          transcribe_stream_update *update);
TRANSCRIBE_API int transcribe_stream_finalize(transcribe_session *session, transcribe_stream_update *update);
TRANSCRIBE_API void transcribe_stream_reset(transcribe_session *session);
TRANSCRIBE_API int transcribe_stream_get_state(const transcribe_session *session);
TRANSCRIBE_API int transcribe_stream_revision(const transcribe_session *session);
TRANSCRIBE_API int transcribe_stream_n_committed_segments(const transcribe_session *session);
TRANSCRIBE_API int transcribe_stream_n_committed_words(const transcribe_session *session);
TRANSCRIBE_API int transcribe_stream_n_committed_tokens(const transcribe_session *session);
TRANSCRIBE_API int transcribe_stream_last_status(const transcribe_session *session);
/* Texts only while streaming; the pointers stay valid until the next stream call, run or free. */
TRANSCRIBE_API int transcribe_stream_get_text(const transcribe_session *session, transcribe_stream_text *out);

/* ---- diarization: who spoke when ---- */
TRANSCRIBE_API int transcribe_diarize_get_info(const transcribe_model *model, transcribe_diarize_info *out);
TRANSCRIBE_API int transcribe_diarize_session_init(transcribe_model *model,
                                                   const transcribe_diarize_session_params *params,
                                                   transcribe_diarize_session **out);
TRANSCRIBE_API void transcribe_diarize_session_free(transcribe_diarize_session *session);
TRANSCRIBE_API void transcribe_diarize_set_abort_callback(transcribe_diarize_session *session,
                                                          transcribe_abort_callback callback, void *user_data);
TRANSCRIBE_API int transcribe_diarize_run(transcribe_diarize_session *session, const float *samples, int n,
                                          const transcribe_diarize_params *params);
/* Streams as speech streams do after a stop: 13 keeps the stream, the stopped feed's samples and the
 * segments of the frames finished before the stop; the next feed or flush goes on, and after a stopped
 * flush only flush does. Any other failure ends the stream. */
TRANSCRIBE_API int transcribe_diarize_stream_begin(transcribe_diarize_session *session,
                                                   const transcribe_diarize_params *params);
TRANSCRIBE_API int transcribe_diarize_stream_feed(transcribe_diarize_session *session, const float *samples, int n);
TRANSCRIBE_API int transcribe_diarize_stream_flush(transcribe_diarize_session *session);
TRANSCRIBE_API void transcribe_diarize_stream_reset(transcribe_diarize_session *session);
TRANSCRIBE_API int transcribe_diarize_n_segments(const transcribe_diarize_session *session);
TRANSCRIBE_API int transcribe_diarize_get_segment(const transcribe_diarize_session *session, int index,
                                                  transcribe_speaker_segment *out);
TRANSCRIBE_API int transcribe_diarize_get_result(const transcribe_diarize_session *session,
                                                 transcribe_diarize_result *out);
TRANSCRIBE_API int transcribe_diarize_get_timings(const transcribe_diarize_session *session, transcribe_timings *out);

/* ---- language identification ---- */
TRANSCRIBE_API int transcribe_langid_get_info(const transcribe_model *model, transcribe_langid_info *out);
TRANSCRIBE_API const char *transcribe_langid_label_code(const transcribe_model *model, int index);
TRANSCRIBE_API const char *transcribe_langid_label_name(const transcribe_model *model, int index);
TRANSCRIBE_API int transcribe_langid_label_index(const transcribe_model *model, const char *code);
TRANSCRIBE_API int transcribe_langid_session_init(transcribe_model *model,
                                                  const transcribe_langid_session_params *params,
                                                  transcribe_langid_session **out);
TRANSCRIBE_API void transcribe_langid_session_free(transcribe_langid_session *session);
TRANSCRIBE_API void transcribe_langid_set_abort_callback(transcribe_langid_session *session,
                                                         transcribe_abort_callback callback, void *user_data);
TRANSCRIBE_API int transcribe_langid_run(transcribe_langid_session *session, const float *samples, int n,
                                         const transcribe_langid_params *params);
TRANSCRIBE_API int transcribe_langid_get_result(const transcribe_langid_session *session,
                                                transcribe_langid_result *out);
TRANSCRIBE_API int transcribe_langid_get_candidate(const transcribe_langid_session *session, int index,
                                                   transcribe_langid_candidate *out);
TRANSCRIBE_API int transcribe_langid_get_timings(const transcribe_langid_session *session, transcribe_timings *out);

/* ---- whisper family ---- */
/* Run extension of whisper models (kind "WHRN", in transcribe_run_params.ext). */
#define TRANSCRIBE_WHISPER_RUN_EXT_KIND TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N')
typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    const char *initial_prompt;     /* previous text; may be null */
    const int32_t *prompt_tokens;   /* previous text as ids, without <|startofprev|>; wins over initial_prompt */
    int64_t n_prompt_tokens;
    int32_t prompt_condition;       /* 0: the first window only; 1: before the earlier windows' text every window */
    uint8_t condition_on_prev_tokens;
    uint8_t reserved2[3];
    int32_t max_prompt_tokens;      /* budget of each previous-text part; below 1: half the decoder context - 1 */
    float temperature;
    float temperature_increment;    /* <= 0: no fallback */
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;                  /* 0: a random seed per run */
    float max_initial_timestamp;    /* seconds; not finite or negative: no limit */
} transcribe_whisper_run_ext;

/* One per decoded window of the last whisper run. */
typedef struct transcribe_whisper_chunk_trace {
    uint64_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    uint8_t skipped;
    uint8_t reserved[3];
    int32_t temperature_index;
} transcribe_whisper_chunk_trace;

TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext *p);
TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace *p);
TRANSCRIBE_API int transcribe_get_whisper_chunk_count(const transcribe_session *session);
TRANSCRIBE_API int transcribe_get_whisper_chunk_trace(const transcribe_session *session, int index,
                                                      transcribe_whisper_chunk_trace *out);

/* ---- moonshine_streaming family ---- */
/* Stream extension of moonshine_streaming models (kind "MSST", in transcribe_stream_params.ext). */
#define TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND TRANSCRIBE_EXT_KIND('M', 'S', 'S', 'T')
typedef struct transcribe_moonshine_streaming_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t decode_interval_ms; /* least audio of newly committed frames between two partial decodes;
                                   -1: 240; 0 and above as given; -2 and below refused */
    uint32_t reserved2;
} transcribe_moonshine_streaming_stream_ext;

TRANSCRIBE_API void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext *p);

/* ---- voxtral_realtime family ---- */
/* Stream extension of voxtral_realtime models (kind "VRST", in transcribe_stream_params.ext). */
#define TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'T')
typedef struct transcribe_voxtral_realtime_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t num_delay_tokens;    /* output delay in audio tokens: -1 the model's default, 30, or 1..15 */
    int32_t process_interval_ms; /* least new audio between processing passes: -1 1000; 0 every feed */
} transcribe_voxtral_realtime_stream_ext;

TRANSCRIBE_API transcribe_voxtral_realtime_stream_ext *
transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext *p);

/* ---- parakeet family ---- */
/* Cache-aware stream extension of chunked_limited parakeet models (kind "PKST", in transcribe_stream_params.ext). */
#define TRANSCRIBE_PARAKEET_STREAM_EXT_KIND TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T')
typedef struct transcribe_parakeet_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t att_context_right; /* -1: the model's default; 0 and above: the training-menu entry with this right context */
    int32_t reserved2;
} transcribe_parakeet_stream_ext;

/* Buffered stream extension of chunked_limited_with_rc parakeet models (kind "PKBS"). */
#define TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S')
typedef struct transcribe_parakeet_buffered_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t left_ms;  /* left context; -1: the model default */
    int32_t chunk_ms; /* chunk length; -1: the model default */
    int32_t right_ms; /* right context; -1: the model default */
    int32_t reserved2;
} transcribe_parakeet_buffered_stream_ext;

TRANSCRIBE_API void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext *p);
TRANSCRIBE_API void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext *p);

/* ---- sortformer family ---- */
/* Diarize extension of sortformer models (kind "SFDR", in transcribe_diarize_params.ext). */
#define TRANSCRIBE_SORTFORMER_DIARIZE_EXT_KIND TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R')
typedef enum transcribe_sortformer_preset {
    TRANSCRIBE_SORTFORMER_PRESET_MODEL_DEFAULT = 0,
    TRANSCRIBE_SORTFORMER_PRESET_VERY_HIGH_LATENCY = 1,
    TRANSCRIBE_SORTFORMER_PRESET_HIGH_LATENCY = 2,
    TRANSCRIBE_SORTFORMER_PRESET_LOW_LATENCY = 3,
} transcribe_sortformer_preset;

typedef struct transcribe_sortformer_diarize_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t preset; /* transcribe_sortformer_preset; other values refused */
    uint32_t reserved2;
} transcribe_sortformer_diarize_ext;

TRANSCRIBE_API void transcribe_sortformer_diarize_ext_init(transcribe_sortformer_diarize_ext *p);

/* ---- nemotron3_diar family ---- */
/* Diarize extension of nemotron3_diar models (kind "N3DD", in transcribe_diarize_params.ext). */
#define TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D')
typedef enum transcribe_nemotron3_diar_preset {
    TRANSCRIBE_NEMOTRON3_DIAR_PRESET_MODEL_DEFAULT = 0,
    TRANSCRIBE_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY = 1,
    TRANSCRIBE_NEMOTRON3_DIAR_PRESET_LOW_LATENCY = 2,
    TRANSCRIBE_NEMOTRON3_DIAR_PRESET_VERY_LOW_LATENCY = 3,
    TRANSCRIBE_NEMOTRON3_DIAR_PRESET_ULTRA_LOW_LATENCY = 4,
} transcribe_nemotron3_diar_preset;

typedef struct transcribe_nemotron3_diar_diarize_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t preset; /* transcribe_nemotron3_diar_preset; other values refused */
    uint32_t reserved2;
} transcribe_nemotron3_diar_diarize_ext;

TRANSCRIBE_API void transcribe_nemotron3_diar_diarize_ext_init(transcribe_nemotron3_diar_diarize_ext *p);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
