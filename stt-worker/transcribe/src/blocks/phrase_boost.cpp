/*
 * Adds score bonuses to token logits so that decoding leans towards given phrases. build() turns
 * the phrases into a trie with failure links, then flattens it into one sorted edge list per
 * state. A caller holds only a state number: apply() biases the logits for that state, and next()
 * gives the state after the chosen token. Bonuses of a match that breaks off are taken back
 * through negative deltas.
 */
#include "blocks/phrase_boost.h"

#include <algorithm>
#include <deque>

namespace transcribe {

namespace {

template <typename Pairs> auto lower_by_token(Pairs &pairs, int32_t token) {
    return std::lower_bound(pairs.begin(), pairs.end(), token,
                            [](const auto &p, int32_t t) { return p.first < t; });
}

} // namespace

void PhraseBoost::build(const std::vector<std::vector<int32_t>> &phrases, float w) {
    // Node 0 is the root: no match in progress, and the end of each failure chain.
    nodes.assign(1, Node{});
    edges.clear();
    weight = w;
    std::vector<bool> ends(1, false);

    for (const auto &phrase : phrases) {
        if (phrase.empty()) continue;
        int32_t node = 0;
        for (int32_t token : phrase) {
            int32_t c = child(node, token);
            if (c < 0) {
                c = static_cast<int32_t>(nodes.size());
                Node n;
                // The first token of a phrase earns nothing. With weight 2, a three-token phrase
                // has scores 0, 2, 4.
                n.score = nodes[node].score + (node != 0 ? weight : 0.0f);
                nodes.push_back(std::move(n));
                ends.push_back(false);
                // Taken only after the push_back, which may move the nodes and would leave an
                // earlier reference dangling.
                auto &kids = nodes[node].children;
                kids.insert(lower_by_token(kids, token), {token, c});
            }
            node = c;
        }
        ends[node] = true;
    }

    // Failure links and kept bonuses, breadth first.
    std::deque<int32_t> queue;
    for (const auto &[token, c] : nodes[0].children) {
        nodes[c].fail = 0;
        nodes[c].out = ends[c] ? nodes[c].score : 0.0f;
        queue.push_back(c);
    }
    // Breadth-first order matters: a child's link is found through its parent's link and shallower
    // nodes, which must already be set.
    while (!queue.empty()) {
        const int32_t node = queue.front();
        queue.pop_front();
        for (const auto &[token, c] : nodes[node].children) {
            int32_t f = nodes[node].fail;
            int32_t target = child(f, token);
            while (target < 0 && f != 0) {
                f = nodes[f].fail;
                target = child(f, token);
            }
            nodes[c].fail = (target < 0 || target == c) ? 0 : target;
            // The bonus that survives a mismatch is the score of the longest phrase ending on this
            // trie path, or 0 if none does.
            nodes[c].out = ends[c] ? nodes[c].score : nodes[node].out;
            queue.push_back(c);
        }
    }

    // Complete transition table; nearer nodes on the failure chain win.
    edges.assign(nodes.size(), {});
    for (int32_t i = 0; i < static_cast<int32_t>(nodes.size()); ++i) {
        std::vector<Edge> &list = edges[i];
        int32_t walk = i;
        while (true) {
            for (const auto &[token, c] : nodes[walk].children) {
                auto it = std::lower_bound(list.begin(), list.end(), token,
                                           [](const Edge &e, int32_t t) { return e.token < t; });
                if (it != list.end() && it->token == token) continue;
                float d = nodes[c].score - nodes[i].score;
                // Leaving the path swaps the pending score for the kept bonus plus the new node's
                // score. With weight 2 and phrases (5,6,7) and (6,8), token 8 after 5,6 gives 2 -
                // 2 + 0 = 0.
                if (walk != i) d += nodes[i].out;
                list.insert(it, Edge{token, c, d});
            }
            if (walk == 0) break;
            walk = nodes[walk].fail;
        }
    }
}

int32_t PhraseBoost::child(int32_t node, int32_t token) const {
    if (node < 0 || node >= static_cast<int32_t>(nodes.size())) return -1;
    const auto &kids = nodes[node].children;
    auto it = lower_by_token(kids, token);
    return (it != kids.end() && it->first == token) ? it->second : -1;
}

const PhraseBoost::Edge *PhraseBoost::find_edge(int32_t state, int32_t token) const {
    if (state < 0 || state >= static_cast<int32_t>(edges.size())) return nullptr;
    const auto &list = edges[state];
    auto it = std::lower_bound(list.begin(), list.end(), token, [](const Edge &e, int32_t t) { return e.token < t; });
    return (it != list.end() && it->token == token) ? &*it : nullptr;
}

int32_t PhraseBoost::next(int32_t state, int32_t token) const {
    const Edge *e = find_edge(state, token);
    return e ? e->next : 0;
}

float PhraseBoost::delta(int32_t state, int32_t token) const {
    if (const Edge *e = find_edge(state, token)) return e->delta;
    // No edge means a fall to the root, so the part of the score not kept is withdrawn.
    if (state < 0 || state >= static_cast<int32_t>(nodes.size())) return 0.0f;
    return nodes[state].out - nodes[state].score;
}

void PhraseBoost::apply(int32_t state, float *logits, int64_t n, int32_t skip_token) const {
    if (logits == nullptr || n <= 0 || state < 0 || state >= static_cast<int32_t>(nodes.size())) return;
    const float base = nodes[state].out - nodes[state].score;
    if (base != 0.0f) {
        for (int64_t t = 0; t < n; ++t) {
            if (t != skip_token) logits[t] += base;
        }
    }
    // Edge tokens already received base above, so subtracting it leaves them with exactly their
    // own delta.
    for (const Edge &e : edges[state]) {
        if (e.token < 0 || e.token >= n || e.token == skip_token) continue;
        logits[e.token] += e.delta - base;
    }
}

} // namespace transcribe
