// The run's host side: the context check, the language-model pass of a session down to its collapsed
// tokens, and the one-segment result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite_nar/run.h"
#include "arch/granite_nar/tokens.h"
#include "log_capture.h"
#include "lm_reference.h"
#include "model_fixture.h"

namespace tolva::test::granite_speech_nar {
namespace {

namespace gn = transcribe::granite_nar;

TEST(GraniteNarRun, TheContextIsTheSessionsLimitBelowTheModels) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, true), TRANSCRIBE_OK);
    const auto &hp = static_cast<gn::GraniteNarModel &>(*model).hp;
    const struct {
        int32_t n_ctx, n_audio, n_text, limit;
        int status;
    } cases[] = {
        {64, 60, 9, 64, TRANSCRIBE_ERR_AUDIO_TOO_LONG},
        {64, 56, 8, 64, TRANSCRIBE_OK},
        {0, 4000, 96, 4096, TRANSCRIBE_OK},
        {0, 4000, 97, 4096, TRANSCRIBE_ERR_AUDIO_TOO_LONG},
        {5000, 4000, 97, 4096, TRANSCRIBE_ERR_AUDIO_TOO_LONG}, // a larger session limit does not widen it
    };
    for (const auto &c : cases) {
        gn::GraniteNarSession s;
        s.n_ctx = c.n_ctx;
        const int32_t limit = gn::context_limit(s, hp);
        EXPECT_EQ(limit, c.limit) << c.n_ctx;
        LogCapture log;
        EXPECT_EQ(gn::check_context(c.n_audio, c.n_text, limit), c.status) << c.n_ctx << " " << c.n_audio;
        const std::string line = "granite_nar run: input too long — " + std::to_string(c.n_audio) + " audio + " +
                                 std::to_string(c.n_text) + " text tokens exceed the " + std::to_string(c.limit) +
                                 "-token context. Shorten audio or see transcribe_capabilities.max_audio_ms.";
        EXPECT_EQ(log.contains(TRANSCRIBE_LOG_ERROR, line), c.status != TRANSCRIBE_OK);
    }
}

TEST(GraniteNarRun, TheLanguageModelPassGivesTheReferencesCollapsedPredictions) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        ModelRecipe recipe;
        recipe.matrix_type = type;
        std::map<std::string, TensorValues> values;
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model, false, &values), TRANSCRIBE_OK);
        const auto &m = static_cast<gn::GraniteNarModel &>(*model);
        SessionPtr session = new_session(model.get());
        ASSERT_NE(session, nullptr);
        auto &s = static_cast<gn::GraniteNarSession &>(*session);
        s.n_audio = 6;
        s.audio_embeddings = seeded_values(5, static_cast<size_t>(s.n_audio) * recipe.dims.dec_hidden);
        std::vector<int32_t> text;
        gn::add_insertion_slots({72, 101, 108}, m.hp.dec_eos_id, text);

        ASSERT_EQ(gn::ensure_scheduler(s, m), TRANSCRIBE_OK);
        std::vector<int32_t> tokens;
        ASSERT_EQ(gn::predict_tokens(s, m, text, tokens), TRANSCRIBE_OK);

        std::vector<int32_t> predicted;
        for (const Vec &row : reference_text_logits(values, recipe.dims, s.audio_embeddings, text)) {
            predicted.push_back(static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin()));
        }
        std::vector<int32_t> want;
        gn::collapse_drop_eos(predicted, m.hp.dec_eos_id, want);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(tokens, want);
    }
}

TEST(GraniteNarRun, TheResultIsOneSegmentOverTheInput) {
    const struct {
        const char *text;
        bool full_run;
        int64_t samples;
        int32_t rate;
        int64_t end_ms;
    } cases[] = {
        {"hello", true, 8000, 16000, 500},
        {"", false, 8001, 16000, 500},
        {"", false, 15, 16000, 0},
        {"x", true, 44100, 44100, 1000},
    };
    for (const auto &c : cases) {
        gn::GraniteNarSession s;
        gn::publish_result(s, c.text, c.full_run, c.samples, c.rate);
        EXPECT_TRUE(s.has_result);
        EXPECT_EQ(s.full_text, c.text);
        EXPECT_EQ(s.raw_text, c.full_run ? c.text : "");
        EXPECT_EQ(s.returned_timestamp_kind, 0);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, c.text);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, c.end_ms);
    }
}

} // namespace
} // namespace tolva::test::granite_speech_nar
