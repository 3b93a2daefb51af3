// The engine's one log path: every message from the engine and from ggml goes through here.
#pragma once

#include "transcribe.h"

namespace transcribe {

// printf-style; messages longer than 1023 bytes are cut.
void log_msg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Routes ggml's own log into the engine's sink (done by transcribe_log_set).
void install_ggml_log_bridge();

} // namespace transcribe
