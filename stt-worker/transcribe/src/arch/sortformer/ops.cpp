// The diarize operations: the whole-buffer run and the push stream that turns PCM pieces into mel
// frames and streaming steps as audio arrives.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "arch/parakeet/encoder.h"
#include "arch/sortformer/stream.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/pending_feeds.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::sortformer {

namespace {

// Turns audio into speaker activity rows, either from one whole buffer or from pieces pushed as
// they arrive. Both routes compute mel frames, wrap them in a DiarMelView and let
// diar_stream_advance append rows to the scratch state's out_preds, which are then copied to the
// caller. The push route needs begin before feed and flush; it keeps only the PCM and mel tail
// that later frames need, and positions count from the stream's start, not from the buffer's. A
// feed stopped by the abort callback stays queued, and the next feed or flush completes it first.
constexpr size_t kSchedNodes = 8192;

// State of one push stream. Positions are absolute: pcm[0] is sample pcm_first of the stream, and
// mel holds frames mel_first up to but not including mel_frames, so both starts must move together
// with each erase at the front.
struct SortformerPushStream {
    SortformerStreamParams params;
    std::vector<float> pcm;
    int64_t pcm_first = 0;
    int64_t samples_total = 0;
    // Frame-major lets new frames be appended at the end and used ones erased at the front without
    // moving bands around.
    std::vector<float> mel; // frame-major
    int64_t mel_first = 0;
    int64_t mel_frames = 0;
    std::vector<float> mel_block;
    std::vector<float> debug_probs;
    PendingFeeds pending_feeds; // sample counts of the feeds an abort left unfinished

