// The single-utterance Granite run through the family's hooks: its transcript equals the
// double-precision greedy decode over the same prompt and audio embeddings; the transcript prefix,
// the context check and a session cache reused across runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "arch/granite_speech/prompt.h"
#include "arch/granite_speech/run.h"
#include "blocks/repetition.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech {
namespace {

namespace gr = transcribe::granite;

// Checks single and batched transcription runs on small generated models by comparing them with an
// independent decode or with runs made one by one. A RunFixture writes and loads a model from a
// recipe and keeps the tensor values, so that reference_decode can replay the same prompt and
// audio embeddings outside the engine. A test opens one or more sessions on the fixture's model,
// runs audio through them and reads text, status and cache sizes from the session. Some tests
// reuse a session on purpose, to see what its cache or options carry over. Where exact token
// counts matter, chain_recipe shapes the weights so that the answer's length is known beforehand.
struct RunFixture {
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    Dims dims;
    // A constructor cannot hold a fatal ASSERT, so a failed load is recorded here and the test
    // goes on. Each test therefore checks `model` against null before it calls m() or opens a
    // session.
    explicit RunFixture(const ModelRecipe &recipe) : dims(recipe.dims) {
        EXPECT_EQ(load_recipe(recipe, model, false, &values), TRANSCRIBE_OK);
    }
    // Dereferences `model` and casts without a check, so it may be called only after the null
    // check.
    const gr::GraniteModel &m() const { return static_cast<const gr::GraniteModel &>(*model); }
};

// The greedy decode of the reference over the prompt, with the session's audio embeddings at the audio
// positions and the run's repetition guard; `budget` tokens at most.
std::vector<int32_t> reference_decode(const RunFixture &f, const gr::GraniteSession &s,
                                      const std::vector<int32_t> &prefix, const std::vector<int32_t> &suffix,
                                      int budget) {
    // The reference reads the values captured while the model was loaded, so both sides compute
    // from the same weights.
    GraniteDecoderReference ref(f.values, f.dims);
    const size_t D = static_cast<size_t>(f.dims.dec_hidden);
    Vec h;
    // Tokens are fed one at a time in the order of the prompt: prefix, audio, suffix. Each feed
    // overwrites `h`, because only the state after the last prompt position is needed to pick the
    // first answer token.
    for (int32_t id : prefix) h = ref.feed(ref.embedding(id));
    for (int32_t a = 0; a < s.n_audio; ++a) {
        // The embeddings lie flat, D floats to a row, so row `a` covers a * D up to (a + 1) * D.
        // They come from the session's own run, which means this comparison tests the decoder and
        // the prompt, not the audio encoder.
        const auto row = s.audio_embeddings.begin() + static_cast<std::ptrdiff_t>(a * D);
        h = ref.feed(Vec(row, row + static_cast<std::ptrdiff_t>(D)));
    }
    for (int32_t id : suffix) h = ref.feed(ref.embedding(id));
    std::vector<int32_t> out;
    const auto pick = [&] {
        const Vec l = ref.logits(h);
        // max_element returns the first of equal maxima, so a tie goes to the lowest token id.
        return static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    };
    int32_t token = pick();
    // The end token is never stored, and the budget is tested before a token is pushed. With a
    // budget of 256 the 257th pick is computed but dropped.
    while (token != f.m().eos_id && static_cast<int>(out.size()) < budget) {
        out.push_back(token);
        // The guard is asked after the push, so it judges a list that includes the newest token,
        // and a hit ends the decode before that token is fed back.
        if (transcribe::stop_on_repetition(out, "reference", TRANSCRIBE_LOG_DEBUG)) break;
        h = ref.feed(ref.embedding(token));
        token = pick();
    }
    return out;
}

// The struct keeps the bare pointer, so the string must outlive the returned parameters; a literal
// does. The init call comes first so that it cannot overwrite the prefix.
transcribe_run_params params_with_prefix(const char *prefix) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prefix = prefix;
    return p;
}

