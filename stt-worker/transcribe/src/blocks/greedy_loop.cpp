/*
 * Drives a step callback until no stream runs and applies the stop rules to each picked token. The
 * loop keeps a list of running stream indices, moves each stream one position on before
 * take_greedy_token judges it, and trims budget stops only after every step has succeeded.
 */
#include "blocks/greedy_loop.h"

#include "blocks/repetition.h"
#include "core/batch.h"
#include "transcribe.h"

namespace transcribe {

void take_greedy_token(GreedyStream &stream, int32_t token, const GreedyRules &rules, bool guard) {
    stream.last = token;
    if (token == rules.end_token) {
        stream.running = false;
        stream.stop = STOP_END_TOKEN;
        return;
    }
    stream.tokens->push_back(token);
    // Repetition is tested before the limit, so a stream that meets both is marked STOP_REPETITION
    // and is passed over by the final trim.
    if (guard && rules.repetition_guard && stop_on_repetition(*stream.tokens, rules.tag, rules.log_level)) {
        stream.running = false;
        stream.stop = STOP_REPETITION;
        return;
    }
    if (stream.position >= rules.position_limit) {
        stream.running = false;
        stream.stop = STOP_BUDGET;
    }
}

int run_greedy_loop(SessionCore &session, std::vector<GreedyStream> &streams, const GreedyRules &rules,
                    const GreedyStep &step) {
    std::vector<size_t> running;
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i].running) running.push_back(i);
    std::vector<int32_t> picked;
    while (!running.empty()) {
        if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
        // A slot the step leaves unwritten ends its stream.
        picked.assign(running.size(), rules.end_token);
        if (int st = step(running, picked)) return st;
        size_t kept = 0;
        for (size_t k = 0; k < running.size(); ++k) {
            GreedyStream &s = streams[running[k]];
            s.position += 1;
            take_greedy_token(s, picked[k], rules, true);
            // Compacts in place: kept never passes k, so no unread index is overwritten and stream
            // order is preserved.
            if (s.running) running[kept++] = running[k];
        }
        running.resize(kept);
    }
    if (!rules.repetition_guard) return TRANSCRIBE_OK;
    for (GreedyStream &s : streams)
        if (s.stop == STOP_BUDGET) trim_repetition_at_budget_stop(*s.tokens, rules.tag, rules.log_level);
    return TRANSCRIBE_OK;
}

} // namespace transcribe
