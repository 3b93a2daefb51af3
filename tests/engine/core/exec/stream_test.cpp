// Streaming through the C interface on the scripted test families: checks, the stream state, the
// three stable-prefix methods, UTF-8 cuts, revisions and the change report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "core/stream.h"
#include "test_families.h"
#include "transcribe.h"

namespace {

using exec_test::AsrSession;
using exec_test::StreamStep;

// Owns one model and the session opened on it, and turns the C calls into short helpers. A test
// scripts the family through a(), calls begin(), then reads last_status and the returned update
// after each feed() or finalize().
class StreamFixture {
public:
    // features is a bit mask in which bit n stands for the feature constant n. It is written into
    // the model before the session is opened, so the session sees it from the start.
    explicit StreamFixture(const transcribe::Arch *arch, bool streaming = true, uint64_t features = 0) {
        model_ = exec_test::make_model(arch, TRANSCRIBE_ROLE_ASR, streaming);
        model_->features = features;
        if (transcribe_session_init(model_, nullptr, &session_) != 0) throw std::runtime_error("session");
    }
    // The session goes first because it holds a pointer to the model.
    ~StreamFixture() {
        transcribe_session_free(session_);
        transcribe_model_free(model_);
    }
    transcribe_session *s() { return session_; }
    // The downcast holds because the streaming families used here all open their sessions through
    // the scripted init_context, which allocates an AsrSession.
    AsrSession *a() { return static_cast<AsrSession *>(session_); }

