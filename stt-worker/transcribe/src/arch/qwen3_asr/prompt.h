// The qwen3_asr chat prompt (system context, the audio placeholders, the optional language header),
// the decode budget and cache length, and the reading of the answer's "language ...<asr_text>" header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "blocks/tokenizer.h"
#include "transcribe.h"

namespace transcribe::qwen3_asr {

struct LanguageName {
    const char *code;
    const char *name;
};
extern const LanguageName k_qwen3_asr_language_names[30];

// Fixed ids of the prompt around the system context and the audio, and the positions kept for output.
inline constexpr int32_t k_prompt_fixed_ids = 15;
inline constexpr int32_t k_generation_reserve = 256;

// "language <Name>" encoded, then the "<asr_text>" id: 0, 1 (no language), 10 (unknown code) or 4.
int encode_language_prefix(const Tokenizer &tokenizer, const char *language, std::vector<int32_t> &out);

// The vocabulary terms and the context prompt of the run fitted into `budget` tokens.
int encode_system_context(const Tokenizer &tokenizer, const transcribe_run_params *params, int budget,
                          std::vector<int32_t> &out);

void build_prompt_tokens(const QwenAsrHParams &hp, const ChatTokens &chat, int n_audio,
                         const std::vector<int32_t> &system_ids, const std::vector<int32_t> *language_ids,
                         std::vector<int32_t> &prompt, std::vector<int64_t> &audio_positions);

// Tokens a run may decode (the prefill's token included): twelve per second of audio, at least 256,
// at most what the context leaves after the prompt.
int32_t decode_budget(int32_t T_enc, double ms_per_audio_token, int32_t n_ctx, int32_t T_prompt);

// Cache positions for `need`: a power of two from 1024 on, at most n_ctx.
int32_t kv_length_for(int64_t need, int32_t n_ctx);

struct ParsedAnswer {
    std::string full_text;
    std::string language; // the code, or empty
};
// The transcript after "<asr_text>"; without a language prefix the header's name gives the language.
ParsedAnswer parse_answer(const std::string &text, bool language_sent);

} // namespace transcribe::qwen3_asr
