/*
 * Turns audio samples into text, segments and word times, for one recording or a batch. Each
 * stretch of audio goes through encode_piece, which computes mel features and runs the encoder
 * graph, then through decode_streams, and through align_piece when word times are wanted;
 * write_result then assembles the pieces on one time line. Audio too long for a single pass is
 * split and its pieces are run in turn by transcribe_one, while run_batch decodes its short
 * utterances together and hands the long ones to transcribe_one. The session's compute context,
 * mel buffer and result fields are reused from piece to piece, so encoder output is copied to host
 * memory before the next graph is built. make_run_config has to succeed before any of this, since
 * it fixes the prompt and the token cap.
 */
#include "arch/cohere_v2/run.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arch/cohere_v2/chunker.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::cohere_v2 {

namespace {

constexpr size_t kEncoderGraphNodes = 32768;
constexpr size_t kEncoderTensors = 65536;

using Clock = std::chrono::steady_clock;

uint64_t micros_since(Clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Besides reporting the request, this records it in s.aborted. Without a callback it reports
// false. The callers poll before a piece or utterance, not inside an encoder run.
bool polled_abort(CohereV2Session &s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return true;
    }
    return false;
}

// Exact, case-sensitive match that returns the first position, or -1. Callers use the position to
// index a parallel list of token ids.
int index_of(const std::vector<std::string> &names, const std::string &name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
}

// Levels are cumulative, as callers test them with >=: 3 adds the rotary tables, 2 the mel input
// of a single-pass run. With dumping enabled, an unset or empty variable means 3, while an unknown
// word means 0 with a warning.
int32_t dump_level_from_env() {
    if (!debug::enabled()) return 0;
    const char *v = std::getenv("TRANSCRIBE_COHERE_V2_DUMP_LEVEL");
    if (v == nullptr || v[0] == '\0' || std::strcmp(v, "full") == 0) return 3;
    if (std::strcmp(v, "light") == 0) return 2;
    if (std::strcmp(v, "decoder") == 0) return 1;
    if (std::strcmp(v, "none") == 0) return 0;
    log_msg(TRANSCRIBE_LOG_WARN, "%s: unknown TRANSCRIBE_COHERE_V2_DUMP_LEVEL=%s; dumping nothing", kTag, v);
    return 0;
}

bool is_gpu_kind(BackendKind k) {
    switch (k) {
    case BACKEND_METAL:
    case BACKEND_VULKAN:
    case BACKEND_CUDA:
    case BACKEND_ROCM:
    case BACKEND_SYCL:
    case BACKEND_GPU: return true;
    default: return false;
    }
}

// After load_header alone a model has neither backends nor a mel front end; both come from
// load_weights, and a run needs both.
bool model_is_loaded(const CohereV2Model &m) { return !m.plan.backends.empty() && m.mel != nullptr; }

ChunkerParams chunker_params(const HParams &hp) {
    return ChunkerParams{hp.sample_rate, hp.max_audio_clip_s, hp.overlap_s, hp.energy_window_samples};
}

void dump_host(const std::string &name, const std::vector<float> &v, int64_t rows, int64_t cols) {
    if (v.empty() || rows < 1 || cols < 1) return;
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name.c_str(), v.data(), static_cast<int64_t>(v.size()), shape, 2, kTag);
}

