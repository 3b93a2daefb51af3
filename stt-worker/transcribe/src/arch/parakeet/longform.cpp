/*
 * Plans where a long recording is cut, runs the pieces through the one-shot path and joins their
 * results. run_longform drives it: pause_segments asks BlockScanner for the speech in one scan
 * block after another, turns that speech into pauses and picks cuts, which become sample ranges of
 * the whole recording. The pieces then pass one by one through the same session, so each result is
 * moved into a separate set before the next piece clears it. The choice of path and the cutting
 * share one set of parameters and one rounding from seconds to samples.
 */
#include "arch/parakeet/longform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/masks.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/transcript.h"
#include "arch/parakeet/vad_head.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {

namespace longform {

namespace {

int64_t seconds_to_samples(double seconds, const Params &p) { return round_half_even(seconds * p.sample_rate); }

// The length scan_block_sizes sets aside for the end of the recording. With the default durations
// at 16 kHz it is the larger of 1600 and 8000 samples, so 8000; the floor of 4 keeps it positive
// even when the durations or the rate are zero.
int64_t tail_samples(const Params &p) {
    return std::max({seconds_to_samples(p.short_block_seconds, p), seconds_to_samples(p.min_block_seconds, p),
                     int64_t{4}});
}

// A region counts when it overlaps the stretch from 0 to `before`; one that starts exactly at
// `before` belongs to the next piece.
bool holds_speech(const std::vector<Span> &regions, double before) {
    return std::any_of(regions.begin(), regions.end(),
                       [before](const Span &r) { return r.second > 0.0 && r.first < before; });
}

} // namespace

// nearbyint follows the current rounding mode; in the default mode halves go to the even
// neighbour, so 0.5 gives 0 and 2.5 gives 2.
int64_t round_half_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// The limit is inclusive and matches the early return in pause_segments: with 30 s at 16 kHz,
// 480000 samples still fit and 480001 do not.
bool fits_one_segment(int64_t samples, const Params &p) {
    return seconds_to_samples(p.max_segment_seconds, p) >= samples;
}

// Splits the recording so that the last block is not a sliver. With 1920000-sample blocks and a
// tail of 8000, a recording of 1924000 samples gives 1916000 and 8000 instead of 1920000 and 4000.
// The sizes add up to `samples`; zero or fewer samples give an empty list.
std::vector<int64_t> scan_block_sizes(int64_t samples, const Params &p) {
    const int64_t block = seconds_to_samples(p.scan_block_seconds, p), tail = tail_samples(p);
    std::vector<int64_t> sizes;
    for (int64_t covered = 0; covered < samples;) {
        const int64_t r = samples - covered;
        int64_t b = r <= block ? r : std::min(block, r - tail);
        // Blocks shorter than the tail floor would leave nothing to cover; they still have to advance.
        if (b < 1) b = std::max<int64_t>(std::min(block, r), 1);
        sizes.push_back(b);
        covered += b;
    }
    return sizes;
}

// Turns frame probabilities into time spans: runs at or above the threshold are collected, runs
// separated by a short gap are merged, and only then are short regions dropped. The order matters:
// with 0.08 s frames and both limits at 0.1 s, a lone speech frame is dropped, but two of them
// with one quiet frame between merge into 0.24 s and stay.
std::vector<Span> speech_regions(const float *probs, int64_t count, const Params &p) {
    std::vector<Span> regions;
    if (count < 0 || (count > 0 && probs == nullptr)) return regions;
    int64_t start = -1;
    // The loop takes one step past the last frame, which counts as silence, so a run still open at
    // the end is closed too.
    for (int64_t i = 0; i <= count; ++i) {
        const bool speech = i < count && probs[i] >= p.speech_threshold;
        if (speech && start < 0) start = i;
        if (speech || start < 0) continue;
        const Span run{static_cast<double>(start) * p.frame_seconds, static_cast<double>(i) * p.frame_seconds};
        if (!regions.empty() && run.first - regions.back().second < p.min_gap_seconds) {
            regions.back().second = run.second;
        } else {
            regions.push_back(run);
        }
        start = -1;
    }
    std::erase_if(regions, [&p](const Span &r) { return r.second - r.first < p.min_speech_seconds; });
    return regions;
}

// Returns the complement of the speech within 0 to total_seconds, keeping stretches of at least
// min_pause_seconds. Without regions the whole stretch is one pause, if it is long enough.
std::vector<Span> pauses_from_speech(std::vector<Span> regions, double total_seconds, const Params &p) {
    // The small tolerance keeps a pause of exactly the minimum length from being lost to rounding
    // in the subtraction.
    const double shortest = p.min_pause_seconds - 1e-6;
    std::sort(regions.begin(), regions.end());
    std::vector<Span> pauses;
    double cursor = 0.0;
    for (const Span &r : regions) {
        if (r.first - cursor >= shortest) pauses.emplace_back(cursor, r.first);
        // Taking the maximum keeps the cursor from moving back when a region lies inside an
        // earlier one.
        cursor = std::max(cursor, r.second);
    }
    if (total_seconds - cursor >= shortest) pauses.emplace_back(cursor, total_seconds);
    return pauses;
}

// Picks the cut in seconds from the start of the uncut audio, preferring the latest pause so that
// pieces get long. With limits of 1 and 30 s, pauses (10, 11) and (28, 29) give 28.5. The result
// never exceeds max_segment_seconds, which pause_segments relies on to keep audio pending after a
// cut.
double next_cut(const std::vector<Span> &pauses, const Params &p) {
    const double lo = p.min_segment_seconds, hi = p.max_segment_seconds;
    const auto inside = [lo, hi](double t) { return t >= lo && t <= hi; };
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
        if (it->first >= lo && it->second <= hi) return (it->first + it->second) / 2.0;
    }
    // Reached when no pause lies wholly within the limits. A pause (29, 30.5) ends too late for
    // the first pass, but its middle, 29.75, is still allowed.
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
        if (inside((it->first + it->second) / 2.0)) return (it->first + it->second) / 2.0;
    }
    // No usable pause, either because speech runs on or because one silence is too long: a pause
    // (0, 120) has its middle at 60. The cut then falls at the maximum length.
    return hi;
}

