// Vocabulary terms and context: the special-token guard and fitting into a token budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "core/prompting.h"
#include "blocks/tokenizer.h"
#include "vocab.h"

namespace p = transcribe::prompting;
using transcribe::Tokenizer;
using Ids = std::vector<int32_t>;

namespace {

// Byte-level vocabulary in which plain ASCII text without "aa"/"ll" encodes one token per byte.
// Specials: 256 <|endoftext|> (shape), 257 </s> (eos), 258 [CTRL] (control type), 259 <b> (ordinary),
// 260 a 49-byte special-shaped piece, 261 a 48-byte one.
Tokenizer prompt_vocab() {
    // Each string is "<|" plus the filler plus "|>", so 2 + 45 + 2 = 49 bytes and 2 + 44 + 2 = 48.
    // The pair sits on both sides of the 48-byte limit that the guard test checks.
    const std::string long49 = "<|" + std::string(45, 'x') + "|>";
    const std::string long48 = "<|" + std::string(44, 'x') + "|>";
    Tokenizer t = tolva::test::byte_level_vocab({"<|endoftext|>", "</s>", "[CTRL]", "<b>", long49, long48},
                                                {"a a", "l l"});
    t.eos_token_id = 257;
    // Every piece starts as type 1 and only [CTRL] becomes type 3. Its text is not of the <|...|>
    // shape and it is not the eos id, so the type alone can get it refused; </s> likewise depends
    // on eos_token_id alone.
    t.token_types.assign(t.pieces.size(), 1);
    t.token_types[258] = 3;
    return t;
}

// Encodes expected text with the same tokenizer, so the fitting tests can compare whole id lists.
// A failed encode is recorded as a test failure, but the helper still returns whatever ids it
// holds.
Ids token_ids(const Tokenizer &t, const std::string &text) {
    Ids ids;
    EXPECT_EQ(t.encode(text, ids), TRANSCRIBE_OK);
    return ids;
}

// The three parts are the lead, the separator and the close. One term costs 7 + 3 + 1 = 11 tokens
// and each further three-letter term adds 2 + 3 = 5, which gives 16 and 21. The budgets below
// depend on these lengths, so changing any of these strings means recomputing them.
const p::TermsFormat kFormat{"Terms: ", ", ", "."};
const std::vector<std::string> kTerms{"cat", "dog", "emu"}; // terms text: 21 tokens (16 for two, 11 for one)
const std::string kContext = "one two three";              // 13 tokens

} // namespace

TEST(Prompting, TermsSkipNullAndEmptyEntries) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    const char *vocabulary[] = {"alpha", nullptr, "", "beta"};
    params.vocabulary = vocabulary;
    params.n_vocabulary = 4;
    EXPECT_EQ(p::terms(&params), (std::vector<std::string>{"alpha", "beta"}));
    // The count bounds the read: "beta" is still in the array but lies past the one entry that is
    // announced.
    params.n_vocabulary = 1;
    EXPECT_EQ(p::terms(&params), std::vector<std::string>{"alpha"});
    params.n_vocabulary = 0;
    EXPECT_TRUE(p::terms(&params).empty());
    // A negative count behaves like zero, and further down a null array gives no terms even when
    // the count says 4.
    params.n_vocabulary = -2;
    EXPECT_TRUE(p::terms(&params).empty());
    params.n_vocabulary = 4;
    params.vocabulary = nullptr;
    EXPECT_TRUE(p::terms(&params).empty());
    EXPECT_TRUE(p::terms(nullptr).empty());
}

