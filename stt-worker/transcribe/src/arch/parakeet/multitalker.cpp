/*
 * Transcribes a recording of several speakers: it diarizes first, decodes once per speaker found
 * active, then merges the decodes in order of start time. run_multitalker drives this, and the
 * DiarOutput from diarize_recording, a view into the session's diarizer scratch, supplies the
 * frame grid the later steps index. By default each speaker gets a stream of its own, swapped
 * through the one session chunk by chunk; an environment switch selects one-shot passes instead.
 * Each pass builds its result in the session, so it must be moved out before the next begins.
 * Where a decoder skipped audio, its times are mapped back before the merge.
 */
#include "arch/parakeet/multitalker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/transcript.h"
#include "arch/sortformer/embedded.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/diarize.h"
#include "core/log.h"

namespace transcribe::parakeet {

namespace {

using TalkClock = std::chrono::steady_clock;

int64_t talk_elapsed_us(TalkClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(TalkClock::now() - start).count();
}

// Read once: the older reference's background mask is a process-wide compatibility switch.
bool reference_background_compat() {
    // Only the variable's presence counts, so an empty value or "0" also turns the switch on.
    static const bool on = std::getenv("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return on;
}

// Pushes a dump-name prefix for a scope.
class DumpPrefix {
public:
    explicit DumpPrefix(const char *prefix) { debug::push_name_prefix(prefix); }
    ~DumpPrefix() { debug::pop_name_prefix(); }
    // A copy would pop the same prefix a second time.
    DumpPrefix(const DumpPrefix &) = delete;
    DumpPrefix &operator=(const DumpPrefix &) = delete;
};

// Moves one speaker's decode out of the session and clears what is left, so that the next
// speaker's pass starts from an empty result. The speaker index stays zero-based here.
SpeakerDecode take_session_result(transcribe_session &s, int32_t speaker) {
    SpeakerDecode d;
    d.speaker = speaker;
    d.tokens = std::move(s.tokens);
    d.words = std::move(s.words);
    d.segments = std::move(s.segments);
    d.text = std::move(s.full_text);
    d.raw_text = std::move(s.raw_text);
    s.clear_result();
    return d;
}

// One active speaker's stream: its own caches and decoder, swapped into the session around each of
// its chunks. The caches free themselves on every path.
struct Inst {
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    std::vector<TdtToken> tokens;
    // Entry i is the recording's encoder frame behind the stream's i-th emitted frame. The two
    // differ because a stream is not run on chunks where its speaker is silent.
    std::vector<int32_t> frame_map;
    std::vector<float> spk_activity;
    std::vector<float> bg_activity;
    bool initialised = false;
    int speaker = 0;
};

// The exchange is its own inverse: the first call parks the session's own stream in inst and the
// second brings it back. Nothing may return between the two calls, or the session would keep a
// speaker's caches and the caller's stream would be lost with inst.
void swap_stream(ParakeetSession &s, Inst &inst) {
    s.streaming_caches.swap(inst.caches);
    std::swap(s.stream_decoder, inst.decoder);
    std::swap(s.stream_tokens, inst.tokens);
    // A kept chunk graph reads the cache tensors it was built with.
    s.chunk_graph.forget();
}

// Must run after swap_stream has put the speaker's empty state into the session, since it sets up
// whatever caches and decoder the session holds at that moment. The cache buffer is zeroed, so the
// first chunk sees zeros as its left context.
int start_stream(ParakeetSession &s, const ParakeetModel &m) {
    if (int st = init_streaming_caches(s, m)) return st;
    ParakeetStreamingCaches &c = s.streaming_caches;
    if (c.cache_buffer != nullptr) ggml_backend_buffer_clear(c.cache_buffer, 0);
    reset_streaming_decoder_state(s, m);
    c.att_left = m.hparams.att_context_left;
    c.att_right = m.hparams.att_context_right;
    c.cache_len = 0;
    c.chunk_index = 0;
    return TRANSCRIBE_OK;
}

} // namespace

// The table is frame-major, one row of speakers per frame. Nothing is checked here, so callers
// must clip both indices first.
float DiarOutput::at(int64_t frame, int speaker) const {
    return probs[static_cast<size_t>(frame) * static_cast<size_t>(speakers) + static_cast<size_t>(speaker)];
}

// Highest probability over the half-open range from..to, clipped to the frames that exist. The
// first value is taken as it is instead of being compared with 0; an empty range gives 0.
float DiarOutput::peak(int speaker, int64_t from, int64_t to) const {
    float best = 0.0f;
    bool any = false;
    for (int64_t f = std::max<int64_t>(from, 0); f < std::min<int64_t>(to, frames); ++f) {
        best = any ? std::max(best, at(f, speaker)) : at(f, speaker);
        any = true;
    }
    return best;
}

// Gathers one speaker's values into contiguous memory, so that a chunk's activity can later be
// passed as a plain pointer into the vector.
std::vector<float> DiarOutput::column(int speaker) const {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) v[static_cast<size_t>(f)] = at(f, speaker);
    return v;
}

// One frame strictly above the threshold is enough. The indices come out ascending, which fixes
// the order of the passes and, through the stable sort of the merge, the order of segments that
// start together.
std::vector<int> active_speakers(const DiarOutput &d) {
    std::vector<int> out;
    for (int s = 0; s < d.speakers; ++s) {
        if (d.frames > 0 && d.peak(s, 0, d.frames) > kSpeakerActive) out.push_back(s);
    }
    return out;
}

// Marks with 1 each frame where some active speaker other than the target is above the threshold.
// The target's own activity plays no part, so overlapped speech is marked too.
std::vector<float> background_activity(const DiarOutput &d, const std::vector<int> &active, int target) {
    std::vector<float> bg(static_cast<size_t>(d.frames), 0.0f);
    for (int f = 0; f < d.frames; ++f) {
        for (int other : active) {
            if (other != target && d.at(f, other) > kSpeakerActive) bg[static_cast<size_t>(f)] = 1.0f;
        }
    }
    return bg;
}

// Covers one chunk only: entry j stands for diarizer frame N + j, and frames outside the recording
// stay 0. m is a number of speakers, not a list, so columns 0 to m - 1 are tested whoever is
// speaking; with m = 2 these are columns 0 and 1.
std::vector<float> compat_background(const DiarOutput &d, int64_t N, int P, int m, int target) {
    std::vector<float> bg(static_cast<size_t>(std::max(P, 0)), 0.0f);
    for (int j = 0; j < P; ++j) {
        const int64_t f = N + j;
        if (f < 0 || f >= d.frames) continue;
        for (int t = 0; t < std::min(m, d.speakers); ++t) {
            if (t != target && d.at(f, t) > kSpeakerActive) bg[static_cast<size_t>(j)] = 1.0f;
        }
    }
    return bg;
}

// Lists the frames a one-shot pass keeps, in whole chunks. A chunk stays when the speaker is
// active in it or in the chunk before, the same rule the streaming passes use. With 10 frames,
// chunk 4 and activity only at frame 5, chunk 0 is dropped and chunks 1 and 2 are kept.
std::vector<int32_t> offline_keep_list(const std::vector<float> &activity, int chunk) {
    std::vector<int32_t> keep;
    const auto O = static_cast<int64_t>(activity.size());
    if (chunk < 1 || O < 1) return keep;
    const int64_t n = (O + chunk - 1) / chunk;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t from = std::max<int64_t>((i - 1) * chunk, 0), to = std::min<int64_t>(O, (i + 1) * chunk);
        float best = 0.0f;
        for (int64_t f = from; f < to; ++f) best = std::max(best, activity[static_cast<size_t>(f)]);
        if (!(best > kSpeakerActive)) continue;
        // The last chunk's range also includes the index just past the activity: with 10 frames
        // and chunk 4 it adds 8, 9 and 10. Code that indexes activity through this list has to
        // allow for that.
        const int64_t last = i == n - 1 ? to : to - 1;
        for (int64_t f = i * chunk; f <= last; ++f) keep.push_back(static_cast<int32_t>(f));
    }
    return keep;
}

