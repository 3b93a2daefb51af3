// The Granite prompt: the instruction of every task and variant, vocabulary terms, the chat and plain
// forms, the transcript prefix, and the task combinations the family refuses.
#include <gtest/gtest.h>

#include "arch/granite_speech/prompt.h"
#include "arch/granite_speech/result.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech {
namespace {

namespace gr = transcribe::granite;

// The chat form needs two things: a template that names the role pieces, as this one does, and a
// vocabulary that holds them. The plain prompt test takes away one at a time.
const std::string kChat = "{% if m.role %}<|start_of_role|>{{ m.role }}<|end_of_role|>{% endif %}";
constexpr const char *kPlus = "granite-speech-4.1-2b-plus";
constexpr const char *kDefault = "can you transcribe the speech into a written format?";

// A constructor cannot use the ASSERT macros, which return from the function, so a failed load is
// only recorded here. Each test must therefore check model against null before it calls m(), which
// dereferences the pointer and casts without a check.
struct Header {
    ModelPtr model;
    explicit Header(const ModelRecipe &recipe) { EXPECT_EQ(load_recipe(recipe, model, true), TRANSCRIBE_OK); }
    const gr::GraniteModel &m() const { return static_cast<const gr::GraniteModel &>(*model); }
};

// Speaker diarization is switched on so that the diarize cases reach the prompt choice instead of
// being dropped for a missing capability. An empty variant leaves the recipe's own value in place.
ModelRecipe chat_recipe(const std::string &variant = "") {
    ModelRecipe r;
    r.overrides["tokenizer.chat_template"] = kChat;
    r.overrides["stt.capability.speaker_diarization"] = true;
    if (!variant.empty()) r.overrides["stt.variant"] = variant;
    return r;
}

// p.vocabulary points into the buffer of vocab, and the terms themselves are plain pointers, so p
// may be used only while this object and the strings live. The case tables build their Params in
// place and loop over them by reference, which keeps those pointers right.
struct Params {
    transcribe_run_params p;
    std::vector<const char *> vocab;
    // In the tables below, task 0 transcribes and 1 translates; timestamps 1 is auto, 2 segment
    // and 3 word; diarize 1 is off and 2 is on.
    Params(int task, int timestamps, int diarize, const char *target = nullptr, std::vector<const char *> terms = {},
           const char *prefix = nullptr)
        : vocab(std::move(terms)) {
        // Must come before the assignments, which then land on top of whatever the init call sets.
        transcribe_run_params_init(&p);
        p.task = task;
        p.timestamps = timestamps;
        p.diarize = diarize;
        p.target_language = target;
        // data() of an empty vector need not be null, so the case without terms is passed as an
        // explicit null with a count of zero.
        p.vocabulary = vocab.empty() ? nullptr : vocab.data();
        p.n_vocabulary = static_cast<int32_t>(vocab.size());
        p.prefix = prefix;
    }
};

std::vector<int32_t> encoded(const gr::GraniteModel &m, const std::string &text) {
    std::vector<int32_t> ids;
    // EXPECT is used because the function returns a value, which rules out ASSERT. After a failed
    // encode the ids are still returned, and the comparison in the test fails as well.
    EXPECT_EQ(m.vocab.encode(text, ids), 0);
    return ids;
}

// The chat form's suffix for an instruction: each piece encoded by itself.
std::vector<int32_t> chat_suffix(const gr::GraniteModel &m, const std::string &instruction) {
    // The control tokens are pushed as ids from m.chat rather than encoded from text. Encoding the
    // joined string instead could merge text across the borders between pieces and give other ids.
    std::vector<int32_t> ids = encoded(m, instruction);
    ids.push_back(m.chat.end_of_text);
    for (int32_t id : encoded(m, "\n")) ids.push_back(id);
    ids.push_back(m.chat.start_of_role);
    for (int32_t id : encoded(m, "assistant")) ids.push_back(id);
    ids.push_back(m.chat.end_of_role);
    return ids;
}

TEST(GraniteSpeechPrompt, EachTaskAndVariantGivesItsInstruction) {
    const std::string timestamps = " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing "
                                   "the end time in centiseconds, e.g. hello [T:45] world [T:82]";
    // The rows also fix how inputs are normalized. The terms foo, empty, bar become "foo, bar", so
    // an empty term leaves no stray comma. DE and Deu both give German, and zh-CN gives Mandarin.
    // With translation the 2b variant keeps the terms, while the default variant drops them and
    // warns with their count.
    const struct {
        const char *name;
        std::string variant;
        Params params;
        std::string instruction;
        std::string warning; // a fragment; empty for none
    } cases[] = {
        {"default variant", "", Params(0, 0, 0), kDefault, ""},
        {"2b", "granite-speech-4.1-2b", Params(0, 0, 0), "transcribe the speech with proper punctuation and capitalization.", ""},
        {"plus", kPlus, Params(0, 0, 0), std::string(" ") + kDefault, ""},
        {"plus with terms", kPlus, Params(0, 0, 0, nullptr, {"foo", "", "bar"}),
         " Can you transcribe the speech into a written format? Keywords: foo, bar", ""},
        {"terms", "", Params(0, 0, 0, nullptr, {"foo"}), std::string(kDefault) + " Keywords: foo", ""},
        {"translate DE", "", Params(1, 0, 0, "DE"), "translate the speech to German.", ""},
        {"translate Deu", "", Params(1, 0, 0, "Deu"), "translate the speech to German.", ""},
        {"translate zh-CN", "", Params(1, 0, 0, "zh-CN"), "translate the speech to Mandarin.", ""},
        {"translate with terms elsewhere", "", Params(1, 0, 0, "fr", {"foo", "bar"}), "translate the speech to French.",
         "granite: vocabulary is not supported with translation on this variant; ignoring 2 term(s)"},
        {"translate with terms on 2b", "granite-speech-4.1-2b", Params(1, 0, 0, "fr", {"foo"}),
         "translate the speech to French. Keywords: foo", ""},
        {"word timestamps", "", Params(0, 3, 0), timestamps, ""},
        {"word timestamps with terms", "", Params(0, 3, 0, nullptr, {"foo"}), timestamps,
         "granite: vocabulary applies to plain transcription only (not word timestamps or speaker attribution); "
         "ignoring 1 term(s)"},
        {"speaker attribution", "", Params(0, 0, 2), gr::k_saa_instruction, ""},
        {"diarize off", "", Params(0, 0, 1), kDefault, ""},
    };
    for (const auto &c : cases) {
        // The variant is fixed when the model is loaded, so each case needs a model of its own.
        Header h(chat_recipe(c.variant));
        ASSERT_NE(h.model, nullptr);
        std::vector<int32_t> prefix, suffix;
        // Created after the load and just before the build, so that a matching warning speaks for
        // the prompt code and not for the loader.
        LogCapture log;
        ASSERT_EQ(gr::build_granite_affixes(h.m(), &c.params.p, 100, prefix, suffix), TRANSCRIBE_OK) << c.name;
        EXPECT_EQ(suffix, chat_suffix(h.m(), c.instruction)) << c.name;
        // A row with an empty fragment skips this check; it does not claim that nothing was
        // logged.
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, c.warning)) << c.name;
        }
        // The system turn and the start of the user turn before the audio.
        const std::string system = c.variant == kPlus
                                       ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou "
                                         "are Granite, developed by IBM. You are a helpful AI assistant"
                                       : "You are a helpful assistant. Please ensure responses are professional, "
                                         "accurate, and safe.";
        // The expected ids run: system role header, system text, end of text, newline, user role
        // header. The audio follows directly, and the suffix checked above comes after it.
        std::vector<int32_t> want = {h.m().chat.start_of_role};
        // The list has one element, so the outer loop runs once and adds the ids of the role name.
        for (const std::string &piece : {std::string("system")}) for (int32_t id : encoded(h.m(), piece)) want.push_back(id);
        want.push_back(h.m().chat.end_of_role);
        // The system text is encoded in one call, including the newlines inside the plus variant's
        // text. Splitting it at those newlines could change the ids.
        for (int32_t id : encoded(h.m(), system)) want.push_back(id);
        want.push_back(h.m().chat.end_of_text);
        for (int32_t id : encoded(h.m(), "\n")) want.push_back(id);
        want.push_back(h.m().chat.start_of_role);
        for (int32_t id : encoded(h.m(), "user")) want.push_back(id);
        want.push_back(h.m().chat.end_of_role);
        EXPECT_EQ(prefix, want) << c.name;
    }
}

