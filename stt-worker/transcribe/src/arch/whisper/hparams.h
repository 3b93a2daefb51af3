// Reading and checking every whisper hyper-parameter of a GGUF file.
#pragma once

#include "arch/whisper/encoder.h"

namespace transcribe::whisper {

// All keys in order, then the model and front-end checks: 0, or 4 after an error log.
int read_whisper_hparams(const gguf_context *ctx, WhisperHParams &hp);

} // namespace transcribe::whisper
