// The offline and batch runs through the C interface: each head against the double-precision
// encoder and decoders (a boosted term too), the full-attention limit, argument checks, abort, the
// language prompt, the shape of the result for every timestamp kind, the worker and its dumps.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "arch/parakeet/model.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/transcript.h"
#include "arch/parakeet/vad_head.h"
#include "child_process.h"
#include "encdec_reference.h"
#include "graph_check.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "protocol.h"
#include "reference_decoders.h"
#include "temp_dir.h"
#include "worker_run.h"
#include "model_fixture.h"
#include "transcribe.h"

namespace tolva::test::parakeet {
namespace {

transcribe_run_params params_with(int timestamps, const char *language = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.keep_special_tokens = 1; // the random fixture may decode only special pieces
    return p;
}

struct Result {
    int status = -1;
    std::string text, raw;
    int kind = -1, n_tokens = 0, n_words = 0, n_segments = 0;
    transcribe_segment seg{};
};

Result run_once(transcribe_session *s, const std::vector<float> &pcm, const transcribe_run_params &p) {
    Result r;
    r.status = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    r.text = transcribe_full_text(s);
    r.raw = transcribe_raw_text(s);
    r.kind = transcribe_returned_timestamp_kind(s);
    r.n_tokens = transcribe_n_tokens(s);
    r.n_words = transcribe_n_words(s);
    r.n_segments = transcribe_n_segments(s);
    r.seg.struct_size = sizeof(r.seg);
    if (r.n_segments > 0) {
        EXPECT_EQ(transcribe_get_segment(s, 0, &r.seg), TRANSCRIBE_OK);
    }
    return r;
}

namespace pk = transcribe::parakeet;
namespace ref = tolva::test::reference;

// A loaded recipe with a session, for runs checked against the reference.
struct Fixture : LoadedRecipe {
    SessionPtr session;

