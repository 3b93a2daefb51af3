// The medasr runs: log-mel features, the encoder graph (one utterance, or several padded into one
// graph with key-padding and valid-frame masks), greedy CTC decoding on the host, and the result with
// one timed entry per emitted token.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "arch/medasr/encoder.h"
#include "arch/medasr/model.h"
#include "blocks/encdec_cache.h"
#include "core/batch.h"
#include "core/batch_buffers.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::medasr {

namespace {

using Clock = std::chrono::steady_clock;
// The budget is 4 MiB (4 << 20 bytes), passed to renew_compute_ctx at the start of each encode().
constexpr size_t kComputeCtxBytes = size_t{4} << 20;
constexpr int kSchedNodes = 8192;
// Milliseconds of one encoder frame in token times: the family's frames count as 40 ms whatever hop
// length the file declares.
constexpr int64_t kTokenFrameMs = 40;

// Reads steady_clock, which does not move with changes of the system time, so a duration cannot
// come out negative.
int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Hands the status straight back, so a failing step can log and leave in one statement: return
// fail(status, message).
int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// Band-major front-end output into frame-major rows at `out`.
void to_frame_major(const std::vector<float> &band_major, int32_t n_mels, int32_t n_frames, float *out) {
    // The caller provides room for n_mels * n_frames floats at `out`; source and destination must
    // not overlap, since nothing is buffered.
    for (int32_t m = 0; m < n_mels; ++m) {
        for (int32_t t = 0; t < n_frames; ++t) {
            // With 2 bands and 3 frames, band 1 of frame 1 moves from index 1 * 3 + 1 = 4 to index
            // 1 * 2 + 1 = 3.
            out[static_cast<size_t>(t) * n_mels + m] = band_major[static_cast<size_t>(m) * n_frames + t];
        }
    }
}

// Only logs; the run goes on with the long audio. A negative index stands for a single run, and
// any other index is named as the utterance of a batch. The seconds come from the model's own
// frame length, not from kTokenFrameMs: 1500 encoder frames of 40 ms are reported as 60.0 s.
void warn_rope_range(const MedAsrHParams &hp, int index, int32_t t_enc) {
    if (t_enc <= hp.max_pos_emb) return;
    const double seconds = static_cast<double>(t_enc) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
    if (index < 0) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                "trained on; transcription may be degraded past this point. See transcribe_capabilities.max_audio_ms.",
                seconds, t_enc, hp.max_pos_emb);
    } else {
        log_msg(TRANSCRIBE_LOG_WARN,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
                "model was trained on; transcription may be degraded past this point. See "
                "transcribe_capabilities.max_audio_ms.",
                index, seconds, t_enc, hp.max_pos_emb);
    }
}

// What encode() hands back. The tensors in `g` are built in the session's compute context, so they
// must be read before the next encode() renews that context.
struct Encoded {
    EncoderBuild g;
    int64_t compute_us = 0;
};

