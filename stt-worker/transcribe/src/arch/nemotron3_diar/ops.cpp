// The diarize operations: a whole-buffer run and a push stream, both cutting the same chunks of mel
// frames, one step and one cache update per chunk, and handing out the output frames produced since
// the previous call.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "arch/nemotron3_diar/step.h"
#include "arch/nemotron3_diar/stream.h"
#include "core/debug_dump.h"
#include "core/pending_feeds.h"

namespace transcribe::nemotron3_diar {

namespace {

// Runs the diarizer over audio, either in one call or as a stream of feeds. Samples become mel
// frames in the Utterance, advance_chunks cuts those into chunks and runs a step and a cache
// update for each, and hand_out passes on the rows collected in the state. Both ways share that
// middle part and differ in the limit they give it. Frame and sample positions count from the
// start of the audio, while the buffers hold only a tail of it, so each buffer has a base that
// must move with every erase.
struct Utterance {
    StreamParams params;
    StreamState state;
    std::vector<float> mel; // frame-major, num_mels per frame
    // Position of the first frame still held: frame f starts at (f - mel_base) * num_mels in mel.
    int64_t mel_base = 0;
    // Frames computed since the start, including those already erased from mel.
    int64_t n_mel_frames = 0;
    // Mel frame at which the next chunk begins. It moves only after a step has succeeded.
    int64_t next_frame = 0;
    int32_t n_chunks = 0;