    explicit Fixture(const ModelRecipe &r) : LoadedRecipe(r) {
        if (model) session = new_session(model.get());
    }
    pk::ParakeetSession &s() { return static_cast<pk::ParakeetSession &>(*session); }
};

// Stronger head weights and weaker output biases, so the random heads follow the encoder frames and
// emit several different tokens rather than one the biases pick.
ModelRecipe varied(const char *head) {
    ModelRecipe r;
    r.dims.head = head;
    r.seed = 104;
    r.edit_values = [](const std::string &name, std::vector<float> &v) {
        const auto ends = [&name](const std::string &tail) {
            return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        float scale = 1.0f;
        if (name == "joint.out.bias" || name == "head.ctc.bias" || (name.rfind("enc.", 0) == 0 && ends(".bias"))) {
            scale = 0.1f;
        } else if (name == "joint.enc.weight" || name == "head.ctc.weight" || name == "enc.pre_encode.out.weight") {
            scale = 4.0f;
        } else if (name == "joint.pred.weight") {
            scale = 0.25f;
        }
        for (float &x : v) x *= scale;
        if (name == "joint.out.bias") v[static_cast<size_t>(blank_id())] += 1.0f; // some blanks
    };
    return r;
}

struct Expected {
    ref::Seq enc;
    std::vector<RefToken> tokens;
    double margin = 0;
};

// The run's features through the double-precision encoder and the head's greedy decoding.
Expected reference_run(const Fixture &f, const std::vector<float> &pcm, const transcribe::PhraseBoost *boost,
                       ref::Visible visible = {}) {
    const pk::ParakeetHParams &hp = f.m().hparams;
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    EXPECT_EQ(f.m().mel->compute(pcm.data(), pcm.size(), mel, n_mels, frames, 1, 0), TRANSCRIBE_OK);
    if (!hp.length_masking) frames = f.m().mel->drop_nemo_padding_frame(mel, frames, pcm.size());
    const Dims &d = f.recipe.dims;
    ref::NetDims dims{d.layers, d.d, d.heads, d.kernel, d.channels, 0, d.d, 0};
    dims.enc_visible = std::move(visible);
    Expected e;
    e.enc = ref::reference_encoder(f.values, dims, {"", "enc.final"}, mel, frames).at("enc.final");
    const ReferenceHead head = reference_head(f.values, d.head, d.d, d.durations, hp.tdt_max_symbols,
                                              hp.joint_activation);
    e.tokens = head.decode(e.enc.v, e.enc.T, boost, &e.margin);
    return e;
}

// The transcript of reference tokens: the model's own pieces, specials dropped unless kept.
std::string reference_text(const Fixture &f, const std::vector<RefToken> &tokens, bool keep_special) {
    const transcribe::Tokenizer &tok = *f.model->tokenizer();
    std::vector<int32_t> ids;
    for (const RefToken &t : tokens) {
        if (keep_special || !pk::is_strippable_special(tok, t.id)) ids.push_back(t.id);
    }
    std::string text = tok.decode(ids.data(), static_cast<int64_t>(ids.size()));
    pk::normalize_transcript_whitespace(text);
    return text;
}

// The session's tokens through the C interface equal the reference's: ids, 80 ms frame times and
// the step's confidence.
void expect_tokens(transcribe_session *s, const std::vector<RefToken> &want) {
    ASSERT_EQ(transcribe_n_tokens(s), static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        transcribe_token t{};
        t.struct_size = sizeof(t);
        ASSERT_EQ(transcribe_get_token(s, static_cast<int>(i), &t), TRANSCRIBE_OK);
        EXPECT_EQ(t.id, want[i].id) << i;
        EXPECT_EQ(t.t0_ms, int64_t{80} * want[i].frame) << i;
        EXPECT_EQ(t.t1_ms, int64_t{80} * (want[i].frame + want[i].duration)) << i;
        EXPECT_NEAR(t.p, want[i].confidence, 2e-3) << i;
    }
}

// Random weights, three heads: the run gives the tokens, times and text of the double-precision
// encoder and decoder. The margin check keeps the comparison meaningful: no choice is so close that
// single precision could flip it.
TEST(ParakeetRun, EachHeadTranscribesToTheReferenceGreedyText) {
    for (const char *head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        Fixture f(varied(head));
        ASSERT_TRUE(f.session);
        const std::vector<float> pcm = varied_clip(24000, 3);
        const Expected want = reference_run(f, pcm, nullptr);
        ASSERT_GE(want.tokens.size(), 2u) << "the fixture should emit several tokens";
        ASSERT_GT(want.margin, 1e-3);
        const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        ASSERT_EQ(transcribe_run(f.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
        expect_tokens(f.session.get(), want.tokens);
        EXPECT_EQ(std::string(transcribe_full_text(f.session.get())), reference_text(f, want.tokens, true));
    }
}

// A boosted term moves the transducer's choices the way the reference's boost over the term's
// pieces does, and the change is real: the plain reference decodes differently.
TEST(ParakeetRun, BoostedTermChangesTokensAsTheReferenceDoes) {
    for (const char *head : {"tdt", "rnnt"}) {
        SCOPED_TRACE(head);
        // The word mark runs second to the fixture's favourites, so the term's bonus can lift it.
        ModelRecipe recipe = varied(head);
        recipe.edit_values = [base = recipe.edit_values](const std::string &name, std::vector<float> &v) {
            base(name, v);
            if (name == "joint.out.bias") v[static_cast<size_t>(piece_id("\xE2\x96\x81"))] += 1.5f;
        };
        Fixture f(recipe);
        ASSERT_TRUE(f.session);
        const std::vector<float> pcm = varied_clip(24000, 3);
        // "s" encodes as the word mark and "s"; its case-flipped "S" is not writable and is skipped.
        transcribe::PhraseBoost boost;
        boost.build({{piece_id("\xE2\x96\x81"), piece_id("s")}}, 3.0f);
        const Expected plain_want = reference_run(f, pcm, nullptr);
        const Expected want = reference_run(f, pcm, &boost);
        ASSERT_GT(want.margin, 1e-3);
        std::vector<int32_t> plain_ids, boosted_ids;
        for (const RefToken &t : plain_want.tokens) plain_ids.push_back(t.id);
        for (const RefToken &t : want.tokens) boosted_ids.push_back(t.id);
        ASSERT_NE(plain_ids, boosted_ids) << "the term should change the fixture's tokens";
        const char *terms[] = {"s"};
        transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        p.vocabulary = terms;
        p.n_vocabulary = 1;
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass); // the second pass reuses the session's boost
            ASSERT_EQ(transcribe_run(f.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
            expect_tokens(f.session.get(), want.tokens);
        }
        p.n_vocabulary = 0;
        ASSERT_EQ(transcribe_run(f.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
        expect_tokens(f.session.get(), plain_want.tokens);
    }
}

struct EnvValue {
    const char *name;
    explicit EnvValue(const char *n, const char *value) : name(n) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvValue() { unsetenv(name); }
};

// A right-context model past the full-attention limit encodes with local attention 256/256 (here
// wider than the clip, so every frame sees every other) and says so; within the limit it keeps its
// own chunked attention. Bad values of the variable warn and keep 120 s; 0 windows only beyond
// 256 encoder frames (20.48 s).
TEST(ParakeetRun, RightContextModelPastTheLimitRunsWindowed) {
    ModelRecipe recipe = varied("tdt");
    recipe.dims.style = "chunked_limited_with_rc";
    Fixture f(recipe);
    ASSERT_TRUE(f.session);
    const std::vector<float> longer = varied_clip(327681, 4);
    const std::vector<float> at_floor(longer.begin(), longer.end() - 1);
    const Expected full = reference_run(f, longer, nullptr, [](int64_t, int64_t) { return true; });
    const std::string info = "parakeet: 20.5 s is past the 0 s full-attention limit; offline encoder uses local "
                             "attention [256, 256]";
    struct Row {
        const char *value;
        const std::vector<float> *pcm;
        bool windowed, warns;
    };
    const std::vector<Row> rows = {
        {"0", &longer, true, false},    {"-0", &longer, true, false}, {"0", &at_floor, false, false},
        {nullptr, &longer, false, false}, {"abc", &longer, false, true}, {"-5", &longer, false, true},
        {"inf", &longer, false, true},
    };
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    for (const Row &row : rows) {
        const std::string trace = std::string(row.value ? row.value : "unset") + " " + std::to_string(row.pcm->size());
        SCOPED_TRACE(trace);
        EnvValue env("TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S", row.value);
        LogCapture log;
        ASSERT_EQ(transcribe_run(f.session.get(), row.pcm->data(), static_cast<int>(row.pcm->size()), &p),
                  TRANSCRIBE_OK);
        EXPECT_EQ(log.count_containing("full-attention limit; offline encoder uses local attention [256, 256]"),
                  row.windowed ? 1u : 0u);
        if (row.windowed && row.pcm == &longer && std::string(row.value) == "0") {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, info));
        }
        EXPECT_EQ(log.count_containing("parakeet: ignoring TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S"),
                  row.warns ? 1u : 0u);
        if (row.pcm != &longer) continue;
        // The chunked window (70 left, 13 right) is far from full attention over 257 frames (0.29 here;
        // single precision stays near 5e-4).
        const double diff = rel_diff(f.s().encoder_out, full.enc.v);
        if (row.windowed) {
            EXPECT_LT(diff, 3e-3);
            expect_tokens(f.session.get(), full.tokens);
        } else {
            EXPECT_GT(diff, 5e-2);
        }
    }
}

TEST(ParakeetRun, TimestampKindsShapeOneResult) {
    for (const char *head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelRecipe recipe;
        recipe.dims.head = head;
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
        SessionPtr s = new_session(model.get());
        const std::vector<float> pcm = noisy_sine(16000, 3);
        const Result full = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_TOKEN));
        ASSERT_EQ(full.status, TRANSCRIBE_OK);
        ASSERT_GT(full.n_tokens, 0); // the fixture decodes at least one token on every head
        EXPECT_EQ(full.kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
        ASSERT_EQ(full.n_segments, 1);
        EXPECT_EQ(full.seg.n_tokens, full.n_tokens);
        EXPECT_EQ(full.seg.n_words, full.n_words);
        int64_t last_end = 0;
        for (int i = 0; i < full.n_tokens; ++i) {
            transcribe_token t{};
            t.struct_size = sizeof(t);
            ASSERT_EQ(transcribe_get_token(s.get(), i, &t), TRANSCRIBE_OK);
            EXPECT_EQ(t.t0_ms % 80, 0) << i; // whole encoder frames of 80 ms
            EXPECT_GE(t.t1_ms, t.t0_ms) << i;
            last_end = t.t1_ms;
        }
        EXPECT_EQ(full.seg.t1_ms, last_end);

        const Result none = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_NONE));
        EXPECT_EQ(none.text, full.text);
        EXPECT_EQ(none.n_tokens + none.n_words, 0);
        EXPECT_EQ(none.seg.t0_ms + none.seg.t1_ms, 0);
        const Result seg = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_SEGMENT));
        EXPECT_EQ(seg.n_tokens + seg.n_words, 0);
        EXPECT_EQ(seg.seg.t1_ms, full.seg.t1_ms);
        EXPECT_EQ(seg.seg.n_tokens, 0);
        const Result word = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_WORD));
        EXPECT_EQ(word.n_tokens, 0);
        EXPECT_EQ(word.n_words, full.n_words);
        const Result aut = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_AUTO));
        EXPECT_EQ(aut.kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_EQ(aut.n_tokens, full.n_tokens);
        transcribe_run_params stripped = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        stripped.keep_special_tokens = 0;
        const Result plain = run_once(s.get(), pcm, stripped);
        EXPECT_LE(plain.n_tokens, full.n_tokens);
        // A pass that keeps no token leaves no text at all, not even the raw one.
        EXPECT_EQ(plain.raw, plain.n_tokens > 0 ? full.raw : std::string());
    }
}