TEST(GraniteSpeechRun, TheTranscriptIsTheReferenceGreedyDecodeInChatAndPlainForms) {
    for (bool chat : {true, false}) {
        ModelRecipe recipe;
        // Giving the model a chat template is the one difference between the two passes; the check
        // on the first prompt token below confirms that it switches the prompt's form.
        if (chat) recipe.overrides["tokenizer.chat_template"] = std::string("<|start_of_role|>{{ role }}<|end_of_role|>");
        RunFixture f(recipe);
        ASSERT_NE(f.model, nullptr);
        SessionPtr session = new_session(f.model.get());
        ASSERT_NE(session, nullptr);
        const std::vector<float> pcm = noisy_sine(8000, 11);
        const int st = gr::run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
        // With random weights the answer may meet the end token, the token limit or the repetition
        // guard. All three leave a text that can be compared, so all three are accepted.
        ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_ERR_OUTPUT_REPETITION)
            << st;
        const auto &s = static_cast<const gr::GraniteSession &>(*session);
        // 8000 / 160 gives 50 frames, halved to 25; (25 + 5) / 6 rounds up to 5 windows, so 15
        // embeddings are expected. The last window holds a single frame.
        EXPECT_EQ(s.n_audio, 3 * ((8000 / 160 / 2 + 5) / 6)); // 25 stacked frames in 5 windows of 3 queries
        std::vector<int32_t> prefix, suffix;
        // Built with the same null parameters as the run, so that the reference sees the same
        // prompt.
        ASSERT_EQ(gr::build_granite_affixes(f.m(), nullptr, 4096, prefix, suffix), TRANSCRIBE_OK);
        EXPECT_EQ(prefix.front() == f.m().chat.start_of_role, chat);
        // The budget must equal the run's own answer limit, or a truncated run would differ from
        // the reference in length.
        const std::vector<int32_t> want = reference_decode(f, s, prefix, suffix, 256);
        EXPECT_EQ(s.raw_text, f.m().vocab.decode(want.data(), static_cast<int64_t>(want.size()))) << chat;
        EXPECT_EQ(s.full_text, s.raw_text);
        ASSERT_EQ(s.segments.size(), 1u);
        // 8000 samples at 16 kHz last 500 ms, and the one segment spans the whole clip.
        EXPECT_EQ(s.segments[0].t1_ms, 500);
        EXPECT_TRUE(s.has_result);
    }
}

TEST(GraniteSpeechRun, APrefixLeadsTheRawTextAndACacheGrownOnceServesLaterRuns) {
    RunFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    // The longer clip runs first on the reused session, so its cache is already larger than the
    // shorter clip needs.
    const std::vector<float> longer = noisy_sine(24000, 5), shorter = noisy_sine(6400, 6);
    SessionPtr fresh = new_session(f.model.get());
    ASSERT_NE(fresh, nullptr);
    gr::run(fresh.get(), shorter.data(), static_cast<int>(shorter.size()), nullptr);
    SessionPtr reused = new_session(f.model.get());
    ASSERT_NE(reused, nullptr);
    gr::run(reused.get(), longer.data(), static_cast<int>(longer.size()), nullptr);
    const int32_t grown = static_cast<const gr::GraniteSession &>(*reused).kv.capacity;
    // Clears the previous result but must leave the cache in place, as the unchanged capacity
    // below shows.
    reused->clear_result();
    gr::run(reused.get(), shorter.data(), static_cast<int>(shorter.size()), nullptr);
    EXPECT_EQ(static_cast<const gr::GraniteSession &>(*reused).kv.capacity, grown);
    // Entries left over from the longer clip would change this text if the second run could still
    // see them.
    EXPECT_EQ(reused->raw_text, fresh->raw_text);

    const transcribe_run_params p = params_with_prefix("Hello");
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    gr::run(s.get(), shorter.data(), static_cast<int>(shorter.size()), &p);
    // rfind with position 0 can match only at the start, so this tests for a leading "Hello". It
    // is fatal because substr(5) below needs at least those five characters.
    ASSERT_EQ(s->raw_text.rfind("Hello", 0), 0u);
    const std::string continuation = s->raw_text.substr(5);
    // The full text drops the prefix and the blanks after it. If nothing but blanks follows,
    // find_first_not_of returns npos; min turns that into the string's size, so substr gives an
    // empty string instead of throwing.
    EXPECT_EQ(s->full_text, continuation.substr(std::min(continuation.find_first_not_of(' '), continuation.size())));
}

