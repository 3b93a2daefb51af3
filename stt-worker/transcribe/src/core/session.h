// Sessions of every kind and the results they hold.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/model.h"
#include "transcribe.h"

struct ggml_backend;
struct ggml_backend_sched;
struct ggml_context;

namespace transcribe {

// Base of every kind of session: the model it runs, threads, run times, abort polling, compute scratch.
struct SessionCore {
    SessionCore() = default;
    virtual ~SessionCore();
    SessionCore(const SessionCore &) = delete;
    SessionCore &operator=(const SessionCore &) = delete;

    // Called after release_scratch() freed the scheduler and the compute context.
    virtual void on_scratch_released() {}

    transcribe_model *model = nullptr;
    int32_t n_threads = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    transcribe_abort_callback abort_callback = nullptr;
    void *abort_user_data = nullptr;
    bool aborted = false;
    ggml_backend_sched *sched = nullptr;
    ggml_context *compute_ctx = nullptr;
    // The backends this session computes on (session_backends in core/compute.h), never the model's.
    std::vector<ggml_backend *> backends;

    // Frees the scheduler and the compute context, nulls both, then calls on_scratch_released().
    void release_scratch();
    // Frees the session's backends; every scheduler over them must be gone first.
    void release_backends();
};

// One speaker turn; times in milliseconds, speakers counted from 1 (0: none).
struct SpeakerSegmentEntry {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float confidence = 0.0f; // quiet NaN when unknown
};

// Per-frame speaker probabilities a diarization family hands back (frame-major).
struct DiarizeProbs {
    std::vector<float> probs;
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
};

// Incremental segmenter turning probability blocks into speaker segments.
struct DiarizeSegmentBuilder {
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
    int64_t total_frames = 0;
    std::vector<int64_t> open_start;                     // -1 while the speaker is silent
    std::vector<std::vector<SpeakerSegmentEntry>> closed; // per speaker

    void reset();
    void push(const float *probs, int n_frames, int n_speakers, double frame_ms);
    void close();
    void snapshot(std::vector<SpeakerSegmentEntry> &out) const;
    int64_t end_ms() const;
};

// A language-identification model's label table.
struct LangidLabels {
    std::vector<std::string> codes;
    std::vector<std::string> names;
    std::map<std::string, int32_t> index; // every code and alias
};

struct LangidCandidateEntry {
    int32_t label = 0;
    float p = 0.0f; // within the allowed set
    float logit = 0.0f;
};

// Stream states of a speech session.
enum StreamState : int32_t {
    STREAM_IDLE = 0,
    STREAM_STREAMING = 1,
    STREAM_FINALIZED = 2,
    STREAM_FAILED = 3,
};

} // namespace transcribe

// A speech-recognition session; each family derives its own.
struct transcribe_session : transcribe::SessionCore {
    struct TokenEntry {
        int32_t id = 0;
        std::string text; // the token's piece
        float p = 0.0f;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t word = -1; // -1: part of no word
    };
    struct WordEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        int32_t speaker = 0; // 0: no speaker attributed
    };
    // One utterance's stored result (batch runs). Moved, never shared.
    struct ResultSet {
        std::vector<TokenEntry> tokens;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
        std::string full_text;
        std::string raw_text;
        std::string detected_language;
        int32_t returned_timestamp_kind = 0;
        bool has_result = false;
        int32_t status = 0;
        int64_t mel_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;

        ResultSet() = default;
        ResultSet(ResultSet &&) = default;
        ResultSet &operator=(ResultSet &&) = default;
        ResultSet(const ResultSet &) = delete;
        ResultSet &operator=(const ResultSet &) = delete;
    };

    bool owns_model = false;
    int32_t n_ctx = 0;
    int32_t kv_type = 0;

    // The current result.
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
    std::string full_text;
    std::string raw_text;
    std::vector<ResultSet> batch_results; // per utterance, of the last batch run
    std::string detected_language;
    int32_t returned_timestamp_kind = 0;
    bool has_result = false;
    bool truncated = false;
    bool repetition = false; // a family that sets it answers 19

    // Stream state.
    int32_t stream_state = transcribe::STREAM_IDLE;
    int32_t stream_revision = 0;
    int32_t n_committed_segments = 0;
    int32_t n_committed_words = 0;
    int32_t n_committed_tokens = 0;
    int32_t stream_last_status = 0;
    bool stream_finishing = false; // a finalize was stopped by the abort callback: only finalize goes on
    int64_t stream_audio_us = 0;
    int64_t stream_committed_audio_us = 0;
    int32_t commit_policy = 0;
    int32_t agreement_window = 0;
    // The stream's own copies of the caller's strings; a copy is used only when the caller gave one.
    bool stream_has_language = false;
    std::string stream_language;
    bool stream_has_target_language = false;
    std::string stream_target_language;
    std::vector<std::string> stream_vocabulary;
    std::vector<const char *> stream_vocabulary_ptrs;
    bool stream_has_prompt = false;
    std::string stream_prompt;
    std::string committed_text;
    std::string tentative_text;
    int64_t committed_length = 0;
    std::deque<std::string> hypothesis_history;

    // Empties the current result, the stream texts and history; clears has_result, the timestamp kind
    // and the stream counters. Leaves truncated, repetition and the stream state alone.
    void clear_result();

    // A copy of the current result with the given status and the session's three run times.
    ResultSet capture_result(int status) const;
};

struct transcribe_diarize_session : transcribe::SessionCore {
    std::vector<transcribe::SpeakerSegmentEntry> segments;
    int64_t duration_ms = 0;
    bool streaming = false;
    bool flushing = false; // a flush was stopped by the abort callback: only flush goes on
    int64_t samples_fed = 0;
    transcribe::DiarizeSegmentBuilder builder;
    std::vector<transcribe::DiarizeProbs> kept_blocks; // for the family; emptied at run, begin, failure, reset
};

struct transcribe_langid_session : transcribe::SessionCore {
    std::vector<transcribe::LangidCandidateEntry> candidates;
    float allowed_mass = 0.0f;
};

struct transcribe_vad_session : transcribe::SessionCore {};
struct transcribe_turn_session : transcribe::SessionCore {};
