/*
 * Implements a tiny speech family for tests, from model file to transcript, and writes the model
 * files and audio that drive it. The engine reaches it through tables of function pointers:
 * load_header reads keys and finds tensors for a TestModel, load_weights places those tensors on
 * backends, init_context makes a session, and run turns samples into tokens, words and segments.
 * Each step relies on what the one before it stored in the model or session. Two further tables
 * share the loading hooks but answer turn probabilities computed straight from the samples.
 * write_test_model picks its weights by hand, so the expected transcript follows from the sign of
 * each frame.
 */
#include "test_family.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstring>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_fixture.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"

namespace tolva::test {

namespace {

constexpr const char *kTag = "tolva_test";

// The cast is unchecked; it holds because load_header, shared by the descriptors here, makes a
// TestModel.
TestModel *as_model(transcribe_model *m) { return static_cast<TestModel *>(m); }

// The model is handed out through `out` before anything can fail, so on an error status the caller
// still owns a partly filled model and must delete it. The destructor copes with whatever was not
// reached.
int load_header(transcribe::Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    auto *m = new TestModel();
    *out = m;
    // Looked up by the file's own architecture name, because several descriptors share this
    // function.
    m->arch = transcribe::find_arch(loader.architecture.c_str());
    m->variant = loader.variant;
    m->path = loader.path;
    // From here the model owns the key store and the tensor context, and its destructor frees
    // them.
    m->gguf = loader.release_gguf();
    m->ctx = loader.release_tensor_ctx();
    if (int st = transcribe::read_required_u32_kv(m->gguf, "stt.tolva_test.frame_samples", kTag, m->frame_samples)) {
        return st;
    }
    // run splits a frame into kTestFeatures equal parts, so 1600 gives 200 samples per part while
    // 1604 is refused. Zero passes the remainder test, so the lower bound is what keeps run from
    // dividing by zero.
    if (m->frame_samples < static_cast<uint32_t>(kTestFeatures) || m->frame_samples % kTestFeatures != 0) {
        transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "%s: frame_samples %u is not a multiple of %d", kTag,
                            m->frame_samples, kTestFeatures);
        return TRANSCRIBE_ERR_GGUF;
    }
    // An empty list is refused too: run reads the score of word 0 for each frame without looking
    // at the list's size.
    if (transcribe::read_string_array_kv(m->gguf, "stt.tolva_test.words", m->words) != transcribe::KV_READ ||
        m->words.empty()) {
        transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", kTag,
                            "stt.tolva_test.words");
        return TRANSCRIBE_ERR_GGUF;
    }
    uint32_t roles = 0;
    // Only a wrong type is an error here; a file without the key loads.
    if (transcribe::read_uint32_kv(m->gguf, "stt.tolva_test.roles", roles) == transcribe::KV_WRONG_TYPE) {
        return TRANSCRIBE_ERR_GGUF;
    }
    m->roles = roles;
    uint32_t features = 0;
    if (transcribe::read_uint32_kv(m->gguf, "stt.tolva_test.features", features) == transcribe::KV_WRONG_TYPE) {
        return TRANSCRIBE_ERR_GGUF;
    }
    m->features = features;
    int32_t ts = TRANSCRIBE_TIMESTAMPS_WORD;
    // `ts` is both the default and the destination, so word timestamps are the starting value.
    if (int st = transcribe::read_optional_int32_kv(m->gguf, "stt.tolva_test.timestamps", kTag, ts, ts)) return st;
    m->caps.timestamps = ts;
    if (int st = transcribe::read_capability_kv(m->gguf, m->caps)) return st;
    if (int st = transcribe::read_languages_kv(m->gguf, *m)) return st;
    m->set_language_aliases({"auto"});
    const std::pair<const char *, int32_t *> turn_keys[] = {
        {"stt.tolva_test.turn.max_audio_samples", &m->turn.max_audio_samples},
        {"stt.tolva_test.turn.step_samples", &m->turn.step_samples},
        {"stt.tolva_test.turn.lookahead_frames", &m->turn.lookahead_frames},
    };
    for (const auto &[key, dst] : turn_keys) {
        if (int st = transcribe::read_optional_int32_kv(m->gguf, key, kTag, 0, *dst)) return st;
    }
    // The flag is derived from the step size rather than read from the file: a step of 160 gives
    // 1, a step of 0 gives 0.
    m->turn.flag = m->turn.step_samples > 0 ? 1 : 0;