// Text, segments and words of the decoded pieces, into the session's current result or a batch record
// (both have the same fields).
template <typename Result>
void write_result(Result &r, const HParams &hp, const RunConfig &cfg, const std::vector<PieceResult> &pieces) {
    const std::string joined = join_piece_texts(hp, cfg.language, pieces);
    r.full_text = joined;
    r.raw_text = joined;
    r.returned_timestamp_kind = cfg.timestamps;
    r.has_result = true;
    r.segments.clear();
    r.words.clear();
    r.tokens.clear();
    // Whole milliseconds per mel frame: a hop of 160 samples at 16000 Hz gives 160000 / 16000 =
    // 10. The zero test avoids a division by zero.
    const int64_t ms_per_frame =
        hp.sample_rate != 0 ? (static_cast<int64_t>(hp.hop_length) * 1000) / hp.sample_rate : 0;
    // Without timestamps the pieces collapse into one segment whose times are not set, and empty
    // text yields no segment at all.
    if (cfg.timestamps == 0) {
        if (!joined.empty()) {
            transcribe_session::SegmentEntry seg;
            seg.text = joined;
            r.segments.push_back(std::move(seg));
        }
        return;
    }
    // Counted in mel frames from the start of the recording. With 10 ms frames and a first piece
    // of 3000 frames, the second segment starts at 30000 ms, and a word at frame 50 of that piece
    // at 30500 ms.
    int64_t offset = 0;
    for (const PieceResult &p : pieces) {
        if (!p.text.empty()) {
            transcribe_session::SegmentEntry seg;
            seg.text = p.text;
            seg.t0_ms = offset * ms_per_frame;
            seg.t1_ms = (offset + p.n_frames) * ms_per_frame;
            // Taken before this piece's words are appended, so the segment owns the words from
            // first_word up to first_word + n_words.
            seg.first_word = static_cast<int32_t>(r.words.size());
            const auto segment_index = static_cast<int32_t>(r.segments.size());
            // Other non-zero kinds still get segment times, just no word entries.
            if (cfg.timestamps == 3) {
                for (const AlignedWord &w : p.words) {
                    transcribe_session::WordEntry word;
                    word.text = w.text;
                    word.t0_ms = (offset + w.start) * ms_per_frame;
                    word.t1_ms = (offset + w.end) * ms_per_frame;
                    word.segment = segment_index;
                    r.words.push_back(std::move(word));
                }
                seg.n_words = static_cast<int32_t>(p.words.size());
            }
            r.segments.push_back(std::move(seg));
        }
        // Advances for pieces without text too; otherwise every later segment would move forward
        // in time by the length of the silent piece.
        offset += p.n_frames;
    }
}

// Moves the first k records into the session's batch list and mirrors the first stored one.
void publish(CohereV2Session &s, std::vector<transcribe_session::ResultSet> &records, size_t k, bool truncated) {
    for (size_t i = 0; i < k && i < records.size(); ++i) s.batch_results.push_back(std::move(records[i]));
    // The single-result fields are copies of the first list entry, so they stay valid apart from
    // the list. If the list is empty they keep what they had, and only the truncated flag is
    // written.
    if (!s.batch_results.empty()) {
        const transcribe_session::ResultSet &first = s.batch_results.front();
        s.segments = first.segments;
        s.words = first.words;
        s.tokens = first.tokens;
        s.full_text = first.full_text;
        s.raw_text = first.raw_text;
        s.returned_timestamp_kind = first.returned_timestamp_kind;
        s.has_result = first.has_result;
        s.detected_language = first.detected_language;
    }
    s.truncated = truncated;
}

// Length of the unbroken run of finished records at the front: {true, true, false, true} gives 2.
// An aborted batch publishes just this prefix, so a record's place among those published still
// equals its utterance index.
size_t leading_done(const std::vector<bool> &done) {
    size_t k = 0;
    while (k < done.size() && done[k]) ++k;
    return k;
}

} // namespace

std::string join_piece_texts(const HParams &hp, const std::string &language, const std::vector<PieceResult> &pieces) {
    std::vector<const std::string *> texts;
    std::string all;
    for (const PieceResult &p : pieces) {
        // Empty pieces are left out before joining, so they cannot cause doubled or leading
        // spaces.
        if (p.text.empty()) continue;
        texts.push_back(&p.text);
        all += p.text;
    }
    bool no_space = index_of(hp.no_space_languages, language) >= 0;
    // In auto mode there is no language name to look up, so the script of the whole text decides,
    // replacing the result of the list lookup.
    if (language == "auto") no_space = is_chinese_or_japanese_script(all);
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0 && !no_space) joined += ' ';
        joined += *texts[i];
    }
    return joined;
}