    void reset() {
        params = StreamParams{};
        state = StreamState{};
        // Swapping with an empty vector gives the memory back, which clear() would keep.
        std::vector<float>().swap(mel);
        mel_base = n_mel_frames = next_frame = 0;
        n_chunks = 0;
    }
};

// Holds the stream's state between calls along with work buffers that are reused from chunk to
// chunk. For a stream, pcm holds the samples from pcm_base up to n_samples, the total fed so far.
struct Nemotron3DiarSession : transcribe_diarize_session {
    StepBuffers step;
    std::vector<float> run_mel; // the front end's output of a whole-buffer run
    Utterance utt;
    std::vector<float> pcm;
    int64_t pcm_base = 0;
    int64_t n_samples = 0;
    std::vector<float> scratch;
    std::vector<float> all_probs;
    PendingFeeds pending_feeds; // sample counts of the feeds an abort left unfinished
};

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Nemotron3DiarSession &session_of(transcribe_diarize_session *s) { return static_cast<Nemotron3DiarSession &>(*s); }
const Nemotron3DiarModel &model_of(const transcribe_diarize_session *s) {
    return static_cast<const Nemotron3DiarModel &>(*s->model);
}

// Polls the callback afresh on each call and records a stop in the session. Without a callback it
// never stops.
bool aborted(SessionCore &s) {
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = true;
    return true;
}

// Gives preset 0 when no extension is passed. The struct is copied out bytewise, so ext needs no
// particular alignment but must point to a full struct of this family's kind.
int preset_of(const transcribe_diarize_params *p) {
    if (p == nullptr || p->ext == nullptr) return 0;
    transcribe_nemotron3_diar_diarize_ext e{};
    std::memcpy(&e, p->ext, sizeof e);
    return e.preset;
}

// An output_hop of 160 samples at 16000 Hz gives 10 ms per row.
double frame_ms(const Nemotron3DiarHParams &hp) { return double(hp.output_hop) * 1000.0 / double(hp.sample_rate); }

void dump_probs(const std::vector<float> &v, int S) {
    const int64_t shape[2] = {int64_t(v.size()) / S, S};
    debug::dump_host_f32("diar.probs", v.data(), int64_t(v.size()), shape, 2, "diarize");
}

// A limit of 0 or more means the audio ends at that mel frame: the last chunk and its right
// context are cut to fit. A negative limit means more may come, and only chunks with a full window
// run. State changes only after a successful step, so a stopped call can be repeated and takes up
// the same chunk.
int advance_chunks(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, Utterance &u, int64_t limit) {
    const Nemotron3DiarHParams &hp = m.hparams;
    const StreamParams &p = u.params;
    const int64_t k = hp.subsampling_factor, U = hp.upsample_factor;
    const int S = hp.max_speakers, D = hp.d_model;
    while (true) {
        const int64_t t = u.next_frame;
        const int64_t lc = std::min(t, int64_t(p.chunk_left_context) * k);
        int64_t chunk_end = 0, window_end = 0, rc_frames = 0;
        // With 8 mel frames per encoder frame, chunks of 10, a right context of 2 and a limit of
        // 90, the first chunk ends at 80 and its right context has 10 mel frames, rounded up to 2
        // encoder frames. The second runs from 80 to 90 with no right context.
        if (limit >= 0) {
            if (t >= limit) return TRANSCRIBE_OK;
            chunk_end = std::min(limit, t + int64_t(p.chunk_len) * k);
            const int64_t rc = std::min(limit - chunk_end, int64_t(p.chunk_right_context) * k);
            window_end = chunk_end + rc;
            rc_frames = (rc + k - 1) / k;
        } else {
            chunk_end = t + int64_t(p.chunk_len) * k;
            rc_frames = p.chunk_right_context;
            window_end = chunk_end + rc_frames * k;
            // The chunk waits until its right context has arrived too: with the same sizes the
            // first one needs 96 mel frames.
            if (window_end > u.n_mel_frames) return TRANSCRIBE_OK;
        }
        // Polled before anything is changed for this chunk.
        if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
        const int64_t window_start = t - lc;
        const int64_t lc_frames = (lc + k / 2) / k;
        StreamState &st = u.state;
        // Number of earlier encoder frames placed before the chunk. It is taken before
        // streaming_update, which works on the same state, so the row offset below still matches
        // what the step was given.
        const int P = st.spkcache_frames + st.fifo_frames;
        const int T = stack_mel_window(hp, u.mel.data(), u.mel_base, window_start, window_end, s.step.mel_in);
        s.step.prev_in.clear();
        // Speaker cache first, then FIFO: together they are the P frames that precede the chunk in
        // the step's input.
        s.step.prev_in.insert(s.step.prev_in.end(), st.spkcache.begin(), st.spkcache.end());
        s.step.prev_in.insert(s.step.prev_in.end(), st.fifo.begin(), st.fifo.end());
        const bool dump = u.n_chunks == 0 && debug::enabled() && env_set("TRANSCRIBE_NEMOTRON3_DIAR_ENCODER_DUMP");
        if (int rs = run_step(s, m, s.step, T, P, dump)) return rs;
        streaming_update(st, p, S, D, s.step.new_embs.data(), T, s.step.pooled.data(), int(lc_frames), int(rc_frames),
                         m.sil_emb);
        // Only the chunk's own frames give rows; its contexts were there to be attended to. 12
        // frames with no left and 2 right context frames leave 10, or 40 rows at an upsample
        // factor of 4.
        const int64_t Q = std::max<int64_t>(T - lc_frames - rc_frames, 0);
        // Skips the rows of the cache, the FIFO and the left context. Each encoder frame has U
        // rows of S values, so 228 earlier frames and 1 context frame at U 4 and S 8 skip 229 * 32
        // = 7328 floats.
        const float *rows = s.step.frame_probs.data() + (P + lc_frames) * U * S;
        st.out.insert(st.out.end(), rows, rows + Q * U * S);
        st.n_out += static_cast<int32_t>(Q * U);
        u.next_frame = chunk_end;
        u.n_chunks += 1;
        // The next chunk reaches back at most this far, so older mel frames can go. Early on the
        // value may be negative, and then nothing is erased.
        const int64_t keep = chunk_end - int64_t(p.chunk_left_context) * k;
        if (u.mel_base < keep) {
            u.mel.erase(u.mel.begin(), u.mel.begin() + (keep - u.mel_base) * hp.num_mels);
            u.mel_base = keep;
        }
    }
}

// Hands out the rows produced since the previous call, cut where the output passes the mel frames.
void hand_out(const Nemotron3DiarModel &m, Utterance &u, DiarizeProbs &out) {
    const int S = m.hparams.max_speakers;
    std::vector<float> &rows_held = u.state.out;
    const int64_t rows = int64_t(rows_held.size()) / S;
    int64_t frames = rows;
    if (u.state.n_out > u.n_mel_frames) frames = rows - (u.state.n_out - u.n_mel_frames);
    frames = std::max<int64_t>(frames, 0);
    rows_held.resize(size_t(frames * S));
    // A moved-from vector has no promised content, so the state gets a fresh empty one. n_out is
    // not reset: it keeps counting over the whole audio.
    out.probs = std::move(rows_held);
    rows_held = std::vector<float>();
    out.n_frames = static_cast<int32_t>(frames);
    out.n_speakers = S;
    out.frame_ms = frame_ms(m.hparams);
}

int diarize_max_speakers(const transcribe_model *model) {
    return static_cast<const Nemotron3DiarModel &>(*model).hparams.max_speakers;
}

transcribe_diarize_session *diarize_new_session() { return new Nemotron3DiarSession(); }

// Handles a complete buffer in one go. Nothing is carried over to a later call: an error discards
// the utterance, unlike in a stream, where a stopped feed can be finished.
int diarize_run(transcribe_diarize_session *session, const float *samples, int n,
                const transcribe_diarize_params *params, DiarizeProbs &out) {
    Nemotron3DiarSession &s = session_of(session);
    const Nemotron3DiarModel &m = model_of(session);
    const Nemotron3DiarHParams &hp = m.hparams;
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    out.n_speakers = hp.max_speakers;
    out.frame_ms = frame_ms(hp);
    // Less than one hop of audio is a valid result with no frames; the speaker count and frame
    // length are already set.
    if (n < hp.hop_length) return TRANSCRIBE_OK;
    if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t t0 = now_us();
    int32_t n_mels = 0, n_frames = 0;
    if (int st = m.mel->compute(samples, uint64_t(n), s.run_mel, n_mels, n_frames, s.n_threads)) return st;
    s.mel_us = now_us() - t0;
    // Counts whole hops only, and the front end may return more frames than that. 16000 samples at
    // a hop of 160 use at most 100.
    const int64_t used = std::min<int64_t>(n / hp.hop_length, n_frames);
    Utterance &u = s.utt;
    u.reset();
    u.params = resolve_stream_params(hp, preset_of(params));
    // A chunk of no frames would never advance.
    if (int st = check_stream_params(u.params)) return st;
    const int M = hp.num_mels;
    u.mel.resize(size_t(used * M));
    // Turns band-major output into frame-major. The source stride is n_frames, not used: with 101
    // frames and 128 mels, band 2 of frame 5 moves from index 207 to 642.
    for (int64_t f = 0; f < used; ++f) {
        for (int b = 0; b < M; ++b) u.mel[size_t(f * M + b)] = s.run_mel[size_t(int64_t(b) * n_frames + f)];
    }
    u.n_mel_frames = used;
    if (debug::enabled()) {
        std::vector<float> band_major(static_cast<size_t>(used * M));
        for (int b = 0; b < M; ++b) {
            std::copy_n(s.run_mel.begin() + int64_t(b) * n_frames, used, band_major.begin() + int64_t(b) * used);
        }
        const int64_t shape[2] = {M, used};
        debug::dump_host_f32("enc.mel.in", band_major.data(), int64_t(band_major.size()), shape, 2, "frontend");
    }
    const int64_t t1 = now_us();
    // Passing the full frame count as the limit makes the loop run to the end, short last chunk
    // included.
    const int st = advance_chunks(s, m, u, u.n_mel_frames);
    s.encode_us = now_us() - t1;
    if (st) {
        u.reset();
        return st;
    }
    hand_out(m, u, out);
    if (debug::enabled()) dump_probs(out.probs, hp.max_speakers);
    u.reset();
    return TRANSCRIBE_OK;
}

void stream_clear(transcribe_diarize_session *session) {
    Nemotron3DiarSession &s = session_of(session);
    s.utt.reset();
    s.pcm.clear();
    s.pcm_base = s.n_samples = 0;
    s.all_probs.clear();
    s.pending_feeds.clear();
}

// Clears before resolving, so a refused parameter set leaves an empty stream and not the remains
// of the last one. The parameters then stay fixed until the next begin or reset.
int diarize_stream_begin(transcribe_diarize_session *session, const transcribe_diarize_params *params) {
    Nemotron3DiarSession &s = session_of(session);
    debug::init();
    stream_clear(session);
    s.utt.params = resolve_stream_params(model_of(session).hparams, preset_of(params));
    return check_stream_params(s.utt.params);
}

// What one feed whose audio ends at sample `c` does (or, with `flush`, the end of the stream): the mel
// frames it completes, then every chunk they allow. Nothing more once that is done, so a feed the
// abort callback stopped is finished by the next call; the rows of its chunks wait in the state.
int stream_chunks(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, int64_t c, bool flush) {
    const Nemotron3DiarHParams &hp = m.hparams;
    Utterance &u = s.utt;
    const int64_t t0 = now_us();
    const int64_t hop = hp.hop_length, half = hp.n_fft / 2;
    // With a hop of 160, an n_fft of 512 and 1600 samples, a flush counts 10 frames. Otherwise it
    // is (1600 - 256) / 160 + 1 = 9, as frame 9 is centred on sample 1440 and would need samples
    // up to 1696.
    int64_t ready = c / hop;
    // Without a flush only frames whose right half-window has arrived count.
    if (!flush) ready = c < half ? 0 : std::min(ready, (c - half) / hop + 1);
    const int64_t e = u.n_mel_frames;
    if (ready > e) {
        // Starts two hops before the first new frame, so that its left half-window is real audio
        // and not padding. Being a multiple of the hop, the start keeps the frame grid aligned.
        // For e = 9 and a hop of 160 it is sample 1120.
        const int64_t g = std::max<int64_t>((e - 2) * hop, 0);
        // Samples before pcm_base are gone, and going on would read in front of the buffer.
        if (g < s.pcm_base) return TRANSCRIBE_ERR_INVALID_ARG;
        if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARG;
        int32_t n_mels = 0, nf = 0;
        // The slice ends at c even if later samples are already held, so a feed finished late gets
        // the same mel frames as one finished on time.
        if (int st = m.mel->compute(s.pcm.data() + (g - s.pcm_base), uint64_t(c - g), s.scratch, n_mels, nf,
                                    s.n_threads)) {
            return st;
        }
        // Index of the first new frame within the slice; the ones before it are lead-in already
        // computed. For e = 9 and a start of 1120 it is 9 - 7 = 2.
        const int64_t first = e - g / hop;
        if (first + (ready - e) > nf) return TRANSCRIBE_ERR_INVALID_ARG;
        const int M = hp.num_mels;
        for (int64_t i = 0; i < ready - e; ++i) {
            for (int b = 0; b < M; ++b) u.mel.push_back(s.scratch[size_t(int64_t(b) * nf + first + i)]);
        }
        u.n_mel_frames = ready;
    }
    // The same formula as the slice start above, applied to the new frame count, so exactly the
    // samples the next call begins with are kept.
    const int64_t d = std::max<int64_t>((u.n_mel_frames - 2) * hop, 0);
    if (s.pcm_base < d) {
        s.pcm.erase(s.pcm.begin(), s.pcm.begin() + (d - s.pcm_base));
        s.pcm_base = d;
    }
    const int64_t t1 = now_us();
    s.mel_us += t1 - t0;
    // Without a flush the limit is -1, and chunks still short of right context stay for a later
    // feed. This also runs when no new mel frame was made, which is how a stopped feed catches up.
    const int st = advance_chunks(s, m, u, flush ? u.n_mel_frames : -1);
    s.encode_us += now_us() - t1;
    return st;
}

// Appends the rows produced since the previous hand-out to `out`; they are kept for the dump while
// dumps are on.
void hand_out_rows(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, DiarizeProbs &out) {
    // Goes through a separate block because hand_out overwrites its target, while out may already
    // hold the rows of earlier feeds paid in the same call.
    DiarizeProbs block;
    hand_out(m, s.utt, block);
    if (debug::enabled()) s.all_probs.insert(s.all_probs.end(), block.probs.begin(), block.probs.end());
    out.probs.insert(out.probs.end(), block.probs.begin(), block.probs.end());
    out.n_frames += block.n_frames;
    out.n_speakers = block.n_speakers;
    out.frame_ms = block.frame_ms;
}

// Every feed still owed, each handing out its rows as that feed would have.
int pay_owed_feeds(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, DiarizeProbs &out) {
    // Rows are handed out only after all of a feed's chunks are done. If it stops midway, the
    // finished rows stay in the state and go out once the feed is completed.
    return s.pending_feeds.pay([&](int64_t end) -> int {
        if (int st = stream_chunks(s, m, end, false)) return st;
        hand_out_rows(s, m, out);
        return TRANSCRIBE_OK;
    });
}

int diarize_stream_feed(transcribe_diarize_session *session, const float *samples, int n, DiarizeProbs &out) {
    Nemotron3DiarSession &s = session_of(session);
    const Nemotron3DiarModel &m = model_of(session);
    // The samples are kept even when the callback stops this feed: the next call does its work.
    if (n > 0) {
        s.pcm.insert(s.pcm.end(), samples, samples + n);
        s.n_samples += n;
    }
    // Recorded before the abort check, so a feed stopped right here is still owed. What is stored
    // is the total sample count at its end, which later tells stream_chunks how far that feed
    // could see.
    s.pending_feeds.add(s.n_samples);
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    out.n_speakers = m.hparams.max_speakers;
    out.frame_ms = frame_ms(m.hparams);
    return pay_owed_feeds(s, m, out);
}

int diarize_stream_flush(transcribe_diarize_session *session, DiarizeProbs &out) {
    Nemotron3DiarSession &s = session_of(session);
    const Nemotron3DiarModel &m = model_of(session);
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    // What stopped feeds left undone comes first, as those feeds would have done it.
    out.n_speakers = m.hparams.max_speakers;
    out.frame_ms = frame_ms(m.hparams);
    if (int st = pay_owed_feeds(s, m, out)) return st;
    // Now that no audio will follow, frames lacking a full right half-window count as well, and
    // the remaining chunks run with whatever right context is left.
    if (int st = stream_chunks(s, m, s.n_samples, true)) return st;
    hand_out_rows(s, m, out);
    if (debug::enabled()) dump_probs(s.all_probs, m.hparams.max_speakers);
    return TRANSCRIBE_OK;
}

} // namespace

// stream_reset is the same function that stream_begin calls first, so a reset stream has nothing
// left of its audio, cache or owed feeds.
const DiarizeOps k_diarize_ops = {
    .max_speakers = diarize_max_speakers,
    .new_session = diarize_new_session,
    .run_validate = diarize_run_validate,
    .run = diarize_run,
    .stream_begin = diarize_stream_begin,
    .stream_feed = diarize_stream_feed,
    .stream_flush = diarize_stream_flush,
    .stream_reset = stream_clear,
};

} // namespace transcribe::nemotron3_diar
