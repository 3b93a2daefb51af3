// The decoder's prefill (audio spliced in place of the placeholders) and step graphs against the
// double-precision causal-LM reference with the model's own output head, at each weight type, and the
// batched graphs against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/voxtral/decoder.h"
#include "arch/voxtral/model.h"
#include "arch/voxtral/prompt.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/causal_lm_decode.h"
#include "core/compute.h"
#include "core/scratch.h"
#include "core/threads.h"
#include "causal_lm_reference.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"
#include "loader_table.h"
#include "relative_error.h"
#include "temp_dir.h"

namespace tolva::test::voxtral {
namespace {

namespace vx = transcribe::voxtral;
namespace ref = tolva::test::reference;

// The reference's logits after the prompt (audio rows in place of the placeholders), and after one
// more token when `next` is not negative.
ref::Vec reference_logits(const Values &values, const Dims &d, const vx::VoxtralHParams &hp, const vx::Prompt &prompt,
                          const std::vector<float> &audio, int32_t next) {
    // A fresh reference decoder on each call starts with no history, so a result with `next`
    // cannot depend on an earlier call without it. The audio rows are widened from float to double
    // because the reference computes in that precision.
    ref::DecoderReference dec = reference_decoder(values, d, hp);
    ref::Vec h = feed_prompt(dec, prompt, std::vector<double>(audio.begin(), audio.end()), d.hidden);
    // Token 0 is a usable id, so a negative value marks the absence of an extra token. `h` is
    // replaced here, so the logits returned belong to the added token and no longer to the last
    // prompt token.
    if (next >= 0) h = dec.feed(dec.embedding(next));
    return dec.logits(h);
}

// One step of `next` after `T` cached rows; its logits.
std::vector<float> step_logits(vx::VoxtralSession &s, const vx::VoxtralModel &m, int T, int32_t next, bool flash,
                               int32_t *argmax = nullptr) {
    // The step graph is created inside `s.compute_ctx`, so the context is reset before building.
    // Results of an earlier graph must be copied to host memory by then, which `read_back` does by
    // returning a vector.
    EXPECT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
    // The window spans the T rows already cached plus the one this step writes. With T = 10 the
    // window is 11 rows wide and the new row has index 10.
    const int K = T + 1;
    const vx::VoxtralStepGraph st = vx::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, K, flash);
    EXPECT_NE(st.graph, nullptr);
    // The EXPECT above records a failure but lets the function go on, and gtest's ASSERT macros
    // need a void function, so this return keeps a null graph from being dereferenced. The caller
    // then receives an empty vector.
    if (st.graph == nullptr) return {};
    // The scheduler must drop its assignments for the previous graph before a new one is
    // allocated. The inputs can be written after that allocation, since the tensors have no memory
    // before it.
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(transcribe::alloc_sched_graph(s.sched, st.graph, "test", 0, K));
    // Position and cache row are the same number here but go into tensors of different widths,
    // int32 and int64. The byte counts below come from these variables, so changing a type changes
    // how much is copied.
    const int32_t pos = T;
    const int64_t row = T;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(K));
    // One mask row over K columns, for a query standing at row T. As T is the last column of this
    // window, the cached rows and the token's own row are all visible.
    EXPECT_TRUE(transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), K, 1, T));
    ggml_backend_tensor_set(st.input_id, &next, 0, sizeof(next));
    ggml_backend_tensor_set(st.position, &pos, 0, sizeof(pos));
    ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof(row));
    ggml_backend_tensor_set(st.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    transcribe::configure_sched_n_threads(s.sched, 1);
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, st.graph), GGML_STATUS_SUCCESS);
    // This reads the choice made inside the graph, so a caller can check it apart from the logits.
    // Callers that pass no pointer skip the read.
    if (argmax != nullptr) ggml_backend_tensor_get(st.argmax, argmax, 0, sizeof(*argmax));
    return read_back(st.logits);
}

