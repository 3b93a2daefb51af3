// Buffered streaming: each window of left context, chunk and right context runs through the
// whole-utterance encoder under the chunk mask of the window, and only the chunk's frames are decoded.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/shared_cores.h"
#include "core/struct_layout.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {

namespace {

using WindowClock = std::chrono::steady_clock;

int64_t window_elapsed_us(WindowClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(WindowClock::now() - start).count();
}

// The widest window a request may span, as left plus chunk plus right context.
// resolve_buffered_stream_geom turns it into encoder frames: at 16000 Hz and 1280 samples per
// frame the limit is 16000 * 120 / 1280 = 1500 frames.
constexpr int64_t kBufferedWindowSeconds = 120;

// A window's dumps are named "stream.chunk.<window>." for as long as the window runs.
class WindowDumpPrefix {
public:
    // The destructor's pop keeps the prefix stack balanced on every early error return of
    // emit_buffered_chunk. Copying is deleted because a copy would pop the same prefix a second
    // time.
    explicit WindowDumpPrefix(int32_t window) {
        debug::push_name_prefix(("stream.chunk." + std::to_string(window) + ".").c_str());
    }
    ~WindowDumpPrefix() { debug::pop_name_prefix(); }
    WindowDumpPrefix(const WindowDumpPrefix &) = delete;
    WindowDumpPrefix &operator=(const WindowDumpPrefix &) = delete;
};

// An empty list yields 0 instead of dereferencing end(). For the chunk list that 0 is refused
// later, unless the caller asks for a chunk width of its own.
int32_t largest_choice(const std::vector<int32_t> &list) {
    return list.empty() ? 0 : *std::max_element(list.begin(), list.end());
}

bool listed(const std::vector<int32_t> &list, int32_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

std::string training_menu(const ParakeetHParams &hp) {
    std::string text;
    const std::pair<const char *, const std::vector<int32_t> *> parts[] = {
        {"L=", &hp.att_chunk_left_choices}, {" C=", &hp.att_chunk_chunk_choices}, {" R=", &hp.att_chunk_right_choices}};
    for (const auto &[label, list] : parts) {
        text += label;
        for (int32_t v : *list) text += std::to_string(v) + ",";
    }
    return text;
}

// Widened to 64 bits before the product. A subsampling factor of 8 with a hop of 160 gives 1280
// samples per encoder frame.
int64_t samples_per_frame(const ParakeetHParams &hp) { return int64_t{hp.subsampling_factor} * hp.hop_length; }

// Samples before this one are never read again: a window reaches back its left and right context
// from the consumed samples, and the final window keeps its full width by taking up to one chunk
// more of left context.
int64_t first_kept_sample(const ParakeetBufferedStream &b) {
    return b.consumed - (b.left_samples + b.chunk_samples + b.right_samples);
}

// Drops samples from the front in whole hops, so samples_dropped stays a multiple of the hop. With
// a hop of 160, 320 samples already dropped and a first kept sample of 1000, 680 / 160 gives 4
// hops: 640 samples go and samples_dropped becomes 960.
void trim_buffered_front(ParakeetSession &s, int64_t hop) {
    ParakeetBufferedStream &b = s.buffered;
    const int64_t first = first_kept_sample(b);
    if (hop < 1 || first <= b.samples_dropped) return;
    const int64_t k = (first - b.samples_dropped) / hop * hop;
    // Erasing more than is held would run past the end of the vector, so in that case nothing is
    // removed and samples_dropped keeps matching the front of stream_pcm.
    if (k <= 0 || k > static_cast<int64_t>(s.stream_pcm.size())) return;
    s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + k);
    b.samples_dropped += k;
}

// The stream position just past the last held sample, on the same scale as consumed: it counts the
// dropped samples too, so trimming the front does not change it.
int64_t buffered_end(const ParakeetSession &s) {
    return s.buffered.samples_dropped + static_cast<int64_t>(s.stream_pcm.size());
}

} // namespace

