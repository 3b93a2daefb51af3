// Language identification: label tables, the allowed set, the softmax in double and candidate order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "log_capture.h"
#include "core/langid.h"
#include "test_families.h"
#include "transcribe.h"

namespace {

using tolva::test::LogCapture;

// One row of the table test: the three lists handed to the label builder, the status it must
// return and a text its error log must contain. A null message marks a row that must succeed, and
// skips both the log check and the check that nothing was built.
struct LabelCase {
    std::vector<std::string> codes, names, aliases;
    int status;
    const char *message; // expected error, or null
};

// Status 4 is the refusal in each failing row. The alias rows pin the rules: both sides of '='
// must be non-empty, the right side must be a code and not another alias ("b=a" fails though a is
// an alias), and the left side must be new among codes and aliases.
TEST(LangidLabels, TableChecks) {
    const LabelCase cases[] = {
        {{"en", "de"}, {"English", "German"}, {"english=en"}, 0, nullptr},
        {{}, {}, {}, 4, "ecapa: label table: 0 codes vs 0 names"},
        {{"en", "de"}, {"English"}, {}, 4, "ecapa: label table: 2 codes vs 1 names"},
        {{"en", ""}, {"English", "?"}, {}, 4, "ecapa: label table: empty code at index '1'"},
        {{"en", "de", "en"}, {"a", "b", "c"}, {}, 4, "ecapa: label table: duplicate code 'en'"},
        {{"en"}, {"English"}, {"=en"}, 4, "ecapa: label table: malformed alias (want alias=code) '=en'"},
        {{"en"}, {"English"}, {"english"}, 4, "ecapa: label table: malformed alias (want alias=code) 'english'"},
        {{"en"}, {"English"}, {"english="}, 4, "ecapa: label table: malformed alias (want alias=code) 'english='"},
        {{"en"}, {"English"}, {"fr=xx"}, 4, "ecapa: label table: alias names an unknown code 'fr=xx'"},
        {{"en"}, {"English"}, {"a=en", "b=a"}, 4, "ecapa: label table: alias names an unknown code 'b=a'"},
        {{"en", "de"}, {"a", "b"}, {"de=en"}, 4, "ecapa: label table: alias collides with a code or another alias 'de=en'"},
        {{"en", "de"}, {"a", "b"}, {"x=en", "x=de"}, 4, "ecapa: label table: alias collides with a code or another alias 'x=de'"},
    };
    for (const auto &c : cases) {
        // A fresh capture and a fresh table per row, so a message logged for one row cannot
        // satisfy the next.
        LogCapture log;
        transcribe::LangidLabels out;
        EXPECT_EQ(transcribe::build_langid_labels(c.codes, c.names, c.aliases, "ecapa", out), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
            // A refused table must come back without codes, even where the fault is only in an
            // alias and the codes themselves were fine.
            EXPECT_TRUE(out.codes.empty());
        }
    }
    // The same table object goes through a refused build and then a good one. Both lists hold
    // "english=en", so an alias kept from the refused build would show up as a collision in the
    // second.
    transcribe::LangidLabels l;
    ASSERT_EQ(transcribe::build_langid_labels({"en", "de"}, {"English", "German"}, {"english=en", "a=b=de"}, "t", l), 4)
        << "the first '=' splits: 'b=de' is no code";
    ASSERT_EQ(transcribe::build_langid_labels({"en", "de"}, {"English", "German"}, {"english=en"}, "t", l), 0);
    EXPECT_EQ(transcribe::label_index(l, "english"), 0);
    EXPECT_EQ(transcribe::label_index(l, "de"), 1);
    // Lookup is case-sensitive, and a null name is answered like an unknown one, with -1.
    EXPECT_EQ(transcribe::label_index(l, "DE"), -1);
    EXPECT_EQ(transcribe::label_index(l, nullptr), -1);
}

TEST(MaskedSoftmax, DoublePrecisionAndMask) {
    std::vector<double> p;
    // Half a unit apart at a large offset: 1 / (1 + e^0.5) and its complement, to double precision.
    transcribe::masked_softmax({1000.0f, 1000.5f}, nullptr, p);
    // Only the difference of 0.5 matters: 1 / (1 + 1.6487) = 0.3775. Exponentiating the logits as
    // they stand would overflow, since e^1000 exceeds the range of a double, and float arithmetic
    // could not meet a tolerance of 1e-15.
    EXPECT_NEAR(p[0], 0.3775406687981454, 1e-15);
    EXPECT_NEAR(p[1], 0.6224593312018546, 1e-15);
    // The masked logit of 50 would swallow the sum if it were counted. The output keeps one entry
    // per label, 0 where masked, and the two equal logits left give exactly 0.5 each, hence the
    // exact comparison.
    const std::vector<uint8_t> mask = {1, 0, 1};
    transcribe::masked_softmax({0.0f, 50.0f, 0.0f}, &mask, p);
    EXPECT_EQ(p, (std::vector<double>{0.5, 0.0, 0.5}));
}

class LangidFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The script is state shared with the fake family and outlives a test. Clearing it first
        // resets samples_seen, which later checks read as 0 to prove that the family was not
        // called.
        exec_test::langid_script() = {};
        model_ = exec_test::make_model(&exec_test::kLangidArch, TRANSCRIBE_ROLE_LANGID);
        ASSERT_EQ(transcribe_langid_session_init(model_, nullptr, &s_), 0);
    }
    void TearDown() override {
        transcribe_langid_session_free(s_);
        transcribe_model_free(model_);
    }
    // An empty list leaves the parameters as initialised, meaning no restriction. This helper
    // therefore cannot pass a list of length zero or a count without a list; tests of those fill
    // the parameters themselves.
    int run(int n, std::vector<const char *> allowed = {}) {
        transcribe_langid_params p;
        transcribe_langid_params_init(&p);
        if (!allowed.empty()) {
            p.allowed = allowed.data();
            p.n_allowed = static_cast<int>(allowed.size());
        }
        // Silence is enough, because the scores come from the script and only the length of the
        // audio matters.
        std::vector<float> audio(static_cast<size_t>(n), 0.0f);
        return transcribe_langid_run(s_, audio.data(), n, &p);
    }
    struct Candidate {
        std::string code;
        float p;
        bool operator==(const Candidate &) const = default;
    };
    // Candidates in the order the interface ranks them, with codes copied into strings. It expects
    // the result query to succeed even after a failed run, where the list is simply empty.
    std::vector<Candidate> candidates() {
        transcribe_langid_result r;
        transcribe_langid_result_init(&r);
        EXPECT_EQ(transcribe_langid_get_result(s_, &r), 0);
        std::vector<Candidate> out;
        for (int i = 0; i < r.n_candidates; ++i) {
            transcribe_langid_candidate c;
            transcribe_langid_candidate_init(&c);
            EXPECT_EQ(transcribe_langid_get_candidate(s_, i, &c), 0);
            out.push_back({c.code, c.p});
        }
        return out;
    }
    float mass() {
        transcribe_langid_result r;
        transcribe_langid_result_init(&r);
        EXPECT_EQ(transcribe_langid_get_result(s_, &r), 0);
        return r.allowed_mass;
    }
    transcribe_model *model_ = nullptr;
    transcribe_langid_session *s_ = nullptr;
};