    // The init call fills in the defaults, so a test departs from them in the policy and window
    // alone. Policy 0 commits while streaming, policy 1 holds everything back until finalize. A
    // window of 0 behaves as three agreeing hypotheses.
    int begin(int policy = 0, int window = 0, const transcribe_run_params *p = nullptr) {
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.commit_policy = policy;
        sp.agreement_window = window;
        return transcribe_stream_begin(session_, p, &sp);
    }
    // Plays the next scripted step. The family ignores the samples, but the engine checks them
    // first: they must be present, more than zero and free of NaN, hence four plain zeros. The
    // status goes to last_status so that the update can be the return value.
    transcribe_stream_update feed() {
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        const float x[4] = {0, 0, 0, 0};
        last_status = transcribe_stream_feed(session_, x, 4, &u);
        return u;
    }
    // Takes the next step of the same script that feed() reads, so a script lists its finalize
    // steps after the feeds.
    transcribe_stream_update finalize() {
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        last_status = transcribe_stream_finalize(session_, &u);
        return u;
    }
    std::string committed() { return text().first; }
    std::string tentative() { return text().second; }
    // Returns committed text first, tentative text second. Both are copied into strings, so a pair
    // taken before a feed can still be compared after it. Once the stream is finalized the
    // committed part comes back empty.
    std::pair<std::string, std::string> text() {
        transcribe_stream_text t;
        transcribe_stream_text_init(&t);
        // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(transcribe_stream_get_text(session_, &t), 0);
        EXPECT_EQ(t.committed_len, std::strlen(t.committed));
        return {std::string(t.committed, t.committed_len), std::string(t.tentative, t.tentative_len)};
    }
    // Starts at -1 so that a check for 0 made before any feed or finalize fails.
    int last_status = -1;

private:
    transcribe_model *model_ = nullptr;
    transcribe_session *session_ = nullptr;
};

// A step that shows text and nothing else: no pieces, all counts 0, status 0. Tests that need more
// set the fields on the result.
StreamStep hyp(std::string text) {
    StreamStep s;
    s.text = std::move(text);
    return s;
}

// The cases run one after another on a single session, each with one thing wrong. The begin that
// succeeds near the end also shows that the refusals before it left the session usable.
TEST(StreamBegin, Refusals) {
    tolva::test::LogCapture log;
    {
        StreamFixture f(&exec_test::kStreamArch, /*streaming=*/false);
        EXPECT_EQ(f.begin(), TRANSCRIBE_ERR_NOT_IMPLEMENTED) << "hooks present but the capability is off";
    }
    // The prefix feature is switched on so that the refusal further down comes from the streaming
    // rule and not from a model that lacks the feature.
    StreamFixture f(&exec_test::kStreamArch, true, uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
    EXPECT_EQ(transcribe_stream_begin(nullptr, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // The window and the policy are range-checked separately. Windows 0, 1, 2 and 5 and policies 0
    // and 1 are accepted in other tests.
    EXPECT_EQ(f.begin(0, 33), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(f.begin(3, 0), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    // A size of 12 is too short to be read at all, unlike the 20 bytes accepted in the next test.
    sp.struct_size = 12;
    EXPECT_EQ(transcribe_stream_begin(f.s(), nullptr, &sp), TRANSCRIBE_ERR_STRUCT_SIZE);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    EXPECT_EQ(f.begin(0, 0, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // Initialising again drops the translate task, which would otherwise be refused before the
    // prefix is looked at.
    transcribe_run_params_init(&p);
    p.prefix = "So";
    EXPECT_EQ(f.begin(0, 0, &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_stream_begin: a transcript prefix is not accepted for streaming"));
    p.prefix = nullptr;
    p.struct_size = 64;
    EXPECT_EQ(f.begin(0, 0, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
    // A stream extension of a kind the family does not take.
    const transcribe_ext_header bad{16, 0x21212121u, 0};
    // This also restores struct_size, still 12 from the earlier case, so the extension is the one
    // thing left to refuse.
    transcribe_stream_params_init(&sp);
    sp.ext = &bad;
    EXPECT_EQ(transcribe_stream_begin(f.s(), nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARG);
    // Same header size and slot as the refused one. The kind alone differs, and accepts_ext takes
    // this kind in the stream slot.
    const transcribe_ext_header good{16, exec_test::kTestExtKind, 0};
    sp.ext = &good;
    EXPECT_EQ(transcribe_stream_begin(f.s(), nullptr, &sp), 0);
    EXPECT_EQ(f.begin(), TRANSCRIBE_ERR_INVALID_ARG) << "a stream is already running";
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_STREAMING);
    const float x[2] = {0, 0};
    EXPECT_EQ(transcribe_run(f.s(), x, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARG) << "no plain run while streaming";
}

TEST(StreamBegin, WindowIsReadOnlyWhenTheStructCoversIt) {
    StreamFixture f(&exec_test::kStreamArch);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.agreement_window = 99;
    // 20 bytes end before agreement_window, so the 99 must be ignored. If it were read, begin
    // would fail, as it does for 33 in the test above.
    sp.struct_size = 20;
    EXPECT_EQ(transcribe_stream_begin(f.s(), nullptr, &sp), 0);
    EXPECT_EQ(f.a()->agreement_window, 0);
}

TEST(StreamBegin, TheFamilySeesOnlyTheSessionsCopiesOfTheCallersStrings) {
    StreamFixture f(&exec_test::kStreamArch, true, uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY);
    // The strings live on the heap so that the test can destroy them while the stream is still
    // running.
    auto language = std::make_unique<std::string>("en");
    auto term = std::make_unique<std::string>("ggml");
    const char *terms[] = {term->c_str()};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language->c_str();
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    ASSERT_EQ(f.begin(0, 0, &p), 0);
    // The pointers are compared while the caller's strings still exist, because c_str() can't be
    // asked for after the reset.
    EXPECT_NE(f.a()->begin_language, language->c_str());
    EXPECT_NE(f.a()->begin_vocabulary, static_cast<const char *const *>(terms));
    // From here on a family pointer into the caller's strings would dangle. The reads below give
    // the right text only if the session made its own copies.
    language.reset();
    term.reset();
    ASSERT_NE(f.a()->begin_language, nullptr);
    EXPECT_STREQ(f.a()->begin_language, "en");
    ASSERT_EQ(f.a()->begin_n_vocabulary, 1);
    EXPECT_STREQ(f.a()->begin_vocabulary[0], "ggml");
}

TEST(StreamPolicy, AgreementCommitsOnlyWhenTheWindowAgrees) {
    StreamFixture f(&exec_test::kStreamArch);
    // Three equal hypotheses for the default window of three: the first two feeds leave the text
    // tentative and the third commits all of it at once.
    f.a()->script = {hyp("hello world"), hyp("hello world"), hyp("hello world")};
    ASSERT_EQ(f.begin(), 0);
    f.feed();
    EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"", "hello world"}));
    f.feed();
    EXPECT_EQ(f.committed(), "") << "two of three hypotheses are not enough";
    const transcribe_stream_update u = f.feed();
    EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"hello world", ""}));
    EXPECT_EQ(u.committed_grew, 1);
    EXPECT_EQ(u.tentative_changed, 1);
    // The second feed showed the same text with the same split, so it raised nothing. That leaves
    // two revisions for three feeds.
    EXPECT_EQ(transcribe_stream_revision(f.s()), 2) << "first text, then the commit";
}

TEST(StreamPolicy, AgreementPrefixAndWindowOfOne) {
    {
        StreamFixture f(&exec_test::kStreamArch);
        // With a window of 2 the first two texts share "the ca", so the commit may end inside a
        // word. The last two texts share the same six bytes, so nothing is added, and the
        // tentative part is whatever follows them in the newest text: "b is red".
        f.a()->script = {hyp("the cat"), hyp("the car is"), hyp("the cab is red")};
        ASSERT_EQ(f.begin(0, 2), 0);
        f.feed();
        f.feed();
        EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"the ca", "r is"}));
        f.feed();
        EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"the ca", "b is red"})) << "committed text never shrinks";
    }
    {
        StreamFixture f(&exec_test::kStreamArch);
        f.a()->script = {hyp("one"), hyp("one two")};
        // With a window of 1 a hypothesis has only itself to agree with, so its text is committed
        // as soon as it is shown.
        ASSERT_EQ(f.begin(0, 1), 0);
        f.feed();
        EXPECT_EQ(f.committed(), "one");
        f.feed();
        EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"one two", ""}));
    }
}

