// Loading a tokenizer from the tokenizer.ggml.* keys of a GGUF header.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gguf.h"
#include "log_capture.h"
#include "blocks/tokenizer.h"

using transcribe::Tokenizer;
using Ids = std::vector<int32_t>;

namespace {

// A GGUF header held in memory.
class Header {
public:
    // The context is owned together with its gguf_free deleter. The setters return the header
    // itself so that keys can be chained, and setting a key again replaces its value.
    Header() : ctx_(gguf_init_empty(), gguf_free) {}
    Header &str(const char *key, const std::string &v) {
        gguf_set_val_str(ctx_.get(), key, v.c_str());
        return *this;
    }
    Header &i32(const char *key, int32_t v) {
        gguf_set_val_i32(ctx_.get(), key, v);
        return *this;
    }
    Header &u32(const char *key, uint32_t v) {
        gguf_set_val_u32(ctx_.get(), key, v);
        return *this;
    }
    // GGUF copies the strings, so the temporary pointer array and the caller's vector need to live
    // only until the call returns.
    Header &strings(const char *key, const std::vector<std::string> &v) {
        std::vector<const char *> p;
        for (const auto &s : v) p.push_back(s.c_str());
        gguf_set_arr_str(ctx_.get(), key, p.data(), p.size());
        return *this;
    }
    Header &i32s(const char *key, const std::vector<int32_t> &v) {
        gguf_set_arr_data(ctx_.get(), key, GGUF_TYPE_INT32, v.data(), v.size());
        return *this;
    }
    Header &f32s(const char *key, const std::vector<float> &v) {
        gguf_set_arr_data(ctx_.get(), key, GGUF_TYPE_FLOAT32, v.data(), v.size());
        return *this;
    }
    // Ownership stays here: the pointer is valid only as long as this header lives.
    const gguf_context *get() const { return ctx_.get(); }

private:
    std::unique_ptr<gguf_context, void (*)(gguf_context *)> ctx_;
};

// "a" appears as id 0 and id 5 to test duplicates. The literal for id 4 is split in two because
// "a" is a hex digit and would otherwise be read as part of the \xA0 escape.
const std::vector<std::string> kPieces = {"a", "b", "ab", "\xC4\xA0", "\xC4\xA0" "a", "a"};

// A valid header with two merges and no pre-tokenizer key. Tests start from it and add or replace
// one thing, so a change here affects many of them.
Header gpt2_header() {
    Header h;
    h.str("tokenizer.ggml.model", "gpt2").strings("tokenizer.ggml.tokens", kPieces);
    h.strings("tokenizer.ggml.merges", {"a b", "\xC4\xA0 a"});
    return h;
}

} // namespace

