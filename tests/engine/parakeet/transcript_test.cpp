// The offline run's decisions around decoding: the full-attention limit, the specials a transcript
// drops and its whitespace.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/parakeet/transcript.h"
#include "log_capture.h"
#include "model_fixture.h"

namespace tolva::test::parakeet {
namespace {

namespace pk = transcribe::parakeet;

// Pins down the choices made around a decode by calling the helpers directly, without running an
// encode. A text setting becomes a limit in seconds, that limit and the clip's sample count pick
// full or local attention, and the text side settles which pieces count as strippable and how
// spaces are tidied. The attention and token tests first load a model built from a recipe; the
// other two work on plain strings.
TEST(ParakeetTranscript, FullAttentionLimitFromText) {
    struct Row {
        const char *text;
        double seconds;
        bool warns;
    };
    // Unset and empty text give 120 silently, while text that is not wholly a finite, non-negative
    // number gives 120 with a warning: "12x" is not read as 12. Zero is a valid limit, not a
    // request for the default.
    const std::vector<Row> rows = {
        {nullptr, 120, false}, {"", 120, false},  {"abc", 120, true}, {"-5", 120, true}, {"inf", 120, true},
        {"nan", 120, true},    {"12x", 120, true}, {"0", 0, false},   {"-0", 0, false},  {"30.5", 30.5, false},
    };
    for (const Row &row : rows) {
        LogCapture log;
        EXPECT_EQ(pk::parse_full_attention_max_seconds(row.text), row.seconds) << (row.text ? row.text : "null");
        const std::string warning = std::string("parakeet: ignoring TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S=\"") +
                                    (row.text ? row.text : "") + "\" (want seconds >= 0); using 120 s";
        EXPECT_EQ(log.contains(TRANSCRIBE_LOG_WARN, warning), row.warns) << (row.text ? row.text : "null");
    }
}

// Past the limit, and never within 256 encoder frames (20.48 s at 80 ms), a right-context model
// encodes with local attention 256/256; a regular model never switches.
TEST(ParakeetTranscript, WindowedPassesOnlyPastTheLimit) {
    ModelRecipe rc;
    rc.dims.style = "chunked_limited_with_rc";
    ModelPtr model;
    ASSERT_EQ(load_recipe(rc, model, nullptr, true), TRANSCRIBE_OK);
    const auto &m = static_cast<const pk::ParakeetModel &>(*model);
    struct Row {
        double limit;
        int64_t samples;
        bool windowed;
    };
    // At 16 kHz, 20.48 s is 327680 samples and 120 s is 1920000. Both bounds are inclusive, so one
    // more sample is what switches to windowed.
    for (const Row &row : {Row{0, 327680, false}, Row{0, 327681, true}, Row{120, 1920000, false},
                           Row{120, 1920001, true}, Row{10, 327681, true}}) {
        EXPECT_EQ(pk::offline_runs_windowed(m, row.samples, row.limit), row.windowed) << row.limit << " " << row.samples;
        EXPECT_EQ(pk::offline_hparams(m, row.samples, row.limit).att_context_left, row.windowed ? 256 : 70);
    }
    ModelPtr regular;
    ASSERT_EQ(load_recipe(ModelRecipe{}, regular, nullptr, true), TRANSCRIBE_OK);
    // Limit 0 and 2^30 samples, over 18 hours, would window a right-context model.
    EXPECT_FALSE(pk::offline_runs_windowed(static_cast<const pk::ParakeetModel &>(*regular), 1 << 30, 0));
}

TEST(ParakeetTranscript, LanguageTagsAndControlPiecesAreStrippable) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, nullptr, true), TRANSCRIBE_OK);
    const transcribe::Tokenizer &tok = *model->tokenizer();
    struct Row {
        const char *piece;
        bool strippable;
    };
    // Matching is case-sensitive, hence "<EN-us>" stays.
    for (const Row &row : {Row{"<en-US>", true}, Row{"<eng-Latn>", true}, Row{"<EN-us>", false}, Row{"<|en|>", true},
                           Row{"\xE2\x96\x81the", false}, Row{".", false}}) {
        EXPECT_EQ(pk::is_strippable_special(tok, piece_id(row.piece)), row.strippable) << row.piece;
    }
}

TEST(ParakeetTranscript, WhitespaceRules) {
    struct Row {
        std::string in, out;
    };
    // Only runs of spaces collapse and outer spaces go; tabs and newlines survive, as do single
    // spaces beside a newline.
    for (const Row &row : {Row{"  the  cat   sat ", "the cat sat"}, Row{"a\t\tb", "a\t\tb"}, Row{"   ", ""},
                           Row{"x \n y", "x \n y"}, Row{"", ""}}) {
        std::string s = row.in;
        pk::normalize_transcript_whitespace(s);
        EXPECT_EQ(s, row.out) << "[" << row.in << "]";
    }
}

} // namespace
} // namespace tolva::test::parakeet
