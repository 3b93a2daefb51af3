// The sensevoice runs: filterbank features, the prefix rows chosen from the run parameters, the
// encoder graph, greedy CTC on the host and the tagged transcript. A batch of unequal lengths runs as
// one padded graph with masks; equal lengths keep the fused attention.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arch/sensevoice/model.h"
#include "blocks/encdec_cache.h"
#include "blocks/sanm.h"
#include "core/batch.h"
#include "core/batch_buffers.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::sensevoice {

namespace {

using Clock = std::chrono::steady_clock;
// 8 times 2^20, or 8388608 bytes, asked for at each renewal of the compute context.
constexpr size_t kComputeCtxBytes = size_t{8} << 20;
// Node capacity given to the scheduler when a session creates it; later runs reuse that scheduler,
// so larger graphs need a larger value here.
constexpr int kSchedNodes = 8192;
// Longer audio only draws a warning and still runs. The value matches caps.max_audio_ms in
// model.cpp, which the warning text points to, so the two should change together.
constexpr int64_t kWindowMs = 30000;

int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Logs and hands the status back, so a caller can do both in one return. The message goes through
// "%s", which keeps a percent sign in it from being read as a format.
int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// Both conditions are met by load_weights; a model that has only been through load_header fails
// here and cannot run.
bool weights_loaded(const SenseVoiceModel &m) { return !m.plan.backends.empty() && m.frontend != nullptr; }

// Multiplies in 64 bits before dividing, and truncates: at 16000 Hz, 480000 samples give 30000 ms,
// and 480016 is the first count to give 30001. An unknown rate gives 0, which never triggers the
// length warning.
int64_t duration_ms(const SenseVoiceModel &m, int64_t n_samples) {
    return m.caps.sample_rate > 0 ? n_samples * 1000 / m.caps.sample_rate : 0;
}

bool is_auto(const char *language) { return language == nullptr || *language == '\0' || std::strcmp(language, "auto") == 0; }

// Removes one space at most; further leading spaces belong to the text and stay.
std::string without_leading_space(std::string s) {
    if (!s.empty() && s[0] == ' ') s.erase(0, 1);
    return s;
}

// Needed before each graph build, because build_encoder_graph creates its tensors in
// s.compute_ctx. The third argument is required by the shared helper and its value is not used
// here.
int new_compute_ctx(SenseVoiceSession &s) {
    ggml_tensor *unused = nullptr;
    if (!renew_compute_ctx(s, kComputeCtxBytes, unused)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "sensevoice run: compute context allocation failed \xE2\x80\x94 out of memory. Split long audio into "
                    "shorter segments (see transcribe_capabilities.max_audio_ms).");
    }
    return TRANSCRIBE_OK;
}

// Gives the graph's tensors their memory. It must run after the graph is built and before any
// ggml_backend_tensor_set, since the inputs have no storage until then. The scheduler is created
// on the first run and kept in the session.
int schedule(SenseVoiceSession &s, const SenseVoiceModel &m, ggml_cgraph *graph) {
    if (s.sched == nullptr) {
        s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
        if (s.sched == nullptr) return fail(TRANSCRIBE_ERR_BACKEND, "sensevoice run: ggml_backend_sched_new failed");
    }
    // Drops the allocation of the previous run's graph, so outputs of that run must have been read
    // back by now.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "sensevoice", 0, -1)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "sensevoice run: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into "
                    "shorter segments (see transcribe_capabilities.max_audio_ms).");
    }
    return TRANSCRIBE_OK;
}

// The three prefix inputs: the language row, the event and emotion rows 1 and 2, the ITN row.
void set_prefix(const SenseVoiceEncoderGraph &g, const SenseVoiceHParams &hp, const transcribe_run_params *params) {
    // Null params behave like default ones: the language falls to auto, and an itn of 0 is not the
    // off value, so it selects withitn.
    const int32_t lid = resolve_lid_idx(hp, params != nullptr ? params->language : nullptr);
    const int32_t event_emo[2] = {1, 2};
    const int32_t textnorm = resolve_textnorm_idx(hp, params != nullptr ? params->itn : 0);
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof(lid));
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof(event_emo));
    ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof(textnorm));
}