// The prompt through the single prefill graph into the session's cache; the last row's logits.
std::vector<float> prefill_logits(vx::VoxtralSession &s, const vx::VoxtralModel &m, const vx::Prompt &prompt,
                                  const std::vector<float> &audio, bool flash) {
    // The audio length is derived from the prompt: a prompt of 9 tokens with a prefix of 3 and a
    // suffix of 2 leaves 4 placeholders. `audio` must hold that many rows of the hidden size.
    const int T = static_cast<int>(prompt.ids.size()), N = T - prompt.prefix - prompt.suffix;
    EXPECT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 32), 0);
    // Building with `s.kv_cache` is what lets `step_logits` follow with the same T: the prompt
    // fills rows 0 to T-1 and the step continues at row T. Another prefill starts again at row 0
    // and replaces what was there.
    const vx::VoxtralPrefillGraph g =
        vx::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, T, N, prompt.prefix, prompt.suffix, flash, true);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(transcribe::alloc_sched_graph(s.sched, g.graph, "test", 0, T));
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    // T query rows over T columns, starting at row 0, so token t sees columns 0 to t. For T = 3
    // the rows open 1, 2 and 3 columns.
    EXPECT_TRUE(transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0));
    ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
    // The byte count is taken from the vector and not from the tensor, so a vector with too few
    // rows would leave part of the input unset.
    ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    transcribe::configure_sched_n_threads(s.sched, 1);
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    return read_back(g.logits);
}

TEST(VoxtralDecoder, PrefillAndStepMatchTheReferenceAtEachWeightType) {
    // The bound on the relative error widens as the matrix type gets coarser: F16 is allowed 100
    // times the F32 error and Q8_0 300 times.
    const struct {
        ggml_type type;
        double tol;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 1e-2}, {GGML_TYPE_Q8_0, 3e-2}};
    for (const auto &tc : types) {
        ModelRecipe r;
        r.matrix_type = tc.type;
        // `f` owns the model and the session, and `m`, `s` and `values` refer into it, so it has
        // to live for the whole loop body. A new one is loaded for each weight type.
        LoadedSession f(r);
        ASSERT_NE(f.session, nullptr);
        const Values &values = f.values;
        const auto &m = f.m();
        auto &s = f.s();

        const int N = 6, H = r.dims.hidden;
        vx::Prompt prompt;
        ASSERT_EQ(vx::build_transcription_prompt(m, "fr", N, prompt), 0);
        const int T = static_cast<int>(prompt.ids.size());
        const std::vector<float> audio = noisy_sine(static_cast<size_t>(N) * H, 5u);

        // The reference does not depend on the attention path, so one prefill result serves both
        // the flash and the plain pass below.
        const ref::Vec want_prefill = reference_logits(values, r.dims, m.hp, prompt, audio, -1);

        for (bool flash : {true, false}) {
            const std::string name = ggml_type_name(tc.type) + std::string(flash ? " flash" : " plain");
            // The prefill has to run before the step below, because the step reads the rows it
            // leaves in the session's cache. The second pass rewrites those rows, so the plain
            // step does not run on rows left by the flash prefill.
            EXPECT_LT(ref::relative_error(prefill_logits(s, m, prompt, audio, flash), want_prefill), tc.tol)
                << name << " prefill";

            // One step of the token after the prompt, attending to the prompt's rows and its own.
            const int32_t next = 'x';
            const ref::Vec want_step = reference_logits(values, r.dims, m.hp, prompt, audio, next);
            // Starting at -1, which is no valid index, makes the comparison below fail if the step
            // returns early without writing the argmax.
            int32_t argmax = -1;
            EXPECT_LT(ref::relative_error(step_logits(s, m, T, next, flash, &argmax), want_step), tc.tol) << name << " step";
            // The iterator difference turns the reference's largest logit into a token id. The ids
            // must agree exactly even where the logits may differ by `tol`, so the leading logit
            // needs a clear margin over the next one.
            EXPECT_EQ(argmax, std::max_element(want_step.begin(), want_step.end()) - want_step.begin()) << name;
        }
    }
}

