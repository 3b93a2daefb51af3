// transcribe_tokenize and the prompting check of transcribe_run, end to end through a GGUF file
// loaded by the engine: a tiny family whose model is just a tokenizer.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "core/loader.h"
#include "log_capture.h"
#include "core/model.h"
#include "core/session.h"
#include "temp_dir.h"
#include "blocks/tokenizer.h"
#include "transcribe.h"

namespace {

// This name is written to the file as general.architecture and also registered in kArch; the two
// must agree for the loader to pick the hooks below.
constexpr const char *kFamily = "tolva_text_test";

// Exposes its tokenizer through the virtual accessor, which is how the engine reaches it for
// transcribe_tokenize and for the check of prompting text.
struct TextModel : transcribe_model {
    transcribe::Tokenizer tok;
    const transcribe::Tokenizer *tokenizer() const override { return &tok; }
};

int g_runs = 0; // family runs that got past the engine's checks

// Builds the model from the header alone. Until release() the unique_ptr owns it, so a tokenizer
// that fails to load returns its status, frees the half-built model and leaves *out unset.
int load_header(transcribe::Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    auto model = std::make_unique<TextModel>();
    model->arch = transcribe::find_arch(loader.architecture.c_str());
    if (int st = model->tok.load(loader.gguf)) return st;
    model->features = ~0ull; // accepts every kind of prompting text
    *out = model.release();
    return TRANSCRIBE_OK;
}
// The fixture file holds no tensors, so there is nothing to read and success is the whole job.
int load_weights(transcribe::Loader &, const transcribe_model_load_params *, transcribe_model *) {
    return TRANSCRIBE_OK;
}
// Hands a new session to the caller, who frees it with transcribe_session_free. It keeps a plain
// pointer to the model, so the model has to outlive it.
int init_context(transcribe_model *model, const transcribe_session_params *, transcribe_session **out) {
    auto *session = new transcribe_session;
    session->model = model;
    *out = session;
    return TRANSCRIBE_OK;
}
// Ignores the audio and the parameters; the counter is the sole trace that the engine let a run
// through.
int run(transcribe_session *, const float *, int, const transcribe_run_params *) {
    ++g_runs;
    return TRANSCRIBE_OK;
}

const transcribe::Arch kArch = {kFamily, load_header, load_weights, init_context, run};

const std::string kByteSpace = "\xC4\xA0"; // the byte-level space

// Byte-level vocabulary: "h","e","l","o"," " (as Ġ), "ll", "Ġh", "Ġhe", "Ġhell", "Ġhello", "<|endoftext|>", "x".
std::string write_model(const tolva::test::TempDir &dir, const std::string &name,
                        const std::vector<std::string> &merges) {
    tolva::test::GgufFixture f;
    f.str("general.architecture", kFamily);
    f.str("tokenizer.ggml.model", "gpt2").str("tokenizer.ggml.pre", "gpt2");
    f.strings("tokenizer.ggml.tokens", {"h", "e", "l", "o", kByteSpace, "ll", kByteSpace + "h", kByteSpace + "he",
                                        kByteSpace + "hell", kByteSpace + "hello", "<|endoftext|>", "x"});
    // The merges come from the caller so that a test can write a broken list with an otherwise
    // valid header.
    f.strings("tokenizer.ggml.merges", merges);
    // Id 10 is the position of "<|endoftext|>" in the token list above, and it is the id that the
    // refusal messages quote.
    f.u32("tokenizer.ggml.eos_token_id", 10);
    const std::string path = dir.file(name);
    // EXPECT is needed here because the fatal ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(f.write(path));
    return path;
}

// List order is merge rank. For " hello", "ll" forms first, then the space takes h, e, ll and o in
// turn until id 9 is left. No rule joins "h e" without the space, so a leading "hello" stays as h,
// e, ll, o.
const std::vector<std::string> kMerges = {"l l", kByteSpace + " h", kByteSpace + "h e", kByteSpace + "he ll",
                                          kByteSpace + "hell o"};

class TokenizeApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The family must be registered before the load, which looks it up by the architecture
        // name in the file.
        transcribe::register_test_arch(&kArch);
        ASSERT_EQ(transcribe_model_load_file(write_model(dir, "text.gguf", kMerges).c_str(), nullptr, &model),
                  TRANSCRIBE_OK);
    }
    // Runs before the members are destroyed, so the model is freed while its temporary directory
    // still exists.
    void TearDown() override { transcribe_model_free(model); }

    tolva::test::TempDir dir;
    transcribe_model *model = nullptr;
};

TEST_F(TokenizeApi, EncodesThroughTheModelsTokenizer) {
    int ids[8] = {0};
    // The first word has no space and gives 0, 1, 5, 3; the second, with its space, is the single
    // id 9. That makes five ids in a buffer of eight.
    ASSERT_EQ(transcribe_tokenize(model, "hello hello", ids, 8), 5);
    EXPECT_EQ(std::vector<int>(ids, ids + 5), (std::vector<int>{0, 1, 5, 3, 9}));
    EXPECT_EQ(transcribe_tokenize(model, "", ids, 0), 0);
    // Zero tokens fit into zero capacity, so a null buffer is accepted when the capacity is 0.
    EXPECT_EQ(transcribe_tokenize(model, "", nullptr, 0), 0);
}