// rows counts the prefix rows as well as the frames, so positions start at the language row: 100
// frames with width 560 need 104 rows, or 58240 floats. s.pe is a session buffer filled anew for
// each run.
void set_positions(SenseVoiceSession &s, const SenseVoiceEncoderGraph &g, int32_t d_input, int rows) {
    sanm::build_sinusoidal_pe(s.pe, d_input, rows);
    ggml_backend_tensor_set(g.pe, s.pe.data(), 0, s.pe.size() * sizeof(float));
}

// Writes the intermediate tensors when debugging is on. It reads computed values, so it belongs
// after compute_graph. A stage whose name has no tap in the graph is skipped silently.
void dump_taps(const SenseVoiceEncoderGraph &g, const SenseVoiceModel &m) {
    if (!debug::enabled()) return;
    // encoders0 is dumped under its own name, so the main list is one shorter than n_blocks: 50
    // blocks give 49, and the places dumped are 0, 24 and 48.
    const int main_count = m.hp.n_blocks - 1, tp_count = m.hp.tp_blocks;
    const auto block = [](const char *prefix, int i) { return std::string(prefix) + "." + std::to_string(i) + ".out"; };
    // The stage names of the taps; blocks by their place in their list.
    std::vector<std::pair<std::string, std::string>> stages = {
        {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
        {"enc.prefix.lid_emb", "encoder.prefix.lid"},
        {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo"},
        {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm"},
        {"enc.input.with_prefix", "encoder.input.with_prefix"},
        {"enc.embed.out", "encoder.embed.pos_added"},
        {"enc.encoders0.0.out", "encoder.encoders0.0"},
        {block("enc.encoders", 0), "encoder.encoders.0"},
        {block("enc.encoders", main_count / 2), "encoder.encoders.mid"},
        {block("enc.encoders", main_count - 1), "encoder.encoders.last"},
        {"enc.after_norm.out", "encoder.after_norm"},
        {"enc.tp_norm.out", "encoder.tp_norm"},
        {"ctc.logits.raw", "ctc.logits.raw"},
        {"ctc.log_probs", "ctc.log_probs"}};
    // The last three entries are tp_norm and the two ctc stages, so inserting before them keeps
    // the list in graph order. With no tp blocks the last name would be built from index -1, hence
    // the test.
    if (tp_count > 0) {
        stages.insert(stages.end() - 3, {{block("enc.tp_encoders", 0), "encoder.tp_encoders.0"},
                                         {block("enc.tp_encoders", tp_count / 2), "encoder.tp_encoders.mid"},
                                         {block("enc.tp_encoders", tp_count - 1), "encoder.tp_encoders.last"}});
    }
    std::vector<std::string> done;
    for (const auto &[name, stage] : stages) {
        // In short lists first, middle and last can be the same block. With one main block all
        // three names are enc.encoders.0.out; it is dumped once, under the first stage name.
        if (std::find(done.begin(), done.end(), name) != done.end()) continue;
        for (const auto &[tap_name, t] : g.taps) {
            if (tap_name == name) debug::dump_tensor(name.c_str(), t, stage.c_str());
        }
        done.push_back(name);
    }
}

// A negative index marks a single run and leaves the utterance number out of the message.
void warn_long(int64_t ms, int index) {
    const double seconds = static_cast<double>(ms) / 1000.0;
    const int window_s = static_cast<int>(kWindowMs / 1000);
    if (index < 0) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
                "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). "
                "See transcribe_capabilities.max_audio_ms.",
                seconds, window_s, window_s);
    } else {
        log_msg(TRANSCRIBE_LOG_WARN,
                "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
                "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. "
                "with VAD). See transcribe_capabilities.max_audio_ms.",
                index, seconds, window_s, window_s);
    }
}

} // namespace

// The auto test comes first because it also catches null, which strcmp must not receive. An
// unknown name is not an error and is not logged.
int resolve_lid_idx(const SenseVoiceHParams &hp, const char *language) {
    if (is_auto(language)) return hp.lang_auto;
    const std::pair<const char *, int32_t> rows[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                                                     {"ja", hp.lang_ja}, {"ko", hp.lang_ko},
                                                     {"nospeech", hp.lang_nospeech}};
    for (const auto &[name, row] : rows) {
        if (std::strcmp(language, name) == 0) return row;
    }
    return hp.lang_auto;
}