// Splitting the prompt must change neither the last row's logits nor the cache. The logits alone
// would not show a bad row that the last token hardly attends to, so every run is followed by a
// step that reads the cached prompt again.
TEST(VoxtralDecoder, ChunkedPrefillEqualsTheSinglePrefill) {
    ModelRecipe r;
    LoadedSession f(r);
    ASSERT_NE(f.session, nullptr);
    const Values &values = f.values;
    const auto &m = f.m();
    auto &s = f.s();

    const int N = 7, H = r.dims.hidden;
    vx::Prompt prompt;
    ASSERT_EQ(vx::build_transcription_prompt(m, "fr", N, prompt), 0);
    const int T = static_cast<int>(prompt.ids.size());
    // `prefill_chunked` takes no audio argument, so the rows are placed in the session before the
    // call. The reference reads the same vector.
    s.audio_embd = noisy_sine(static_cast<size_t>(N) * H, 9u);
    const ref::Vec want = reference_logits(values, r.dims, m.hp, prompt, s.audio_embd, -1);
    const ref::Vec want_step = reference_logits(values, r.dims, m.hp, prompt, s.audio_embd, 'q');
    // Chunks that end inside the prefix, inside the audio, on its edges and inside the suffix.
    for (int chunk : {1, 2, 3, 4, 5, T - 1, T}) {
        for (bool flash : {true, false}) {
            // The chunked prefill takes its attention path from the session, while `step_logits`
            // takes it as an argument, so both are set from the same loop variable.
            s.flash_dec = flash;
            std::vector<float> logits;
            ASSERT_EQ(vx::prefill_chunked(s, m, prompt.ids, prompt.prefix, N, chunk, logits), 0) << chunk;
            EXPECT_LT(ref::relative_error(logits, want), 1e-4) << "chunk " << chunk << (flash ? " flash" : " plain");
            // The step starts at row T whatever the chunk size was, so it matches the reference
            // when the chunks together filled rows 0 to T-1 in order.
            EXPECT_LT(ref::relative_error(step_logits(s, m, T, 'q', flash), want_step), 1e-4)
                << "the cache after chunks of " << chunk;
        }
    }
    std::vector<float> logits;
    // The session still holds the 7 audio rows set above, so asking for 8 goes one past the end.
    // The call is expected to return the argument error.
    EXPECT_EQ(vx::prefill_chunked(s, m, prompt.ids, prompt.prefix, N + 1, 4, logits), TRANSCRIBE_ERR_INVALID_ARG)
        << "more placeholders than audio rows";
}

// One sequence of a batch: its prompt, audio rows and the tokens fed after the prompt.
struct BatchSequence {
    vx::Prompt prompt;
    std::vector<float> audio;
    // Entry j is fed at step j and lands in cache row T() + j, so there must be at least as many
    // entries as steps run.
    std::vector<int32_t> next;
    int T() const { return static_cast<int>(prompt.ids.size()); }
    // The audio length is computed from the prompt, so it cannot drift from the placeholders the
    // prompt builder put in.
    int N() const { return T() - prompt.prefix - prompt.suffix; }
};

// Sequence u's V values of a [V, B] readback.
std::vector<float> column(const std::vector<float> &all, size_t V, int u) {
    // The V values of one sequence lie next to each other, so sequence u starts at u * V. With V =
    // 100, sequence 2 covers values 200 to 299.
    return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(u * V),
                              all.begin() + static_cast<std::ptrdiff_t>((u + 1) * V));
}

