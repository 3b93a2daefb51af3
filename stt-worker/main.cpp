// tolva-stt-worker: turns speech into text for the desktop program, one request per line.
#include <iostream>

#include "protocol.h"
#include "reply_stream.h"
#include "transcribe.h"

namespace {

// Adapts the engine's C interface to worker::Engine, owning at most one session. open writes
// straight into session_ without freeing what it holds, so callers free first, as the loop does.
class TranscribeEngine final : public worker::Engine {
public:
    ~TranscribeEngine() override { free_session(); }

    int open(const std::string &model_path) override {
        transcribe_model_load_params load;
        transcribe_model_load_params_init(&load);
        // 0 is TRANSCRIBE_BACKEND_AUTO.
        load.backend = 0;
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        return transcribe_open(model_path.c_str(), &load, &params, &session_);
    }

    bool has_session() const override { return session_ != nullptr; }

    void free_session() override {
        transcribe_session_free(session_);
        // has_session reads this pointer; once it is null the loop answers "model not loaded"
        // instead of running a freed session.
        session_ = nullptr;
    }

    int run(const float *samples, int n, bool verbatim, const std::string &language) override {
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        params.task = TRANSCRIBE_TASK_TRANSCRIBE;
        params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        params.transcript_style = verbatim ? TRANSCRIBE_STYLE_VERBATIM : TRANSCRIBE_STYLE_CLEAN;
        // The pointer borrows from the caller's string, which outlives this call. Null stands for
        // automatic detection.
        params.language = language.empty() ? nullptr : language.c_str();
        return transcribe_run(session_, samples, n, &params);
    }

    std::string full_text() override {
        const char *text = transcribe_full_text(session_);
        return text ? text : "";
    }

    std::string status_text(int status) override { return transcribe_status_string(status); }

private:
    transcribe_session *session_ = nullptr;
};

} // namespace

int main() {
    worker::FdOStream replies(worker::reply_descriptor());
    // Must come before the first read. Request lines and samples are both taken from std::cin's
    // one buffer, so nothing here may read standard input another way.
    std::ios::sync_with_stdio(false);
    std::cin.tie(nullptr);
    transcribe_log_set(nullptr, nullptr);
    TranscribeEngine engine;
    return worker::serve(std::cin, replies, engine);
}