TEST_F(TokenizeApi, TooSmallABufferGivesTheNegativeCountAndWritesNothing) {
    int ids[4] = {-1, -1, -1, -1};
    // The result is minus the count needed, so a caller can measure first and allocate 5 slots
    // afterwards. The -1 fill shows that not even the two ids that would fit are written.
    EXPECT_EQ(transcribe_tokenize(model, "hello hello", ids, 2), -5);
    EXPECT_EQ(std::vector<int>(ids, ids + 4), (std::vector<int>{-1, -1, -1, -1}));
    EXPECT_EQ(transcribe_tokenize(model, "hello hello", ids, -1), -5);
    // A null buffer with a positive capacity is an argument error and does not count as a way to
    // ask for the size.
    EXPECT_EQ(transcribe_tokenize(model, "hello hello", nullptr, 10), INT_MIN);
}

TEST_F(TokenizeApi, FailuresGiveTheSmallestInt) {
    int ids[8];
    // INT_MIN stands apart from the negative counts, so a caller must test for it before negating
    // the result.
    EXPECT_EQ(transcribe_tokenize(nullptr, "hello", ids, 8), INT_MIN);
    EXPECT_EQ(transcribe_tokenize(model, nullptr, ids, 8), INT_MIN);

    tolva::test::LogCapture log;
    // The text ends after two bytes of a three-byte character. Tokenizer::encode throws on such
    // input; the C interface has to turn that into a return value and a log line.
    EXPECT_EQ(transcribe_tokenize(model, "hello \xE2\x82", ids, 8), INT_MIN); // malformed UTF-8
    EXPECT_EQ(log.count_containing("transcribe_tokenize"), 1u);
    EXPECT_EQ(log.count_containing("transcribe::unicode: malformed UTF-8 (3-byte)"), 1u);

    EXPECT_EQ(transcribe_tokenize(model, "hello\xC3\xA9", ids, 8), INT_MIN); // 'é' has no byte pieces
    EXPECT_EQ(log.count_containing("tokenizer.encode: byte-fallback piece not in vocab"), 1u);

    transcribe_model bare; // a model without a tokenizer
    EXPECT_EQ(transcribe_tokenize(&bare, "hello", ids, 8), INT_MIN);
}

TEST_F(TokenizeApi, ABrokenMergeListFailsTheLoad) {
    tolva::test::LogCapture log;
    transcribe_model *broken = nullptr;
    // The first merge is well formed and the second has no space, so the message says merge 1,
    // counting from zero. The tokenizer's status becomes the result of the whole load.
    EXPECT_EQ(transcribe_model_load_file(write_model(dir, "broken.gguf", {"l l", "hello"}).c_str(), nullptr, &broken),
              TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(broken, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge 1 has no space separator: \"hello\""));
}

TEST_F(TokenizeApi, RunRefusesSpecialTokensInPromptingText) {
    transcribe_session *session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
    const std::vector<float> audio(1600, 0.0f);
    // Initialised once for all cases. This works because each round sets the vocabulary, its
    // count, the prompt and the prefix again, so nothing carries over from the round before.
    transcribe_run_params params;
    transcribe_run_params_init(&params);

    struct Case {
        const char *term;
        const char *prompt;
        const char *prefix;
        int status;
        const char *label;
    } cases[] = {
        {"hello", "hello there", "hel", TRANSCRIBE_OK, nullptr},
        {"<|endoftext|>", nullptr, nullptr, TRANSCRIBE_ERR_INVALID_ARG, "vocabulary"},
        {"hello", "say <|endoftext|>", nullptr, TRANSCRIBE_ERR_INVALID_ARG, "prompt"},
        {nullptr, nullptr, "<|endoftext|>", TRANSCRIBE_ERR_INVALID_ARG, "prefix"},
        {"[x]", "<x>", "[hello]", TRANSCRIBE_OK, nullptr}, // brackets around ordinary pieces
    };
    for (const auto &c : cases) {
        tolva::test::LogCapture log;
        // The array belongs to the loop body and params only points to it, so it has to stay alive
        // until transcribe_run returns.
        const char *vocabulary[] = {c.term};
        params.vocabulary = c.term ? vocabulary : nullptr;
        params.n_vocabulary = c.term ? 1 : 0;
        params.prompt = c.prompt;
        params.prefix = c.prefix;
        // Comparing against a snapshot keeps the check independent of earlier runs. The difference
        // must be 0 for refused text: the engine checks before it calls the family.
        const int runs = g_runs;
        EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &params), c.status);
        EXPECT_EQ(g_runs - runs, c.status == TRANSCRIBE_OK ? 1 : 0);
        if (c.label != nullptr) {
            EXPECT_EQ(log.count_containing(std::string(c.label) + " contains the control token \"<|endoftext|>\" (id 10)"),
                      1u)
                << c.label;
        }
    }
    // The session points to the model, so it goes first; TearDown frees the model afterwards.
    transcribe_session_free(session);
}

} // namespace
