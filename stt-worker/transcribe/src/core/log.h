// The engine's one log path: every message from the engine and from ggml goes through here.
#pragma once

#include "transcribe.h"

namespace transcribe {

// printf-style; messages longer than 1023 bytes are cut.
void log_msg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Hands a finished message to an installed callback only: nothing is written when no callback (or the
// silencing one) is installed, not even to standard error.
void log_to_callback_only(int level, const char *text);

// Routes ggml's own log into the engine's sink (done by transcribe_log_set).
void install_ggml_log_bridge();

} // namespace transcribe
