/*
 * Runs speech through one ggml encoder graph per pass, copies the encoder output to host memory,
 * decodes it greedily there and turns the emitted ids into tokens, words and one segment on the
 * session. A single run first picks the speaker-attributed, long-form or one-shot path; the
 * one-shot path computes features, builds and allocates the graph, uploads its inputs, computes
 * and decodes. A batch shares one padded graph and decodes it slice by slice, or falls back to
 * single runs. Compute context, scheduler, features and encoder output belong to the session and
 * are overwritten by the next pass, so a pass has to read its output before another one starts.
 */
#include "arch/parakeet/run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/encoder.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/transcript.h"
#include "core/batch.h"
#include "core/batch_buffers.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/prompting.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {

// The scheduler is made once and kept by the session, while every call resets it. The reset drops
// the previous graph's allocations, so tensors of an earlier pass must not be read after this
// call; what a caller still needs has to be in host memory by then.
int session_scheduler(ParakeetSession &s, const ParakeetModel &m, const char *what) {
    constexpr int kSchedNodes = 8192;
    if (s.sched == nullptr) {
        s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
        if (s.sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_new failed", what);
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    ggml_backend_sched_reset(s.sched);
    return TRANSCRIBE_OK;
}

namespace {

using PassClock = std::chrono::steady_clock;

// A steady clock keeps the timings from jumping when the system time is adjusted.
int64_t pass_elapsed_us(PassClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(PassClock::now() - start).count();
}

// This holds tensor and graph descriptors only, because the context is created without data
// allocation; tensor contents live in the scheduler's buffers. The size therefore depends on the
// number of graph nodes, not on the length of the audio.
constexpr size_t kComputeCtxBytes = 4u << 20;
// Three bytes long, the same length piece_starts_word compares; the two have to change together.
constexpr const char *kWordMark = "\xE2\x96\x81";

// Rounds to the nearest millisecond, halves away from zero: 79.5 becomes 80.
int64_t frame_ms_rounded(double v) { return static_cast<int64_t>(std::llround(v)); }

// Tests the vocabulary piece itself, not its decoded text. A piece shorter than the mark never
// starts a word.
bool piece_starts_word(const Tokenizer &tok, int32_t id) {
    const std::string &piece = tok.token(id);
    return piece.size() >= 3 && piece.compare(0, 3, kWordMark) == 0;
}

} // namespace

// GGML_TYPE_COUNT is no tensor type, so it can stand for "no explicit request" without being
// mistaken for one; every value other than 1 and 2 ends there.
ggml_type run_attention_type(int32_t request) {
    if (request == 1) return GGML_TYPE_F32;
    if (request == 2) return GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

namespace {

// The byte count comes from the tensor, not from the vector, so v must hold at least
// ggml_nbytes(t) bytes.
void upload_input(ggml_tensor *t, const std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// The chunk-wise square mask of a model without attention blocks: query q sees the keys of its own
// chunk and of `left_chunks` chunks before it.
void square_chunk_mask(std::vector<float> &out, int64_t T, int64_t chunk, int64_t left_chunks) {
    // Only writes the open positions (0), so the caller has to fill the mask with closed ones
    // first. With chunk 4, left_chunks 1 and T 10, query 9 lies in chunk 2: lo is 4, hi is 12 and
    // is cut to T, so it sees keys 4 to 9.
    for (int64_t q = 0; q < T; ++q) {
        const int64_t c = q / chunk;
        const int64_t lo = std::max<int64_t>(c - left_chunks, 0) * chunk, hi = (c + 1) * chunk;
        for (int64_t k = std::max<int64_t>(lo, 0); k < std::min(hi, T); ++k) out[static_cast<size_t>(q * T + k)] = 0.0f;
    }
}

} // namespace

// The one-hot rows of the run's language, the same for every utterance of the batch.
int upload_prompt(const EncoderBuild &b, const ParakeetHParams &hp, const transcribe_run_params *params, int batch,
                  const char *what) {
    // Null params, a null language and an empty one all resolve to the automatic prompt, or to the
    // first dictionary entry when there is none. A negative id thus means that a named language is
    // unknown, or that the dictionary has nothing to offer.
    const char *lang = params != nullptr ? params->language : nullptr;
    const int32_t id = resolve_prompt_id(hp, lang);
    if (id < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", what, lang != nullptr ? "\"" : "",
                lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    // The sizes are read from the graph's own input so that the rows fit it exactly. ne[0] is the
    // innermost dimension, which matches the layout of fill_prompt_one_hot: with P = 128, id 5 in
    // frame 2 of the first utterance sets element 2 * 128 + 5 = 261.
    const int32_t P = static_cast<int32_t>(b.prompt_in->ne[0]), frames = static_cast<int32_t>(b.prompt_in->ne[1]);
    // Negative ids were turned away above, so for a batch of at least one this fails only when the
    // dictionary names an index the graph has no column for.
    if (!fill_prompt_one_hot(one_hot, P, frames, batch, std::vector<int32_t>(static_cast<size_t>(batch), id))) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", what, id, P);
        return TRANSCRIBE_ERR_GGUF;
    }
    upload_input(b.prompt_in, one_hot);
    return TRANSCRIBE_OK;
}

namespace {

// A speaker's activity on the A frames of the subsampling output: right-aligned when shorter (the
// fill before it), its last A values when longer; then gathered through the keep list.
std::vector<float> speaker_input(const std::vector<float> &activity, float fill, int64_t A,
                                 const std::vector<int32_t> &keep, int64_t length) {
    // Both ends are aligned at the last frame. With A = 6, four activities a b c d become fill,
    // fill, a, b, c, d; of eight activities the first two are dropped.
    std::vector<float> full(static_cast<size_t>(std::max<int64_t>(A, 0)), fill);
    const auto n = static_cast<int64_t>(activity.size());
    for (int64_t i = 0; i < std::min(n, A); ++i) {
        full[static_cast<size_t>(A - 1 - i)] = activity[static_cast<size_t>(n - 1 - i)];
    }
    // An empty keep list means the frame axis is not compressed, so the aligned values are used
    // directly, cut or filled to the input's length.
    if (keep.empty()) {
        full.resize(static_cast<size_t>(length), fill);
        return full;
    }
    std::vector<float> out(static_cast<size_t>(length), fill);
    for (int64_t i = 0; i < std::min<int64_t>(length, static_cast<int64_t>(keep.size())); ++i) {
        const int32_t f = keep[static_cast<size_t>(i)];
        // An index outside the A frames leaves the fill value in place instead of reading past the
        // array.
        if (f >= 0 && f < A) out[static_cast<size_t>(i)] = full[static_cast<size_t>(f)];
    }
    return out;
}

void upload_speaker_inputs(const EncoderBuild &b, const MultitalkerPass &pass, const std::vector<int32_t> &keep) {
    // Where no activity is known, the speaker counts as talking (1.0) and everybody else as silent
    // (0.0). If the build has no subsampling output, A is 0 and both inputs consist of these
    // defaults alone.
    const int64_t A = b.pre_encode_out != nullptr ? b.pre_encode_out->ne[1] : 0;
    upload_input(b.spk_mask_in, speaker_input(pass.spk_activity, 1.0f, A, keep, ggml_nelements(b.spk_mask_in)));
    upload_input(b.bg_mask_in, speaker_input(pass.bg_activity, 0.0f, A, keep, ggml_nelements(b.bg_mask_in)));
    // The byte count is the tensor's, so keep has to be the very list whose size was given to
    // build_encoder_graph, not the unfiltered one from the pass.
    if (b.keep_in != nullptr) ggml_backend_tensor_set(b.keep_in, keep.data(), 0, ggml_nbytes(b.keep_in));
}

} // namespace

// Replaces the session's compute context with an empty one; the last pass's tensors go with it.
bool fresh_compute_context(ParakeetSession &s) {
    // The remembered output tensor lives in the released context, so its pointer is cleared
    // together with it, and the chunk graph is forgotten for the same reason: neither may be used
    // across this call.
    if (s.compute_ctx != nullptr) release_context(s.compute_ctx);
    s.last_encoder_out = nullptr;
    s.chunk_graph.forget();
    // The last field turns data allocation off: tensors made in this context have no storage until
    // allocate_encoder has run.
    ggml_init_params ip{kComputeCtxBytes, nullptr, true};
    s.compute_ctx = ggml_init(ip);
    return s.compute_ctx != nullptr;
}

namespace {

} // namespace

// Allocates an encoder build on the session's scheduler, made on first use over the model's backends.
int allocate_encoder(ParakeetSession &s, const ParakeetModel &m, const EncoderBuild &b, const char *what) {
    // The scheduler must be reset before it takes a new graph. Input uploads have to come after
    // this function, since only the allocation below gives the input tensors a buffer to write to.
    if (int st = session_scheduler(s, m, what)) return st;
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 0, b.output->ne[1])) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_alloc_graph failed", what);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

namespace {

// The attention mask input of a build over T encoder frames: the block masks of each utterance with
// its valid length, one after the other, or a single square chunk mask for the whole batch (padded
// keys are then closed by the key-padding mask).
bool fill_attention_mask(const EncoderBuild &b, const ParakeetHParams &hp, int32_t T, const std::vector<int> &valid) {
    // A chunk is the current frame plus its right context. With a right context of 3 and a left
    // one of 8, chunk is 4 and left_chunks is 2. A right context of -1 makes chunk 0, which is why
    // negative values are kept away from the division.
    const int32_t chunk = hp.att_context_right + 1;
    const int32_t left_chunks = hp.att_context_right < 0 ? 0 : hp.att_context_left / chunk;
    std::vector<float> mask, one;
    if (b.block_len >= 1) {
        // One block mask is appended per entry of valid, so the caller must pass as many lengths
        // as the graph has utterances, in batch order.
        for (int len : valid) {
            if (hp.att_context_style == STYLE_CHUNKED_LIMITED) {
                compute_chunked_limited_window_mask(one, len, T, static_cast<int32_t>(b.block_len), left_chunks);
            } else {
                compute_local_window_mask(one, len, T, static_cast<int32_t>(b.block_len), hp.att_context_left,
                                          hp.att_context_right);
            }
            mask.insert(mask.end(), one.begin(), one.end());
        }
    } else {
        // Everything starts closed: minus infinity added to an attention score leaves the key no
        // weight after the softmax. square_chunk_mask then opens the allowed keys, with a chunk of
        // at least 1 so that its division is defined.
        mask.assign(static_cast<size_t>(T) * static_cast<size_t>(T), -INFINITY);
        square_chunk_mask(mask, T, std::max(chunk, 1), left_chunks);
    }
    // upload_input reads as many bytes as the tensor has, so a mask of another size must stop
    // here. A square mask over 100 frames has 10000 values and needs an input of 40000 bytes.
    if (mask.size() * sizeof(float) != ggml_nbytes(b.att_mask_in)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: attention mask of %zu values for an input of %zu bytes", mask.size(),
                ggml_nbytes(b.att_mask_in));
        return false;
    }
    upload_input(b.att_mask_in, mask);
    debug::dump_tensor("enc.attn.chunked_mask", b.att_mask_in, "encoder.attn.chunked_mask");
    return true;
}

} // namespace

void dump_encoder_stages(const EncoderBuild &b, bool length_masking) {
    debug::dump_tensor("enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode");
    static const char *const kTapNames[5] = {"ff1", "attn", "conv", "ff2", "out"};
    // A tap's position selects its name, so kTapNames has to follow the order of block0_taps. A
    // null tap is skipped without shifting the names of the others.
    for (size_t i = 0; i < b.block0_taps.size(); ++i) {
        if (b.block0_taps[i] == nullptr) continue;
        const std::string name = std::string("enc.block.0.") + kTapNames[i];
        const std::string stage = std::string("encoder.block0.") + kTapNames[i];
        debug::dump_tensor(name.c_str(), b.block0_taps[i], stage.c_str());
    }
    if (b.mid_block_out != nullptr) {
        const std::string name = "enc.block." + std::to_string(b.mid_block_index) + ".out";
        debug::dump_tensor(name.c_str(), b.mid_block_out, "encoder.block.mid.out");
    }
    if (b.last_block_out != nullptr) {
        const std::string name = "enc.block." + std::to_string(b.last_block_index) + ".out";
        debug::dump_tensor(name.c_str(), b.last_block_out, "encoder.block.last.out");
    }
    // With length masking the output still contains padded frames, so the final stage is not
    // dumped here; run_one_shot_inner dumps it cut to the valid frames.
    if (!length_masking && b.encoded != nullptr) debug::dump_tensor("enc.final", b.encoded, "encoder.final");
    if (b.prompted != nullptr) debug::dump_tensor("enc.prompted", b.prompted, "encoder.prompted");
}

// Returns a pointer into the session, valid until the boost is built again, or null when decoding
// should run without one. The CTC head gets none, because its decoder takes no boost.
const PhraseBoost *vocabulary_boost(ParakeetSession &s, const ParakeetModel &m, const transcribe_run_params *params) {
    const std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty() || m.host_decoder.head_kind == HEAD_CTC) return nullptr;
    // The cached boost is reused only for the same terms in the same order, which spares a batch
    // from encoding them again for every utterance. A list that gave no usable phrase leaves at
    // most one node and is tried again on the next call.
    if (terms == s.vocab_terms && s.vocab_boost.nodes.size() > 1) return &s.vocab_boost;
    std::vector<std::vector<int32_t>> phrases;
    const auto n_pieces = static_cast<int32_t>(m.vocab.pieces.size());
    const auto has_unknown = [&m](const std::vector<int32_t> &ids) {
        for (int32_t id : ids) {
            if (m.vocab.is_unknown(id)) return true;
        }
        return false;
    };
    for (const std::string &term : terms) {
        std::vector<int32_t> ids;
        // A failing encoder is taken as a limit of the tokenizer, not of the term, so all terms
        // are given up. Returning before the build keeps vocab_terms and vocab_boost a matching
        // pair from the last successful build.
        if (m.vocab.encode_sentencepiece_bpe(term, ids, 0, n_pieces, false) != 0) {
            log_msg(TRANSCRIBE_LOG_WARN, "parakeet: this tokenizer cannot encode vocabulary terms; ignoring them");
            return nullptr;
        }
        // Unknown pieces concern this term alone; the remaining terms still count.
        if (has_unknown(ids)) {
            log_msg(TRANSCRIBE_LOG_WARN, "parakeet: vocabulary term '%s' has characters the model cannot write; skipped",
                    term.c_str());
            continue;
        }
        phrases.push_back(std::move(ids));
        // Each term is also boosted with the case of its first letter flipped, so "paris" brings
        // in "Paris" as well. Only ASCII letters are flipped; a term starting with a digit or a
        // multi-byte character stays with its one form.
        std::string variant = prompting::strip(term);
        if (variant.empty()) continue;
        char &c = variant[0];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else {
            continue;
        }
        std::vector<int32_t> flipped;
        // A variant that cannot be encoded is dropped silently, since the term as given is already
        // in the list.
        if (m.vocab.encode_sentencepiece_bpe(variant, flipped, 0, n_pieces, false) == 0 && !has_unknown(flipped)) {
            phrases.push_back(std::move(flipped));
        }
    }
    s.vocab_boost.build(phrases, 3.0f);
    s.vocab_terms = terms;
    return s.vocab_boost.nodes.size() > 1 ? &s.vocab_boost : nullptr;
}

int build_result_from_raw_tokens(ParakeetSession &s, const ParakeetModel &m, const transcribe_run_params *params) {
    const ParakeetHParams &hp = m.hparams;
    const Tokenizer &tok = m.vocab;
    const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
    // Milliseconds per encoder frame. Subsampling by 8 with a hop of 160 samples at 16000 Hz gives
    // 80 ms, so a token at frame 10 with duration 3 spans 800 to 1040 ms.
    const double ms_per_frame =
        static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / static_cast<double>(hp.sample_rate);
    // Tokens, words and segments are appended here, not cleared, while the indexes stored below
    // count from 0. The three lists must therefore be empty on entry.
    s.tokens.reserve(s.raw_tokens.size());
    std::vector<int32_t> kept, all;
    for (const TdtToken &raw : s.raw_tokens) {
        // Every id goes into `all`, from which raw_text is decoded; stripped special tokens are
        // missing only from `kept`, and so from the token entries, the words and full_text.
        all.push_back(raw.id);
        if (!keep_special && is_strippable_special(tok, raw.id)) continue;
        transcribe_session::TokenEntry e;
        e.id = raw.id;
        e.text = tok.decode(&raw.id, 1);
        e.p = raw.confidence;
        // Both times are computed from the frame number and rounded once, so rounding errors do
        // not add up along the recording.
        e.t0_ms = frame_ms_rounded(ms_per_frame * raw.frame);
        e.t1_ms = frame_ms_rounded(ms_per_frame * (static_cast<double>(raw.frame) + raw.duration));
        e.segment = 0;
        e.word = -1;
        s.tokens.push_back(std::move(e));
        kept.push_back(raw.id);
    }
    // Nothing left to show is a success, not an error: the function returns without a segment and
    // without setting has_result.
    if (kept.empty()) return TRANSCRIBE_OK;

    std::vector<int32_t> word_ids;
    // Decodes the word's ids together instead of joining the token texts, then removes the one
    // leading space. It writes to the last word, so it has to run before the next word is pushed.
    const auto close_word = [&] {
        transcribe_session::WordEntry &w = s.words.back();
        std::string text = tok.decode(word_ids.data(), static_cast<int64_t>(word_ids.size()));
        if (!text.empty() && text.front() == ' ') text.erase(0, 1);
        w.text = std::move(text);
        word_ids.clear();
    };
    for (size_t i = 0; i < s.tokens.size(); ++i) {
        transcribe_session::TokenEntry &t = s.tokens[i];
        // The first token opens a word even without a word mark, so s.words.back() below is valid.
        // If the first and third of three pieces carry the mark, word 0 gets tokens 0 and 1, and
        // word 1 gets token 2.
        if (i == 0 || piece_starts_word(tok, t.id)) {
            if (i > 0) close_word();
            transcribe_session::WordEntry w;
            w.t0_ms = t.t0_ms;
            w.first_token = static_cast<int32_t>(i);
            s.words.push_back(std::move(w));
        }
        transcribe_session::WordEntry &w = s.words.back();
        w.t1_ms = t.t1_ms;
        ++w.n_tokens;
        t.word = static_cast<int32_t>(s.words.size() - 1);
        word_ids.push_back(t.id);
    }
    // No further word start follows the last token, so the last word is closed here.
    close_word();

    std::string text = tok.decode(kept.data(), static_cast<int64_t>(kept.size()));
    normalize_transcript_whitespace(text);
    // Copied, because the same text is moved into the segment below.
    s.full_text = text;
    s.raw_text = tok.decode(all.data(), static_cast<int64_t>(all.size()));
    transcribe_session::SegmentEntry seg;
    seg.text = std::move(text);
    seg.t0_ms = s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    seg.speaker = 0;

    // Without params the result gets token timestamps, and a request of 1 is treated the same way.
    // The kind is applied only once tokens, words and segment are all stored.
    int32_t kind = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_TOKEN;
    if (kind == 1) kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.segments.push_back(std::move(seg));
    apply_timestamp_kind(s, kind);
    s.has_result = true;
    return TRANSCRIBE_OK;
}

// `enc` holds T rows of D values, and T should count valid frames only, since everything passed in
// is decoded. block_index and dump_base affect nothing but the names of debug dumps; -1 means no
// batch position.
int decode_and_populate(ParakeetSession &s, const ParakeetModel &m, const transcribe_run_params *params,
                        const float *enc, int T, int D, int block_index, const char *dump_base) {
    if (debug::enabled()) {
        const bool based = dump_base != nullptr && dump_base[0] != '\0';
        std::string name = based ? dump_base : "dec.enc_out";
        if (block_index >= 0) name += ".b" + std::to_string(block_index);
        const int64_t shape[2] = {T, D};
        debug::dump_host_f32(name.c_str(), enc, int64_t{T} * D, shape, 2,
                             based ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    // Cleared first so that a failing decoder cannot leave tokens of the previous pass behind.
    s.raw_tokens.clear();
    const PassClock::time_point start = PassClock::now();
    const HostDecoderWeights &w = m.host_decoder;
    int st = TRANSCRIBE_OK;
    // Any head that is neither TDT nor RNNT is decoded as CTC. The boost is looked up inside the
    // timed span, so encoding new vocabulary terms counts as decoding time.
    if (w.head_kind == HEAD_TDT) {
        st = decode_tdt_greedy(w, enc, T, D, s.n_threads, s.raw_tokens, vocabulary_boost(s, m, params));
    } else if (w.head_kind == HEAD_RNNT) {
        st = decode_rnnt_greedy(w, enc, T, D, s.n_threads, s.raw_tokens, vocabulary_boost(s, m, params));
    } else {
        st = decode_ctc_greedy(w, enc, T, D, s.n_threads, s.raw_tokens);
    }
    if (st != TRANSCRIBE_OK) return st;
    s.decode_us = pass_elapsed_us(start);
    return build_result_from_raw_tokens(s, m, params);
}

int run_one_shot_inner(ParakeetSession &s, const ParakeetModel &m, const float *samples, int n,
                       const transcribe_run_params *params, const MultitalkerPass *pass) {
    const double limit = offline_full_attention_max_seconds();
    const bool windowed = offline_runs_windowed(m, n, limit);
    // Features, graph, masks and lengths below all read hp, not m.hparams, so that they agree on
    // one attention context when the windowed variant is chosen.
    const ParakeetHParams &hp = windowed ? *m.offline_windowed_hparams : m.hparams;
    if (windowed) {
        log_msg(TRANSCRIBE_LOG_INFO,
                "parakeet: %.1f s is past the %.0f s full-attention limit; offline encoder uses local attention [%d, %d]",
                static_cast<double>(n) / hp.sample_rate, limit, 256, 256);
    }
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    PassClock::time_point start = PassClock::now();
    int32_t n_mels = 0, F = 0;
    const transcribe_status mst = m.mel->compute(samples, static_cast<uint64_t>(n), s.features, n_mels, F, 0, 0);
    if (mst != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(mst));
        return mst;
    }
    s.mel_us = pass_elapsed_us(start);
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, F};
        debug::dump_host_f32("enc.mel.in", s.features.data(), int64_t{n_mels} * F, shape, 2, "encoder.mel");
    }
    // Without length masks nothing would tell the encoder that a trailing frame is padding, so it
    // is taken out of the features. This has to precede the masking and the graph build, which
    // both use the new F.
    if (!hp.length_masking) F = m.mel->drop_nemo_padding_frame(s.features, F, static_cast<uint64_t>(n));
    if (pass != nullptr && !pass->diarize_mode) {
        // Activity is given per encoder frame, so a feature frame looks up its number divided by
        // the subsampling factor: with 8, frames 16 to 23 share entry 2. Frames beyond the
        // activity count as silent, as does a value exactly at the threshold.
        const int64_t sub = hp.subsampling_factor > 0 ? hp.subsampling_factor : 8;
        const auto n_act = static_cast<int64_t>(pass->spk_activity.size());
        mask_speaker_features(s.features.data(), n_mels, F, pass->log_floor, [&](int64_t t) {
            const int64_t g = t / sub;
            return g < n_act && pass->spk_activity[static_cast<size_t>(g)] > pass->threshold;
        });
    }

    if (!fresh_compute_context(s)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const bool speaker = pass != nullptr && pass->diarize_mode;
    std::vector<int32_t> keep;
    if (speaker) {
        // The graph can gather only frames the subsampling produces, so other indexes are dropped:
        // with 50 frames, index 50 goes. The filtered count sizes the graph's keep input and must
        // stay unchanged until the upload.
        const int64_t S3 = subsampled_length(hp, F);
        for (int32_t f : pass->keep_frames) {
            if (f >= 0 && f < S3) keep.push_back(f);
        }
    }
    EncoderBuild b = build_encoder_graph(s.compute_ctx, m.weights, hp, F, run_attention_type(s.kv_type),
                                         m.backend_name.c_str(), nullptr, 1, hp.length_masking, speaker,
                                         static_cast<int>(keep.size()));
    if (b.mel_in == nullptr || b.output == nullptr || b.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (speaker && (b.spk_mask_in == nullptr || b.bg_mask_in == nullptr)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (int st = allocate_encoder(s, m, b, "parakeet run")) return st;
    upload_input(b.mel_in, s.features);
    if (speaker) upload_speaker_inputs(b, *pass, keep);

    const int32_t T_out = static_cast<int32_t>(b.output->ne[1]);
    // Stays -1 when no length masks are used; all output frames are then decoded.
    int valid_len = -1;
    if (hp.length_masking) {
        std::vector<int> valid;
        fill_length_masks(b, {pre_encode_stage_lengths(hp, n, F)}, {F}, T_out, valid);
        valid_len = valid.empty() ? T_out : valid[0];
    }

    if (b.prompt_in != nullptr) {
        if (int st = upload_prompt(b, hp, params, 1, "parakeet run")) return st;
    }

    if (b.pos_emb_in != nullptr) {
        fill_encoder_positions(b, hp.d_model, s.pos_table);
        upload_input(b.pos_emb_in, s.pos_table);
        debug::dump_tensor("enc.pos_emb", b.pos_emb_in, "encoder.pos_emb");
    }

    if (b.att_mask_in != nullptr) {
        // All T_out frames are declared valid here even if valid_len is smaller; the cut to
        // valid_len happens when decoding.
        if (!fill_attention_mask(b, hp, T_out, {T_out})) return TRANSCRIBE_ERR_GGUF;
    }

    // The scheduler outlives a run, so the session's current thread count is applied before each
    // computation.
    configure_sched_n_threads(s.sched, s.n_threads);
    start = PassClock::now();
    const ggml_status cst = transcribe::compute_graph(s.sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_BACKEND;
    }
    s.encode_us = pass_elapsed_us(start);
    // Zeroed so that a decoder failure does not leave the previous run's time in place.
    s.decode_us = 0;
    if (debug::enabled()) dump_encoder_stages(b, hp.length_masking);

    s.last_encoder_out = b.output;
    const int D = static_cast<int>(b.output->ne[0]), T = static_cast<int>(b.output->ne[1]);
    if (D < 1 || T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", D, T);
        return TRANSCRIBE_ERR_GGUF;
    }
    // ne[0] is the innermost dimension, so the copy is T consecutive rows of D values, the layout
    // decode_and_populate reads: 50 frames of 512 values make 25600 floats.
    s.encoder_out.resize(static_cast<size_t>(T) * static_cast<size_t>(D));
    ggml_backend_tensor_get(b.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
    // Frames past the valid length come from padding and would only feed the decoder made-up
    // input.
    const int frames = valid_len >= 0 ? std::min(valid_len, T) : T;
    const bool prompted = b.prompt_in != nullptr;
    if (debug::enabled() && b.encoded != nullptr) {
        if (hp.length_masking) {
            const int64_t shape[2] = {frames, D};
            debug::dump_host_f32("enc.final", s.encoder_out.data(), int64_t{frames} * D, shape, 2, "encoder.final");
        } else if (prompted) {
            std::vector<float> encoded(static_cast<size_t>(ggml_nelements(b.encoded)));
            ggml_backend_tensor_get(b.encoded, encoded.data(), 0, encoded.size() * sizeof(float));
            const int64_t shape[2] = {b.encoded->ne[1], b.encoded->ne[0]};
            debug::dump_host_f32("dec.enc_out", encoded.data(), static_cast<int64_t>(encoded.size()), shape, 2,
                                 "decoder.enc_out");
        }
    }
    return decode_and_populate(s, m, params, s.encoder_out.data(), frames, D, -1,
                               prompted ? "dec.enc_out_prompted" : nullptr);
}

int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || n < 1 || session->model == nullptr ||
        session->model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Both casts are valid only because the architecture was compared above.
    auto &s = static_cast<ParakeetSession &>(*session);
    const auto &m = static_cast<const ParakeetModel &>(*s.model);
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    // Must come before any path is chosen, since build_result_from_raw_tokens appends to the
    // session's lists.
    s.clear_result();
    // Checked before the recording's length, so a long recording with speakers requested goes to
    // run_multitalker as well. If the model has no diarizer, the request falls through to
    // single-speaker decoding.
    if (params != nullptr && params->diarize == 2 && m.diarizer) return run_multitalker(s, m, samples, n, params);
    if (needs_long_form(m, n)) return run_longform(s, m, samples, n, params);
    return run_one_shot_inner(s, m, samples, n, params);
}

int run_batch_encode(ParakeetSession &s, const ParakeetModel &m, const std::vector<std::vector<float>> &feats,
                     const std::vector<int> &frames, const std::vector<int> &samples, int32_t n_mels, int32_t max_frames,
                     int64_t mel_us, const transcribe_run_params *params) {
    const ParakeetHParams &hp = m.hparams;
    const int B = static_cast<int>(feats.size());
    bool masks = hp.length_masking;
    // One utterance shorter than the longest turns the masks on even if the model does not ask for
    // them: frame counts 800 and 640 need them, 800 and 800 do not.
    for (int f : frames) masks = masks || f != max_frames;
    pack_pad_channel_major(s.features, feats, frames, n_mels, max_frames);
    if (!fresh_compute_context(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    EncoderBuild b = build_encoder_graph(s.compute_ctx, m.weights, hp, max_frames, run_attention_type(s.kv_type),
                                         m.backend_name.c_str(), nullptr, B, masks, false, 0);
    if (b.mel_in == nullptr || b.output == nullptr || b.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = allocate_encoder(s, m, b, "parakeet run_batch")) return st;
    upload_input(b.mel_in, s.features);
    const int D = static_cast<int>(b.output->ne[0]), T = static_cast<int>(b.output->ne[1]);
    if (D < 1 || T < 1) return TRANSCRIBE_ERR_GGUF;

    // Without masks no utterance is padded, so each one keeps the full T.
    std::vector<int> valid(static_cast<size_t>(B), T);
    if (masks) {
        std::vector<std::array<int32_t, 4>> stages;
        for (int i = 0; i < B; ++i) {
            stages.push_back(pre_encode_stage_lengths(hp, samples[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]));
        }
        fill_length_masks(b, stages, std::vector<int32_t>(frames.begin(), frames.end()), T, valid);
    }
    if (b.pos_emb_in != nullptr) {
        fill_encoder_positions(b, hp.d_model, s.pos_table);
        upload_input(b.pos_emb_in, s.pos_table);
    }
    if (b.prompt_in != nullptr) {
        if (int st = upload_prompt(b, hp, params, B, "parakeet run_batch")) return st;
    }
    // Each utterance's blocks see only its own valid frames; a square mask serves the whole batch.
    if (b.att_mask_in != nullptr && !fill_attention_mask(b, hp, T, b.block_len >= 1 ? valid : std::vector<int>{T})) {
        return TRANSCRIBE_ERR_GGUF;
    }

    configure_sched_n_threads(s.sched, s.n_threads);
    const PassClock::time_point start = PassClock::now();
    const ggml_status cst = transcribe::compute_graph(s.sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_BACKEND;
    }
    const int64_t encode_us = pass_elapsed_us(start);
    s.encode_us = encode_us;
    s.last_encoder_out = b.output;
    // Slices are spaced by the padded size, not by the valid one: with T = 100 and D = 512,
    // utterance 2 starts at float 102400.
    const size_t stride = static_cast<size_t>(T) * static_cast<size_t>(D);
    s.encoder_out.resize(stride * static_cast<size_t>(B));
    ggml_backend_tensor_get(b.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
    const bool prompted = hp.has_prompt && b.prompted != nullptr;
    if (debug::enabled() && prompted) {
        for (int i = 0; i < B; ++i) {
            const std::string name = "dec.enc_out.b" + std::to_string(i);
            const int64_t shape[2] = {valid[static_cast<size_t>(i)], D};
            debug::dump_host_f32(name.c_str(), s.encoder_out.data() + static_cast<size_t>(i) * stride,
                                 int64_t{valid[static_cast<size_t>(i)]} * D, shape, 2, "decoder.enc_out");
        }
    }
    const std::vector<float> encoded = s.encoder_out; // decoding reuses the session's buffers
    // Each slice is decoded over its own valid frames only, so padding yields no tokens.
    return decode_batch_slices(&s, B, encoded.data(), stride, encode_us, mel_us, [&](int i, const float *slice) {
        return decode_and_populate(s, m, params, slice, valid[static_cast<size_t>(i)], D, i,
                                   prompted ? "dec.enc_out_prompted" : nullptr);
    });
}

int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || session->model == nullptr ||
        session->model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<ParakeetSession &>(*session);
    const auto &m = static_cast<const ParakeetModel &>(*s.model);
    if (m.plan.backends.empty() || m.weights.blocks.empty() || !m.mel) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init();
    if (params != nullptr && params->diarize == 2 && m.diarizer) {
        log_msg(TRANSCRIBE_LOG_WARN, "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are "
                                     "decoded single-speaker (use transcribe_run for multitalker)");
    }
    const ParakeetHParams &hp = m.hparams;
    // Declared at function scope because params may point to it until the function returns. The
    // copy turns diarization off without touching the caller's struct, which also keeps run() in
    // the serial fallback from taking the multitalker path.
    transcribe_run_params single{};
    if (params != nullptr && params->diarize == 2 && m.diarizer) {
        single = *params;
        single.diarize = 0;
        params = &single;
    }
    const auto one_by_one = [&] {
        const int st = run_batch_serial(session, samples, counts, n,
                                        [&](const float *x, int count) { return run(session, x, count, params); });
        // Only an abort is passed on to the caller; any other status of the serial loop ends as
        // TRANSCRIBE_OK for the batch call.
        return st == TRANSCRIBE_ERR_ABORTED ? st : TRANSCRIBE_OK;
    };

    // An utterance that needs a pass of its own (windowed attention, or splitting at pauses) sends the
    // whole batch through single passes.
    const double limit = m.offline_windowed_hparams ? offline_full_attention_max_seconds() : 120.0;
    for (int i = 0; i < n; ++i) {
        // Missing or empty utterances are passed over here; the feature step below rejects them
        // and thereby selects the serial path.
        if (samples[i] == nullptr || counts[i] < 1) continue;
        if (needs_long_form(m, counts[i]) || offline_runs_windowed(m, counts[i], limit)) return one_by_one();
    }

    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int> frames(static_cast<size_t>(n), 0), mels(static_cast<size_t>(n), 0);
    const PassClock::time_point start = PassClock::now();
    // The workers need no lock: the vectors have their final size beforehand, and each index
    // writes only its own entries.
    const bool all_ok = parallel_for_all(n, s.n_threads >= 1 ? s.n_threads : default_n_threads(8), [&](int i) {
        const auto k = static_cast<size_t>(i);
        if (samples[i] == nullptr || counts[i] < 1) return false;
        int32_t n_mels = 0, F = 0;
        const auto count = static_cast<uint64_t>(counts[i]);
        if (m.mel->compute(samples[i], count, feats[k], n_mels, F, 0, 0) != TRANSCRIBE_OK || F < 1) return false;
        // Trimmed before max_frames is taken, so the dropped frame counts neither towards the
        // padding nor towards the decision to use masks.
        if (!hp.length_masking) F = m.mel->drop_nemo_padding_frame(feats[k], F, count);
        frames[k] = F;
        mels[k] = n_mels;
        return true;
    });
    const int64_t mel_us = pass_elapsed_us(start);
    // A single failure, including an utterance without a feature frame, sends the whole batch
    // through separate runs, where the other utterances can still succeed.
    if (!all_ok) return one_by_one();
    const int32_t n_mels = *std::max_element(mels.begin(), mels.end());
    const int32_t max_frames = *std::max_element(frames.begin(), frames.end());
    return run_batch_encode(s, m, feats, frames, std::vector<int>(counts, counts + n), n_mels, max_frames, mel_us,
                            params);
}

} // namespace transcribe::parakeet
