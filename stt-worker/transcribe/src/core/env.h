// Environment switches: one reading rule for the whole engine.
#pragma once

namespace transcribe::env {

// The value, or null when the variable is unset or empty.
const char *str(const char *name);

// On when set, non-empty and not beginning with '0' ("1", "yes" and even "no" are on).
bool flag(const char *name);

} // namespace transcribe::env