TEST(GraniteSpeechRun, APromptWithoutRoomForTheAnswerIsRefused) {
    RunFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    // A context of 100 tokens cannot hold the 256 reserved for the answer, whatever the prompt's
    // length.
    SessionPtr s = new_family_session(transcribe::granite::arch, f.model.get(), 1, 100, 1);
    ASSERT_NE(s, nullptr);
    // 3200 samples make 20 frames, 10 after stacking, 2 windows and so the 6 audio embeddings
    // named in the message.
    const std::vector<float> pcm = noisy_sine(3200, 2);
    LogCapture log;
    EXPECT_EQ(gr::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_GE(log.count_containing("granite run: input too long — 6 audio + "), 1u);
    EXPECT_GE(log.count_containing("within the 100-token context"), 1u);
    // A null buffer with a positive count and a valid buffer with a count of zero are both invalid
    // arguments.
    EXPECT_EQ(gr::run(s.get(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(gr::run(s.get(), pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GraniteSpeechRun, TheContextHoldsThePromptAndTheReservedAnswerExactly) {
    RunFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> pcm = noisy_sine(3200, 2); // 6 audio embeddings
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(gr::build_granite_affixes(f.m(), nullptr, 4096, prefix, suffix), TRANSCRIBE_OK);
    // T is the full prompt: text tokens on both sides plus the audio embeddings.
    const int T = static_cast<int>(prefix.size() + suffix.size()) + 6;
    // The two contexts lie on either side of the limit. If T were 40, a context of 295 would be
    // refused and 296 accepted, with a cache of (40 + 256 + 255) / 256 * 256 = 512.
    for (int cap : {T + 255, T + 256}) {
        SessionPtr s = new_family_session(transcribe::granite::arch, f.model.get(), 1, cap, 1);
        ASSERT_NE(s, nullptr);
        const int st = gr::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
        if (cap < T + 256) {
            EXPECT_EQ(st, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            continue;
        }
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_ERR_OUTPUT_REPETITION) << st;
        // Room for 256 answer tokens; the cache rounded up to whole steps of 256.
        EXPECT_EQ(static_cast<const gr::GraniteSession &>(*s).kv.capacity, (T + 256 + 255) / 256 * 256);
    }
}

TEST(GraniteSpeechRun, TheCInterfaceTranslatesAndReadsTimeAndSpeakerTagsFromTheAnswer) {
    ModelRecipe recipe;
    recipe.overrides["tokenizer.chat_template"] = std::string("<|start_of_role|>{{ role }}<|end_of_role|>");
    recipe.overrides["stt.capability.word_timestamps"] = true;
    recipe.overrides["stt.capability.speaker_diarization"] = true;
    RunFixture f(recipe);
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> pcm = noisy_sine(6400, 31); // 400 ms
    const auto ok = [](int st) {
        return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION;
    };

    // Translation: the answer is the greedy decode after the German instruction.
    transcribe_run_params p;
    // Init runs again before each new group of options on this one session, so that no earlier
    // task, language or tag request carries over.
    transcribe_run_params_init(&p);
    p.task = 1;
    // The code is given in upper case and must still resolve to the language name used in the
    // instruction.
    p.target_language = "DE";
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    const int st = transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
    ASSERT_TRUE(ok(st)) << st;
    std::vector<int32_t> prefix, suffix, german;
    ASSERT_EQ(gr::build_granite_affixes(f.m(), &p, 4096, prefix, suffix), TRANSCRIBE_OK);
    ASSERT_EQ(f.m().vocab.encode("translate the speech to German.", german), 0);
    // Looks for the instruction as a run of token ids inside the suffix, which proves that the
    // translation request reached the prompt.
    EXPECT_NE(std::search(suffix.begin(), suffix.end(), german.begin(), german.end()), suffix.end());
    const auto &gs = static_cast<gr::GraniteSession &>(*s);
    // Uses the embeddings left in the session by the run just made, so it has to come before the
    // next run on that session.
    const std::vector<int32_t> want = reference_decode(f, gs, prefix, suffix, 256);
    EXPECT_EQ(std::string(transcribe_raw_text(s.get())), f.m().vocab.decode(want.data(), static_cast<int64_t>(want.size())));
    p.target_language = "xx";
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_ERR_INVALID_ARG);

    // Random weights never write tags: the seam hands the run a tagged answer to read.
    auto &seam = static_cast<gr::GraniteSession &>(*s);
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    // A tag closes the word before it and counts in steps of 10 ms: 15 becomes 150 and 32 becomes
    // 320. The first word starts at 0 and the second where the first ended.
    seam.answer_override = "hello [T:15] world [T:32]";
    ASSERT_TRUE(ok(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p)));
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), "hello world");
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_WORD);
    ASSERT_EQ(transcribe_n_words(s.get()), 2);
    const struct { const char *text; int64_t t0, t1; } words[] = {{"hello", 0, 150}, {"world", 150, 320}};
    for (int i = 0; i < 2; ++i) {
        transcribe_word w;
        transcribe_word_init(&w);
        ASSERT_EQ(transcribe_get_word(s.get(), i, &w), TRANSCRIBE_OK);
        EXPECT_EQ(std::string(w.text), words[i].text) << i;
        EXPECT_EQ(w.t0_ms, words[i].t0) << i;
        EXPECT_EQ(w.t1_ms, words[i].t1) << i;
    }
    ASSERT_EQ(transcribe_n_segments(s.get()), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(seg.text), "hello world");
    // The segment ends with the last tagged word at 320 ms, not with the clip at 400 ms.
    EXPECT_EQ(seg.t1_ms, 320);

    transcribe_run_params_init(&p);
    p.diarize = TRANSCRIBE_SWITCH_ON;
    // Text ahead of the first speaker tag becomes a segment of its own with speaker 0, meaning
    // that no speaker was named.
    seam.answer_override = "so [Speaker 1]: hi there [Speaker 2]: bye";
    ASSERT_TRUE(ok(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p)));
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), "so hi there bye");
    const struct { const char *text; int32_t speaker; } turns[] = {{"so", 0}, {"hi there", 1}, {"bye", 2}};
    ASSERT_EQ(transcribe_n_segments(s.get()), 3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(transcribe_get_segment(s.get(), i, &seg), TRANSCRIBE_OK);
        EXPECT_EQ(std::string(seg.text), turns[i].text) << i;
        EXPECT_EQ(seg.speaker, turns[i].speaker) << i;
    }
    // Three text segments but two speaker segments: the untagged "so" gets none, so the speakers
    // listed are 1 and 2.
    ASSERT_EQ(transcribe_n_speaker_segments(s.get()), 2);
    for (int i = 0; i < 2; ++i) {
        transcribe_speaker_segment sp;
        transcribe_speaker_segment_init(&sp);
        ASSERT_EQ(transcribe_get_speaker_segment(s.get(), i, &sp), TRANSCRIBE_OK);
        EXPECT_EQ(sp.speaker, i + 1);
    }
    // Both tag tasks at once are refused before the run.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    // `diarize` is still on from the run above, so adding word timestamps requests both kinds of
    // tag.
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p),
              TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
}

