// The funasr_nano single run against the double-precision reference: front end, encoder, adaptor, the
// prompt the reference builds from the description, the prefill and the greedy tokens, for a language
// and for normalisation on and off; the prefill's shapes; the context and input-length checks; the
// run through the C interface, the worker and the loader's fuzz seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/model.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/repetition.h"
#include "causal_lm_reference.h"
#include "child_process.h"
#include "core/threads.h"
#include "graph_check.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::funasr_nano {
namespace {

namespace fn = transcribe::funasr_nano;
namespace ref = tolva::test::reference;

// Writes a small model to a temporary file, loads it back through the engine and keeps the weight
// values, so that the reference decodes with the same numbers as the engine. A failed write or
// load is recorded with EXPECT, because a constructor cannot use ASSERT. The tests therefore check
// `model` for null before they go on.
struct Fixture {
    Weights values;
    ModelPtr model;
    Dims dims;
    std::string path;
    TempDir dir;
    explicit Fixture(const ModelRecipe &recipe) : dims(recipe.dims) {
        path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, recipe, &values));
        EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
    }
    // The cast is unchecked and dereferences `model`, so call it after a successful load.
    fn::FunAsrNanoModel &m() { return static_cast<fn::FunAsrNanoModel &>(*model); }
};

// Builds the double-precision decoder from the fixture's weights. The layer structs hold pointers
// to those values rather than copies, so the fixture has to outlive the reference.
ref::DecoderReference decoder_of(Fixture &f) {
    const ref::Lookup<Weights> w{f.values};
    std::vector<ref::DecoderLayerWeights> layers;
    for (int i = 0; i < f.dims.dec_layers; ++i) {
        const std::string p = "dec.layers." + std::to_string(i) + ".";
        ref::DecoderLayerWeights l;
        l.attn_norm = &w.at(p + "norm_attn.weight");
        l.ffn_norm = &w.at(p + "norm_ffn.weight");
        l.wq = &w.at(p + "attn.q.weight");
        l.wk = &w.at(p + "attn.k.weight");
        l.wv = &w.at(p + "attn.v.weight");
        l.wo = &w.at(p + "attn.o.weight");
        l.q_norm = &w.at(p + "attn.q_norm.weight");
        l.k_norm = &w.at(p + "attn.k_norm.weight");
        l.gate = &w.at(p + "ffn.gate.weight");
        l.up = &w.at(p + "ffn.up.weight");
        l.down = &w.at(p + "ffn.down.weight");
        layers.push_back(l);
    }
    const ref::DecoderShape shape{f.dims.hidden, f.dims.heads, f.dims.kv_heads, f.dims.head_dim, f.dims.intermediate,
                                  1e-6, 1000000.0};
    // The token embedding is the one vocabulary-sized matrix passed in. It embeds the ids and also
    // scores the logits, which is why the recipes below can steer the end token by editing its
    // row.
    return ref::DecoderReference(shape, layers, &w.at("dec.output_norm.weight"), &w.at("dec.token_embd.weight"),
                                 f.m().hp.dec_vocab_size);
}

// The prompt as the description lays it out, each piece between two chat markers encoded alone.
struct ReferencePrompt {
    std::vector<int32_t> before, after; // the ids around the audio rows
};

// Rebuilds the prompt by hand instead of calling the engine's prompt builder, so a change in the
// wording, the markers or their order shows up as a difference in the decoded text.
ReferencePrompt reference_prompt(const fn::FunAsrNanoModel &m, const char *language, bool use_itn) {
    const auto enc = [&m](const std::string &text) {
        std::vector<int32_t> ids;
        EXPECT_EQ(m.vocab.encode(text, ids), 0);
        return ids;
    };
    // A null language and an empty one give the same instruction. A name is appended directly, so
    // "英文" gives "语音转写成英文".
    std::string instruction = language != nullptr && language[0] != '\0' ? std::string("语音转写成") + language
                                                                          : std::string("语音转写");
    // The remark about normalisation goes between the language and the colon. With no language and
    // normalisation off, the instruction reads "语音转写，不进行文本规整：".
    if (!use_itn) instruction += "，不进行文本规整";
    instruction += "：";
    ReferencePrompt p;
    const auto put = [](std::vector<int32_t> &to, const std::vector<int32_t> &ids) {
        to.insert(to.end(), ids.begin(), ids.end());
    };
    const int32_t start = m.chat.im_start, end = m.chat.im_end;
    // The markers are pushed as ids and not as text, so their place does not depend on how the
    // tokenizer splits the surrounding strings.
    p.before = {start};
    put(p.before, enc("system\nYou are a helpful assistant."));
    p.before.push_back(end);
    put(p.before, enc("\n"));
    p.before.push_back(start);
    // The user turn stays open here: the audio rows follow the instruction's colon, and `after`
    // closes the turn before it opens the assistant's.
    put(p.before, enc("user\n" + instruction));
    p.after = {end};
    put(p.after, enc("\n"));
    p.after.push_back(start);
    put(p.after, enc("assistant\n"));
    return p;
}

