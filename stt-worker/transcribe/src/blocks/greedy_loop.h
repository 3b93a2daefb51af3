// The greedy loop of the step-by-step decoders: every step feeds each running stream the token it
// took last, the family's graph picks one token per stream, and each stream takes it under one set of
// stop rules. How a step is computed (graph, cache, what finished streams are fed) stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe {

struct SessionCore;

// Stop reasons per stream.
enum : uint8_t {
    STOP_END_TOKEN = 0, // finished by the end token, or not decoded
    STOP_BUDGET = 1,    // stopped by the budget or the KV limit
    STOP_REPETITION = 2,
};

struct GreedyStream {
    std::vector<int32_t> *tokens = nullptr; // the stream's output, appended to; never holds the end token
    int64_t position = 0;                   // where `last` is fed at the next step
    int32_t last = 0;                       // the token taken last
    bool running = true;
    uint8_t stop = STOP_END_TOKEN; // why it stopped, once it no longer runs
};

struct GreedyRules {
    int32_t end_token = -1;
    // A stream stops at the budget once its next position reaches this limit.
    int64_t position_limit = 0;
    // Stop on a repeating tail after each appended token, and trim one from the budget stops of a
    // loop that ended without failure.
    bool repetition_guard = false;
    const char *tag = "";
    int log_level = 0;
};

// Takes the token picked for a running stream: the end token stops it; any other is appended, then
// the repetition guard (when `guard` and the rules have it on) and the position limit may stop it.
void take_greedy_token(GreedyStream &stream, int32_t token, const GreedyRules &rules, bool guard);

// Computes one step for the running streams (indices in stream order): each is fed its `last` at its
// `position`; picked[k] receives the token chosen for running[k]. Returns a status.
using GreedyStep = std::function<int(const std::vector<size_t> &running, std::vector<int32_t> &picked)>;

// While a stream runs: polls the session's abort callback (13), runs one step, moves every running
// stream one position on and lets it take its token with the guard. Then, under the guard, trims the
// streams stopped at the budget (those stopped before the call too). Returns 0, 13 or the step's
// status; after a failure the streams keep what they took, untrimmed.
int run_greedy_loop(SessionCore &session, std::vector<GreedyStream> &streams, const GreedyRules &rules,
                    const GreedyStep &step);

} // namespace transcribe
