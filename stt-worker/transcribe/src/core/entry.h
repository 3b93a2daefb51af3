// What every exported entry point shares: exception containment and the caller-owned struct rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

#include "core/log.h"
#include "transcribe.h"

namespace transcribe {

// The engine times in microseconds; the caller's structs take milliseconds.
inline float ms(int64_t us) { return static_cast<float>(us) / 1000.0f; }

// Runs an entry point's body; nothing escapes. Out of memory gives 7, anything else 8, each logged
// under the entry point's name.
template <typename F> int guarded(const char *entry, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: out of memory", entry);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (const std::exception &e) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
        return TRANSCRIBE_ERR_BACKEND;
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
        return TRANSCRIBE_ERR_BACKEND;
    }
}

// Teardown variant: logs a warning and carries on.
template <typename F> void guarded_teardown(const char *entry, F &&body) noexcept {
    try {
        body();
    } catch (const std::exception &e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: caught backend exception during teardown: %s", entry, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: caught unknown backend exception during teardown", entry);
    }
}

// Reads an optional input struct: null means defaults; a size below `minimum` gives 14.
// Bytes beyond the caller's size keep the defaults already in `local`.
template <typename T> int read_input_struct(const T *in, size_t minimum, T &local) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (in == nullptr) return TRANSCRIBE_OK;
    if (in->struct_size < minimum) return TRANSCRIBE_ERR_STRUCT_SIZE;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(in->struct_size, sizeof(T)));
    std::memcpy(static_cast<void *>(&local), in, n);
    return TRANSCRIBE_OK;
}

// Checks a required output struct: null gives 1, a size below `minimum` gives 14.
template <typename T> int check_output_struct(const T *out, size_t minimum) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (out->struct_size < minimum) return TRANSCRIBE_ERR_STRUCT_SIZE;
    return TRANSCRIBE_OK;
}

// Writes a complete local struct into the caller's, keeping the caller's struct_size and writing
// nothing past it.
template <typename T> void write_output_struct(T *out, T local) {
    static_assert(std::is_trivially_copyable_v<T>);
    local.struct_size = out->struct_size;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out->struct_size, sizeof(T)));
    std::memcpy(static_cast<void *>(out), &local, n);
}

// Clears the caller's struct (up to its size), keeping struct_size.
template <typename T> void clear_output_struct(T *out) {
    T zero{};
    write_output_struct(out, zero);
}

} // namespace transcribe
