// One evaluation of the zuzu network for one stream (up to 64 frames) or many streams (one frame each):
// the cached graph, the host front end, positions, cache slots and masks, and the probabilities.
#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/zuzu/model.h"
#include "core/compute.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::sava {

namespace {

// A cached graph fits only the same streams in the same order with the same frame count. Uids are
// compared, not addresses, because a new stream could be placed where a destroyed one was.
bool same_streams(const StepGraph &sg, Stream *const *streams, int S, int n_frames) {
    if (sg.built_frames != n_frames || sg.stream_uids.size() != static_cast<size_t>(S)) return false;
    for (int s = 0; s < S; ++s) {
        if (sg.stream_uids[static_cast<size_t>(s)] != streams[s]->uid) return false;
    }
    return true;
}

// `owner` is the session that holds the graph; the scheduler computes on its backends.
int rebuild(StepGraph &sg, SessionCore &owner, const Model &m, Stream *const *streams, int S, int n_frames) {
    const int64_t budget = node_budget(m.hp, S);
    release_context(sg.ctx);
    // The scheduler outlives a rebuild as long as its node capacity covers the new budget; a
    // larger batch can exceed it and then needs a new one.
    if (sg.sched != nullptr && sg.node_capacity < budget) {
        safe_sched_free(sg.sched);
        sg.sched = nullptr;
        sg.node_capacity = 0;
    }
    // Stays empty until allocation has succeeded at the end, so a rebuild that fails midway can
    // never be taken for a usable graph by same_streams.
    sg.stream_uids.clear();
    sg.g = GraphTensors{};
    sg.built_frames = n_frames;
    // Pads the graph to at least four columns. One stream with 1 frame gets 4 steps and 4 columns,
    // with 64 frames 64 of each; 3 streams get 1 step each and 4 columns, 20 streams get 20
    // columns.
    sg.steps_per_stream = S == 1 ? std::max(4, n_frames) : 1;
    sg.columns = S == 1 ? sg.steps_per_stream : std::max(4, S);

    const size_t mem = ggml_graph_overhead_custom(static_cast<size_t>(budget), false) +
                       static_cast<size_t>(budget) * ggml_tensor_overhead();
    // The last argument turns off data allocation, so this memory holds only tensor and graph
    // records, and the size above counts nothing else.
    sg.ctx = ggml_init(ggml_init_params{mem, nullptr, true});
    if (sg.ctx == nullptr) {
        sg.release();
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (!build_graph(sg.ctx, sg, m, streams, S, n_frames)) {
        sg.release();
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (sg.sched == nullptr) {
        sg.sched = new_session_sched(owner, m.plan.backends, static_cast<size_t>(budget));
        if (sg.sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: scheduler allocation failed", kTag);
            sg.release();
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        sg.node_capacity = budget;
    }
    // A kept scheduler still holds the assignments of the previous graph, which must be dropped
    // before another one is allocated on it.
    ggml_backend_sched_reset(sg.sched);
    if (!alloc_sched_graph(sg.sched, sg.g.graph, kTag, 410, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph allocation failed (%d columns)", kTag, sg.columns);
        sg.release();
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    for (int s = 0; s < S; ++s) sg.stream_uids.push_back(streams[s]->uid);
    ++sg.builds;
    return TRANSCRIBE_OK;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

} // namespace

// Marks the cache slots each step may attend to: 0 for open, minus infinity for shut. With
// position 100, window 3 and capacity 67, the open slots are 33, 32 and 31. There are at least
// four rows, so mask must hold max(4, T) * capacity floats; for a batch, where T is 1, the extra
// rows repeat the first.
void fill_mask(float *mask, int64_t position, int T, int capacity, int window) {
    const int rows = std::max(4, T);
    for (int r = 0; r < rows; ++r) {
        float *row = mask + static_cast<size_t>(r) * static_cast<size_t>(capacity);
        std::fill(row, row + capacity, -std::numeric_limits<float>::infinity());
        const int64_t q = position + std::min(r, T - 1);
        // Early in a stream there are fewer past frames than the window: at position 1 only slots
        // 1 and 0 open. The bound also keeps q - i from going negative, so the remainder is a
        // valid index.
        const int64_t reach = std::min<int64_t>(q, window - 1);
        for (int64_t i = 0; i <= reach; ++i) row[(q - i) % capacity] = 0.0f;
    }
}

// Needs ensure_state on every stream beforehand. With more than one stream n_frames must be 1,
// because a batch graph has a single column per stream.
int step(StepGraph &sg, const Model &m, Stream *const *streams, SessionCore *const *cores, int S, int n_frames,
         int n_threads, const float *const *pcm, float *turn_out, float *vad_out) {
    const int64_t t0 = ggml_time_us();
    const HParams &hp = m.hp;
    if (!same_streams(sg, streams, S, n_frames)) {
        if (int st = rebuild(sg, *cores[0], m, streams, S, n_frames)) return st;
    }
    // Set on each call because a cached scheduler may last have run with another thread count.
    configure_sched_n_threads(sg.sched, n_threads);
    const int T = sg.steps_per_stream, C = sg.columns;
    const size_t Mv = static_cast<size_t>(hp.mel_values_per_step);
    const size_t half = static_cast<size_t>(hp.trunk_attention.head_dim / 2);
    // Padding columns keep these zeros, since the loop below fills only real frames.
    sg.features.assign(static_cast<size_t>(C) * Mv, 0.0f);
    sg.log_energy.assign(static_cast<size_t>(C), 0.0f);
    sg.rope.assign(2 * static_cast<size_t>(C) * half, 0.0f);
    for (int s = 0; s < S; ++s) {
        for (int t = 0; t < n_frames; ++t) {
            // Columns are grouped by stream. Frames must go through front_end in time order, as
            // each call leaves its last samples as context for the next.
            const size_t c = static_cast<size_t>(s) * static_cast<size_t>(T) + static_cast<size_t>(t);
            front_end(*streams[s], m, pcm[s] + static_cast<size_t>(t) * static_cast<size_t>(hp.frame_samples),
                      sg.features.data() + c * Mv, &sg.log_energy[c]);
        }
    }
    for (int c = 0; c < C; ++c) {
        // Spare batch columns have no stream of their own and borrow the first one's position:
        // with 3 streams, column 3 does. A single stream's padding columns simply continue its
        // positions.
        const int64_t pos = c < S * T ? streams[c / T]->position + c % T : streams[0]->position;
        for (size_t i = 0; i < half; ++i) {
            const double angle = static_cast<double>(pos) * static_cast<double>(m.rope_freqs[i]);
            sg.rope[static_cast<size_t>(c) * half + i] = static_cast<float>(std::cos(angle));
            // Sines follow all the cosines, C * half values later, which is how the two uploads
            // below split the buffer.
            sg.rope[static_cast<size_t>(C) * half + static_cast<size_t>(c) * half + i] = static_cast<float>(std::sin(angle));
        }
    }
    const GraphTensors &g = sg.g;
    ggml_backend_tensor_set(g.features, sg.features.data(), 0, sg.features.size() * sizeof(float));
    ggml_backend_tensor_set(g.log_energy, sg.log_energy.data(), 0, sg.log_energy.size() * sizeof(float));
    const int32_t zero = 0;
    // A trunk without mamba layers never reads the scan's state row, so the graph has no room for it.
    if (g.scan_ids->buffer != nullptr) ggml_backend_tensor_set(g.scan_ids, &zero, 0, sizeof zero);
    ggml_backend_tensor_set(g.rope_cos, sg.rope.data(), 0, static_cast<size_t>(C) * half * sizeof(float));
    ggml_backend_tensor_set(g.rope_sin, sg.rope.data() + static_cast<size_t>(C) * half, 0,
                            static_cast<size_t>(C) * half * sizeof(float));
    for (size_t b = 0; b < g.kv_rows.size(); ++b) {
        for (int s = 0; s < S; ++s) {
            const AttnState &st = streams[s]->attn_states[b];
            const int64_t p = streams[s]->position;
            sg.rows.resize(static_cast<size_t>(T));
            // The cache is a ring: with capacity 264 and position 262, four steps take slots 262,
            // 263, 0 and 1. Padding steps get slots too, but the mask of a real frame does not
            // open them and the next step assigns them again, because position advances by real
            // frames only.
            for (int t = 0; t < T; ++t) sg.rows[static_cast<size_t>(t)] = (p + t) % st.capacity;
            // The row count has to match the minimum of four in fill_mask, which would otherwise
            // write past the end.
            sg.mask.resize(static_cast<size_t>(std::max(4, T)) * static_cast<size_t>(st.capacity));
            fill_mask(sg.mask.data(), p, T, st.capacity, st.window);
            ggml_backend_tensor_set(g.kv_rows[b][static_cast<size_t>(s)], sg.rows.data(), 0,
                                    sg.rows.size() * sizeof(int64_t));
            ggml_backend_tensor_set(g.kv_mask[b][static_cast<size_t>(s)], sg.mask.data(), 0,
                                    sg.mask.size() * sizeof(float));
        }
    }
    const ggml_status status = transcribe::compute_graph(sg.sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph compute failed (%d)", kTag, static_cast<int>(status));
        return TRANSCRIBE_ERR_BACKEND;
    }
    const size_t R = static_cast<size_t>(hp.n_turn_horizons);
    sg.speech.resize(static_cast<size_t>(C));
    sg.lookahead.resize(static_cast<size_t>(C));
    sg.turn.resize(R * static_cast<size_t>(C));
    ggml_backend_tensor_get(g.vad_logit, sg.speech.data(), 0, sg.speech.size() * sizeof(float));
    ggml_backend_tensor_get(g.vad_la_logit, sg.lookahead.data(), 0, sg.lookahead.size() * sizeof(float));
    ggml_backend_tensor_get(g.turn_logits, sg.turn.data(), 0, sg.turn.size() * sizeof(float));
    for (int s = 0; s < S; ++s) {
        const int64_t p = streams[s]->position;
        for (int t = 0; t < n_frames; ++t) {
            const size_t c = static_cast<size_t>(s) * static_cast<size_t>(T) + static_cast<size_t>(t);
            // Counted from the last reset: with 3 lookahead frames, positions 0, 1 and 2 are
            // replaced. The value is stored back, so the debug trace sees it as well.
            if (p + t < hp.lookahead_frames) sg.lookahead[c] = hp.no_speech_logit;
            // The caller's arrays are packed by real frames, without the padding that the graph's
            // columns carry.
            const size_t o = static_cast<size_t>(s) * static_cast<size_t>(n_frames) + static_cast<size_t>(t);
            if (vad_out != nullptr) vad_out[o] = sigmoid(sg.lookahead[c]);
            // Each column holds R horizon logits, and only the first becomes the returned
            // probability.
            if (turn_out != nullptr) turn_out[o] = sigmoid(sg.turn[c * R]);
        }
    }
    const int64_t elapsed = ggml_time_us() - t0;
    for (int s = 0; s < S; ++s) {
        // Adds the real frames, not the padded T, so the next step begins directly after the last
        // real one.
        streams[s]->position += n_frames;
        // Each session is charged the full time of the shared evaluation: three sessions in a 6 ms
        // batch add 6 ms each.
        if (cores[s] != nullptr) cores[s]->encode_us += elapsed;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::sava