// Builds the prompt in a fixed order: prefix ids, one style id, one language id. The session is
// only read, but cfg may be partly filled when an error is returned.
int make_run_config(const CohereV2Session &session, const CohereV2Model &model, const transcribe_run_params *params,
                    RunConfig &cfg) {
    const HParams &hp = model.hp;
    cfg = RunConfig{};
    cfg.prompt_ids = hp.prefix_token_ids;

    std::string style = hp.default_transcript_style;
    if (params != nullptr && params->transcript_style == TRANSCRIBE_STYLE_CLEAN) style = "clean";
    if (params != nullptr && params->transcript_style == TRANSCRIBE_STYLE_VERBATIM) style = "verbatim";
    const int style_index = index_of(hp.transcript_styles, style);
    // Names and ids are separate lists, so the index is checked against the id list as well before
    // it is used.
    if (style_index < 0 || static_cast<size_t>(style_index) >= hp.transcript_style_token_ids.size()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: transcript style \"%s\" is not in the model's prompt", kTag, style.c_str());
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    cfg.prompt_ids.push_back(hp.transcript_style_token_ids[static_cast<size_t>(style_index)]);

    // A null pointer and an empty string both mean automatic detection, which has its own prompt
    // token.
    if (params != nullptr && params->language != nullptr && params->language[0] != '\0') {
        cfg.language = params->language;
        const int lang_index = index_of(hp.languages, cfg.language);
        if (lang_index < 0 || static_cast<size_t>(lang_index) >= hp.language_token_ids.size()) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported language \"%s\"", kTag, cfg.language.c_str());
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
        cfg.prompt_ids.push_back(hp.language_token_ids[static_cast<size_t>(lang_index)]);
    } else {
        cfg.language = "auto";
        cfg.prompt_ids.push_back(hp.auto_language_token_id);
    }

    const int32_t kind = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_AUTO;
    // AUTO and TOKEN are both served as word timestamps; any other kind passes through unchanged.
    cfg.timestamps = (kind == TRANSCRIBE_TIMESTAMPS_AUTO || kind == TRANSCRIBE_TIMESTAMPS_TOKEN)
                         ? TRANSCRIBE_TIMESTAMPS_WORD
                         : kind;
    cfg.dump_level = dump_level_from_env();
    cfg.n_ctx = hp.max_length;
    // A session may lower the cap but not raise it: with a max_length of 400, an n_ctx of 200
    // gives 200 and an n_ctx of 1000 still gives 400.
    if (session.n_ctx > 0 && session.n_ctx < cfg.n_ctx) cfg.n_ctx = session.n_ctx;
    // The cap counts the prompt too, so at least one position must remain for output: a 10-token
    // prompt needs an n_ctx of 11 or more.
    if (static_cast<int64_t>(cfg.n_ctx) <= static_cast<int64_t>(cfg.prompt_ids.size())) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: n_ctx %d leaves no room for the %zu-token prompt", kTag, cfg.n_ctx,
                cfg.prompt_ids.size());
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    cfg.kv_f16 = session.kv_type == 2 ? 1 : 0;
    return TRANSCRIBE_OK;
}