// At 16 kHz the 500 ms minimum is 8000 samples and the 30 s maximum is 480000. One sample too few
// is refused before the family runs, so samples_seen stays 0, while 600000 samples are cut rather
// than refused.
TEST_F(LangidFixture, AudioLengthLimits) {
    exec_test::langid_script().logits = {1, 2, 3, 4};
    EXPECT_EQ(run(7999), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(exec_test::langid_script().samples_seen, 0);
    EXPECT_EQ(run(8000), 0);
    EXPECT_EQ(exec_test::langid_script().samples_seen, 8000);
    EXPECT_EQ(run(600000), 0);
    EXPECT_EQ(exec_test::langid_script().samples_seen, 480000) << "only the first 30 s are analysed";
}

TEST_F(LangidFixture, RankingOverAllLabels) {
    // Logits 0, ln 2, ln 4, ln 1 give 1/8, 2/8, 4/8, 1/8; en and es tie and keep label order.
    exec_test::langid_script().logits = {0.0f, std::log(2.0f), std::log(4.0f), 0.0f};
    ASSERT_EQ(run(16000), 0);
    const auto c = candidates();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].code, "fr");
    EXPECT_EQ(c[1].code, "de");
    EXPECT_EQ(c[2].code, "en");
    EXPECT_EQ(c[3].code, "es");
    EXPECT_NEAR(c[0].p, 0.5f, 1e-6);
    EXPECT_NEAR(c[2].p, 0.125f, 1e-6);
    // Equal logits must give identical probabilities, so this is compared exactly and not within a
    // tolerance.
    EXPECT_EQ(c[2].p, c[3].p);
    EXPECT_EQ(mass(), 1.0f) << "exactly 1 with every label allowed";
    transcribe_langid_candidate cand;
    transcribe_langid_candidate_init(&cand);
    ASSERT_EQ(transcribe_langid_get_candidate(s_, 1, &cand), 0);
    // The label is an index into the model's table, while the argument above is a rank. They agree
    // here because German is table entry 1 and also ranks second; the top candidate, fr, is label
    // 2.
    EXPECT_EQ(cand.label, 1);
    EXPECT_STREQ(cand.name, "German");
    EXPECT_FLOAT_EQ(cand.logit, std::log(2.0f));
    // Index 4 is one past the end, yet the call still returns 0. The struct still holds German
    // from the query above, so a null code shows that it was overwritten.
    ASSERT_EQ(transcribe_langid_get_candidate(s_, 4, &cand), 0);
    EXPECT_EQ(cand.code, nullptr) << "out of range: cleared";
}