// Builds, allocates, fills and computes the encoder over the session's features (n_batch
// utterances of n_frames frames each). `batch_lengths` (encoder frames per utterance) fills the
// masks when they are built.
int encode(MedAsrSession &s, const MedAsrModel &m, int n_frames, int n_batch, const std::vector<int> *batch_lengths,
           const char *compute_failed, Encoded &out) {
    // The graph builder places its tensors in s.compute_ctx, so the context has to be renewed
    // before the builder runs.
    if (!renew_compute_ctx(s, kComputeCtxBytes, s.output)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "medasr run: compute context allocation failed — out of memory. Split long audio into shorter "
                    "segments (see transcribe_capabilities.max_audio_ms).");
    }
    EncoderBuild &g = out.g;
    g = build_encoder_graph(s.compute_ctx, m.w, m.hp, n_frames, m.backend_name.c_str(), n_batch,
                            batch_lengths != nullptr, s.encoder_flash);
    // An incomplete build counts as a model problem and leaves before a scheduler is created or
    // memory is allocated.
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Created on the first run and kept in the session for later ones. After a failed creation the
    // pointer is still null, so the next run tries again.
    if (s.sched == nullptr) {
        s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
        if (s.sched == nullptr) return fail(TRANSCRIBE_ERR_BACKEND, "medasr run: ggml_backend_sched_new failed");
    }
    // The scheduler still holds the previous graph's assignments; ggml wants them dropped before
    // another graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "medasr", 0, -1)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "medasr run: encoder graph allocation failed — out of memory. Split long audio into shorter "
                    "segments (see transcribe_capabilities.max_audio_ms).");
    }
    // Inputs can be written only after allocation, because before it they have no memory behind
    // them. The byte count comes from the tensor, so s.features must hold at least n_frames *
    // bands * n_batch floats.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    if (n_batch == 1) debug::dump_tensor("mel.in", g.mel_in, "encoder.mel");
    std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
    // One row of positions 0, 1, ... t_enc - 1 serves the whole batch: padding is added at the
    // end, so each utterance starts at position 0.
    for (int32_t i = 0; i < g.t_enc; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // The scales and shifts that fuse_batch_norm computed live in host vectors, not in the model's
    // tensors, so they are uploaded for each newly allocated graph.
    for (size_t l = 0; l < g.bn_scale.size(); ++l) {
        ggml_backend_tensor_set(g.bn_scale[l], m.w.bn_scale[l].data(), 0, ggml_nbytes(g.bn_scale[l]));
        ggml_backend_tensor_set(g.bn_shift[l], m.w.bn_shift[l].data(), 0, ggml_nbytes(g.bn_shift[l]));
    }
    // This must be the same condition that was given to build_encoder_graph, since the mask
    // tensors are requested only for a batch with lengths.
    if (batch_lengths != nullptr) {
        fill_keypad_mask(g.attn_pad_mask, *batch_lengths, g.t_enc, n_batch);
        fill_valid_frame_mask(g.conv_pad_mask, *batch_lengths, g.t_enc, n_batch);
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    // The clock starts after building, allocation and uploads, so compute_us covers the graph
    // computation alone.
    const auto start = Clock::now();
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return fail(TRANSCRIBE_ERR_BACKEND, compute_failed);
    }
    out.compute_us = micros_since(start);
    return TRANSCRIBE_OK;
}

// Needs a computed graph, so it runs after encode() succeeds. Without debugging it returns before
// the extra copy of the output is made.
void dump_encoder(MedAsrSession &s, const EncoderBuild &g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
    const std::pair<const char *, ggml_tensor *> taps[] = {{"enc.block.0.post_ff1", g.post_ff1},
                                                           {"enc.block.0.post_attn", g.post_attn},
                                                           {"enc.block.0.post_conv", g.post_conv},
                                                           {"enc.block.0.post_ff2", g.post_ff2}};
    for (const auto &[name, t] : taps) debug::dump_tensor(name, t, "encoder.block.0");
    for (ggml_tensor *t : g.block_out) debug::dump_tensor(ggml_get_name(t), t, "encoder.block");
    debug::dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    debug::dump_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
    // The output is copied to the host and dumped as ne[1] rows of ne[0] values, that is one row
    // per encoder frame.
    s.enc_copy.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.enc_copy.data(), 0, s.enc_copy.size() * sizeof(float));
    debug::dump_host_rows("dec.enc_out", s.enc_copy.data(), g.output->ne[1], g.output->ne[0], "decoder.enc_out");
}

// Decodes n_frames rows of logits into the session's current result.
void decode_into_result(MedAsrSession &s, const MedAsrModel &m, const float *logits, int n_frames) {
    const auto start = Clock::now();
    std::vector<int> ids, frames;
    decode_ctc_greedy(logits, m.hp.vocab_size, n_frames, m.hp.blank_id, ids, frames);
    // Taken before the entries and the text are built, so decode_us measures the greedy search
    // alone.
    s.decode_us = micros_since(start);
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry e;
        e.id = ids[i];
        e.text = m.vocab.token(ids[i]);
        // The greedy search compares raw logits and computes no probability, so 0 is stored here.
        e.p = 0.0f;
        // A token first seen in frame 25 gets 1000 ms to 1040 ms. The index is widened to 64 bits
        // before the multiplication, and every token lasts one frame however long it was repeated.
        e.t0_ms = int64_t{frames[i]} * kTokenFrameMs;
        e.t1_ms = e.t0_ms + kTokenFrameMs;
        e.segment = 0;
        e.word = -1;
        s.tokens.push_back(std::move(e));
    }
    std::vector<int32_t> id32(ids.begin(), ids.end());
    s.raw_text = m.vocab.decode(id32.data(), static_cast<int64_t>(id32.size()));
    // Removes one leading space at most: " the" becomes "the", and an empty text stays empty
    // because it is tested before its first character is read. raw_text keeps the space.
    s.full_text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
    s.returned_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.has_result = true;
}