// What the reference says a run should give: the picked tokens, the closeness of the narrowest
// choice, the status and the number of positions fed before the first pick.
struct Expected {
    std::vector<int32_t> tokens;  // before the trailing end token is dropped
    double min_margin = INFINITY; // smallest relative gap between the best and second logit
    int status = 0;
    int prompt_len = 0;
};

// The audio rows the decoder receives: the reference adaptor over the reference encoder, first A rows.
Seq reference_audio(Fixture &f, const std::vector<float> &clip) {
    std::vector<float> feats;
    // The features come from the model's own front end, so the reference's separate arithmetic
    // starts at the encoder.
    const int T = f.m().frontend->compute(clip.data(), clip.size(), feats);
    Seq features = ref::zeros(f.dims.d_input(), T, 1);
    std::copy(feats.begin(), feats.end(), features.v.begin());
    const auto enc = reference_encoder(f.values, f.dims, features);
    Seq audio = reference_adaptor(f.values, f.dims, enc.at("enc.tp_norm.out")).at("adaptor.out");
    audio.T = fn::compute_fake_token_len(T, true);
    // Frames lie one after another, so cutting the vector to T * C values keeps the leading rows.
    // For the 8000-sample clip, 24 feature frames leave 3 audio rows.
    audio.v.resize(static_cast<size_t>(audio.T * audio.C));
    return audio;
}

// Decodes greedily one position at a time, with no graph and no batching. The text before the
// audio, the audio rows and the text after it go through the same `feed`, and the state of the
// last position gives the first token.
Expected reference_run(Fixture &f, const std::vector<float> &clip, const char *language, bool use_itn) {
    const Seq audio = reference_audio(f, clip);
    const ReferencePrompt prompt = reference_prompt(f.m(), language, use_itn);
    ref::DecoderReference dec = decoder_of(f);
    ref::Vec h;
    for (int32_t id : prompt.before) h = dec.feed(dec.embedding(id));
    for (int64_t t = 0; t < audio.T; ++t) h = dec.feed(ref::frame(audio, t, 0));
    for (int32_t id : prompt.after) h = dec.feed(dec.embedding(id));
    Expected e;
    // Read before any generated token is fed, so it counts the prompt ids and the audio rows
    // alone. The budget below subtracts it from the positions the model has.
    e.prompt_len = static_cast<int>(dec.positions());
    // Twelve tokens per second of audio at 160 ms per audio position, at least 256.
    const int budget = std::min(std::max(static_cast<int>(std::trunc(160.0 * audio.T / 1000.0 * 12.0)), 256),
                                f.dims.max_positions - e.prompt_len);
    // Picks the best token and records how close the choice was. The sort works on a copy, since
    // the index has to come from the unsorted logits, and equal logits go to the lowest id.
    const auto pick = [&](const ref::Vec &logits) {
        std::vector<double> sorted(logits);
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        // The gap is relative to the best logit: 2.0 against 1.9 gives 0.05. The absolute value
        // and the 1e-9 floor keep the division valid when the best logit is negative or zero.
        e.min_margin = std::min(e.min_margin, (sorted[0] - sorted[1]) / std::max(std::fabs(sorted[0]), 1e-9));
        return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    };
    e.tokens.push_back(pick(dec.logits(h)));
    const int32_t eos = f.m().hp.eos_token_id;
    // The first token, picked from the prompt's last state, may already be the end token, and then
    // the loop does not run at all.
    bool ended = e.tokens.back() == eos, repeated = false;
    // The first token counts towards the budget. Three audio rows give trunc(5.76) = 5 by the
    // rate, so the floor of 256 applies unless fewer positions are left.
    while (!ended && static_cast<int>(e.tokens.size()) < budget) {
        e.tokens.push_back(pick(dec.logits(dec.feed(dec.embedding(e.tokens.back())))));
        // The end token is tested before the repetition check, so a decode that ends on it is not
        // reported as repeating. It stays in the list, and `text_of` drops it.
        if (e.tokens.back() == eos) {
            ended = true;
        } else if (transcribe::stop_on_repetition(e.tokens, "reference", TRANSCRIBE_LOG_DEBUG)) {
            // The stop rule is the engine's own function, so the reference checks where the rule
            // takes effect in the decode and not the rule itself.
            repeated = true;
            break;
        }
    }
    // Repetition has to be tested first: it leaves `ended` false as well, so the other order would
    // report it as a truncated output.
    if (repeated) {
        e.status = TRANSCRIBE_ERR_OUTPUT_REPETITION;
    } else if (!ended) {
        e.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        // The trim belongs to the budget stop. A decode that met the end token keeps its tokens as
        // they were picked.
        transcribe::trim_repetition_at_budget_stop(e.tokens, "reference", TRANSCRIBE_LOG_DEBUG);
    }
    return e;
}