// Maps times from the shortened audio back to the recording, with q milliseconds per frame. A
// start goes to the beginning of its kept frame and an end to the end of its frame; times past the
// list use its last entry.
void remap_compressed_times(SpeakerDecode &d, int64_t q, const std::vector<int32_t> &keep) {
    if (q < 1 || keep.empty()) return;
    const auto m = static_cast<int64_t>(keep.size());
    const auto start = [&](int64_t t) { return q * keep[static_cast<size_t>(std::min(m - 1, std::max<int64_t>(t, 0) / q))]; };
    const auto end = [&](int64_t t) {
        // An end on a frame boundary belongs to the frame before it, hence the minus one. With q =
        // 80 and kept frames 0, 1, 8, 9, an end of 160 stays 160; without it the end would go
        // through frame 8 and become 720.
        return q + q * keep[static_cast<size_t>(std::min(m - 1, (std::max<int64_t>(t, 1) - 1) / q))];
    };
    for (auto &t : d.tokens) t.t0_ms = start(t.t0_ms), t.t1_ms = end(t.t1_ms);
    for (auto &w : d.words) w.t0_ms = start(w.t0_ms), w.t1_ms = end(w.t1_ms);
    for (auto &g : d.segments) g.t0_ms = start(g.t0_ms), g.t1_ms = end(g.t1_ms);
}