TEST_F(LangidFixture, AllowedSubsetRenormalisesAndReportsItsShare) {
    exec_test::langid_script().logits = {0.0f, std::log(2.0f), std::log(4.0f), 0.0f};
    // "english" is an alias of en: listed twice, counted once.
    ASSERT_EQ(run(16000, {"english", "de", "en"}), 0);
    const auto c = candidates();
    ASSERT_EQ(c.size(), 2u);
    // With weights en 1 and de 2, the allowed sum is 3, giving 2/3 and 1/3, and the mass is 3 of
    // the full 8. Counting en twice would make the sum 4 and de only 1/2.
    EXPECT_EQ(c[0].code, "de");
    EXPECT_NEAR(c[0].p, 2.0f / 3.0f, 1e-6);
    EXPECT_EQ(c[1].code, "en");
    EXPECT_NEAR(c[1].p, 1.0f / 3.0f, 1e-6);
    EXPECT_NEAR(mass(), 3.0f / 8.0f, 1e-6) << "the share of the full distribution";
    // "deu" and "english" resolve to de and en, so four names cover the four labels. The mass must
    // then be exactly 1, not a sum that rounding could leave just beside it.
    ASSERT_EQ(run(16000, {"es", "fr", "deu", "english"}), 0);
    EXPECT_EQ(mass(), 1.0f) << "a list naming every label allows everything";
    EXPECT_EQ(candidates().size(), 4u);
}