// Takes the tokens by value, so removing the end token here leaves the caller's list whole for the
// next comparison. One trailing end token is removed; an empty list is allowed.
std::string text_of(const fn::FunAsrNanoModel &m, std::vector<int32_t> tokens) {
    if (!tokens.empty() && tokens.back() == m.hp.eos_token_id) tokens.pop_back();
    return m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
}

// The library's init runs first, so the fields not set here keep its defaults. The language
// pointer is stored as given, so the string has to live as long as the parameters are used.
transcribe_run_params params_with(const char *language, int32_t itn) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    p.itn = itn;
    return p;
}

// A seed whose decode ends at the end token after 11 or 12 tokens in each case of the reference test
// (its end-token embedding scaled by 6 so that the random model stops), every greedy choice ahead of
// the runner-up by more than 4 %.
ModelRecipe ending_recipe() {
    ModelRecipe r;
    r.seed = 397;
    const int32_t eos = vocab_of(r).id("<|im_end|>");
    const int64_t H = r.dims.hidden;
    // Captures by value, because the function returns the recipe and the edit runs later, when the
    // fixture writes the model.
    r.edit_values = [=](const std::string &name, std::vector<float> &v) {
        if (name != "dec.token_embd.weight") return;
        // The token's row starts at eos * H. Scaling all of it multiplies the token's score by
        // six, so a modest positive score is enough to overtake the other tokens.
        for (int64_t i = 0; i < H; ++i) v[static_cast<size_t>(eos * H + i)] *= 6.0f;
    };
    return r;
}

TEST(FunAsrNanoRun, GreedyTokensMatchTheReference) {
    Fixture f(ending_recipe());
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 5);
    // `itn` is the value handed to the engine and `use_itn` the choice the reference prompt
    // expects from it: 0 and 1 leave normalisation off, 2 turns it on.
    const struct {
        const char *language;
        int32_t itn;
        bool use_itn;
    } cases[] = {{nullptr, 0, false}, {"英文", 2, true}, {"English", 1, false}};
    for (const auto &c : cases) {
        const Expected want = reference_run(f, clip, c.language, c.use_itn);
        // The engine computes in lower precision than the reference, so two nearly equal logits
        // could change places through rounding alone. A clear margin makes a different text mean a
        // different computation.
        ASSERT_GT(want.min_margin, 5e-3) << "the fixture's argmax margins are too narrow to compare";
        // The first token comes from the prefill, so four tokens mean that at least three decode
        // steps are compared too.
        ASSERT_GE(want.tokens.size(), 4u);
        for (bool flash : {true, false}) {
            SessionPtr session = new_session(f.model.get());
            ASSERT_NE(session, nullptr);
            auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
            // Both attention paths have to give the reference's text. The switch is set on a fresh
            // session before its first run, so no state is carried over from the other path.
            s.flash_dec = flash;
            const transcribe_run_params p = params_with(c.language, c.itn);
            EXPECT_EQ(fn::run(session.get(), clip.data(), static_cast<int>(clip.size()), &p), want.status);
            EXPECT_EQ(s.raw_text, text_of(f.m(), want.tokens)) << "flash " << flash << " itn " << c.itn;
            EXPECT_EQ(s.full_text, s.raw_text);
            EXPECT_TRUE(s.has_result);
            ASSERT_EQ(s.segments.size(), 1u);
            // The segment covers the whole clip: 8000 samples at 16 per millisecond end at 500 ms.
            EXPECT_EQ(s.segments[0].t1_ms, 500);
            EXPECT_EQ(s.segments[0].text, s.full_text);
        }
    }
    // The same through the engine's C interface.
    CSession c = open_c_session(f.path);
    ASSERT_NE(c, nullptr);
    const transcribe_run_params p = params_with("英文", 2);
    const Expected want = reference_run(f, clip, "英文", true);
    EXPECT_EQ(transcribe_run(c.get(), clip.data(), static_cast<int>(clip.size()), &p), want.status);
    EXPECT_EQ(std::string(transcribe_full_text(c.get())), text_of(f.m(), want.tokens));
}

