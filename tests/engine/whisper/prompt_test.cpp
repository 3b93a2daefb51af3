// The decoder prompt of a whisper run (previous text, its budgets, the transcript prefix and their
// order), the checks a run passes before anything is cleared, and the extension and trace records of
// the C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "arch/whisper/prompt.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::whisper {
namespace {

namespace wh = transcribe::whisper;

constexpr int32_t kFirstChar = 300; // the test vocabulary's single-character pieces start here
// The position in this list fixes the id: "Ġ", the GPT-2 spelling of a space, is 300, "a" is 301
// and "h" is 306. Inserting an entry moves the ids after it.
const char *const kChars[] = {"Ġ", "a", "b", "c", "d", "e", "h", "l", "o", "w", "r", "x", "<", "|", ">", ","};

// Looks an expected id up by its character. An unlisted character records a failure and yields -1,
// and the test carries on.
int32_t char_id(const char *c) {
    for (size_t i = 0; i < std::size(kChars); ++i)
        if (std::strcmp(kChars[i], c) == 0) return kFirstChar + static_cast<int32_t>(i);
    ADD_FAILURE() << c;
    return -1;
}

// The multilingual layout with a 448-position decoder; its text pieces are single characters, so a
// text of n characters (a space counted) encodes to n ids.
struct Fixture {
    // Declared before the session so that it is destroyed after it: members go in reverse order,
    // and the session was created from this model.
    ModelPtr model;
    SessionPtr session;
    SpecialIds ids{};
    wh::WhisperModel &m() { return static_cast<wh::WhisperModel &>(*model); }
};

// Built once and shared by the tests that call it, so they must leave the model and session as
// they found them. The test that needs another vocabulary loads a model of its own.
Fixture &fixture() {
    static Fixture f = [] {
        Fixture out;
        ModelRecipe recipe;
        recipe.dims.full_vocab = true;
        // The default budget follows from this: 448 / 2 - 1 = 223 previous tokens.
        recipe.dims.dec_positions = 448;
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, recipe, nullptr));
        EXPECT_EQ(load_model(path, out.model, true), 0);
        out.ids = special_ids(recipe.dims);
        auto &m = static_cast<wh::WhisperModel &>(*out.model);
        // Overwrites pieces in the loaded vocabulary. The text index has to be rebuilt afterwards,
        // or looking up a character would still use the old pieces.
        for (size_t i = 0; i < std::size(kChars); ++i) m.vocab.pieces[kFirstChar + i] = kChars[i];
        m.vocab.index_pieces();
        // The single rule joins two pieces that no single character equals, so it does not apply
        // to the test texts and they stay split into characters.
        m.vocab.merge_ranks.emplace(std::string("no\x1Fmerge"), 0); // encoding needs a merge table
        out.session = new_session(out.model.get());
        return out;
    }();
    return f;
}

// A record as a C caller would have it after the init call, with size and kind filled in. Tests
// then change single fields.
transcribe_whisper_run_ext default_ext() {
    transcribe_whisper_run_ext e;
    e.struct_size = 0;
    transcribe_whisper_run_ext_init(&e);
    return e;
}

// A default record carrying `tokens` as its previous text.
transcribe_whisper_run_ext ext_with(const std::vector<int32_t> &tokens, int32_t prompt_condition, bool condition) {
    transcribe_whisper_run_ext ext = default_ext();
    // The record borrows the vector's storage, so the caller keeps the vector alive while the
    // record is in use. An empty list becomes a null pointer with a count of 0.
    ext.prompt_tokens = tokens.empty() ? nullptr : tokens.data();
    ext.n_prompt_tokens = static_cast<int64_t>(tokens.size());
    ext.prompt_condition = prompt_condition;
    ext.condition_on_prev_tokens = condition;
    return ext;
}

transcribe_run_params default_params() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

