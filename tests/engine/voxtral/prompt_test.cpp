// The three prompt kinds: the instruction a run's parameters choose, and the ids of transcription
// (with and without a language hint) and instruction prompts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "arch/voxtral/prompt.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::voxtral {
namespace {

namespace vx = transcribe::voxtral;

// No merge rule of the fixture touches these texts, so each byte is its own piece (id = byte value).
std::vector<int32_t> bytes_of(const std::string &text) { return std::vector<int32_t>(text.begin(), text.end()); }

// Gives each test its own model loaded header only, which is enough for building prompts: they
// need the vocabulary, the special ids and the hyperparameters but no weights. Members are
// destroyed in reverse order, so the model goes before the directory that holds its file.
class VoxtralPrompt : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so model() is not reached with an
    // empty pointer.
    void SetUp() override {
        ASSERT_TRUE(write_model(dir_.file("m.gguf"), recipe_, nullptr));
        ASSERT_EQ(load_model(dir_.file("m.gguf"), model_, true), 0);
    }
    const vx::VoxtralModel &model() const { return static_cast<const vx::VoxtralModel &>(*model_); }
    // Looks the piece up in the recipe's vocabulary, independently of the special ids the model
    // stored when it loaded.
    int32_t id(const char *piece) const { return vocab_of(recipe_).id(piece); }

    ModelRecipe recipe_;
    TempDir dir_;
    ModelPtr model_;
};

// The return value says whether the run takes an instruction prompt at all; the text is what goes
// into it. Transcription ignores a prompt it is given, and an instruct run without a prompt
// reports false.
TEST(VoxtralInstruction, ChosenFromTheRunParameters) {
    const struct {
        const char *name;
        int32_t task;
        const char *target, *prompt;
        bool applies;
        const char *text;
    } cases[] = {
        {"transcription", TRANSCRIBE_TASK_TRANSCRIBE, "fr", "ignored", false, ""},
        {"pt names Portuguese", TRANSCRIBE_TASK_TRANSLATE, "pt", nullptr, true, "Translate this to Portuguese."},
        {"hi names Hindi", TRANSCRIBE_TASK_TRANSLATE, "hi", nullptr, true, "Translate this to Hindi."},
        {"pt-BR is used as the name", TRANSCRIBE_TASK_TRANSLATE, "pt-BR", nullptr, true, "Translate this to pt-BR."},
        {"a name as given", TRANSCRIBE_TASK_TRANSLATE, "Basque", nullptr, true, "Translate this to Basque."},
        {"no target: English", TRANSCRIBE_TASK_TRANSLATE, nullptr, nullptr, true, "Translate this to English."},
        {"empty target: English", TRANSCRIBE_TASK_TRANSLATE, "", nullptr, true, "Translate this to English."},
        {"instruction unchanged", TRANSCRIBE_TASK_INSTRUCT, "de", "  Summarise it ", true, "  Summarise it "},
        {"instruct without a prompt", TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, false, ""},
    };
    for (const auto &c : cases) {
        transcribe_run_params p{};
        p.struct_size = sizeof(p);
        p.task = c.task;
        p.target_language = c.target;
        p.prompt = c.prompt;
        // Starting from old text shows that the output is cleared even when the function returns
        // false.
        std::string text = "stale";
        EXPECT_EQ(vx::instruct_instruction(&p, text), c.applies) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    std::string text;
    // Null parameters mean a plain transcription, so no instruction applies.
    EXPECT_FALSE(vx::instruct_instruction(nullptr, text));
}

TEST_F(VoxtralPrompt, TranscriptionWithAndWithoutALanguageHint) {
    const int32_t A = model().hp.audio_token_id;
    // Three ids come before the audio, then five placeholders and [/INST]. Both halves of the test
    // build on these nine ids.
    const std::vector<int32_t> head = {id("<s>"), id("[INST]"), id("[BEGIN_AUDIO]"), A, A, A, A, A, id("[/INST]")};
    // Null and an empty string must both count as no hint. The cast gives the two list elements
    // one type, without which the loop's list would not compile.
    for (const char *language : {static_cast<const char *>(nullptr), ""}) {
        vx::Prompt p;
        ASSERT_EQ(vx::build_transcription_prompt(model(), language, 5, p), 0);
        std::vector<int32_t> want = head;
        want.push_back(id("[TRANSCRIBE]"));
        EXPECT_EQ(p.ids, want) << "no hint for " << (language ? "an empty language" : "no language");
        // prefix counts the ids before the first placeholder and suffix those after the last one,
        // here [/INST] and [TRANSCRIBE].
        EXPECT_EQ(p.prefix, 3);
        EXPECT_EQ(p.suffix, 2);
    }
    vx::Prompt p;
    ASSERT_EQ(vx::build_transcription_prompt(model(), "fr", 5, p), 0);
    std::vector<int32_t> want = head;
    for (int32_t b : bytes_of("lang:fr")) want.push_back(b);
    want.push_back(id("[TRANSCRIBE]"));
    EXPECT_EQ(p.ids, want) << "the hint sits between [/INST] and [TRANSCRIBE]";
    EXPECT_EQ(p.prefix, 3);
    // "lang:fr" adds seven ids, one a byte, to the two control tokens. The next check then adds up
    // to 3 + 5 + 9 = 17.
    EXPECT_EQ(p.suffix, 2 + 7);
    EXPECT_EQ(static_cast<int64_t>(p.ids.size()), p.prefix + 5 + p.suffix);
}

// Here the text stands before [/INST] and no [TRANSCRIBE] follows, the reverse of where a language
// hint goes.
TEST_F(VoxtralPrompt, InstructionPromptsAndControlTokensInThem) {
    const int32_t A = model().hp.audio_token_id;
    vx::Prompt p;
    ASSERT_EQ(vx::build_instruct_prompt(model(), "Sum it up.", 3, p), 0);
    std::vector<int32_t> want = {id("<s>"), id("[INST]"), id("[BEGIN_AUDIO]"), A, A, A};
    for (int32_t b : bytes_of("Sum it up.")) want.push_back(b);
    want.push_back(id("[/INST]"));
    EXPECT_EQ(p.ids, want);
    EXPECT_EQ(p.prefix, 3);
    // Ten bytes of text and the closing [/INST].
    EXPECT_EQ(p.suffix, 10 + 1);

    LogCapture log;
    vx::Prompt refused;
    // Text that spells out a control token is refused with an error and not encoded. The capture
    // has to exist before this call to see the message.
    EXPECT_EQ(vx::build_instruct_prompt(model(), "say [TRANSCRIBE] twice", 3, refused), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text"));
}

} // namespace
} // namespace tolva::test::voxtral