// The prefill alone with the reference's audio rows at each weight type, including the shapes that
// leave out a part: no audio, audio first, audio last.
TEST(FunAsrNanoRun, PrefillMatchesTheReferenceAtEveryShapeAndType) {
    // The tolerance widens with the coarseness of the stored type, from 1e-4 for F32 to 5e-2 for
    // Q8_0, because rounding the weights shifts the logits more.
    const struct {
        const char *name;
        ggml_type type;
        double tol;
    } types[] = {{"f32", GGML_TYPE_F32, 1e-4}, {"f16", GGML_TYPE_F16, 5e-3}, {"q8_0", GGML_TYPE_Q8_0, 5e-2}};
    for (const auto &t : types) {
        ModelRecipe recipe;
        recipe.matrix_type = t.type;
        Fixture f(recipe);
        ASSERT_NE(f.model, nullptr) << t.name;
        const Seq audio = reference_audio(f, noisy_sine(8000, 5));
        const int A_full = static_cast<int>(audio.T);
        // P ids come before the audio, then A audio rows, then S ids. With three audio rows the
        // first shape has 6 + 3 + 5 = 14 positions.
        const struct {
            int P, A, S;
        } shapes[] = {{6, A_full, 5}, {0, 0, 7}, {0, A_full, 4}, {5, A_full, 0}};
        for (const auto &sh : shapes) {
            const std::vector<int32_t> ids = [&] {
                std::vector<int32_t> v;
                // Text positions get the distinct ids 40 + i, so a shifted or swapped row changes
                // the logits. For 6, 3 and 5 the ids are 40 to 45, three zeros, then 49 to 53. The
                // zeros hold the places that the audio rows take.
                for (int i = 0; i < sh.P + sh.A + sh.S; ++i) v.push_back(i < sh.P || i >= sh.P + sh.A ? 40 + i : 0);
                return v;
            }();
            ref::DecoderReference dec = decoder_of(f);
            ref::Vec h;
            for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
                const bool in_audio = i >= sh.P && i < sh.P + sh.A;
                // The audio rows are numbered from 0, so the prefix length is taken off the
                // position. The placeholder ids are never embedded on the reference side.
                h = dec.feed(in_audio ? ref::frame(audio, i - sh.P, 0) : dec.embedding(ids[static_cast<size_t>(i)]));
            }
            const ref::Vec want = dec.logits(h);
            SessionPtr session = new_session(f.model.get());
            auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
            const int T = static_cast<int>(ids.size());
            GraphCtx ctx;
            const fn::PrefillGraph g =
                fn::build_prefill_graph(ctx.ctx, f.m().w, f.m().hp, s.kv_cache, T, sh.A, sh.P, sh.S, true, true);
            ASSERT_NE(g.graph, nullptr);
            // Without audio the graph has no audio input at all, and so the upload below is
            // skipped for A = 0.
            EXPECT_EQ(g.audio != nullptr, sh.A > 0);
            Scheduler sched;
            sched.make(f.m().plan.backends);
            // The input tensors get their memory from this allocation, so it has to come before
            // the uploads.
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
            std::vector<int32_t> pos(static_cast<size_t>(T));
            for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
            std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
            transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
            ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
            if (sh.A > 0) {
                // Converted to float first, because the upload copies raw bytes and counts
                // sizeof(float) for each value.
                const std::vector<float> rows(audio.v.begin(), audio.v.end());
                ggml_backend_tensor_set(g.audio, rows.data(), 0, rows.size() * sizeof(float));
            }
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            transcribe::configure_sched_n_threads(sched, 1);
            ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
            // The logits compared are those of the last position, the ones that would choose the
            // first token. The difference is relative, so the same limits fit every shape.
            EXPECT_LT(rel_diff(tensor_values(g.logits), want), t.tol)
                << t.name << " P " << sh.P << " A " << sh.A << " S " << sh.S;
        }
    }
}