// Consecutive ids, so that a truncated list shows which end was cut: ids_from(1000, 300) is 1000
// to 1299.
std::vector<int32_t> ids_from(int32_t first, size_t n) {
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Joins parts in the order given, which lets an expected prompt be written as its sections.
std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Checks the full layout of a window's prompt: the start-of-previous id with the earlier text,
// then start, language and task, then the no-timestamps id if timestamps are not wanted, then the
// transcript prefix. Earlier text and prefix each depend on the window.
TEST(WhisperPrompt, WindowPromptsInOrder) {
    Fixture &f = fixture();
    const SpecialIds &s = f.ids;
    const wh::WhisperIds ids = wh::whisper_ids(f.m());
    // The expected lists below are built from these ids, so a disagreement between the model and
    // the fixture ends the test here.
    ASSERT_EQ(ids.prev_sot, s.prev);
    ASSERT_EQ(ids.timestamp_begin, s.no_timestamps + 1);
    const int32_t en = s.first_language, task = s.transcribe, ts0 = ids.timestamp_begin;
    const std::vector<int32_t> head = {s.sot, en, task};
    const std::vector<int32_t> prompt = {1000, 1001};
    const std::vector<int32_t> hello = {char_id("Ġ"), char_id("h"), char_id("e"), char_id("l"), char_id("l"),
                                        char_id("o")};
    struct Case {
        const char *name;
        std::vector<int32_t> prompt_tokens;
        int32_t prompt_condition;
        bool condition;
        const char *prefix;
        std::vector<std::vector<int32_t>> history; // segments of earlier windows
        bool first_window, want_ts;
        std::vector<int32_t> want;
    };
    // The first segment closes with a doubled timestamp. In the expected prompts it appears once
    // there, so one of the pair is dropped, while the second segment is lent unchanged.
    const std::vector<std::vector<int32_t>> hist = {{ts0, 2000, ts0 + 50, ts0 + 50}, {ts0 + 50, 2001, ts0 + 60}};
    const std::vector<Case> cases = {
        {"nothing to add", {}, 0, false, nullptr, {}, true, true, head},
        {"no timestamps", {}, 0, false, nullptr, {}, true, false, cat({head, {s.no_timestamps}})},
        {"prefix on the first window after no-timestamps", {}, 0, false, "hello", {}, true, false,
         cat({head, {s.no_timestamps}, hello})},
        {"no prefix on later windows", {}, 0, false, "hello", {}, false, false, cat({head, {s.no_timestamps}})},
        {"prompt on the first window", prompt, 0, false, nullptr, {}, true, true, cat({{s.prev}, prompt, head})},
        {"condition 0: not on later windows", prompt, 0, false, nullptr, hist, false, true, head},
        {"condition 0 with history: the prompt was the first history entry", prompt, 0, true, nullptr, hist, false,
         true, cat({{s.prev}, prompt, {ts0, 2000, ts0 + 50}, {ts0 + 50, 2001, ts0 + 60}, head})},
        {"condition 1 without history: the prompt every window", prompt, 1, true, nullptr, {}, false, true,
         cat({{s.prev}, prompt, head})},
        {"condition 1: the prompt before the history", prompt, 1, true, nullptr, hist, false, true,
         cat({{s.prev}, prompt, {ts0, 2000, ts0 + 50}, {ts0 + 50, 2001, ts0 + 60}, head})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const transcribe_whisper_run_ext ext = ext_with(c.prompt_tokens, c.prompt_condition, c.condition);
        transcribe_run_params params = default_params();
        params.prefix = c.prefix;
        wh::WhisperPromptPlan plan;
        ASSERT_EQ(wh::whisper_prepare_prompt(f.m(), &params, ext, plan), 0);
        // Appended and not assigned, because preparing the plan may already have put the initial
        // prompt into the history. Replacing the list would lose it in the condition 0 case that
        // conditions on earlier text.
        for (const auto &h : c.history) plan.history.push_back(h);
        // The plan is prepared once per run, and this call then gives the prompt of a single
        // window.
        EXPECT_EQ(wh::whisper_window_prompt(plan, ids, c.first_window, en, task, c.want_ts), c.want);
    }
}

// Previous text is cut from the front when it exceeds its budget. Of 300 ids the first 77 go and
// 1077 to 1299 remain. On the first window the prefix counts against the same budget, 223 - 50 =
// 173, while later windows carry no prefix and get all 223.
TEST(WhisperPrompt, BudgetsKeepTheLastTokens) {
    Fixture &f = fixture();
    const wh::WhisperIds ids = wh::whisper_ids(f.m());
    const std::vector<int32_t> three_hundred = ids_from(1000, 300);
    const std::vector<int32_t> two_twenty_three = ids_from(1000, 223);
    const std::string fifty(49, 'a'); // " " + 49 letters: 50 ids
    struct Case {
        const char *name;
        const std::vector<int32_t> *tokens;
        const char *prefix;
        int32_t max_prompt;
        // The expected number of previous tokens on the first window and on the ones after it.
        size_t first, later;
    } cases[] = {
        {"300 ids under the default budget", &three_hundred, nullptr, 223, 223, 223},
        {"a 50-token prefix leaves 173 on the first window", &two_twenty_three, fifty.c_str(), 223, 173, 223},
        {"a budget below 1 is half the decoder context less one", &three_hundred, nullptr, 0, 223, 223},
        {"a small budget", &three_hundred, nullptr, 10, 10, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_whisper_run_ext ext = ext_with(*c.tokens, 1, true);
        ext.max_prompt_tokens = c.max_prompt;
        transcribe_run_params params = default_params();
        params.prefix = c.prefix;
        wh::WhisperPromptPlan plan;
        ASSERT_EQ(wh::whisper_prepare_prompt(f.m(), &params, ext, plan), 0);
        ASSERT_EQ(plan.first.size(), c.first);
        ASSERT_EQ(plan.later.size(), c.later);
        // The size alone would not show which end was cut; the last id must survive in both lists.
        EXPECT_EQ(plan.first.back(), c.tokens->back());
        EXPECT_EQ(plan.later.back(), c.tokens->back());
        // A language and task of -1 are left out of the prompt. What remains is the
        // start-of-previous id, the text, the start id, the no-timestamps id and the prefix: 1 +
        // 173 + 1 + 1 + 50 = 226 in the prefix case.
        const std::vector<int32_t> first = wh::whisper_window_prompt(plan, ids, true, -1, -1, false);
        EXPECT_EQ(first.size(), 1 + c.first + 1 + 1 + plan.prefix.size());
    }
}

TEST(WhisperPrompt, HistoryLendsOnlyClosedSegmentsWithinTheBudget) {
    Fixture &f = fixture();
    const wh::WhisperIds ids = wh::whisper_ids(f.m());
    const int32_t ts = ids.timestamp_begin;
    // The plan is filled in by hand, without the prepare step, so the start-of-previous id, the
    // conditioning flag and the budget must all be set here for the history to be used.
    wh::WhisperPromptPlan plan;
    plan.prev_sot = ids.prev_sot;
    plan.condition = true;
    // Small enough to cut inside the second segment: the three segments flatten to 3 + 4 + 2 = 9
    // tokens and the last five are kept. The start-of-previous id is added on top and does not
    // count.
    plan.max_prompt = 5;
    plan.history = {{ts, 2000, ts + 10, ts + 10}, {ts + 10, 2001, 2002, ts + 20}, {2003, ts + 30}};
    // Flattened: ts 2000 ts+10 | ts+10 2001 2002 ts+20 | 2003 ts+30 (the first entry loses its opening
    // timestamp; the last, a two-token entry, keeps everything); the last five are taken.
    const std::vector<int32_t> want = {ids.prev_sot, 2001, 2002, ts + 20, 2003, ts + 30, ids.sot};
    EXPECT_EQ(wh::whisper_window_prompt(plan, ids, false, -1, -1, true), want);
}

// Text prompts are stripped and given one leading space before encoding, so "  hello " becomes six
// ids beginning with 300. Text that spells a known special piece is refused, because it would
// otherwise put a control id into the decoder's context.
TEST(WhisperPrompt, InitialPromptText) {
    Fixture &f = fixture();
    const SpecialIds &s = f.ids;
    struct Case {
        const char *name;
        const char *text;
        int status;
        std::vector<int32_t> later;
    } cases[] = {
        {"white space only is no prompt", " \t\r\n ", 0, {}},
        {"stripped and led by a space", "  hello ", 0,
         {char_id("Ġ"), char_id("h"), char_id("e"), char_id("l"), char_id("l"), char_id("o")}},
        {"an unknown <|x|> is plain text", "<|x|>", 0,
         {char_id("Ġ"), char_id("<"), char_id("|"), char_id("x"), char_id("|"), char_id(">")}},
        {"a language piece is refused", "hello <|en|>", 1, {}},
        {"the end of text piece is refused", "<|endoftext|>", 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_whisper_run_ext ext = default_ext();
        ext.initial_prompt = c.text;
        wh::WhisperPromptPlan plan;
        transcribe_run_params params = default_params();
        LogCapture log;
        ASSERT_EQ(wh::whisper_prepare_prompt(f.m(), &params, ext, plan), c.status);
        if (c.status != 0) {
            // A refusal must be explained exactly once. The plan is not looked at afterwards, as
            // its content means nothing after a failed call.
            EXPECT_EQ(log.count_containing("disallowed special token"), 1u);
            continue;
        }
        EXPECT_EQ(plan.later, c.later);
        // Under the default prompt condition, a prompt that encodes to something also becomes the
        // first history entry; blank text leaves both lists empty.
        EXPECT_EQ(plan.history.empty(), c.later.empty());
        const auto prompt = wh::whisper_window_prompt(plan, wh::whisper_ids(f.m()), true, -1, -1, true);
        // Tested in both directions: with a prompt the window opens with the start-of-previous id,
        // and without one that id must be absent from the front.
        EXPECT_EQ(prompt.front() == s.prev, !c.later.empty());
    }
}

TEST(WhisperPrompt, SetUpRefusals) {
    Fixture &f = fixture();
    // One past the last valid id. The vocabulary has 51865 entries, so 51864 is accepted and 51865
    // is not.
    const int32_t vocab = f.ids.vocab;
    struct Case {
        const char *name;
        std::vector<int32_t> tokens;
        int32_t prompt_condition;
        bool condition;
        int status;
        const char *message;
        bool validated; // the run's own check before anything is cleared refuses the same
    } cases[] = {
        {"all segments without conditioning", {}, 1, false, 1, "prompt_condition=ALL_SEGMENTS requires", false},
        {"the start-of-previous id first", {f.ids.prev, 1000}, 0, false, 1, "must not include <|startofprev|>",
         false},
        {"a negative id", {1000, -1}, 0, false, 1, "prompt_tokens[1] = -1 is not a token id", true},
        {"an id past the vocabulary", {vocab}, 0, false, 1, "prompt_tokens[0] = 51865 is not a token id", true},
        {"the last id of the vocabulary", {1000, vocab - 1}, 0, false, 0, nullptr, true},
        {"special ids below it stay accepted", {f.ids.eot, f.ids.sot}, 0, false, 0, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const transcribe_whisper_run_ext ext = ext_with(c.tokens, c.prompt_condition, c.condition);
        transcribe_run_params params = default_params();
        wh::WhisperPromptPlan plan;
        LogCapture log;
        EXPECT_EQ(wh::whisper_prepare_prompt(f.m(), &params, ext, plan), c.status);
        if (c.message) { EXPECT_EQ(log.count_containing(c.message), 1u); }
        // Set this late because the prepare step takes the record as its own argument, whereas
        // run_validate finds it through the run parameters.
        params.ext = &ext;
        // Rows with validated false are not put to run_validate at all, so they state nothing
        // about its answer.
        if (c.validated) { EXPECT_EQ(wh::run_validate(f.session.get(), &params), c.status); }
    }
}

// Without a start-of-previous id there is no way to introduce earlier text. Plain runs must still
// work on such a model, while asking for conditioning must fail.
TEST(WhisperPrompt, AModelWithoutStartOfPrevious) {
    TempDir dir;
    ModelRecipe recipe;
    // The id is removed in two places, the header key here and the vocabulary piece below, so
    // neither the key nor a lookup by text can supply it. A negative id then stands for absent.
    recipe.removed.push_back("stt.whisper.prev_sot_token_id");
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, recipe, nullptr));
    ModelPtr model;
    ASSERT_EQ(load_model(path, model, true), 0);
    auto &m = static_cast<wh::WhisperModel &>(*model);
    const SpecialIds s = special_ids(recipe.dims);
    m.vocab.pieces[static_cast<size_t>(s.prev)] = "<|gone|>";
    m.vocab.index_pieces();
    const wh::WhisperIds ids = wh::whisper_ids(m);
    ASSERT_LT(ids.prev_sot, 0);

    transcribe_whisper_run_ext ext = default_ext();
    transcribe_run_params params = default_params();
    wh::WhisperPromptPlan plan;
    ASSERT_EQ(wh::whisper_prepare_prompt(m, &params, ext, plan), 0);
    EXPECT_EQ(wh::whisper_window_prompt(plan, ids, true, s.first_language, s.transcribe, true),
              (std::vector<int32_t>{s.sot, s.first_language, s.transcribe}));

    // No previous text is given, yet the flag alone is enough for the refusal, since later windows
    // would need the missing id for their history.
    ext.condition_on_prev_tokens = 1;
    LogCapture log;
    EXPECT_EQ(wh::whisper_prepare_prompt(m, &params, ext, plan), 4);
    EXPECT_EQ(log.count_containing("has no <|startofprev|> token"), 1u);
}

// The checks a run goes through before earlier results are cleared. Each row starts from default
// parameters and sets only what its rule needs, so a status can be traced to that rule.
TEST(WhisperRunValidate, Refusals) {
    Fixture &f = fixture();
    const std::string p223(222, 'a'), p224(223, 'a'); // a leading space makes 223 and 224 ids
    const std::vector<int32_t> one = {1000};
    const char *const terms[] = {"cab"};
    struct Case {
        const char *name;
        const char *prefix;
        int32_t timestamps;
        // with_ext attaches the record, ext_prompt gives it previous tokens, and generic adds
        // vocabulary terms to the run parameters. Terms are refused only beside a record that has
        // a prompt of its own.
        bool with_ext, ext_prompt, generic;
        // Written into the record's header. In rows without with_ext the record is not attached,
        // so size and kind have no effect there.
        uint64_t size;
        uint32_t kind;
        int status;
        const char *message;
    };
    const uint32_t whrn = TRANSCRIBE_WHISPER_RUN_EXT_KIND;
    const std::vector<Case> cases = {
        {"nothing special", nullptr, 1, false, false, false, 80, whrn, 0, nullptr},
        {"an initialised record", nullptr, 1, true, false, false, 80, whrn, 0, nullptr},
        {"a prefix of 223 ids", p223.c_str(), 1, false, false, false, 80, whrn, 0, nullptr},
        {"a prefix of 224 ids", p224.c_str(), 0, false, false, false, 80, whrn, 1,
         "transcript prefix is 224 tokens; the limit is 223"},
        {"a prefix with segment timestamps", "hello", 2, false, false, false, 80, whrn, 1,
         "does not compose with segment timestamps"},
        {"a prefix with automatic timestamps", "hello", 1, false, false, false, 80, whrn, 0, nullptr},
        {"generic terms with the record's prompt", nullptr, 1, true, true, true, 80, whrn, 1,
         "cannot be combined"},
        {"generic terms with a plain record", nullptr, 1, true, false, true, 80, whrn, 0, nullptr},
        {"a 48-byte record", nullptr, 1, true, false, false, 48, whrn, 14, nullptr},
        {"another kind", nullptr, 1, true, false, false, 80, TRANSCRIBE_EXT_KIND('X', 'X', 'X', 'X'), 1, nullptr},
        {"shorter than a header", nullptr, 1, true, false, false, 8, whrn, 14, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_whisper_run_ext ext = default_ext();
        // Changes the claimed size and not the storage: the full record is still behind the
        // pointer. Sizes of 48 and 8 give status 14, while an unknown kind at full size gives 1.
        ext.struct_size = c.size;
        ext.kind = c.kind;
        if (c.ext_prompt) {
            ext.prompt_tokens = one.data();
            ext.n_prompt_tokens = 1;
        }
        transcribe_run_params params = default_params();
        params.prefix = c.prefix;
        params.timestamps = c.timestamps;
        if (c.with_ext) params.ext = &ext;
        if (c.generic) {
            params.vocabulary = terms;
            params.n_vocabulary = 1;
        }
        LogCapture log;
        EXPECT_EQ(wh::run_validate(f.session.get(), &params), c.status);
        if (c.message) { EXPECT_EQ(log.count_containing(c.message), 1u); }
    }
    // Absent run parameters are valid and count as nothing special.
    EXPECT_EQ(wh::run_validate(f.session.get(), nullptr), 0);
    EXPECT_TRUE(wh::accepts_ext_kind(f.model.get(), TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_WHISPER_RUN_EXT_KIND));
    // Slot and kind must both match: the right kind in the stream slot and a wrong kind in the run
    // slot are each turned down.
    EXPECT_FALSE(wh::accepts_ext_kind(f.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_WHISPER_RUN_EXT_KIND));
    EXPECT_FALSE(wh::accepts_ext_kind(f.model.get(), TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'X')));
}

// Pins the binary layout that C callers depend on. Each default is read at a fixed byte offset, so
// moving or resizing a field fails here even if its value stays right.
TEST(WhisperRunExt, InitWritesTheDefaultsAtTheirOffsets) {
    // The 80 bytes of the record and 8 more behind it. All start as 0xAB, so a field the init call
    // skips shows up, and so does a write past the end.
    unsigned char raw[88];
    std::memset(raw, 0xAB, sizeof raw);
    auto *ext = reinterpret_cast<transcribe_whisper_run_ext *>(raw);
    transcribe_whisper_run_ext_init(ext);
    // Copying the bytes out reads a value at any offset without alignment or aliasing trouble.
    auto f32 = [&](size_t off) {
        float v;
        std::memcpy(&v, raw + off, 4);
        return v;
    };
    auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, raw + off, 4);
        return v;
    };
    EXPECT_EQ(u32(0), 80u);
    EXPECT_EQ(u32(8), 0x4E524857u);
    EXPECT_EQ(u32(48), 223u);
    EXPECT_EQ(f32(52), 0.0f);
    EXPECT_EQ(f32(56), 0.2f);
    EXPECT_EQ(f32(60), 2.4f);
    EXPECT_EQ(f32(64), -1.0f);
    EXPECT_EQ(f32(68), 0.6f);
    EXPECT_EQ(u32(72), 0u);
    EXPECT_EQ(f32(76), 1.0f);
    for (size_t off : {12, 16, 24, 32, 40, 44, 45}) EXPECT_EQ(raw[off], 0) << off;
    EXPECT_EQ(raw[80], 0xAB); // nothing past the record
    // A null record must be tolerated; the check is that the call returns.
    transcribe_whisper_run_ext_init(nullptr);
}

TEST(WhisperChunkTrace, GetterZeroesAndKeepsTheCallersSize) {
    Fixture &f = fixture();
    // The trace record is 48 bytes, and the extra 8 play the part of a caller built with a longer
    // one. The getter must fill what it knows, leave the rest alone and keep the size the caller
    // wrote.
    unsigned char raw[56];
    std::memset(raw, 0xCD, sizeof raw);
    auto *t = reinterpret_cast<transcribe_whisper_chunk_trace *>(raw);
    t->struct_size = 56;
    // Relies on the shared session never having run, so no test in this file should transcribe
    // with it.
    EXPECT_EQ(transcribe_get_whisper_chunk_count(f.session.get()), 0);
    // With no chunks every index is out of range, the negative one included. That is not an error:
    // the status is 0 and the record reads as zeros.
    for (int index : {-1, 0, 1}) {
        ASSERT_EQ(transcribe_get_whisper_chunk_trace(f.session.get(), index, t), 0);
        EXPECT_EQ(t->struct_size, 56u);
        for (size_t i = 8; i < 48; ++i) ASSERT_EQ(raw[i], 0) << i;
        EXPECT_EQ(raw[48], 0xCD); // only the first 48 bytes are written
    }
    // Shorter than the 48-byte record, so the getter refuses with the size status 14 instead of
    // writing past what the caller claims to have.
    t->struct_size = 40;
    EXPECT_EQ(transcribe_get_whisper_chunk_trace(f.session.get(), 0, t), 14);
    EXPECT_EQ(transcribe_get_whisper_chunk_trace(f.session.get(), 0, nullptr), 1);
    EXPECT_EQ(transcribe_get_whisper_chunk_count(nullptr), 0);
    transcribe_whisper_chunk_trace init;
    // Filled with a pattern first, so the zeros checked below must come from the init call.
    std::memset(&init, 0x11, sizeof init);
    transcribe_whisper_chunk_trace_init(&init);
    EXPECT_EQ(init.struct_size, 48u);
    EXPECT_EQ(init.temperature_index, 0);
    EXPECT_EQ(init.skipped, 0);
}

} // namespace
} // namespace tolva::test::whisper