// Interleaves the speakers' segments by start time and rebuilds the token, word and segment
// indices for the joint lists. The decodes are used up.
void merge_speaker_decodes(transcribe_session &s, std::vector<SpeakerDecode> &decodes, const DiarOutput &d,
                           double frame_ms, int32_t timestamps) {
    s.clear_result();
    struct SegRef {
        const SpeakerDecode *decode;
        size_t segment;
    };
    // These references point into decodes, which must therefore not change size until the merge
    // loop is done.
    std::vector<SegRef> refs;
    for (const SpeakerDecode &sd : decodes) {
        for (size_t i = 0; i < sd.segments.size(); ++i) refs.push_back({&sd, i});
    }
    std::stable_sort(refs.begin(), refs.end(), [](const SegRef &a, const SegRef &b) {
        return a.decode->segments[a.segment].t0_ms < b.decode->segments[b.segment].t0_ms;
    });
    const auto join = [](std::string &into, const std::string &part) {
        if (part.empty()) return;
        if (!into.empty()) into += ' ';
        into += part;
    };
    for (const SegRef &r : refs) {
        const SpeakerDecode &sd = *r.decode;
        const transcribe_session::SegmentEntry &seg = sd.segments[r.segment];
        // The sizes before this segment is appended are the new positions of its first word and
        // token; the index shifts below depend on them, so they are read first.
        const auto sg = static_cast<int32_t>(s.segments.size()), wd = static_cast<int32_t>(s.words.size()),
                   tk = static_cast<int32_t>(s.tokens.size());
        for (int32_t i = 0; i < seg.n_tokens; ++i) {
            const auto at = static_cast<size_t>(seg.first_token + i);
            if (at >= sd.tokens.size()) break;
            transcribe_session::TokenEntry t = sd.tokens[at];
            t.segment = sg;
            // Word indices count within the speaker's own decode. With first_word 5 and 12 words
            // already merged, word 6 becomes 13. A negative index means no word and is kept.
            if (t.word >= 0) t.word += wd - seg.first_word;
            s.tokens.push_back(std::move(t));
        }
        for (int32_t i = 0; i < seg.n_words; ++i) {
            const auto at = static_cast<size_t>(seg.first_word + i);
            if (at >= sd.words.size()) break;
            transcribe_session::WordEntry w = sd.words[at];
            w.segment = sg;
            w.first_token += tk - seg.first_token;
            s.words.push_back(std::move(w));
        }
        transcribe_session::SegmentEntry merged = seg;
        merged.first_word = wd;
        merged.first_token = tk;
        // Speakers are numbered from 1 in the result, from 0 in the decodes.
        merged.speaker = sd.speaker + 1;
        s.segments.push_back(std::move(merged));
        join(s.full_text, seg.text);
        // The raw text belongs to the whole decode, so it is added once, with the speaker's first
        // segment.
        if (r.segment == 0) join(s.raw_text, sd.raw_text);
    }
    decodes.clear();
    // The speaker segments come straight from the diarizer's probabilities, not from the decoded
    // text, so they do not depend on what each pass recognised.
    if (d.probs != nullptr && d.frames > 0 && d.speakers > 0) {
        probs_to_segments(d.probs, d.frames, d.speakers, frame_ms, s.speaker_segments);
    }
    // The passes all run with automatic timestamps; the caller's choice is applied once, to the
    // merged result, with automatic taken as token level.
    apply_timestamp_kind(s, timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? TRANSCRIBE_TIMESTAMPS_TOKEN : timestamps);
    s.has_result = true;
}