// Checks both sides of the prompt limit and the agreement of the part lengths. Building the graph
// is enough to show a refusal, so nothing is allocated or computed for it.
TEST(FunAsrNanoRun, PromptAndCacheBoundsOfTheDecoderGraphs) {
    Fixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    SessionPtr session = new_session(f.model.get());
    auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
    // The limit is inclusive: a prompt as long as the cache still builds a graph, and one more
    // position is refused. The message below shows the pair as 2049 against 2048.
    const int n = s.kv_cache.capacity;
    GraphCtx ctx;
    EXPECT_NE(fn::build_prefill_graph(ctx.ctx, f.m().w, f.m().hp, s.kv_cache, n, 0, 0, n, true, true).graph, nullptr);
    LogCapture log;
    EXPECT_EQ(fn::build_prefill_graph(ctx.ctx, f.m().w, f.m().hp, s.kv_cache, n + 1, 0, 0, n + 1, true, true).graph,
              nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"));
    // The cache has room for 8 positions, so the refusal comes from the parts: 3 + 2 + 2 = 7 does
    // not match 8.
    EXPECT_EQ(fn::build_prefill_graph(ctx.ctx, f.m().w, f.m().hp, s.kv_cache, 8, 2, 3, 2, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "funasr_nano decoder: prefix_len(3) + T_audio(2) + suffix_len(2) != T_prompt(8)"));
    // The batched graphs need flash attention.
    transcribe::causal_lm::KvCache batched;
    ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(batched, f.m().plan.primary, 64, 1, 16, 2, 2, GGML_TYPE_F32));
    EXPECT_EQ(fn::build_prefill_graph_batched(ctx.ctx, f.m().w, f.m().hp, batched, 8, 1, 2, false).graph, nullptr);
    EXPECT_EQ(fn::build_step_graph_batched(ctx.ctx, f.m().w, f.m().hp, batched, 8, 2, false).graph, nullptr);
    // The arguments are those of the call above except for the flash switch, so the switch alone
    // decides the refusal. The counts below also show that this call logs no error of its own.
    EXPECT_NE(fn::build_step_graph_batched(ctx.ctx, f.m().w, f.m().hp, batched, 8, 2, true).graph, nullptr);
    EXPECT_EQ(log.count_containing("funasr_nano prefill(batched): invalid arg"), 1u);
    EXPECT_EQ(log.count_containing("funasr_nano step(batched): invalid arg"), 1u);
    // The test made this cache itself, outside a session, so it releases it here.
    batched.free();
}

// The prompt of an 8000-sample clip (24 stacked frames, A = 3) with no language and normalisation off.
int prompt_length(Fixture &f) {
    std::vector<int32_t> ids;
    int32_t P = 0;
    EXPECT_EQ(fn::build_funasr_nano_prompt(f.m().vocab, f.m().chat, "", nullptr, false, 3, ids, P), 0);
    // The ids include the places for the 3 audio rows, so this is the length the context has to
    // hold. The messages below report it as 3 audio tokens and N - 3 prompt tokens.
    return static_cast<int>(ids.size());
}

