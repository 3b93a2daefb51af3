// The moss runs through the family's hooks: chunking of the audio, the prompt budget, chunked prefill
// against the single prefill, the hot-word suffix and the batch against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moss/encoder.h"
#include "arch/moss/model.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "arch/moss/transcript.h"
#include "core/families.h"
#include "loader_seed.h"
#include "child_process.h"
#include "log_capture.h"
#include "protocol.h"
#include "blocks/repetition.h"
#include "model_fixture.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::moss {
namespace {

namespace mo = transcribe::moss;

// The directory is declared before the model, so it is destroyed after it and the file's folder
// outlives the loaded model. The constructor uses EXPECT because the ASSERT macros return from
// their function, which a constructor does not allow. A failed load is therefore reported but does
// not stop the test.
struct Loaded {
    TempDir dir;
    ModelPtr model;
    explicit Loaded(const ModelRecipe &r = ModelRecipe{}) {
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, r, nullptr));
        EXPECT_EQ(load_model(path, model), 0);
    }
    // The cast is unchecked and dereferences the pointer, so it needs a load that succeeded with a
    // model of this family.
    const mo::MossModel &m() const { return static_cast<const mo::MossModel &>(*model); }
};

// The status starts at -1 and the texts are copies, so an outcome can still be compared after
// later runs have replaced the session's own result.
struct Outcome {
    int status = -1;
    std::string raw, full;
};

// The old result is cleared first, so text left by an earlier run cannot pass for the output of
// this one. Caches on the session stay, which lets tests repeat a run on a used session.
Outcome run_once(transcribe_session *s, const std::vector<float> &clip, const transcribe_run_params *p = nullptr) {
    s->clear_result();
    Outcome o;
    o.status = family_hooks().run(s, clip.data(), static_cast<int>(clip.size()), p);
    o.raw = s->raw_text;
    o.full = s->full_text;
    return o;
}

// A stop by the token budget or by the repetition guard counts as decoded, since both still leave
// text to compare. Tests that need the end token must ask for TRANSCRIBE_OK itself.
bool decoded(int st) {
    return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION;
}

class ScopedChunk {
  public:
    explicit ScopedChunk(const char *v) { setenv("TRANSCRIBE_PREFILL_CHUNK", v, 1); }
    // The variable is removed at the end of the scope, also when an ASSERT leaves the test early,
    // so later tests do not inherit the chunk size.
    ~ScopedChunk() { unsetenv("TRANSCRIBE_PREFILL_CHUNK"); }
};

TEST(MossEncode, ChunksPadToFullLengthAndKeepTheFramesOfRealAudio) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    ASSERT_NE(s, nullptr);
    auto &ms = static_cast<mo::MossSession &>(*s);
    const int64_t L = mo::chunk_samples(l.m().hp);
    // One chunk: 3200 samples give 5 tokens of merge 2; one sample more adds a chunk of one token.
    for (const auto &[n, tokens] : std::vector<std::pair<int64_t, int32_t>>{{L, 5}, {L + 1, 6}, {700, 2}}) {
        // A token covers 3200 / 5 = 640 samples. The clip of 700 samples reaches into a second
        // token and gives 2, although its chunk is padded to 3200 samples, so the padding must not
        // add tokens.
        const std::vector<float> clip = noisy_sine(static_cast<size_t>(n), 3u);
        std::vector<float> embd;
        int32_t n_tokens = 0;
        int64_t mel_us = 0, enc_us = 0;
        ASSERT_EQ(mo::encode_one(ms, l.m(), clip.data(), n, false, embd, n_tokens, mel_us, enc_us), 0) << n;
        EXPECT_EQ(n_tokens, tokens) << n;
        // Each token holds 32 values, so two chunks must join into one array of 6 * 32 = 192
        // values without padding rows between them.
        EXPECT_EQ(embd.size(), static_cast<size_t>(tokens) * 32u) << n;
        for (float v : embd) ASSERT_TRUE(std::isfinite(v)) << n;
    }
    std::vector<float> embd;
    int32_t n_tokens = 0;
    int64_t mel_us = 0, enc_us = 0;
    LogCapture log;
    // The pointer is valid and only the count is zero, so the refusal comes from having no tokens
    // to encode and not from a null check.
    const float x = 0.0f;
    EXPECT_EQ(mo::encode_one(ms, l.m(), &x, 0, false, embd, n_tokens, mel_us, enc_us), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=0"));
}