TEST(StreamPolicy, StablePrefixNeverEndsInsideAUtf8Character) {
    // "café" then "cafè": the bytes agree up to the lead byte 0xC3 of the last character.
    StreamFixture f(&exec_test::kStreamArch);
    // The shared prefix is 4 bytes, "caf" plus 0xC3. Cutting back to a character start leaves 3,
    // and the tentative text then begins with the whole last character.
    f.a()->script = {hyp("caf\xC3\xA9!"), hyp("caf\xC3\xA8?")};
    ASSERT_EQ(f.begin(0, 2), 0);
    f.feed();
    f.feed();
    EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"caf", "\xC3\xA8?"}));
    // Three-byte characters (U+20AC, U+20AD) sharing two bytes.
    StreamFixture g(&exec_test::kStreamArch);
    // Here 3 of 4 bytes agree, and the cut has to step back over two of them, 0xE2 and 0x82, to
    // leave just "x".
    g.a()->script = {hyp("x\xE2\x82\xAC"), hyp("x\xE2\x82\xAD")};
    ASSERT_EQ(g.begin(0, 2), 0);
    g.feed();
    g.feed();
    EXPECT_EQ(g.committed(), "x");
}

TEST(StreamPolicy, CommittedTokensMethod) {
    // The family's name selects the method: the text of the first committed_tokens pieces is
    // compared with the shown text, and no agreement between hypotheses is needed.
    StreamFixture f(&exec_test::kStreamByTokensArch); // "parakeet": committed counts
    StreamStep a = hyp("hello wor");
    a.pieces = {" hello", " wor"};
    a.committed_tokens = 1;
    // All four pieces are committed, but their last character ends in 0xA8 where the text has
    // 0xA9. The match therefore stops after 0xC3 and is cut back to "caf".
    StreamStep b = hyp("hello world, caf\xC3\xA9");
    b.pieces = {" hello", " world", ",", " caf\xC3\xA8"};
    b.committed_tokens = 4; // the committed pieces disagree with the text inside the last character
    StreamStep c = hyp("hello world, caf\xC3\xA9 ok");
    c.pieces = {" hello", " world", ",", " caf\xC3\xA9", " ok"};
    c.committed_tokens = 9; // more than there are tokens: all of them
    f.a()->script = {a, b, c};
    ASSERT_EQ(f.begin(), 0);
    f.feed();
    EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"hello", " wor"})) << "leading space of the pieces ignored";
    f.feed();
    EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"hello world, caf", "\xC3\xA9"}));
    f.feed();
    EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"hello world, caf\xC3\xA9 ok", ""}));
    // The reported count is the number the family gave, not the five tokens that exist.
    EXPECT_EQ(transcribe_stream_n_committed_tokens(f.s()), 9);
}