TEST(ParakeetRun, RefusesBadArgumentsAndHonoursAbort) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    SessionPtr s = new_session(model.get());
    const std::vector<float> pcm = noisy_sine(8000, 1);
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(transcribe_run(s.get(), nullptr, 10, &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 0, &p), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(transcribe_was_aborted(s.get()));
}

TEST(ParakeetRun, PromptedModelRefusesUnknownLanguage) {
    ModelRecipe recipe;
    recipe.dims.prompts = 2;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    SessionPtr s = new_session(model.get());
    const std::vector<float> pcm = noisy_sine(8000, 2);
    EXPECT_EQ(run_once(s.get(), pcm, params_with(4, "xx-YY")).status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(run_once(s.get(), pcm, params_with(4, nullptr)).status, TRANSCRIBE_OK);
    EXPECT_EQ(run_once(s.get(), pcm, params_with(4, "en-GB")).status, TRANSCRIBE_OK);
}

// Hand-set decoder output: words start at the word mark, language tags drop unless kept, and times
// are whole 80 ms frames (frame 10 for 2 frames is 800 to 960 ms).
TEST(ParakeetRun, ResultFromRawTokens) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    SessionPtr session = new_session(model.get());
    auto &s = static_cast<pk::ParakeetSession &>(*session);
    const auto &m = static_cast<const pk::ParakeetModel &>(*model);
    const auto tok = [](const char *piece, int frame, int duration) {
        return pk::TdtToken{piece_id(piece), 0.5f, frame, duration};
    };
    const std::vector<pk::TdtToken> raw = {tok("\xE2\x96\x81the", 0, 1), tok("\xE2\x96\x81" "cat", 3, 1),
                                           tok("s", 4, 0),
                                           tok("<en-US>", 5, 1),
                                           tok("\xE2\x96\x81sat", 10, 2), tok(".", 12, 1)};
    struct Case {
        int keep;
        std::vector<std::string> words;
        size_t tokens;
    };
    for (const Case &c : {Case{0, {"the", "cats", "sat."}, 5}, Case{1, {"the", "cats<en-US>", "sat."}, 6}}) {
        SCOPED_TRACE(c.keep);
        s.clear_result();
        s.raw_tokens = raw;
        transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        p.keep_special_tokens = c.keep;
        ASSERT_EQ(pk::build_result_from_raw_tokens(s, m, &p), TRANSCRIBE_OK);
        ASSERT_EQ(s.tokens.size(), c.tokens);
        ASSERT_EQ(s.words.size(), c.words.size());
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(s.words[i].text, c.words[i]) << i;
        const auto &sat = s.tokens[c.tokens - 2];
        EXPECT_EQ(sat.t0_ms, 800);
        EXPECT_EQ(sat.t1_ms, 960);
        EXPECT_EQ(sat.word, 2);
        EXPECT_EQ(s.words[1].first_token, 1);
        EXPECT_EQ(s.words[1].t1_ms, c.keep ? 480 : 320); // "s" covers no frame; the tag one
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, 1040);
        EXPECT_TRUE(s.has_result);
    }
    EXPECT_EQ(s.full_text.rfind("the cats", 0), 0u) << s.full_text;
}

