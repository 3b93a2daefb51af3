// The canary prompts: language lookups, the translation-pair rule, the exact id sequences of both
// formats, the transcript prefix and the check that a prompt fits the decoder context.
#include <gtest/gtest.h>

#include <functional>

#include "arch/canary/model.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::canary {
namespace {

namespace ca = transcribe::canary;

// Keeps the model alive for the hparams that the tests hold by reference. A Loaded must outlive
// them, so a test should not take m().hp from a temporary.
struct Loaded {
    ModelPtr model;
    ca::CanaryModel &m() { return static_cast<ca::CanaryModel &>(*model); }
};

// Loads the header alone, which is enough here: prompts depend on keys and vocabulary, not on
// weights. The checks are EXPECT because gtest's ASSERT cannot be used in a function that returns
// a value, so after a failure here the test goes on with a model that may be missing.
Loaded load(const ModelRecipe &recipe) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    Loaded l;
    EXPECT_TRUE(write_model(path, recipe, nullptr));
    EXPECT_EQ(load_model(path, l.model, true), TRANSCRIBE_OK);
    return l;
}

// Looks the id up in the fixture's piece list, so the expected sequences below follow that list
// when pieces move.
int32_t id(const char *piece) { return piece_id(piece); }

// The code has to match in full and in case: neither "EN" nor the first letter of "en" finds
// anything. A null code gives the same -1 as an unknown one, and callers need one test for both.
TEST(CanaryPrompt, LanguagesAreFoundByExactCode) {
    Loaded l = load(ModelRecipe{});
    EXPECT_EQ(ca::find_language_id(l.m().hp, "en"), id("<|en|>"));
    EXPECT_EQ(ca::find_language_id(l.m().hp, "fr"), id("<|fr|>"));
    EXPECT_EQ(ca::find_language_id(l.m().hp, "EN"), -1);
    EXPECT_EQ(ca::find_language_id(l.m().hp, "e"), -1);
    EXPECT_EQ(ca::find_language_id(l.m().hp, nullptr), -1);
}

TEST(CanaryPrompt, TranslationPairs) {
    Loaded listed = load(ModelRecipe{}); // lists only en>de
    const ca::CanaryHParams &hp = listed.m().hp;
    EXPECT_TRUE(ca::translation_pair_allowed(hp, "en", "de"));
    // fr has a token id of its own; being a known language does not make a pair allowed.
    EXPECT_FALSE(ca::translation_pair_allowed(hp, "en", "fr"));
    // A pair has a direction, so en>de says nothing about de>en.
    EXPECT_FALSE(ca::translation_pair_allowed(hp, "de", "en"));
    EXPECT_FALSE(ca::translation_pair_allowed(hp, "", "de"));
    EXPECT_FALSE(ca::translation_pair_allowed(hp, "en", nullptr));
    ModelRecipe none;
    // Without the key there is no list to compare with and all pairs pass. That is decided before
    // the codes are looked at, which is why even two null codes are accepted, while a null target
    // is refused when a list exists.
    none.removed = {"stt.translation.pairs"};
    Loaded open = load(none);
    EXPECT_TRUE(ca::translation_pair_allowed(open.m().hp, "fr", "de"));
    EXPECT_TRUE(ca::translation_pair_allowed(open.m().hp, nullptr, nullptr));
}