TEST(TokenizerLoad, ReadsAByteLevelVocabulary) {
    Header h = gpt2_header();
    // Scores and token types run parallel to the pieces, so both lists need exactly six entries.
    h.f32s("tokenizer.ggml.scores", {0, -1, -2, -3, -4, -5});
    h.i32s("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 3});
    // The two ids are stored with different integer types on purpose, since the loader takes
    // either i32 or u32.
    h.i32("tokenizer.ggml.bos_token_id", 1).u32("tokenizer.ggml.eos_token_id", 2);
    Tokenizer t;
    ASSERT_EQ(t.load(h.get()), TRANSCRIBE_OK);
    EXPECT_EQ(t.model, "gpt2");
    EXPECT_EQ(t.pre, "qwen2"); // absent key
    EXPECT_EQ(t.kind, Tokenizer::KIND_BYTE_LEVEL_BPE);
    EXPECT_EQ(t.pieces, kPieces);
    EXPECT_EQ(t.scores.size(), 6u);
    EXPECT_TRUE(t.is_control(5));
    EXPECT_EQ(t.find("a"), 0); // duplicate piece: first id
    // Merges are keyed by the left and right piece joined with the byte 0x1F, and the value is the
    // position in the list: "a b" is 0 and the next rule is 1.
    EXPECT_EQ(t.merge_ranks.at("a\x1F" "b"), 0);
    EXPECT_EQ(t.merge_ranks.at("\xC4\xA0\x1F" "a"), 1);
    EXPECT_EQ(t.bos_token_id, 1);
    EXPECT_EQ(t.eos_token_id, 2);
    // Ids without a key in the header read as -1.
    EXPECT_EQ(t.unknown_token_id, -1);
    EXPECT_EQ(t.blank_token_id, -1);
    EXPECT_TRUE(t.has_encoder());

    Ids ids;
    // The text splits into "ab" and " a". The first rule turns "ab" into id 2, and the second
    // joins the byte-level space with "a" into id 4.
    ASSERT_EQ(t.encode("ab a", ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (Ids{2, 4}));
}

// The name decides the kind by an exact, case-sensitive match. A readable but unknown name is not
// implemented, while a missing or non-string one is a malformed file.
TEST(TokenizerLoad, ModelNameSelectsTheKind) {
    struct Case {
        const char *model;
        int status;
        int32_t kind;
    } cases[] = {
        {"gpt2", 0, Tokenizer::KIND_BYTE_LEVEL_BPE},
        {"char", 0, Tokenizer::KIND_RAW_BYTES},
        {"unigram", 0, Tokenizer::KIND_PIECES},
        {"bpe", 0, Tokenizer::KIND_PIECES},
        {"wordpiece", TRANSCRIBE_ERR_NOT_IMPLEMENTED, -1},
        {"GPT2", TRANSCRIBE_ERR_NOT_IMPLEMENTED, -1},
    };
    for (const auto &c : cases) {
        Header h;
        // There is no merge list, yet "gpt2" still loads: merges are needed to encode, not to
        // load.
        h.str("tokenizer.ggml.model", c.model).strings("tokenizer.ggml.tokens", kPieces);
        Tokenizer t;
        EXPECT_EQ(t.load(h.get()), c.status) << c.model;
        if (c.status == 0) {
            EXPECT_EQ(t.kind, c.kind) << c.model;
        }
    }
    Header absent;
    absent.strings("tokenizer.ggml.tokens", kPieces);
    Tokenizer t;
    EXPECT_EQ(t.load(absent.get()), TRANSCRIBE_ERR_GGUF);
    Header wrong;
    wrong.i32("tokenizer.ggml.model", 2).strings("tokenizer.ggml.tokens", kPieces);
    EXPECT_EQ(t.load(wrong.get()), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(t.load(nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(TokenizerLoad, EmptyPreTokenizerNameEncodesAsQwen2Silently) {
    Header h = gpt2_header();
    // An empty name differs from an absent one: it is kept as "" while an absent key becomes
    // "qwen2". Both split text in the same way.
    h.str("tokenizer.ggml.pre", "");
    Tokenizer t;
    ASSERT_EQ(t.load(h.get()), TRANSCRIBE_OK);
    EXPECT_EQ(t.pre, "");
    // Capturing starts after the load, so the check covers what encode logs.
    tolva::test::LogCapture log;
    Ids ids;
    ASSERT_EQ(t.encode("ab", ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, Ids{2});
    EXPECT_TRUE(log.messages().empty());
}

TEST(TokenizerLoad, MalformedKeysFailWithStatus4) {
    using Build = void (*)(Header &);
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        Build build;
    } cases[] = {
        {"pre not a string", [](Header &h) { h.i32("tokenizer.ggml.pre", 1); }},
        {"scores too short", [](Header &h) { h.f32s("tokenizer.ggml.scores", {0, 1}); }},
        {"scores not f32", [](Header &h) { h.i32s("tokenizer.ggml.scores", {0, 1, 2, 3, 4, 5}); }},
        {"types too long", [](Header &h) { h.i32s("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1, 1}); }},
        {"types not i32", [](Header &h) { h.f32s("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1}); }},
        {"merges not strings", [](Header &h) { h.i32s("tokenizer.ggml.merges", {1}); }},
        {"unknown id a string", [](Header &h) { h.str("tokenizer.ggml.unknown_token_id", "0"); }},
        {"blank id a u32 past int", [](Header &h) { h.u32("tokenizer.ggml.blank_token_id", 0x80000000u); }},
    };
    for (const auto &c : cases) {
        // Every case spoils a fresh copy of the valid header, so the one key it adds or replaces
        // is what makes the load fail. With six pieces, two scores are too few and seven types too
        // many; 0x80000000 is one more than the largest int32_t.
        Header h = gpt2_header();
        c.build(h);
        Tokenizer t;
        EXPECT_EQ(t.load(h.get()), TRANSCRIBE_ERR_GGUF) << c.name;
    }

    // The double braces give one round with an empty list: a token key that is present but holds
    // nothing is refused just like a missing one.
    for (const auto &tokens : std::vector<std::vector<std::string>>{{}}) {
        Header h;
        h.str("tokenizer.ggml.model", "gpt2").strings("tokenizer.ggml.tokens", tokens);
        Tokenizer t;
        EXPECT_EQ(t.load(h.get()), TRANSCRIBE_ERR_GGUF) << "empty token list";
    }
    Header no_tokens;
    no_tokens.str("tokenizer.ggml.model", "gpt2");
    Tokenizer t;
    EXPECT_EQ(t.load(no_tokens.get()), TRANSCRIBE_ERR_GGUF);
    Header int_tokens;
    int_tokens.str("tokenizer.ggml.model", "gpt2").i32s("tokenizer.ggml.tokens", {1, 2});
    EXPECT_EQ(t.load(int_tokens.get()), TRANSCRIBE_ERR_GGUF);
}

TEST(TokenizerLoad, MergeRulesSplitAtTheFirstSpaceAfterTheFirstByte) {
    Header h;
    h.str("tokenizer.ggml.model", "gpt2").strings("tokenizer.ggml.tokens", kPieces);
    // The search for the separator skips the first byte. So " a b" splits into " a" and "b", "a
    // b" into "a" and " b", and "x y z" into "x" and "y z". Each rank is the index of its rule.
    h.strings("tokenizer.ggml.merges", {" a b", "a  b", "a b", "x y z"});
    Tokenizer t;
    ASSERT_EQ(t.load(h.get()), TRANSCRIBE_OK);
    EXPECT_EQ(t.merge_ranks.at(" a\x1F" "b"), 0); // the leading space stays on the left piece
    EXPECT_EQ(t.merge_ranks.at("a\x1F b"), 1);
    EXPECT_EQ(t.merge_ranks.at("a\x1F" "b"), 2);
    EXPECT_EQ(t.merge_ranks.at("x\x1Fy z"), 3);

    // The bad rule follows a good one, hence index 1. " ab" fails as well, because its only space
    // is the first byte and that one never separates.
    for (const auto &[rule, index] : std::vector<std::pair<std::string, int>>{{"ab", 1}, {"", 1}, {" ab", 1}}) {
        Header bad;
        bad.str("tokenizer.ggml.model", "gpt2").strings("tokenizer.ggml.tokens", kPieces);
        bad.strings("tokenizer.ggml.merges", {"a b", rule});
        tolva::test::LogCapture log;
        Tokenizer b;
        EXPECT_EQ(b.load(bad.get()), TRANSCRIBE_ERR_GGUF) << rule;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge " + std::to_string(index) +
                                                           " has no space separator: \"" + rule + "\""))
            << rule;
    }
}

TEST(TokenizerLoad, PieceVocabularyWithSpecialIds) {
    const std::string sp = "\xE2\x96\x81";
    Header h;
    h.str("tokenizer.ggml.model", "unigram").str("tokenizer.ggml.pre", "default");
    h.strings("tokenizer.ggml.tokens", {"<unk>", "<s>", sp + "hi", sp, "h", "i", sp + "h"});
    // Type 2 marks the unknown piece and type 3 a control piece; the rest are ordinary.
    h.i32s("tokenizer.ggml.token_type", {2, 3, 1, 1, 1, 1, 1});
    h.u32("tokenizer.ggml.unknown_token_id", 0).i32("tokenizer.ggml.bos_token_id", 1);
    h.i32("tokenizer.ggml.blank_token_id", 5);
    Tokenizer t;
    ASSERT_EQ(t.load(h.get()), TRANSCRIBE_OK);
    EXPECT_EQ(t.unknown_token_id, 0);
    EXPECT_EQ(t.blank_token_id, 5);
    EXPECT_FALSE(t.has_encoder());
    Ids ids;
    // has_encoder and encode cover the byte vocabularies; a piece vocabulary is encoded through
    // encode_sentencepiece_bpe.
    EXPECT_EQ(t.encode("hi", ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // Each word gets a leading U+2581. "hi" merges through id 6 to id 2, while "hq" stops at id 6
    // and its "q" becomes the unknown id 0.
    ASSERT_EQ(t.encode_sentencepiece_bpe("hi hq", ids, 0, -1, true), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (Ids{2, 6, 0}));
}

TEST(TokenizerLoad, AnUnknownIdOutsideTheVocabularyIsNotEmitted) {
    Header h;
    h.str("tokenizer.ggml.model", "bpe").strings("tokenizer.ggml.tokens", {"\xE2\x96\x81", "h"});
    // The load accepts 99 although there are two pieces. The range matters once "q" needs an
    // unknown id: the encoder fails and leaves no ids behind, where emitting 99 would give callers
    // an id without a piece.
    h.i32("tokenizer.ggml.unknown_token_id", 99);
    Tokenizer t;
    ASSERT_EQ(t.load(h.get()), TRANSCRIBE_OK);
    Ids ids;
    EXPECT_EQ(t.encode_sentencepiece_bpe("hq", ids, 0, -1, false), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(ids.empty());
}

TEST(TokenizerLoad, RawByteVocabularyNeedsAGpt2OrEmptyPreTokenizer) {
    Header h;
    h.str("tokenizer.ggml.model", "char").strings("tokenizer.ggml.tokens", {"a", "b", "ab"});
    Tokenizer t;
    ASSERT_EQ(t.load(h.get()), TRANSCRIBE_OK);
    EXPECT_EQ(t.pre, "qwen2");
    tolva::test::LogCapture log;
    Ids ids;
    // The header has no pre-tokenizer key, so the load filled in "qwen2", which a raw-byte
    // vocabulary does not support. The load succeeds and the refusal appears only on encoding.
    EXPECT_EQ(t.encode("ab", ids), TRANSCRIBE_ERR_INVALID_ARG);

    Header g;
    g.str("tokenizer.ggml.model", "char").str("tokenizer.ggml.pre", "gpt2");
    g.strings("tokenizer.ggml.tokens", {"a", "b", "ab"});
    // Loading into the same object replaces its earlier state. No merge list is needed: raw-byte
    // merging works from the pieces themselves, so "a" and "b" join into id 2.
    ASSERT_EQ(t.load(g.get()), TRANSCRIBE_OK);
    ASSERT_EQ(t.encode("ab", ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, Ids{2});
}