// Cuts the recording while scanning it. `committed` is the first sample not yet cut off, `pending`
// the scanned samples after it, and their sum equals `offset` between steps. Regions are kept in
// seconds relative to `committed`. Pieces without speech are left out, so the segments are ordered
// but may have holes between them. A failing scan ends the work at once with its status, and `out`
// then holds the segments found so far.
int pause_segments(int64_t samples, const Params &p, const BlockScan &scan, std::vector<Segment> &out) {
    out.clear();
    if (samples <= 0) return TRANSCRIBE_OK;
    const int64_t max_samples = seconds_to_samples(p.max_segment_seconds, p);
    if (samples <= max_samples) {
        out.push_back({0, samples});
        return TRANSCRIBE_OK;
    }
    // Cuts of less than one sample would never advance; the loader refuses such files, this guards
    // the arithmetic for any caller.
    if (max_samples < 1 || p.sample_rate < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    const double rate = p.sample_rate;
    int64_t committed = 0, pending = 0, offset = 0, cuts = 0;
    std::vector<Span> regions, block;
    for (const int64_t length : scan_block_sizes(samples, p)) {
        block.clear();
        if (int st = scan(offset, length, block)) return st;
        // The block begins where the pending audio ends. With 20 s pending, a region at 1 to 3 s
        // of the block becomes 21 to 23 s. This must be computed before `pending` grows by the
        // block.
        const double shift = static_cast<double>(pending) / rate;
        for (const Span &r : block) regions.emplace_back(r.first + shift, r.second + shift);
        offset += length;
        pending += length;
        // One block can hold several segments, so cutting goes on until the rest fits into one;
        // that rest waits for the next block, whose pauses may offer a better cut.
        while (pending > max_samples) {
            const double cut_seconds = next_cut(pauses_from_speech(regions, static_cast<double>(pending) / rate, p), p);
            int64_t cut = round_half_even(cut_seconds * rate);
            // A cut that rounds to zero samples would repeat this loop forever, so a full-length
            // piece is taken instead.
            if (cut < 1) cut = max_samples;
            // Converted back from the rounded sample count, so that the regions shift by exactly
            // the audio removed.
            const double c = static_cast<double>(cut) / rate;
            if (holds_speech(regions, c)) out.push_back({committed, cut});
            std::vector<Span> kept;
            for (const Span &r : regions) {
                // Speech that crosses the cut is split: its remainder starts at 0 in the next
                // piece, and regions ending at or before the cut are dropped.
                if (r.second > c) kept.emplace_back(std::max(r.first - c, 0.0), r.second - c);
            }
            regions = std::move(kept);
            committed += cut;
            pending -= cut;
            ++cuts;
        }
    }
    // The remainder is at most one segment long here. It is kept only if it holds speech and
    // reaches min_audio_samples.
    if (cuts > 0 && pending >= p.min_audio_samples && holds_speech(regions, static_cast<double>(pending) / rate)) {
        out.push_back({committed, pending});
    }
    return TRANSCRIBE_OK;
}

} // namespace longform