// The sequences first run one at a time through the session's cache, and their logits are kept in
// `single[u]`, with the prefill at index 0 and step j at index j + 1. The batched graphs then
// repeat the same work on a cache of their own and are compared entry by entry.
TEST(VoxtralDecoder, BatchedPrefillAndStepsEqualSinglePrefillsAndSteps) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        ModelRecipe r;
        r.matrix_type = type;
        LoadedSession f(r);
        ASSERT_NE(f.session, nullptr);
        const auto &m = f.m();
        auto &s = f.s();
        // `steps` must equal the number of tokens put in `next` below, since both the single and
        // the batched loops index it up to `steps - 1`.
        const int H = r.dims.hidden, V = m.hp.dec_vocab_size, steps = 3;

        // Prompts of three lengths and kinds, so the shorter ones are padded and open fewer mask columns.
        std::vector<BatchSequence> seqs(3);
        ASSERT_EQ(vx::build_transcription_prompt(m, nullptr, 6, seqs[0].prompt), 0);
        ASSERT_EQ(vx::build_transcription_prompt(m, "fr", 4, seqs[1].prompt), 0);
        ASSERT_EQ(vx::build_instruct_prompt(m, "Translate this to French.", 2, seqs[2].prompt), 0);
        const int B = static_cast<int>(seqs.size());
        int T = 0, N_max = 0;
        for (int u = 0; u < B; ++u) {
            BatchSequence &q = seqs[static_cast<size_t>(u)];
            q.audio = noisy_sine(static_cast<size_t>(q.N()) * H, 60u + u);
            // For u = 0, 1, 2 the first tokens are 97, 98, 99 and the last are 120, 119, 118. The
            // middle token is the same for all three, so at that step the sequences differ through
            // their history and positions and not through the input id.
            q.next = {'a' + u, 'k', 'x' - u};
            // The batched graph has one shape for all sequences, so it takes the longest prompt
            // and the largest audio count, which need not come from the same sequence.
            T = std::max(T, q.T());
            N_max = std::max(N_max, q.N());
        }
        // This guards the premise of the test: with unequal lengths at least one sequence is
        // shorter than T and gets padded.
        ASSERT_NE(seqs[0].T(), seqs[2].T());

        // Each sequence alone: its prefill, then its steps over the same cache.
        std::vector<std::vector<std::vector<float>>> single(seqs.size());
        for (size_t u = 0; u < seqs.size(); ++u) {
            const BatchSequence &q = seqs[u];
            // All sequences share the session's cache one after another. Each prefill starts at
            // row 0, and rows left beyond the current end by a longer sequence lie outside the T +
            // 1 window of `step_logits`.
            single[u].push_back(prefill_logits(s, m, q.prompt, q.audio, true));
            for (int j = 0; j < steps; ++j) single[u].push_back(step_logits(s, m, q.T() + j, q.next[j], true));
        }

        // The longest prompt writes its last step at row T + steps - 1, which is the last row of
        // this window, so the cache needs exactly K rows per sequence.
        const int K = T + steps;
        transcribe::causal_lm::KvCache cache;
        ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(cache, m.plan.primary, K, m.hp.dec_n_kv_heads,
                                                           m.hp.dec_head_dim, m.hp.dec_n_layers, B, GGML_TYPE_F32));
        ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 32), 0);
        const vx::VoxtralBatchedPrefillGraph pg =
            vx::build_prefill_graph_batched(s.compute_ctx, m.w, m.hp, cache, T, N_max, B, true);
        ASSERT_NE(pg.graph, nullptr);
        ggml_backend_sched_reset(s.sched);
        ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, pg.graph, "test", 0, int64_t{T} * B));
        const size_t rows = static_cast<size_t>(T) * B;
        // Ids beyond the end of a short prompt stay 0 as padding. Their outputs are not read,
        // because `last` selects the final real token of each sequence.
        std::vector<int32_t> ids(rows, 0), positions(rows), last;
        // `keep` is 1 where the token embedding stays and 0 where an audio row takes its place.
        // `audio` covers the full T rows of every sequence and stays zero outside the audio span,
        // so the two arrays must mark the same rows.
        std::vector<float> audio(rows * H, 0.0f), keep(rows, 1.0f);
        std::vector<int64_t> kv_rows(rows);
        for (int u = 0; u < B; ++u) {
            const BatchSequence &q = seqs[static_cast<size_t>(u)];
            const size_t base = static_cast<size_t>(u) * T;
            for (int t = 0; t < T; ++t) {
                // Positions and cache rows restart at 0 for each sequence, although the arrays
                // hold the sequences end to end. Padding tokens get rows as well, so a short
                // sequence leaves meaningless rows from its own T() up to T - 1.
                positions[base + t] = t;
                kv_rows[base + t] = t;
            }
            std::copy(q.prompt.ids.begin(), q.prompt.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(base));
            // The offset counts rows first and floats second. With T = 12, H = 8 and a prefix of
            // 3, the audio of sequence 1 starts at row 15, which is float 120.
            std::copy(q.audio.begin(), q.audio.end(),
                      audio.begin() + static_cast<std::ptrdiff_t>((base + q.prompt.prefix) * H));
            std::fill_n(keep.begin() + static_cast<std::ptrdiff_t>(base + q.prompt.prefix), q.N(), 0.0f);
            // The index is relative to the sequence, without `base`. A prompt of 9 tokens padded
            // to 12 yields 8, so its logits come from its last real token and not from padding.
            last.push_back(q.T() - 1);
        }
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
        // One causal mask serves all sequences because the padding sits at the end: a real token
        // sees only earlier rows, which are real too.
        ASSERT_TRUE(transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0));
        ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(pg.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(pg.kv_idx, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
        transcribe::configure_sched_n_threads(s.sched, 1);
        ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
        const std::vector<float> logits = read_back(pg.logits);
        std::vector<int32_t> first(static_cast<size_t>(B));
        ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
        const std::string name = ggml_type_name(type);
        for (int u = 0; u < B; ++u) {
            const std::vector<float> &want = single[static_cast<size_t>(u)][0];
            // Both sides use the same weights of the same type, so one tight bound serves F32 and
            // Q8_0 alike, unlike the comparison with the double-precision reference.
            EXPECT_LT(ref::relative_error(column(logits, V, u), want), 1e-4) << name << " prefill of " << u;
            EXPECT_EQ(first[static_cast<size_t>(u)], transcribe::causal_lm::host_argmax(want.data(), V)) << name << u;
        }

        // One step graph for every step, as a batch decodes; each sequence writes and opens its own rows.
        ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
        const vx::VoxtralBatchedStepGraph sg =
            vx::build_step_graph_batched(s.compute_ctx, m.w, m.hp, cache, K, B, true);
        ASSERT_NE(sg.graph, nullptr);
        ggml_backend_sched_reset(s.sched);
        // The window is K rows wide from the start, so the graph keeps its shape and one
        // allocation serves every step. `step_logits`, in contrast, builds a new graph of T + 1
        // rows per call.
        ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, sg.graph, "test", 0, K));
        for (int j = 0; j < steps; ++j) {
            std::vector<int32_t> step_ids, step_pos;
            std::vector<int64_t> step_rows;
            std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(K) * B);
            for (int u = 0; u < B; ++u) {
                const BatchSequence &q = seqs[static_cast<size_t>(u)];
                step_ids.push_back(q.next[static_cast<size_t>(j)]);
                step_pos.push_back(q.T() + j);
                // A short sequence writes its steps over its own padding rows, one per step,
                // starting right after its last real token.
                step_rows.push_back(q.T() + j);
                // With K = 15, a sequence of 9 tokens in a batch padded to 12 opens columns 0 to
                // 10 at step 1. Row 11 still holds padding from the prefill and stays closed, so
                // opening columns by the batch's T instead would let it in.
                ASSERT_TRUE(transcribe::causal_lm::fill_prefill_chunk_mask(step_mask.data() + static_cast<size_t>(u) * K,
                                                                           K, 1, q.T() + j));
            }
            ggml_backend_tensor_set(sg.input_ids, step_ids.data(), 0, step_ids.size() * sizeof(int32_t));
            ggml_backend_tensor_set(sg.positions, step_pos.data(), 0, step_pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(sg.kv_idx, step_rows.data(), 0, step_rows.size() * sizeof(int64_t));
            ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
            ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, sg.graph), GGML_STATUS_SUCCESS);
            const std::vector<float> step = read_back(sg.logits);
            std::vector<int32_t> chosen(static_cast<size_t>(B));
            ggml_backend_tensor_get(sg.argmax, chosen.data(), 0, chosen.size() * sizeof(int32_t));
            for (int u = 0; u < B; ++u) {
                // Index 0 holds the prefill's logits, so step j is found at j + 1.
                const std::vector<float> &want = single[static_cast<size_t>(u)][static_cast<size_t>(j + 1)];
                EXPECT_LT(ref::relative_error(column(step, V, u), want), 1e-4) << name << " step " << j << " of " << u;
                EXPECT_EQ(chosen[static_cast<size_t>(u)], transcribe::causal_lm::host_argmax(want.data(), V));
            }
        }
        // The cache is created per weight type inside the loop, so it is released here before the
        // next pass makes its own.
        cache.free();
    }
}

