/*
 * Supplies hook tables that answer from scripts or from the input samples, so no model file or
 * inference is needed. make_model ties a table to a model, and the engine then reaches the hooks
 * through it. Plain and batched runs derive their result from the sample count and first sample,
 * while the stream hooks play the steps stored in the AsrSession. Diarization and language
 * identification read process-wide scripts, which outlive a single test, so a test must set the
 * values it relies on.
 */
#include "test_families.h"

#include <cmath>
#include <new>
#include <stdexcept>

#include "core/batch.h"
#include "core/langid.h"

namespace exec_test {

using transcribe::Arch;

// Needs at least one sample. With 1600 samples starting at 0.25 the text is "u1600:25", the tokens
// are "u1600" and ":25", which join to that text, and the end time is 1600 / 16 = 100 ms. Lists
// are assigned, not appended to, so nothing of an earlier result remains.
void scripted_result(transcribe_session *s, const float *samples, int count) {
    // Rounding keeps a small float error in the product from lowering the number by one, as
    // truncation could.
    const long first = std::lround(samples[0] * 100.0f);
    s->full_text = "u" + std::to_string(count) + ":" + std::to_string(first);
    s->raw_text = "<raw>" + s->full_text;
    transcribe_session::TokenEntry a, b;
    a.id = count;
    a.text = "u" + std::to_string(count);
    a.p = 0.5f;
    b.id = static_cast<int32_t>(first);
    b.text = ":" + std::to_string(first);
    b.t0_ms = 1;
    b.t1_ms = count / 16;
    s->tokens = {a, b};
    transcribe_session::SegmentEntry seg;
    seg.text = s->full_text;
    seg.t1_ms = count / 16;
    seg.n_tokens = 2;
    s->segments = {seg};
    s->detected_language = "en";
    s->returned_timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    s->has_result = true;
}

// The comparison is exact, so a test has to pass the very same float constants. A value computed
// to about -0.8 may not match.
int scripted_status(const float *samples) {
    if (samples[0] == -0.8f) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    if (samples[0] == -0.9f) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    if (samples[0] == 0.9f) return TRANSCRIBE_ERR_BACKEND;
    return TRANSCRIBE_OK;
}

namespace {

int init_context(transcribe_model *model, const transcribe_session_params *p, transcribe_session **out) {
    // The derived type is allocated so that the hooks and the tests can cast the session back and
    // reach its script.
    auto *s = new AsrSession;
    s->model = model;
    s->n_threads = p->n_threads;
    s->kv_type = p->kv_type;
    *out = s;
    return TRANSCRIBE_OK;
}

int run(transcribe_session *s, const float *samples, int n, const transcribe_run_params *) {
    const int st = scripted_status(samples);
    // A backend failure returns before anything is written. The two other failures fall through,
    // so they leave a result together with their flag.
    if (st == TRANSCRIBE_ERR_BACKEND) return st;
    scripted_result(s, samples, n);
    s->decode_us = n;
    // Both flags are assigned on each run that gets this far, so one set by an earlier run is
    // cleared.
    s->truncated = st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    s->repetition = st == TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return st;
}

// "Encodes" every utterance into a two-float slice (count, first sample), then decodes each slice.
int run_batch(transcribe_session *s, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *) {
    std::vector<float> encoded(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        encoded[static_cast<size_t>(i) * 2] = static_cast<float>(counts[i]);
        // A null utterance gets a placeholder here and is refused later in the decode step, which
        // keeps the slices lined up with their indexes.
        encoded[static_cast<size_t>(i) * 2 + 1] = samples[i] != nullptr ? samples[i][0] : 0.0f;
    }
    // The 2 is the slice width in floats and must match the layout filled in above.
    return transcribe::decode_batch_slices(s, n, encoded.data(), 2, 10, 7, [&](int i, const float *slice) {
        // The casts give all returns of the lambda the type int. Without them its return type
        // couldn't be deduced.
        if (samples[i] == nullptr || counts[i] < 1) return static_cast<int>(TRANSCRIBE_ERR_INVALID_ARG);
        // The first sample is all that the two scripted functions read, so the address of this one
        // float can stand for the whole utterance. The text comes out the same as from run with
        // the same samples.
        const float first = slice[1];
        const int st = scripted_status(&first);
        if (st == TRANSCRIBE_ERR_BACKEND) return st;
        scripted_result(s, &first, static_cast<int>(slice[0]));
        s->decode_us = counts[i];
        return st;
    });
}

bool accepts_ext(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return kind == kTestExtKind && (slot == TRANSCRIBE_EXT_SLOT_DIARIZE || slot == TRANSCRIBE_EXT_SLOT_STREAM);
}

// ---- stream hooks ----

int stream_begin(transcribe_session *s, const transcribe_run_params *p, const transcribe_stream_params *) {
    auto *a = static_cast<AsrSession *>(s);
    // Thrown before anything is recorded, so the fields below keep their earlier values.
    if (a->throw_in_begin) throw std::runtime_error("scripted failure");
    // The bare pointers are kept on purpose: a test can compare them with the caller's and read
    // through them later.
    a->begin_language = p->language;
    a->begin_vocabulary = p->vocabulary;
    a->begin_n_vocabulary = p->n_vocabulary;
    a->next_step = 0;
    return a->stream_begin_status;
}

// Shared by feed and finalize, which therefore draw on one script in call order.
int show_step(AsrSession *a, transcribe_stream_update *u) {
    if (a->next_step >= a->script.size()) return TRANSCRIBE_OK; // nothing new: the text stays
    // The position moves on before the status is looked at, so a failing step is used up too. Its
    // text and counts are not applied, and the previous ones stay.
    const StreamStep &st = a->script[a->next_step++];
    if (st.status != 0) return st.status;
    a->full_text = st.text;
    a->has_result = !st.text.empty();
    a->tokens.clear();
    for (const auto &piece : st.pieces) {
        transcribe_session::TokenEntry t;
        t.text = piece;
        a->tokens.push_back(t);
    }
    // The entries are blank, as the scripts give only how many words and segments there are.
    a->words.assign(static_cast<size_t>(st.n_words), {});
    a->segments.assign(static_cast<size_t>(st.n_segments), {});
    a->n_committed_tokens = st.committed_tokens;
    a->n_committed_words = st.committed_words;
    a->n_committed_segments = st.committed_segments;
    // Raises the session's counter directly, which lets tests check that the engine doesn't count
    // the same change twice.
    if (st.raise_revision) ++a->stream_revision;
    if (u != nullptr) {
        u->audio_ms = st.audio_ms;
        u->committed_ms = st.committed_ms;
        // With 900 ms of audio and 600 ms committed, 300 ms are pending.
        u->pending_ms = st.audio_ms - st.committed_ms;
        if (st.set_changed) u->changed = 1;
        // A family writing every field must not overrun a short caller struct.
        u->committed_grew = 0x7F;
        u->tentative_changed = 0x7F;
    }
    return TRANSCRIBE_OK;
}

int stream_feed(transcribe_session *s, const float *, int, transcribe_stream_update *u) {
    return show_step(static_cast<AsrSession *>(s), u);
}

int stream_finalize(transcribe_session *s, transcribe_stream_update *u) {
    return show_step(static_cast<AsrSession *>(s), u);
}

int stream_reset(transcribe_session *s) {
    ++static_cast<AsrSession *>(s)->resets;
    return TRANSCRIBE_OK;
}

// A hook left null marks the ability as absent. The four stream hooks are set or left out
// together, so no family here has half a stream.
constexpr Arch asr_arch(const char *name, bool batched, bool streams) {
    return Arch{.name = name,
                .init_context = init_context,
                .run = run,
                .run_batch = batched ? run_batch : nullptr,
                .stream_begin = streams ? stream_begin : nullptr,
                .stream_feed = streams ? stream_feed : nullptr,
                .stream_finalize = streams ? stream_finalize : nullptr,
                .stream_reset = streams ? stream_reset : nullptr,
                .accepts_ext_kind = accepts_ext};
}

// ---- diarization ----

int diarize_max_speakers(const transcribe_model *) { return 4; }
transcribe_diarize_session *new_diarize_session() { return new transcribe_diarize_session; }
int diarize_validate(const transcribe_diarize_params *) {
    ++diarize_script().validate_calls;
    return diarize_script().validate_status;
}
int diarize_run(transcribe_diarize_session *, const float *, int, const transcribe_diarize_params *,
                transcribe::DiarizeProbs &out) {
    // On failure the output is left untouched.
    if (diarize_script().run_status != 0) return diarize_script().run_status;
    out = diarize_script().whole;
    return TRANSCRIBE_OK;
}
int diarize_stream_begin(transcribe_diarize_session *, const transcribe_diarize_params *) {
    // Rewinds the position but keeps the blocks, so a second stream replays the same ones.
    diarize_script().next_block = 0;
    return TRANSCRIBE_OK;
}
int next_block(transcribe::DiarizeProbs &out) {
    DiarizeScript &d = diarize_script();
    // A stop still hands out the frames that became final before it.
    if (d.feed_status != 0 && d.feed_status != TRANSCRIBE_ERR_ABORTED) return d.feed_status;
    // When the blocks run out the output is left as it came in and the status is still returned.
    if (d.next_block < d.blocks.size()) out = d.blocks[d.next_block++];
    return d.feed_status;
}
int diarize_stream_feed(transcribe_diarize_session *, const float *, int, transcribe::DiarizeProbs &out) {
    return next_block(out);
}
int diarize_stream_flush(transcribe_diarize_session *, transcribe::DiarizeProbs &out) { return next_block(out); }
void diarize_stream_reset(transcribe_diarize_session *) { ++diarize_script().resets; }

// Filled by position, so the entries must stay in the order in which DiarizeOps declares its
// members.
const transcribe::DiarizeOps kDiarizeOps = {diarize_max_speakers, new_diarize_session, diarize_validate,
                                            diarize_run,          diarize_stream_begin, diarize_stream_feed,
                                            diarize_stream_flush, diarize_stream_reset};
const transcribe::DiarizeOps kDiarizeOfflineOps = {diarize_max_speakers, new_diarize_session, diarize_validate,
                                                   diarize_run,          nullptr,             nullptr,
                                                   nullptr,              nullptr};

// ---- language identification ----

const transcribe::LangidLabels &test_labels() {
    // Built on first use and kept, so the pointer handed out by langid_labels stays valid. A table
    // that can't be built throws, since it would be a mistake in the test data.
    static const transcribe::LangidLabels labels = [] {
        transcribe::LangidLabels l;
        const int st = transcribe::build_langid_labels({"en", "de", "fr", "es"}, {"English", "German", "French", "Spanish"},
                                                       {"english=en", "deu=de"}, "test", l);
        if (st != 0) throw std::logic_error("test label table");
        return l;
    }();
    return labels;
}
const transcribe::LangidLabels *langid_labels(const transcribe_model *) { return &test_labels(); }
transcribe_langid_session *new_langid_session() { return new transcribe_langid_session; }
int langid_run(transcribe_langid_session *, const float *, int n, std::vector<float> &logits) {
    // Records the sample count so a test can see how much audio reached the hook. The logits are
    // copied, so the script can serve several runs.
    langid_script().samples_seen = n;
    logits = langid_script().logits;
    return TRANSCRIBE_OK;
}
const transcribe::LangidOps kLangidOps = {langid_labels, new_langid_session, langid_run};

} // namespace

const Arch kSerialArch = asr_arch("exec_test_serial", false, false);
const Arch kBatchArch = asr_arch("exec_test_batch", true, false);
const Arch kStreamArch = asr_arch("exec_test_stream", false, true);
// The name matters here: the engine picks the stable-prefix method by it. The same goes for the
// next family, while the other names are free labels.
const Arch kStreamByTokensArch = asr_arch("parakeet", false, true);
const Arch kStreamByCountsArch = asr_arch("moonshine_streaming", false, true);

const Arch kDiarizeArch = {.name = "exec_test_diarize", .accepts_ext_kind = accepts_ext, .diarize_ops = &kDiarizeOps};
const Arch kDiarizeOfflineArch = {
    .name = "exec_test_diarize_offline", .accepts_ext_kind = accepts_ext, .diarize_ops = &kDiarizeOfflineOps};
const Arch kLangidArch = {.name = "exec_test_langid", .langid_ops = &kLangidOps};

// A function-local static is built on first call, so it is ready no matter which file's globals
// are initialised first.
DiarizeScript &diarize_script() {
    static DiarizeScript s;
    return s;
}

LangidScript &langid_script() {
    static LangidScript s;
    return s;
}

// The caller owns the model and frees it with transcribe_model_free. The family is kept by pointer
// and must outlive it.
transcribe_model *make_model(const Arch *arch, uint32_t roles, bool streaming) {
    auto *m = new transcribe_model;
    m->arch = arch;
    m->roles = roles;
    // Set apart from the hooks, so a model can have stream hooks and still declare that it doesn't
    // stream.
    m->caps.streaming = streaming ? 1 : 0;
    m->caps.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    return m;
}

} // namespace exec_test