// Only the explicit off value selects woitn; the default and any other number give withitn.
int resolve_textnorm_idx(const SenseVoiceHParams &hp, int32_t itn) {
    return itn == TRANSCRIBE_SWITCH_OFF ? hp.woitn : hp.withitn;
}

// log_probs holds n_frames consecutive rows of vocab_size values, with the prefix rows included in
// n_frames. Tokens and segments are appended to the session and not cleared here, so the caller
// must start from an empty result. language is the requested one, and n_samples serves only for
// the segment's end time.
void decode_and_populate(SenseVoiceSession *session, const SenseVoiceModel *model, const transcribe_run_params *params,
                         const float *log_probs, int n_frames, int vocab_size, const char *language, int n_samples) {
    SenseVoiceSession &s = *session;
    const Tokenizer &vocab = model->vocab;
    const auto start = Clock::now();
    s.ids.clear();
    s.ids.reserve(static_cast<size_t>(std::max(n_frames, 0)));
    // No token has the id -1, so the first row can never count as a repeat.
    int32_t previous = -1;
    for (int t = 0; t < n_frames; ++t) {
        const float *row = log_probs + static_cast<size_t>(t) * static_cast<size_t>(vocab_size);
        int32_t best = 0;
        for (int v = 1; v < vocab_size; ++v) {
            // The strict comparison keeps the lowest id on a tie, so blank, id 0, wins over an
            // equally likely token.
            if (row[v] > row[best]) best = v;
        }
        // Repeats collapse before blanks are dropped, and a blank still becomes previous. The best
        // ids 5 5 0 5 7 7 therefore give 5 5 7: the blank is what lets the same token appear twice
        // in a row.
        if (best == previous) continue;
        previous = best;
        if (best != 0) s.ids.push_back(best);
    }
    // With blanks only, the function leaves without adding tokens, text or a segment, and without
    // setting has_result.
    if (s.ids.empty()) {
        s.decode_us = micros_since(start);
        return;
    }
    // A language the caller named is not reported as detected. Otherwise the first id kept is
    // taken as the language tag, provided it is a control token.
    if (is_auto(language) && vocab.is_control(s.ids[0])) {
        const std::string piece = without_leading_space(vocab.decode(s.ids.data(), 1));
        // Five characters are the shortest tag with something inside, two for each bracket and one
        // between. For "<|zh|>", six characters long, the substring starts at 2 with length 2 and
        // gives "zh". A tag outside the list, such as "<|nospeech|>", leaves detected_language as
        // it was.
        if (piece.size() >= 5 && piece.compare(0, 2, "<|") == 0 && piece.compare(piece.size() - 2, 2, "|>") == 0) {
            const std::string code = piece.substr(2, piece.size() - 4);
            for (const char *known : {"zh", "en", "yue", "ja", "ko"}) {
                if (code == known) s.detected_language = code;
            }
        }
    }
    std::vector<int32_t> kept;
    // The switch affects only full_text and the segment's text. s.tokens and raw_text carry the
    // control tokens either way.
    const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
    for (int32_t id : s.ids) {
        transcribe_session::TokenEntry e;
        e.id = id;
        e.text = vocab.decode(&id, 1);
        s.tokens.push_back(std::move(e));
        if (keep_special || !vocab.is_control(id)) kept.push_back(id);
    }
    s.raw_text = vocab.decode(s.ids.data(), static_cast<int64_t>(s.ids.size()));
    s.full_text = without_leading_space(vocab.decode(kept.data(), static_cast<int64_t>(kept.size())));
    transcribe_session::SegmentEntry seg;
    seg.text = s.full_text;
    // The fallback rate keeps the division below from meeting a zero.
    const int rate = model->caps.sample_rate > 0 ? model->caps.sample_rate : 16000;
    // The single segment spans the whole input, not just the speech: 24000 samples at 16000 Hz end
    // it at 1500 ms.
    seg.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / rate);
    // Counts all ids, control tokens included, to agree with the entries pushed to s.tokens and
    // not with the visible text.
    seg.n_tokens = static_cast<int32_t>(s.ids.size());
    s.segments.push_back(std::move(seg));
    s.returned_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    s.decode_us = micros_since(start);
}