TEST(ParakeetRun, VocabularyBoostIsCachedAndSkipsCtc) {
    for (const char *head : {"tdt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelRecipe recipe;
        recipe.dims.head = head;
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
        SessionPtr session = new_session(model.get());
        auto &s = static_cast<pk::ParakeetSession &>(*session);
        const auto &m = static_cast<const pk::ParakeetModel &>(*model);
        // Pairwise merges cannot build the fixture's longer pieces; "s" encodes as the word mark and "s".
        const char *terms[] = {"s", ""};
        transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        p.vocabulary = terms;
        p.n_vocabulary = 2;
        const transcribe::PhraseBoost *first = pk::vocabulary_boost(s, m, &p);
        if (std::string(head) == "ctc") {
            EXPECT_EQ(first, nullptr);
            continue;
        }
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(s.vocab_terms, std::vector<std::string>{"s"});
        const auto *nodes = s.vocab_boost.nodes.data();
        EXPECT_EQ(pk::vocabulary_boost(s, m, &p), first);
        EXPECT_EQ(s.vocab_boost.nodes.data(), nodes); // reused, not rebuilt
        p.n_vocabulary = 0;
        EXPECT_EQ(pk::vocabulary_boost(s, m, &p), nullptr);
    }
}

// One utterance's result as the C interface shows it, from a single run or from a batch entry.
struct Shown {
    int status = -1;
    std::string text;
    std::vector<std::array<int64_t, 3>> tokens; // id, start, end
    bool operator==(const Shown &o) const { return status == o.status && text == o.text && tokens == o.tokens; }
};
std::ostream &operator<<(std::ostream &os, const Shown &r) {
    os << r.status << " [" << r.text << "]";
    for (const auto &t : r.tokens) os << " " << t[0] << "@" << t[1] << "-" << t[2];
    return os;
}

Shown single(transcribe_session *s, const std::vector<float> &pcm, const transcribe_run_params &p) {
    Shown r;
    r.status = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    r.text = transcribe_full_text(s);
    for (int j = 0; j < transcribe_n_tokens(s); ++j) {
        transcribe_token t{};
        t.struct_size = sizeof(t);
        EXPECT_EQ(transcribe_get_token(s, j, &t), TRANSCRIBE_OK);
        r.tokens.push_back({t.id, t.t0_ms, t.t1_ms});
    }
    return r;
}

std::vector<Shown> batch(transcribe_session *s, const std::vector<const std::vector<float> *> &clips,
                         const transcribe_run_params &p, int *status = nullptr) {
    const int st = run_c_batch(s, clips, &p);
    if (status != nullptr) *status = st;
    std::vector<Shown> out;
    for (int i = 0; i < transcribe_batch_n_results(s); ++i) {
        Shown r;
        r.status = transcribe_batch_status(s, i);
        const char *text = transcribe_batch_full_text(s, i);
        r.text = text != nullptr ? text : "";
        for (int j = 0; j < transcribe_batch_n_tokens(s, i); ++j) {
            transcribe_token t{};
            t.struct_size = sizeof(t);
            EXPECT_EQ(transcribe_batch_get_token(s, i, j, &t), TRANSCRIBE_OK);
            r.tokens.push_back({t.id, t.t0_ms, t.t1_ms});
        }
        out.push_back(std::move(r));
    }
    return out;
}

// A ragged batch gives each utterance what a run of it alone gives, on every head and attention
// style: the padding never reaches a valid frame (length, stage and block masks).
TEST(ParakeetBatch, RaggedBatchEqualsSingleRuns) {
    struct Row {
        const char *name;
        ModelRecipe recipe;
    };
    std::vector<Row> rows;
    for (const char *head : {"tdt", "rnnt", "ctc"}) rows.push_back({head, varied(head)});
    ModelRecipe banded = varied("tdt"), chunked = varied("tdt"), masked = varied("tdt"), prompted = varied("tdt");
    // Four frames to each side: block attention over the longest clip's 38 frames.
    banded.overrides["stt.parakeet.encoder.att_context_left"] = int32_t{4};
    banded.overrides["stt.parakeet.encoder.att_context_right"] = int32_t{4};
    chunked.dims.style = "chunked_limited";
    chunked.seed = 105; // this seed's chunked model emits tokens on all three clips
    masked.overrides["stt.parakeet.encoder.length_masking"] = std::string("transformers");
    prompted.dims.prompts = 2;
    rows.push_back({"local attention", banded});
    rows.push_back({"chunked", chunked});
    rows.push_back({"length masking", masked});
    rows.push_back({"prompted", prompted});
    const std::vector<float> a = varied_clip(48000, 3), b = varied_clip(17000, 5), c = varied_clip(30000, 7);
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN, "de-DE");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.recipe);
        ASSERT_TRUE(f.session);
        const std::vector<Shown> want = {single(f.session.get(), a, p), single(f.session.get(), b, p),
                                         single(f.session.get(), c, p)};
        int status = -1;
        const std::vector<Shown> got = batch(f.session.get(), {&a, &b, &c}, p, &status);
        EXPECT_EQ(status, TRANSCRIBE_OK);
        ASSERT_EQ(got.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(want[i].status, TRANSCRIBE_OK) << i;
            EXPECT_FALSE(want[i].tokens.empty()) << i;
            EXPECT_EQ(got[i], want[i]) << i;
        }
    }
}

// Without a language a prompted model conditions on its auto prompt (index 1, which de-DE also
// selects); en-US selects prompt 0 and conditions differently.
TEST(ParakeetRun, PromptedModelWithoutLanguageUsesTheAutoPrompt) {
    ModelRecipe recipe = varied("tdt");
    recipe.dims.prompts = 2;
    Fixture f(recipe);
    ASSERT_TRUE(f.session);
    const std::vector<float> pcm = varied_clip(20000, 3);
    const auto encoded = [&](const char *language) {
        const Shown r = single(f.session.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_TOKEN, language));
        EXPECT_EQ(r.status, TRANSCRIBE_OK) << (language ? language : "none");
        return std::make_pair(r, f.s().encoder_out);
    };
    const auto none = encoded(nullptr), german = encoded("de-DE"), english = encoded("en-US");
    EXPECT_EQ(none.first, german.first);
    EXPECT_EQ(none.second, german.second);
    ASSERT_EQ(none.second.size(), english.second.size());
    EXPECT_GT(rel_diff(none.second, ref::Vec(english.second.begin(), english.second.end())), 1e-2);
}

