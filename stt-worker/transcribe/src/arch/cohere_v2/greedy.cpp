/*
 * Turns encoded pieces into token ids by greedy argmax, one stream per piece. Cross-attention keys
 * and values are computed once per piece into caches the session keeps; then one prefill graph
 * runs the shared prompt for the whole batch, and run_greedy_loop calls a step closure that feeds
 * back the last token of the streams still active. Steps either rebuild their graph on a reserved
 * scheduler or reuse a static graph. The graphs share the session's compute context and scheduler,
 * so results must be read before the next graph is built.
 */
#include "arch/cohere_v2/greedy.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "blocks/greedy_loop.h"
#include "core/backend.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::cohere_v2 {

namespace {

constexpr size_t kStepGraphNodes = 16384;
constexpr size_t kStepTensors = 65536;

// Builds a fresh graph, computes it and copies the argmax ids to the host. tokens holds per_stream
// ids for stream 0, then for stream 1, and so on. A graph handed back through graph_out still
// points into s.compute_ctx, so read its tensors before the next graph is built.
int step_tokens_in(CohereV2Session &s, const CohereV2Model &m, const std::vector<DecStream> &streams, int per_stream,
                   const std::vector<int32_t> &tokens, const DecodeOptions &opt, const char *name,
                   std::vector<int32_t> &argmax, DecodeGraph *graph_out = nullptr) {
    if (int st = new_compute_ctx(&s, kStepTensors, kStepGraphNodes)) return st;
    DecodeGraph g = build_decode_graph(s.compute_ctx, m.w, m.hp, streams, opt);
    const int st = alloc_and_compute(
        &s, g.graph, [&] { fill_decode_inputs(g, m.hp, streams, per_stream, tokens); }, name);
    if (st != 0) return st;
    argmax.resize(static_cast<size_t>(ggml_nelements(g.argmax)));
    ggml_backend_tensor_get(g.argmax, argmax.data(), 0, argmax.size() * sizeof(int32_t));
    if (graph_out != nullptr) *graph_out = g;
    return TRANSCRIBE_OK;
}

// The reused step graph of the static mode, its stream list and its key/value length.
struct StaticStepGraph {
    DecodeGraph graph;
    std::vector<size_t> active;
    int kv_len = 0;
    // Cleared before a rebuild and set again only after allocation succeeds, so a failed rebuild
    // is not reused by a later step.
    bool built = false;
};

// Static mode: the graph is rebuilt only when the active streams change or outgrow the key/value
// length, which grows in power-of-two buckets from 64 up to the sequence cap.
int static_step(CohereV2Session &s, const CohereV2Model &m, const DecodeRequest &req, const std::vector<size_t> &active,
                const std::vector<DecStream> &streams, const std::vector<int32_t> &tokens, DecodeOptions opt,
                StaticStepGraph &reuse, std::vector<int32_t> &argmax) {
    int need = 0;
    // The token being fed is stored at n_past, so a stream at position 64 needs 65 entries. That
    // takes the 128 bucket, and min() trims a bucket that passes n_ctx: a need of 300 gives 512,
    // cut to 448 when n_ctx is 448.
    for (const DecStream &st : streams) need = std::max(need, st.n_past + 1);
    int bucket = 64;
    while (bucket < need) bucket *= 2;
    const int kv_len = std::min(req.n_ctx, bucket);
    if (!reuse.built || reuse.active != active || need > reuse.kv_len) {
        reuse.built = false;
        if (int st = new_compute_ctx(&s, kStepTensors, kStepGraphNodes)) return st;
        opt.static_step = req.n_ctx;
        opt.key_window = kv_len;
        reuse.graph = build_decode_graph(s.compute_ctx, m.w, m.hp, streams, opt);
        reuse.active = active;
        reuse.kv_len = kv_len;
        // The scheduler still holds the previous graph's allocation and must let go of it first.
        // Reused steps skip both reset and allocation, so the tensors keep their buffers and only
        // the inputs below are rewritten.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, reuse.graph.graph, kTag, 1002, 0)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: decode step graph allocation failed (out of memory)", kTag);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        reuse.built = true;
    }
    fill_static_step_inputs(reuse.graph, m.hp, streams, tokens);
    const int status = transcribe::compute_graph(s.sched, reuse.graph.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: decode step compute failed (%d)", kTag, status);
        return TRANSCRIBE_ERR_BACKEND;
    }
    argmax.resize(static_cast<size_t>(ggml_nelements(reuse.graph.argmax)));
    ggml_backend_tensor_get(reuse.graph.argmax, argmax.data(), 0, argmax.size() * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

// Dynamic mode rebuilds the step graph every step, so the scheduler is reserved once for the worst
// case: every stream at the last position.
int reserve_dynamic_steps(CohereV2Session &s, const CohereV2Model &m, const DecodeRequest &req,
                          const std::vector<DecStream> &step_streams, bool llamafile) {
    if (int st = new_compute_ctx(&s, kStepTensors, kStepGraphNodes)) return st;
    std::vector<DecStream> worst;
    // n_ctx - 2 is the highest position a step may still feed, since a stream needs n_past + 1 <
    // n_ctx: with n_ctx 448 that is 446.
    for (const DecStream &d : step_streams) worst.push_back(DecStream{d.kv, req.n_ctx - 2});
    DecodeOptions wo;
    // Same padding rule as the real steps, so that the reserved graph has their shape.
    wo.row_pad = worst.size() > 1 && llamafile;
    DecodeGraph g = build_decode_graph(s.compute_ctx, m.w, m.hp, worst, wo);
    ggml_backend_sched_reset(s.sched);
    ggml_backend_sched_reserve(s.sched, g.graph);
    return TRANSCRIBE_OK;
}

} // namespace

bool cpu_has_llamafile() {
    static bool answer = false;
    static std::once_flag once;
    // A module that does not say is taken to have it: the cautious reading for what it guards.
    std::call_once(once, [] { answer = cpu_backend_has_feature("LLAMAFILE", true); });
    return answer;
}

int decode_streams(CohereV2Session &s, const CohereV2Model &m, const std::vector<const Encoded *> &pieces,
                   const DecodeRequest &req, std::vector<StreamOut> &out) {
    const size_t n = pieces.size();
    // Sized once here: the greedy streams below keep pointers to out[i].generated, so out must not
    // be resized while they run.
    out.assign(n, StreamOut{});
    if (n == 0) return TRANSCRIBE_OK;
    if (int st = ensure_sched(&s, m.plan.backends, kGraphSize)) return st;
    const ggml_type cache_type = req.cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (s.kv_caches.size() < n) s.kv_caches.resize(n);
    std::vector<DecStream> streams(n);
    for (size_t i = 0; i < n; ++i) {
        if (!s.kv_caches[i]) s.kv_caches[i] = std::make_unique<KvCache>();
        KvCache &kv = *s.kv_caches[i];
        const Encoded &piece = *pieces[i];
        // A cache left from an earlier call is kept when its length, memory size and type still
        // fit. Its old contents do not matter, because the cross part is recomputed below and the
        // stream restarts at position 0.
        if (kv.buffer == nullptr || kv.cap != req.n_ctx || kv.n_cross != piece.n_mem || kv.type != cache_type) {
            if (!kv.init(m.plan.primary, m.hp, req.n_ctx, piece.n_mem, cache_type)) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV cache allocation failed (out of memory)", kTag);
                return TRANSCRIBE_ERR_OUT_OF_MEMORY;
            }
        }
        streams[i] = DecStream{&kv, 0};
        if (int st = new_compute_ctx(&s, 4096, 1024)) return st;
        CrossKvGraph g = build_cross_kv_graph(s.compute_ctx, m.w, m.hp, kv);
        const int st = alloc_and_compute(
            &s, g.graph,
            [&] { ggml_backend_tensor_set(g.enc_in, piece.enc_out.data(), 0, piece.enc_out.size() * sizeof(float)); },
            "cross-kv");
        if (st != 0) return st;
    }
    const bool llamafile = m.plan.primary_kind == BACKEND_CPU && cpu_has_llamafile();

    // Prefill: the prompt of every stream in one graph.
    const int P = static_cast<int>(req.prompt_ids.size());
    DecodeOptions opt;
    opt.tokens_per_stream = P;
    opt.row_pad = P < 4 && n > 1 && llamafile;
    opt.dump = req.dump_level >= 1 && n == 1 && !req.long_form;
    opt.dump_ffn = opt.dump && req.dump_level >= 3;
    std::vector<int32_t> tokens;
    for (size_t i = 0; i < n; ++i) tokens.insert(tokens.end(), req.prompt_ids.begin(), req.prompt_ids.end());
    std::vector<int32_t> argmax;
    DecodeGraph prefill;
    if (int st = step_tokens_in(s, m, streams, P, tokens, opt, "prefill", argmax, &prefill)) return st;
    dump_list(prefill.dumps, kTag);
    if (n == 1 && req.long_form && req.dump_level > 0) debug::dump_tensor("dec.logits_raw", prefill.logits, kTag);
    // A stream's next position is its n_past; it stays active while n_past + 1 < n_ctx.
    const GreedyRules rules{.end_token = m.hp.eos_token_id,
                            .position_limit = int64_t{req.n_ctx} - 1,
                            .repetition_guard = false,
                            .tag = kTag,
                            .log_level = TRANSCRIBE_LOG_WARN};
    std::vector<GreedyStream> greedy(n);
    for (size_t i = 0; i < n; ++i) {
        greedy[i].tokens = &out[i].generated;
        greedy[i].position = P;
        // Prefill yields an argmax for each prompt position, but only the last one predicts a new
        // token: with P = 10, stream 1 reads index 19. That token has not been through the decoder
        // yet, and position P is where the first step will feed it.
        take_greedy_token(greedy[i], argmax[i * static_cast<size_t>(P) + static_cast<size_t>(P - 1)], rules, false);
    }

    // Steps: one token per active stream.
    const bool static_steps = m.plan.primary_kind != BACKEND_CPU || req.force_static_steps;
    StaticStepGraph reuse;
    int step = 0;
    // picked is filled in the order of active, not by stream number: with active {0, 2} the second
    // entry belongs to stream 2.
    const auto compute_step = [&](const std::vector<size_t> &active, std::vector<int32_t> &picked) -> int {
        std::vector<DecStream> step_streams;
        tokens.clear();
        for (size_t i : active) {
            step_streams.push_back(DecStream{streams[i].kv, static_cast<int>(greedy[i].position)});
            tokens.push_back(greedy[i].last);
        }
        if (step == 0 && !static_steps) {
            if (int st = reserve_dynamic_steps(s, m, req, step_streams, llamafile)) return st;
        }
        DecodeOptions so;
        so.tokens_per_stream = 1;
        so.row_pad = step_streams.size() > 1 && llamafile;
        DecodeGraph g;
        if (!static_steps) {
            if (int st = step_tokens_in(s, m, step_streams, 1, tokens, so, "decode step", argmax, &g)) return st;
        } else {
            if (int st = static_step(s, m, req, active, step_streams, tokens, so, reuse, argmax)) return st;
            g = reuse.graph;
        }
        ++step;
        if (step == 8 && n == 1 && !req.long_form && req.dump_level > 2) {
            debug::dump_tensor("dec.logits_raw.gen8", g.logits, kTag);
        }
        std::copy_n(argmax.begin(), active.size(), picked.begin());
        return TRANSCRIBE_OK;
    };
    const int status = run_greedy_loop(s, greedy, rules, compute_step);
    // Set before the status is returned, so that a failed loop still leaves its tokens and flags
    // in out; a stream that was still running gets neither flag.
    for (size_t i = 0; i < n; ++i) {
        out[i].ended = !greedy[i].running && greedy[i].stop == STOP_END_TOKEN;
        out[i].capped = !greedy[i].running && greedy[i].stop == STOP_BUDGET;
    }
    if (status != TRANSCRIBE_OK) return status;

    // The whole sequence again in one teacher-forced pass, for comparing the step logits.
    if (n == 1 && !req.long_form && req.dump_level > 2) {
        std::vector<int32_t> seq = req.prompt_ids;
        seq.insert(seq.end(), out[0].generated.begin(), out[0].generated.end());
        // A capped stream's last token was picked but never fed, so it has no step logits to
        // compare. With a 10-token prompt and 5 generated tokens, 14 go in.
        if (out[0].capped && !out[0].generated.empty()) seq.pop_back();
        if (!seq.empty() && seq.size() <= static_cast<size_t>(req.n_ctx)) {
            // Starts over at position 0 in the same cache and overwrites what the steps wrote, so
            // it must come after the loop.
            const std::vector<DecStream> forced = {DecStream{streams[0].kv, 0}};
            DecodeOptions fo;
            fo.tokens_per_stream = static_cast<int>(seq.size());
            DecodeGraph g;
            if (int st = step_tokens_in(s, m, forced, fo.tokens_per_stream, seq, fo, "teacher-forced", argmax, &g)) {
                return st;
            }
            debug::dump_tensor("dec.forced.logits_raw", g.logits, kTag);
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::cohere_v2