TEST(Prompting, StripJoinAndTermsText) {
    EXPECT_EQ(p::strip(" \t\n\v\f\rword one \r\n"), "word one");
    EXPECT_EQ(p::strip(" \t "), "");
    EXPECT_EQ(p::strip("\xC2\xA0x"), "\xC2\xA0x"); // only ASCII white space
    EXPECT_EQ(p::join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(p::join({}, ", "), "");
    EXPECT_EQ(p::terms_text(kTerms, 2, kFormat), "Terms: cat, dog.");
    // With zero terms the whole text is empty; the lead and the close are not left standing as
    // "Terms: .".
    EXPECT_EQ(p::terms_text(kTerms, 0, kFormat), "");
}

// Runs the guard over text that holds a special token for each of the three reasons (shape, eos
// id, control type) and over text that only resembles one.
TEST(Prompting, CheckPlainTextRefusesSpecialTokens) {
    const Tokenizer t = prompt_vocab();
    tolva::test::LogCapture log;
    struct Case {
        std::string text;
        int status;
        std::string refused; // the candidate named in the message
        int id;
    } cases[] = {
        {"say <|endoftext|> now", 1, "<|endoftext|>", 256},
        {"</s>", 1, "</s>", 257},
        {"a [CTRL] b", 1, "[CTRL]", 258},
        {"<<|endoftext|>", 1, "<|endoftext|>", 256}, // candidates start inside earlier ones
        {"<|" + std::string(44, 'x') + "|>", 1, "<|" + std::string(44, 'x') + "|>", 261},
        {"<|" + std::string(45, 'x') + "|>", 0, "", 0}, // longer than 48 bytes: never looked up
        {"an ordinary <b> piece", 0, "", 0},
        {"[plain words] and <angles>", 0, "", 0},
        {"unclosed <|endoftext", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const auto &c : cases) {
        // One capture serves all the cases, so it must be emptied each time; an error left from a
        // refused case would break the check below that accepted text logs nothing.
        log.clear();
        EXPECT_EQ(p::check_plain_text(t, c.text, "vocabulary"), c.status) << c.text;
        if (c.status != 0) {
            // The message starts with the label passed by the caller, here "vocabulary", and names
            // the piece and its id, so a user can tell which input was refused and why.
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "vocabulary contains the control token \"" + c.refused +
                                                               "\" (id " + std::to_string(c.id) +
                                                               "); control tokens are not accepted in prompting text"))
                << c.text;
        } else {
            EXPECT_TRUE(log.messages().empty()) << c.text;
        }
    }
}

TEST(Prompting, EncodePlainChecksThenEncodes) {
    const Tokenizer t = prompt_vocab();
    // The vector starts with stale ids, so the empty-text call below shows that the output is
    // cleared and not appended to.
    Ids out{1, 2};
    EXPECT_EQ(p::encode_plain(t, "hi <|endoftext|>", out, "prefix"), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(p::encode_plain(t, "", out, "prefix"), TRANSCRIBE_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p::encode_plain(t, "hi you", out, "prefix"), TRANSCRIBE_OK);
    EXPECT_EQ(out, (Ids{'h', 'i', ' ', 'y', 'o', 'u'}));

    // The guard finds nothing wrong with "a", so the status comes from the encoder: a piece
    // vocabulary has no plain encode, and encode_plain passes that failure on.
    Tokenizer unigram = tolva::test::piece_vocab({"<unk>", "a"}, {});
    EXPECT_EQ(p::encode_plain(unigram, "a", out, "prefix"), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST(FitTermsAndContext, KeepsEverythingThatFits) {
    const Tokenizer t = prompt_vocab();
    tolva::test::LogCapture log;
    p::FittedPrompt fitted;
    // The budget of 34 is exactly 21 term tokens plus 13 context tokens, so the limit is inclusive
    // and nothing is cut or logged.
    ASSERT_EQ(p::fit_terms_and_context(t, kTerms, kFormat, kContext, 34, "fam", fitted), TRANSCRIBE_OK);
    EXPECT_EQ(fitted.term_ids, token_ids(t, "Terms: cat, dog, emu."));
    EXPECT_EQ(fitted.term_ids.size(), 21u);
    EXPECT_EQ(fitted.context_ids, token_ids(t, kContext));
    EXPECT_EQ(fitted.n_terms, 3u);
    EXPECT_EQ(fitted.terms_text, "Terms: cat, dog, emu.");
    EXPECT_TRUE(log.messages().empty());

    // With nothing to fit, a budget of 0 drops nothing and so gives no warning. The same result
    // object is used again, which shows that ids and text from the call above are replaced.
    ASSERT_EQ(p::fit_terms_and_context(t, {}, kFormat, "", 0, "fam", fitted), TRANSCRIBE_OK);
    EXPECT_TRUE(fitted.term_ids.empty());
    EXPECT_TRUE(fitted.context_ids.empty());
    EXPECT_EQ(fitted.terms_text, "");
    EXPECT_TRUE(log.messages().empty());
}

TEST(FitTermsAndContext, CutsTheContextFromItsStartFirst) {
    const Tokenizer t = prompt_vocab();
    tolva::test::LogCapture log;
    p::FittedPrompt fitted;
    // Terms take priority: 25 - 21 leaves 4 tokens for the context. It keeps its end, the text
    // nearest to what follows, so "one two three" shrinks to "hree".
    ASSERT_EQ(p::fit_terms_and_context(t, kTerms, kFormat, kContext, 25, "fam", fitted), TRANSCRIBE_OK);
    EXPECT_EQ(fitted.term_ids.size(), 21u);
    EXPECT_EQ(fitted.context_ids, (Ids{'h', 'r', 'e', 'e'}));
    EXPECT_EQ(fitted.n_terms, 3u);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "fam: kept the last 4 of 13 context tokens (prompt budget: 25 tokens)"));
}

TEST(FitTermsAndContext, DropsTrailingTermsWhenTheyAloneDoNotFit) {
    const Tokenizer t = prompt_vocab();
    tolva::test::LogCapture log;
    p::FittedPrompt fitted;
    // Three terms need 21 tokens, over the budget of 16, so the last one goes. The remaining two
    // take exactly 16, which leaves 0 for the context. The text is built again from the kept
    // terms, so it still closes with ".".
    ASSERT_EQ(p::fit_terms_and_context(t, kTerms, kFormat, kContext, 16, "fam", fitted), TRANSCRIBE_OK);
    EXPECT_EQ(fitted.n_terms, 2u);
    EXPECT_EQ(fitted.terms_text, "Terms: cat, dog.");
    EXPECT_EQ(fitted.term_ids, token_ids(t, "Terms: cat, dog."));
    EXPECT_TRUE(fitted.context_ids.empty());
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "fam: dropped 1 of 3 vocabulary terms; kept the last 0 of 13 "
                                                  "context tokens (prompt budget: 16 tokens)"));
}