TEST(MossEncode, AChunkLongerThanThePositionTableIsRefused) {
    ModelRecipe r;
    // At 320 samples per encoder frame, a chunk of 6400 samples gives 20 frames, more than the 16
    // rows of the position table.
    r.overrides["stt.frontend.n_samples"] = uint32_t{3200 * 2};
    Loaded l(r);
    SessionPtr s = new_session(l.model.get());
    // On their own 1000 samples would need only 4 encoder frames. The chunk is padded to its full
    // length before encoding, so even this short clip meets the limit.
    const std::vector<float> clip = noisy_sine(1000, 5u);
    LogCapture log;
    EXPECT_EQ(family_hooks().run(s.get(), clip.data(), 1000, nullptr), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=20 exceeds max_source_positions=16"));
}

TEST(MossRun, TranscriptComesFromTheRawTextAndBadArgumentsAreRefused) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    // One sample more than a full chunk makes the run encode two chunks, and the second holds
    // almost nothing but padding.
    const std::vector<float> clip = noisy_sine(3201, 7u);
    const Outcome o = run_once(s.get(), clip);
    ASSERT_TRUE(decoded(o.status)) << o.status;
    EXPECT_TRUE(s->has_result);
    ASSERT_FALSE(s->segments.empty());
    // The installed result is the transcript of the decoded text under the default policy.
    mo::Segments segs;
    mo::SpeakerSegments spk;
    std::string full, raw;
    int32_t kind = -1;
    // The duration is in whole milliseconds: 3201 * 1000 / 16000 gives 200, with the fraction
    // dropped. The null parameters match the run above, which had none either, so both sides
    // resolve diarization and timestamps alike.
    mo::install_transcript(nullptr, o.raw, 3201 * 1000 / 16000, {segs, spk, full, raw, kind});
    EXPECT_EQ(o.full, full);
    ASSERT_EQ(s->segments.size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
        EXPECT_EQ(s->segments[i].text, segs[i].text);
        EXPECT_EQ(s->segments[i].t1_ms, segs[i].t1_ms);
    }
    EXPECT_EQ(s->returned_timestamp_kind, kind);
    // The same clip again, on the cache the first run left, gives the same text.
    EXPECT_EQ(run_once(s.get(), clip).raw, o.raw);

    // Each call has one bad argument and one good one, so the null pointer and the zero count are
    // each refused on their own.
    EXPECT_EQ(family_hooks().run(s.get(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(family_hooks().run(s.get(), clip.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    ModelPtr header_only;
    ASSERT_EQ(load_model(l.dir.file("m.gguf"), header_only, true), 0);
    transcribe_session *opened = nullptr;
    transcribe_session_params sp{};
    sp.struct_size = sizeof(sp);
    sp.n_threads = 1;
    sp.kv_type = 1;
    // A model without weights has no backend to hold a cache.
    EXPECT_NE(family_hooks().init_context(header_only.get(), &sp, &opened), TRANSCRIBE_OK);
}

TEST(MossRun, GreedyTextFollowsTheReference) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    std::map<std::string, TensorValues> values;
    const ModelRecipe r;
    // The map receives the tensor values of the model being written, so the reference below
    // computes from the same weights as the engine.
    ASSERT_TRUE(write_model(path, r, &values));
    ModelPtr model;
    ASSERT_EQ(load_model(path, model), 0);
    const auto &m = static_cast<const mo::MossModel &>(*model);
    SessionPtr s = new_session(model.get());
    const std::vector<float> clip = noisy_sine(3201, 71u);
    const Outcome o = run_once(s.get(), clip);
    ASSERT_TRUE(decoded(o.status));

    const std::vector<double> embd = reference_embeddings(values, m, r.dims, clip);
    ASSERT_EQ(embd.size(), 6u * 32u) << "two chunks: 5 audio tokens and 1";
    std::vector<int32_t> prompt;
    std::vector<int64_t> positions;
    // The 6 must agree with the embeddings checked above, because the prompt reserves one
    // placeholder row for each audio token and the reference puts the embeddings at those
    // positions.
    mo::build_prompt_tokens(m.hp, 6, prompt, positions);
    // The session was opened without a context length of its own, so the budget is worked out from
    // the model's position limit less the prompt.
    const int max_new = mo::generation_budget(6, m.hp.dec_max_position_embeddings, static_cast<int32_t>(prompt.size()));
    // The reference stops only at the end token or the limit and knows no repetition guard, so it
    // may return more tokens than the engine keeps. The loop below cuts them where the engine
    // would stop.
    const std::vector<int32_t> want = reference_greedy(values, r.dims, prompt, positions, embd, m.hp.eos_token_id,
                                                       max_new, m.hp.dec_rms_norm_eps, m.hp.dec_rope_theta);
    // The reference's tokens through the same stops: end token, repetition guard, budget.
    std::vector<int32_t> kept;
    int status = TRANSCRIBE_OK;
    for (int32_t t : want) {
        // The order of the checks matters. An end token breaks before the guard and the budget are
        // asked, so one that arrives as the last allowed token still leaves the status at
        // TRANSCRIBE_OK.
        kept.push_back(t);
        if (t == m.hp.eos_token_id) break;
        if (transcribe::stop_on_repetition(kept, "reference", TRANSCRIBE_LOG_DEBUG)) {
            status = TRANSCRIBE_ERR_OUTPUT_REPETITION;
            break;
        }
        if (static_cast<int>(kept.size()) >= max_new) {
            // A stop at the budget can fall inside a repeated stretch, so the tokens go through
            // the same trimming as the engine's before the texts are compared.
            transcribe::trim_repetition_at_budget_stop(kept, "reference", TRANSCRIBE_LOG_DEBUG);
            status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
            break;
        }
    }
    // The reference keeps the end token, but it is no part of the text, so it is dropped before
    // decoding.
    if (!kept.empty() && kept.back() == m.hp.eos_token_id) kept.pop_back();
    EXPECT_EQ(o.status, status);
    EXPECT_EQ(o.raw, m.vocab.decode(kept.data(), static_cast<int64_t>(kept.size())));
    // Two empty texts would also compare equal, so the run must have produced something for the
    // match to mean anything.
    EXPECT_FALSE(o.raw.empty());
}

// The merged frames are the encoder's width times the merge, whatever the decoder's width.
TEST(MossRun, AnEncoderWiderThanTheDecoderRuns) {
    ModelRecipe r;
    r.dims.d = 64;
    r.dims.enc_ffn = 128;
    Loaded l(r);
    ASSERT_NE(l.model, nullptr);
    // The adaptor takes 64 * 2 = 128 values for a merged frame while the decoder's rows have 32,
    // so code that mixes up the two widths cannot pass here.
    EXPECT_EQ(l.m().hp.adaptor_input_dim, 128);
    SessionPtr s = new_session(l.model.get());
    EXPECT_TRUE(decoded(run_once(s.get(), noisy_sine(3201, 67u)).status));
    EXPECT_EQ(s->segments.empty(), false);
}

TEST(MossRun, ChunkedPrefillGivesTheSingleResult) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    const std::vector<float> clip = noisy_sine(3201, 11u);
    const Outcome single = run_once(s.get(), clip);
    ASSERT_TRUE(decoded(single.status));
    // A chunk of 1 feeds the prompt token by token. A chunk of 5 cannot hold the six audio rows,
    // so they are spread over several steps and each step must pick the embeddings that belong to
    // its own rows.
    for (const char *chunk : {"1", "5", "16"}) {
        ScopedChunk env(chunk);
        const Outcome chunked = run_once(s.get(), clip);
        EXPECT_EQ(chunked.status, single.status) << chunk;
        EXPECT_EQ(chunked.raw, single.raw) << chunk;
    }
}

TEST(MossRun, PromptAtTheContextLessTheReserveRunsAndOneMoreIsTooLong) {
    Loaded l;
    const std::vector<float> clip = noisy_sine(3201, 13u);
    std::vector<int32_t> ids;
    std::vector<int64_t> pos;
    mo::build_prompt_tokens(l.m().hp, 6, ids, pos);
    const int32_t T_prompt = static_cast<int32_t>(ids.size());
    // 256 is the smallest room for generation that a run accepts, so this context is the shortest
    // that holds the prompt of six audio tokens.
    SessionPtr fits = new_session(l.model.get(), 1, 1, T_prompt + 256);
    const Outcome o = run_once(fits.get(), clip);
    EXPECT_TRUE(decoded(o.status)) << o.status;
    // With one token less the run must refuse the clip before decoding. The budget function itself
    // would return 255 here, as its own test shows, so the refusal is a separate check in the run.
    SessionPtr short_ctx = new_session(l.model.get(), 1, 1, T_prompt + 255);
    LogCapture log;
    EXPECT_EQ(run_once(short_ctx.get(), clip).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "moss run: input too long — " + std::to_string(T_prompt) +
                                                       " prompt + 256 generation exceed the " +
                                                       std::to_string(T_prompt + 255) + "-token context."));
}

TEST(MossRun, ProfilerListsOnlyOperationsThatRan) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    LogCapture log;
    const Outcome o = run_once(s.get(), noisy_sine(3201, 59u));
    // The variable is removed before the first ASSERT, because a failed one returns from the test
    // and would leave profiling on for the tests after it.
    unsetenv("TRANSCRIBE_PERF_DEBUG");
    ASSERT_TRUE(decoded(o.status));
    EXPECT_EQ(log.count_containing("[profile] === MOSS run: mel="), 1u);
    // The clip has two chunks but one encoder summary is expected, so the times of both chunks
    // must be added up and logged once.
    EXPECT_EQ(log.count_containing("[profile] ENCODE per-op wall (node-by-node) total="), 1u);
    EXPECT_EQ(log.count_containing("[profile] DECODE per-op wall (node-by-node) total="), 1u);
    size_t listed = 0;
    for (const auto &[level, text] : log.messages()) {
        // Only lines with three spaces after the prefix list an operation, which leaves out the
        // headers counted above.
        if (text.rfind("[profile]   ", 0) != 0) continue;
        ++listed;
        // "[profile]   <op> <ms> ms  <share>%  x<count>": every listed operation ran at least once.
        EXPECT_EQ(text.find(" x0"), std::string::npos) << text;
    }
    // Without a lower bound the loop would also pass when no operation was listed.
    EXPECT_GT(listed, 2u);
    // The callback is gone after the run: a plain run logs no profile.
    log.clear();
    ASSERT_TRUE(decoded(run_once(s.get(), noisy_sine(3201, 59u)).status));
    EXPECT_EQ(log.count_containing("[profile]"), 0u);
}

TEST(MossRun, BudgetFollowsTheAudioAndTheContext) {
    // A long clip gets more than the floor when the context has room. With a context of 600 and a
    // prompt of 100 the same clip is cut to the 500 tokens left.
    EXPECT_EQ(mo::generation_budget(200, 4096, 100), 528);
    EXPECT_EQ(mo::generation_budget(200, 600, 100), 500);
    // A short clip is raised to the floor of 256. At a context of 356 exactly 256 tokens remain,
    // and at 355 the context wins over the floor and gives 255.
    EXPECT_EQ(mo::generation_budget(10, 4096, 100), 256);
    EXPECT_EQ(mo::generation_budget(10, 356, 100), 256);
    EXPECT_EQ(mo::generation_budget(10, 355, 100), 255);
}

TEST(MossRun, HotWordsRewriteTheSuffixThroughTheInstruction) {
    Loaded l;
    const mo::MossModel &m = l.m();
    const char *const words[] = {"hello", "world"};
    transcribe_run_params p{};
    p.struct_size = sizeof(p);
    p.vocabulary = words;
    p.n_vocabulary = 2;
    std::vector<int32_t> suffix;
    int64_t fitted = 0;
    ASSERT_EQ(mo::moss_prompt_suffix(m, &p, 1000, suffix, fitted), 0);
    // The expected suffix is built by hand from three parts: the head tokens, the instruction and
    // hot words encoded as one string, and the tail tokens. Encoding the words apart from the
    // instruction could split the text into other tokens.
    std::vector<int32_t> expected = m.hp.instruction_head_tokens, encoded;
    ASSERT_EQ(m.vocab.encode(std::string(k_instruction) + " Hotwords: hello, world", encoded), 0);
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    expected.insert(expected.end(), m.hp.instruction_tail_tokens.begin(), m.hp.instruction_tail_tokens.end());
    EXPECT_EQ(suffix, expected);
    EXPECT_GT(fitted, 0);

    // No room: the default suffix stays.
    ASSERT_EQ(mo::moss_prompt_suffix(m, &p, 1, suffix, fitted), 0);
    EXPECT_EQ(suffix, m.hp.prompt_suffix_tokens);

    // An instruction with Chinese text takes the Chinese header.
    ModelRecipe r;
    r.overrides["stt.moss.prompt_instruction"] = std::string("\xE8\xAF\xB7");
    Loaded zh(r);
    ASSERT_EQ(mo::moss_prompt_suffix(zh.m(), &p, 1000, suffix, fitted), 0);
    // The header follows the instruction without a space, unlike the English one. The last hex
    // escape ends at the h of hello because h is no hex digit; a word starting with a to f would
    // be read as part of the escape.
    ASSERT_EQ(zh.m().vocab.encode("\xE8\xAF\xB7\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9Ahello, world",
                                  encoded),
              0);
    // The instruction is framed by one head token and three tail tokens, so cutting these off
    // leaves the encoded text alone.
    EXPECT_EQ(std::vector<int32_t>(suffix.begin() + 1, suffix.end() - 3), encoded);

    // A run with the words decodes.
    SessionPtr s = new_session(l.model.get());
    EXPECT_TRUE(decoded(run_once(s.get(), noisy_sine(3000, 17u), &p).status));
}

// Both vectors are filled in the order of the session's batch results, so index i belongs to clip
// i, with failed utterances included.
struct BatchOutcome {
    int status = -1;
    std::vector<int> statuses;
    std::vector<std::string> raw;
};

BatchOutcome run_batch_of(transcribe_session *s, const std::vector<const std::vector<float> *> &clips,
                          const transcribe_run_params *p = nullptr) {
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (const auto *c : clips) {
        pcm.push_back(c != nullptr ? c->data() : nullptr);
        // A null clip gets a count of 100, so its refusal comes from the missing pointer and not
        // from an empty length.
        counts.push_back(c != nullptr ? static_cast<int>(c->size()) : 100);
    }
    s->clear_result();
    // The batch results are emptied separately, so the entries read below come from this call.
    s->batch_results.clear();
    BatchOutcome o;
    o.status = family_hooks().run_batch(s, pcm.data(), counts.data(), static_cast<int>(clips.size()), p);
    for (const auto &r : s->batch_results) {
        o.statuses.push_back(r.status);
        o.raw.push_back(r.raw_text);
    }
    return o;
}

TEST(MossBatch, BatchedDecodingGivesEachUtteranceItsSingleResult) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    // The clips need 6, 4 and 2 audio tokens, so their prompts differ in length, and only the
    // first one takes two chunks. Sharing a batch must not let one length affect another's text.
    const std::vector<float> a = noisy_sine(3201, 19u), c = noisy_sine(2000, 23u), d = noisy_sine(900, 37u);
    const Outcome ra = run_once(s.get(), a), rc = run_once(s.get(), c), rd = run_once(s.get(), d);
    // The null clip stands between good ones, so a result that moved up into its place would show
    // in both comparisons.
    const BatchOutcome b = run_batch_of(s.get(), {&a, nullptr, &c, &d});
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.statuses, (std::vector<int>{ra.status, TRANSCRIBE_ERR_INVALID_ARG, rc.status, rd.status}));
    EXPECT_EQ(b.raw, (std::vector<std::string>{ra.raw, "", rc.raw, rd.raw}));

    // A second batch of the same shape keeps the batched cache; another length makes a new one.
    auto &ms = static_cast<mo::MossSession &>(*s);
    const ggml_tensor *k = ms.kv_cache_batched.k;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(run_batch_of(s.get(), {&c, &a, &d, nullptr}).raw, (std::vector<std::string>{rc.raw, ra.raw, rd.raw, ""}));
    EXPECT_EQ(ms.kv_cache_batched.k, k);
    // The width counts the refused utterance too: three clips and a null pointer give 4.
    EXPECT_EQ(ms.batched_n_seq, 4);
    EXPECT_EQ(run_batch_of(s.get(), {&d, &a}).raw, (std::vector<std::string>{rd.raw, ra.raw}));
    EXPECT_EQ(ms.batched_n_seq, 2);
}