// The older format is start of transcript, source language, task, target language, punctuation. An
// empty sequence in a row means the builder must refuse instead of leaving a gap, since a shorter
// prompt would put the later tokens in the wrong places.
TEST(CanaryPrompt, CanaryFormatIds) {
    struct Row {
        const char *name;
        std::function<void(ModelRecipe &)> edit;
        const char *src, *tgt, *task;
        bool pnc;
        std::vector<int32_t> want;
    };
    const int32_t sot = id("<|startoftranscript|>"), en = id("<|en|>"), de = id("<|de|>");
    const int32_t tr = id("<|translate|>"), asr = id("<|transcribe|>"), pnc = id("<|pnc|>"), nopnc = id("<|nopnc|>");
    auto none = [](ModelRecipe &) {};
    // The task token is translate when the task says so or when the languages differ. If that id
    // is absent, transcribe takes its place and the target language still differs, as in the
    // fourth row. With neither id, or without the id for the punctuation setting asked for, there
    // is no prompt.
    const std::vector<Row> rows = {
        {"same language, asr", none, "de", "de", "asr", true, {sot, de, asr, de, pnc}},
        {"different languages take translate even for asr", none, "en", "de", "asr", true, {sot, en, tr, de, pnc}},
        {"translate task with equal languages", none, "en", "en", "translate", false, {sot, en, tr, en, nopnc}},
        {"no translate id: transcribe",
         [](ModelRecipe &r) { r.removed = {"stt.canary.special.translate_id"}; }, "en", "de", "translate", true,
         {sot, en, asr, de, pnc}},
        {"no task id at all",
         [](ModelRecipe &r) { r.removed = {"stt.canary.special.translate_id", "stt.canary.special.transcribe_id"}; },
         "en", "en", "asr", true, {}},
        {"no nopnc id", [](ModelRecipe &r) { r.removed = {"stt.canary.special.nopnc_id"}; }, "en", "en", "asr", false,
         {}},
    };
    for (const Row &row : rows) {
        ModelRecipe recipe;
        recipe.overrides["stt.canary.tokenizer.prompt_format"] = std::string("canary");
        row.edit(recipe);
        Loaded l = load(recipe);
        const ca::CanaryHParams &hp = l.m().hp;
        // The builder takes ids and not codes, so the lookup happens here, on the hparams of this
        // row's own file.
        EXPECT_EQ(ca::build_prompt_canary(hp, ca::find_language_id(hp, row.src), ca::find_language_id(hp, row.tgt),
                                          row.task, row.pnc),
                  row.want)
            << row.name;
    }
}

// The order is fixed: context and transcript start, emotion, source and target language, then the
// four switches, nine tokens in all, and the prefix last. There is no task token: translation
// shows only in the two languages being different.
TEST(CanaryPrompt, Canary2FormatIdsAndPrefix) {
    const int32_t soc = id("<|startofcontext|>"), sot = id("<|startoftranscript|>"), emo = id("<|emo:undefined|>");
    const int32_t en = id("<|en|>"), de = id("<|de|>"), pnc = id("<|pnc|>"), nopnc = id("<|nopnc|>");
    const int32_t noitn = id("<|noitn|>"), nots = id("<|notimestamp|>"), nodia = id("<|nodiarize|>");
    // These bytes are U+2581, the mark SentencePiece puts at the start of a word. Below, the
    // literal is closed before "cat" because a hex escape takes in all hex digits that follow, and
    // the c and a of "cat" are such digits.
    const int32_t word = id("\xE2\x96\x81");
    struct Row {
        const char *name;
        bool single_sp;
        // lang is the language the prefix is encoded in, which is the target when translating; src
        // and tgt are ready token ids.
        const char *prefix, *lang;
        int32_t src, tgt;
        bool pnc;
        std::vector<int32_t> want;
    };
    // A null prefix and an empty one both encode to nothing and succeed. With a single tokenizer
    // the language is not looked up, so the unknown "xx" works, and the prompt starts with a bare
    // word mark, making it one token longer.
    const std::vector<Row> rows = {
        {"no prefix", false, nullptr, "en", en, en, true, {soc, sot, emo, en, en, pnc, noitn, nots, nodia}},
        {"empty prefix, pnc off", false, "", "en", en, de, false, {soc, sot, emo, en, de, nopnc, noitn, nots, nodia}},
        {"English prefix", false, "cat", "en", en, en, true,
         {soc, sot, emo, en, en, pnc, noitn, nots, nodia, id("\xE2\x96\x81" "cat")}},
        // Translating: the prefix is in the target language, encoded by its own sub-tokenizer.
        {"German prefix", false, "hund", "de", en, de, true,
         {soc, sot, emo, en, de, pnc, noitn, nots, nodia, id("\xE2\x96\x81" "hund")}},
        {"single tokenizer", true, "cat", "xx", en, en, true,
         {word, soc, sot, emo, en, en, pnc, noitn, nots, nodia, id("\xE2\x96\x81" "cat")}},
    };
    for (const Row &row : rows) {
        ModelRecipe recipe;
        recipe.overrides["stt.canary.tokenizer.single_sp"] = row.single_sp;
        Loaded l = load(recipe);
        std::vector<int32_t> prefix;
        // Encoding is a step apart from building: it can fail for the language or the text, and
        // its result is passed to the builder unchanged.
        ASSERT_EQ(ca::encode_canary2_prefix(l.m(), row.prefix, row.lang, prefix), TRANSCRIBE_OK) << row.name;
        EXPECT_EQ(ca::build_prompt_canary2(l.m(), l.m().hp, row.src, row.tgt, "asr", row.pnc, prefix), row.want)
            << row.name;
    }
}

