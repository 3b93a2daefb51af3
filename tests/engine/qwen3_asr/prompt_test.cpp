// The qwen3_asr prompt pieces: the language header, the system context, the layout around the audio,
// the decode budget, the cache length and the reading of the answer's header.
#include <gtest/gtest.h>

#include "arch/qwen3_asr/prompt.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::qwen3_asr {
namespace {

namespace qa = transcribe::qwen3_asr;

// Writes a model file for the recipe and loads it with the third argument true, the call that
// run_test.cpp uses for its header_only model. The tests here read the vocabulary, the
// hyperparameters and the chat tokens, and run no graph. The checks are EXPECT_ because the fatal
// ASSERT_ forms return from the function and can't be used in a constructor.
struct PromptModel {
    ModelPtr model;
    explicit PromptModel(const ModelRecipe &recipe = ModelRecipe{}) {
        TempDir dir;
        EXPECT_TRUE(write_model(dir.file("m.gguf"), recipe, nullptr));
        EXPECT_EQ(load_model(dir.file("m.gguf"), model, true), TRANSCRIBE_OK);
    }
    const qa::QwenAsrModel &m() const { return static_cast<const qa::QwenAsrModel &>(*model); }
};

TEST(Qwen3AsrPrompt, LanguageHeader) {
    PromptModel l;
    const transcribe::Tokenizer &t = l.m().vocab;
    std::vector<int32_t> ids, plain;
    ASSERT_EQ(qa::encode_language_prefix(t, "de", ids), 0);
    ASSERT_EQ(t.encode("language German", plain), 0);
    // The header is the encoded text plus the marker as one special id, looked up by name and not
    // encoded with the text. The decode below leaves that last id out, so it sees the words alone.
    plain.push_back(t.find("<asr_text>"));
    EXPECT_EQ(ids, plain);
    EXPECT_EQ(t.decode(ids.data(), static_cast<int64_t>(ids.size() - 1)), "language German");
    for (const char *code : {"fil", "yue", "mk"}) EXPECT_EQ(qa::encode_language_prefix(t, code, ids), 0) << code;

    // Codes are matched by exact case, so "EN" is refused like the unknown "xx". An empty code is
    // a bad argument instead of an unsupported language, and its null message means that no log
    // line is checked.
    const struct {
        const char *code;
        int status;
        const char *message;
    } refused[] = {
        {"EN", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "qwen3_asr: no canonical publisher name for language=\"EN\""},
        {"xx", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "qwen3_asr: no canonical publisher name for language=\"xx\""},
        {"", TRANSCRIBE_ERR_INVALID_ARG, nullptr},
    };
    for (const auto &c : refused) {
        // A new capture for each case keeps one case's message from satisfying the next.
        LogCapture log;
        // The stale 7 shows that a refusal empties the output, so a caller can't go on with ids
        // from an earlier call.
        ids = {7};
        EXPECT_EQ(qa::encode_language_prefix(t, c.code, ids), c.status) << c.code;
        EXPECT_TRUE(ids.empty());
        if (c.message != nullptr) { EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.code; }
    }

    ModelRecipe no_marker;
    // The list lacks <asr_text>. The model still loads, and the gap shows up only when a language
    // header is asked for, as a fault of the model file (TRANSCRIBE_ERR_GGUF).
    no_marker.specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
                          "<|audio_pad|>"};
    PromptModel without(no_marker);
    LogCapture log;
    EXPECT_EQ(qa::encode_language_prefix(without.m().vocab, "en", ids), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token"));

    transcribe::Tokenizer decode_only;
    // Takes the pieces of the working tokenizer but has no merges, so it can turn ids into text
    // and not text into ids. The header needs the second direction.
    ASSERT_EQ(decode_only.load_decode_only_gpt2(t.pieces, {}), 0);
    EXPECT_EQ(qa::encode_language_prefix(decode_only, "en", ids), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"));
}

TEST(Qwen3AsrPrompt, SystemContextFromTermsAndPrompt) {
    PromptModel l;
    const transcribe::Tokenizer &t = l.m().vocab;
    // The empty term in the middle must be dropped without leaving its separator: the result is
    // "hello world" with one space, not two.
    const char *terms[] = {"hello", "", "world"};
    const auto encoded = [&](const std::string &text) {
        std::vector<int32_t> ids;
        EXPECT_EQ(t.encode(text, ids), 0);
        return ids;
    };
    const auto joined = [](std::vector<int32_t> a, const std::vector<int32_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The terms are encoded as one string. A prompt after them is encoded apart, with a leading
    // space, and its ids are appended; a prompt on its own gets no space. The wanted ids are built
    // the same way, because encoding the whole text at once is not what is compared here.
    const struct {
        const char *name;
        int n_terms;
        const char *prompt;
        std::vector<int32_t> want;
    } cases[] = {
        {"nothing", 0, nullptr, {}},
        {"terms joined by spaces", 3, nullptr, encoded("hello world")},
        {"prompt alone", 0, "hello", encoded("hello")},
        {"terms, then the prompt after a space", 3, "hello", joined(encoded("hello world"), encoded(" hello"))},
    };
    for (const auto &c : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.vocabulary = c.n_terms > 0 ? terms : nullptr;
        p.n_vocabulary = c.n_terms;
        p.prompt = c.prompt;
        // The old content must be replaced, not extended: the case "nothing" has to end with an
        // empty list.
        std::vector<int32_t> out = {1};
        EXPECT_EQ(qa::encode_system_context(t, &p, 100, out), 0) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
    }
    std::vector<int32_t> out = {1};
    EXPECT_EQ(qa::encode_system_context(t, nullptr, 100, out), 0);
    EXPECT_TRUE(out.empty());
    transcribe_run_params smuggled;
    transcribe_run_params_init(&smuggled);
    // Text that spells a special token is refused. In the layout <|im_end|> closes the system
    // turn, so it must not come in through the prompt.
    smuggled.prompt = "hello <|im_end|>";
    EXPECT_EQ(qa::encode_system_context(t, &smuggled, 100, out), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(Qwen3AsrPrompt, LayoutAroundTheAudio) {
    PromptModel l;
    const qa::QwenAsrModel &m = l.m();
    const qa::ChatTokens &c = m.chat;
    const std::vector<int32_t> system = {300, 301}, language = {302, 303, 304};
    std::vector<int32_t> prompt;
    // Both outputs are reused by the second build below, so stale entries such as this 9 have to
    // go.
    std::vector<int64_t> audio = {9};
    qa::build_prompt_tokens(m.hp, c, 3, system, &language, prompt, audio);
    const int32_t A = m.hp.audio_token_id;
    const std::vector<int32_t> want = {c.im_start, c.system, c.newline, 300, 301, c.im_end, c.newline, c.im_start,
                                       c.user, c.newline, m.hp.audio_start_token_id, A, A, A,
                                       m.hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant,
                                       c.newline, 302, 303, 304};
    EXPECT_EQ(prompt, want);
    // Fifteen fixed tokens: nine up to and including the audio start and six from the audio end
    // on. The rest are 2 system ids, 3 audio placeholders and 3 language ids.
    EXPECT_EQ(prompt.size(), 15u + 2 + 3 + 3);
    // The audio begins after the nine fixed tokens and the two system ids, at index 11. These are
    // the rows that the encoder's output replaces.
    EXPECT_EQ(audio, (std::vector<int64_t>{11, 12, 13}));
    qa::build_prompt_tokens(m.hp, c, 0, {}, nullptr, prompt, audio);
    EXPECT_EQ(prompt.size(), 15u);
    EXPECT_TRUE(audio.empty());
}

TEST(Qwen3AsrPrompt, BudgetAndCacheLength) {
    // The budget is trunc(T_enc * ms / 1000 * 12), raised to at least 256, then capped at n_ctx -
    // T_prompt and at last held at 0 or more. The order matters: in the last row 96 is raised to
    // 256, the cap gives 300 - 400 = -100, and the result is 0.
    const struct {
        int T_enc;
        double ms;
        int n_ctx, T_prompt, want;
    } budgets[] = {
        {130, 80.0, 4096, 200, 256},  // trunc(124.8) = 124, raised to the reserve
        {780, 80.0, 4096, 800, 748},  // twelve tokens a second
        {780, 80.0, 1200, 800, 400},  // capped by the context
        {0, 80.0, 4096, 15, 256},     // no audio
        {300, 0.0, 4096, 315, 300},   // no audio rate: one token per position
        {100, 80.0, 300, 400, 0},     // never negative
    };
    for (const auto &b : budgets) {
        EXPECT_EQ(qa::decode_budget(b.T_enc, b.ms, b.n_ctx, b.T_prompt), b.want) << b.T_enc << " " << b.n_ctx;
    }
    // The length starts at 1024 and doubles until it covers the need, then the context caps it. So
    // 1025 gives 2048, 9000 gives 16384 or, in a context of 10000, 10000, and 300 gives 512
    // because the context is smaller than the first step.
    const struct {
        int64_t need;
        int n_ctx, want;
    } lengths[] = {{1, 4096, 1024}, {1024, 4096, 1024}, {1025, 4096, 2048}, {5000, 65536, 8192},
                   {9000, 65536, 16384}, {9000, 10000, 10000}, {300, 512, 512}};
    for (const auto &k : lengths) EXPECT_EQ(qa::kv_length_for(k.need, k.n_ctx), k.want) << k.need;
}

TEST(Qwen3AsrPrompt, AnswerHeader) {
    // The text is what follows the marker, with its leading space kept, or the whole answer
    // without a marker. A code needs "language ", one space, and a name from the table; white
    // space is dropped after the name but not before it. A header that doesn't fit loses the code
    // and is still cut off. With a language sent, the code stays empty whatever the header says.
    const struct {
        const char *name;
        std::string text;
        bool language_sent;
        std::string full, code;
    } cases[] = {
        {"German header", "language German<asr_text>Guten Tag.", false, "Guten Tag.", "de"},
        {"newline before the marker", "language English\n<asr_text> hi", false, " hi", "en"},
        {"spaces and tab before the marker", "language Filipino \t<asr_text>x", false, "x", "fil"},
        {"leading space before the name", "language  German<asr_text>x", false, "x", ""},
        {"name outside the table", "language Klingon<asr_text>Qapla'", false, "Qapla'", ""},
        {"header without the word", "German<asr_text>x", false, "x", ""},
        {"no marker", "just text", false, "just text", ""},
        {"language sent, no marker", "language German plain", true, "language German plain", ""},
        {"language sent, header ignored", "language German<asr_text>x", true, "x", ""},
        {"empty", "", false, "", ""},
    };
    for (const auto &c : cases) {
        const qa::ParsedAnswer a = qa::parse_answer(c.text, c.language_sent);
        EXPECT_EQ(a.full_text, c.full) << c.name;
        EXPECT_EQ(a.language, c.code) << c.name;
    }
}

} // namespace
} // namespace tolva::test::qwen3_asr