// Read on each call, and only the exact value "masked" selects the mode; anything else leaves the
// speaker and background masks in use.
bool multitalker_masked_mode() {
    const char *mode = std::getenv("TRANSCRIBE_MULTITALKER_MODE");
    return mode != nullptr && std::strcmp(mode, "masked") == 0;
}

bool multitalker_offline() { return std::getenv("TRANSCRIBE_MULTITALKER_OFFLINE") != nullptr; }

// Computes the mel features once, then walks the recording chunk by chunk and feeds each chunk to
// the streams of the speakers active around it. Afterwards each stream's tokens are put back on
// the recording's frames and built into a decode.
int run_streaming_passes(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                         const transcribe_run_params *params, const DiarOutput &d, const std::vector<int> &active,
                         bool diarize_mode, std::vector<SpeakerDecode> &out, int64_t &mel_us, int64_t &encode_us,
                         int64_t &decode_us) {
    if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARG;
    TalkClock::time_point start = TalkClock::now();
    std::vector<float> feats;
    int32_t n_mels = 0, F = 0;
    const transcribe_status mst = m.mel->compute(pcm, static_cast<uint64_t>(n), feats, n_mels, F, 0, 0);
    if (mst != TRANSCRIBE_OK) return mst;
    mel_us += talk_elapsed_us(start);

    const ParakeetHParams &hp = m.hparams;
    // A chunk is c = R + 1 encoder frames. The first takes f0 + R * sub mel frames and later ones
    // c * sub: with R = 3, sub = 8 and f0 = 1 that is 25, then 32 each.
    const int64_t R = hp.att_context_right, c = R + 1, sub = hp.subsampling_factor, f0 = hp.sampling_frames_first,
                  pre = hp.pre_encode_cache_size, drop = hp.drop_extra_pre_encoded;
    const int64_t O = d.frames;
    std::vector<Inst> insts(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        insts[i].speaker = active[i];
        insts[i].spk_activity = d.column(active[i]);
        insts[i].bg_activity = background_activity(d, active, active[i]);
    }
    // The chunks read the run's language prompt through the stream's parameters; the caller's
    // stream, if any, gets its own back afterwards.
    const transcribe_run_params saved_stream_params = s.stream_params;
    if (params != nullptr) s.stream_params = *params;

    start = TalkClock::now();
    int st = TRANSCRIBE_OK;
    std::vector<float> window;
    // H is the mel frame where the next later chunk starts. It begins at the end of the first
    // chunk, which is why it is not advanced after k = 0.
    int64_t H = f0 + R * sub;
    for (int64_t k = 0; st == TRANSCRIBE_OK; ++k) {
        const int64_t from = k == 0 ? 0 : H, to = std::min<int64_t>(F, k == 0 ? f0 + R * sub : H + c * sub);
        // Later chunks are preceded by p mel frames of lookback, so W is the width of the window
        // and to - from the part that is new.
        const int64_t p = k == 0 ? 0 : pre, W = to - from + p;
        if (to <= from || W <= 0 || W > INT32_MAX / 4) break;
        // Leaves by break, not return, so that the caller's stream parameters are restored below.
        if (abort_requested(s)) {
            st = TRANSCRIBE_ERR_ABORTED;
            break;
        }
        // N is the chunk's first diarizer frame and P how many the diarizer has for it, which can
        // be zero or less at the end of the recording. Activity is judged over the previous chunk
        // and this one, so a stream runs one chunk past its speaker's last activity. With c = 4
        // and k = 2, N is 8 and the range is 4 to 11.
        const int64_t N = k * c, P = std::min(O - N, c);
        const int64_t act_from = std::max<int64_t>((k - 1) * c, 0), act_to = std::min(O, (k + 1) * c);
        std::vector<int> speaking;
        if (act_from < act_to) {
            for (const Inst &inst : insts) {
                if (d.peak(inst.speaker, act_from, act_to) > kSpeakerActive) speaking.push_back(inst.speaker);
            }
        }
        for (Inst &inst : insts) {
            if (std::find(speaking.begin(), speaking.end(), inst.speaker) == speaking.end()) continue;
            window.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(W), 0.0f);
            for (int b = 0; b < n_mels; ++b) {
                for (int64_t i = 0; i < W; ++i) {
                    // The lookback can reach before the start of the recording; those columns keep
                    // the zeros they were filled with.
                    const int64_t g = from - p + i;
                    if (g >= 0 && g < F) {
                        window[static_cast<size_t>(b * W + i)] = feats[static_cast<size_t>(int64_t{b} * F + g)];
                    }
                }
            }
            const float *spk = nullptr, *bg = nullptr;
            int n_mask = 0;
            std::vector<float> compat;
            if (!diarize_mode) {
                // Masked mode alters the features and passes no masks to the encoder. A new mel
                // frame takes the activity of the encoder frame it falls in: with N = 8, p = 9 and
                // sub = 8, column 17 asks frame 9. Lookback columns and frames past the diarizer's
                // end count as inactive.
                mask_speaker_features(window.data(), n_mels, W, kSilenceLogMel, [&](int64_t i) {
                    if (i < p) return false;
                    const int64_t g = N + (i - p) / std::max<int64_t>(sub, 1);
                    return g < O && inst.spk_activity[static_cast<size_t>(g)] > kSpeakerActive;
                });
            } else if (P >= 1) {
                // N + P never exceeds the diarizer's frame count, so these pointers cover P valid
                // entries. When P is below 1 the chunk still runs, with null masks.
                spk = inst.spk_activity.data() + N;
                bg = inst.bg_activity.data() + N;
                if (reference_background_compat()) {
                    compat = compat_background(d, N, static_cast<int>(P), static_cast<int>(speaking.size()), inst.speaker);
                    bg = compat.data();
                }
                n_mask = static_cast<int>(P);
            }
            swap_stream(s, inst);
            // A stream starts at the first chunk where its speaker counts as speaking, which may
            // be well into the recording.
            if (!inst.initialised) st = start_stream(s, m);
            if (st == TRANSCRIBE_OK) {
                const int64_t before = s.stream_decoder.frame_offset;
                st = emit_streaming_chunk(s, m, window.data(), static_cast<int>(W), k == 0 ? 0 : static_cast<int>(drop),
                                          static_cast<int>(to - from), spk, bg, n_mask);
                if (st == TRANSCRIBE_OK) {
                    // The decoder's frame counter tells how many frames this chunk emitted, and
                    // each is recorded under its place in the recording. With 4 frames per chunk
                    // and a speaker present in chunks 0 and 3, the map is 0 to 3, 12 to 15, and
                    // decoder frame 5 means frame 13.
                    for (int64_t e = 0; e < s.stream_decoder.frame_offset - before; ++e) {
                        inst.frame_map.push_back(static_cast<int32_t>(N + e));
                    }
                }
            }
            // Swapped back before the status is examined, so a failed chunk also leaves the
            // session with its own stream.
            swap_stream(s, inst);
            inst.initialised = true;
            if (st != TRANSCRIBE_OK) break;
        }
        if (k >= 1) H += c * sub;
        const int64_t next = k == 0 ? f0 + R * sub : H;
        if (next >= F) break;
    }
    // This counts the whole chunk loop, decoding included; decode_us gets only the building of the
    // results below.
    encode_us += talk_elapsed_us(start);
    s.stream_params = saved_stream_params;
    if (st != TRANSCRIBE_OK) return st;

    start = TalkClock::now();
    for (Inst &inst : insts) {
        if (inst.tokens.empty()) continue;
        const auto n_map = static_cast<int64_t>(inst.frame_map.size());
        for (TdtToken &t : inst.tokens) {
            // Must precede the building of the result, which takes its frames from these tokens.
            // The index is clamped to the map's ends.
            if (n_map > 0) t.frame = inst.frame_map[static_cast<size_t>(std::min<int64_t>(n_map - 1, std::max(t.frame, 0)))];
        }
        transcribe_run_params p{};
        transcribe_run_params_init(&p);
        if (params != nullptr) p = *params;
        p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
        s.clear_result();
        s.raw_tokens = std::move(inst.tokens);
        build_result_from_raw_tokens(s, m, &p);
        out.push_back(take_session_result(s, inst.speaker));
    }
    decode_us += talk_elapsed_us(start);
    return TRANSCRIBE_OK;
}

