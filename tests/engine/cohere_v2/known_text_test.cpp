// The known-text fixture model: the reference and the engine both write its one word, for audio of
// any kind and length, under every prompt the worker can send.
#include <gtest/gtest.h>

#include <memory>

#include "gguf_fixture.h"
#include "known_text.h"
#include "run_fixture.h"
#include "temp_dir.h"

namespace tolva::test::cohere_v2 {
namespace {

struct KnownSessionFree {
    void operator()(transcribe_session *s) const { transcribe_session_free(s); }
};

std::vector<float> noise(size_t n, uint32_t seed, float level) {
    std::vector<float> x = seeded_values(seed, n);
    for (float &v : x) v *= level;
    return x;
}

TEST(KnownTextModel, ReferenceAndEngineWriteTheWordForAnyAudio) {
    TempDir dir;
    const std::string path = dir.file("known.gguf");
    std::map<std::string, TensorValues> values;
    const std::string want = write_known_text_model(path, &values);
    ASSERT_EQ(want, kKnownWord);

    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    // One thread: on a crowded machine the threads of a tiny graph spend their time waiting on each other.
    sp.n_threads = 1;
    transcribe_session *raw = nullptr;
    ASSERT_EQ(transcribe_open(path.c_str(), &lp, &sp, &raw), TRANSCRIBE_OK);
    std::unique_ptr<transcribe_session, KnownSessionFree> session(raw);

    struct Audio {
        const char *name;
        std::vector<float> samples;
    } audios[] = {
        {"tones", test_audio(kRunAudioSamples, 7)},
        {"other tones, 1.5 s", test_audio(24000, 21)},
        {"loud noise", noise(8000, 5, 0.9f)},
        {"near silence", noise(4000, 9, 1e-4f)},
    };
    // The worker's prompts: automatic language or a named one, clean or verbatim.
    struct Prompt {
        const char *language;
        int style;
        std::vector<int32_t> ids;
    } prompts[] = {
        {nullptr, TRANSCRIBE_STYLE_CLEAN, {1, 2, 6, 5}},
        {"de", TRANSCRIBE_STYLE_VERBATIM, {1, 2, 7, 4}},
    };
    const int32_t eos = 1;
    for (const auto &a : audios) {
        const Mat memory = reference_audio_memory(path, values, a.samples);
        for (const auto &p : prompts) {
            SCOPED_TRACE(std::string(a.name) + ", prompt ending " + std::to_string(p.ids.back()));
            const ReferenceGreedy r = reference_greedy(values, memory, p.ids, eos, kRunMaxLength);
            EXPECT_TRUE(r.ended);
            EXPECT_GT(r.min_margin, 4.0) << "every step is decided by a wide margin";
            EXPECT_EQ(decode_ids(path, r.generated), want);

            transcribe_run_params rp;
            transcribe_run_params_init(&rp);
            rp.language = p.language;
            rp.transcript_style = p.style;
            ASSERT_EQ(transcribe_run(session.get(), a.samples.data(), static_cast<int>(a.samples.size()), &rp),
                      TRANSCRIBE_OK);
            EXPECT_EQ(std::string(transcribe_full_text(session.get())), want);
        }
    }
}

} // namespace
} // namespace tolva::test::cohere_v2