// Runs one piece through the front end and the encoder and leaves the results in host vectors of
// out, which therefore outlive the compute context. It resets out first and overwrites s.mel and
// the session's graph state, so calls on one session must not overlap.
int encode_piece(CohereV2Session &s, const CohereV2Model &m, const float *samples, uint64_t n,
                 const EncodeOptions &opt, Encoded &out) {
    const HParams &hp = m.hp;
    out = Encoded{};
    // At least two hops are required: with a hop of 160, 319 samples are refused and 320 accepted.
    // transcribe_one relies on this error code to skip a short later piece.
    if (n < 2 * static_cast<uint64_t>(hp.hop_length)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: audio too short (%zu samples, need >= %d)", kTag, static_cast<size_t>(n),
                2 * hp.hop_length);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    const auto mel_start = Clock::now();
    int32_t rows = 0, frames = 0;
    const transcribe_status mst = m.mel->compute(samples, n, s.mel, rows, frames, 0, 0);
    if (mst != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: mel frontend failed (%s)", kTag, transcribe_status_string(mst));
        return mst;
    }
    out.mel_us = micros_since(mel_start);
    // The front end has to deliver one frame more than the whole hops in the audio: 16000 samples
    // at a hop of 160 are 100 valid frames and 101 computed ones. Other shapes are refused,
    // because the graph's mel input is sized from this count.
    out.n_frames = static_cast<int32_t>(n / static_cast<uint64_t>(hp.hop_length));
    if (rows != hp.num_mel_bins || frames != out.n_frames + 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: unexpected mel shape [%d, %d] for %zu samples", kTag, rows, frames,
                static_cast<size_t>(n));
        return TRANSCRIBE_ERR_BACKEND;
    }
    if ((opt.long_form && opt.dump_level > 0) || (!opt.long_form && opt.dump_level >= 2)) {
        dump_host("enc.mel.in", s.mel, rows, frames);
    }

    if (new_compute_ctx(&s, kEncoderTensors, kEncoderGraphNodes) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    EncoderConfig ec;
    // The encoder gets the extra last frame as input but is told that only n_frames of them are
    // valid.
    ec.n_frames = out.n_frames + 1;
    ec.n_valid_frames = out.n_frames;
    ec.want_heads = opt.want_heads;
    ec.dump_level = opt.dump_level;
    ec.long_form = opt.long_form;
    ec.gpu = is_gpu_kind(m.plan.primary_kind);
    ec.metal = m.plan.primary_kind == BACKEND_METAL;
    // On a GPU the depthwise convolutions take the direct op in any case; on the CPU only when
    // load_weights found quantized weights.
    ec.direct_dw = m.direct_dw || ec.gpu;
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, ec);
    if (g.graph == nullptr || g.out == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: encoder graph could not be built", kTag);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // T counts all encoder frames and Tv the valid ones. Only the first Tv are handed on to the
    // decoder.
    const int T = g.n_enc, Tv = g.n_enc_valid;
    if (Tv < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: audio too short for the encoder", kTag);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Only a warning, since rotary positions are computed for the actual length and do not come
    // from a table of fixed size.
    if (hp.enc_max_position_embeddings > 0 && T > hp.enc_max_position_embeddings) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "%s: %d encoder frames exceed the trained %d (max_position_embeddings); proceeding (RoPE, soft window)",
                kTag, T, hp.enc_max_position_embeddings);
    }
    if (int st = ensure_sched(&s, m.plan.backends, kGraphSize)) return st;

    const bool keep_rope = opt.dump_level > 2 && !opt.long_form;
    std::vector<float> rope_cos, rope_sin;
    const auto encode_start = Clock::now();
    // The inputs are filled in a callback because the graph's tensors have no backend memory to
    // write to until the scheduler has allocated them.
    const int st = alloc_and_compute(
        &s, g.graph,
        [&] {
            ggml_backend_tensor_set(g.mel, s.mel.data(), 0, s.mel.size() * sizeof(float));
            fill_encoder_inputs(g, hp, keep_rope ? &rope_cos : nullptr, keep_rope ? &rope_sin : nullptr);
        },
        "encoder");
    if (st != 0) return st;
    out.encode_us = micros_since(encode_start);

    out.n_enc = T;
    out.n_mem = Tv;
    const size_t D = static_cast<size_t>(hp.dec_d_model);
    // Frames lie one after another with D floats each, so reading the first D * Tv floats drops
    // the padded tail. With D = 1024 and Tv = 100 that is 102400 floats.
    out.enc_out.resize(D * static_cast<size_t>(Tv));
    ggml_backend_tensor_get(g.out, out.enc_out.data(), 0, out.enc_out.size() * sizeof(float));
    // Both heads are copied or neither, so a reader of out does not meet one without the other.
    if (opt.want_heads && g.ctc_logits != nullptr && g.boundary_logits != nullptr) {
        out.ctc_logits.resize(static_cast<size_t>(ggml_nelements(g.ctc_logits)));
        ggml_backend_tensor_get(g.ctc_logits, out.ctc_logits.data(), 0, out.ctc_logits.size() * sizeof(float));
        out.boundary_logits.resize(static_cast<size_t>(ggml_nelements(g.boundary_logits)));
        ggml_backend_tensor_get(g.boundary_logits, out.boundary_logits.data(), 0,
                                out.boundary_logits.size() * sizeof(float));
    }

    if (keep_rope) {
        dump_host("enc.rope.cos", rope_cos, T, hp.enc_head_dim);
        dump_host("enc.rope.sin", rope_sin, T, hp.enc_head_dim);
    }
    dump_list(g.dumps, kTag);
    // An empty suffix is still a set one: transcribe_one uses it to dump under the plain names,
    // while run_batch passes names such as ".b2". An unset suffix writes neither dump.
    if (opt.dump_suffix && debug::enabled()) {
        dump_host("dec.enc_out" + *opt.dump_suffix, out.enc_out, Tv, hp.dec_d_model);
        if (opt.want_heads) dump_host("wbh.logits" + *opt.dump_suffix, out.boundary_logits, out.n_frames, 2);
    }
    return TRANSCRIBE_OK;
}