// Starts from the largest trained choice for L, C and R, lets the extension record override them
// one by one, then checks the result. The three outputs are written only after the checks pass, so
// an error leaves the caller's values alone.
int resolve_buffered_stream_geom(const ParakeetModel &m, const transcribe_stream_params *sp, bool notice,
                                 int32_t &left, int32_t &chunk, int32_t &right) {
    const ParakeetHParams &hp = m.hparams;
    int64_t L = largest_choice(hp.att_chunk_left_choices), C = largest_choice(hp.att_chunk_chunk_choices),
            R = largest_choice(hp.att_chunk_right_choices);
    const int64_t spf = samples_per_frame(hp);
    // The length of an encoder frame in milliseconds: 1280 samples at 16000 Hz give 80. Both max
    // calls keep a divisor from being zero, here and in the modulo below.
    const int32_t F = static_cast<int32_t>(std::max<int64_t>(spf * 1000 / std::max(hp.sample_rate, 1), 1));
    const void *ext = sp != nullptr ? sp->ext : nullptr;
    if (int st = transcribe_ext_check(ext, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND,
                                      layout::kMinParakeetBufferedStreamExt)) {
        return st;
    }
    // The record is copied out only after the extension check has accepted it, and through memcpy,
    // so the pointer needs no particular alignment.
    if (ext != nullptr) {
        transcribe_parakeet_buffered_stream_ext rec;
        std::memcpy(&rec, ext, sizeof rec);
        const int32_t asked[3] = {rec.left_ms, rec.chunk_ms, rec.right_ms};
        int64_t *fields[3] = {&L, &C, &R};
        for (int i = 0; i < 3; ++i) {
            if (asked[i] == -1) continue;
            // With 80 ms frames, 160 becomes 2 frames and 0 stays 0, while 100 leaves a remainder
            // of 20 and is refused. The value is not rounded, so a caller gets exactly the width
            // it asked for or an error.
            if (asked[i] < -1 || asked[i] % F != 0) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select "
                        "the model default; otherwise the value must be 0 or a positive exact multiple of the %d ms "
                        "encoder frame.",
                        rec.left_ms, rec.chunk_ms, rec.right_ms, F);
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
            *fields[i] = asked[i] / F;
        }
    }
    // A chunk of 0 ms passes the multiple test above, but a window without a chunk would never
    // advance the stream. Left and right may be 0.
    if (C < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet buffered: requested chunk = %d encoder frames (%d ms); the chunk must be at least one %d ms "
                "encoder frame",
                static_cast<int>(C), static_cast<int>(C * F), F);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The spf test comes first because the division after it needs a nonzero divisor. The sum is
    // taken in 64 bits, so three large widths cannot wrap around and slip under the limit.
    if (spf < 1 || L + C + R > int64_t{hp.sample_rate} * kBufferedWindowSeconds / spf) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames spans more than the %.0f s "
                "buffered-window limit (left + chunk + right)",
                static_cast<int>(L), static_cast<int>(C), static_cast<int>(R), static_cast<double>(kBufferedWindowSeconds));
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    left = static_cast<int32_t>(L);
    chunk = static_cast<int32_t>(C);
    right = static_cast<int32_t>(R);
    // Widths outside the trained lists are allowed; the notice flag decides whether that is
    // logged, so a caller can check a geometry quietly.
    if (notice && (!listed(hp.att_chunk_left_choices, left) || !listed(hp.att_chunk_chunk_choices, chunk) ||
                   !listed(hp.att_chunk_right_choices, right))) {
        log_msg(TRANSCRIBE_LOG_INFO,
                "parakeet buffered: (L, C, R) = (%d, %d, %d) encoder frames is outside the training menu (%s); running "
                "it as requested",
                left, chunk, right, training_menu(hp).c_str());
    }
    return TRANSCRIBE_OK;
}