    void clear() {
        params = SortformerStreamParams{};
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity of a long stream in an idle session.
        std::vector<float>().swap(pcm);
        std::vector<float>().swap(mel);
        std::vector<float>().swap(mel_block);
        std::vector<float>().swap(debug_probs);
        pcm_first = samples_total = mel_first = mel_frames = 0;
        pending_feeds.clear();
    }
};

struct SortformerSession : transcribe_diarize_session {
    std::vector<float> mel; // band-major
    // Used by the whole-buffer run and by the push stream alike. Each restarts it, so a run in the
    // middle of a stream would discard that stream's state.
    DiarStreamScratch scratch;
    SortformerPushStream push;
};

int64_t now_us() {
    // The steady clock keeps the measured spans right when the wall clock is adjusted.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SortformerSession &session_of(transcribe_diarize_session *s) { return static_cast<SortformerSession &>(*s); }
const SortformerModel &model_of(const transcribe_diarize_session *s) {
    return static_cast<const SortformerModel &>(*s->model);
}

// Absent params or extension mean preset 0. The copy reads a full extension struct, so
// diarize_run_validate must have accepted its kind and size beforehand.
int preset_of(const transcribe_diarize_params *p) {
    if (p == nullptr || p->ext == nullptr) return 0;
    transcribe_sortformer_diarize_ext e{};
    std::memcpy(&e, p->ext, sizeof e);
    return e.preset;
}

// Without a callback nothing aborts. A stop is also recorded in the session, besides the status
// the caller returns.
bool aborted(SessionCore &s) {
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = true;
    return true;
}

int ensure_scheduler(SortformerSession &s, const SortformerModel &m) {
    return ensure_sched(&s, m.plan.backends, kSchedNodes) == TRANSCRIBE_OK ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

// Call it after ensure_scheduler, as it takes the scheduler pointer as it stands. The backend name
// is a pointer into the model's string, so the model has to outlive the result.
DiarNet net_of(SortformerSession &s, const SortformerModel &m) {
    return DiarNet{m.hparams, m.geometry, m.enc, m.diar, m.backend_name.c_str(), s.sched, s.n_threads};
}

// Copies n rows of max_speakers values, so the source may be cleared afterwards. The frame length
// follows from the header: a frame_hop of 1280 samples at 16000 Hz gives 80 ms.
void hand_out(const SortformerModel &m, const float *rows, int64_t n, DiarizeProbs &out) {
    const int S = m.hparams.max_speakers;
    out.probs.assign(rows, rows + n * S);
    out.n_frames = static_cast<int32_t>(n);
    out.n_speakers = S;
    out.frame_ms = double(m.hparams.frame_hop) * 1000.0 / double(m.hparams.sample_rate);
}

void dump_probs(const char *name, const std::vector<float> &v, int S) {
    const int64_t rows = S > 0 ? int64_t(v.size()) / S : 0;
    const int64_t shape[2] = {rows, S};
    debug::dump_host_f32(name, v.data(), int64_t(v.size()), shape, 2, "diarize");
}

// The whole-utterance forward pass, for comparing dumps with a reference only.
int offline_dump_pass(SortformerSession &s, const SortformerModel &m, int n_frames) {
    release_context(s.compute_ctx);
    ggml_init_params ip{};
    // Room for tensor and graph records only; with no_alloc set, the tensor data comes from the
    // scheduler's buffers.
    ip.mem_size = 16u << 20;
    ip.no_alloc = true;
    s.compute_ctx = ggml_init(ip);
    if (s.compute_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    parakeet::EncoderBuild b = parakeet::build_encoder_graph(s.compute_ctx, m.enc, m.geometry, n_frames, GGML_TYPE_F32,
                                                             m.backend_name.c_str(), nullptr, 1, false, false, 0);
    if (b.mel_in == nullptr || b.output == nullptr || b.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The reshape needs contiguous data, hence the copy first.
    ggml_tensor *enc = ggml_cont(s.compute_ctx, b.output);
    enc = ggml_reshape_2d(s.compute_ctx, enc, m.hparams.enc_d_model, enc->ne[1]);
    ggml_tensor *proj = nullptr, *tf = nullptr;
    ggml_tensor *y = build_diar_head(s.compute_ctx, m.hparams, m.diar, enc, &tf);
    // build_diar_head hands back the transformer output but not its projection, so the projection
    // is built a second time just to be dumped.
    proj = ggml_add(s.compute_ctx, ggml_mul_mat(s.compute_ctx, m.diar.proj_w, enc), m.diar.proj_b);
    for (ggml_tensor *t : {enc, proj, tf, y}) {
        // Marking a tensor as output stops the allocator from reusing its memory for later nodes;
        // otherwise the intermediate values could be overwritten before they are dumped.
        ggml_set_output(t);
        debug::mark_tensor_for_dump(t);
        ggml_build_forward_expand(b.graph, t);
    }
    if (int st = ensure_scheduler(s, m)) return st;
    // Drops the previous graph's allocation, which has to happen before a new graph is allocated.
    // Inputs can be filled only after that allocation, since the tensors have no memory until
    // then.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "sortformer", 710, -1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(b.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    const int64_t mel_shape[2] = {m.hparams.num_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t(s.mel.size()), mel_shape, 2, "frontend");
    if (b.pos_emb_in != nullptr) {
        std::vector<float> table;
        parakeet::fill_encoder_positions(b, m.hparams.enc_d_model, table);
        ggml_backend_tensor_set(b.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, b.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    debug::dump_tensor("enc.fastconformer.out", enc, "encoder");
    debug::dump_tensor("enc.encoder_proj.out", proj, "encoder");
    debug::dump_tensor("enc.transformer.out", tf, "encoder");
    debug::dump_tensor("diar.preds_offline", y, "encoder");
    return TRANSCRIBE_OK;
}

int diarize_max_speakers(const transcribe_model *model) {
    return static_cast<const SortformerModel &>(*model).hparams.max_speakers;
}

transcribe_diarize_session *diarize_new_session() {
    auto *s = new SortformerSession();
    s->push.clear();
    return s;
}

// The kind and size check comes first because preset_of copies the whole struct. Presets 0 to 3
// are accepted.
int diarize_run_validate(const transcribe_diarize_params *params) {
    if (int st = transcribe_ext_check(params->ext, TRANSCRIBE_SORTFORMER_DIARIZE_EXT_KIND,
                                      sizeof(transcribe_sortformer_diarize_ext))) {
        return st;
    }
    const int preset = preset_of(params);
    return preset < 0 || preset > 3 ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_OK;
}

int diarize_run(transcribe_diarize_session *session, const float *samples, int n,
                const transcribe_diarize_params *params, DiarizeProbs &out) {
    SortformerSession &s = session_of(session);
    const SortformerModel &m = model_of(session);
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t t0 = now_us();
    int32_t n_mels = 0, n_frames = 0;
    if (int st = m.mel->compute(samples, uint64_t(n), s.mel, n_mels, n_frames, s.n_threads)) return st;
    s.mel_us = now_us() - t0;
    if (debug::enabled() && std::getenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP") != nullptr) {
        if (int st = offline_dump_pass(s, m, n_frames)) return st;
    }
    const SortformerStreamParams p = resolve_stream_params(m.hparams, preset_of(params));
    if (int st = ensure_scheduler(s, m)) return st;
    const int64_t t1 = now_us();
    // A factor below 1 would break the rounding division further down, and an empty mel buffer
    // leaves nothing to step over.
    if (m.hparams.subsampling_factor < 1 || s.mel.empty() || s.sched == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = check_stream_params(p)) return st;
    diar_stream_start(s.scratch, m.hparams.enc_d_model);
    // The buffer is band-major here (last argument false) and starts at frame 0. Passing n_frames
    // as the end tells the stepper that no more audio follows.
    const DiarMelView view{s.mel.data(), n_mels, 0, n_frames, false};
    if (int st = diar_stream_advance(s.scratch, net_of(s, m), p, view, n_frames, &s)) return st;
    s.encode_us = now_us() - t1;
    const int64_t l = m.hparams.subsampling_factor;
    // One row per started group of l mel frames, at most what was emitted: 1003 frames with a
    // factor of 8 give (1003 + 7) / 8 = 126 rows. Rows beyond that are dropped.
    const int64_t P = std::min<int64_t>((n_frames + l - 1) / l, s.scratch.state.emitted_frames);
    const int S = m.hparams.max_speakers;
    if (debug::enabled()) {
        dump_probs("diar.probs", std::vector<float>(s.scratch.state.out_preds.begin(),
                                                    s.scratch.state.out_preds.begin() + P * S), S);
    }
    hand_out(m, s.scratch.state.out_preds.data(), P, out);
    return TRANSCRIBE_OK;
}

int diarize_stream_begin(transcribe_diarize_session *session, const transcribe_diarize_params *params) {
    SortformerSession &s = session_of(session);
    const SortformerModel &m = model_of(session);
    debug::init();
    if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARG;
    // Must precede the next line, since clearing also resets the params.
    s.push.clear();
    s.push.params = resolve_stream_params(m.hparams, preset_of(params));
    if (int st = check_stream_params(s.push.params)) return st;
    diar_stream_start(s.scratch, m.hparams.enc_d_model);
    return TRANSCRIBE_OK;
}

// The mel frames of the samples up to `b` (of those received): those whose window is in, or at the
// end every frame, the last one padded once.
int stream_mel(SortformerSession &s, const SortformerModel &m, int64_t b, bool final) {
    SortformerPushStream &ps = s.push;
    const int64_t hop = m.hparams.hop_length, e = ps.mel_frames, half = m.hparams.n_fft / 2;
    const int M = m.hparams.num_mels;
    int64_t t = b / hop;
    // Frame f is centred on sample f * hop and needs half a window after it. With hop 160, n_fft
    // 512 and b = 1600, (1600 - 256) / 160 + 1 = 9, so frames 0 to 8 are ready; frame 9 would need
    // sample 1696.
    if (!final) t = b < half ? 0 : std::min(t, (b - half) / hop + 1);
    if (e < t) {
        // Starts two hops before the first missing frame so that its window sees real samples on
        // the left instead of the block's edge, as long as half the window fits in two hops. The
        // start is a multiple of hop, which keeps block frames aligned with stream frames.
        const int64_t start = std::max<int64_t>(hop * (e - 2), 0);
        if (start < ps.pcm_first) return TRANSCRIBE_ERR_INVALID_ARG;
        int32_t n_mels = 0, nf = 0;
        if (int st = m.mel->compute(ps.pcm.data() + (start - ps.pcm_first), uint64_t(b - start), ps.mel_block, n_mels,
                                    nf, s.n_threads)) {
            return st;
        }
        // Stream frame numbers become block indices: with e = 9, t = 19 and hop 160, start is
        // 1120, or frame 7, so block frames 2 to 11 are taken and the two warm-up frames are
        // skipped.
        const int64_t first = e - start / hop, last = t - 1 - start / hop;
        if (last >= nf) return TRANSCRIBE_ERR_INVALID_ARG;
        for (int64_t f = first; f <= last; ++f) {
            // mel_block is band-major with nf frames a band; this transposes it into the
            // frame-major buffer.
            for (int mm = 0; mm < M; ++mm) ps.mel.push_back(ps.mel_block[size_t(mm) * nf + f]);
        }
        ps.mel_frames = t;
    }
    if (!final) {
        // Keeps exactly the samples from which the next call will start its block. Trimming
        // further would make the start check above fail.
        const int64_t keep = std::max<int64_t>(hop * (ps.mel_frames - 2), 0);
        if (keep > ps.pcm_first) {
            ps.pcm.erase(ps.pcm.begin(), ps.pcm.begin() + (keep - ps.pcm_first));
            ps.pcm_first = keep;
        }
    } else if (b % hop != 0 && ps.mel_frames < (b + hop - 1) / hop) {
        ps.mel.insert(ps.mel.end(), size_t(M), 0.0f);
        ps.mel_frames += 1;
    }
    return TRANSCRIBE_OK;
}

// Runs the steps the held mel frames allow. An `end` of -1 means more audio may come; flush passes
// the final frame count instead.
int stream_advance(SortformerSession &s, const SortformerModel &m, int64_t end) {
    if (int st = ensure_scheduler(s, m)) return st;
    SortformerPushStream &ps = s.push;
    const DiarMelView view{ps.mel.data(), m.hparams.num_mels, ps.mel_first, ps.mel_frames, true};
    if (int st = diar_stream_advance(s.scratch, net_of(s, m), ps.params, view, end, &s)) return st;
    // The stepper names the earliest frame it still needs, which may lie past the frames computed
    // so far, so it is capped before the erase.
    const int64_t keep =
        std::min(diar_stream_keep_from(s.scratch, ps.params, m.hparams.subsampling_factor), ps.mel_frames);
    if (keep > ps.mel_first) {
        // Each frame takes num_mels floats, so the erase stays on a frame boundary and mel_first
        // remains true.
        ps.mel.erase(ps.mel.begin(), ps.mel.begin() + (keep - ps.mel_first) * m.hparams.num_mels);
        ps.mel_first = keep;
    }
    return TRANSCRIBE_OK;
}

// What one feed whose audio ends at sample `end` does: the mel frames it completes, then every step
// they allow. Nothing more once that is done, so a feed the abort callback stopped is finished by the
// next call.
int feed_steps(SortformerSession &s, const SortformerModel &m, int64_t end) {
    const int64_t t0 = now_us();
    if (int st = stream_mel(s, m, end, false)) return st;
    const int64_t t1 = now_us();
    s.mel_us += t1 - t0;
    const int st = stream_advance(s, m, -1);
    s.encode_us += now_us() - t1;
    return st;
}

int diarize_stream_feed(transcribe_diarize_session *session, const float *samples, int n, DiarizeProbs &out) {
    SortformerSession &s = session_of(session);
    const SortformerModel &m = model_of(session);
    // The samples are kept even when the callback stops this feed: the next call does its work, and
    // the frames of the steps made before the stop come with it.
    if (n > 0) {
        s.push.pcm.insert(s.push.pcm.end(), samples, samples + n);
        s.push.samples_total += n;
    }
    // Queued before the abort check, so a feed stopped right below is still owed. The entry is the
    // total after this feed, which lets the work be replayed with the same audio boundaries as an
    // uninterrupted feed.
    s.push.pending_feeds.add(s.push.samples_total);
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    if (int st = s.push.pending_feeds.pay([&](int64_t end) { return feed_steps(s, m, end); })) return st;
    const int S = m.hparams.max_speakers;
    std::vector<float> &pending = s.scratch.state.out_preds;
    hand_out(m, pending.data(), int64_t(pending.size()) / S, out);
    if (debug::enabled()) s.push.debug_probs.insert(s.push.debug_probs.end(), pending.begin(), pending.end());
    // Only the rows are cleared; emitted_frames keeps counting over the whole stream, and flush
    // relies on that.
    pending.clear();
    return TRANSCRIBE_OK;
}

int diarize_stream_flush(transcribe_diarize_session *session, DiarizeProbs &out) {
    SortformerSession &s = session_of(session);
    const SortformerModel &m = model_of(session);
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    // What stopped feeds left undone comes first, as those feeds would have done it.
    if (int st = s.push.pending_feeds.pay([&](int64_t end) { return feed_steps(s, m, end); })) return st;
    const int64_t hop = m.hparams.hop_length, l = m.hparams.subsampling_factor;
    // Mel frames of the whole stream, rounded up. Below two frames no final step is run and
    // `expected` stays 0.
    const int64_t u = (s.push.samples_total + hop - 1) / hop;
    int64_t expected = 0;
    if (u >= 2) {
        const int64_t t0 = now_us();
        if (int st = stream_mel(s, m, s.push.samples_total, true)) return st;
        // The stepper is about to be told that the stream ends at u, so the frame count has to
        // match it exactly.
        if (s.push.mel_frames != u) return TRANSCRIBE_ERR_INVALID_ARG;
        const int64_t t1 = now_us();
        s.mel_us += t1 - t0;
        const int st = stream_advance(s, m, u);
        s.encode_us += now_us() - t1;
        if (st != TRANSCRIBE_OK) return st;
        expected = (u + l - 1) / l;
    }
    const int S = m.hparams.max_speakers;
    std::vector<float> &pending = s.scratch.state.out_preds;
    const int64_t rows = int64_t(pending.size()) / S, emitted = s.scratch.state.emitted_frames;
    // emitted - rows is what earlier feeds handed out, and the stream as a whole may give at most
    // `expected` rows. With 25 expected, 27 emitted and 6 pending, 21 are already out, so 6 - 27 +
    // 25 = 4 remain. The clamp covers feeds that already gave out more than expected.
    const int64_t n = std::max<int64_t>(rows - emitted + std::min(expected, emitted), 0);
    hand_out(m, pending.data(), n, out);
    if (debug::enabled()) {
        s.push.debug_probs.insert(s.push.debug_probs.end(), pending.begin(), pending.begin() + n * S);
        // Feeds collected their rows in debug_probs, so this dump covers the whole stream under
        // the same name as a whole-buffer run, and the two can be compared.
        dump_probs("diar.probs", s.push.debug_probs, S);
    }
    pending.clear();
    return TRANSCRIBE_OK;
}

// Also drops feeds still owed after an abort. The stream params return to their defaults, so a new
// stream has to go through begin, which resolves them again.
void diarize_stream_reset(transcribe_diarize_session *session) {
    SortformerSession &s = session_of(session);
    s.push.clear();
    diar_stream_start(s.scratch, 0);
}

} // namespace

const DiarizeOps k_diarize_ops = {
    .max_speakers = diarize_max_speakers,
    .new_session = diarize_new_session,
    .run_validate = diarize_run_validate,
    .run = diarize_run,
    .stream_begin = diarize_stream_begin,
    .stream_feed = diarize_stream_feed,
    .stream_flush = diarize_stream_flush,
    .stream_reset = diarize_stream_reset,
};

} // namespace transcribe::sortformer

extern "C" void transcribe_sortformer_diarize_ext_init(transcribe_sortformer_diarize_ext *p) {
    if (p == nullptr) return;
    // Zeroing first leaves no field undefined; the size and kind set next are what
    // diarize_run_validate checks. Preset 0 selects the same parameters as passing no extension.
    std::memset(p, 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = TRANSCRIBE_SORTFORMER_DIARIZE_EXT_KIND;
    p->preset = 0;
}