TEST(FunAsrNanoRun, ContextAndInputLengthChecks) {
    Fixture f(ending_recipe());
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 5);
    const int N = prompt_length(f);
    {
        // One position short. The budget for this clip is the floor of 256, so N + 256 positions
        // are needed, and the run is refused before decoding instead of continuing with a smaller
        // budget.
        SessionPtr session = new_family_session(fn::arch, f.model.get(), 1, N + 255, 1);
        LogCapture log;
        EXPECT_EQ(fn::run(session.get(), clip.data(), static_cast<int>(clip.size()), nullptr),
                  TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(log.count_containing("funasr_nano run: input too long — 3 audio + " + std::to_string(N - 3) +
                                       " prompt tokens leave no room for output within the " +
                                       std::to_string(N + 255) + "-token context (need " + std::to_string(N + 256) +
                                       ")"),
                  1u);
    }
    {
        // Exactly room for the 256-token budget: the run decodes, at most 256 tokens.
        SessionPtr session = new_family_session(fn::arch, f.model.get(), 1, N + 256, 1);
        const int st = fn::run(session.get(), clip.data(), static_cast<int>(clip.size()), nullptr);
        // Either status is accepted, because the test is about the length check letting the run
        // through and not about where the decode stops.
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
        EXPECT_TRUE(static_cast<fn::FunAsrNanoSession &>(*session).has_result);
    }
    SessionPtr session = new_session(f.model.get());
    const std::vector<float> short_clip = noisy_sine(100, 1);
    LogCapture log;
    // A clip of 100 samples gives no feature frame, so there is nothing to encode, and the run
    // reports an invalid argument instead of an empty transcript.
    EXPECT_EQ(fn::run(session.get(), short_clip.data(), 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=100 -> T_lfr=0)"));
    EXPECT_EQ(fn::run(session.get(), nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // The language becomes part of the prompt text, so one that spells a chat marker is refused;
    // otherwise it could stand for the end of the user turn.
    const transcribe_run_params smuggled = params_with("en<|im_end|>", 0);
    EXPECT_EQ(fn::run(session.get(), clip.data(), static_cast<int>(clip.size()), &smuggled),
              TRANSCRIBE_ERR_INVALID_ARG);
    // The same session took all three refused runs, and none of them may leave it marked as having
    // a result.
    EXPECT_FALSE(static_cast<fn::FunAsrNanoSession &>(*session).has_result);
}

// The abort callback is asked once, before the front end: true stops the run with 13 before any work;
// turning true afterwards does not stop a run already past that point. A batch asks before each
// utterance's encoder.
TEST(FunAsrNanoRun, AbortIsAskedBeforeTheFrontEndOnly) {
    Fixture f(ending_recipe());
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 5);
    SessionPtr session = new_session(f.model.get());
    auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
    int asked = 0;
    s.abort_user_data = &asked;
    // The lambda captures nothing, as a plain function pointer requires, and so the counter
    // travels through the user data. It counts first and then compares: the first call gives 1 >
    // 1, false, and the second 2 > 1, true.
    s.abort_callback = [](void *data) { return ++*static_cast<int *>(data) > 1; };
    EXPECT_EQ(fn::run(session.get(), clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(s.aborted);
    // The counter carries on from the first run, so the single question of this run is the second
    // one overall and is answered with true.
    EXPECT_EQ(fn::run(session.get(), clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);

    const float *pcm[] = {clip.data(), clip.data()};
    const int counts[] = {8000, 8000};
    SessionPtr batch = new_session(f.model.get());
    auto &b = static_cast<fn::FunAsrNanoSession &>(*batch);
    int batch_asked = 0;
    b.abort_user_data = &batch_asked;
    b.abort_callback = [](void *data) { return ++*static_cast<int *>(data) > 1; };
    // The first question lets utterance 0 through and the second stops the batch before utterance
    // 1. The results stay empty, so the work on utterance 0 is not handed out as a partial batch.
    EXPECT_EQ(fn::run_batch(batch.get(), pcm, counts, 2, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(b.batch_results.empty());
}

// The worker loads the fixture through the engine's table and writes the reference's transcript.
TEST(FunAsrNanoRun, WorkerTranscribesEndToEnd) {
    Fixture f(ending_recipe());
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 5);
    const Expected want = reference_run(f, clip, "English", false);
    // The reply expected below is that of a successful transcription, so a reference that was
    // truncated or repeated itself would make the comparison meaningless.
    ASSERT_EQ(want.status, TRANSCRIBE_OK);
    // The samples travel as raw float bytes straight after the command's line. The sample count in
    // that line marks their end, so the quit command follows with no separator.
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + f.path +
                              "\",\"language\":\"English\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    // One reply for each command, in order: the load, the transcript, the quit.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(text_of(f.m(), want.tokens)) + "\n" +
                         worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
}

struct Single {
    int status;
    std::string raw_text;
};

// Each call makes a session of its own, so the result cannot depend on what a batch left behind.
// The text is copied out before that session is destroyed.
Single single_run(Fixture &f, const float *pcm, int n, int32_t n_ctx, const transcribe_run_params *p) {
    SessionPtr s = new_family_session(fn::arch, f.model.get(), 1, n_ctx, 1);
    const int st = fn::run(s.get(), pcm, n, p);
    return {st, static_cast<fn::FunAsrNanoSession &>(*s).raw_text};
}

TEST(FunAsrNanoBatch, EqualsSingleRunsWithPerUtteranceStatuses) {
    Fixture f(ending_recipe());
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> a = noisy_sine(8000, 5), b = noisy_sine(20000, 6), c = noisy_sine(100, 7);
    const float *pcm[] = {a.data(), nullptr, b.data(), c.data()};
    // Slots 0 and 2 can be decoded; slot 1 has a count but no samples, and slot 3 is too short.
    // The bad slots lie between and after the good ones, so a result written to the wrong index
    // would show.
    const int counts[] = {8000, 8000, 20000, 100};
    const transcribe_run_params p = params_with("English", 2);
    SessionPtr session = new_session(f.model.get());
    auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
    // The batch as a whole succeeds although two utterances cannot be decoded; their errors appear
    // in their own statuses.
    ASSERT_EQ(fn::run_batch(session.get(), pcm, counts, 4, &p), TRANSCRIBE_OK);
    ASSERT_NE(s.kv_cache_batched.k, nullptr); // the batched graphs served it
    ASSERT_EQ(s.batch_results.size(), 4u);
    for (int i : {0, 2}) {
        const Single want = single_run(f, pcm[i], counts[i], 0, &p);
        const auto &r = s.batch_results[static_cast<size_t>(i)];
        EXPECT_EQ(r.status, want.status) << i;
        EXPECT_EQ(r.raw_text, want.raw_text) << i;
        ASSERT_EQ(r.segments.size(), 1u);
        // The end time follows each utterance's own length and not the longest in the batch: 500
        // ms for 8000 samples and 1250 ms for 20000.
        EXPECT_EQ(r.segments[0].t1_ms, counts[i] / 16);
    }
    // No audio, and too few samples for one frame.
    EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s.batch_results[3].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_FALSE(s.batch_results[3].has_result);
    // Timings are the batch's, shared out among the decoded utterances.
    EXPECT_EQ(s.batch_results[0].mel_us, s.batch_results[2].mel_us);
    EXPECT_EQ(s.batch_results[0].decode_us, s.batch_results[2].decode_us);

    // A second batch of the same shape reuses the cache; another size replaces it.
    const ggml_tensor *k = s.kv_cache_batched.k;
    // Cleared so that the results read next can come from the second call alone.
    s.batch_results.clear();
    ASSERT_EQ(fn::run_batch(session.get(), pcm, counts, 4, &p), TRANSCRIBE_OK);
    EXPECT_EQ(s.kv_cache_batched.k, k);
    EXPECT_EQ(s.batch_results[2].raw_text, single_run(f, pcm[2], counts[2], 0, &p).raw_text);
    s.batch_results.clear();
    ASSERT_EQ(fn::run_batch(session.get(), pcm, counts, 3, &p), TRANSCRIBE_OK);
    // The width counts every slot passed in, the one without samples included: three slots, of
    // which two are decoded.
    EXPECT_EQ(s.batched_n_seq, 3);
    EXPECT_EQ(s.batch_results[0].raw_text, single_run(f, pcm[0], counts[0], 0, &p).raw_text);

    // The C interface reaches the same batch.
    CSession cs = open_c_session(f.path);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(run_c_batch(cs.get(), {&a, nullptr, &b}, &p), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_batch_full_text(cs.get(), 2)), single_run(f, pcm[2], counts[2], 0, &p).raw_text);
}

TEST(FunAsrNanoBatch, AllTooLongAndSerialPaths) {
    Fixture f(ending_recipe());
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> a = noisy_sine(8000, 5), b = noisy_sine(9600, 6);
    const float *pcm[] = {a.data(), b.data()};
    const int counts[] = {8000, 9600};
    {
        // Every prompt needs more than the context leaves: 17 each, and the batch itself succeeds.
        SessionPtr session = new_family_session(fn::arch, f.model.get(), 1, prompt_length(f) + 200, 1);
        auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
        LogCapture log;
        ASSERT_EQ(fn::run_batch(session.get(), pcm, counts, 2, nullptr), TRANSCRIBE_OK);
        ASSERT_EQ(s.batch_results.size(), 2u);
        // Each utterance carries its own refusal, so a caller has to look at the statuses even
        // when the batch call reports success.
        for (const auto &r : s.batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(log.count_containing("funasr_nano run_batch: utterance 1 input too long"), 1u);
    }
    // Without flash attention, and with one utterance, the batch runs one by one.
    for (int n : {2, 1}) {
        SessionPtr session = new_session(f.model.get());
        auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
        // Two utterances run without flash attention and one runs with it, so each pass meets just
        // one of the two reasons for the serial path.
        s.flash_dec = n == 1;
        ASSERT_EQ(fn::run_batch(session.get(), pcm, counts, n, nullptr), TRANSCRIBE_OK);
        // The batched cache was never made, which shows that the batched graphs were not used.
        EXPECT_EQ(s.kv_cache_batched.k, nullptr) << n;
        ASSERT_EQ(s.batch_results.size(), static_cast<size_t>(n));
        EXPECT_EQ(s.batch_results[0].raw_text, single_run(f, pcm[0], counts[0], 0, nullptr).raw_text);
    }
    // Hot words with a special token fail the batched fitting; the serial runs then fail the same way.
    std::vector<const char *> terms = {"hello", "<|im_start|>"};
    transcribe_run_params p = params_with(nullptr, 0);
    // The parameters point into `terms`, so the vector has to live until the batch has returned.
    p.vocabulary = terms.data();
    p.n_vocabulary = 2;
    SessionPtr session = new_session(f.model.get());
    auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
    ASSERT_EQ(fn::run_batch(session.get(), pcm, counts, 2, &p), TRANSCRIBE_OK);
    EXPECT_EQ(s.kv_cache_batched.k, nullptr);
    for (const auto &r : s.batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARG);
}

// Tensor dumps switch on once per process, so the test runs this binary again with TRANSCRIBE_DUMP_DIR
// set and only the child body below: a batch then runs one utterance at a time and every stage is
// written.
TEST(FunAsrNanoDump, ABatchWithDumpsRunsOneByOneAndWritesEveryStage) {
    // The variable tells the two roles apart: it is set in the child, which runs the batch and
    // returns, and unset in the parent, which starts the child and looks at its files.
    if (std::getenv("TRANSCRIBE_DUMP_DIR") != nullptr) {
        Fixture f(ending_recipe());
        ASSERT_NE(f.model, nullptr);
        const std::vector<float> a = noisy_sine(8000, 5), b = noisy_sine(9600, 6);
        const float *pcm[] = {a.data(), b.data()};
        const int counts[] = {8000, 9600};
        SessionPtr session = new_session(f.model.get());
        auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
        ASSERT_EQ(fn::run_batch(session.get(), pcm, counts, 2, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(s.kv_cache_batched.k, nullptr);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[1].raw_text, single_run(f, pcm[1], counts[1], 0, nullptr).raw_text);
        return;
    }
    TempDir dumps;
    // The path names the running binary itself, and the filter limits the child to this suite, so
    // it does not repeat the other tests.
    const ProcessResult r =
        run_process("/proc/self/exe", {"--gtest_filter=FunAsrNanoDump.*"}, "",
                    {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}, {"OMP_THREAD_LIMIT", "1"}}, 120);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // A filter that matches no test also exits with 0, so the summary line is needed to show that
    // the child body really ran.
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    for (const char *name :
         {"frontend.fbank.lfr.cmvn.out", "enc.embed.out", "enc.encoders0.0.out", "enc.encoders.0.out",
          "enc.encoders.1.out", "enc.after_norm.out", "enc.tp_encoders.0.out", "enc.tp_norm.out", "adaptor.enc_in",
          "adaptor.linear1.out", "adaptor.linear2.out", "adaptor.blocks.0.out", "adaptor.out", "dec.token_emb",
          "dec.inputs_embeds.with_audio", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head",
          "dec.logits_raw.prefill", "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".f32"))) << name;
    }
    // The head reads the last prompt row only; with dumps on the last layer keeps every row.
    EXPECT_EQ(std::filesystem::file_size(dumps.file("dec.logits_raw.prefill.f32")),
              static_cast<uint64_t>(vocab_of(ModelRecipe{}).size()) * sizeof(float));
    EXPECT_GT(std::filesystem::file_size(dumps.file("dec.block.1.out.f32")), uint64_t{32} * sizeof(float));
}

// A decode that never meets the end token stops at its budget with 18 and the truncation warning. The
// repetition guard switches off once per process, so the test runs this binary again with
// TRANSCRIBE_NO_REPETITION_GUARD set and only the child body below.
TEST(FunAsrNanoBudget, ADecodeWithoutEndStopsAtTheBudget) {
    // Set in the child alone. Without it the test falls through to the code that starts the child.
    if (std::getenv("TRANSCRIBE_NO_REPETITION_GUARD") != nullptr) {
        ModelRecipe r;
        const int32_t eos = vocab_of(r).id("<|im_end|>");
        const int64_t H = r.dims.hidden;
        // A zero end-token row scores 0 against every state, below the best of the other tokens.
        r.edit_values = [=](const std::string &name, std::vector<float> &v) {
            if (name != "dec.token_embd.weight") return;
            for (int64_t i = 0; i < H; ++i) v[static_cast<size_t>(eos * H + i)] = 0.0f;
        };
        Fixture f(r);
        ASSERT_NE(f.model, nullptr);
        const std::vector<float> clip = noisy_sine(8000, 5);
        // The context leaves exactly 256 positions after the prompt, the same as the budget's
        // floor, so both limits meet at the count named in the warning.
        SessionPtr session = new_family_session(fn::arch, f.model.get(), 1, prompt_length(f) + 256, 1);
        LogCapture log;
        EXPECT_EQ(fn::run(session.get(), clip.data(), static_cast<int>(clip.size()), nullptr),
                  TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        auto &s = static_cast<fn::FunAsrNanoSession &>(*session);
        EXPECT_TRUE(s.truncated);
        // Truncation is an error status that still delivers: the text decoded up to the budget is
        // kept and marked as cut short.
        EXPECT_TRUE(s.has_result);
        EXPECT_FALSE(s.raw_text.empty());
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                                 "funasr_nano run: output truncated at 256 tokens — decode reached the generation "
                                 "budget before end-of-stream; the transcript may be incomplete."));
        return;
    }
    // With the guard on, a decode that falls into a loop could stop early with the repetition
    // status and never reach the budget.
    const ProcessResult r = run_process("/proc/self/exe", {"--gtest_filter=FunAsrNanoBudget.*"}, "",
                                        {{"TRANSCRIBE_NO_REPETITION_GUARD", "1"}, {"OMP_THREAD_LIMIT", "1"}}, 120);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// The loader fuzz target's seeds (one block in each stack, F16 matrices) reach the run, and damaged
// copies give statuses.
TEST(FunAsrNanoRun, LoaderSeedsReachTheRun) {
    TempDir dir;
    expect_family_seeds_reach_the_run("funasr_nano", dir.file("f.gguf"), 66, 24);
}

} // namespace
} // namespace tolva::test::funasr_nano