// The cases that leave the batched pass: an empty entry (status 1 in its place, the others run
// alone), an utterance past the full-attention limit (single passes, each with its own geometry), an
// unknown language, and an abort.
TEST(ParakeetBatch, EntriesThatNeedPassesOfTheirOwn) {
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    {
        Fixture f(varied("tdt"));
        ASSERT_TRUE(f.session);
        const std::vector<float> a = varied_clip(20000, 3), b = varied_clip(12000, 5);
        const Shown wa = single(f.session.get(), a, p), wb = single(f.session.get(), b, p);
        const std::vector<Shown> got = batch(f.session.get(), {&a, nullptr, &b}, p);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], wa);
        EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(got[1].text.empty() && got[1].tokens.empty());
        EXPECT_EQ(got[2], wb);

        int status = -1;
        transcribe_set_abort_callback(f.session.get(), [](void *) { return true; }, nullptr);
        batch(f.session.get(), {&a, &b}, p, &status);
        EXPECT_EQ(status, TRANSCRIBE_ERR_ABORTED);
    }
    {
        ModelRecipe recipe = varied("tdt");
        recipe.dims.style = "chunked_limited_with_rc";
        Fixture f(recipe);
        ASSERT_TRUE(f.session);
        EnvValue env("TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S", "0");
        const std::vector<float> longer = varied_clip(327681, 4), shorter = varied_clip(16000, 6);
        const Shown wl = single(f.session.get(), longer, p), ws = single(f.session.get(), shorter, p);
        LogCapture log;
        const std::vector<Shown> got = batch(f.session.get(), {&shorter, &longer}, p);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], ws);
        EXPECT_EQ(got[1], wl);
        EXPECT_EQ(log.count_containing("full-attention limit; offline encoder uses local attention"), 1u);
    }
    {
        ModelRecipe recipe = varied("tdt");
        recipe.dims.prompts = 2;
        Fixture f(recipe);
        ASSERT_TRUE(f.session);
        const std::vector<float> a = varied_clip(20000, 3), b = varied_clip(12000, 5);
        int status = -1;
        LogCapture log;
        batch(f.session.get(), {&a, &b}, params_with(TRANSCRIBE_TIMESTAMPS_TOKEN, "xx-YY"), &status);
        EXPECT_EQ(status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    }
}

// The worker loads a TDT model and replies with the reference's text.
TEST(ParakeetRun, WorkerRepliesWithTheReferenceText) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, varied("tdt"), nullptr));
    const std::vector<float> clip = varied_clip(24000, 3);
    const Fixture f{varied("tdt")};
    ASSERT_TRUE(f.session);
    const Expected expected = reference_run(f, clip, nullptr);
    ASSERT_GT(expected.margin, 1e-3);
    const std::string want = reference_text(f, expected.tokens, false);
    ASSERT_FALSE(want.empty());
    const auto r = run_worker(path, clip);
    EXPECT_EQ(r.out, worker_reply(want));
    EXPECT_EQ(r.exit_status, 0);
}

