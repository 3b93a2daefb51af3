// The worker asked to load a model and transcribe one clip, as the desktop program asks it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "protocol.h"

namespace tolva::test::parakeet {

inline std::string worker_transcribe_input(const std::string &model, const std::vector<float> &clip) {
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    return "{\"cmd\":\"load\",\"model\":\"" + model + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
           std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
}

inline std::string worker_reply(const std::string &text) {
    return worker::reply_ok() + "\n" + worker::reply_text(text) + "\n" + worker::reply_ok() + "\n";
}

// One thread, as the desktop program's worker runs; `env` adds to it.
inline ProcessResult run_worker(const std::string &model, const std::vector<float> &clip,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
    env.push_back({"OMP_THREAD_LIMIT", "1"});
    env.push_back({"OPENBLAS_NUM_THREADS", "1"});
    return run_process(TOLVA_WORKER_PATH, {}, worker_transcribe_input(model, clip), env, 300);
}

} // namespace tolva::test::parakeet
