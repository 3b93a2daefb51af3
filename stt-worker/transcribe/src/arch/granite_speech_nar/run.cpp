// The granite_speech_nar run; see run.h.
#include "arch/granite_speech_nar/run.h"

#include <algorithm>
#include <chrono>

#include "arch/granite_speech_nar/decoder.h"
#include "arch/granite_speech_nar/encoder.h"
#include "arch/granite_speech_nar/tokens.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/threads.h"
#include "core/try.h"
#include "ggml-backend.h"

namespace transcribe::granite_nar {

namespace {

using Clock = std::chrono::steady_clock;

// One scheduler serves the encoder, projector and decoder graphs in turn, so this node count has
// to cover the largest of the three.
constexpr int kSchedNodes = 32768;

int64_t us_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Logs and hands the status back, so an error path is one return statement. The message goes
// through "%s", so a percent sign in it is not read as a format.
int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// Encoder and window hypothesis; the concatenated layers land in the session's encoder buffer. An
// empty `hypothesis` means the run ends with empty text.
int encode(GraniteNarSession &s, const GraniteNarModel &m, int32_t T, std::vector<int32_t> &hypothesis) {
    const Clock::time_point start = Clock::now();
    // The context of the session's previous run is freed here, not at the end of that run. The
    // projector and decoder use local contexts instead, which they free themselves.
    release_context(s.compute_ctx);
    // The third field is no_alloc: the context holds only tensor and graph descriptions, and
    // tensor data gets its memory when the scheduler allocates the graph.
    ggml_init_params ip{32 * kMiB, nullptr, true};
    s.compute_ctx = ggml_init(ip);
    if (s.compute_ctx == nullptr) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "granite_nar run: compute context allocation failed — out of memory.");
    }
    const EncoderBuild enc = build_encoder_graph(s.compute_ctx, m.w, m.hp, T, s.encoder_flash);
    if (enc.graph == nullptr || enc.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Has to come before realloc_sched. The projector and decoder passes do not create a scheduler
    // themselves and rely on this call having succeeded.
    TRY(ensure_scheduler(s, m));
    if (!realloc_sched(&s, enc.graph, "granite_nar")) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "granite_nar run: encoder graph allocation failed — out of memory.");
    }
    // Inputs can be written only after the graph is allocated, because its tensors have no memory
    // before that.
    upload_encoder_inputs(enc, m.hp, s.encoder_buffer);
    TRY(compute_allocated(&s, enc.graph, "granite_nar run: encoder compute failed (%d)"));
    s.encode_us = us_since(start);
    if (debug::enabled()) {
        for (const auto &[name, t] : enc.dumps) debug::dump_tensor(name.c_str(), t, "encoder");
    }
    // Replaces the mel frames in encoder_buffer with the encoder layers the projector reads, so it
    // must follow the upload above. Results are copied to the host here, before the projector
    // graph goes onto the same scheduler.
    read_encoder_layers(enc, s.encoder_buffer);
    std::vector<float> masses;
    std::vector<int32_t> ids;
    read_window_hypothesis(enc, masses, ids);
    // An empty hypothesis still counts as success; only lists of different lengths fail.
    if (!collapse_bpe_window_ids(ids, masses, m.hp.enc_bpe_blank_id, hypothesis)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: BPE head emitted %zu window ids but %zu window masses", ids.size(),
                masses.size());
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

