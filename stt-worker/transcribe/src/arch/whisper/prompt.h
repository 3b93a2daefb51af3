// The decoder prompt of a whisper run: previous text from the run extension, the generic vocabulary
// and context prompt, or the earlier windows; the transcript prefix; and their order in one window.
#pragma once

#include <cstdint>
#include <vector>

#include "transcribe.h"

namespace transcribe::whisper {

struct WhisperModel;

// The ids a run is built around, resolved once from the model.
struct WhisperIds {
    int32_t eot = 50257;
    int32_t sot = -1;
    int32_t no_timestamps = -1;
    int32_t timestamp_begin = 0;
    int32_t prev_sot = -1; // negative: the model has none
    int64_t vocab = 0;
    int32_t n_text_ctx = 0;
};
WhisperIds whisper_ids(const WhisperModel &model);

// The transcript prefix as ids (" " + the stripped text); empty for no text. 1 for special tokens.
int whisper_prefix_ids(const WhisperModel &model, const char *prefix, std::vector<int32_t> &out);

// The run parameters' vocabulary terms then context prompt, fitted into `budget` ids.
int whisper_generic_prompt_ids(const WhisperModel &model, const transcribe_run_params *params, int64_t budget,
                               int32_t eot, std::vector<int32_t> &out);

// Refuses caller ids the decoder cannot embed: 1 naming the first such id and its index.
int whisper_check_prompt_tokens(const transcribe_whisper_run_ext &ext, int64_t vocab);

// What the prompts of every window of one run are made from.
struct WhisperPromptPlan {
    std::vector<int32_t> prefix;          // transcript prefix ids
    std::vector<int32_t> later;           // previous text of windows after the first
    std::vector<int32_t> first;           // previous text of the first window
    std::vector<std::vector<int32_t>> history; // per segment of earlier windows
    bool condition = false;               // the next window is conditioned on the history
    int32_t prompt_condition = 0;
    int32_t max_prompt = 0;
    int32_t prev_sot = -1;
};

// The run's set-up checks in order and the lists above.
int whisper_prepare_prompt(const WhisperModel &model, const transcribe_run_params *params,
                           const transcribe_whisper_run_ext &ext, WhisperPromptPlan &plan);

// The prompt of one window. `language` and `task` are negative when not used.
std::vector<int32_t> whisper_window_prompt(const WhisperPromptPlan &plan, const WhisperIds &ids, bool first_window,
                                           int32_t language, int32_t task, bool want_ts);

} // namespace transcribe::whisper