TEST(MossBatch, SerialPathsGiveTheSingleResults) {
    Loaded l;
    SessionPtr s = new_session(l.model.get());
    auto &ms = static_cast<mo::MossSession &>(*s);
    const std::vector<float> a = noisy_sine(3201, 41u), c = noisy_sine(1500, 43u);
    const Outcome ra = run_once(s.get(), a), rc = run_once(s.get(), c);
    // One utterance.
    EXPECT_EQ(run_batch_of(s.get(), {&a}).raw, std::vector<std::string>{ra.raw});
    // Decoder flash off: the batched graphs cannot run, so the batch goes utterance by utterance.
    ms.flash_dec = false;
    // The single results are taken again with flash off, because the other attention path may
    // round differently and the batch has to match runs made the same way.
    const Outcome fa = run_once(s.get(), a), fc = run_once(s.get(), c);
    const BatchOutcome off = run_batch_of(s.get(), {&a, &c});
    EXPECT_EQ(off.raw, (std::vector<std::string>{fa.raw, fc.raw}));
    EXPECT_EQ(off.statuses, (std::vector<int>{fa.status, fc.status}));
    EXPECT_EQ(ms.kv_cache_batched.k, nullptr) << "the serial path never makes the batched cache";
    // Flash is switched back on so that only the prefill chunk can send the next batch down the
    // serial path.
    ms.flash_dec = true;
    // A prompt longer than the prefill chunk.
    ScopedChunk env("8");
    // The single texts were made before the variable was set, so this also compares a chunked
    // prefill with an unchunked one.
    EXPECT_EQ(run_batch_of(s.get(), {&a, &c}).raw, (std::vector<std::string>{ra.raw, rc.raw}));
    EXPECT_EQ(ms.kv_cache_batched.k, nullptr);
}