// With TRANSCRIBE_DUMP_DIR the worker writes the named stages of the pass, and the text does not
// change: the decoder's log-probability rows keep their argmaxes.
TEST(ParakeetRun, WorkerDumpsTheNamedStagesWithoutChangingTheText) {
    struct Row {
        const char *name;
        ModelRecipe recipe;
        std::vector<std::string> files;
    };
    ModelRecipe prompted, ctc, chunked;
    prompted.dims.prompts = 2;
    ctc.dims.head = "ctc";
    chunked.dims.style = "chunked_limited";
    chunked.seed = 105; // this seed's chunked model emits tokens on all three clips
    const std::vector<std::string> encoder = {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.ff1",
                                              "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                              "enc.block.0.out", "enc.block.1.out"};
    const auto with = [&encoder](std::vector<std::string> more) {
        more.insert(more.end(), encoder.begin(), encoder.end());
        return more;
    };
    const std::vector<Row> rows = {
        {"tdt", ModelRecipe{}, with({"enc.final", "dec.enc_out", "dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.0.c.0",
                                     "dec.joint.0"})},
        {"prompted", prompted, with({"enc.final", "enc.prompted", "dec.enc_out", "dec.enc_out_prompted"})},
        {"ctc", ctc, with({"enc.final", "dec.enc_out", "dec.ctc.logprobs.0", "dec.ctc.logprobs"})},
        // Chunked attention masks within the chunk and its left chunks.
        {"chunked", chunked, with({"enc.attn.chunked_mask", "enc.final"})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir, dumps;
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(write_model(path, row.recipe, nullptr));
        const std::vector<float> clip = noisy_sine(24000, 3);
        const Fixture f{row.recipe};
        ASSERT_TRUE(f.session);
        const auto r = run_worker(path, clip, {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        for (const std::string &name : row.files) {
            EXPECT_TRUE(std::filesystem::exists(dumps.file(name + ".f32"))) << name;
            EXPECT_TRUE(std::filesystem::exists(dumps.file(name + ".json"))) << name;
        }
        if (row.recipe.dims.head == "ctc") {
            // A row of log-probabilities per encoder frame: [T, classes] beside dec.enc_out's [T, D].
            const auto shape_of = [&dumps](const std::string &name) {
                const std::string json = read_bytes(dumps.file(name + ".json"));
                const size_t at = json.find("\"shape\": [");
                return at == std::string::npos ? std::string() : json.substr(at + 10, json.find(']', at) - at - 10);
            };
            const std::string enc = shape_of("dec.enc_out"), lp = shape_of("dec.ctc.logprobs");
            EXPECT_EQ(lp.substr(0, lp.find(',')), enc.substr(0, enc.find(','))) << lp << " / " << enc;
            EXPECT_EQ(read_bytes(dumps.file("dec.ctc.logprobs.f32")).size(),
                      read_bytes(dumps.file("dec.enc_out.f32")).size() / std::stoul(enc.substr(enc.find(',') + 2)) *
                          std::stoul(lp.substr(lp.find(',') + 2)));
        }
        if (row.recipe.dims.style != "regular") continue;
        // The encoder's output, frame-major, is the reference's.
        const std::string raw = read_bytes(dumps.file("enc.final.f32"));
        std::vector<float> got(raw.size() / sizeof(float));
        std::memcpy(got.data(), raw.data(), got.size() * sizeof(float));
        const Expected want = reference_run(f, clip, nullptr);
        EXPECT_LT(rel_diff(got, want.enc.v), 5e-4);
        if (row.recipe.dims.prompts == 0) {
            EXPECT_EQ(r.out, worker_reply(reference_text(f, want.tokens, false)));
        }
    }
}

// The loader's fuzz seeds are tiny fixtures of the three heads: each reaches the run, and damaged
// copies give statuses, not crashes.
TEST(ParakeetFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    expect_family_seeds_reach_the_run("parakeet", dir.file("m.gguf"), 83, 24);
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/";
    for (const char *name : {"parakeet_rnnt_gguf_cpu", "parakeet_ctc_gguf_cpu"}) {
        EXPECT_EQ(load_and_run(read_bytes(seeds + name), dir.file("m.gguf")), TRANSCRIBE_OK) << name;
    }
}

// A model with a voice-activity head steered to read exact silence as silence: the subsampling
// front and the head have non-negative weights and no biases, so frames that see only the
// normalised (negative) features of silence give zero activations and the output bias alone
// (sigmoid(-2)); sound drives the head well over the threshold. Segments are at most 4 s, scanned in
// 8 s blocks.
ModelRecipe steered_vad() {
    ModelRecipe r = varied("tdt");
    r.dims.vad = true;
    r.overrides["stt.parakeet.segmenter.max_segment_seconds"] = 4.0f;
    r.overrides["stt.parakeet.segmenter.min_segment_seconds"] = 1.0f;
    r.overrides["stt.parakeet.segmenter.scan_block_seconds"] = 8.0f;
    const auto base = r.edit_values;
    r.edit_values = [base](const std::string &name, std::vector<float> &v) {
        base(name, v);
        const bool front = name.rfind("enc.pre_encode.", 0) == 0, head = name.rfind("vad.", 0) == 0;
        if (!front && !head) return;
        const bool bias = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
        for (float &x : v) x = bias ? 0.0f : std::fabs(x) * (head ? 4.0f : 1.0f);
        if (name == "vad.out.bias") v.assign(v.size(), -2.0f);
    };
    return r;
}

// Sound and exact silence by the second: [from, to) stretches of sound in a recording of `seconds`.
std::vector<float> with_silences(double seconds, const std::vector<std::pair<double, double>> &sound) {
    const size_t n = static_cast<size_t>(std::llround(seconds * 16000));
    const std::vector<float> clip = varied_clip(n, 3);
    std::vector<float> x(n, 0.0f);
    for (const auto &[from, to] : sound) {
        for (size_t i = static_cast<size_t>(from * 16000); i < std::min(n, static_cast<size_t>(to * 16000)); ++i) {
            x[i] = clip[i];
        }
    }
    return x;
}

// The head's speech probabilities over one stretch, through its graph on the model's backends.
std::vector<float> head_probabilities(const pk::ParakeetModel &m, const float *pcm, int64_t n) {
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    EXPECT_EQ(m.mel->compute(pcm, static_cast<uint64_t>(n), mel, n_mels, frames, 1, 0), TRANSCRIBE_OK);
    ggml_context *ctx = ggml_init({size_t{1} << 20, nullptr, true});
    const pk::VadBuild b = pk::build_vad_graph(ctx, m.weights, m.hparams, frames, m.backend_name.c_str());
    std::vector<float> probs;
    std::vector<ggml_backend_t> list = m.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 1024, false, true);
    if (b.graph != nullptr && ggml_backend_sched_alloc_graph(sched, b.graph)) {
        ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, b.graph), GGML_STATUS_SUCCESS);
        probs.resize(static_cast<size_t>(b.prob->ne[1]));
        ggml_backend_tensor_get(b.prob, probs.data(), 0, probs.size() * sizeof(float));
    }
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    const auto half = [](int64_t v) { return (v - 1) / 2 + 1; };
    probs.resize(std::min(probs.size(), static_cast<size_t>(half(half(half(frames))))));
    return probs;
}

// The segments the head's probabilities give, blocks of fewer than 320 samples counting as speech.
std::vector<pk::longform::Segment> expected_segments(const pk::ParakeetModel &m, const std::vector<float> &pcm) {
    const pk::longform::Params p = pk::longform_params(m.hparams);
    std::vector<pk::longform::Segment> out;
    const auto scan = [&](int64_t start, int64_t length, std::vector<pk::longform::Span> &regions) {
        const double d = static_cast<double>(length) / p.sample_rate;
        regions.clear();
        if (length < 320) {
            regions.emplace_back(0.0, d);
            return TRANSCRIBE_OK;
        }
        const std::vector<float> probs = head_probabilities(m, pcm.data() + start, length);
        for (auto r : pk::longform::speech_regions(probs.data(), static_cast<int64_t>(probs.size()), p)) {
            regions.emplace_back(r.first, std::min(r.second, d));
        }
        return TRANSCRIBE_OK;
    };
    EXPECT_EQ(pk::longform::pause_segments(static_cast<int64_t>(pcm.size()), p, scan, out), TRANSCRIBE_OK);
    return out;
}

// Everything a result shows through the C interface.
struct Whole {
    int ready = 0, kind = -1;
    std::string text, raw;
    std::vector<std::array<int64_t, 5>> tokens; // id, start, end, segment, word
    std::vector<std::array<int64_t, 5>> words;  // start, end, segment, first token, tokens
    std::vector<std::array<int64_t, 6>> segments; // start, end, first word, words, first token, tokens
    bool operator==(const Whole &) const = default;
};

Whole shown_whole(transcribe_session *s) {
    Whole w;
    w.ready = transcribe_n_segments(s) > 0 ? 1 : 0;
    w.kind = transcribe_returned_timestamp_kind(s);
    w.text = transcribe_full_text(s);
    w.raw = transcribe_raw_text(s);
    for (int i = 0; i < transcribe_n_tokens(s); ++i) {
        transcribe_token t{};
        t.struct_size = sizeof(t);
        EXPECT_EQ(transcribe_get_token(s, i, &t), TRANSCRIBE_OK);
        w.tokens.push_back({t.id, t.t0_ms, t.t1_ms, t.segment, t.word});
    }
    for (int i = 0; i < transcribe_n_words(s); ++i) {
        transcribe_word t{};
        t.struct_size = sizeof(t);
        EXPECT_EQ(transcribe_get_word(s, i, &t), TRANSCRIBE_OK);
        w.words.push_back({t.t0_ms, t.t1_ms, t.segment, t.first_token, t.n_tokens});
    }
    for (int i = 0; i < transcribe_n_segments(s); ++i) {
        transcribe_segment t{};
        t.struct_size = sizeof(t);
        EXPECT_EQ(transcribe_get_segment(s, i, &t), TRANSCRIBE_OK);
        w.segments.push_back({t.t0_ms, t.t1_ms, t.first_word, t.n_words, t.first_token, t.n_tokens});
    }
    return w;
}

std::ostream &operator<<(std::ostream &os, const Whole &w) {
    os << "[" << w.text << "] kind " << w.kind << ", " << w.tokens.size() << " tokens:";
    for (const auto &t : w.tokens) os << " " << t[0] << "@" << t[1] << "-" << t[2] << "/" << t[3] << "/" << t[4];
    for (const auto &g : w.segments) os << " seg " << g[0] << "-" << g[1];
    return os;
}

// The single passes over the pieces, joined on the recording's time line.
transcribe_session::ResultSet joined_single_passes(Fixture &f, const std::vector<float> &pcm,
                                                   const std::vector<pk::longform::Segment> &pieces,
                                                   bool keep_special = true) {
    transcribe_session::ResultSet joined;
    for (const pk::longform::Segment &g : pieces) {
        const std::vector<float> piece(pcm.begin() + g.start, pcm.begin() + g.start + g.length);
        transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        p.keep_special_tokens = keep_special ? 1 : 0;
        EXPECT_EQ(transcribe_run(f.session.get(), piece.data(), static_cast<int>(piece.size()), &p), TRANSCRIBE_OK);
        pk::join_piece(joined, f.s(), g, 16000);
    }
    joined.has_result = !pieces.empty();
    return joined;
}

// A joined result thinned to a timestamp kind, as the C interface shows it.
Whole thinned(const transcribe_session::ResultSet &joined, int kind) {
    pk::ParakeetSession whole;
    whole.tokens = joined.tokens;
    whole.words = joined.words;
    whole.segments = joined.segments;
    whole.full_text = joined.full_text;
    whole.raw_text = joined.raw_text;
    pk::apply_timestamp_kind(whole, kind);
    whole.has_result = joined.has_result;
    return shown_whole(&whole);
}

// Speech, a short pause, speech, five seconds of silence, speech: several pieces, one silent stretch
// skipped, through the C interface equal to single passes over the same pieces, for each timestamp kind.
TEST(ParakeetLongform, RecordingIsTheJoinOfSinglePassesOverItsPieces) {
    Fixture f(steered_vad());
    ASSERT_TRUE(f.session);
    const std::vector<float> pcm = with_silences(13.0, {{0.0, 3.0}, {3.4, 6.0}, {11.0, 13.0}});
    const std::vector<pk::longform::Segment> pieces = expected_segments(f.m(), pcm);
    ASSERT_GE(pieces.size(), 3u);
    int64_t covered = 0;
    for (const pk::longform::Segment &g : pieces) covered += g.length;
    EXPECT_LT(covered, static_cast<int64_t>(pcm.size())) << "a silent stretch is skipped";
    for (const pk::longform::Segment &g : pieces) {
        // No piece lies wholly inside the long silence.
        EXPECT_FALSE(g.start >= 6 * 16000 && g.start + g.length <= 11 * 16000) << g.start;
    }
    const transcribe_session::ResultSet joined = joined_single_passes(f, pcm, pieces);
    for (const int kind : {0, 2, 3, 4}) {
        SCOPED_TRACE(kind);
        const Whole want = thinned(joined, kind);
        const transcribe_run_params p = params_with(kind);
        ASSERT_EQ(transcribe_run(f.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
        const Whole got = shown_whole(f.session.get());
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.kind, kind);
        EXPECT_FALSE(got.text.empty());
        EXPECT_EQ(got.text.find("  "), std::string::npos);
        if (kind == 4) { EXPECT_GE(got.tokens.size(), pieces.size()); }
    }
}

// No speech anywhere: an empty result that is not ready, and status 0. An abort before a piece
// stops the run with 13, leaving no piece behind.
TEST(ParakeetLongform, SilenceAndAbort) {
    Fixture f(steered_vad());
    ASSERT_TRUE(f.session);
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    const std::vector<float> silence(10 * 16000, 0.0f);
    ASSERT_EQ(transcribe_run(f.session.get(), silence.data(), static_cast<int>(silence.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_n_segments(f.session.get()), 0);
    EXPECT_STREQ(transcribe_full_text(f.session.get()), "");
    EXPECT_FALSE(f.s().has_result);

    const std::vector<float> pcm = with_silences(13.0, {{0.0, 3.0}, {3.4, 6.0}, {11.0, 13.0}});
    // Two block scans, then the check before the first piece and the pass's own; the fifth call
    // comes before the second piece.
    static int calls = 0;
    calls = 0;
    transcribe_set_abort_callback(f.session.get(), [](void *) { return ++calls >= 5; }, nullptr);
    EXPECT_EQ(transcribe_run(f.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(transcribe_was_aborted(f.session.get()));
    EXPECT_EQ(transcribe_n_tokens(f.session.get()), 0);
}

// The batch on a voice-activity model: a recording longer than one segment sends the batch through
// single runs, and that entry is its long-form run.
TEST(ParakeetBatch, LongRecordingGoesThroughLongForm) {
    Fixture f(steered_vad());
    ASSERT_TRUE(f.session);
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    const std::vector<float> short_clip = varied_clip(32000, 5);
    const std::vector<float> recording = with_silences(13.0, {{0.0, 3.0}, {3.4, 6.0}, {11.0, 13.0}});
    const Shown ws = single(f.session.get(), short_clip, p), wl = single(f.session.get(), recording, p);
    ASSERT_EQ(wl.status, TRANSCRIBE_OK);
    ASSERT_FALSE(wl.tokens.empty());
    int status = -1;
    const std::vector<Shown> got = batch(f.session.get(), {&short_clip, &recording}, p, &status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], ws);
    EXPECT_EQ(got[1], wl);
}

// Whether the family's batched pass over these clips built padding masks; the engine's batch call
// frees the graph afterwards, so this calls the family's batch directly and looks before that.
bool batch_builds_padding_masks(Fixture &f, const std::vector<const std::vector<float> *> &clips,
                                const transcribe_run_params &p) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const std::vector<float> *c : clips) {
        ptrs.push_back(c->data());
        counts.push_back(static_cast<int>(c->size()));
    }
    f.s().batch_results.clear();
    EXPECT_EQ(pk::run_batch(f.session.get(), ptrs.data(), counts.data(), static_cast<int>(clips.size()), &p),
              TRANSCRIBE_OK);
    return f.s().compute_ctx != nullptr && ggml_get_tensor(f.s().compute_ctx, "conv.pad_mask.batch.in") != nullptr;
}

// Padding masks only when padding needs them; an abort keeps the entries stored before it, on the
// batched and on the serial path.
TEST(ParakeetBatch, MasksOnlyForPaddingAndAbortKeepsEntries) {
    Fixture f(varied("tdt"));
    ASSERT_TRUE(f.session);
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    const std::vector<float> a = varied_clip(20000, 3), b = varied_clip(20000, 5), c = varied_clip(12000, 7);
    const Shown wa = single(f.session.get(), a, p), wb = single(f.session.get(), b, p), wc = single(f.session.get(), c, p);
    EXPECT_FALSE(batch_builds_padding_masks(f, {&a, &b}, p));
    EXPECT_TRUE(batch_builds_padding_masks(f, {&a, &c}, p));
    std::vector<Shown> got = batch(f.session.get(), {&a, &b}, p);
    EXPECT_EQ(got, (std::vector<Shown>{wa, wb}));
    got = batch(f.session.get(), {&a, &c}, p);
    EXPECT_EQ(got, (std::vector<Shown>{wa, wc}));

    // The abort is polled before each decode of the batched pass, and before each utterance of the
    // serial pass and again as its own pass starts: the stop comes before the second utterance.
    static int calls = 0, stop_at = 0;
    transcribe_set_abort_callback(f.session.get(), [](void *) { return ++calls >= stop_at; }, nullptr);
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "batched");
        calls = 0;
        stop_at = serial ? 3 : 2;
        int status = -1;
        const std::vector<const std::vector<float> *> clips =
            serial ? std::vector<const std::vector<float> *>{&a, nullptr, &c} : std::vector<const std::vector<float> *>{&a, &c};
        got = batch(f.session.get(), clips, p, &status);
        EXPECT_EQ(status, TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(transcribe_was_aborted(f.session.get()));
        // The engine fills the entries the abort cut off with its status.
        ASSERT_EQ(got.size(), clips.size());
        EXPECT_EQ(got[0], wa);
        for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].status, TRANSCRIBE_ERR_ABORTED) << i;
    }
}