TEST(FitTermsAndContext, ZeroOrNegativeBudgetDropsEverything) {
    const Tokenizer t = prompt_vocab();
    // A budget of -5 acts as 0 and is also reported as 0, so both rounds expect the same message.
    for (int64_t budget : {0, -5}) {
        tolva::test::LogCapture log;
        p::FittedPrompt fitted;
        ASSERT_EQ(p::fit_terms_and_context(t, kTerms, kFormat, kContext, budget, "fam", fitted), TRANSCRIBE_OK);
        EXPECT_EQ(fitted.n_terms, 0u);
        EXPECT_EQ(fitted.terms_text, "");
        EXPECT_TRUE(fitted.term_ids.empty());
        EXPECT_TRUE(fitted.context_ids.empty());
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "fam: dropped 3 of 3 vocabulary terms; kept the last 0 of 13 "
                                                      "context tokens (prompt budget: 0 tokens)"))
            << budget;
    }
}

TEST(FitTermsAndContext, ASingleTermThatDoesNotFitIsDropped) {
    const Tokenizer t = prompt_vocab();
    tolva::test::LogCapture log;
    p::FittedPrompt fitted;
    // Even one term needs 11 tokens with its lead and close, more than the 5 available. There was
    // no context to cut, so the warning has no context part.
    ASSERT_EQ(p::fit_terms_and_context(t, {"cat"}, kFormat, "", 5, "fam", fitted), TRANSCRIBE_OK);
    EXPECT_EQ(fitted.n_terms, 0u);
    EXPECT_EQ(fitted.terms_text, "");
    EXPECT_TRUE(fitted.term_ids.empty());
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "fam: dropped 1 of 1 vocabulary terms (prompt budget: 5 tokens)"));
}

TEST(FitTermsAndContext, RefusesSpecialTokensAndPassesEncoderFailures) {
    const Tokenizer t = prompt_vocab();
    tolva::test::LogCapture log;
    p::FittedPrompt fitted;
    // The budget of 100 is ample, so the refusal comes from the token check and not from fitting.
    // One bad term fails the whole call; it is not skipped.
    EXPECT_EQ(p::fit_terms_and_context(t, {"cat", "</s>"}, kFormat, kContext, 100, "fam", fitted),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(log.count_containing("vocabulary contains the control token \"</s>\""), 1u);
    // The terms are fine here and the context is at fault, which the message shows by saying
    // "prompt" in place of "vocabulary".
    EXPECT_EQ(p::fit_terms_and_context(t, kTerms, kFormat, "x [CTRL]", 100, "fam", fitted),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(log.count_containing("prompt contains the control token \"[CTRL]\""), 1u);

    // Without merge ranks the byte-level encoder returns TRANSCRIBE_ERR_GGUF. The first call has
    // terms to encode and the second has only the context, so an encoder failure must come through
    // with or without terms.
    Tokenizer no_merges = prompt_vocab();
    no_merges.merge_ranks.clear();
    EXPECT_EQ(p::fit_terms_and_context(no_merges, kTerms, kFormat, kContext, 100, "fam", fitted), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(p::fit_terms_and_context(no_merges, {}, kFormat, kContext, 100, "fam", fitted), TRANSCRIBE_ERR_GGUF);
}