int buffered_stream_begin(ParakeetSession &s, const ParakeetModel &m, const transcribe_stream_params *sp) {
    int32_t L = 0, C = 0, R = 0;
    // Resolved before anything is written to the session, so a refused request leaves the previous
    // stream state as it was.
    if (int st = resolve_buffered_stream_geom(m, sp, true, L, C, R)) return st;
    const int64_t spf = samples_per_frame(m.hparams);
    ParakeetBufferedStream &b = s.buffered;
    // The whole record is replaced, which also clears the counters left by an earlier stream. The
    // widths are then stored twice, in frames for the attention mask and in samples for cutting
    // the audio.
    b = ParakeetBufferedStream{};
    b.left_frames = L;
    b.chunk_frames = C;
    b.right_frames = R;
    b.left_samples = L * spf;
    b.chunk_samples = C * spf;
    b.right_samples = R * spf;
    s.buffered_mode = true;
    s.stream_pcm.clear();
    s.stream_tokens.clear();
    s.stream_tokens_published = 0;
    s.pending_feeds.clear();
    // The decoder state has to restart together with the audio counters; otherwise the first
    // window would continue from the last token and frame offset of the previous stream.
    reset_streaming_decoder_state(s, m);
    return TRANSCRIBE_OK;
}

int emit_buffered_chunk(ParakeetSession &s, const ParakeetModel &m, int64_t new_samples, bool final,
                        int64_t right_padding) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const ParakeetHParams &hp = m.hparams;
    const int64_t spf = samples_per_frame(hp);
    if (spf < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    ParakeetBufferedStream &b = s.buffered;
    const int64_t Ls = b.left_samples, Cs = b.chunk_samples, Rs = b.right_samples;
    // pending is audio that earlier windows saw as right context but did not decode. With C and R
    // of 2 frames, the first window brings 4 new frames, decodes 2 and leaves 2 pending; the next
    // brings 2, decodes the pending 2 and again leaves 2.
    const int64_t total = b.pending + new_samples;
    int64_t chunk = 0;
    if (final) {
        // The last window has no later one to hand audio to, so its chunk takes the pending
        // samples and everything new, which can be longer or shorter than the configured chunk.
        chunk = total;
        b.pending = 0;
    } else {
        chunk = Cs;
        b.pending = total - Cs;
    }
    // The old context plus the old span is the possible left context, and excess is what must go.
    // In frames with L=4, C=2, R=2, the context grows 0, 2, 4 and then stays at 4. If a final
    // window follows with 1 new frame, the chunk is 3, excess is 4 + 2 - 2 + 3 + 0 - 6 = 1 and the
    // context becomes 5, making up for the short remainder.
    const int64_t excess = std::max<int64_t>(0, b.context + b.span - Cs + chunk + b.pending - (Ls + Rs));
    b.context = b.context + b.span - excess;
    b.span = chunk + right_padding;
    const int64_t window = b.context + chunk + right_padding + b.pending;
    // The window is placed from its end backwards. In the example above, 10 consumed frames plus 1
    // new and 2 of padding end at 13, and a window of 5 + 3 + 2 = 10 starts at 3.
    const int64_t end = b.consumed + new_samples + right_padding, start = end - window;
    std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(window, 0)), 0.0f);
    for (int64_t i = 0; i < window; ++i) {
        // Turns a stream position into an index into stream_pcm, whose front has been trimmed.
        // Positions outside the held samples, such as the right padding, keep the zero the vector
        // was filled with.
        const int64_t at = start + i - b.samples_dropped;
        if (at >= 0 && at < static_cast<int64_t>(s.stream_pcm.size())) audio[static_cast<size_t>(i)] = s.stream_pcm[static_cast<size_t>(at)];
    }
    const WindowDumpPrefix prefix(b.windows);
    const bool dumps = debug::enabled();
    if (dumps) {
        const int64_t shape[1] = {window};
        debug::dump_host_f32("audio_in", audio.data(), window, shape, 1, "buffered_streaming.audio_in");
    }

    WindowClock::time_point t0 = WindowClock::now();
    int32_t n_mels = 0, F = 0;
    const transcribe_status mst = m.mel->compute(audio.data(), audio.size(), s.features, n_mels, F, 0, 0);
    s.mel_us += window_elapsed_us(t0);
    if (mst != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", transcribe_status_string(mst));
        return mst;
    }
    if (!fresh_compute_context(s)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // valid_frames counts the whole encoder frames in the window, padding included. It is passed
    // to the graph builder and used again for both masks below, so the three must agree.
    const BufferedStreamMaskOverride over{.left = b.left_frames,
                                          .chunk = b.chunk_frames,
                                          .right = b.right_frames,
                                          .valid_frames = static_cast<int32_t>(window / spf)};
    const EncoderBuild enc = build_encoder_graph(s.compute_ctx, m.weights, hp, F, run_attention_type(s.kv_type),
                                                 m.backend_name.c_str(), &over, 1, false, false, 0);
    if (enc.graph == nullptr || enc.mel_in == nullptr || enc.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The graph inputs have no memory until this allocation, so the uploads below must come after
    // it.
    if (int st = allocate_encoder(s, m, enc, "parakeet buffered")) return st;
    ggml_backend_tensor_set(enc.mel_in, s.features.data(), 0, ggml_nbytes(enc.mel_in));
    const int32_t T = static_cast<int32_t>(enc.output->ne[1]);
    if (enc.pos_emb_in != nullptr) {
        fill_encoder_positions(enc, hp.d_model, s.pos_table);
        ggml_backend_tensor_set(enc.pos_emb_in, s.pos_table.data(), 0, ggml_nbytes(enc.pos_emb_in));
    }
    if (enc.conv_pad_mask_in != nullptr) {
        std::vector<float> valid(static_cast<size_t>(T), 0.0f);
        // If the encoder yields 11 frames for a window of 10, the first 10 entries are 1 and the
        // last stays 0. The min keeps the fill inside the vector when T is the smaller number.
        std::fill_n(valid.begin(), std::min(over.valid_frames, T), 1.0f);
        ggml_backend_tensor_set(enc.conv_pad_mask_in, valid.data(), 0, ggml_nbytes(enc.conv_pad_mask_in));
        debug::dump_tensor("enc.conv.pad_mask", enc.conv_pad_mask_in, "encoder.conv.pad_mask");
    }
    if (enc.att_mask_in != nullptr) {
        std::vector<float> mask;
        compute_chunked_limited_with_rc_mask(mask, T, b.left_frames, b.chunk_frames, b.right_frames, over.valid_frames);
        // The upload below copies as many bytes as the tensor holds, so a mask of another size
        // would be read past its end or cover only part of the tensor.
        if (mask.size() * sizeof(float) != ggml_nbytes(enc.att_mask_in)) return TRANSCRIBE_ERR_GGUF;
        ggml_backend_tensor_set(enc.att_mask_in, mask.data(), 0, ggml_nbytes(enc.att_mask_in));
    }
    if (enc.prompt_in != nullptr) {
        if (int st = upload_prompt(enc, hp, &s.stream_params, 1, "parakeet buffered")) return st;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    t0 = WindowClock::now();
    const ggml_status cst = transcribe::compute_graph(s.sched, enc.graph);
    s.encode_us += window_elapsed_us(t0);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (dumps) {
        const int64_t shape[2] = {n_mels, F};
        debug::dump_host_f32("enc.mel.in", s.features.data(), int64_t{n_mels} * F, shape, 2, "encoder.mel");
        dump_encoder_stages(enc, false);
    }
    if (T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: encoder produced %d frames", T);
        return TRANSCRIBE_ERR_GGUF;
    }
    const int D = static_cast<int>(enc.output->ne[0]);
    s.encoder_out.resize(static_cast<size_t>(D) * static_cast<size_t>(T));
    ggml_backend_tensor_get(enc.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
    s.last_encoder_out = enc.output;

    // The frames before this index belong to the left context and were decoded by earlier windows.
    // A context of 5120 samples at 1280 per frame skips 4 frames; the division rounds down.
    const int64_t first = b.context / spf;
    if (first <= T && T - first > 0) {
        // The right context is encoded here but not decoded: a span of 2560 samples keeps 2
        // frames, and the rest wait for the next window, where they have audio after them. The
        // final window keeps all frames up to T.
        const int64_t keep = final ? T - first : std::min<int64_t>(T - first, b.span / spf);
        if (keep > 0) {
            if (dumps) {
                debug::dump_host_rows("enc_out", s.encoder_out.data() + first * D, keep, D,
                                      "buffered_streaming.enc_out");
            }
            ParakeetStreamingDecoderState &d = s.stream_decoder;
            t0 = WindowClock::now();
            const int st = decode_rnnt_greedy_streaming(m.host_decoder, s.encoder_out.data() + first * D,
                                                        static_cast<int>(keep), D, d.lstm, d.last_token, d.frame_offset,
                                                        s.n_threads, s.stream_tokens);
            s.decode_us += window_elapsed_us(t0);
            if (st != TRANSCRIBE_OK) return st;
            d.fresh = false;
            // Tokens are stamped with the offset as it was before the call. Advancing it by the
            // frames just decoded lets the next window's stamps follow on.
            d.frame_offset += keep;
        }
    }
    // consumed moves after a successful decode, since the window start above is computed from its
    // old value.
    b.consumed += new_samples;
    b.windows += 1;
    b.started = true;
    return TRANSCRIBE_OK;
}

int buffered_stream_feed(ParakeetSession &s, const ParakeetModel &m, int64_t end) {
    ParakeetBufferedStream &b = s.buffered;
    // The first window has to wait for its chunk and its right context; later ones need one chunk
    // of new audio because the right context is already pending. With C and R of 2 frames, windows
    // run once 4, 6 and 8 frames have arrived.
    int64_t need = b.chunk_samples + (b.started ? 0 : b.right_samples);
    while (b.consumed + need <= end) {
        if (int st = emit_buffered_chunk(s, m, need, false, 0)) return st;
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        need = b.chunk_samples;
    }
    if (s.stream_tokens.size() != s.stream_tokens_published) publish_stream_tokens(s, m);
    // Trimming waits until the loop is done, because the windows read back into older samples.
    trim_buffered_front(s, std::max(m.hparams.hop_length, 1));
    // Pending samples have been encoded but not decoded, so they do not count as committed. With
    // 7680 consumed and 2560 pending, 5120 samples give 320000 microseconds.
    s.stream_committed_audio_us = (b.consumed - b.pending) * 1000000 / 16000;
    return TRANSCRIBE_OK;
}

int buffered_stream_finalize(ParakeetSession &s, const ParakeetModel &m) {
    ParakeetBufferedStream &b = s.buffered;
    // Pending audio needs a last window even when no new samples came, in which case new_samples
    // is 0. An empty stream, or a second call after a successful one, finds nothing left and runs
    // no window.
    if (b.consumed < buffered_end(s) || b.pending > 0) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        // The zero padding, as long as the right context, stands in for the audio that would have
        // followed the last frames.
        if (int st = emit_buffered_chunk(s, m, buffered_end(s) - b.consumed, true, b.right_samples)) return st;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::parakeet

extern "C" void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext *p) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND;
    // A width of 0 is a real request, so -1 marks a field as unset. A caller can then change one
    // width and keep the model defaults for the others.
    p->left_ms = -1;
    p->chunk_ms = -1;
    p->right_ms = -1;
}