// The projector over the encoder buffer; the first n_audio columns of its output become the session's
// audio embeddings.
int project(GraniteNarSession &s, const GraniteNarModel &m, int32_t T) {
    ggml_init_params ip{16 * kMiB, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite_nar run: projector compute context allocation failed — out of memory.");
    }
    // Every exit after this point goes through finish, which frees the local context. TRY would
    // return without doing so, hence the explicit status checks below. The tensors in proj are
    // described in that context, so they must be read before finish runs.
    const auto finish = [&ctx](int status) {
        release_context(ctx);
        return status;
    };
    const ProjectorBuild proj = build_projector_graph(ctx, m.w, m.hp, T);
    if (proj.graph == nullptr || proj.out == nullptr) return finish(TRANSCRIBE_ERR_GGUF);
    if (!realloc_sched(&s, proj.graph, "granite_nar")) {
        return finish(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                           "granite_nar run: projector graph allocation failed — out of memory."));
    }
    upload_projector_inputs(proj, s.encoder_buffer);
    if (int st = compute_allocated(&s, proj.graph, "granite_nar run: projector compute failed (%d)")) return finish(st);
    if (debug::enabled()) {
        debug::dump_tensor("proj.qformer.out", proj.qformer_out, "projector");
        debug::dump_tensor("proj.out", proj.out, "projector");
    }
    // Keeps only the tokens backed by real encoder frames, with the division rounding down. With T
    // = 52 and a downsample rate of 5, at most 10 tokens are kept even if the graph yields 12. The
    // decoder graph and the context check both take their audio length from this value.
    s.n_audio = std::min(proj.n_tokens, T / m.hp.prj_downsample_rate);
    read_audio_embeddings(proj, s.n_audio, s.audio_embeddings);
    return finish(TRANSCRIBE_OK);
}

} // namespace

int32_t context_limit(const GraniteNarSession &s, const GraniteNarHParams &hp) {
    // An n_ctx of zero or less, or one at or above the model's limit, falls back to that limit.
    // With dec_max_pos 4096, an n_ctx of 2048 gives 2048 and one of 8192 gives 4096.
    return s.n_ctx > 0 && s.n_ctx < hp.dec_max_pos ? s.n_ctx : hp.dec_max_pos;
}

int check_context(int32_t n_audio, int32_t n_text, int32_t limit) {
    // The sum is formed in 64 bits so two large counts cannot overflow. Filling the context
    // exactly is allowed: 4000 audio and 96 text tokens pass a limit of 4096.
    if (int64_t{n_audio} + n_text <= limit) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten audio "
            "or see transcribe_capabilities.max_audio_ms.",
            n_audio, n_text, limit);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
}

int ensure_scheduler(GraniteNarSession &s, const GraniteNarModel &m) {
    // A scheduler made by an earlier run is kept, so only the first run pays for creating it.
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
    return s.sched != nullptr ? TRANSCRIBE_OK : fail(TRANSCRIBE_ERR_BACKEND, "granite_nar run: sched_new failed");
}

// Builds one graph over audio rows and text ids, runs it once and collapses the best token of each
// text position. It reads s.n_audio and s.audio_embeddings, so the projector must have filled
// them.
int predict_tokens(GraniteNarSession &s, const GraniteNarModel &m, const std::vector<int32_t> &text_ids, bool logits,
                   std::vector<int32_t> &tokens) {
    const Clock::time_point start = Clock::now();
    const auto n_text = static_cast<int32_t>(text_ids.size());
    ggml_init_params ip{128 * kMiB, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite_nar run: decoder compute context allocation failed — out of memory.");
    }
    const auto finish = [&ctx](int status) {
        release_context(ctx);
        return status;
    };
    const ForwardBuild g = build_forward_graph(ctx, m.w, m.hp, s.n_audio, n_text, s.decoder_flash, logits);
    // The graph must offer one of two outputs, the full logits or the argmax chunks; the branch
    // after the compute depends on which one is present.
    if (g.graph == nullptr || (g.logits == nullptr && g.argmax.empty())) return finish(TRANSCRIBE_ERR_GGUF);
    if (!realloc_sched(&s, g.graph, "granite_nar")) {
        return finish(
            fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "granite_nar run: decoder graph allocation failed — out of memory."));
    }
    std::vector<int32_t> positions(static_cast<size_t>(g.n_total));
    // Audio and text share one run of positions from 0 to n_total - 1.
    for (int32_t i = 0; i < g.n_total; ++i) positions[static_cast<size_t>(i)] = i;
    // Each copy takes its byte count from the tensor, so the host vectors must hold at least as
    // many values as the graph was built for.
    ggml_backend_tensor_set(g.audio_in, s.audio_embeddings.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.text_ids, text_ids.data(), 0, ggml_nbytes(g.text_ids));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    if (int st = compute_allocated(&s, g.graph, "granite_nar run: decoder compute failed (%d)")) return finish(st);
    // Covers graph building, allocation and compute, but not reading back or collapsing the
    // predictions.
    s.decode_us = us_since(start);
    if (g.logits != nullptr) {
        debug::dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
        debug::dump_tensor("dec.text_logits", g.logits, "decoder");
        std::vector<float> values(static_cast<size_t>(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, values.data(), 0, ggml_nbytes(g.logits));
        // ne[0] is the row length, so the values are read as n_text consecutive rows of one score
        // per vocabulary entry.
        argmax_collapse_drop_eos(values.data(), g.logits->ne[0], n_text, m.hp.dec_eos_id, tokens);
    } else {
        collapse_drop_eos(causal_lm::read_argmax_chunks(g.argmax), m.hp.dec_eos_id, tokens);
    }
    return finish(TRANSCRIBE_OK);
}

