// The PulseAudio connection the audio streams and the meeting capture share: a context on its own
// threaded main loop, and the server's devices with its defaults.
#pragma once

#include <pulse/pulseaudio.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolva::platform {

class Locked {
public:
    explicit Locked(pa_threaded_mainloop *loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pa_threaded_mainloop *loop_;
};

// A connected context on its own main loop thread.
class PulseContext {
public:
    static std::expected<std::unique_ptr<PulseContext>, std::string> connect() {
        auto made = std::unique_ptr<PulseContext>(new PulseContext());
        if (!made->loop_ || !made->context_) return std::unexpected(std::string("PulseAudio is not available"));
        pa_context_set_state_callback(made->context_, &PulseContext::on_state, made.get());
        if (pa_context_connect(made->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(made->error_text());
        if (pa_threaded_mainloop_start(made->loop_) < 0)
            return std::unexpected(std::string("the PulseAudio main loop could not start"));
        made->started_ = true;
        Locked lock(made->loop_);
        while (true) {
            auto state = pa_context_get_state(made->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(made->error_text());
            pa_threaded_mainloop_wait(made->loop_);
        }
        return made;
    }

    ~PulseContext() {
        if (context_) {
            if (started_) {
                Locked lock(loop_);
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            } else {
                pa_context_unref(context_);
            }
        }
        if (loop_) {
            if (started_) pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
        }
    }

    pa_threaded_mainloop *loop() const { return loop_; }
    pa_context *context() const { return context_; }
    std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

    // Waits for an operation to finish; the caller holds the loop's lock.
    void wait(pa_operation *operation) {
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    // Set by the owner of a stream to hear that the server connection broke.
    std::function<void(const std::string &)> on_failure;

private:
    PulseContext() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_) context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tolva");
    }

    static void on_state(pa_context *context, void *self_ptr) {
        auto *self = static_cast<PulseContext *>(self_ptr);
        auto state = pa_context_get_state(context);
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->on_failure)
            self->on_failure(self->error_text());
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    bool started_ = false;
};

struct SourceInfo {
    std::string name;
    std::string description;
    bool monitor = false;
    pa_sample_spec sample_format{};
    std::string monitor_source; // of a sink: the source that records what it plays
};

struct ServerDevices {
    std::vector<SourceInfo> devices;
    std::string default_name;
};

inline const SourceInfo *find_source(const ServerDevices &devices, const std::string &name) {
    for (const auto &info : devices.devices)
        if (info.name == name) return &info;
    return nullptr;
}

// Detaches the callbacks, disconnects and releases `stream`, leaving it null; the caller holds the loop's lock.
inline void release_stream(pa_stream *&stream) {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// Wakes the thread that waits for an operation's end.
inline void signal_loop(void *loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0); }

// Sources (recording) or sinks (playback) with the server's default of that kind, on a context of
// their own, or on `pulse` (whose loop lock the caller does not hold).
std::expected<ServerDevices, std::string> list_devices(bool sources);
ServerDevices list_devices(PulseContext &pulse, bool sources);

} // namespace tolva::platform
