// The granite_speech5_ctc runs: one utterance, or several in one padded graph with a serial fallback;
// greedy CTC decoding and the result.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/granite_speech5_ctc/model.h"
#include "core/batch.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::granite5_ctc {

namespace {

// Turns PCM into text in three steps: stacked mel features, one encoder graph computed on the
// session's scheduler, and a greedy CTC decode that fills the session's result. A batch computes
// its features in parallel, pads them to the longest utterance and decodes each slice of the
// shared logits, or falls back to running the utterances one by one. Features, logits, compute
// context and scheduler live in the session and are reused, so one session can't serve two runs at
// once.
constexpr size_t kComputeCtxBytes = size_t{16} << 20;

// The arch comparison has to come before the cast, since only a model of this family has the plan
// and mel fields read after it.
bool ready(const transcribe_session *session) {
    if (session == nullptr || session->model == nullptr || session->model->arch != &arch) return false;
    const auto *m = static_cast<const Granite5CtcModel *>(session->model);
    return !m->plan.backends.empty() && m->mel_built && m->mel != nullptr;
}

// The product is taken in 64 bits and the division truncates: 24000 samples at 16000 Hz give 1500
// ms. A rate of zero or less gives 0 instead of a division by zero.
long long duration_ms(long long n_samples, int sample_rate) {
    return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

// Whether T stacked frames keep at least one frame through every halving, as a single run needs.
bool survives_subsampling(const Granite5CtcHParams &hp, int T) {
    // With two subsampling layers, 4 frames go 4, 2, 1 and pass, while 3 frames drop to 1 after
    // the first halving and fail at the second.
    for (size_t i = 0; i < hp.subsample_layers.size(); ++i) {
        if (T < 2) return false;
        T /= 2;
    }
    return T >= 1;
}

// A null tensor is skipped, which lets callers pass optional graph inputs. The caller keeps bytes
// within the tensor's size.
void upload(ggml_tensor *t, const void *data, size_t bytes) {
    if (t != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

// Last step of both kinds of run. A negative batch_index marks a single run and only affects the
// dump's name; a batch adds its index, so the dumps of its utterances don't overwrite each other.
int decode_and_populate(Granite5CtcSession *s, const Granite5CtcModel *m, const float *logits, int n_frames,
                        int vocab, long long duration, int batch_index) {
    if (debug::enabled()) {
        const std::string name =
            batch_index < 0 ? std::string("dec.ctc_logits") : "dec.ctc_logits.b" + std::to_string(batch_index);
        const int64_t shape[2] = {n_frames, vocab};
        debug::dump_host_f32(name.c_str(), logits, int64_t{n_frames} * vocab, shape, 2, "decoder.ctc_logits");
    }
    const int64_t t0 = ggml_time_us();
    std::vector<CtcToken> tokens;
    ctc_greedy_collapse(logits, n_frames, vocab, m->hp.blank_id, tokens);
    build_result(*s, m->vocab, m->hp, tokens, duration);
    s->decode_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

} // namespace

// Takes the best id of each frame and emits it only where it differs from the frame before and
// isn't the blank. With blank 0, the best ids 1 1 0 1 2 give the tokens 1, 1, 2 at frames 0, 3 and
// 4. Equal logits go to the lower id.
void ctc_greedy_collapse(const float *logits, int n_frames, int vocab, int blank_id, std::vector<CtcToken> &out) {
    out.clear();
    if (logits == nullptr || n_frames < 1 || vocab < 1) return;
    int prev = -1;
    for (int t = 0; t < n_frames; ++t) {
        // The index is widened before multiplying, so a long utterance with a large vocabulary
        // doesn't overflow int.
        const float *row = logits + static_cast<size_t>(t) * vocab;
        int best = 0;
        for (int j = 1; j < vocab; ++j) {
            if (row[j] > row[best]) best = j;
        }
        if (best != prev && best != blank_id) {
            double sum = 0.0;
            // This is the softmax probability of the best id, written as 1 over the sum of
            // exp(row[j] - row[best]). The exponents are at most 0, so large logits can't
            // overflow. Two equal logits and nothing else give 1 / 2 = 0.5.
            for (int j = 0; j < vocab; ++j) sum += std::exp(static_cast<double>(row[j]) - row[best]);
            out.push_back({best, sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f, t});
        }
        // Blanks are remembered too, which is what lets the same id be emitted again after a
        // blank.
        prev = best;
    }
}

std::string collapse_whitespace(const std::string &raw) {
    std::string text;
    bool pending = false;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A space is only owed here and is written when the next visible character arrives.
            // Leading runs owe nothing because text is still empty, and a trailing run is never
            // paid: "  a \n b " becomes "a b".
            pending = !text.empty();
            continue;
        }
        if (pending) text.push_back(' ');
        pending = false;
        text.push_back(c);
    }
    return text;
}

void build_result(transcribe_session &s, const Tokenizer &tok, const Granite5CtcHParams &,
                  const std::vector<CtcToken> &tokens, long long duration) {
    // The session may still hold the previous utterance's result, so every list and text is
    // emptied before anything is added.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    std::vector<int32_t> ids;
    for (const CtcToken &t : tokens) {
        transcribe_session::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.p = t.p;
        s.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    s.returned_timestamp_kind = 0;
    // Set before the early return, so an utterance that decodes to blanks alone counts as a result
    // with empty text and no segments.
    s.has_result = true;
    if (tokens.empty()) return;
    // The text is decoded from the whole id list in one call, not joined from the single-token
    // texts above.
    s.raw_text = tok.decode(ids.data(), static_cast<int64_t>(ids.size()));
    s.full_text = collapse_whitespace(s.raw_text);
    transcribe_session::SegmentEntry seg;
    seg.text = s.full_text;
    // A single segment covers the whole utterance, and its end comes from the audio's duration,
    // not from token frames.
    seg.t1_ms = std::max(0LL, duration);
    seg.n_tokens = static_cast<int32_t>(tokens.size());
    s.segments.push_back(std::move(seg));
}

void upload_encoder_inputs(const EncoderBuild &out, const Granite5CtcHParams &hp, const std::vector<float> &features,
                           int T_enc, const std::vector<int32_t> &lengths) {
    // The copy is capped at the smaller of the two sizes, so it neither reads past the features
    // nor writes past the tensor.
    upload(out.mel_in, features.data(), std::min(features.size() * sizeof(float), ggml_nbytes(out.mel_in)));
    const std::vector<int32_t> rows = precompute_pos_rows(hp.context_size, hp.max_pos_emb);
    upload(out.pos_rows, rows.data(), rows.size() * sizeof(int32_t));
    for (const AttnStage &st : out.stages) {
        // Lengths halve once for every halving between T_enc and the stage.
        std::vector<int32_t> lens = lengths.empty() ? std::vector<int32_t>(static_cast<size_t>(out.B), st.T) : lengths;
        if (!lengths.empty()) {
            // Repeats the encoder's integer halvings on the lengths. With T_enc 50 and a stage of
            // 12 frames the loop runs twice (50, 25, 12), and an utterance of 30 frames goes to 15
            // and then 7.
            for (int T = T_enc; T > st.T; T /= 2) {
                for (int32_t &l : lens) l /= 2;
            }
        }
        const std::vector<float> pad = precompute_pad_mask(hp.context_size, st.T, lens);
        upload(st.pad_mask, pad.data(), pad.size() * sizeof(float));
        if (st.zero_pad != nullptr) {
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(st.zero_pad)), 0.0f);
            upload(st.zero_pad, zeros.data(), zeros.size() * sizeof(float));
        }
        if (st.frame_mask != nullptr) {
            const std::vector<float> fm = precompute_frame_mask(st.T, lens);
            upload(st.frame_mask, fm.data(), fm.size() * sizeof(float));
        }
    }
}

int run_encoder(Granite5CtcSession *s, const Granite5CtcModel *m, int T_enc, const std::vector<int32_t> &lengths,
                EncoderBuild &out) {
    // Frees the tensors of the previous graph, so an EncoderBuild from an earlier call must not be
    // used after this point.
    release_context(s->compute_ctx);
    // The last field turns on no_alloc: the context holds tensor and graph records only, and the
    // scheduler supplies the memory for their data.
    ggml_init_params ip{kComputeCtxBytes, nullptr, true};
    s->compute_ctx = ggml_init(ip);
    if (s->compute_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: compute context allocation failed — out of memory. Split long audio into "
                                      "shorter segments, or use a smaller batch.",
                kTag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    out = build_encoder_graph(s->compute_ctx, m->w, m->hp, T_enc, lengths);
    if (out.graph == nullptr || out.enc_out == nullptr || out.ctc_logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Made once per session and kept for later runs; kGraphNodes is fixed, so it doesn't depend on
    // this utterance's length.
    if (s->sched == nullptr) {
        s->sched = new_session_sched(*s, m->plan.backends, kGraphNodes);
        if (s->sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_new failed", kTag);
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    // Drops the previous graph's allocation, which has to happen before a new graph is allocated
    // on the same scheduler.
    ggml_backend_sched_reset(s->sched);
    if (!alloc_sched_graph(s->sched, out.graph, kTag, 0, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: encoder graph allocation failed — out of memory. Split long audio into "
                                      "shorter segments, or use a smaller batch.",
                kTag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The inputs have no memory until the graph is allocated, so the upload can't come earlier,
    // and compute needs it done.
    upload_encoder_inputs(out, m->hp, s->features, T_enc, lengths);
    configure_sched_n_threads(s->sched, s->n_threads);
    const int64_t t0 = ggml_time_us();
    if (transcribe::compute_graph(s->sched, out.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph_compute failed", kTag);
        return TRANSCRIBE_ERR_BACKEND;
    }
    s->encode_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        for (const auto &[name, t] : out.dumps) debug::dump_tensor(name.c_str(), t, "encoder");
    }
    return TRANSCRIBE_OK;
}

int run(transcribe_session *session, const float *pcm, int n_samples, const transcribe_run_params *) {
    if (pcm == nullptr || n_samples < 1 || !ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto *s = static_cast<Granite5CtcSession *>(session);
    const auto *m = static_cast<const Granite5CtcModel *>(session->model);
    // Polled before any work, so an abort here leaves the session's earlier result untouched.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return TRANSCRIBE_ERR_ABORTED;
    }
    debug::init();
    const Granite5CtcHParams &hp = m->hp;
    const int64_t t0 = ggml_time_us();
    int frames = 0;
    if (int st = compute_encoder_input(*m->mel, hp, pcm, n_samples, s->n_threads, s->features, frames)) {
        // Keeps the division in the message below from dividing by zero.
        const int rate = hp.sample_rate < 2 ? 1 : hp.sample_rate;
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an encoder frame.",
                kTag, n_samples, static_cast<double>(n_samples) / rate);
        return st;
    }
    s->mel_us = ggml_time_us() - t0;
    EncoderBuild build;
    if (int st = run_encoder(s, m, frames, {}, build)) return st;
    const size_t n = static_cast<size_t>(build.T_out) * static_cast<size_t>(hp.output_dim);
    s->logits.resize(n);
    // The logits are copied to host memory because the graph's tensors last only until the next
    // encoder run.
    ggml_backend_tensor_get(build.ctc_logits, s->logits.data(), 0, n * sizeof(float));
    return decode_and_populate(s, m, s->logits.data(), build.T_out, hp.output_dim,
                               duration_ms(n_samples, hp.sample_rate), -1);
}

int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int count,
              const transcribe_run_params *params) {
    if (pcm == nullptr || n_samples == nullptr || count < 1 || !ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto *s = static_cast<Granite5CtcSession *>(session);
    const auto *m = static_cast<const Granite5CtcModel *>(session->model);
    const Granite5CtcHParams &hp = m->hp;
    debug::init();
    const int a = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    // Splits the threads between utterances and the work inside each: 8 threads and 3 utterances
    // give 3 workers with 2 threads each.
    const int workers = std::max(1, std::min(a, count));
    const int per_worker = std::max(1, a / workers);

    std::vector<std::vector<float>> feats(static_cast<size_t>(count));
    std::vector<int32_t> T(static_cast<size_t>(count), 0);
    const int64_t t0 = ggml_time_us();
    // Each call writes only its own entries of feats and T, which already have their full size, so
    // the workers need no lock. One refused utterance makes the whole batch go the serial way.
    const bool all = parallel_for_all(count, workers, [&](int i) {
        if (pcm[i] == nullptr || n_samples[i] < 1) return false;
        int frames = 0;
        if (compute_encoder_input(*m->mel, hp, pcm[i], n_samples[i], per_worker, feats[static_cast<size_t>(i)],
                                  frames) != TRANSCRIBE_OK) {
            return false;
        }
        T[static_cast<size_t>(i)] = frames;
        // An utterance that collapses would ride along in the padded graph as an empty success; its
        // own run refuses it.
        return frames > 0 && survives_subsampling(hp, frames);
    });
    const int64_t mel_us = ggml_time_us() - t0;

    if (all) {
        const int32_t T_max = *std::max_element(T.begin(), T.end());
        const size_t row = static_cast<size_t>(hp.input_dim), slab = static_cast<size_t>(T_max) * row;
        // Zero fill doubles as padding: with lengths 50 and 30, the second slab ends in 20 zero
        // rows, and the lengths passed to the encoder let the masks hide them.
        s->features.assign(slab * static_cast<size_t>(count), 0.0f);
        for (size_t i = 0; i < feats.size(); ++i) std::copy(feats[i].begin(), feats[i].end(), s->features.begin() + i * slab);
        EncoderBuild build;
        if (run_encoder(s, m, T_max, T, build) == TRANSCRIBE_OK) {
            const size_t stride = static_cast<size_t>(build.T_out) * static_cast<size_t>(hp.output_dim);
            s->logits.resize(stride * static_cast<size_t>(count));
            ggml_backend_tensor_get(build.ctc_logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
            return decode_batch_slices(s, count, s->logits.data(), stride, s->encode_us, mel_us,
                                       [&](int i, const float *slice) {
                                           // Frames past the utterance's own output length come
                                           // from padding and must not be decoded into tokens.
                                           const int frames = std::min(build.T_out, build.out_lengths[static_cast<size_t>(i)]);
                                           return decode_and_populate(s, m, slice, frames, hp.output_dim,
                                                                      duration_ms(n_samples[i], hp.sample_rate), i);
                                       });
        }
        // The serial run below starts from an empty result list after a failed padded run, for
        // instance one that was too large for memory.
        s->batch_results.clear();
    }
    return run_batch_serial(s, pcm, n_samples, count,
                            [&](const float *x, int n) { return run(s, x, n, params); });
}

} // namespace transcribe::granite5_ctc
