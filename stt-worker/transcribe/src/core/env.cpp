/*
 * Answers environment lookups; flag reads through str, so an empty variable counts as unset for
 * both.
 */
#include "core/env.h"

#include <cstdlib>

namespace transcribe::env {

const char *str(const char *name) {
    const char *v = name ? std::getenv(name) : nullptr;
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

bool flag(const char *name) {
    const char *v = str(name);
    return v != nullptr && v[0] != '0';
}

} // namespace transcribe::env