// Transcribes one utterance. The argument, weight and abort tests come before clear_result, so a
// call refused there leaves the session's earlier result in place; later failures leave it
// cleared.
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || n < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<SenseVoiceSession &>(*session);
    const auto &m = static_cast<const SenseVoiceModel &>(*session->model);
    if (!weights_loaded(m)) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    s.clear_result();
    s.mel_us = s.encode_us = s.decode_us = 0;

    const int64_t ms = duration_ms(m, n);
    if (ms > kWindowMs) warn_long(ms, -1);
    const auto fe_start = Clock::now();
    // T is the number of stacked low-rate frames, not of mel frames, and s.features receives T
    // times d_input floats. Zero or less means the audio was too short to give one.
    const int32_t T = m.frontend->compute(samples, static_cast<uint64_t>(n), s.features);
    s.mel_us = micros_since(fe_start);
    if (T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d \xE2\x86\x92 T_lfr=0)",
                n);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (int st = new_compute_ctx(s)) return st;
    // A single utterance has no padding, so no masks are requested and there are no mask inputs to
    // fill.
    const SenseVoiceEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, T, 1, false);
    if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = schedule(s, m, g.graph)) return st;
    // Inputs can be written only now that schedule has given them memory, and all of them must be
    // in place before the compute call.
    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    set_prefix(g, m.hp, params);
    if (g.pe == nullptr) return fail(TRANSCRIBE_ERR_GGUF, "sensevoice run: pe.in not found in graph");
    set_positions(s, g, m.hp.d_input, T + kPrefixFrames);
    if (debug::enabled()) {
        debug::dump_host_rows("frontend.in", s.features.data(), T, m.hp.d_input, "frontend.in");
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const auto enc_start = Clock::now();
    const ggml_status cs = transcribe::compute_graph(s.sched, g.graph);
    s.encode_us = micros_since(enc_start);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run: graph compute failed (%d)", static_cast<int>(cs));
        return TRANSCRIBE_ERR_BACKEND;
    }
    dump_taps(g, m);
    // The head also scores the four prefix rows, so the output is longer than the features: 100
    // frames give 104 rows. Decoding starts with those rows, which is where the language tag is
    // looked for.
    const int rows = T + kPrefixFrames;
    s.log_probs.resize(static_cast<size_t>(rows) * static_cast<size_t>(m.hp.vocab_size));
    ggml_backend_tensor_get(g.output, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    decode_and_populate(&s, &m, params, s.log_probs.data(), rows, m.hp.vocab_size,
                        params != nullptr ? params->language : nullptr, n);
    return TRANSCRIBE_OK;
}