TEST(VoxtralDecoder, BatchedBuildersRefuseWhatTheyCannotBuild) {
    LoadedSession f;
    ASSERT_NE(f.session, nullptr);
    const auto &m = f.m();
    auto &s = f.s();
    ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
    transcribe::causal_lm::KvCache cache, empty;
    // The limits tested below come from this cache: 16 rows for each of 2 sequences. `empty` is
    // left uninitialised on purpose of the cases that pass it.
    ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(cache, m.plan.primary, 16, m.hp.dec_n_kv_heads, m.hp.dec_head_dim,
                                                       m.hp.dec_n_layers, 2, GGML_TYPE_F16));
    // Every row breaks one condition and keeps the others valid: flash off, no tokens, no audio,
    // no sequences, 3 sequences for a cache of 2, 17 rows for a cache of 16, and a cache that was
    // not initialised.
    const struct {
        int T, N, B;
        bool flash;
        transcribe::causal_lm::KvCache *kv;
    } prefills[] = {
        {8, 4, 2, false, &cache}, {0, 4, 2, true, &cache},  {8, 0, 2, true, &cache},
        {8, 4, 0, true, &cache},  {8, 4, 3, true, &cache},  {17, 4, 2, true, &cache},
        {8, 4, 2, true, &empty},
    };
    for (const auto &c : prefills) {
        // A new capture for each case keeps a message logged by an earlier case from satisfying
        // the check.
        LogCapture log;
        EXPECT_EQ(vx::build_prefill_graph_batched(s.compute_ctx, m.w, m.hp, *c.kv, c.T, c.N, c.B, c.flash).graph, nullptr)
            << c.T << " " << c.N << " " << c.B;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): invalid arg"));
    }
    const struct {
        int K, B;
        bool flash;
        transcribe::causal_lm::KvCache *kv;
    } steps[] = {{8, 2, false, &cache}, {0, 2, true, &cache}, {8, 3, true, &cache}, {17, 2, true, &cache},
                 {8, 2, true, &empty}};
    for (const auto &c : steps) {
        LogCapture log;
        EXPECT_EQ(vx::build_step_graph_batched(s.compute_ctx, m.w, m.hp, *c.kv, c.K, c.B, c.flash).graph, nullptr)
            << c.K << " " << c.B;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): invalid arg"));
    }
    // Using all 16 rows is still accepted, so the limit is inclusive. Building here also shows
    // that the refusals above came from their arguments and not from the context or the model.
    EXPECT_NE(vx::build_prefill_graph_batched(s.compute_ctx, m.w, m.hp, cache, 16, 4, 2, true).graph, nullptr);
    EXPECT_NE(vx::build_step_graph_batched(s.compute_ctx, m.w, m.hp, cache, 16, 2, true).graph, nullptr);
    cache.free();
}