    const int64_t n_words = static_cast<int64_t>(m->words.size());
    // The expected shape ties the matrix to the word list, with one row of kTestFeatures weights
    // per word. Three words need ne [8, 3], and a longer list without a matching matrix fails the
    // load here instead of in the matrix product.
    m->proj = transcribe::weights::find_tensor(m->ctx, "proj.weight", {GGML_TYPE_F32, GGML_TYPE_F16},
                                               {kTestFeatures, n_words}, kTag);
    if (m->proj == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The bias is optional, but once the file has one it must be F32 with one value per word.
    if (ggml_get_tensor(m->ctx, "proj.bias") != nullptr) {
        m->bias = transcribe::weights::find_tensor(m->ctx, "proj.bias", {GGML_TYPE_F32}, {n_words}, kTag);
        if (m->bias == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// Null params mean backend request 0 and no particular device. load_header must have succeeded
// first, since the path, key store and tensor context it stored are what the weights are loaded
// from.
int load_weights(transcribe::Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    TestModel *m = as_model(model);
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    if (int st = transcribe::load_common::init_backends(request, device, kTag, m->plan)) return st;
    // Borrowed from the plan; the destructor releases the plan and does not free this pointer
    // separately.
    m->primary_backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    return transcribe::load_common::load_weights(m->path, m->gguf, m->ctx, m->plan, params, kTag, m->storage);
}

// `params` must not be null here, unlike in load_weights. The session keeps a plain pointer to the
// model, which run reads, so the model has to outlive it.
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    auto *s = new TestSession();
    *out = s;
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    s->n_ctx = params->n_ctx;
    return TRANSCRIBE_OK;
}

// Scores every frame on the model's backend: logits [n_words, frames].
int score_frames(TestSession *s, TestModel *m, const std::vector<float> &features, int frames,
                 std::vector<float> &logits) {
    ggml_init_params ip{};
    // Room for tensor and graph descriptions only, since no_alloc leaves the data to the
    // scheduler. The graph makes at most three tensors (input, product, sum) against room for
    // eight; a larger graph needs this raised.
    ip.mem_size = ggml_tensor_overhead() * 8 + ggml_graph_overhead() + 1024;
    ip.no_alloc = true;
    s->compute_ctx = ggml_init(ip);
    if (s->compute_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_tensor *feat = ggml_new_tensor_2d(s->compute_ctx, GGML_TYPE_F32, kTestFeatures, frames);
    ggml_set_input(feat);
    // ggml multiplies over the shared first dimension: [8, n_words] by [8, frames] gives [n_words,
    // frames], so the scores of one frame lie next to each other. run depends on that layout when
    // it steps by n_words.
    ggml_tensor *out = ggml_mul_mat(s->compute_ctx, m->proj, feat);
    // The bias has n_words values and ggml repeats it across the frames.
    if (m->bias != nullptr) out = ggml_add(s->compute_ctx, out, m->bias);
    ggml_set_output(out);
    ggml_cgraph *graph = ggml_new_graph(s->compute_ctx);
    ggml_build_forward_expand(graph, out);

    // The null argument picks each backend's default buffer type; the last two turn parallel
    // copies off and operation offload on.
    s->sched = ggml_backend_sched_new(m->plan.backends.data(), nullptr, static_cast<int>(m->plan.backends.size()),
                                      GGML_DEFAULT_GRAPH_SIZE, false, true);
    if (s->sched == nullptr) return TRANSCRIBE_ERR_BACKEND;
    if (!transcribe::alloc_sched_graph(s->sched, graph, kTag, 1, frames)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The input can only be filled after the graph is allocated, because until then the tensor has
    // no memory behind it.
    ggml_backend_tensor_set(feat, features.data(), 0, features.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s->sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    logits.resize(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, logits.data(), 0, logits.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Averages samples into features, scores them, then merges equal neighbouring frames into words.
// Results are appended to the session's lists and text, which are not cleared here, so they must
// be empty on entry for the text to cover this run alone. `params` must not be null.
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params) {
    auto *s = static_cast<TestSession *>(session);
    TestModel *m = as_model(s->model);
    const int frame = static_cast<int>(m->frame_samples);
    // A tail shorter than a frame is dropped: 4000 samples at 1600 per frame give 2 frames and
    // leave 800 unread.
    const int frames = n / frame;
    if (frames < 1) return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
    // The callback is asked once, before any work; after this point the run goes through to the
    // end.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->aborted = true;
        return TRANSCRIBE_ERR_ABORTED;
    }

    const int64_t t0 = ggml_time_us();
    const int part = frame / kTestFeatures;
    std::vector<float> features(static_cast<size_t>(frames) * kTestFeatures);
    for (int f = 0; f < frames; ++f) {
        for (int k = 0; k < kTestFeatures; ++k) {
            // Summed in double so that long parts lose little precision before the mean is stored
            // as float.
            double sum = 0.0;
            const float *p = samples + static_cast<size_t>(f) * frame + static_cast<size_t>(k) * part;
            for (int i = 0; i < part; ++i) sum += p[i];
            features[static_cast<size_t>(f) * kTestFeatures + k] = static_cast<float>(sum / part);
        }
    }
    const int64_t t1 = ggml_time_us();
    std::vector<float> logits;
    if (int st = score_frames(s, m, features, frames, logits)) return st;
    const int64_t t2 = ggml_time_us();

    const size_t n_words = m->words.size();
    // Whole milliseconds at 16 kHz: 1600 samples give 100. The division is exact when the frame
    // size is a multiple of 16.
    const int64_t frame_ms = int64_t{frame} * 1000 / 16000;
    int current = 0; // word of the run in progress
    int run_start = 0;
    bool segment_open = false;
    // Ends the run in progress at `end_frame`, exclusive, and stores it as one token and one word;
    // a silent run stores nothing. With 100 ms frames reading hello, hello, world, silence, hello,
    // the calls give hello 0-200 and world 200-300 in the first segment, then hello 400-500 in a
    // second one.
    auto close_run = [&](int end_frame) {
        if (current == 0) return;
        if (!segment_open) {
            transcribe_session::SegmentEntry seg;
            seg.first_word = static_cast<int32_t>(s->words.size());
            seg.first_token = static_cast<int32_t>(s->tokens.size());
            seg.t0_ms = run_start * frame_ms;
            s->segments.push_back(seg);
            segment_open = true;
        }
        // Taken after the push_back above, which may move the entries; nothing later in the call
        // adds a segment, so the reference stays valid.
        auto &seg = s->segments.back();
        const int32_t seg_index = static_cast<int32_t>(s->segments.size() - 1);
        transcribe_session::TokenEntry tok;
        tok.id = current;
        // The token text carries a leading space while the word text does not, so joined tokens
        // begin with a space and full_text does not.
        tok.text = " " + m->words[static_cast<size_t>(current)];
        tok.t0_ms = run_start * frame_ms;
        tok.t1_ms = end_frame * frame_ms;
        tok.segment = seg_index;
        tok.word = static_cast<int32_t>(s->words.size());
        // Probability of the word on the run's first frame.
        const float *l = logits.data() + static_cast<size_t>(run_start) * n_words;
        // Softmax with the largest score subtracted first, which keeps exp from overflowing.
        // Scores 0, 4 and -4 become exponents -4, 0 and -8, so the second word gets 1 / (1 +
        // 0.0183 + 0.0003), about 0.98.
        double mx = l[0], sum = 0.0;
        for (size_t v = 1; v < n_words; ++v) mx = std::max<double>(mx, l[v]);
        for (size_t v = 0; v < n_words; ++v) sum += std::exp(l[v] - mx);
        tok.p = static_cast<float>(std::exp(l[current] - mx) / sum);
        transcribe_session::WordEntry w;
        w.text = m->words[static_cast<size_t>(current)];
        w.t0_ms = tok.t0_ms;
        w.t1_ms = tok.t1_ms;
        w.segment = seg_index;
        w.first_token = static_cast<int32_t>(s->tokens.size());
        w.n_tokens = 1;
        s->tokens.push_back(tok);
        s->words.push_back(w);
        seg.text += seg.text.empty() ? w.text : " " + w.text;
        seg.t1_ms = w.t1_ms;
        seg.n_words += 1;
        seg.n_tokens += 1;
    };
    for (int f = 0; f < frames; ++f) {
        const float *l = logits.data() + static_cast<size_t>(f) * n_words;
        int best = 0;
        for (size_t v = 1; v < n_words; ++v) {
            // The strict comparison lets the lowest index win a tie, so a frame whose scores are
            // all zero counts as silence.
            if (l[v] > l[best]) best = static_cast<int>(v);
        }
        if (best != current) {
            close_run(f);
            // Only silence ends a segment. A direct change from one word to another continues the
            // same one.
            if (best == 0) segment_open = false;
            current = best;
            run_start = f;
        }
    }
    // The loop closes a run only when the word changes, so one that reaches the last frame is
    // closed here.
    close_run(frames);

    for (const auto &w : s->words) s->full_text += s->full_text.empty() ? w.text : " " + w.text;
    s->raw_text = s->full_text;
    // Echoes the language asked for; nothing is detected.
    s->detected_language = params->language != nullptr ? params->language : "";
    s->returned_timestamp_kind = m->caps.timestamps;
    s->has_result = true;
    s->mel_us = t1 - t0;
    s->encode_us = t2 - t1;
    s->decode_us = ggml_time_us() - t2;
    return TRANSCRIBE_OK;
}

bool accepts_ext_kind(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == TRANSCRIBE_EXT_KIND('T', 'T', 'S', 'T');
}

const transcribe::Arch kArch = {
    .name = kTestFamily,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .accepts_ext_kind = accepts_ext_kind,
};

// Turn hooks: a clip's probability is its share of positive samples; a streaming step answers each
// frame the same way, and has no state to reset.
const transcribe::TurnInfo *turn_info(const transcribe_model *model) {
    // Points into the model, so it is valid only as long as the model lives.
    return &static_cast<const TestModel *>(model)->turn;
}

transcribe_turn_session *new_turn_session() { return new transcribe_turn_session(); }

// Zero does not count as positive: 0.1, -0.2, 0, 0.3 gives 2 / 4 = 0.5. An empty range answers 0
// instead of dividing by zero.
float positive_share(const float *samples, int64_t n) {
    int64_t positive = 0;
    for (int64_t i = 0; i < n; ++i) positive += samples[i] > 0.0f ? 1 : 0;
    return n > 0 ? static_cast<float>(positive) / static_cast<float>(n) : 0.0f;
}

int score_clip(transcribe_turn_session *, const float *samples, int64_t n, float *prob) {
    *prob = positive_share(samples, n);
    return TRANSCRIBE_OK;
}

void reset_turn(transcribe_turn_session *) {}

// Here `n` counts frames, not samples, so `samples` must hold n * step_samples values: 3 frames of
// 160 read 480. Either output may be null. session->model must be set before the call, which
// new_turn_session does not do itself.
int step_turn(transcribe_turn_session *session, const float *samples, int64_t n, float *turn, float *vad) {
    const int64_t step = static_cast<const TestModel *>(session->model)->turn.step_samples;
    for (int64_t f = 0; f < n; ++f) {
        const float p = positive_share(samples + f * step, step);
        if (turn != nullptr) turn[f] = p;
        if (vad != nullptr) vad[f] = p;
    }
    return TRANSCRIBE_OK;
}

const transcribe::TurnOps kClipTurnOps = {
    .info = turn_info,
    .new_session = new_turn_session,
    .score_clip = score_clip,
};

const transcribe::TurnOps kStreamTurnOps = {
    .info = turn_info,
    .new_session = new_turn_session,
    .reset = reset_turn,
    .step = step_turn,
};

// Only loading and turn hooks are set; the transcription hooks keep their defaults, so this
// descriptor offers neither init_context nor run.
const transcribe::Arch kTurnClipArch = {
    .name = kTestTurnClipFamily,
    .load_header = load_header,
    .load_weights = load_weights,
    .turn_ops = &kClipTurnOps,
};

const transcribe::Arch kTurnStreamArch = {
    .name = kTestTurnStreamFamily,
    .load_header = load_header,
    .load_weights = load_weights,
    .turn_ops = &kStreamTurnOps,
};

} // namespace

// The engine gets pointers to descriptors with static storage, so they stay valid until the
// program ends.
void register_test_turn_families() {
    transcribe::register_test_arch(&kTurnClipArch);
    transcribe::register_test_arch(&kTurnStreamArch);
}

// The weight storage goes before the plan, since it was placed on the plan's backends. The context
// and key store may still be null when the model was not filled by load_header.
TestModel::~TestModel() {
    storage.reset();
    plan.release();
    if (ctx != nullptr) ggml_free(ctx);
    if (gguf != nullptr) gguf_free(gguf);
}

const transcribe::Arch &test_family_arch() { return kArch; }

void register_test_family() { transcribe::register_test_arch(&kArch); }

// Keys the recipe leaves at their defaults, such as roles or languages, are mostly left out of the
// file, which exercises the loader's handling of absent keys. Throws when the file cannot be
// written.
std::string write_test_model(const std::string &path, const TestModelRecipe &recipe) {
    GgufFixture f;
    f.str("general.architecture", recipe.architecture);
    f.str("general.name", "tolva test model");
    f.u32("stt.tolva_test.frame_samples", recipe.frame_samples);
    f.strings("stt.tolva_test.words", {"", "hello", "world"});
    f.i32("stt.tolva_test.timestamps", recipe.timestamps);
    if (recipe.roles >= 0) f.u32("stt.tolva_test.roles", static_cast<uint32_t>(recipe.roles));
    if (recipe.features != 0) f.u32("stt.tolva_test.features", recipe.features);
    if (recipe.turn) {
        f.i32("stt.tolva_test.turn.max_audio_samples", recipe.turn_max_audio_samples);
        f.i32("stt.tolva_test.turn.step_samples", recipe.turn_step_samples);
        f.i32("stt.tolva_test.turn.lookahead_frames", recipe.turn_lookahead_frames);
    }
    if (recipe.translate) f.boolean("stt.capability.translate", true);
    if (recipe.streaming) f.boolean("stt.capability.streaming", true);
    if (!recipe.languages.empty()) f.strings("general.languages", recipe.languages);
    if (!recipe.targets.empty()) f.strings("stt.translation.target_languages", recipe.targets);
    if (!recipe.pairs.empty()) f.strings("stt.translation.pairs", recipe.pairs);
    // Row 0 (silence) is zero, row 1 answers positive frames, row 2 negative ones.
    std::vector<float> w(kTestFeatures * 3, 0.0f);
    // Each row sums the 8 features with one sign. A frame at a constant 0.5 scores 0 for silence,
    // 4 for hello and -4 for world; at -0.5 the last two swap.
    for (int k = 0; k < kTestFeatures; ++k) {
        w[kTestFeatures + k] = 1.0f;
        w[2 * kTestFeatures + k] = -1.0f;
    }
    if (recipe.f16) {
        // The 24 weights take 48 bytes. 0, 1 and -1 are exact in half precision, so this file
        // holds the same weight values as the F32 one.
        std::vector<uint8_t> bytes(w.size() * sizeof(ggml_fp16_t));
        ggml_fp32_to_fp16_row(w.data(), reinterpret_cast<ggml_fp16_t *>(bytes.data()), static_cast<int64_t>(w.size()));
        f.tensor_raw("proj.weight", GGML_TYPE_F16, {kTestFeatures, 3}, bytes);
    } else {
        f.tensor_f32("proj.weight", {kTestFeatures, 3}, w);
    }
    if (recipe.with_bias) f.tensor_f32("proj.bias", {3}, std::vector<float>(3, 0.0f));
    for (const auto &e : recipe.extras) f.tensor_f32(e.name, e.ne, e.seed);
    if (!f.write(path)) throw std::runtime_error("cannot write " + path);
    return path;
}

// Adds to the end of `audio`, so calls can be chained to build a sequence. `frame_samples` must
// match the model's, or the boundaries shift.
void append_frames(std::vector<float> &audio, int frames, float level, uint32_t frame_samples) {
    audio.insert(audio.end(), static_cast<size_t>(frames) * frame_samples, level);
}

} // namespace tolva::test