TEST(GraniteSpeechPrompt, RefusedTasksGiveTheirStatusAndMessage) {
    Header h(chat_recipe());
    ASSERT_NE(h.model, nullptr);
    // A null and an empty target are refused with the same message. The region of de-DE is not
    // stripped to find German, although zh-CN passes in the test above, so a regional code has to
    // be known as it stands.
    const struct {
        const char *name;
        Params params;
        std::string message;
    } cases[] = {
        {"no target", Params(1, 0, 0), "granite: translate task requires --target-language"},
        {"empty target", Params(1, 0, 0, ""), "granite: translate task requires --target-language"},
        {"regional target", Params(1, 0, 0, "de-DE"), "granite: target_language 'de-DE' is not advertised"},
        {"words and speakers", Params(0, 3, 2),
         "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
        {"prefix with word times", Params(0, 3, 0, nullptr, {}, "Hello"),
         "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
         "attribution)"},
        {"prefix with speakers", Params(0, 0, 2, nullptr, {}, "Hello"),
         "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
         "attribution)"},
    };
    for (const auto &c : cases) {
        std::vector<int32_t> prefix, suffix;
        // A new capture for each case keeps a message from an earlier row from satisfying a later
        // one; the last two rows expect the same text.
        LogCapture log;
        EXPECT_EQ(gr::build_granite_affixes(h.m(), &c.params.p, 100, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARG)
            << c.name;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
    }
    // A control piece in the prefix is refused by the plain-text check.
    std::vector<int32_t> prefix, suffix;
    // The prefix is the spelling of the token that closes a turn. Read as that token, it would end
    // the assistant turn before the transcript starts. Only the status is checked here, not the
    // message.
    const Params smuggled(0, 0, 0, nullptr, {}, "<|end_of_text|>");
    EXPECT_EQ(gr::build_granite_affixes(h.m(), &smuggled.p, 100, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GraniteSpeechPrompt, ThePrefixFollowsTheAssistantTurnAndTermsCountTheirTokens) {
    Header h(chat_recipe());
    ASSERT_NE(h.model, nullptr);
    std::vector<int32_t> prefix, suffix;
    const Params with_prefix(0, 0, 0, nullptr, {}, "Hello");
    ASSERT_EQ(gr::build_granite_affixes(h.m(), &with_prefix.p, 100, prefix, suffix), TRANSCRIBE_OK);
    // The prefix ids come after the assistant header, so the model continues the given text as its
    // own answer.
    std::vector<int32_t> want = chat_suffix(h.m(), kDefault);
    for (int32_t id : encoded(h.m(), "Hello")) want.push_back(id);
    EXPECT_EQ(suffix, want);

    const Params terms(0, 0, 0, nullptr, {"foo", "bar"});
    // Starts at a value no count can have, so a build that leaves it unset fails the comparison
    // below. The expected count covers the whole addition, with its leading space, the word
    // Keywords and the separators, not just the terms.
    int64_t used = -1;
    ASSERT_EQ(gr::build_granite_affixes(h.m(), &terms.p, 100, prefix, suffix, &used), TRANSCRIBE_OK);
    EXPECT_EQ(used, static_cast<int64_t>(encoded(h.m(), " Keywords: foo, bar").size()));
    // No room: the terms are left out.
    ASSERT_EQ(gr::build_granite_affixes(h.m(), &terms.p, 0, prefix, suffix, &used), TRANSCRIBE_OK);
    // The same vectors have been through three builds by now, so this equality also shows that a
    // build replaces their contents instead of appending. Having no room for the terms is not an
    // error: the status stays OK.
    EXPECT_EQ(suffix, chat_suffix(h.m(), kDefault));
}

TEST(GraniteSpeechPrompt, WithoutRolePiecesThePromptIsPlainAndCarriesNoPrefix) {
    for (bool roles_in_template : {false, true}) {
        ModelRecipe recipe = chat_recipe();
        // The first pass keeps the role tokens in the vocabulary but the template does not name
        // them. The second keeps the template but leaves out the end-of-role token. Either gap is
        // enough to fall back to the plain form.
        if (!roles_in_template) recipe.overrides["tokenizer.chat_template"] = std::string("{{ m.content }}");
        else recipe.specials = {"<|end_of_text|>", "<|pad|>", "<|audio|>", "<|start_of_role|>"}; // no end of role
        Header h(recipe);
        ASSERT_NE(h.model, nullptr);
        std::vector<int32_t> prefix, suffix;
        const Params with_prefix(0, 0, 0, nullptr, {}, "Hello");
        ASSERT_EQ(gr::build_granite_affixes(h.m(), &with_prefix.p, 100, prefix, suffix), TRANSCRIBE_OK);
        EXPECT_EQ(prefix, encoded(h.m(), "USER: "));
        // The plain suffix is encoded as one string, unlike the chat suffix. The prefix "Hello" is
        // missing from it, yet the build succeeds, so in this form a prefix is dropped and not
        // refused.
        EXPECT_EQ(suffix, encoded(h.m(), std::string(kDefault) + "\n ASSISTANT:"));
    }
}

TEST(GraniteSpeechPrompt, RunValidateRefusesWhatNoPromptCanAsk) {
    ModelRecipe recipe;
    recipe.overrides["stt.capability.speaker_diarization"] = true;
    Header h(recipe);
    ASSERT_NE(h.model, nullptr);
    SessionPtr s = new_session(h.model.get());
    ASSERT_NE(s, nullptr);
    // Speakers combined with segment times have a status of their own, distinct from the invalid
    // argument of the other refusals, while auto times leave the choice open and pass.
    const struct {
        const char *name;
        Params params;
        int status;
    } cases[] = {
        {"plain", Params(0, 0, 0), TRANSCRIBE_OK},
        {"prefix", Params(0, 0, 0, nullptr, {}, "Hello"), TRANSCRIBE_OK},
        {"prefix with word times", Params(0, 3, 0, nullptr, {}, "Hello"), TRANSCRIBE_ERR_INVALID_ARG},
        {"prefix with speakers", Params(0, 0, 2, nullptr, {}, "Hello"), TRANSCRIBE_ERR_INVALID_ARG},
        {"speakers when translating", Params(1, 0, 2, "de"), TRANSCRIBE_ERR_INVALID_ARG},
        {"speakers with segment times", Params(0, 2, 2), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
        {"speakers with auto times", Params(0, 1, 2), TRANSCRIBE_OK},
        {"translation alone", Params(1, 0, 0, "de"), TRANSCRIBE_OK},
    };
    for (const auto &c : cases) EXPECT_EQ(gr::run_validate(s.get(), &c.params.p), c.status) << c.name;
    EXPECT_EQ(gr::run_validate(s.get(), nullptr), TRANSCRIBE_OK);
    // cases[2] is the prefix with word times, which is refused when there is a session, so OK here
    // comes from the null session alone. The index depends on the order of the table.
    EXPECT_EQ(gr::run_validate(nullptr, &cases[2].params.p), TRANSCRIBE_OK);
}

} // namespace
} // namespace tolva::test::granite_speech