// Pieces run strictly in turn, and what was decoded before an error or abort is still written to
// the session, so a caller may find a usable partial result next to a non-zero status.
int transcribe_one(CohereV2Session &s, const CohereV2Model &m, const float *samples, uint64_t n,
                   const RunConfig &cfg, bool allow_dumps) {
    const HParams &hp = m.hp;
    const ChunkerParams cp = chunker_params(hp);
    const bool single = fits_single_pass(n, cp);
    std::vector<ChunkSpan> spans;
    if (single) {
        spans.push_back(ChunkSpan{0, n});
    } else {
        spans = split_audio_chunks_energy(samples, n, cp);
        std::string list;
        for (const ChunkSpan &c : spans) {
            list += " [" + std::to_string(c.start) + ", " + std::to_string(c.end) + ")";
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: long form: %zu samples -> %zu piece(s):%s", kTag, static_cast<size_t>(n),
                spans.size(), list.c_str());
    }
    const int32_t level = allow_dumps ? cfg.dump_level : 0;

    std::vector<PieceResult> pieces;
    uint64_t mel_total = 0, encode_total = 0, decode_total = 0;
    int error = 0;
    bool aborted = false;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (polled_abort(s)) {
            aborted = true;
            break;
        }
        const uint64_t len = spans[i].end - spans[i].start;
        PieceResult piece;
        // Set before encoding, so that a piece skipped below still carries its length into the
        // time line.
        piece.n_frames = static_cast<int32_t>(len / static_cast<uint64_t>(hp.hop_length));

        EncodeOptions eo;
        // The heads are needed for word alignment, and are also computed when the dump level asks
        // for them: from 2 in a single pass, from 1 in long form.
        eo.want_heads = cfg.timestamps == 3 || (single ? level >= 2 : level >= 1);
        eo.dump_level = level;
        eo.long_form = !single;
        if (level > 0 && single) eo.dump_suffix = std::string();

        const bool prefixed = level > 0 && !single;
        // Each way out of this iteration must pop the prefix again, or the dumps of later pieces
        // would carry nested chunk names.
        if (prefixed) debug::push_name_prefix(("chunk." + std::to_string(i) + ".").c_str());
        Encoded enc;
        int st = encode_piece(s, m, samples + spans[i].start, len, eo, enc);
        // A long recording can end in a piece too short to encode. It is kept as an empty piece,
        // not treated as a failure, provided that an earlier piece exists; a too-short first piece
        // or single pass remains an error.
        if (st == TRANSCRIBE_ERR_INVALID_ARG && !single && !pieces.empty()) {
            if (prefixed) debug::pop_name_prefix();
            log_msg(TRANSCRIBE_LOG_WARN, "%s: skipping %zu-sample long-form piece %zu (too short)", kTag,
                    static_cast<size_t>(len), i);
            pieces.push_back(std::move(piece));
            continue;
        }
        if (st != 0) {
            if (prefixed) debug::pop_name_prefix();
            error = st;
            break;
        }

        const auto decode_start = Clock::now();
        DecodeRequest req{cfg.prompt_ids, cfg.n_ctx, cfg.kv_f16, level, !single};
        std::vector<StreamOut> outs;
        const int dst = decode_streams(s, m, {&enc}, req, outs);
        // The output is taken before dst is examined, because a decode that was stopped or failed
        // may have produced some text already.
        if (!outs.empty()) {
            piece.text = m.text.decode(outs[0].generated.data(), outs[0].generated.size());
            piece.truncated = outs[0].capped;
        }
        // Alignment runs only on a decode that finished without error. Its own failure ends up in
        // align_error and costs the words, not the text.
        if (dst == 0 && cfg.timestamps == 3) align_piece(m, cfg, enc, level >= 2 && single, piece);
        if (prefixed) debug::pop_name_prefix();
        // Stored before the abort and error checks below, so the text of the interrupted piece
        // survives in the result.
        pieces.push_back(std::move(piece));
        mel_total += enc.mel_us;
        encode_total += enc.encode_us;
        // This span also covers detokenizing and word alignment, not just the decoder.
        decode_total += micros_since(decode_start);
        if (dst == TRANSCRIBE_ERR_ABORTED) {
            s.aborted = true;
            aborted = true;
            break;
        }
        if (dst != 0) {
            error = dst;
            break;
        }
    }
    s.mel_us = static_cast<int64_t>(mel_total);
    s.encode_us = static_cast<int64_t>(encode_total);
    s.decode_us = static_cast<int64_t>(decode_total);

    // With no piece at all there is nothing to write, so the session gets no result. An abort
    // before the first piece does go on, and yields an empty result with has_result set.
    if (error != 0 && pieces.empty()) return error;
    for (const PieceResult &p : pieces) {
        if (!p.truncated) continue;
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "%s: output truncated at the %d-token sequence cap before end-of-text; transcript may be incomplete",
                kTag, cfg.n_ctx);
    }
    for (size_t j = 0; j < pieces.size(); ++j) {
        if (pieces[j].align_error.empty()) continue;
        log_msg(TRANSCRIBE_LOG_WARN, "%s: word alignment of piece %zu failed (%s); its words are missing", kTag, j,
                pieces[j].align_error.c_str());
    }
    write_result(s, hp, cfg, pieces);
    // The result is already in place, so these lines only pick the status: an error wins over an
    // abort, and an abort over truncation.
    if (error != 0) return error;
    if (aborted) return TRANSCRIBE_ERR_ABORTED;
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || n < 1 || session->model == nullptr ||
        session->model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<CohereV2Session &>(*session);
    const auto &m = static_cast<const CohereV2Model &>(*session->model);
    if (!model_is_loaded(m)) return TRANSCRIBE_ERR_INVALID_ARG;
    if (polled_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    RunConfig cfg;
    // Parameters are checked before clear_result, so a rejected request leaves the session's
    // earlier result untouched.
    if (int st = make_run_config(s, m, params, cfg)) return st;
    s.clear_result();
    return transcribe_one(s, m, samples, static_cast<uint64_t>(n), cfg, true);
}