TEST(StreamPolicy, CommittedWordsOrSegmentsMethod) {
    // This method commits the whole text or nothing: it waits until the committed count reaches
    // the number of words or segments.
    StreamFixture f(&exec_test::kStreamByCountsArch); // "moonshine_streaming"
    // One of two words is committed in this step, so nothing is shown as committed. Step b raises
    // that to two of two and the full text follows.
    StreamStep a = hyp("two words");
    a.n_words = 2;
    a.committed_words = 1;
    StreamStep b = a;
    b.committed_words = 2;
    // No words are given here, so the two of two committed segments have to carry the commit.
    StreamStep c = hyp("two words and");
    c.n_segments = 2;
    c.committed_segments = 2;
    f.a()->script = {a, b, c};
    ASSERT_EQ(f.begin(), 0);
    f.feed();
    EXPECT_EQ(f.committed(), "");
    f.feed();
    EXPECT_EQ(f.committed(), "two words");
    f.feed();
    EXPECT_EQ(f.text(), (std::pair<std::string, std::string>{"two words and", ""}));
}

TEST(StreamPolicy, CommitOnFinalizeOnly) {
    StreamFixture f(&exec_test::kStreamByTokensArch);
    StreamStep a = hyp("all of it");
    a.pieces = {" all", " of", " it"};
    // Three of three tokens would commit the whole text under policy 0. Under policy 1 the engine
    // must hide this, so the token count and committed_ms read 0 although the family supplied 3
    // and 600. audio_ms passes through as 900.
    a.committed_tokens = 3;
    a.audio_ms = 900;
    a.committed_ms = 600;
    // The repeated step shows that an identical feed reports no change. The third step is played
    // by finalize, which commits its full text although it has no pieces.
    f.a()->script = {a, a, hyp("all of it.")};
    ASSERT_EQ(f.begin(1), 0);
    transcribe_stream_update u = f.feed();
    EXPECT_EQ(f.committed(), "");
    EXPECT_EQ(transcribe_stream_n_committed_tokens(f.s()), 0);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.audio_ms, 900);
    u = f.feed();
    EXPECT_EQ(u.changed, 0);
    u = f.finalize();
    EXPECT_EQ(f.last_status, 0);
    EXPECT_EQ(u.final, 1);
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_FINALIZED);
    EXPECT_EQ(f.committed(), "") << "texts are shown only while streaming";
    EXPECT_EQ(f.a()->committed_text, "all of it.");
    EXPECT_STREQ(transcribe_full_text(f.s()), "all of it.") << "the final result stays readable";
}

TEST(StreamPolicy, FinalizeAppendsToMatchingCommittedText) {
    StreamFixture f(&exec_test::kStreamArch);
    // The window of 1 commits "ab" on the feed. The final text "abc" starts with it, so finalize
    // adds the "c" and leaves nothing tentative.
    f.a()->script = {hyp("ab"), hyp("abc")};
    ASSERT_EQ(f.begin(0, 1), 0);
    f.feed();
    f.finalize();
    EXPECT_EQ(f.a()->committed_text, "abc");
    EXPECT_EQ(f.a()->tentative_text, "");
    EXPECT_EQ(f.a()->committed_length, 3);
}