TEST(VoxtralDecoder, BadPromptGeometryIsRefused) {
    LoadedSession f;
    ASSERT_NE(f.session, nullptr);
    const auto &m = f.m();
    auto &s = f.s();
    ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
    // The expected messages also fix which check fires. In the fourth case -1 + 4 + 6 does equal
    // 9, so the sum alone would pass and the negative prefix is what gets it refused. In the last,
    // 3 + 4995 + 2 matches 5000, so the cache capacity is what stops it.
    const struct {
        int T, N, prefix, suffix;
        const char *message;
    } cases[] = {
        {0, 4, 3, 2, "voxtral decoder: invalid arg (T_prompt=0, T_enc=4)"},
        {9, 0, 3, 2, "voxtral decoder: invalid arg (T_prompt=9, T_enc=0)"},
        {10, 4, 3, 2, "voxtral decoder: prefix(3)+T_enc(4)+suffix(2) != T_prompt(10)"},
        {9, 4, -1, 6, "voxtral decoder: prefix(-1)+T_enc(4)+suffix(6) != T_prompt(9)"},
        {5000, 4995, 3, 2, "voxtral decoder: T_prompt=5000 exceeds kv_cache.n_ctx=4096"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        const vx::VoxtralPrefillGraph g =
            vx::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, c.T, c.N, c.prefix, c.suffix, true, true);
        EXPECT_EQ(g.graph, nullptr) << c.message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    // The second case has 5 tokens for a window of 4 rows. The fourth adds up to 4 as required but
    // has a negative segment, and the last exceeds the cache by one row.
    const struct {
        int C, K, before, audio, after;
        const char *message;
    } chunks[] = {
        {0, 4, 0, 0, 0, "voxtral decoder: invalid chunk (T_chunk=0 max_n_kv=4)"},
        {5, 4, 5, 0, 0, "voxtral decoder: invalid chunk (T_chunk=5 max_n_kv=4)"},
        {4, 8, 1, 2, 2, "voxtral decoder: chunk segments 1+2+2 != T_chunk(4)"},
        {4, 8, -1, 3, 2, "voxtral decoder: chunk segments -1+3+2 != T_chunk(4)"},
        {4, 4097, 1, 2, 1, "voxtral decoder: max_n_kv=4097 exceeds kv_cache.n_ctx=4096"},
    };
    for (const auto &c : chunks) {
        LogCapture log;
        const vx::VoxtralChunkGraph g = vx::build_prefill_chunk_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, c.C, c.K,
                                                                      c.before, c.audio, c.after, true, true);
        EXPECT_EQ(g.graph, nullptr) << c.message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    // The first pair is spelled out so that the braced list has a type to deduce, and the second
    // converts to it. The values are the two ends just outside the accepted range, 0 and 4096 + 1.
    for (const auto &[K, message] : {std::pair<int, const char *>{0, "voxtral step: invalid arg (max_n_kv=0)"},
                                     {4097, "voxtral step: max_n_kv=4097 exceeds kv_cache.n_ctx=4096"}}) {
        LogCapture log;
        EXPECT_EQ(vx::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, K, true).graph, nullptr) << message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, message)) << message;
    }
    // A well-formed chunk, 1 + 2 + 1 = 4 tokens in a window of 8, still builds in the same context
    // after all the refusals.
    EXPECT_NE(vx::build_prefill_chunk_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, 4, 8, 1, 2, 1, true, true).graph,
              nullptr);
}

} // namespace
} // namespace tolva::test::voxtral
