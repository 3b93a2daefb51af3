// The funasr_nano chat prompt: a fixed system turn, the user turn with the optional hot-word list and
// the transcription instruction, the audio placeholders and the opening of the assistant turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/funasr_nano/model.h"
#include "core/prompting.h"
#include "transcribe.h"

namespace transcribe::funasr_nano {

// The system turn and the opening of the user turn.
extern const char *const k_prompt_head;
// Put before the hot words: what the list is for, a heading, and the list's opening bracket.
extern const char *const k_hotword_preamble;
// The end of the user turn and the opening of the assistant's.
extern const char *const k_prompt_closing;

// Prompt positions kept beside the audio and the answer when the hot words are fitted.
inline constexpr int32_t k_hotword_reserve = 304;

// Audio positions in the prompt for T encoder frames: one per eight frames with the low frame rate,
// else one per frame.
int32_t compute_fake_token_len(int32_t T, bool use_low_frame_rate);

// Whether the transcript is to be normalised: the run's itn setting, else on only for the
// multilingual variant.
bool resolve_use_itn(const transcribe_model &model, const transcribe_run_params *params);

// The run's vocabulary terms as the hot-word list, keeping the leading terms that fit in `budget`.
int fit_hotwords(const Tokenizer &tokenizer, const transcribe_run_params *params, int64_t budget, const char *tag,
                 prompting::FittedPrompt &out);

// The prompt's ids with `n_audio` placeholders (0) after the first `prefix_len` ids. A language text
// holding a special token gives 1.
int build_funasr_nano_prompt(const Tokenizer &tokenizer, const ChatTokens &chat, const std::string &hotwords,
                             const char *language, bool use_itn, int32_t n_audio, std::vector<int32_t> &ids,
                             int32_t &prefix_len);

// Appends the ids of `text`, in which "<|im_start|>" and "<|im_end|>" are the chat markers and the
// text between markers is encoded on its own.
int encode_with_chat_specials(const Tokenizer &tokenizer, const ChatTokens &chat, const std::string &text,
                              std::vector<int32_t> &ids);

} // namespace transcribe::funasr_nano