// Guards both entry points before they cast the session and model: encode() needs backends to
// create a scheduler, and feature extraction needs the mel front end.
bool usable(const transcribe_session *session) {
    if (session == nullptr || session->model == nullptr) return false;
    const auto &m = static_cast<const MedAsrModel &>(*session->model);
    return !m.plan.backends.empty() && m.mel != nullptr;
}

// Features of one utterance, frame-major; false when the front end fails or gives too few frames for
// one encoder frame (the serial fallback then answers for it as a single run does).
bool utterance_features(const MedAsrModel &m, const float *pcm, int n, std::vector<float> &out, int32_t &n_frames) {
    if (pcm == nullptr || n < 1) return false;
    std::vector<float> band_major;
    int32_t n_mels = 0;
    n_frames = 0;
    // One thread per utterance, because run_batch already spreads the utterances over the
    // session's threads; a single run passes s.n_threads instead.
    if (m.mel->compute(pcm, static_cast<uint64_t>(n), band_major, n_mels, n_frames, 1) != TRANSCRIBE_OK) return false;
    if (encoder_frames(m.hp, n_frames) < 1 || n_mels != m.hp.num_mels) return false;
    out.resize(static_cast<size_t>(n_frames) * n_mels);
    to_frame_major(band_major, n_mels, n_frames, out.data());
    return true;
}

} // namespace

// Takes the best id of each frame, merges repeats and drops blanks. With blank 0, the best ids 5 5
// 0 5 7 give ids 5, 5, 7 at frames 0, 3, 4: each token keeps the frame where its run began. Both
// output vectors are cleared first.
void decode_ctc_greedy(const float *logits, int vocab, int n_frames, int blank_id, std::vector<int> &ids,
                       std::vector<int> &frames) {
    ids.clear();
    frames.clear();
    // No vocabulary index is -1, so the first frame's token can never be taken for a repeat.
    int previous = -1;
    for (int t = 0; t < n_frames; ++t) {
        // The clamp keeps a negative vocab from turning into a huge unsigned stride.
        const float *row = logits + static_cast<size_t>(t) * static_cast<size_t>(std::max(vocab, 0));
        int best = 0;
        for (int v = 1; v < vocab; ++v) {
            // The strict comparison lets the lowest id win a tie.
            if (row[v] > row[best]) best = v;
        }
        if (best == blank_id) {
            // Forgetting the last token lets the same one be emitted again after a blank, which is
            // how CTC spells doubled tokens.
            previous = -1;
            continue;
        }
        // Ids 1, 2 and 3 are not emitted, but they still become `previous`, so they separate
        // repeats: the best ids 5 2 5 give two entries of 5.
        if (best != previous && best != 1 && best != 2 && best != 3) {
            ids.push_back(best);
            frames.push_back(t);
        }
        previous = best;
    }
}