// The revision must go up by one for a feed that changes something, whether the engine sees the
// change in the text or the family announces it.
TEST(StreamUpdate, RevisionsAndChangeFlags) {
    StreamFixture f(&exec_test::kStreamArch);
    StreamStep raised = hyp("a b");
    raised.raise_revision = true;
    StreamStep flagged = hyp("a b");
    flagged.set_changed = true;
    f.a()->script = {hyp("a"), hyp("a"), raised, raised, flagged};
    // A window of 5 keeps commits out of the first four feeds, so their revisions come from new
    // text or from the family alone.
    ASSERT_EQ(f.begin(0, 5), 0);
    transcribe_stream_update u = f.feed();
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(u.revision, 1);
    u = f.feed();
    EXPECT_EQ(u.changed, 0) << "nothing changed";
    EXPECT_EQ(u.revision, 1);
    // The text goes from "a" to "a b" and the hook also raises the counter. Both together must
    // count as one step, from 1 to 2.
    u = f.feed();
    EXPECT_EQ(u.revision, 2) << "the family raised it itself: not raised twice";
    u = f.feed();
    EXPECT_EQ(u.changed, 1) << "text unchanged but the family raised the revision";
    EXPECT_EQ(u.revision, 3);
    u = f.feed();
    EXPECT_EQ(u.changed, 1) << "the family reported a change";
    EXPECT_EQ(u.revision, 4);
    // A refused feed must leave the revision where it was.
    EXPECT_EQ(transcribe_stream_feed(f.s(), nullptr, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_stream_revision(f.s()), 4);
}

// The caller's struct_size limits what may be written. committed_grew sits at byte 40 and
// tentative_changed at byte 41, so 40 covers neither, 41 covers the first and 48 covers both.
TEST(StreamUpdate, ShortStructsReceiveOnlyTheFlagsTheyCover) {
    for (uint64_t size : {40u, 41u, 48u}) {
        StreamFixture f(&exec_test::kStreamArch);
        f.a()->script = {hyp("x")}; // shown as tentative: committed_grew 0, tentative_changed 1
        ASSERT_EQ(f.begin(), 0);
        unsigned char buf[64];
        // The 0xEE filling makes a stray write visible: bytes at or past struct_size must still
        // hold it after the feed.
        std::memset(buf, 0xEE, sizeof buf);
        auto *u = reinterpret_cast<transcribe_stream_update *>(buf);
        u->struct_size = size;
        const float x[1] = {0};
        ASSERT_EQ(transcribe_stream_feed(f.s(), x, 1, u), 0);
        EXPECT_EQ(u->changed, 1);
        // The scripted hook puts 0x7F into both flags. Reading 0 and 1 here therefore also shows
        // that the engine's own values replace whatever the family wrote.
        EXPECT_EQ(buf[40], size > 40 ? 0 : 0xEE) << size;
        EXPECT_EQ(buf[41], size > 41 ? 1 : 0xEE) << size;
        for (size_t i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " of a " << size << "-byte struct";
    }
    StreamFixture f(&exec_test::kStreamArch);
    ASSERT_EQ(f.begin(), 0);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    // 32 bytes are too few even for the fields before the flags, so feed and finalize both refuse
    // the struct.
    u.struct_size = 32;
    const float x[1] = {0};
    EXPECT_EQ(transcribe_stream_feed(f.s(), x, 1, &u), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_stream_finalize(f.s(), &u), TRANSCRIBE_ERR_STRUCT_SIZE);
}

TEST(StreamFailure, AFailingHookFailsTheStreamUntilReset) {
    StreamFixture f(&exec_test::kStreamArch);
    // show_step returns a failing status before it touches the text.
    StreamStep bad;
    bad.status = TRANSCRIBE_ERR_BACKEND;
    f.a()->script = {hyp("a"), bad};
    ASSERT_EQ(f.begin(), 0);
    f.feed();
    f.feed();
    EXPECT_EQ(f.last_status, TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_FAILED);
    EXPECT_EQ(transcribe_stream_last_status(f.s()), TRANSCRIBE_ERR_BACKEND);
    // A failed stream refuses both feed and finalize with the argument error, not with the error
    // that made it fail.
    f.feed();
    EXPECT_EQ(f.last_status, TRANSCRIBE_ERR_INVALID_ARG);
    f.finalize();
    EXPECT_EQ(f.last_status, TRANSCRIBE_ERR_INVALID_ARG);
    // Reset calls the family's own hook once, empties the result and returns the session to idle,
    // from where a new begin works.
    transcribe_stream_reset(f.s());
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_IDLE);
    EXPECT_EQ(f.a()->resets, 1);
    EXPECT_STREQ(transcribe_full_text(f.s()), "");
    EXPECT_EQ(f.begin(), 0);
}

// A stop asked by the abort callback is no failure: the stream stands where the family left it and
// the next feed goes on. After a stopped finalize only finalize goes on: the family may have padded
// the end of its audio.
TEST(StreamStop, TheStreamGoesOnFromWhereItStood) {
    StreamFixture f(&exec_test::kStreamArch);
    StreamStep stop;
    stop.status = TRANSCRIBE_ERR_ABORTED;
    // Steps in order of use: a feed, a stopped feed, a feed, a stopped finalize, a finalize. A
    // stopped step is used up, so the call after it plays the following one.
    f.a()->script = {hyp("a"), stop, hyp("a b"), stop, hyp("a b c")};
    ASSERT_EQ(f.begin(0, 1), 0);
    f.feed();
    ASSERT_EQ(f.last_status, 0);
    const int revision = transcribe_stream_revision(f.s());
    const transcribe_stream_update stopped = f.feed();
    EXPECT_EQ(f.last_status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_STREAMING);
    EXPECT_EQ(transcribe_stream_last_status(f.s()), 0) << "the stream did not fail";
    EXPECT_EQ(stopped.changed, 0);
    EXPECT_EQ(transcribe_stream_revision(f.s()), revision);
    EXPECT_EQ(f.committed(), "a");
    f.feed();
    EXPECT_EQ(f.last_status, 0);
    EXPECT_EQ(f.committed(), "a b");

    f.finalize();
    EXPECT_EQ(f.last_status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_STREAMING);
    // The script position tells whether the hook ran. If the refused feed reached it, "a b c"
    // would be gone before the second finalize.
    const size_t next = f.a()->next_step;
    f.feed();
    EXPECT_EQ(f.last_status, TRANSCRIBE_ERR_INVALID_ARG) << "a feed after a stopped finalize";
    EXPECT_EQ(f.a()->next_step, next) << "the family never saw it";
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_STREAMING);
    f.finalize();
    EXPECT_EQ(f.last_status, 0);
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_FINALIZED);
    EXPECT_STREQ(transcribe_full_text(f.s()), "a b c");

    // A new stream may be fed again.
    f.a()->script = {hyp("x")};
    // Begin works straight from the finalized state. The hook sets the script position back to 0,
    // so the new script plays from its first step.
    ASSERT_EQ(f.begin(), 0);
    f.feed();
    EXPECT_EQ(f.last_status, 0);
}