TEST(MossBatch, AnUtteranceThatDoesNotFitReportsItsOwnStatus) {
    Loaded l;
    std::vector<int32_t> ids;
    std::vector<int64_t> pos;
    mo::build_prompt_tokens(l.m().hp, 3, ids, pos); // 1500 samples: 3 audio tokens
    // The context fits the prompt of three audio tokens and 256 generated ones exactly. The longer
    // clip needs six audio tokens and goes over it.
    SessionPtr s = new_session(l.model.get(), 1, 1, static_cast<int32_t>(ids.size()) + 256);
    const std::vector<float> shorter = noisy_sine(1500, 47u), longer = noisy_sine(3201, 53u);
    const Outcome rs = run_once(s.get(), shorter);
    // The clip that fails comes first, so the one behind it must still be decoded and keep its own
    // index.
    const BatchOutcome b = run_batch_of(s.get(), {&longer, &shorter});
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.statuses, (std::vector<int>{TRANSCRIBE_ERR_AUDIO_TOO_LONG, rs.status}));
    EXPECT_EQ(b.raw[1], rs.raw);
    // Every utterance failing still answers 0, one status per utterance.
    const BatchOutcome none = run_batch_of(s.get(), {&longer, nullptr});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.statuses, (std::vector<int>{TRANSCRIBE_ERR_AUDIO_TOO_LONG, TRANSCRIBE_ERR_INVALID_ARG}));
}

} // namespace
} // namespace tolva::test::moss

