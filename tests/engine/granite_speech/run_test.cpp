// The single-utterance Granite run through the family's hooks: its transcript equals the
// double-precision greedy decode over the same prompt and audio embeddings; the transcript prefix,
// the context check and a session cache reused across runs.
#include <gtest/gtest.h>

#include "arch/granite/prompt.h"
#include "arch/granite/run.h"
#include "blocks/repetition.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech {
namespace {

namespace gr = transcribe::granite;

struct Loaded {
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    Dims dims;
    explicit Loaded(const ModelRecipe &recipe) : dims(recipe.dims) {
        EXPECT_EQ(load_recipe(recipe, model, false, &values), TRANSCRIBE_OK);
    }
    const gr::GraniteModel &m() const { return static_cast<const gr::GraniteModel &>(*model); }
};

// The greedy decode of the reference over the prompt, with the session's audio embeddings at the audio
// positions and the run's repetition guard; `budget` tokens at most.
std::vector<int32_t> reference_decode(const Loaded &f, const gr::GraniteSession &s, const std::vector<int32_t> &prefix,
                                      const std::vector<int32_t> &suffix, int budget) {
    GraniteDecoderReference ref(f.values, f.dims);
    const size_t D = static_cast<size_t>(f.dims.dec_hidden);
    Vec h;
    for (int32_t id : prefix) h = ref.feed(ref.embedding(id));
    for (int32_t a = 0; a < s.n_audio; ++a) {
        const auto row = s.audio_embeddings.begin() + static_cast<std::ptrdiff_t>(a * D);
        h = ref.feed(Vec(row, row + static_cast<std::ptrdiff_t>(D)));
    }
    for (int32_t id : suffix) h = ref.feed(ref.embedding(id));
    std::vector<int32_t> out;
    const auto pick = [&] {
        const Vec l = ref.logits(h);
        return static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    };
    int32_t token = pick();
    while (token != f.m().eos_id && static_cast<int>(out.size()) < budget) {
        out.push_back(token);
        if (transcribe::stop_on_repetition(out, "reference", TRANSCRIBE_LOG_DEBUG)) break;
        h = ref.feed(ref.embedding(token));
        token = pick();
    }
    return out;
}

transcribe_run_params params_with_prefix(const char *prefix) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prefix = prefix;
    return p;
}

TEST(GraniteSpeechRun, TheTranscriptIsTheReferenceGreedyDecodeInChatAndPlainForms) {
    for (bool chat : {true, false}) {
        ModelRecipe recipe;
        if (chat) recipe.overrides["tokenizer.chat_template"] = std::string("<|start_of_role|>{{ role }}<|end_of_role|>");
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        SessionPtr session = new_session(f.model.get());
        ASSERT_NE(session, nullptr);
        const std::vector<float> pcm = noisy_sine(8000, 11);
        const int st = gr::run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
        ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_ERR_OUTPUT_REPETITION)
            << st;
        const auto &s = static_cast<const gr::GraniteSession &>(*session);
        EXPECT_EQ(s.n_audio, 3 * ((8000 / 160 / 2 + 5) / 6)); // 25 stacked frames in 5 windows of 3 queries
        std::vector<int32_t> prefix, suffix;
        ASSERT_EQ(gr::build_granite_affixes(f.m(), nullptr, 4096, prefix, suffix), TRANSCRIBE_OK);
        EXPECT_EQ(prefix.front() == f.m().chat.start_of_role, chat);
        const std::vector<int32_t> want = reference_decode(f, s, prefix, suffix, 256);
        EXPECT_EQ(s.raw_text, f.m().vocab.decode(want.data(), static_cast<int64_t>(want.size()))) << chat;
        EXPECT_EQ(s.full_text, s.raw_text);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].t1_ms, 500);
        EXPECT_TRUE(s.has_result);
    }
}

TEST(GraniteSpeechRun, APrefixLeadsTheRawTextAndACacheGrownOnceServesLaterRuns) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> longer = noisy_sine(24000, 5), shorter = noisy_sine(6400, 6);
    SessionPtr fresh = new_session(f.model.get());
    ASSERT_NE(fresh, nullptr);
    gr::run(fresh.get(), shorter.data(), static_cast<int>(shorter.size()), nullptr);
    SessionPtr reused = new_session(f.model.get());
    ASSERT_NE(reused, nullptr);
    gr::run(reused.get(), longer.data(), static_cast<int>(longer.size()), nullptr);
    const int32_t grown = static_cast<const gr::GraniteSession &>(*reused).kv.capacity;
    reused->clear_result();
    gr::run(reused.get(), shorter.data(), static_cast<int>(shorter.size()), nullptr);
    EXPECT_EQ(static_cast<const gr::GraniteSession &>(*reused).kv.capacity, grown);
    EXPECT_EQ(reused->raw_text, fresh->raw_text);

    const transcribe_run_params p = params_with_prefix("Hello");
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    gr::run(s.get(), shorter.data(), static_cast<int>(shorter.size()), &p);
    ASSERT_EQ(s->raw_text.rfind("Hello", 0), 0u);
    const std::string continuation = s->raw_text.substr(5);
    EXPECT_EQ(s->full_text, continuation.substr(std::min(continuation.find_first_not_of(' '), continuation.size())));
}

TEST(GraniteSpeechRun, APromptWithoutRoomForTheAnswerIsRefused) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    SessionPtr s = new_family_session(transcribe::granite::arch, f.model.get(), 1, 100, 1);
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = noisy_sine(3200, 2);
    LogCapture log;
    EXPECT_EQ(gr::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_GE(log.count_containing("granite run: input too long — 6 audio + "), 1u);
    EXPECT_GE(log.count_containing("within the 100-token context"), 1u);
    EXPECT_EQ(gr::run(s.get(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(gr::run(s.get(), pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GraniteSpeechRun, TheContextHoldsThePromptAndTheReservedAnswerExactly) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> pcm = noisy_sine(3200, 2); // 6 audio embeddings
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(gr::build_granite_affixes(f.m(), nullptr, 4096, prefix, suffix), TRANSCRIBE_OK);
    const int T = static_cast<int>(prefix.size() + suffix.size()) + 6;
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

TEST(GraniteSpeechBatch, DecodingTogetherGivesTheSingleRunsTextsAndAnEmptyUtteranceItsStatus) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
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
    ASSERT_TRUE(static_cast<const gr::GraniteSession &>(*s).decoder_flash);
    const float *samples[3] = {a.data(), nullptr, b.data()};
    const int counts[3] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
    ASSERT_EQ(gr::run_batch(s.get(), samples, counts, 3, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_FALSE(s->batch_results[1].has_result);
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
    EXPECT_EQ(s->batch_results[2].raw_text, want[1]);

    // Without flash attention the batch runs one by one, to the same texts.
    SessionPtr serial = new_session(f.model.get());
    ASSERT_NE(serial, nullptr);
    static_cast<gr::GraniteSession &>(*serial).decoder_flash = false;
    ASSERT_EQ(gr::run_batch(serial.get(), samples, counts, 3, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(serial->batch_results.size(), 3u);
    EXPECT_EQ(serial->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(serial->batch_results[2].raw_text, want[1]);
}

} // namespace
} // namespace tolva::test::granite_speech