// An exception thrown by the hook must not cross the C interface. It becomes a backend error, is
// logged once with its message and leaves the stream failed.
TEST(StreamFailure, ThrowInBeginIsContained) {
    tolva::test::LogCapture log;
    StreamFixture f(&exec_test::kStreamArch);
    f.a()->throw_in_begin = true;
    EXPECT_EQ(f.begin(), TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_FAILED);
    EXPECT_EQ(transcribe_stream_last_status(f.s()), TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(log.count_containing("transcribe_stream_begin: caught backend exception: scripted failure"), 1u);
    // No reset in between: begin is accepted on a failed stream, and a status returned by the hook
    // is passed on unchanged.
    f.a()->throw_in_begin = false;
    f.a()->stream_begin_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    EXPECT_EQ(f.begin(), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(transcribe_stream_last_status(f.s()), TRANSCRIBE_ERR_OUT_OF_MEMORY);
}

TEST(StreamFailure, FeedChecks) {
    StreamFixture f(&exec_test::kStreamArch);
    // The NaN is the second sample, so the calls with a count of 1 don't reach it and the call
    // with 3 does.
    const float x[3] = {0, NAN, 0};
    EXPECT_EQ(transcribe_stream_feed(f.s(), x, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG) << "not streaming";
    ASSERT_EQ(f.begin(), 0);
    EXPECT_EQ(transcribe_stream_feed(f.s(), x, 3, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_stream_get_state(f.s()), TRANSCRIBE_STREAM_STREAMING) << "a bad sample does not fail the stream";
    EXPECT_EQ(transcribe_stream_feed(f.s(), x, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // The script is empty, so the hook has nothing new to show and answers OK.
    EXPECT_EQ(transcribe_stream_feed(f.s(), x, 1, nullptr), 0);
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    // 56 bytes is too short for this struct and is refused, as is a null pointer.
    t.struct_size = 56;
    EXPECT_EQ(transcribe_stream_get_text(f.s(), &t), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_stream_get_text(f.s(), nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // Both calls must cope with a null session: reset does nothing visible and the state reads as
    // 0.
    transcribe_stream_reset(nullptr);
    EXPECT_EQ(transcribe_stream_get_state(nullptr), 0);
}

TEST(Utf8Floor, CutsBackToACharacterStart) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC";
    // The string has 6 bytes with characters starting at 0, 1 and 3. A cut at 2 falls inside the
    // second character and goes back to 1, cuts at 4 and 5 go back to 3, and 7 is past the end and
    // becomes 6.
    const size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6};
    for (size_t n = 0; n < 8; ++n) EXPECT_EQ(transcribe::utf8_floor(s, n), want[n]) << n;
    // 2 selects committed tokens, 1 committed words or segments, and 0 agreement of hypotheses,
    // which is also the answer for a null name.
    EXPECT_EQ(transcribe::stream_stable_prefix_impl_for_arch("parakeet"), 2);
    EXPECT_EQ(transcribe::stream_stable_prefix_impl_for_arch("moonshine_streaming"), 1);
    EXPECT_EQ(transcribe::stream_stable_prefix_impl_for_arch("voxtral_realtime"), 0);
    EXPECT_EQ(transcribe::stream_stable_prefix_impl_for_arch(nullptr), 0);
}

} // namespace