// A decoder whose answer is a chain of `length` distinct tokens, then the end of the text: the residual
// branches nearly off, so the last state follows the last input token's embedding, and the head row of
// each chain token points along its predecessor's embedding (the first along the prompt's last token).
ModelRecipe chain_recipe(int length, std::vector<int32_t> &chain) {
    ModelRecipe recipe;
    recipe.dims.dec_hidden = 128; // room for a few hundred nearly orthogonal embeddings
    recipe.dims.dec_head_dim = 32;
    // With the residual branches scaled this far down, attention and the feed-forward part barely
    // move the state away from the input embedding.
    recipe.overrides["stt.granite.decoder.residual_multiplier"] = 1e-4f;
    // The weight edit needs token ids, so the recipe is loaded once beforehand to get its
    // vocabulary and prompt.
    ModelPtr header;
    EXPECT_EQ(load_recipe(recipe, header, true), TRANSCRIBE_OK);
    // A fatal ASSERT cannot be used in a function that returns a value, hence the explicit return.
    if (header == nullptr) return recipe;
    const auto &m = static_cast<const gr::GraniteModel &>(*header);
    std::vector<int32_t> prefix, suffix;
    EXPECT_EQ(gr::build_granite_affixes(m, nullptr, 1000, prefix, suffix), TRANSCRIBE_OK);
    // The state after the prompt's last token picks the first answer token, so the chain has to
    // start from `last`.
    const int32_t last = suffix.back(), eos = m.eos_id;
    std::vector<int32_t> specials;
    for (const std::string &piece : recipe.specials) specials.push_back(m.vocab.find(piece));
    chain.clear();
    for (int32_t id = 0; id < static_cast<int32_t>(m.vocab.pieces.size()) && static_cast<int>(chain.size()) < length; ++id) {
        // Each id is taken at most once and `last` is left out, because two head rows along the
        // same embedding would tie and break the chain. Special tokens are left out as well.
        if (id != last && std::find(specials.begin(), specials.end(), id) == specials.end()) chain.push_back(id);
    }
    EXPECT_EQ(static_cast<int>(chain.size()), length);
    const size_t D = static_cast<size_t>(recipe.dims.dec_hidden);
    // Shared ownership lets the edit callback keep the embeddings from one tensor's call to the
    // next, and keeps them alive after this function returns.
    auto embd = std::make_shared<std::vector<float>>();
    const std::vector<int32_t> ids = chain;
    recipe.edit_values = [=](const std::string &name, std::vector<float> &v) {
        // The embeddings must be visited before the output head, whose rows are computed from
        // them.
        if (name == "dec.token_embd.weight") *embd = v;
        if (name != "dec.output.weight") return;
        const auto point = [&](int32_t row, int32_t along) {
            for (size_t i = 0; i < D; ++i) {
                // A logit is the product of a head row with the state, so a row that is 100 times
                // an embedding scores far above the others when the state follows that embedding.
                v[static_cast<size_t>(row) * D + i] = 100.0f * (*embd)[static_cast<size_t>(along) * D + i];
            }
        };
        // For a chain of a, b, c the links are: `last` gives a, a gives b, b gives c, and c gives
        // the end token.
        point(ids.front(), last);
        for (size_t k = 1; k < ids.size(); ++k) point(ids[k], ids[k - 1]);
        point(eos, ids.back());
    };
    return recipe;
}

