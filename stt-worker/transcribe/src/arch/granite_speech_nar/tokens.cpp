/*
 * Reshapes token lists on the host around the single language-model pass. Window classes collapse
 * into a hypothesis, end ids are woven between its tokens, and the predictions collapse back by a
 * similar repeat rule. Each function rebuilds `out` from scratch, so it must not be the input
 * list.
 */
#include "arch/granite_speech_nar/tokens.h"

#include <algorithm>

#include "blocks/causal_lm_decode.h"

namespace transcribe::granite_nar {

bool collapse_bpe_window_ids(const std::vector<int32_t> &window_ids, const std::vector<float> &window_masses,
                             int32_t blank, std::vector<int32_t> &out) {
    out.clear();
    if (window_ids.size() != window_masses.size()) return false;
    int32_t prev = -1;
    for (size_t i = 0; i < window_ids.size(); ++i) {
        // A window whose frames the CTC head called blank throughout carries no mass.
        const int32_t c = window_masses[i] <= 1e-9f ? blank : window_ids[i];
        if (c != blank && c != prev) out.push_back(blank == 0 ? c - 1 : c);
        // Blanks are remembered too, so equal classes on either side of one both stay: with blank
        // 0, classes 5 5 0 5 give 4 4.
        prev = c;
    }
    return true;
}

void add_insertion_slots(const std::vector<int32_t> &tokens, int32_t end_id, std::vector<int32_t> &out) {
    // Tokens a, b with end id e become e a e b e e e e.
    out.assign(std::max<size_t>(2 * tokens.size() + 1, 8), end_id);
    for (size_t k = 0; k < tokens.size(); ++k) out[2 * k + 1] = tokens[k];
}

void collapse_drop_eos(const std::vector<int32_t> &ids, int32_t end_id, std::vector<int32_t> &out) {
    out.clear();
    int32_t prev = -1;
    for (int32_t id : ids) {
        if (id == end_id) {
            prev = end_id;
        } else if (id != prev) {
            out.push_back(id);
            prev = id;
        }
    }
}

void argmax_collapse_drop_eos(const float *logits, int64_t vocab, int64_t positions, int32_t end_id,
                              std::vector<int32_t> &out) {
    std::vector<int32_t> ids(static_cast<size_t>(std::max<int64_t>(positions, 0)), 0);
    // With fewer than two classes no argmax is taken and each position keeps id 0.
    if (vocab >= 2) {
        for (int64_t p = 0; p < positions; ++p) ids[static_cast<size_t>(p)] = causal_lm::host_argmax(logits + p * vocab, vocab);
    }
    collapse_drop_eos(ids, end_id, out);
}

} // namespace transcribe::granite_nar