namespace {

// Runs every utterance alone: an empty entry gets status 1, the others their run's status and result.
int run_serially(SenseVoiceSession &s, const float *const *samples, const int *counts, int n,
                 const transcribe_run_params *params) {
    for (int i = 0; i < n; ++i) {
        // An abort ends the loop between utterances; results captured so far stay in
        // batch_results.
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || counts[i] < 1) {
            // Empties the session first, so that the captured entry does not repeat the text of
            // the utterance before it.
            s.clear_result();
            s.batch_results.push_back(s.capture_result(TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        const int st = run(&s, samples[i], counts[i], params);
        s.batch_results.push_back(s.capture_result(st));
    }
    return TRANSCRIBE_OK;
}

// The batch's features through one padded graph, the log-probabilities into the session's buffer.
int run_batch_encode(SenseVoiceSession &s, const SenseVoiceModel &m, const std::vector<std::vector<float>> &feats,
                     const std::vector<int> &frames, const transcribe_run_params *params, int &t_max,
                     int64_t &encode_us) {
    // feats and frames must have the same length, hold at least one utterance and contain positive
    // frame counts; run_batch ensures this by falling back to serial runs otherwise.
    const int n = static_cast<int>(feats.size());
    t_max = *std::max_element(frames.begin(), frames.end());
    // One length that differs from the longest is enough to need masks for the whole batch.
    const bool masks = std::any_of(frames.begin(), frames.end(), [t_max](int t) { return t != t_max; });
    const size_t width = static_cast<size_t>(m.hp.d_input);
    // Every utterance gets a slot of t_max frames, zero-filled at the end. With 3 and 5 frames of
    // width 560, the buffer holds 5600 floats, the second utterance starts at 2800, and the first
    // leaves 1120 zeros behind it.
    std::vector<float> packed(static_cast<size_t>(n) * static_cast<size_t>(t_max) * width, 0.0f);
    for (int i = 0; i < n; ++i) {
        std::copy(feats[static_cast<size_t>(i)].begin(), feats[static_cast<size_t>(i)].end(),
                  packed.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * static_cast<size_t>(t_max) * width));
    }
    if (int st = new_compute_ctx(s)) return st;
    const SenseVoiceEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, t_max, n, masks);
    if (g.output == nullptr || g.graph == nullptr || g.features == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = schedule(s, m, g.graph)) return st;
    ggml_backend_tensor_set(g.features, packed.data(), 0, packed.size() * sizeof(float));
    set_prefix(g, m.hp, params);
    if (g.pe == nullptr) return TRANSCRIBE_ERR_GGUF;
    const int rows = t_max + kPrefixFrames;
    set_positions(s, g, m.hp.d_input, rows);
    if (masks) {
        std::vector<int> lens(frames);
        // The prefix rows are real input and must count as valid, so 3 and 5 frames become 7 and 9
        // valid rows out of 9. Without this the masks would hide the last four frames of each
        // utterance.
        for (int &l : lens) l += kPrefixFrames;
        fill_keypad_mask(g.attn_mask, lens, rows, n);
        fill_valid_frame_mask(g.conv_mask, lens, rows, n);
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const auto start = Clock::now();
    const ggml_status cs = transcribe::compute_graph(s.sched, g.graph);
    encode_us = micros_since(start);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(cs));
        return TRANSCRIBE_ERR_BACKEND;
    }
    // The buffer includes the rows of padded frames; the caller steps over them by using each
    // utterance's own row count.
    s.log_probs.resize(static_cast<size_t>(n) * static_cast<size_t>(rows) * static_cast<size_t>(m.hp.vocab_size));
    ggml_backend_tensor_get(g.output, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

} // namespace

// Computes features in parallel, encodes all utterances in one graph and decodes them one by one.
// A bad or too short utterance does not fail the call but sends the whole batch to run_serially,
// where each entry gets its own status.
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<SenseVoiceSession &>(*session);
    const auto &m = static_cast<const SenseVoiceModel &>(*session->model);
    if (!weights_loaded(m)) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init();

    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int> frames(static_cast<size_t>(n), 0);
    const auto fe_start = Clock::now();
    // Each task writes only to its own slots, which were sized beforehand, so no lock is needed.
    // compute is entered from several threads on the one shared front end and must stay usable
    // that way.
    const bool all = parallel_for_all(n, std::max(1, s.n_threads), [&](int i) {
        if (samples[i] == nullptr || counts[i] < 1) return false;
        frames[static_cast<size_t>(i)] =
            m.frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), feats[static_cast<size_t>(i)]);
        return frames[static_cast<size_t>(i)] > 0;
    });
    const int64_t fe_us = micros_since(fe_start);
    // Leaving before the warning loop avoids warning twice about long audio, since run gives its
    // own warning.
    if (!all) return run_serially(s, samples, counts, n, params);

    for (int i = 0; i < n; ++i) {
        const int64_t ms = duration_ms(m, counts[i]);
        if (ms > kWindowMs) warn_long(ms, i);
    }
    int t_max = 0;
    int64_t encode_us = 0;
    if (int st = run_batch_encode(s, m, feats, frames, params, t_max, encode_us)) return st;
    // Slices lie t_max-based rows apart, whatever the length of the utterance. With a t_max of 5
    // and 1000 tokens the stride is 9000 floats.
    const size_t stride = static_cast<size_t>(t_max + kPrefixFrames) * static_cast<size_t>(m.hp.vocab_size);
    const char *language = params != nullptr ? params->language : nullptr;
    return decode_batch_slices(&s, n, s.log_probs.data(), stride, encode_us, fe_us, [&](int i, const float *slice) {
        // The utterance's own length, not t_max, limits decoding, so padded rows cannot add
        // tokens: 3 frames decode 7 of the 9 rows in the slice.
        const int rows = frames[static_cast<size_t>(i)] + kPrefixFrames;
        if (debug::enabled()) {
            const std::string name = "ctc.log_probs.b" + std::to_string(i);
            debug::dump_host_rows(name.c_str(), slice, rows, m.hp.vocab_size, "ctc.log_probs");
        }
        decode_and_populate(&s, &m, params, slice, rows, m.hp.vocab_size, language, counts[i]);
        return TRANSCRIBE_OK;
    });
}

} // namespace transcribe::sensevoice