TEST(GraniteSpeechRun, AnAnswerEndingExactlyAtTheBudgetIsWholeAndOneTokenMoreIsTruncated) {
    const std::vector<float> pcm = noisy_sine(3200, 2); // 6 audio embeddings
    // At 256 the next pick after the last kept token is the end token, so the answer is whole. At
    // 257 that pick is one more chain token for which there is no room, so the run reports
    // truncation. The kept text is the first 256 tokens in both cases.
    for (int length : {256, 257}) {
        std::vector<int32_t> chain;
        RunFixture f(chain_recipe(length, chain));
        ASSERT_NE(f.model, nullptr);
        std::vector<int32_t> prefix, suffix;
        ASSERT_EQ(gr::build_granite_affixes(f.m(), nullptr, 4096, prefix, suffix), TRANSCRIBE_OK);
        const int T = static_cast<int>(prefix.size() + suffix.size()) + 6;
        // A context with room for exactly 256 answer tokens.
        SessionPtr s = new_family_session(gr::arch, f.model.get(), 1, T + 256, 1);
        ASSERT_NE(s, nullptr);
        const int st = gr::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
        const std::vector<int32_t> kept(chain.begin(), chain.begin() + 256);
        EXPECT_EQ(s->raw_text, f.m().vocab.decode(kept.data(), static_cast<int64_t>(kept.size()))) << length;
        EXPECT_EQ(st, length == 256 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << length;
        EXPECT_EQ(s->truncated, length != 256) << length;
    }
}

TEST(GraniteSpeechBatch, DecodingTogetherGivesTheSingleRunsTextsAndAnEmptyUtteranceItsStatus) {
    RunFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    // The clips differ in length, giving 12 and 18 audio embeddings, so the utterances decoded
    // together have prompts of different lengths.
    const std::vector<float> a = noisy_sine(6400, 21), b = noisy_sine(11200, 22);
    std::vector<std::string> want;
    std::vector<int> want_status;
    for (const std::vector<float> *clip : {&a, &b}) {
        SessionPtr one = new_session(f.model.get());
        ASSERT_NE(one, nullptr);
        want_status.push_back(gr::run(one.get(), clip->data(), static_cast<int>(clip->size()), nullptr));
        want.push_back(one->raw_text);
    }
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    // Decoding together depends on flash attention; without it the batch would go one by one and
    // the batched path would not be tested.
    ASSERT_TRUE(static_cast<const gr::GraniteSession &>(*s).decoder_flash);
    const float *samples[3] = {a.data(), nullptr, b.data()};
    const int counts[3] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
    // The batch call itself succeeds although one utterance is invalid; that failure shows only in
    // the utterance's own status.
    ASSERT_EQ(gr::run_batch(s.get(), samples, counts, 3, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_FALSE(s->batch_results[1].has_result);
    // `want` has no entry for the empty utterance, so batch index 2 maps to its index 1.
    for (int i : {0, 2}) {
        const auto &r = s->batch_results[static_cast<size_t>(i)];
        EXPECT_TRUE(r.has_result) << i;
        EXPECT_EQ(r.status, want_status[i == 0 ? 0 : 1]) << i;
        EXPECT_EQ(r.raw_text, want[i == 0 ? 0 : 1]) << i;
    }
    // The batched cache is kept for a batch of the same size and context.
    const int32_t made = static_cast<const gr::GraniteSession &>(*s).batched_ctx;
    EXPECT_EQ(made, 1024); // decoded together: the smallest batched context
    ASSERT_EQ(gr::run_batch(s.get(), samples, counts, 3, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(static_cast<const gr::GraniteSession &>(*s).batched_ctx, made);
    // The second batch must give the same text from a session whose batched cache has already been
    // used.
    EXPECT_EQ(s->batch_results[2].raw_text, want[1]);

    // Without flash attention the batch runs one by one, to the same texts.
    SessionPtr serial = new_session(f.model.get());
    ASSERT_NE(serial, nullptr);
    // Switched off on the session after it was opened, which sends the same input down the serial
    // path.
    static_cast<gr::GraniteSession &>(*serial).decoder_flash = false;
    ASSERT_EQ(gr::run_batch(serial.get(), samples, counts, 3, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(serial->batch_results.size(), 3u);
    EXPECT_EQ(serial->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(serial->batch_results[2].raw_text, want[1]);
}

TEST(GraniteSpeechBatch, TermsThatCrowdOneUtterancesAudioSendTheBatchOneByOneWithTermsFittedEach) {
    ModelRecipe recipe;
    recipe.overrides["stt.capability.vocabulary"] = true;
    RunFixture f(recipe);
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> a = noisy_sine(3200, 41), b = noisy_sine(11200, 42); // 6 and 18 audio embeddings
    std::vector<const char *> terms = {"foo", "bar", "baz", "qux", "foo", "bar"};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // The parameters point into `terms`, so the vector must stay alive and unchanged while `p` is
    // in use.
    p.vocabulary = terms.data();
    p.n_vocabulary = static_cast<int32_t>(terms.size());
    // A context whose term budget beside no audio (context - 320) holds every term, as does the shorter
    // clip's with room for its answer, while the longer clip's (less its 18 embeddings) does not.
    std::vector<int32_t> prefix, suffix;
    int64_t term_tokens = 0;
    ASSERT_EQ(gr::build_granite_affixes(f.m(), &p, 4096, prefix, suffix, &term_tokens), TRANSCRIBE_OK);
    ASSERT_GT(term_tokens, 0);
    // What remains of the prompt when the term tokens are taken away.
    const int64_t rest = static_cast<int64_t>(prefix.size() + suffix.size()) - term_tokens;
    // The 326 is 320 + 6, so all terms still fit beside the shorter clip's 6 embeddings; the other
    // bound leaves room for its whole prompt and 256 answer tokens. If `rest` were 40, that bound
    // would be 302 and 326 would win.
    const int32_t kCap = static_cast<int32_t>(term_tokens + std::max<int64_t>(326, rest + 6 + 256));
    // Guards the setup: the context less 320 and the longer clip's 18 embeddings must be smaller
    // than the terms. At terms + 326 it falls 12 tokens short. Should the prompt text grow too
    // long, this fails rather than letting the test lose its point.
    ASSERT_LT(kCap, term_tokens + 320 + 18);

    std::vector<std::string> want;
    std::vector<int> want_status;
    for (const std::vector<float> *clip : {&a, &b}) {
        SessionPtr one = new_family_session(gr::arch, f.model.get(), 1, kCap, 1);
        ASSERT_NE(one, nullptr);
        want_status.push_back(gr::run(one.get(), clip->data(), static_cast<int>(clip->size()), &p));
        want.push_back(one->raw_text);
    }
    // The shorter clip runs with every term; the longer one, with fewer terms, still lacks room.
    EXPECT_TRUE(want_status[0] == TRANSCRIBE_OK || want_status[0] == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                want_status[0] == TRANSCRIBE_ERR_OUTPUT_REPETITION) << want_status[0];
    EXPECT_EQ(want_status[1], TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    SessionPtr s = new_family_session(gr::arch, f.model.get(), 1, kCap, 1);
    ASSERT_NE(s, nullptr);
    const float *samples[2] = {a.data(), b.data()};
    const int counts[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(gr::run_batch(s.get(), samples, counts, 2, &p), TRANSCRIBE_OK);
    // A batched context of 0 shows that the batch never built the shared cache.
    EXPECT_EQ(static_cast<const gr::GraniteSession &>(*s).batched_ctx, 0); // no batched cache: run one by one
    ASSERT_EQ(s->batch_results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Each utterance must end as it did alone, including the refusal of the longer clip, while
        // the batch call still returns OK.
        EXPECT_EQ(s->batch_results[i].status, want_status[i]) << i;
        EXPECT_EQ(s->batch_results[i].raw_text, want[i]) << i;
    }
}

TEST(GraniteSpeechBatch, ThePerformanceLineReportsTheBatchedPhasesWhenAsked) {
    RunFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> a = noisy_sine(3200, 51), b = noisy_sine(4800, 52);
    const float *samples[2] = {a.data(), b.data()};
    const int counts[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    for (bool on : {false, true}) {
        // Both passes use one session, opened before the variable is set, so the setting has to
        // take effect at the run and not when the session is created.
        if (on) setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
        // A new capture for each pass, so that the counts start from zero.
        LogCapture log;
        const int st = gr::run_batch(s.get(), samples, counts, 2, nullptr);
        // Removed before the ASSERT below, which would otherwise leave the test with the variable
        // still set for later tests.
        unsetenv("TRANSCRIBE_PERF_DEBUG");
        ASSERT_EQ(st, TRANSCRIBE_OK);
        // One line is expected for the whole batch, not one for each utterance, and none when the
        // variable is unset.
        EXPECT_EQ(log.count_containing("granite run_batch: n=2 max_n_kv=1024 steps="), on ? 1u : 0u) << on;
        EXPECT_EQ(log.count_containing("enc+proj="), on ? 1u : 0u) << on;
        EXPECT_EQ(log.count_containing("ms/step, batched)"), on ? 1u : 0u) << on;
    }
}

} // namespace
} // namespace tolva::test::granite_speech