// Short utterances are encoded one by one and decoded together as parallel streams; long ones
// follow, each on its own. Records keep the input order whichever path filled them, and a bad or
// failed utterance normally affects its own record only.
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n_blocks,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n_blocks < 1 || session->model == nullptr ||
        session->model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<CohereV2Session &>(*session);
    const auto &m = static_cast<const CohereV2Model &>(*session->model);
    if (!model_is_loaded(m)) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init();
    RunConfig cfg;
    if (int st = make_run_config(s, m, params, cfg)) return st;

    const size_t nb = static_cast<size_t>(n_blocks);
    std::vector<transcribe_session::ResultSet> records(nb);
    std::vector<bool> done(nb, false);
    bool truncated = false;
    const ChunkerParams cp = chunker_params(m.hp);

    std::vector<size_t> short_list;
    for (size_t i = 0; i < nb; ++i) {
        // A null or empty entry is settled at once with its own error, and both later passes skip
        // it.
        if (samples[i] == nullptr || counts[i] < 1) {
            records[i].status = TRANSCRIBE_ERR_INVALID_ARG;
            done[i] = true;
        } else if (fits_single_pass(static_cast<uint64_t>(counts[i]), cp)) {
            short_list.push_back(i);
        }
    }

    // Sized up front and indexed by utterance, so the pointers collected in streams below stay
    // valid.
    std::vector<Encoded> encoded(nb);
    std::vector<size_t> encoded_list;
    for (size_t i : short_list) {
        if (polled_abort(s)) {
            // No utterance has been decoded at this stage, so an abort adds no records.
            publish(s, records, 0, truncated);
            return TRANSCRIBE_ERR_ABORTED;
        }
        EncodeOptions eo;
        eo.want_heads = cfg.timestamps == 3;
        eo.dump_level = 0;
        eo.long_form = false;
        eo.dump_suffix = ".b" + std::to_string(i);
        const int st = encode_piece(s, m, samples[i], static_cast<uint64_t>(counts[i]), eo, encoded[i]);
        if (st != 0) {
            records[i].status = st;
            done[i] = true;
        } else {
            encoded_list.push_back(i);
        }
    }

    if (!encoded_list.empty()) {
        std::vector<const Encoded *> streams;
        for (size_t i : encoded_list) streams.push_back(&encoded[i]);
        DecodeRequest req{cfg.prompt_ids, cfg.n_ctx, cfg.kv_f16, 0, false};
        std::vector<StreamOut> outs;
        const auto decode_start = Clock::now();
        const int dst = decode_streams(s, m, streams, req, outs);
        // The streams share one decode, so its time is divided evenly: 900000 us over 3 streams is
        // 300000 us each. The enclosing test guarantees at least one stream.
        const auto share = static_cast<int64_t>(micros_since(decode_start)) / static_cast<int64_t>(streams.size());
        for (size_t k = 0; k < encoded_list.size(); ++k) {
            // k is the position among the decoded streams and i the utterance's place in the
            // batch: with encoded_list {0, 2}, stream 1 belongs to utterance 2.
            const size_t i = encoded_list[k];
            const Encoded &enc = encoded[i];
            PieceResult piece;
            // A decode that stopped early may return fewer outputs than streams; those utterances
            // are left with empty text.
            if (k < outs.size()) {
                piece.text = m.text.decode(outs[k].generated.data(), outs[k].generated.size());
                piece.truncated = outs[k].capped;
            }
            piece.n_frames = enc.n_frames;
            if (dst == 0 && cfg.timestamps == 3) align_piece(m, cfg, enc, false, piece);
            if (!piece.align_error.empty()) {
                log_msg(TRANSCRIBE_LOG_WARN, "%s: word alignment of piece %zu failed (%s); its words are missing",
                        kTag, size_t{0}, piece.align_error.c_str());
            }
            transcribe_session::ResultSet &r = records[i];
            write_result(r, m.hp, cfg, std::vector<PieceResult>{piece});
            r.mel_us = static_cast<int64_t>(enc.mel_us);
            r.encode_us = static_cast<int64_t>(enc.encode_us);
            r.decode_us = share;
            if (dst == TRANSCRIBE_ERR_ABORTED) {
                r.status = TRANSCRIBE_ERR_ABORTED;
            } else if (dst != 0) {
                r.status = dst;
                // write_result has just set has_result, so it is withdrawn for a failed decode. An
                // aborted one keeps its partial text.
                r.has_result = false;
            } else if (piece.truncated) {
                r.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
                truncated = true;
                log_msg(TRANSCRIBE_LOG_WARN, "%s: utterance %d truncated at the %d-token sequence cap before end-of-text",
                        kTag, static_cast<int>(i), cfg.n_ctx);
            }
            done[i] = true;
        }
        if (dst == TRANSCRIBE_ERR_ABORTED) {
            // Long utterances are not done yet, so the first of them ends the published prefix,
            // even if short ones after it have finished.
            publish(s, records, leading_done(done), truncated);
            return TRANSCRIBE_ERR_ABORTED;
        }
        // An error in the shared decode cannot be pinned on one utterance, so the whole batch
        // fails and none of its records are added.
        if (dst != 0) {
            publish(s, records, 0, truncated);
            return dst;
        }
    }

    for (size_t i = 0; i < nb; ++i) {
        if (done[i]) continue;
        if (polled_abort(s)) {
            publish(s, records, leading_done(done), truncated);
            return TRANSCRIBE_ERR_ABORTED;
        }
        // transcribe_one writes into the session itself, so the traces of the previous utterance
        // are cleared first. Truncation is gathered in the local flag, as s.truncated starts
        // afresh each time.
        s.clear_result();
        s.truncated = false;
        s.repetition = false;
        const int st = transcribe_one(s, m, samples[i], static_cast<uint64_t>(counts[i]), cfg, false);
        if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) truncated = true;
        // With a partial result in the session, text and status are captured together; without one
        // the record gets just the status.
        if (st != 0 && !s.has_result) {
            records[i].status = st;
        } else {
            records[i] = s.capture_result(st);
        }
        // Marked before the abort check, so the interrupted utterance can itself be part of the
        // published prefix.
        done[i] = true;
        if (st == TRANSCRIBE_ERR_ABORTED) {
            publish(s, records, leading_done(done), truncated);
            return TRANSCRIBE_ERR_ABORTED;
        }
    }
    // Removes what the last long utterance left in the session before publish copies the first
    // record there. The call returns OK even if single utterances failed; their outcome is in each
    // record's status.
    s.clear_result();
    publish(s, records, nb, truncated);
    return TRANSCRIBE_OK;
}

} // namespace transcribe::cohere_v2