TEST_F(LangidFixture, AllowedListChecks) {
    LogCapture log;
    exec_test::langid_script().logits = {1, 2, 3, 4};
    // One unknown name refuses the whole run, even beside a valid one. A null entry is a different
    // error, an invalid argument.
    EXPECT_EQ(run(16000, {"en", "xx"}), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "transcribe_langid_run: unknown language 'xx'"));
    EXPECT_EQ(run(16000, {"en", nullptr}), TRANSCRIBE_ERR_INVALID_ARG);
    const char *one[] = {"en"};
    transcribe_langid_params p;
    transcribe_langid_params_init(&p);
    p.allowed = one;
    p.n_allowed = 0;
    std::vector<float> audio(16000, 0.0f);
    EXPECT_EQ(transcribe_langid_run(s_, audio.data(), 16000, &p), TRANSCRIBE_ERR_INVALID_ARG) << "a list names a language";
    p.allowed = nullptr;
    p.n_allowed = 2; // without a list
    EXPECT_EQ(transcribe_langid_run(s_, audio.data(), 16000, &p), TRANSCRIBE_ERR_INVALID_ARG);
    // The count goes back to 0 so that the struct size is the only thing wrong in the next call.
    p.n_allowed = 0;
    p.struct_size = 16;
    EXPECT_EQ(transcribe_langid_run(s_, audio.data(), 16000, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
    // Default parameters leave the single NaN sample as the only reason to refuse.
    audio[3] = NAN;
    EXPECT_EQ(transcribe_langid_run(s_, audio.data(), 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(exec_test::langid_script().samples_seen, 0) << "no refused run reached the family";
}

TEST_F(LangidFixture, FamilyOutputIsChecked) {
    LogCapture log;
    // The family's output is checked for count before use, then for finite values; either fault is
    // a backend error, not a caller's error.
    exec_test::langid_script().logits = {1, 2, 3};
    EXPECT_EQ(run(16000), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_langid_run: 3 logits for 4 labels"));
    exec_test::langid_script().logits = {1, NAN, 3, 4};
    EXPECT_EQ(run(16000), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_langid_run: non-finite logit"));
    // After the refused outputs the result can still be read, but it holds no candidates.
    EXPECT_TRUE(candidates().empty());
}

TEST(LangidInterface, ModelQueries) {
    transcribe_model *m = exec_test::make_model(&exec_test::kLangidArch, TRANSCRIBE_ROLE_LANGID);
    transcribe_model *asr = exec_test::make_model(&exec_test::kSerialArch, TRANSCRIBE_ROLE_ASR);
    transcribe_langid_info info;
    transcribe_langid_info_init(&info);
    ASSERT_EQ(transcribe_langid_get_info(m, &info), 0);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.n_labels, 4);
    EXPECT_EQ(info.min_audio_ms, 500);
    EXPECT_EQ(info.max_audio_ms, 30000);
    // The role is checked first here: the struct is still valid, so only the speech-only model can
    // cause the refusal.
    EXPECT_EQ(transcribe_langid_get_info(asr, &info), TRANSCRIBE_ERR_ROLE_UNSUPPORTED);
    info.struct_size = 20;
    EXPECT_EQ(transcribe_langid_get_info(m, &info), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_STREQ(transcribe_langid_label_code(m, 3), "es");
    EXPECT_STREQ(transcribe_langid_label_name(m, 0), "English");
    EXPECT_EQ(transcribe_langid_label_code(m, 4), nullptr);
    EXPECT_EQ(transcribe_langid_label_code(m, -1), nullptr);
    EXPECT_EQ(transcribe_langid_label_code(asr, 0), nullptr);
    EXPECT_EQ(transcribe_langid_label_index(m, "deu"), 1);
    EXPECT_EQ(transcribe_langid_label_index(m, "xx"), -1);
    EXPECT_EQ(transcribe_langid_label_index(m, nullptr), -1);
    EXPECT_EQ(transcribe_langid_label_index(asr, "en"), -1);
    // Both attempts below must fail, so there is no session to free at the end.
    transcribe_langid_session *s = nullptr;
    EXPECT_EQ(transcribe_langid_session_init(asr, nullptr, &s), TRANSCRIBE_ERR_ROLE_UNSUPPORTED);
    transcribe_langid_session_params sp;
    transcribe_langid_session_params_init(&sp);
    sp.n_threads = -2;
    EXPECT_EQ(transcribe_langid_session_init(m, &sp, &s), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_model_free(m);
    transcribe_model_free(asr);
}

} // namespace