namespace tolva::test::moss {
namespace {

// A model whose end token's embedding is scaled up, so that decoding ends by itself (at once: the tiny
// model's runs of text before it are too close to the repetition guard's threshold to rely on).
ModelRecipe ending_recipe() {
    ModelRecipe r;
    const int32_t eos = vocab_of(r).id("<|im_end|>");
    const int64_t H = r.dims.hidden;
    // The values are captured by copy because the lambda runs after this function has returned.
    r.edit_values = [=](const std::string &name, std::vector<float> &v) {
        if (name != "dec.token_embd.weight") return;
        // The table is stored row after row with H values for each token, so the end token's row
        // starts at eos * H. With H = 32, token 3 would fill elements 96 to 127.
        for (int64_t i = 0; i < H; ++i) v[static_cast<size_t>(eos * H + i)] *= 1.5f;
    };
    return r;
}

// The worker loads the fixture through the engine's table and answers the family's transcript.
TEST(MossRun, WorkerTranscribesEndToEnd) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, ending_recipe(), nullptr));
    ModelPtr model;
    ASSERT_EQ(load_model(path, model), 0);
    SessionPtr s = new_session(model.get());
    const std::vector<float> clip = noisy_sine(5000, 29u);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    s->clear_result();
    const int st = transcribe::moss::arch.run(s.get(), clip.data(), static_cast<int>(clip.size()), &p);
    // The end token must really be reached here, so decoded() would be too lenient.
    ASSERT_EQ(st, TRANSCRIBE_OK);
    const std::string text = s->full_text;
    // The samples go over the pipe as raw float bytes, 20000 for 5000 samples. The length is
    // passed explicitly because the bytes can contain zeros.
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    // The count in the command is in samples, not bytes. The audio starts right after that line's
    // newline and ends without one, so a wrong count would make the worker read the quit command
    // as audio or audio as a command.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    // One reply is expected for each command, in the order load, transcribe, quit, and nothing
    // else may appear on the output.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(text) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
}

// The loader fuzz target's seeds (one encoder and one decoder layer, F16 matrices) reach the run, and
// damaged copies give statuses.
TEST(MossRun, LoaderSeedsReachTheRun) {
    TempDir dir;
    expect_family_seeds_reach_the_run("moss", dir.file("m.gguf"), 59, 24);
}

} // namespace
} // namespace tolva::test::moss
