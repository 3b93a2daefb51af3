// The voxtral chat prompts: transcription (with an optional "lang:" hint), translation and free
// instructions, each with one placeholder per audio token where the audio embeddings go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "transcribe.h"

namespace transcribe::voxtral {

// The instruction a run asks for: none for transcription; the caller's prompt for an instruct task;
// "Translate this to <language>." for translation, the language named from its two-letter code, taken
// as given otherwise, English when unset. False when no instruction applies.
bool instruct_instruction(const transcribe_run_params *params, std::string &out);

struct Prompt {
    std::vector<int32_t> ids;
    int32_t prefix = 0; // ids before the placeholders
    int32_t suffix = 0; // ids after them
};

// BOS [INST] [BEGIN_AUDIO], n placeholders, [/INST], the "lang:" hint when a language is given,
// [TRANSCRIBE]. 0, or the tokenizer's status after a logged line.
int build_transcription_prompt(const VoxtralModel &model, const char *language, int64_t n_audio, Prompt &out);

// BOS [INST] [BEGIN_AUDIO], n placeholders, the instruction's tokens, [/INST]. Control tokens in the
// instruction are refused (1).
int build_instruct_prompt(const VoxtralModel &model, const std::string &instruction, int64_t n_audio, Prompt &out);

} // namespace transcribe::voxtral