TEST(CanaryPrompt, Canary2NeedsItsPiecesAndIds) {
    // The files in these cases load without an error, so the builder is the place where the lack
    // has to show.
    const std::vector<std::pair<const char *, std::function<void(ModelRecipe &)>>> cases = {
        {"no start of context", [](ModelRecipe &r) { r.removed = {"stt.canary.special.startofcontext_id"}; }},
        {"no notimestamp", [](ModelRecipe &r) { r.removed = {"stt.canary.special.notimestamp_id"}; }},
        {"no emotion piece",
         [](ModelRecipe &r) {
             r.edit_values = nullptr;
             r.extra = nullptr;
             // The emotion token is found by its text in the vocabulary and has no key of its own,
             // so renaming the piece is what takes it away. The number of pieces stays 28, as the
             // load compares it with the decoder's vocabulary size.
             r.overrides["tokenizer.ggml.tokens"] = [] {
                 auto p = base_pieces();
                 p[5] = "<|emo:happy|>";
                 return p;
             }();
         }},
    };
    for (const auto &[name, edit] : cases) {
        ModelRecipe recipe;
        edit(recipe);
        Loaded l = load(recipe);
        // 6 is the id of "en". The languages are sound, which leaves the missing piece as the
        // reason for the empty prompt.
        EXPECT_TRUE(ca::build_prompt_canary2(l.m(), l.m().hp, 6, 6, "asr", true, {}).empty()) << name;
    }
}

TEST(CanaryPrompt, PrefixFailures) {
    Loaded l = load(ModelRecipe{});
    // Starts with stale ids to show that a failure clears the output and leaves nothing a caller
    // could append by mistake.
    std::vector<int32_t> out = {1, 2};
    LogCapture log;
    // fr has a language token but no sub-tokenizer, as the file lists those for en and de alone.
    EXPECT_EQ(ca::encode_canary2_prefix(l.m(), "cat", "fr", out), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary run: no tokenizer for prefix language 'fr'"));
    // A control token spelled out in the text is refused and not encoded, since it would otherwise
    // stand in the prompt as an instruction.
    EXPECT_EQ(ca::encode_canary2_prefix(l.m(), "the <|en|> cat", "en", out), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(CanaryPrompt, RunValidateChecksThePromptAgainstTheContext) {
    Loaded l = load(ModelRecipe{});
    // Ten positions for a bare prompt of nine tokens leave room for a prefix of exactly one.
    SessionPtr s = new_session(l.model.get(), 1, 10);
    ASSERT_NE(s, nullptr);
    transcribe_run_params p{};
    // Set by hand because the struct is zeroed here and not filled by its init function.
    p.struct_size = sizeof(p);
    EXPECT_EQ(ca::run_validate(s.get(), &p), TRANSCRIBE_OK); // no prefix
    p.prefix = "cat";                                         // one token: 10 positions
    EXPECT_EQ(ca::run_validate(s.get(), &p), TRANSCRIBE_OK);
    LogCapture log;
    p.prefix = "cat cat"; // two tokens: 11
    EXPECT_EQ(ca::run_validate(s.get(), &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "canary run: a 11-token decoder prompt does not fit the 10-token decoder context; shorten "
                             "the transcript prefix or raise transcribe_session_params.n_ctx"));
    // The prefix is still the two-token one that was too long, yet the status is now about the
    // language: encoding comes first, and without it there is no length to compare.
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    p.target_language = "fr"; // the prefix goes to the target's sub-tokenizer, which fr lacks
    EXPECT_EQ(ca::run_validate(s.get(), &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);

    ModelRecipe old_format;
    old_format.overrides["stt.canary.tokenizer.prompt_format"] = std::string("canary");
    Loaded c = load(old_format);
    SessionPtr cs = new_session(c.model.get(), 1, 10);
    // The same parameters, with a long prefix and a target without a sub-tokenizer, pass for the
    // older format, which has no place for a prefix.
    EXPECT_EQ(ca::run_validate(cs.get(), &p), TRANSCRIBE_OK);
}

} // namespace
} // namespace tolva::test::canary