// A full-attention limit that is not a number is ignored with a warning: an utterance past 256
// encoder frames but within 120 s stays in the batched pass.
TEST(ParakeetBatch, UnreadableLimitKeepsTheDefault) {
    ModelRecipe recipe = varied("tdt");
    recipe.dims.style = "chunked_limited_with_rc";
    Fixture f(recipe);
    ASSERT_TRUE(f.session);
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    EnvValue env("TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S", "12s");
    const std::vector<float> longer = varied_clip(327681, 4), shorter = varied_clip(16000, 6);
    LogCapture log;
    const std::vector<Shown> got = batch(f.session.get(), {&shorter, &longer}, p);
    EXPECT_GE(log.count_containing("parakeet: ignoring TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S=\"12s\" (want seconds "
                                   ">= 0); using 120 s"),
              1u);
    EXPECT_EQ(log.count_containing("offline encoder uses local attention"), 0u);
    EXPECT_TRUE(batch_builds_padding_masks(f, {&shorter, &longer}, p)) << "one padded pass";
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], single(f.session.get(), shorter, p));
    EXPECT_EQ(got[1], single(f.session.get(), longer, p));
}

// The worker transcribes a recording longer than the model's longest segment to the joined text of
// single passes over its pieces.
TEST(ParakeetLongform, WorkerRepliesWithTheJoinedText) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, steered_vad(), nullptr));
    Fixture f(steered_vad());
    ASSERT_TRUE(f.session);
    const std::vector<float> pcm = with_silences(13.0, {{0.0, 3.0}, {3.4, 6.0}, {11.0, 13.0}});
    const std::vector<pk::longform::Segment> pieces = expected_segments(f.m(), pcm);
    ASSERT_GE(pieces.size(), 2u);
    const std::string want = joined_single_passes(f, pcm, pieces, false).full_text;
    ASSERT_FALSE(want.empty());
    const auto r = run_worker(path, pcm);
    EXPECT_EQ(r.out, worker_reply(want));
    EXPECT_EQ(r.exit_status, 0);
}