namespace {

using LongClock = std::chrono::steady_clock;

int64_t long_elapsed_us(LongClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(LongClock::now() - start).count();
}

// A single-precision hyper-parameter as the double its printed form names (0.1f becomes 0.1).
double as_written(float v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", static_cast<double>(v));
    return std::strtod(text, nullptr);
}

// One block through the voice-activity head: its probabilities, kept for the dump, and its regions.
struct BlockScanner {
    // The references and the sample pointer are borrowed and must outlive the scanner.
    ParakeetSession &s;
    const ParakeetModel &m;
    const longform::Params &p;
    const float *pcm;
    // Counts the blocks that reach the head, not the ones too short for it, and numbers the dumps.
    int blocks = 0;
    std::vector<float> all_probs;

    // Serves as the BlockScan callback: `start` indexes the whole recording, while the regions
    // written to `out` count from the block's start.
    int operator()(int64_t start, int64_t length, std::vector<longform::Span> &out) {
        out.clear();
        const double seconds = static_cast<double>(length) / p.sample_rate;
        if (length < p.min_audio_samples) {
            // A block too short for the head is reported as speech from end to end, so its audio
            // is not lost as silence.
            out.emplace_back(0.0, seconds);
            return TRANSCRIBE_OK;
        }
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        const int block = blocks++;
        std::vector<float> mel;
        int32_t n_mels = 0, frames = 0;
        const auto count = static_cast<uint64_t>(length);
        if (int st = m.mel->compute(pcm + start, count, mel, n_mels, frames, 0, 0)) return st;
        // The context holds only tensor and graph descriptions (no_alloc is true); tensor data
        // gets its memory from the scheduler in scan_block.
        ggml_context *ctx = ggml_init({size_t{1} << 20, nullptr, true});
        if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        // Kept as a separate call so that the context is released on each of its return paths.
        const int st = scan_block(ctx, block, mel, n_mels, frames, length, seconds, out);
        release_context(ctx);
        return st;
    }

