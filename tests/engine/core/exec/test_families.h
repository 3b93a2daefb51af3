// Test-only model families with scripted outputs: they stand in for real families so the engine's
// batch, stream, diarization and language-identification paths can be checked on their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/session.h"

namespace exec_test {

// ---- speech recognition ----
// A run's output is a pure function of its samples: text "u<count>:<first sample x 100>", two tokens,
// one segment. A first sample of -0.8 answers 18 and -0.9 answers 19 (each with a partial result);
// 0.9 answers 8 without a result.
void scripted_result(transcribe_session *s, const float *samples, int count);
int scripted_status(const float *samples);

// One scripted stream step: what the family shows after a feed or finalize.
struct StreamStep {
    std::string text;
    std::vector<std::string> pieces; // token pieces
    int committed_tokens = 0;
    int committed_words = 0;
    int committed_segments = 0;
    int n_words = 0;
    int n_segments = 0;
    int status = 0;          // a failing status is returned as is
    bool raise_revision = false;
    bool set_changed = false;
    int64_t audio_ms = 0;
    int64_t committed_ms = 0;
};

struct AsrSession : transcribe_session {
    std::vector<StreamStep> script; // consumed one step per feed, then one for finalize
    size_t next_step = 0;
    const char *begin_language = nullptr; // the pointer the family was handed at stream begin
    const char *const *begin_vocabulary = nullptr;
    int begin_n_vocabulary = 0;
    int stream_begin_status = 0;
    bool throw_in_begin = false;
    int resets = 0;
};

// Serial family (no run_batch), the same family with a batched run built on decode_batch_slices, and
// streaming families named after the policy each should get.
extern const transcribe::Arch kSerialArch;
extern const transcribe::Arch kBatchArch;
extern const transcribe::Arch kStreamArch;           // agreement of hypotheses
extern const transcribe::Arch kStreamByTokensArch;   // named "parakeet": committed counts
extern const transcribe::Arch kStreamByCountsArch;   // named "moonshine_streaming": committed counts

// A model of the given family, built in memory (no file).
transcribe_model *make_model(const transcribe::Arch *arch, uint32_t roles, bool streaming = false);

// ---- diarization ----
struct DiarizeScript {
    transcribe::DiarizeProbs whole;               // what run returns
    std::vector<transcribe::DiarizeProbs> blocks; // one per feed, then one for flush
    int run_status = 0;
    int validate_calls = 0;
    int validate_status = 0;
    int resets = 0;
    size_t next_block = 0;
    int feed_status = 0; // answered by feed and flush; 13 still hands out the next block
};
DiarizeScript &diarize_script();
extern const transcribe::Arch kDiarizeArch;        // streaming, accepts extension kind "TEST" in slot 2
extern const transcribe::Arch kDiarizeOfflineArch; // no stream entries
inline constexpr uint32_t kTestExtKind = 0x54534554u; // "TEST"

// ---- language identification ----
struct LangidScript {
    std::vector<float> logits;
    int samples_seen = 0;
};
LangidScript &langid_script();
// Labels en, de, fr, es (names English, German, French, Spanish) with aliases english=en, deu=de.
extern const transcribe::Arch kLangidArch;

} // namespace exec_test
