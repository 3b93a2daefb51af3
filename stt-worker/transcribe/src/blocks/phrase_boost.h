// Biases greedy decoding towards user phrases given as token ids: an Aho-Corasick automaton over
// token ids whose states carry the bonus earned on the way.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace transcribe {

class PhraseBoost {
public:
    struct Node {
        std::vector<std::pair<int32_t, int32_t>> children; // (token, child), sorted by token
        int32_t fail = 0;
        float score = 0.0f; // bonus accumulated on the path to this node
        float out = 0.0f;   // the part of score kept when the match breaks
    };
    struct Edge {
        int32_t token;
        int32_t next;
        float delta; // logit change for the token
    };

    std::vector<Node> nodes;               // node 0 is the root
    std::vector<std::vector<Edge>> edges;  // per node, sorted by token: every transition
    float weight = 0.0f;

    PhraseBoost() { build({}, 0.0f); }

    void build(const std::vector<std::vector<int32_t>> &phrases, float weight);
    int32_t child(int32_t node, int32_t token) const;
    int32_t next(int32_t state, int32_t token) const;
    float delta(int32_t state, int32_t token) const;
    void apply(int32_t state, float *logits, int64_t n, int32_t skip_token) const;

private:
    const Edge *find_edge(int32_t state, int32_t token) const;
};

} // namespace transcribe