// A head that hears no speech anywhere, and blocks of 400 samples: of 1,000 samples only the last
// block of 200 is too short to scan, counts as speech, and becomes the one piece (the last 400
// samples after two cuts of silence).
TEST(ParakeetLongform, BlockTooShortToScanCountsAsSpeech) {
    ModelRecipe recipe = steered_vad();
    recipe.overrides["stt.parakeet.segmenter.max_segment_seconds"] = 0.025f;
    recipe.overrides["stt.parakeet.segmenter.min_segment_seconds"] = 0.01f;
    recipe.overrides["stt.parakeet.segmenter.min_pause_seconds"] = 0.005f;
    recipe.overrides["stt.parakeet.segmenter.scan_block_seconds"] = 0.025f;
    const auto steer = recipe.edit_values;
    recipe.edit_values = [steer](const std::string &name, std::vector<float> &v) {
        steer(name, v);
        if (name == "vad.out.bias") v.assign(v.size(), -1000.0f);
    };
    Fixture f(recipe);
    ASSERT_TRUE(f.session);
    const std::vector<float> pcm = varied_clip(1000, 3);
    const std::vector<pk::longform::Segment> pieces = {{600, 400}};
    const Whole want = thinned(joined_single_passes(f, pcm, pieces), TRANSCRIBE_TIMESTAMPS_TOKEN);
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    LogCapture log;
    ASSERT_EQ(transcribe_run(f.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(shown_whole(f.session.get()), want);
    // The head ran on the two full blocks only, and one piece was transcribed.
    EXPECT_EQ(log.count_containing("parakeet long-form: 2 scan blocks, 1 segments"), 1u);
    EXPECT_TRUE(f.s().has_result);
}

} // namespace
} // namespace tolva::test::parakeet