// Runs the embedded diarizer over the whole recording. The output does not own its probabilities:
// they stay in the session's diarizer scratch and must be used before that scratch is run again or
// freed.
int diarize_recording(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n, DiarOutput &out,
                      double &frame_ms, int64_t &diar_us) {
    if (!m.diarizer || !m.diar_mel) return TRANSCRIBE_ERR_INVALID_ARG;
    const ParakeetHParams &hp = m.hparams;
    const sortformer::SortformerEmbedded &dz = *m.diarizer;
    // Speakers are decoded on the chunk grid of the speech model's right context.
    if (hp.att_context_right < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet multitalker: needs a right attention context of 0 or more frames "
                                      "(att_context_right=%d)",
                hp.att_context_right);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    std::vector<float> dfeats;
    int32_t d_mels = 0, d_frames = 0;
    const transcribe_status mst = m.diar_mel->compute(pcm, static_cast<uint64_t>(n), dfeats, d_mels, d_frames, 0, 0);
    if (mst != TRANSCRIBE_OK) return mst;
    if (int st = session_scheduler(s, m, "parakeet multitalker")) return st;

    sortformer::SortformerStreamParams sp = sortformer::resolve_stream_params(dz.hparams, 0);
    const int32_t R = hp.att_context_right, sub = hp.subsampling_factor;
    // The chunk length and the three sync values repeat the figures run_streaming_passes derives
    // from the speech model. This keeps the two on one grid, so that diarizer frame f can be used
    // as encoder frame f; a change to one side needs the same change on the other.
    sp.chunk_len = R + 1;
    sp.left_context = 0;
    sp.right_context = 0;
    sp.fifo_len = 188;
    sp.spkcache_len = 188;
    sp.update_period = 188;
    sp.sync_first_frames = hp.sampling_frames_first + R * sub;
    sp.sync_lookback_frames = hp.pre_encode_cache_size;
    sp.sync_drop_frames = hp.drop_extra_pre_encoded;

    if (!s.diar_scratch) s.diar_scratch = std::make_unique<sortformer::DiarStreamScratch>();
    const TalkClock::time_point start = TalkClock::now();
    {
        const DumpPrefix prefix("mt.diar");
        const int st = sortformer::run_diar_streaming_core(*s.diar_scratch, dz.hparams, dz.geometry, dz.enc, dz.diar,
                                                           m.backend_name.c_str(), s.sched, s.n_threads, sp,
                                                           dfeats.data(), d_mels, d_frames, &s);
        if (st != TRANSCRIBE_OK) return st;
    }
    diar_us += talk_elapsed_us(start);

    const int S = dz.hparams.max_speakers;
    const int64_t factor = dz.hparams.subsampling_factor >= 1 ? dz.hparams.subsampling_factor : 8;
    const sortformer::SortformerStreamState &ds = s.diar_scratch->state;
    const int64_t rows = S > 0 ? static_cast<int64_t>(ds.out_preds.size()) / S : 0;
    // The smallest of three counts: the frames the mel length calls for, rounded up (1001 at
    // factor 8 gives 126), those emitted, and the complete rows stored. No reader can then go past
    // the stored table.
    const int64_t O = std::min<int64_t>({(d_frames + factor - 1) / factor, ds.emitted_frames, rows});
    out = DiarOutput{ds.out_preds.data(), static_cast<int>(std::max<int64_t>(O, 0)), S};
    frame_ms = static_cast<double>(dz.hparams.frame_hop) * 1000.0 / dz.hparams.sample_rate;
    if (debug::enabled()) {
        const int64_t shape[2] = {out.frames, S};
        debug::dump_host_f32("mt.diar.probs", out.probs, int64_t{out.frames} * S, shape, 2, "diarize");
    }
    return TRANSCRIBE_OK;
}