// Drives the stages in a fixed order, passing data through the session: encoder_buffer carries mel
// frames and then encoder layers, and audio_embeddings carries the projector's output. A failing
// stage ends the run with its status, before any result is published.
int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *) {
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
        session->model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    debug::init();
    auto &s = static_cast<GraniteNarSession &>(*session);
    const auto &m = static_cast<const GraniteNarModel &>(*session->model);
    const GraniteNarHParams &hp = m.hp;
    // Checked before the front end is dereferenced below.
    if (!m.mel_built || m.mel == nullptr) {
        return fail(TRANSCRIBE_ERR_INVALID_ARG, "granite_nar run: model has no MelFrontend");
    }

    const Clock::time_point start = Clock::now();
    int32_t T = 0;
    if (int st = compute_mel_encoder_input(*m.mel, samples, n_samples, s.n_threads, s.encoder_buffer, T)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: mel/stack failed (%s)",
                transcribe_status_string(st));
        return st;
    }
    s.n_enc_frames = T;
    s.mel_us = us_since(start);
    if (debug::enabled()) {
        debug::dump_host_rows("enc.mel.in", s.encoder_buffer.data(), T, hp.enc_input_dim, "encoder"); // a row per frame
    }

    std::vector<int32_t> hypothesis;
    TRY(encode(s, m, T, hypothesis));
    // With no hypothesis tokens the projector and language model are skipped, and the run succeeds
    // with empty text.
    if (hypothesis.empty()) {
        publish_result(s, "", false, n_samples, hp.fe_sample_rate);
        return TRANSCRIBE_OK;
    }
    TRY(project(s, m, T));
    std::vector<int32_t> text;
    add_insertion_slots(hypothesis, hp.dec_eos_id, text);
    // Needs the n_audio set by project, and stops an over-long input before the decoder graph is
    // built. Slots count towards the limit: 5 hypothesis tokens take 11 text positions.
    TRY(check_context(s.n_audio, static_cast<int32_t>(text.size()), context_limit(s, hp)));
    // The pass multiplies every input row by the embedding multiplier, the audio rows included.
    if (hp.dec_embedding_multiplier > 0.0f) {
        // Dividing first cancels that scaling: with a multiplier of 12, a value of 6 becomes 0.5
        // and is 6 again inside the pass. The guard above also avoids dividing by zero.
        for (float &v : s.audio_embeddings) v /= hp.dec_embedding_multiplier;
    }
    std::vector<int32_t> tokens;
    TRY(predict_tokens(s, m, text, debug::enabled(), tokens));
    publish_result(s, m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size())), true, n_samples,
                   hp.fe_sample_rate);
    return TRANSCRIBE_OK;
}

void publish_result(GraniteNarSession &s, const std::string &text, bool full_run, int64_t n_samples,
                    int32_t sample_rate) {
    s.full_text = text;
    // After a run that ended early, raw_text is left as it was.
    if (full_run) s.raw_text = text;
    s.returned_timestamp_kind = 0;
    s.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // The product is 64-bit, and the division rounds down to whole milliseconds: 40000 samples at
    // 16000 Hz end at 2500. A rate of zero or less gives an end of 0.
    seg.t1_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
    s.segments.push_back(std::move(seg));
}

} // namespace transcribe::granite_nar