    int scan_block(ggml_context *ctx, int block, const std::vector<float> &mel, int32_t n_mels, int32_t frames,
                   int64_t length, double seconds, std::vector<longform::Span> &out) {
        const ParakeetHParams &hp = m.hparams;
        const VadBuild b = build_vad_graph(ctx, m.weights, hp, frames, m.backend_name.c_str());
        if (b.graph == nullptr || b.prob == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (int st = session_scheduler(s, m, "parakeet long-form")) return st;
        // Allocation has to come before the tensor writes below, since the inputs have no memory
        // until then.
        if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 0, -1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
        // Lengths after each halving stage. With a hop of 160 and length masking on, a
        // 16000-sample block gives 100, 50, 25 and 13 when the encoder style is not
        // chunked-limited.
        const std::array<int32_t, 4> stages = pre_encode_stage_lengths(hp, length, frames);
        // Writes ones to the first n entries and zeros to the rest, clamping n to the mask size; a
        // mask the graph does not have is skipped.
        const auto ones = [](ggml_tensor *mask, int64_t n) {
            if (mask == nullptr) return;
            std::vector<float> v(static_cast<size_t>(ggml_nelements(mask)), 0.0f);
            std::fill(v.begin(), v.begin() + std::clamp<int64_t>(n, 0, static_cast<int64_t>(v.size())), 1.0f);
            ggml_backend_tensor_set(mask, v.data(), 0, ggml_nbytes(mask));
        };
        // The first three masks take the lengths after stages 1 to 3; the last two are opened
        // completely, as INT64_MAX is clamped to their size.
        for (size_t i = 0; i < 3; ++i) ones(b.pre_encode_masks[i], stages[i + 1]);
        for (size_t i = 3; i < 5; ++i) ones(b.pre_encode_masks[i], INT64_MAX);
        configure_sched_n_threads(s.sched, s.n_threads);
        if (transcribe::compute_graph(s.sched, b.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet long-form: voice-activity compute failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
        std::vector<float> probs(static_cast<size_t>(b.prob->ne[1]));
        ggml_backend_tensor_get(b.prob, probs.data(), 0, probs.size() * sizeof(float));
        // Frames past the valid length come from padding and are cut off before they can count as
        // speech.
        probs.resize(static_cast<size_t>(std::clamp<int64_t>(stages[3], 0, static_cast<int64_t>(probs.size()))));
        if (debug::enabled()) dump_block(block, b, mel, n_mels, frames, probs);
        all_probs.insert(all_probs.end(), probs.begin(), probs.end());
        for (longform::Span r : longform::speech_regions(probs.data(), static_cast<int64_t>(probs.size()), p)) {
            // The last frame can reach past the audio: 13 frames of 0.08 s end at 1.04 s in a 1 s
            // block, so the end is held to the block's length.
            out.emplace_back(r.first, std::min(r.second, seconds));
        }
        return TRANSCRIBE_OK;
    }

    static void dump_block(int block, const VadBuild &b, const std::vector<float> &mel, int32_t n_mels,
                           int32_t frames, const std::vector<float> &probs) {
        // The prefix keeps the blocks apart in the dump; the push here needs the matching pop
        // below.
        const std::string prefix = "vad.b" + std::to_string(block) + ".";
        debug::push_name_prefix(prefix.c_str());
        const int64_t mel_shape[2] = {n_mels, frames};
        debug::dump_host_f32("mel", mel.data(), int64_t{n_mels} * frames, mel_shape, 2, "vad.mel");
        debug::dump_tensor("pre_encode", b.pre_encode_out, "vad.pre_encode");
        debug::dump_tensor("proj", b.proj, "vad.proj");
        debug::dump_tensor("ctx", b.ctx, "vad.ctx");
        const int64_t prob_shape[1] = {static_cast<int64_t>(probs.size())};
        debug::dump_host_f32("prob", probs.data(), prob_shape[0], prob_shape, 1, "vad.prob");
        debug::pop_name_prefix();
    }
};

} // namespace

// Derives the cutting parameters from the model. Fields not set here, such as min_block_seconds
// and min_audio_samples, keep the defaults of the struct.
longform::Params longform_params(const ParakeetHParams &hp) {
    longform::Params p;
    p.sample_rate = hp.sample_rate;
    // Duration of one output frame of the encoder: a hop of 160 at 16000 Hz with a subsampling
    // factor of 8 gives 0.08 s. A zero rate gives 0 instead of a division by zero.
    p.frame_seconds = hp.sample_rate > 0 ? static_cast<double>(hp.hop_length) / hp.sample_rate * hp.subsampling_factor
                                         : 0.0;
    // Stays single precision because it is compared with float probabilities; the durations below
    // take part in double arithmetic.
    p.speech_threshold = hp.vad_speech_threshold;
    p.min_speech_seconds = as_written(hp.vad_min_speech_seconds);
    p.min_gap_seconds = as_written(hp.vad_min_gap_seconds);
    p.max_segment_seconds = as_written(hp.seg_max_segment_seconds);
    p.min_segment_seconds = as_written(hp.seg_min_segment_seconds);
    p.min_pause_seconds = as_written(hp.seg_min_pause_seconds);
    p.scan_block_seconds = as_written(hp.seg_scan_block_seconds);
    return p;
}

void join_piece(transcribe_session::ResultSet &all, transcribe_session &piece, const longform::Segment &seg, int32_t rate) {
    const double start_ms = static_cast<double>(seg.start) * 1000.0 / rate;
    const double end_ms = static_cast<double>(seg.start + seg.length) * 1000.0 / rate;
    // A piece starting at sample 456000 at 16 kHz begins at 28500 ms, so a time of 1200 becomes
    // 29700, capped at the end of the piece.
    const auto place = [&](int64_t v) {
        return static_cast<int64_t>(std::round(std::min(end_ms, start_ms + static_cast<double>(v))));
    };
    // These offsets must be read before anything is appended, as they are the positions the
    // piece's first word, token and segment will take.
    const auto w = static_cast<int32_t>(all.words.size()), k = static_cast<int32_t>(all.tokens.size()),
               g = static_cast<int32_t>(all.segments.size());
    for (transcribe_session::TokenEntry &t : piece.tokens) {
        t.t0_ms = place(t.t0_ms);
        t.t1_ms = place(t.t1_ms);
        t.segment = g;
        // A negative index means the token has no word and must stay negative.
        if (t.word >= 0) t.word += w;
        all.tokens.push_back(std::move(t));
    }
    for (transcribe_session::WordEntry &x : piece.words) {
        x.t0_ms = place(x.t0_ms);
        x.t1_ms = place(x.t1_ms);
        x.segment = g;
        x.first_token += k;
        all.words.push_back(std::move(x));
    }
    for (transcribe_session::SegmentEntry &x : piece.segments) {
        x.t0_ms = place(x.t0_ms);
        x.t1_ms = place(x.t1_ms);
        x.first_word += w;
        x.first_token += k;
        all.segments.push_back(std::move(x));
    }
    // An empty text adds no space, so a piece without text leaves no double or leading blank.
    const auto append = [](std::string &to, const std::string &text) {
        if (text.empty()) return;
        if (!to.empty()) to += ' ';
        to += text;
    };
    append(all.full_text, piece.full_text);
    append(all.raw_text, piece.raw_text);
    all.mel_us += piece.mel_us;
    all.encode_us += piece.encode_us;
    all.decode_us += piece.decode_us;
}

bool needs_long_form(const ParakeetModel &m, int64_t samples) {
    return m.hparams.has_vad && !longform::fits_one_segment(samples, longform_params(m.hparams));
}

// Works in three steps: segmentation, one pass per piece, then the joined result moved into the
// session. On an abort or a failing piece the session is left cleared and the pieces already
// joined are discarded.
int run_longform(ParakeetSession &s, const ParakeetModel &m, const float *samples, int n,
                 const transcribe_run_params *params) {
    debug::init();
    if (!m.mel || samples == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const longform::Params p = longform_params(m.hparams);
    const LongClock::time_point start = LongClock::now();
    BlockScanner scanner{s, m, p, samples};
    std::vector<longform::Segment> segments;
    // Passed by reference because std::function would otherwise copy the scanner, and its block
    // count and probabilities are read afterwards.
    if (int st = longform::pause_segments(n, p, std::ref(scanner), segments)) return st;
    const int64_t segmentation_us = long_elapsed_us(start);
    if (debug::enabled()) {
        if (!scanner.all_probs.empty()) {
            const int64_t shape[1] = {static_cast<int64_t>(scanner.all_probs.size())};
            debug::dump_host_f32("vad.prob", scanner.all_probs.data(), shape[0], shape, 1, "vad.prob");
        }
        if (!segments.empty()) {
            std::vector<float> table;
            for (const longform::Segment &g : segments) {
                table.push_back(static_cast<float>(g.start));
                table.push_back(static_cast<float>(g.length));
            }
            const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
            debug::dump_host_f32("longform.segments", table.data(), static_cast<int64_t>(table.size()), shape, 2,
                                 "longform.segments");
        }
    }
    log_msg(TRANSCRIBE_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", scanner.blocks, segments.size());

    transcribe_run_params piece_params{};
    if (params != nullptr) piece_params = *params;
    // Pieces run with token timestamps whatever the caller asked for; the requested kind is
    // applied once, after joining.
    piece_params.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;

    // The joined result is built aside: each piece pass starts from a cleared session result.
    transcribe_session::ResultSet joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        s.clear_result(); // a stopped run leaves no piece behind
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        const std::string prefix = "seg." + std::to_string(i) + ".";
        debug::push_name_prefix(prefix.c_str());
        const longform::Segment &g = segments[i];
        const int st = run_one_shot_inner(s, m, samples + g.start, static_cast<int>(g.length), &piece_params);
        // Popped before the status check so that a failing piece does not leave its prefix behind.
        debug::pop_name_prefix();
        if (st != TRANSCRIBE_OK) {
            s.clear_result();
            return st;
        }
        join_piece(joined, s, g, p.sample_rate);
    }
    // Removes the last piece's leftovers, whose entries join_piece has moved from, before the
    // joined result takes their place.
    s.clear_result();
    s.tokens = std::move(joined.tokens);
    s.words = std::move(joined.words);
    s.segments = std::move(joined.segments);
    s.full_text = std::move(joined.full_text);
    s.raw_text = std::move(joined.raw_text);
    s.mel_us = joined.mel_us;
    // Time spent scanning for pauses is counted as encoding time.
    s.encode_us = joined.encode_us + segmentation_us;
    s.decode_us = joined.decode_us;
    // Without segments the call still succeeds, but has_result is not set here.
    if (!segments.empty()) {
        int32_t kind = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_TOKEN;
        if (kind == 1) kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
        apply_timestamp_kind(s, kind);
        s.has_result = true;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::parakeet
