/*
 * Sends the library's own messages and those of ggml to one process-wide sink. log_msg formats
 * into a fixed buffer and ggml_bridge translates level and text; both then pass through dispatch,
 * which picks standard error, silence or the installed callback. The callback and its user data
 * are shared atomics, written by transcribe_log_set, which also connects ggml.
 */
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ggml.h"

namespace transcribe {
namespace {

constexpr size_t kLogBuffer = 1024;

// Its address marks logging as switched off, which a null slot cannot do because null selects
// standard error.
void disabled_sink(int, const char *, void *) {}

// Empty slot (null) means "nothing installed yet": messages go to standard error.
std::atomic<transcribe_log_callback> g_callback{nullptr};
std::atomic<void *> g_user_data{nullptr};

void dispatch(int level, const char *text) {
    // This acquire load pairs with the release store in transcribe_log_set, making the user data
    // stored before it visible.
    transcribe_log_callback cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (cb == &disabled_sink) return;
    // An exception must not unwind into the code that logged, which may be ggml calling through
    // its bridge.
    try {
        cb(level, text, g_user_data.load(std::memory_order_acquire));
    } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
    }
}

int map_ggml_level(int level) {
    switch (level) {
    case GGML_LOG_LEVEL_NONE: return TRANSCRIBE_LOG_NONE;
    case GGML_LOG_LEVEL_DEBUG: return TRANSCRIBE_LOG_DEBUG;
    case GGML_LOG_LEVEL_INFO: return TRANSCRIBE_LOG_INFO;
    case GGML_LOG_LEVEL_WARN: return TRANSCRIBE_LOG_WARN;
    case GGML_LOG_LEVEL_ERROR: return TRANSCRIBE_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT: return TRANSCRIBE_LOG_CONT;
    default: return TRANSCRIBE_LOG_INFO;
    }
}

void ggml_bridge(enum ggml_log_level level, const char *text, void *) {
    if (text == nullptr) return;
    char buf[kLogBuffer];
    std::snprintf(buf, sizeof buf, "%s", text);
    size_t len = std::strlen(buf);
    // One trailing newline is dropped, since the standard error path adds its own.
    if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
    dispatch(map_ggml_level(static_cast<int>(level)), buf);
}

} // namespace

void log_msg(int level, const char *format, ...) {
    char buf[kLogBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    dispatch(level, buf);
}

void log_to_callback_only(int level, const char *text) {
    transcribe_log_callback cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr || cb == &disabled_sink) return;
    try {
        cb(level, text, g_user_data.load(std::memory_order_acquire));
    } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
    }
}

void install_ggml_log_bridge() { ggml_log_set(&ggml_bridge, nullptr); }

} // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void *user_data) {
    // User data is stored first, so a thread that sees the new callback does not pair it with
    // older data.
    transcribe::g_user_data.store(user_data, std::memory_order_release);
    transcribe::g_callback.store(callback ? callback : &transcribe::disabled_sink, std::memory_order_release);
    transcribe::install_ggml_log_bridge();
}