int run_multitalker(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                    const transcribe_run_params *params) {
    if (!m.diarizer || !m.diar_mel || !m.mel) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    const bool diarize_mode = !multitalker_masked_mode();
    DiarOutput out;
    double frame_ms = 0;
    int64_t diar_us = 0;
    if (int st = diarize_recording(s, m, pcm, n, out, frame_ms, diar_us)) return st;
    const int32_t R = m.hparams.att_context_right;

    const std::vector<int> active = active_speakers(out);
    // No active speaker is a success with an empty result, and the diarizer's time is still
    // reported.
    if (active.empty()) {
        s.clear_result();
        s.mel_us = 0;
        s.encode_us = diar_us;
        s.decode_us = 0;
        s.returned_timestamp_kind = 0;
        s.has_result = true;
        return TRANSCRIBE_OK;
    }

    std::vector<SpeakerDecode> decodes;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    if (multitalker_offline()) {
        // Whole milliseconds per frame. Loading refuses a diarizer frame shorter than 1 ms, so q
        // is at least 1 and the remapping takes effect.
        const auto q = static_cast<int64_t>(frame_ms);
        for (int spk : active) {
            MultitalkerPass pass;
            pass.diarize_mode = diarize_mode;
            pass.spk_activity = out.column(spk);
            pass.bg_activity = background_activity(out, active, spk);
            if (diarize_mode) {
                // Uses the streaming chunk length, R + 1. Masked mode leaves the list empty, and
                // so needs no remapping afterwards.
                pass.keep_frames = offline_keep_list(pass.spk_activity, R + 1);
                if (pass.keep_frames.empty()) continue;
            }
            transcribe_run_params p{};
            transcribe_run_params_init(&p);
            if (params != nullptr) p = *params;
            p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
            s.clear_result();
            char name[32];
            std::snprintf(name, sizeof(name), "mt.spk%d", spk);
            int st = TRANSCRIBE_OK;
            {
                const DumpPrefix prefix(name);
                st = run_one_shot_inner(s, m, pcm, n, &p, &pass);
            }
            // The decodes gathered so far are dropped with the failed pass, so no result for only
            // some of the speakers is left behind.
            if (st != TRANSCRIBE_OK) {
                s.clear_result();
                return st;
            }
            // Read before take_session_result, which clears the session's result.
            const int64_t pass_mel = s.mel_us, pass_enc = s.encode_us, pass_dec = s.decode_us;
            SpeakerDecode sd = take_session_result(s, spk);
            if (diarize_mode) remap_compressed_times(sd, q, pass.keep_frames);
            decodes.push_back(std::move(sd));
            mel_us += pass_mel;
            encode_us += pass_enc;
            decode_us += pass_dec;
        }
    } else {
        const int st = run_streaming_passes(s, m, pcm, n, params, out, active, diarize_mode, decodes, mel_us, encode_us,
                                            decode_us);
        if (st != TRANSCRIBE_OK) {
            s.clear_result();
            return st;
        }
    }
    merge_speaker_decodes(s, decodes, out, frame_ms,
                          params != nullptr ? params->timestamps : int32_t{TRANSCRIBE_TIMESTAMPS_AUTO});
    s.mel_us = mel_us;
    // Diarization is counted as encoding time.
    s.encode_us = encode_us + diar_us;
    s.decode_us = decode_us;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::parakeet