int run(transcribe_session *session, const float *pcm, int n_samples, const transcribe_run_params *) {
    if (pcm == nullptr || n_samples < 1 || !usable(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<MedAsrSession &>(*session);
    const auto &m = static_cast<const MedAsrModel &>(*session->model);
    // Abort is tested once here, before the features are computed.
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    const MedAsrHParams &hp = m.hp;

    const auto mel_start = Clock::now();
    std::vector<float> band_major;
    int32_t n_mels = 0, n_frames = 0;
    // Any nonzero status of the front end is returned as it is.
    if (int st = m.mel->compute(pcm, static_cast<uint64_t>(n_samples), band_major, n_mels, n_frames, s.n_threads)) {
        return st;
    }
    if (n_frames < 1 || n_mels != hp.num_mels) return TRANSCRIBE_ERR_GGUF;
    s.features.resize(static_cast<size_t>(n_frames) * n_mels);
    to_frame_major(band_major, n_mels, n_frames, s.features.data());
    s.mel_us = micros_since(mel_start);

    warn_rope_range(hp, -1, encoder_frames(hp, n_frames));
    Encoded e;
    if (int st = encode(s, m, n_frames, 1, nullptr, "medasr: graph_compute failed", e)) return st;
    s.encode_us = e.compute_us;
    dump_encoder(s, e.g);

    s.output = e.g.output;
    const ggml_tensor *out = s.output;
    // Checked before the logits are read, because decoding steps through them in rows of
    // hp.vocab_size; another width would shift every row after the first.
    if (out->ne[0] != hp.vocab_size || out->ne[1] < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                static_cast<int>(out->ne[0]), static_cast<int>(out->ne[1]));
        return TRANSCRIBE_ERR_GGUF;
    }
    s.logits.resize(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, s.logits.data(), 0, s.logits.size() * sizeof(float));
    decode_into_result(s, m, s.logits.data(), static_cast<int>(out->ne[1]));
    return TRANSCRIBE_OK;
}

// Tries one padded graph for the whole batch and falls back to separate run() calls when the
// features of some utterance cannot be used.
int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int count,
              const transcribe_run_params *params) {
    if (pcm == nullptr || n_samples == nullptr || count < 1 || !usable(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<MedAsrSession &>(*session);
    const auto &m = static_cast<const MedAsrModel &>(*session->model);
    const MedAsrHParams &hp = m.hp;
    debug::init();

    const auto mel_start = Clock::now();
    std::vector<std::vector<float>> feats(static_cast<size_t>(count));
    std::vector<int32_t> frames(static_cast<size_t>(count), 0);
    // Each worker writes only the slots of its own index, so the shared vectors need no lock; both
    // were sized beforehand and do not reallocate.
    const bool all_ok = parallel_for_all(count, s.n_threads, [&](int i) {
        return utterance_features(m, pcm[i], n_samples[i], feats[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]);
    });
    const int64_t mel_us = micros_since(mel_start);
    // One unusable utterance sends the whole batch down the serial path. The features computed so
    // far are dropped, and run() computes them again and reports a status per utterance.
    if (!all_ok) {
        return run_batch_serial(session, pcm, n_samples, count,
                                [&](const float *x, int n) { return run(session, x, n, params); });
    }

    const int32_t t_max = *std::max_element(frames.begin(), frames.end());
    // Utterances of equal length have no padding, so the graph is then built without masks.
    const bool masks = std::any_of(frames.begin(), frames.end(), [t_max](int32_t t) { return t != t_max; });
    const size_t row = static_cast<size_t>(hp.num_mels), slab = row * static_cast<size_t>(t_max);
    // Frames after an utterance's end stay zero. With 128 bands and lengths 300 and 500, t_max is
    // 500 and a slab is 64000 floats: the first utterance fills 38400 of them, and the second
    // starts at float 64000.
    s.features.assign(slab * static_cast<size_t>(count), 0.0f);
    std::vector<int> lengths(static_cast<size_t>(count));
    for (size_t i = 0; i < feats.size(); ++i) {
        std::copy(feats[i].begin(), feats[i].end(), s.features.begin() + static_cast<ptrdiff_t>(i * slab));
        // Counted in encoder frames, not mel frames, because the masks and the logits both have
        // the encoder's time resolution.
        lengths[i] = encoder_frames(hp, frames[i]);
    }
    for (int i = 0; i < count; ++i) warn_rope_range(hp, i, lengths[static_cast<size_t>(i)]);
    Encoded e;
    if (int st = encode(s, m, t_max, count, masks ? &lengths : nullptr, "medasr run_batch: graph_compute failed", e)) {
        return st;
    }
    const ggml_tensor *out = e.g.output;
    s.output = e.g.output;
    if (out->ne[0] != hp.vocab_size || out->ne[1] < 1) return TRANSCRIBE_ERR_GGUF;
    s.logits.resize(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, s.logits.data(), 0, s.logits.size() * sizeof(float));
    const int64_t T2 = out->ne[1];
    // Floats from one utterance's logits to the next, padding frames included.
    const size_t stride = static_cast<size_t>(T2) * static_cast<size_t>(hp.vocab_size);
    if (debug::enabled()) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "dec.enc_out.b" + std::to_string(i);
            debug::dump_host_rows(name.c_str(), s.logits.data() + static_cast<size_t>(i) * stride, T2, hp.vocab_size,
                                  "decoder.enc_out");
        }
    }
    return decode_batch_slices(session, count, s.logits.data(), stride, e.compute_us, mel_us,
                               [&](int i, const float *slice) {
                                   // Only the utterance's own frames are decoded, so padded frames
                                   // at the end of a slice cannot add tokens.
                                   decode_into_result(s, m, slice, lengths[static_cast<size_t>(i)]);
                                   return TRANSCRIBE_OK;
                               });
}

} // namespace transcribe::medasr
